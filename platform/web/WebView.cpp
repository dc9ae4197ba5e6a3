/*
 * Loads pages into a view, keeps their history and runs their scripts, telling the delegate how
 * each load starts and ends. A request from the app or a script becomes a Navigation, queued on
 * the run loop, and navigate() then asks the delegate and either moves within the page, hands the
 * URL to another app or starts a Load. Connection callbacks carry the load's id and are dropped
 * once that load is no longer the current one. When the document is in, commit() records the
 * history entry, replaces the page and starts its images and scripts; runScripts() and
 * maybeFinish() then bring the load to its end. WebViewState has no lock, so its calls and
 * callbacks must share one thread, while the default user agent has its own mutex.
 */
#include "platform/web/WebView.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "platform/core/Log.h"
#include "platform/core/Text.h"
#include "platform/core/URL.h"
#include "platform/device/Application.h"
#include "platform/device/Device.h"
#include "platform/net/URLConnection.h"
#include "platform/net/URLResponse.h"
#include "platform/threads/RunLoop.h"
#include "platform/ui/ScrollView.h"
#include "platform/web/internal/HtmlDocument.h"
#include "platform/web/internal/WebViewScript.h"

namespace platform {

namespace detail {

namespace {

// When a push makes the list longer than this, record() drops the oldest entry.
constexpr size_t kMaxHistory = 100;
constexpr size_t kMaxDocumentBytes = kMaxHtmlBytes;
// The limit is for each external script, 4,194,304 bytes; ResourceLoader drops what comes after
// it.
constexpr size_t kMaxScriptBytes = 4 * 1024 * 1024;

std::mutex gUserAgentMutex;
// Guarded by gUserAgentMutex; never destroyed, as loads on other threads may
// read it while the process exits.
std::optional<std::string>& defaultUserAgentSlot() {
    static auto& slot = *new std::optional<std::string>;
    return slot;
}

// Lowercased so that the comparisons below also match a scheme written "HTTP". A null URL or one
// without a scheme gives an empty string, which isLoadableScheme() refuses.
std::string schemeOf(const std::shared_ptr<const URL>& url) {
    if (!url) return {};
    auto s = url->scheme();
    return s ? lowercase(*s) : std::string();
}

bool isLoadableScheme(const std::string& scheme) {
    return scheme == "http" || scheme == "https" || scheme == "file" || scheme == "about";
}

// As on the phone, a URL of a scheme the view cannot show (a telephone
// number, mail, another app's scheme) is opened in the app that owns the
// scheme. Answers whether some app took it.
bool openInAnotherApp(const std::shared_ptr<const URL>& url) {
    const std::string scheme = schemeOf(url);
    // A "data" URL is never handed to another app; navigate() reports it to the delegate as a URL
    // that can't be shown, unless the page came with its own bytes.
    if (scheme.empty() || scheme == "data" || isLoadableScheme(scheme)) return false;
    return Application::sharedApplication()->openURL(url);
}

// A missing or empty type counts as HTML, so a page whose response names no type is still parsed.
bool isHTML(const std::optional<std::string>& mime) {
    return !mime || mime->empty() || *mime == "text/html" || *mime == "application/xhtml+xml";
}

// Decides whether a load may go on at all. It is wider than isHTML(): an image or a JSON text
// passes here but gets no HtmlDocument in commit().
bool isShowable(const std::optional<std::string>& mime) {
    if (!mime || mime->empty()) return true;
    const std::string m = lowercase(*mime);
    return hasPrefix(m, "text/") || hasPrefix(m, "image/") || m == "application/xhtml+xml" ||
           m == "application/xml" || m == "application/json" || m == "application/javascript" ||
           m == "application/x-javascript";
}

std::string failingURLText(const std::shared_ptr<const URL>& url) { return url ? url->absoluteString() : ""; }

// The URL's text goes into userInfo so that the delegate can tell which address failed; with no
// URL the key is left out.
Error makeError(const char* domain, int64_t code, const std::string& description,
                const std::shared_ptr<const URL>& url) {
    Error e = Error::make(domain, code, description);
    if (url) e.userInfo[kURLErrorFailingURLStringErrorKey] = Value(url->absoluteString());
    return e;
}

// Used both when the app stops a load and when a new navigation pushes out the running one, so a
// delegate sees the same code for the two.
Error cancelledError(const std::shared_ptr<const URL>& url) {
    return makeError(kURLErrorDomain, URLError::Cancelled, "cancelled", url);
}

// The document's bytes as UTF-8, from the charset the response or the
// document names (a byte-order mark wins).
std::string decodeText(const Data& bytes, std::optional<std::string> charset) {
    std::string_view in(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::string cs = charset ? lowercase(trimWhitespace(*charset)) : std::string();
    if (in.size() >= 3 && in.substr(0, 3) == "\xEF\xBB\xBF") {
        in.remove_prefix(3);
        // The mark overrides even a charset named by the response. It is cut off here so that it
        // does not become a character of the page.
        cs = "utf-8";
    } else if (in.size() >= 2 && (in.substr(0, 2) == "\xFF\xFE" || in.substr(0, 2) == "\xFE\xFF")) {
        // Unlike the UTF-8 mark, this one stays in the input, because the converter for plain
        // "utf-16" takes the byte order from it.
        cs = "utf-16";
    }
    if (cs.empty() || cs == "utf-8" || cs == "utf8" || cs == "us-ascii" || cs == "ascii")
        return validUTF8(in);
    // GB18030 extends the two older sets, so a page that names one of them but uses characters
    // beyond it still decodes.
    if (cs == "gb2312" || cs == "gbk" || cs == "x-gbk") cs = "gb18030";
    iconv_t cd = iconv_open("UTF-8", cs.c_str());
    if (cd == iconv_t(-1)) {
        log("Web view: unknown charset \"" + cs + "\"; the page is read as UTF-8");
        return validUTF8(in);
    }
    std::string out;
    char buffer[4096];
    // iconv takes a pointer to non-const input but does not write through it.
    char* input = const_cast<char*>(in.data());
    size_t left = in.size();
    // Each pass converts as much as fits in the buffer, and iconv moves input and left past what
    // it used. For 10,000 bytes of plain letters in a single-byte charset the passes give 4096,
    // 4096 and 1808 bytes. A pass that stops at a bad sequence drops one byte, so the loop comes
    // to an end on any input.
    while (left > 0) {
        char* output = buffer;
        size_t room = sizeof buffer;
        const size_t rc = iconv(cd, &input, &left, &output, &room);
        out.append(buffer, size_t(output - buffer));
        if (rc == size_t(-1)) {
            // The buffer is full, which is no fault of the text: what was converted is already in
            // out, and the next pass starts with an empty buffer.
            if (errno == E2BIG) continue;
            out += "\xEF\xBF\xBD";  // an ill-formed or cut sequence: U+FFFD, go on after one byte
            ++input;
            --left;
        }
    }
    iconv_close(cd);
    return validUTF8(out);
}

// Holds all that is needed to load the page again. For a page given as data the bytes are kept
// too, since going back must show them and not fetch the base URL.
struct HistoryEntry {
    URLRequest request;
    std::optional<Data> data;  // a page given as data
    std::string mimeType;
    std::string encoding;
};

// One wish to go somewhere, carried from the request to the commit. history says what record()
// does with the list: Push adds after the current entry, Replace overwrites it, and Move goes to
// historyIndex, which has no meaning for the other two.
struct Navigation {
    enum class History { Push, Replace, Move };
    URLRequest request;
    WebViewNavigationType type = WebViewNavigationType::Other;
    History history = History::Push;
    int64_t historyIndex = -1;
    std::optional<Data> data;
    std::string mimeType;
    std::string encoding;
    bool fromScript = false;
    // Set for navigations from scripts; navigate() drops the navigation if this is no longer the
    // page shown.
    std::weak_ptr<ScriptPage> fromPage;
};

// The page shown.
struct Page {
    URLRequest request;
    std::shared_ptr<const URL> url;
    // What relative addresses resolve against: the page's own URL unless the document names a
    // base.
    std::shared_ptr<const URL> baseURL;
    std::shared_ptr<const HtmlDocument> document;
    // Null when the script page could not be created; the page is then shown without scripts, so
    // test it before each use.
    std::shared_ptr<ScriptPage> script;
    std::vector<std::string> imageURLs;
    // Runs parallel to imageURLs: the same index means the same image, so both must grow together.
    std::vector<bool> imageLoaded;
};

// Inline scripts count as Arrived from the start. A Failed one is passed over and does not hold
// back those after it.
enum class ScriptState { Pending, Arrived, Failed };

// A load, from webViewDidStartLoad to its end.
struct Load {
    uint64_t id = 0;
    Navigation navigation;
    // Starts as the navigation's request and is replaced at each accepted redirect, so the history
    // and the page get the final address.
    URLRequest request;  // after the redirects so far
    std::shared_ptr<URLConnection> connection;
    std::shared_ptr<const URLResponse> response;
    Data body;
    bool committed = false;
    bool scriptsDone = false;
    // Set before the "load" event is raised, so that a call of maybeFinish() from inside it cannot
    // finish the load a second time.
    bool finishing = false;
    std::vector<std::shared_ptr<URLConnection>> resources;
    size_t pendingImages = 0;
    // Index of the first script that has not been run or passed over; it only goes up, so no
    // script runs twice.
    size_t nextScript = 0;
    std::vector<ScriptState> scriptStates;
    std::vector<std::string> scriptTexts;
};

}  // namespace

class WebViewState final : public ScriptHost, public std::enable_shared_from_this<WebViewState> {
public:
    explicit WebViewState(WebView* view) : view_(view) {}

