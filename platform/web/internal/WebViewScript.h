// The scripts of one page: an embedded script engine heap with the small page
// model the web view offers (window, document, location, navigator, local
// storage, timers, console), where the page's inline scripts run and the app
// evaluates JavaScript.
//
// Bounds. Each page has its own heap, whose memory comes from an arena
// limited to `memoryLimit` bytes: an allocation past it fails inside the
// engine (a RangeError the script may catch), and once that happened the
// page's scripts are stopped when the script returns. Every entry into the
// engine (a script, a timer, an event, an evaluation) may run for
// `timeLimit` seconds of the thread's processor time; a watchdog timer then
// interrupts it. The engine is only interrupted while it executes its own
// code (not inside the C library, the allocator or our functions), so no lock
// is left held; the heap, possibly half-way through an update, is never
// touched again: the page's scripts are stopped and the arena is released
// whole. The same happens when the engine reports a fatal error. A stopped
// page keeps its document; evaluations in it answer "" with an error.
// Recursion is bounded by the engine's own limits (RangeError).
//
// Scripts never call out of the engine into the app: navigations that scripts
// start are collected and handed to the host when the script has returned.
//
// Main thread only; entries do not nest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Error.h"
#include "platform/web/internal/WebViewArena.h"

struct duk_hthread;

namespace platform {

class Timer;
class URL;

namespace detail {

struct HtmlDocument;

struct ScriptNavigation {
    enum class Kind { Assign, Replace, Reload, Link, Form, History };
    Kind kind = Kind::Assign;
    std::string url;  // as the script gave it; empty for history moves
    std::string method = "GET";
    std::optional<std::string> body;  // a posted form, URL-encoded
    int64_t delta = 0;                // history moves
};

class ScriptPage;

class ScriptHost {
public:
    virtual ~ScriptHost() = default;
    // A script of the page asked for a navigation; called after the script returned.
    virtual void scriptDidRequestNavigation(ScriptPage& page, const ScriptNavigation& navigation) = 0;
};

struct ScriptPageSetup {
    std::shared_ptr<const HtmlDocument> document;  // may be null (an empty page)
    std::shared_ptr<const URL> url;                // the page's location
    std::shared_ptr<const URL> baseURL;            // relative URLs resolve against it
    std::string userAgent;
    double timeLimit = 10;
    size_t memoryLimit = 64 * 1024 * 1024;
    double viewportWidth = 0;
    double viewportHeight = 0;
    double devicePixelRatio = 1;
};

class ScriptPage : public std::enable_shared_from_this<ScriptPage> {
public:
    // nullptr when no heap could be made.
    static std::shared_ptr<ScriptPage> create(ScriptPageSetup setup, std::weak_ptr<ScriptHost> host,
                                              Error* error = nullptr);
    ~ScriptPage();
    ScriptPage(const ScriptPage&) = delete;
    ScriptPage& operator=(const ScriptPage&) = delete;

    // Runs page code; false with the error when it threw or the page's
    // scripts were stopped.
    bool run(std::string_view source, std::string_view name, Error* error = nullptr);
    // Runs code and answers its value as text: strings as they are, numbers
    // and booleans as their JavaScript text, "" for anything else and on error.
    std::string evaluate(std::string_view source, Error* error = nullptr);

    void setReadyState(std::string_view state);
    // "DOMContentLoaded" on the document, "load" on the window.
    void dispatchEvent(std::string_view type);
    // The page's location changed without a new document (a fragment).
    void setLocation(std::shared_ptr<const URL> url);

    // Stops the page's scripts for good: timers end, the heap is released.
    void stop();
    bool isStopped() const { return !ctx_; }
    const std::shared_ptr<const URL>& url() const { return setup_.url; }
    const std::shared_ptr<const URL>& baseURL() const { return setup_.baseURL; }
    double timeLimit() const { return setup_.timeLimit; }
    void setTimeLimit(double seconds) { setup_.timeLimit = seconds; }

    // The origin text local storage is kept under ("null" for pages without one).
    static std::string originOf(const std::shared_ptr<const URL>& url);

    // Copies engine text into a string of ours; never throws (a failed copy leaves it empty).
    static void setText(std::string& target, const char* text, size_t length) noexcept;

    // Used by the engine's callbacks.
    struct Natives;
    struct Operation;

private:
    ScriptPage(ScriptPageSetup setup, std::weak_ptr<ScriptHost> host);
    enum class Outcome { Done, Stopped };
    Outcome enter(Operation& op, Error* error);
    void stopWith(int64_t code, const std::string& reason);
    void afterEntry();
    void fireTimer(int64_t id);

    // The page model's services, called from natives. They never throw and
    // leave their answer in the scratch members below.
    bool noteNavigation(const char* url, size_t urlLength, int kind, const char* method, size_t methodLength,
                        const char* body, size_t bodyLength, bool hasBody, int64_t delta) noexcept;
    bool startTimer(int64_t id, double milliseconds, bool repeats) noexcept;
    void clearTimer(int64_t id) noexcept;
    void logLine(const char* level, size_t levelLength, const char* text, size_t textLength) noexcept;
    bool storageGet(const char* key, size_t keyLength) noexcept;
    bool storageSet(const char* key, size_t keyLength, const char* value, size_t valueLength) noexcept;
    void storageRemove(const char* key, size_t keyLength) noexcept;
    void storageClear() noexcept;
    bool storageKeys() noexcept;
    bool resolve(const char* url, size_t length) noexcept;
    bool cookieText() noexcept;
    void setCookie(const char* text, size_t length) noexcept;
    bool locationParts() noexcept;

    ScriptPageSetup setup_;
    std::weak_ptr<ScriptHost> host_;
    std::string origin_;
    WebViewArena arena_;
    duk_hthread* ctx_ = nullptr;
    std::map<int64_t, std::shared_ptr<Timer>> timers_;
    std::vector<ScriptNavigation> navigations_;
    bool storageChanged_ = false;
    // Answers of the services, read by the natives (owned here so that an
    // engine error unwinding a native leaves nothing behind).
    std::string scratch_;
    std::vector<std::string> scratchList_;
    std::string pushBuffer_;
    std::string errorText_;
};

// A URL that a page gives (a link, a location), resolved against the base
// URL as a browser does: surrounding blanks removed, characters a URL cannot
// hold (blanks, non-ASCII, a "%" not followed by two hex digits, a second
// "#") percent-escaped as UTF-8. nullptr when it still isn't a URL.
std::shared_ptr<const URL> resolveScriptURL(std::string_view text, const std::shared_ptr<const URL>& base);

// Text from the engine (which writes characters beyond U+FFFF as surrogate
// pairs) as UTF-8; lone surrogates and ill-formed bytes become U+FFFD.
std::string textFromEngine(std::string_view s);
// UTF-8 as the engine keeps it (characters beyond U+FFFF as surrogate pairs).
void textForEngine(std::string_view s, std::string& out);

}  // namespace detail
}  // namespace platform
