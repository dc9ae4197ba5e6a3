// The web view: loads pages through the platform's URL loading (so the shared
// URL cache answers first), loads their images the same way, runs their
// scripts in an embedded script engine with a small page model, evaluates
// JavaScript for the app, and asks its delegate before every navigation. No
// pixels are drawn; what a page is made of is kept for the app and tests.
//
// Navigations. loadRequest, loadHTMLString, loadData, reload and the history
// moves queue a navigation that is taken up on the next turn of the run
// loop; links, forms and location changes made by a page's scripts are taken
// up after the script returned, in order. Each navigation first asks the
// delegate's shouldStartLoadWithRequest (link clicked, form submitted,
// back/forward, reload, form resubmitted, or other for everything else: app
// loads, script navigations, redirects). A refused navigation leaves
// everything as it was: no events, no error. An allowed one:
// - to another place in the current page (only the fragment differs, not a
//   reload): moves the location and the history, no load events;
// - to a scheme the view cannot show (not http, https, file, about or a page
//   given as data): opened in the app that owns the scheme
//   (Application::openURL), with no load events and any load under way going
//   on; when no app takes it (and for data URLs), didFailLoadWithError with
//   CannotShowURL (101) instead;
// - otherwise: a load under way ends with didFailLoadWithError, URL domain
//   Cancelled (-999); then webViewDidStartLoad, and the load.
// The page's document is loaded with its request (a User-Agent field added
// when it has none) as a URL connection on the main run loop. Each redirect is
// asked of the delegate (navigation type other) with the new request; a
// refused redirect ends the load with FrameLoadInterrupted (102) in the web
// error domain, and the page shown stays. A response the view cannot show (a
// MIME type other than text, images, XHTML, XML, JSON or script) ends it the
// same way (102). A network failure ends it with the URL loading's error.
//
// A document that arrives replaces the page: it is parsed (HtmlDocument.h;
// its charset from the response, else its <meta>, else UTF-8), its images
// (<img src>, resolved against <base href> or the page's URL, each URL once)
// and external scripts are requested through the URL loading, and its
// scripts run in document order in a fresh script page (WebViewScript.h),
// each external script when it arrived (or skipped when it fails). Then the
// page's readyState is "interactive" and DOMContentLoaded is sent; once all
// images ended (loaded or not) readyState is "complete", the window's load
// event runs, and the delegate hears webViewDidFinishLoad. stopLoading ends a
// load under way (also one waiting for images) with Cancelled (-999).
//
// History: each loaded page is an entry (a page given as data keeps its
// data); a load from history moves to its entry, location.replace replaces the
// current entry, anything else drops the entries ahead and adds one (at most
// 100 are kept).
//
// JavaScript. stringByEvaluatingJavaScriptFromString runs the text in the
// current page (an empty page "about:blank" before the first load) and
// answers strings as they are and numbers and booleans as their JavaScript
// text; undefined, null, objects and functions give "" (as the platform's
// view does: the client only reads strings, like document.title, and calls
// functions whose results it ignores); so does an error, which is also
// reported through the optional Error (web error domain, JavaScriptException,
// or the time-out, memory and stopped codes of WebViewScript.h).
//
// Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Data.h"
#include "platform/core/Error.h"
#include "platform/net/URLRequest.h"
#include "platform/ui/View.h"