    // Called as the view is destroyed. view_ is cleared first, so nothing after it can reach the
    // view or its delegate, and a load cut off here ends without a failure message.
    void detach() {
        view_ = nullptr;
        if (load_) cancelConnections(*load_);
        load_.reset();
        if (page_ && page_->script) page_->script->stop();
        page_.reset();
    }

    // --- The app's requests ---------------------------------------------------------
    void enqueue(Navigation nav) {
        // The queued call holds only a weak reference, so a navigation still waiting does not keep
        // the state alive, and it is dropped if the view has gone by then.
        std::weak_ptr<WebViewState> weak = weak_from_this();
        // Even a direct call from the app waits for the run loop. The caller therefore returns
        // before any delegate message, and a script that navigates runs on before its page is
        // replaced.
        RunLoop::current()->perform([weak, nav = std::move(nav)]() mutable {
            if (auto s = weak.lock()) s->navigate(std::move(nav));
        });
    }

    // Copies the entry, so later changes to the list do not touch the navigation. The index must
    // be in range; the callers check it.
    Navigation fromHistory(int64_t index, WebViewNavigationType type) const {
        const HistoryEntry& entry = entries_[size_t(index)];
        Navigation nav;
        nav.request = entry.request;
        // Going back to or reloading a page that came from a POST would send the form again, so
        // the delegate is told that in place of the given type.
        nav.type = entry.request.HTTPMethod == "POST" ? WebViewNavigationType::FormResubmitted : type;
        nav.history = Navigation::History::Move;
        nav.historyIndex = index;
        nav.data = entry.data;
        nav.mimeType = entry.mimeType;
        nav.encoding = entry.encoding;
        return nav;
    }

    void reload() {
        if (index_ < 0) return;
        enqueue(fromHistory(index_, WebViewNavigationType::Reload));
    }
    // A target outside the list is ignored. index_ itself is not changed here but in record(),
    // when the load commits, so a move that is refused or fails leaves the position as it was.
    void go(int64_t delta) {
        const int64_t target = index_ + delta;
        if (index_ < 0 || target < 0 || target >= int64_t(entries_.size())) return;
        enqueue(fromHistory(target, WebViewNavigationType::BackForward));
    }
    bool canGo(int64_t delta) const {
        // With three entries and index_ at 2, going back gives 1 and is allowed, while going
        // forward gives 3, the size of the list, and is not.
        const int64_t target = index_ + delta;
        return index_ >= 0 && target >= 0 && target < int64_t(entries_.size());
    }

    void stopLoading() {
        if (load_) failLoad(cancelledError(load_->request.URL));
    }
    bool isLoading() const { return load_ != nullptr; }
    std::optional<Error> lastLoadError() const { return lastLoadError_; }
    // The running load comes before the page shown. The blank page made for evaluate() has no
    // history entry, so index_ is still -1 and nothing is returned for it.
    std::optional<URLRequest> request() const {
        if (load_) return load_->request;
        if (page_ && index_ >= 0) return page_->request;
        return std::nullopt;
    }
    std::vector<std::string> loadedImageURLs() const {
        std::vector<std::string> out;
        if (!page_) return out;
        for (size_t i = 0; i < page_->imageURLs.size(); ++i)
            if (page_->imageLoaded[i]) out.push_back(page_->imageURLs[i]);
        return out;
    }

    std::string evaluate(const std::string& script, Error* error) {
        // Scripts can be evaluated before anything was loaded; they then run in a blank page that
        // is not put in the history.
        if (!page_) showBlankPage();
        if (!page_ || !page_->script) {
            if (error) *error = Error::make(kWebErrorDomain, WebError::JavaScriptStopped, "The page has no scripts.");
            return {};
        }
        // Holds the script page for the length of the call, even if page_ is replaced or reset
        // meanwhile.
        auto keep = page_->script;
        // Set again at each call, as the app may have changed the limit since the page was made.
        if (view_) keep->setTimeLimit(view_->scriptTimeLimit);
        return keep->evaluate(script, error);
    }

    // --- Scripts' requests ------------------------------------------------------------
    void scriptDidRequestNavigation(ScriptPage& page, const ScriptNavigation& n) override {
        Navigation nav;
        nav.fromScript = true;
        nav.fromPage = page.weak_from_this();
        using Kind = ScriptNavigation::Kind;
        if (n.kind == Kind::History) {
            // The same range check as in go(), made here because the navigation must also carry
            // the page it came from.
            const int64_t target = index_ + n.delta;
            if (index_ < 0 || target < 0 || target >= int64_t(entries_.size())) return;
            Navigation h = fromHistory(target, WebViewNavigationType::BackForward);
            h.fromScript = true;
            h.fromPage = nav.fromPage;
            enqueue(std::move(h));
            return;
        }
        // With no history entry, as on the blank page, a reload goes on below and is handled as a
        // load of the URL the script gave.
        if (n.kind == Kind::Reload && index_ >= 0) {
            Navigation r = fromHistory(index_, WebViewNavigationType::Reload);
            r.fromScript = true;
            r.fromPage = nav.fromPage;
            enqueue(std::move(r));
            return;
        }
        auto url = resolveScriptURL(n.url, page.baseURL());
        if (!url) {
            log("Web view: a script navigated to \"" + n.url + "\", which is not a URL");
            return;
        }
        if (schemeOf(url) == "javascript") {
            // The code after "javascript:" runs in the page, as a link's would.
            auto code = percentDecode(url->resourceSpecifier()).value_or(url->resourceSpecifier());
            std::weak_ptr<ScriptPage> weak = nav.fromPage;
            // Runs on a later turn of the run loop and only if the script page still exists; there
            // is no load, no history entry and no question to the delegate.
            RunLoop::current()->perform([weak, code] {
                if (auto p = weak.lock()) p->run(code, "javascript URL");
            });
            return;
        }
        nav.request = URLRequest(url);
        nav.request.mainDocumentURL = url;
        // Only a POST form gets a body and a content type; any other form goes out as a plain
        // request for its URL.
        if (n.kind == Kind::Form && n.method == "POST") {
            nav.request.HTTPMethod = "POST";
            nav.request.setHTTPBody(dataFromString(n.body.value_or("")));
            nav.request.setValue("application/x-www-form-urlencoded", "Content-Type");
        }
        nav.type = n.kind == Kind::Link   ? WebViewNavigationType::LinkClicked
                   : n.kind == Kind::Form ? WebViewNavigationType::FormSubmitted
                   : n.kind == Kind::Reload ? WebViewNavigationType::Reload
                                            : WebViewNavigationType::Other;
        if (n.kind == Kind::Replace) nav.history = Navigation::History::Replace;
        enqueue(std::move(nav));
    }

private:
    // Gives an owning reference that keeps the view alive while its delegate is called. It is null
    // once the view is being destroyed, or if no shared_ptr owns it, and then nothing is loaded.
    std::shared_ptr<WebView> strongView() const {
        if (!view_) return nullptr;
        return std::static_pointer_cast<WebView>(view_->weak_from_this().lock());
    }
    std::shared_ptr<WebViewDelegate> delegate() const { return view_ ? view_->delegate.lock() : nullptr; }
    // The test each connection callback makes first. Ids are not reused, so a late callback of an
    // older load does not match the one running now.
    bool current(uint64_t id) const { return load_ && load_->id == id; }