namespace platform {

class ScrollView;
class URL;
class WebView;

namespace detail {
class WebViewState;
}

// The web view's error domain and codes.
inline constexpr const char* kWebErrorDomain = "WebErrorDomain";
namespace WebError {
inline constexpr int64_t CannotShowMIMEType = 100;
inline constexpr int64_t CannotShowURL = 101;
inline constexpr int64_t FrameLoadInterrupted = 102;
// Our own: failures of scripts.
inline constexpr int64_t JavaScriptException = 300;
inline constexpr int64_t JavaScriptTimedOut = 301;
inline constexpr int64_t JavaScriptOutOfMemory = 302;
inline constexpr int64_t JavaScriptStopped = 303;
}  // namespace WebError

enum class WebViewNavigationType : int64_t {
    LinkClicked = 0,
    FormSubmitted = 1,
    BackForward = 2,
    Reload = 3,
    FormResubmitted = 4,
    Other = 5,
};

// Every method optional; should-start allows by default.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
class WebViewDelegate {
public:
    virtual ~WebViewDelegate() = default;
    virtual bool shouldStartLoadWithRequest(const std::shared_ptr<WebView>& webView, const URLRequest& request,
                                            WebViewNavigationType navigationType) {
        return true;
    }
    virtual void webViewDidStartLoad(const std::shared_ptr<WebView>& webView) {}
    virtual void webViewDidFinishLoad(const std::shared_ptr<WebView>& webView) {}
    virtual void didFailLoadWithError(const std::shared_ptr<WebView>& webView, const Error& error) {}
};
#pragma GCC diagnostic pop

class WebView : public View {
public:
    explicit WebView(const Rect& frame = {});
    ~WebView() override;

    // Not retained.
    std::weak_ptr<WebViewDelegate> delegate;

    void loadRequest(const URLRequest& request);
    // The page's text; relative URLs resolve against baseURL (about:blank
    // when nullptr).
    void loadHTMLString(const std::string& string, const std::shared_ptr<const URL>& baseURL);
    void loadData(const Data& data, const std::string& MIMEType, const std::string& textEncodingName,
                  const std::shared_ptr<const URL>& baseURL);
    // Loads the current page again (navigation type reload, or form
    // resubmitted for a posted page); nothing before the first page.
    void reload();
    void stopLoading();
    // From webViewDidStartLoad until the load finished or failed.
    bool isLoading() const;
    // The request of the load under way (after its redirects so far), else of
    // the page shown; nullopt before the first load.
    std::optional<URLRequest> request() const;
    // The error the last load ended with (the one didFailLoadWithError was
    // told), until another load starts; nullopt while loading, after a load
    // that finished and before the first. The page shown before it stays.
    std::optional<Error> lastLoadError() const;

    bool canGoBack() const;
    bool canGoForward() const;
    void goBack();
    void goForward();

    std::string stringByEvaluatingJavaScriptFromString(const std::string& script, Error* error = nullptr);

    // Stored for the app; pages are not laid out.
    bool scalesPageToFit = false;
    bool allowsInlineMediaPlayback = false;
    bool mediaPlaybackRequiresUserAction = true;
    bool keyboardDisplayRequiresUserAction = true;
    bool suppressesIncrementalRendering = false;
    uint64_t dataDetectorTypes = 0;
    // The view's scroll view: a subview filling it (it joins the view the
    // first time it is asked for or the view moves).
    const std::shared_ptr<ScrollView>& scrollView();

    // The user agent of this view's pages (navigator.userAgent and the
    // User-Agent field of its requests); the process-wide default when unset.
    std::optional<std::string> customUserAgent;
    // "WebView/1.0 (<device model>; <system version>) Mobile" unless set.
    static std::string defaultUserAgent();
    static void setDefaultUserAgent(std::optional<std::string> userAgent);

    // Limits of each page's scripts: processor time per entry into the
    // engine (a script, a timer, an event, an evaluation) and memory of the
    // page's heap. Pages made after a change get the new limits; the time
    // limit also applies to the current page from its next entry.
    double scriptTimeLimit = 10;
    uint64_t scriptMemoryLimit = 64 * 1024 * 1024;
    // Whether pages' images are requested.
    bool loadsImages = true;

    // The images of the current page that loaded (answered without error and
    // with a status below 400), as absolute URLs in document order.
    std::vector<std::string> loadedImageURLs() const;

    void willMoveToSuperview(const std::shared_ptr<View>& newSuperview) override;

private:
    friend class detail::WebViewState;
    void joinScrollView();

    std::shared_ptr<detail::WebViewState> state_;
    std::shared_ptr<ScrollView> scrollView_;
};

}  // namespace platform