    // Without a delegate every navigation is allowed. The answer may come after the delegate has
    // stopped or changed things, so callers check their state again.
    bool ask(const std::shared_ptr<WebView>& view, const URLRequest& request, WebViewNavigationType type) {
        auto d = delegate();
        return !d || d->shouldStartLoadWithRequest(view, request, type);
    }
    void tellStart(const std::shared_ptr<WebView>& view) {
        if (auto d = delegate()) d->webViewDidStartLoad(view);
    }
    void tellFinish(const std::shared_ptr<WebView>& view) {
        if (auto d = delegate()) d->webViewDidFinishLoad(view);
    }
    void tellFailure(const std::shared_ptr<WebView>& view, const Error& error) {
        if (auto d = delegate()) d->didFailLoadWithError(view, error);
    }

    // --- Navigating -------------------------------------------------------------------------
    void navigate(Navigation nav) {
        auto view = strongView();
        if (!view) return;
        if (nav.fromScript) {
            // A page that is gone no longer navigates.
            auto from = nav.fromPage.lock();
            // Compares with the page shown now: if another page was committed after the script
            // asked, the request no longer counts.
            if (!from || !page_ || page_->script != from) return;
        }
        if (!nav.request.URL) nav.request.URL = URL::create("about:blank");
        if (isSameDocument(nav)) {
            if (!ask(view, nav.request, nav.type)) return;
            moveWithinPage(nav);
            return;
        }
        // Asked before the running load is cancelled, so a refusal leaves that load untouched.
        if (!ask(view, nav.request, nav.type)) return;
        if (!view_) return;
        // Pages given as data skip this check, since their URL is only a base for links and is not
        // fetched.
        if (!nav.data && !isLoadableScheme(schemeOf(nav.request.URL))) {
            // Opened in another app: the page shown stays, with no load events.
            if (openInAnotherApp(nav.request.URL)) return;
            tellFailure(view, makeError(kWebErrorDomain, WebError::CannotShowURL, "The URL can't be shown",
                                        nav.request.URL));
            return;
        }
        // The old load must end, with its cancelled error, before the new one starts, so that the
        // delegate sees the messages of the two in order.
        if (load_) failLoad(cancelledError(load_->request.URL));
        startLoad(view, std::move(nav));
    }

    // True when only the part after "#" differs, or is added, and the document can stay. From
    // "page#a" to "page#b" the text before each "#" is "page", so it matches; going to "page"
    // without a "#" is a full load. Data, reloads, history moves and requests other than GET load
    // anew even if the addresses match.
    bool isSameDocument(const Navigation& nav) const {
        if (!page_ || !page_->url || nav.data || nav.type == WebViewNavigationType::Reload ||
            nav.history == Navigation::History::Move || nav.request.HTTPMethod != "GET")
            return false;
        const std::string& to = nav.request.URL->absoluteString();
        const size_t hash = to.find('#');
        if (hash == std::string::npos) return false;
        std::string from = page_->url->absoluteString();
        from = from.substr(0, from.find('#'));
        // The length check is needed as well: the two parts must be equal to the last character.
        return to.compare(0, hash, from) == 0 && from.size() == hash;
    }

    // Changes the address, adds the history entry and tells the scripts. No Load is made, so the
    // delegate gets neither a start nor a finish message.
    void moveWithinPage(const Navigation& nav) {
        page_->url = nav.request.URL;
        page_->request.URL = nav.request.URL;
        record(nav, page_->request);
        if (page_->script) page_->script->setLocation(nav.request.URL);
    }

    void startLoad(const std::shared_ptr<WebView>& view, Navigation nav) {
        auto load = std::make_shared<Load>();
        load->id = ++nextLoad_;
        load->request = nav.request;
        load->navigation = std::move(nav);
        // Set before the delegate hears of the start, so that isLoading() and request() already
        // answer for the new load and stopLoading() can end it.
        load_ = load;
        lastLoadError_.reset();
        tellStart(view);
        if (load_ != load) return;  // the delegate stopped it or started another
        const Navigation& n = load->navigation;
        // Data of a type that cannot be shown fails after the start message, so that the
        // delegate's start and failure come in pairs.
        if (n.data && !isShowable(lowercase(n.mimeType))) {
            failLoad(makeError(kWebErrorDomain, WebError::FrameLoadInterrupted, "Frame load interrupted",
                               n.request.URL));
            return;
        }
        // These need no connection, so they are committed at once. An "about" page has an empty
        // body and gets no document.
        if (n.data || schemeOf(n.request.URL) == "about") {
            if (n.data) load->body = *n.data;
            commit(load);
            return;
        }
        // The headers are added to a copy, so load->request, which commit() records, stays as the
        // app gave it unless a redirect replaces it. A user agent the app set on the request
        // itself is kept.
        URLRequest request = n.request;
        if (!request.valueForHTTPHeaderField("User-Agent")) request.setValue(userAgent(), "User-Agent");
        if (!request.mainDocumentURL) request.mainDocumentURL = request.URL;
        load->connection = startConnection(request, std::make_shared<DocumentLoader>(weak_from_this(), load->id));
    }

    std::string userAgent() const {
        // The view's own text comes before the default shared by all views.
        if (view_ && view_->customUserAgent) return *view_->customUserAgent;
        return WebView::defaultUserAgent();
    }

    // The connection is put on the current run loop before it starts, so its callbacks come on the
    // thread that owns the state.
    static std::shared_ptr<URLConnection> startConnection(const URLRequest& request,
                                                          std::shared_ptr<URLConnectionDelegate> delegate) {
        auto connection = URLConnection::create(request, std::move(delegate), false);
        connection->scheduleInRunLoop(RunLoop::current(), kRunLoopCommonModes);
        connection->start();
        return connection;
    }

    static void cancelConnections(Load& load) {
        if (load.connection) load.connection->cancel();
        load.connection.reset();
        for (auto& c : load.resources) c->cancel();
        load.resources.clear();
    }

    void failLoad(const Error& error) {
        // load_ is emptied before anything else. Callbacks from the cancelled connections then
        // find no current load, and a delegate that starts a new load from the failure message
        // does not have it wiped out here.
        auto load = std::move(load_);
        load_.reset();
        if (!load) return;
        cancelConnections(*load);
        lastLoadError_ = error;
        if (auto view = strongView()) tellFailure(view, error);
    }

    // --- The document's connection ----------------------------------------------------------
    class DocumentLoader final : public URLConnectionDelegate {
    public:
        DocumentLoader(std::weak_ptr<WebViewState> state, uint64_t id) : state_(std::move(state)), id_(id) {}
        bool respondsToWillSendRequest() const override { return true; }
        std::optional<URLRequest> willSendRequest(const std::shared_ptr<URLConnection>&, const URLRequest& request,
                                                  const std::shared_ptr<const URLResponse>& redirect) override {
            auto s = state_.lock();
            if (!s) return std::nullopt;
            return s->documentWillSendRequest(id_, request, redirect);
        }
        void didReceiveResponse(const std::shared_ptr<URLConnection>&,
                                const std::shared_ptr<const URLResponse>& response) override {
            if (auto s = state_.lock()) s->documentResponse(id_, response);
        }
        void didReceiveData(const std::shared_ptr<URLConnection>&, const Data& data) override {
            if (auto s = state_.lock()) s->documentData(id_, data);
        }
        void connectionDidFinishLoading(const std::shared_ptr<URLConnection>&) override {
            if (auto s = state_.lock()) s->documentFinished(id_);
        }
        void didFailWithError(const std::shared_ptr<URLConnection>&, const Error& error) override {
            if (auto s = state_.lock()) s->documentFailed(id_, error);
        }

    private:
        std::weak_ptr<WebViewState> state_;
        const uint64_t id_;
    };

    std::optional<URLRequest> documentWillSendRequest(uint64_t id, const URLRequest& request,
                                                      const std::shared_ptr<const URLResponse>& redirect) {
        if (!current(id)) return std::nullopt;
        // No redirect means this is the first request, which navigate() has already put to the
        // delegate.
        if (!redirect) return request;
        auto view = strongView();
        if (!view) return std::nullopt;
        const bool allowed = ask(view, request, WebViewNavigationType::Other);
        // The delegate may have stopped the load while it was asked; load_ must not be used before
        // this check.
        if (!current(id)) return std::nullopt;
        if (!allowed) {
            failLoad(makeError(kWebErrorDomain, WebError::FrameLoadInterrupted, "Frame load interrupted",
                               request.URL));
            return std::nullopt;
        }
        // A redirect to a scheme the view can't show fails the load; unlike in navigate(), no
        // other app is tried.
        if (!isLoadableScheme(schemeOf(request.URL))) {
            failLoad(makeError(kWebErrorDomain, WebError::CannotShowURL, "The URL can't be shown", request.URL));
            return std::nullopt;
        }
        load_->request = request;
        return request;
    }

    // Only the type is checked. The status code is not looked at, so a server's error page is
    // shown like any other page.
    void documentResponse(uint64_t id, const std::shared_ptr<const URLResponse>& response) {
        if (!current(id)) return;
        if (!isShowable(response ? response->MIMEType() : std::nullopt)) {
            failLoad(makeError(kWebErrorDomain, WebError::FrameLoadInterrupted, "Frame load interrupted",
                               load_->request.URL));
            return;
        }
        load_->response = response;
        load_->body.clear();
    }

    void documentData(uint64_t id, const Data& data) {
        if (!current(id)) return;
        auto load = load_;
        // The inner min keeps the subtraction from wrapping below zero. With 10 bytes of room and
        // 25 arriving, the first 10 are kept and the load is committed with them. Data that fills
        // the room exactly does not end the load; the next byte does.
        const size_t room = kMaxDocumentBytes - std::min(kMaxDocumentBytes, load->body.size());
        load->body.insert(load->body.end(), data.begin(), data.begin() + ptrdiff_t(std::min(room, data.size())));
        if (data.size() > room) {
            // The rest of a huge document is not read.
            log("Web view: " + failingURLText(load->request.URL) + " is larger than " +
                std::to_string(kMaxDocumentBytes) + " bytes; the rest is ignored");
            if (load->connection) load->connection->cancel();
            load->connection.reset();
            commit(load);
        }
    }

    void documentFinished(uint64_t id) {
        if (!current(id)) return;
        // The connection is finished, so it is let go before the commit; a later failLoad() then
        // has only the resources to cancel.
        load_->connection.reset();
        commit(load_);
    }

    void documentFailed(uint64_t id, const Error& error) {
        if (!current(id)) return;
        load_->connection.reset();
        failLoad(error);
    }

    // --- A document arrives -------------------------------------------------------------------
    void record(const Navigation& nav, const URLRequest& request) {
        HistoryEntry entry{request, nav.data, nav.mimeType, nav.encoding};
        if (nav.history == Navigation::History::Move && nav.historyIndex >= 0 &&
            nav.historyIndex < int64_t(entries_.size())) {
            // The range was checked when the move was asked for, but the list may have changed
            // since, so it is checked again above. The entry is rewritten because a redirect may
            // have led to another address this time.
            index_ = nav.historyIndex;
            entries_[size_t(index_)] = std::move(entry);
        } else if (nav.history == Navigation::History::Replace && index_ >= 0) {
            entries_[size_t(index_)] = std::move(entry);
        } else {
            // Drops the entries ahead of the current one. With A, B, C and index_ at B, pushing D
            // leaves A, B, D with index_ at 2. With index_ at -1 the list is emptied first, and a
            // Replace also ends up here.
            entries_.resize(size_t(index_ + 1));
            entries_.push_back(std::move(entry));
            // Erasing the first entry shifts all the others down by one, so index_ is worked out
            // from the size afterwards.
            if (entries_.size() > kMaxHistory) entries_.erase(entries_.begin());
            index_ = int64_t(entries_.size()) - 1;
        }
    }

    void showBlankPage() {
        auto page = std::make_shared<Page>();
        page->url = URL::create("about:blank");
        page->baseURL = page->url;
        page->script = makeScriptPage(nullptr, page->url, page->baseURL);
        page_ = page;
    }

    // Sets up the scripts of one page. A failure is logged and gives null, and the page goes on
    // without scripts. The document may be null as well.
    std::shared_ptr<ScriptPage> makeScriptPage(std::shared_ptr<const HtmlDocument> document,
                                               std::shared_ptr<const URL> url, std::shared_ptr<const URL> base) {
        ScriptPageSetup setup;
        setup.document = std::move(document);
        setup.url = std::move(url);
        setup.baseURL = std::move(base);
        setup.userAgent = userAgent();
        if (view_) {
            setup.timeLimit = view_->scriptTimeLimit;
            setup.memoryLimit = size_t(view_->scriptMemoryLimit);
            setup.viewportWidth = view_->bounds().size.width;
            setup.viewportHeight = view_->bounds().size.height;
        }
        setup.devicePixelRatio = Screen::mainScreen()->scale();
        Error error;
        auto page = ScriptPage::create(std::move(setup), weak_from_this(), &error);
        if (!page) log("Web view: the page's scripts cannot run: " + error.localizedDescription());
        return page;
    }

    // Makes the load the page shown. The order matters: the old scripts stop first, history is
    // recorded, the new page becomes page_, and only then do resources and scripts start, as their
    // callbacks work on page_.
    void commit(std::shared_ptr<Load> load) {
        load->committed = true;
        const Navigation& nav = load->navigation;
        if (page_ && page_->script) page_->script->stop();

        auto page = std::make_shared<Page>();
        page->request = load->request;
        page->url = load->request.URL;
        // History changes here and not at the start, so a load that fails before its document
        // arrives leaves no entry.
        record(nav, load->request);

        std::optional<std::string> mime, charset;
        if (nav.data) {
            mime = lowercase(nav.mimeType);
            if (!nav.encoding.empty()) charset = nav.encoding;
        } else if (load->response) {
            mime = load->response->MIMEType();
            charset = load->response->textEncodingName();
        }
        std::shared_ptr<const HtmlDocument> document;
        // An "about" page with no body has no document. An empty answer from a server is still
        // parsed and gives an empty one.
        if (isHTML(mime) && (!load->body.empty() || schemeOf(page->url) != "about")) {
            std::string_view raw(reinterpret_cast<const char*>(load->body.data()), load->body.size());
            // The document's own charset is looked for only if neither the response nor the app
            // named one.
            if (!charset) charset = sniffHtmlCharset(raw);
            document = std::make_shared<const HtmlDocument>(HtmlDocument::parse(decodeText(load->body, charset)));
        }
        // The text is parsed by now, so the raw bytes are freed while images and scripts load. The
        // history entry has its own copy of data given by the app.
        load->body.clear();
        load->body.shrink_to_fit();
        page->document = document;
        page->baseURL = page->url;
        // A base may itself be relative, so it is resolved against the page's URL; one that does
        // not resolve is ignored.
        if (document && document->baseHref)
            if (auto base = resolveScriptURL(*document->baseHref, page->url)) page->baseURL = base;
        page->script = makeScriptPage(document, page->url, page->baseURL);
        page_ = page;

        if (document) {
            const uint64_t id = load->id;
            if (view_ && view_->loadsImages) {
                for (const auto& src : document->imageSources) {
                    auto url = resolveScriptURL(src, page->baseURL);
                    const std::string scheme = schemeOf(url);
                    if (!url || (scheme != "http" && scheme != "https" && scheme != "file")) continue;
                    const std::string text = url->absoluteString();
                    // An image used several times is fetched once, so pendingImages counts
                    // different addresses.
                    if (std::find(page->imageURLs.begin(), page->imageURLs.end(), text) != page->imageURLs.end())
                        continue;
                    page->imageURLs.push_back(text);
                    page->imageLoaded.push_back(false);
                    // Counted for each image started; resourceDone() takes it down again whether
                    // the image arrived or failed.
                    ++load->pendingImages;
                    load->resources.push_back(
                        startResource(url, page->url, id, ResourceLoader::Kind::Image, page->imageURLs.size() - 1));
                }
            }
            // Both lists get their full size before any script is fetched, as resourceDone()
            // writes to them by index.
            load->scriptStates.assign(document->scripts.size(), ScriptState::Arrived);
            load->scriptTexts.assign(document->scripts.size(), std::string());
            for (size_t i = 0; i < document->scripts.size(); ++i) {
                if (!document->scripts[i].external) continue;
                auto url = resolveScriptURL(document->scripts[i].src, page->baseURL);
                const std::string scheme = schemeOf(url);
                if (!url || (scheme != "http" && scheme != "https" && scheme != "file")) {
                    // An external script with no usable address is marked as failed and not left
                    // pending, or the scripts after it would wait for ever.
                    load->scriptStates[i] = ScriptState::Failed;
                    continue;
                }
                load->scriptStates[i] = ScriptState::Pending;
                load->resources.push_back(startResource(url, page->url, id, ResourceLoader::Kind::Script, i));
            }
        }
        runScripts(load);
    }

    // Runs scripts in document order, whatever order they arrive in. If script 1 is pending and
    // script 2 has arrived, it returns at 1; when 1 comes in, resourceDone() calls it again and
    // both run.
    void runScripts(std::shared_ptr<Load> load) {
        auto page = page_;
        const auto& document = page->document;
        while (document && load->nextScript < document->scripts.size()) {
            const size_t i = load->nextScript;
            const HtmlScript& script = document->scripts[i];
            if (load->scriptStates[i] == ScriptState::Pending) return;  // resumed when it arrives
            // Moved on before the script runs, so that a nested call starts with the next one.
            ++load->nextScript;
            if (load->scriptStates[i] == ScriptState::Failed || !page->script || page->script->isStopped()) continue;
            if (script.external) {
                // Takes the text out of the load, so a large script is held only while it runs.
                const std::string text = std::move(load->scriptTexts[i]);
                page->script->run(text, script.src);
            } else {
                page->script->run(script.text, page->url ? page->url->absoluteString() : "about:blank");
            }
            // The load ended or was replaced while the script ran, so the remaining scripts must
            // not run.
            if (load_ != load) return;
        }
        // The page is told once that its document is ready. Images may still be loading at this
        // point.
        if (!load->scriptsDone) {
            load->scriptsDone = true;
            if (page->script) {
                page->script->setReadyState("interactive");
                page->script->dispatchEvent("DOMContentLoaded");
            }
        }
        maybeFinish(load);
    }

    // Called after the scripts and after each image. Whichever comes last finishes the load.
    void maybeFinish(std::shared_ptr<Load> load) {
        if (load_ != load || !load->scriptsDone || load->pendingImages > 0 || load->finishing) return;
        load->finishing = true;
        if (auto page = page_; page && page->script) {
            page->script->setReadyState("complete");
            page->script->dispatchEvent("load");
        }
        // A handler of the event may have led to the load being stopped; its failure was then
        // reported, and a finish message must not follow.
        if (load_ != load) return;
        // Cleared before the delegate is told, so that isLoading() is already false in
        // webViewDidFinishLoad.
        load_.reset();
        load->resources.clear();
        if (auto view = strongView()) tellFinish(view);
    }

    // --- A page's images and scripts ---------------------------------------------------------
    class ResourceLoader final : public URLConnectionDelegate {
    public:
        enum class Kind { Image, Script };
        ResourceLoader(std::weak_ptr<WebViewState> state, uint64_t id, Kind kind, size_t index)
            : state_(std::move(state)), id_(id), kind_(kind), index_(index) {}
        void didReceiveResponse(const std::shared_ptr<URLConnection>&,
                                const std::shared_ptr<const URLResponse>& response) override {
            auto http = std::dynamic_pointer_cast<const HTTPURLResponse>(response);
            // A response that is not HTTP, such as a file's, has no status and counts as good.
            // From 400 up the resource failed, so the text of an error page is not run as a
            // script.
            ok_ = !http || http->statusCode() < 400;
            charset_ = response ? response->textEncodingName() : std::nullopt;
        }
        void didReceiveData(const std::shared_ptr<URLConnection>&, const Data& data) override {
            // An image's bytes are not kept; a script's up to a limit.
            if (kind_ != Kind::Script) return;
            const size_t room = kMaxScriptBytes - std::min(kMaxScriptBytes, data_.size());
            data_.insert(data_.end(), data.begin(), data.begin() + ptrdiff_t(std::min(room, data.size())));
        }
        void connectionDidFinishLoading(const std::shared_ptr<URLConnection>&) override {
            if (auto s = state_.lock()) s->resourceDone(id_, kind_, index_, ok_, data_, charset_);
        }
        void didFailWithError(const std::shared_ptr<URLConnection>&, const Error&) override {
            if (auto s = state_.lock()) s->resourceDone(id_, kind_, index_, false, {}, std::nullopt);
        }

    private:
        std::weak_ptr<WebViewState> state_;
        const uint64_t id_;
        const Kind kind_;
        const size_t index_;
        bool ok_ = true;
        Data data_;
        std::optional<std::string> charset_;
    };

    std::shared_ptr<URLConnection> startResource(const std::shared_ptr<const URL>& url,
                                                 const std::shared_ptr<const URL>& pageURL, uint64_t id,
                                                 ResourceLoader::Kind kind, size_t index) {
        URLRequest request(url);
        request.mainDocumentURL = pageURL;
        request.setValue(userAgent(), "User-Agent");
        return startConnection(request, std::make_shared<ResourceLoader>(weak_from_this(), id, kind, index));
    }

    void resourceDone(uint64_t id, ResourceLoader::Kind kind, size_t index, bool ok, const Data& data,
                      const std::optional<std::string>& charset) {
        if (!current(id)) return;
        auto load = load_;
        if (kind == ResourceLoader::Kind::Image) {
            if (page_ && index < page_->imageLoaded.size()) page_->imageLoaded[index] = ok;
            // A failed image counts down too, so a broken picture does not keep the load from
            // finishing.
            if (load->pendingImages > 0) --load->pendingImages;
            maybeFinish(load);
            return;
        }
        if (index >= load->scriptStates.size()) return;
        load->scriptStates[index] = ok ? ScriptState::Arrived : ScriptState::Failed;
        // Decoded from the charset in the script's own response; without one it is read as UTF-8,
        // whatever the page uses.
        if (ok) load->scriptTexts[index] = decodeText(data, charset);
        runScripts(load);
    }

    // Not owned. It is null after detach(), so test it before use.
    WebView* view_;
    std::shared_ptr<Load> load_;
    std::shared_ptr<Page> page_;
    // Oldest first; entries after index_ are the ones goForward() can reach.
    std::vector<HistoryEntry> entries_;
    // -1 until the first page is recorded.
    int64_t index_ = -1;
    uint64_t nextLoad_ = 0;
    // What the last load failed with, until the next one starts.
    std::optional<Error> lastLoadError_;
};

}  // namespace detail

// --- WebView ------------------------------------------------------------------------------------

WebView::WebView(const Rect& frame)
    : View(frame), state_(std::make_shared<detail::WebViewState>(this)),
      scrollView_(std::make_shared<ScrollView>(Rect{{0, 0}, frame.size})) {
    scrollView_->autoresizingMask = kViewAutoresizingFlexibleWidth | kViewAutoresizingFlexibleHeight;
}

WebView::~WebView() { state_->detach(); }

// The scroll view can't be added in the constructor, because no shared_ptr owns the view yet and
// weak_from_this() is empty. It is added later, from scrollView() or when the view moves to a
// superview, and calling this again does nothing once it is in place.
void WebView::joinScrollView() {
    if (!scrollView_->superview() && weak_from_this().lock()) {
        // The view may have been resized since the constructor gave the scroll view its size.
        scrollView_->setFrame(Rect{{0, 0}, bounds().size});
        insertSubview(scrollView_, 0);
    }
}

const std::shared_ptr<ScrollView>& WebView::scrollView() {
    joinScrollView();
    return scrollView_;
}

void WebView::willMoveToSuperview(const std::shared_ptr<View>& newSuperview) {
    View::willMoveToSuperview(newSuperview);
    joinScrollView();
}

// A request without a URL is allowed; navigate() loads "about:blank" for it.
void WebView::loadRequest(const URLRequest& request) {
    detail::Navigation nav;
    nav.request = request;
    state_->enqueue(std::move(nav));
}

// The string's bytes are passed on as they are under the name "utf-8", so it must hold UTF-8.
void WebView::loadHTMLString(const std::string& string, const std::shared_ptr<const URL>& baseURL) {
    loadData(dataFromString(string), "text/html", "utf-8", baseURL);
}

void WebView::loadData(const Data& data, const std::string& MIMEType, const std::string& textEncodingName,
                       const std::shared_ptr<const URL>& baseURL) {
    detail::Navigation nav;
    nav.request = URLRequest(baseURL ? baseURL : URL::create("about:blank"));
    // Setting data, even empty, is what marks the page as given: nothing is fetched, and the URL
    // serves as the page's address and base.
    nav.data = data;
    nav.mimeType = MIMEType;
    nav.encoding = textEncodingName;
    state_->enqueue(std::move(nav));
}

void WebView::reload() { state_->reload(); }
void WebView::stopLoading() { state_->stopLoading(); }
bool WebView::isLoading() const { return state_->isLoading(); }
std::optional<URLRequest> WebView::request() const { return state_->request(); }
std::optional<Error> WebView::lastLoadError() const { return state_->lastLoadError(); }
bool WebView::canGoBack() const { return state_->canGo(-1); }
bool WebView::canGoForward() const { return state_->canGo(1); }
void WebView::goBack() { state_->go(-1); }
void WebView::goForward() { state_->go(1); }

std::string WebView::stringByEvaluatingJavaScriptFromString(const std::string& script, Error* error) {
    return state_->evaluate(script, error);
}

std::vector<std::string> WebView::loadedImageURLs() const { return state_->loadedImageURLs(); }

std::string WebView::defaultUserAgent() {
    {
        // The lock covers only the copy of the stored text and is released before the device is
        // asked.
        std::lock_guard lock(detail::gUserAgentMutex);
        if (const auto& agent = detail::defaultUserAgentSlot()) return *agent;
    }
    auto device = Device::current();
    return "WebView/1.0 (" + device->model() + "; " + device->systemVersion() + ") Mobile";
}

// Passing no value brings back the text built from the device. Requests already sent keep the
// agent they had.
void WebView::setDefaultUserAgent(std::optional<std::string> userAgent) {
    std::lock_guard lock(detail::gUserAgentMutex);
    detail::defaultUserAgentSlot() = std::move(userAgent);
}

}  // namespace platform
