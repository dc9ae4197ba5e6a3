// What the demo and the console share: the client installed on a device (with
// the stand-in Pigeon, Otter and Finch apps and browser beside it) and
// launched against a platform server (the development server in this process,
// or one running elsewhere) and the development Otter and Finch servers
// (always in this process), the servers' requests handed over to the main thread, and the
// client's screens described and waited for.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <streambuf>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "app/AppDelegate.h"
#include "app/CommonViewController.h"
#include "app/ui/ShareActivityView.h"
#include "platform/core/ClassName.h"
#include "platform/device/Device.h"
#include "platform/graphics/Image.h"
#include "platform/ui/ViewController.h"
#include "tools/devserver/DevServer.h"
#include "tools/devserver/AnalyticsService.h"
#include "tools/devserver/FinchServer.h"
#include "tools/devserver/OtterServer.h"
#include "tools/standin/Browser.h"
#include "tools/standin/FinchApp.h"
#include "tools/standin/OtterApp.h"
#include "tools/standin/PigeonApp.h"

namespace platform {
class WebView;
}

namespace tovaran::console {

// How long a step waits for the client, in seconds of real time.
inline constexpr double kWaitSeconds = 20.0;

using platform::classNameOf;

class ClientSession {
public:
    struct Options {
        // Where the device lives (made and kept); empty: a fresh temporary
        // device, removed at the end.
        std::string deviceFolder;
        // host:port of a platform server already running; empty: the
        // development server is started in this process on an ephemeral port.
        std::string serverHostPort;
    };

    ClientSession();
    ~ClientSession();  // shutdown()
    ClientSession(const ClientSession&) = delete;
    ClientSession& operator=(const ClientSession&) = delete;

    // Starts (or names) the server, starts the Otter server, makes the device,
    // installs and enters the client (every Otter host pointing at the Otter
    // server), launches the stand-in Pigeon app (which publishes its SDK
    // version) and installs the stand-in Otter app and browser. false with a
    // reason in error.
    bool prepare(const Options& options, std::string& error);
    // Launches the client with AppDelegate on the real clock (the launch
    // holds about a second) and waits until the first screen settled.
    bool launch();
    // Ends the client, leaves the device and stops the in-process server.
    // Idempotent.
    void shutdown();

    // --- The server ----------------------------------------------------------
    // The in-process server; nullptr when another one is used.
    devserver::DevServer* server() { return server_.get(); }
    std::string serverHostPort() const { return serverHostPort_; }
    // Requests the in-process server received that were not taken yet, in
    // order (the observer queues them on the server's threads).
    std::vector<devserver::DevServer::Request> takeRequests();

    // The Otter server in this process (nullptr before prepare()).
    devserver::OtterServer* otterServer() { return otterServer_.get(); }
    // The analytics log service in this process, its primary and fallback
    // endpoints (nullptr before prepare()).
    devserver::AnalyticsService* analyticsService() { return analyticsService_.get(); }
    // Requests the Otter server received that were not taken yet, in order.
    std::vector<devserver::OtterServer::Request> takeOtterRequests();

    // The Finch server in this process, plain and TLS (nullptr before
    // prepare()); the client trusts its development authority and carries
    // the public half of its fingerprint key.
    devserver::FinchServer* finchServer() { return finchServer_.get(); }
    // Requests the Finch server received that were not taken yet, in order.
    std::vector<devserver::FinchServer::Request> takeFinchRequests();

    // --- The device ------------------------------------------------------------
    const std::shared_ptr<platform::Device>& device() const { return device_; }
    bool temporaryDevice() const { return temporaryDevice_; }
    // The Pigeon app on the device (nullptr before prepare()).
    const std::shared_ptr<standin::PigeonApp>& pigeon() const { return pigeon_; }
    // What the Pigeon app found for a URL and how it answered, as lines.
    static std::vector<std::string> describePigeonMessage(const standin::PigeonMessage& message);
    // The Otter app (kept while it is removed from the device; nullptr before
    // prepare()) and whether it is installed now.
    const std::shared_ptr<standin::OtterApp>& otterApp() const { return otter_; }
    bool otterAppInstalled() const { return otterInstalled_; }
    // Installs the Otter app on the device again, or removes it; false with a
    // reason in error.
    bool installOtterApp(std::string& error);
    bool removeOtterApp(std::string& error);
    // What the Otter app read for a URL and how it answered, as lines.
    static std::vector<std::string> describeOtterRequest(const standin::OtterAppRequest& request);
    // The Finch app (kept while it is removed; nullptr before prepare()) and
    // whether it is installed now; installing and removing it as for Otter.
    const std::shared_ptr<standin::FinchApp>& finchApp() const { return finch_; }
    bool finchAppInstalled() const { return finchInstalled_; }
    bool installFinchApp(std::string& error);
    bool removeFinchApp(std::string& error);
    // What the Finch app read for a URL and how it answered, as lines.
    static std::vector<std::string> describeFinchRequest(const standin::FinchAppRequest& request);
    // The browser (nullptr before prepare()).
    const std::shared_ptr<standin::Browser>& browser() const { return browser_; }
    // The web view of a window of the SDK's showing over the client's (the
    // Otter SDK's share page), or nullptr.
    std::shared_ptr<platform::WebView> sdkWebView() const;
    // The screen an SDK presented over the client's (the Finch SDK's web
    // pages), or nullptr.
    std::shared_ptr<platform::ViewController> sdkPage() const;

    // --- The client's screens ----------------------------------------------------
    const std::shared_ptr<AppDelegate>& delegate() const { return delegate_; }
    std::shared_ptr<platform::NavigationController> navigation() const;
    std::shared_ptr<platform::ViewController> top() const;
    std::shared_ptr<CommonViewController> topPage() const;
    // The address of a page container's current page ("" when none).
    static std::string pageAddress(const CommonViewController& page);

    // What the client still has under way, in words ("" when nothing): the
    // first screen not shown yet, a screen change (a navigation's transition,
    // an animation) not finished, a page loading, a URL load of any part of
    // the process (pages, their pictures, the SDKs' and the shell's
    // requests) whose delegate has not heard its end, work on the dispatch
    // queues (completions on their way), work queued for a run loop (URLs
    // delivered to the apps, their answers, the next turn of a transition).
    // A timer is not work under way before it fires: a command that expects
    // what a delayed step does waits for that itself.
    std::string pendingWork() const;
    // Runs the main loop until pendingWork() is "": every event the last
    // step set going (and those they set going in turn) has been handled.
    // False on time-out, with what was still under way in `busyWith`.
    bool settle(double timeoutSeconds = kWaitSeconds, std::string* busyWith = nullptr);
    // Runs the main loop until the condition holds, calling `tick` before each
    // check; false on time-out.
    bool waitFor(const std::function<bool()>& condition, double timeoutSeconds = kWaitSeconds,
                 const std::function<void()>& tick = {});
    // Waits until the top page container shows a loaded page (images ended)
    // whose address contains `fragment`; the container, or nullptr on time-out.
    std::shared_ptr<CommonViewController> waitForPage(const std::string& fragment,
                                                      double timeoutSeconds = kWaitSeconds,
                                                      const std::function<void()>& tick = {});

    // The share panel showing over the top page (nullptr when none is, or
    // while it slides away).
    std::shared_ptr<ShareActivityView> sharePanel() const;
    // The panel's title and its targets in order, as one line.
    static std::string describeSharePanel(const ShareActivityView& panel);

    // The current screen, as lines: controller class, title, bar and its
    // items, the page address of a page container (with the error its last
    // load failed with) and the page's own title where it is not the bar's
    // (a refused sign-in's "密码错误"); then what shows over it
    // (a presented controller, an SDK's page or window, the share panel, the
    // alert or action sheet on top), each with the console's command that
    // answers it; on the entrance and the sign-in page, how to sign in.
    // Without `consoleHints` (the demo, which types no commands), the same
    // summary without the commands and the sign-in hint.
    std::vector<std::string> describeScreen(bool consoleHints = true);
    // How to sign in, as summary lines: from the entrance ('tap 1' first) or
    // on the sign-in page, with the in-process server's accounts as typed
    // commands (the server's own accounts when it runs elsewhere).
    std::vector<std::string> signInHint(bool fromEntrance) const;
    // "1 first, 2 second, ..." ("none" when empty): buttons and targets
    // count from 1.
    static std::string numberedList(const std::vector<std::string>& titles);
    // Key and value rows as lines, the values in one column after the
    // longest key.
    static std::vector<std::string> alignRows(const std::vector<std::pair<std::string, std::string>>& rows);
    // A bar item in words: its title, picture (the client's named pictures by
    // name) or system item.
    std::string describeBarItem(const std::shared_ptr<platform::BarButtonItem>& item);

    // JavaScript in the top page ("" without one).
    std::string js(const std::string& script) const;

    // The platform log is kept off the screen while the session runs; these
    // are its latest lines (up to kKeptLogLines), oldest first.
    static constexpr size_t kKeptLogLines = 40;
    std::vector<std::string> recentLogLines() const;
    // How many lines the log had so far, and those after the first `count`
    // that are still kept.
    size_t logLineCount() const;
    std::vector<std::string> logLinesSince(size_t count) const;
    // The client's own lines that tell of a failure or a refusal, logged
    // since the last call, oldest first: a "getUrl" fetch that failed
    // ("发生错误！<domain> <code>"), a command the bridge refused or ignored
    // ("bridge: <why>", not its trace of each command's name), an upload
    // refused or failed. Other lines stay in the log.
    std::vector<std::string> takeClientFailureLines();
    // How many times the platform refused to present a screen over one
    // already presented (its log line), so far.
    size_t refusedPresentations() const;

    // Every URL the Finch SDK read for the client so far (from its trace,
    // which the client turns on), oldest first: the Finch app's answers and
    // the SDK's own, which it hands to the application delegate directly.
    std::vector<std::string> finchURLs() const;

    // Why the web view stopped the scripts of the page at `address` (its
    // log line's words: "a script ran longer than 10 seconds", ...), or ""
    // when it logged no stop for that page.
    std::string scriptsStopReason(const std::string& address) const;

    // What the SDKs write to standard output themselves (the Otter SDK's
    // log lines) would run through the screens too: from prepare() to
    // shutdown() standard output goes to a file of the session's, and
    // std::cout to the terminal. The lines written there since the last
    // call, oldest first.
    std::vector<std::string> takeStandardOutputLines();
    // The Otter SDK's log lines among them, in words: "the Otter SDK refused
    // the share: <why>" for a refused parameter, "the Otter SDK logged:
    // <message>" for the rest; other lines as they were written.
    static std::vector<std::string> describeSDKOutput(const std::vector<std::string>& lines);

private:
    // Whether the log line is one of those takeClientFailureLines() hands over.
    static bool isClientFailureLine(std::string_view line);
    bool captureStandardOutput(std::string& error);
    void releaseStandardOutput();

    std::string pictureName(const std::shared_ptr<const platform::Image>& image);

    std::unique_ptr<devserver::DevServer> server_;
    std::string serverHostPort_;
    std::shared_ptr<platform::Device> device_;
    bool temporaryDevice_ = true;
    std::shared_ptr<standin::PigeonApp> pigeon_;
    std::unique_ptr<devserver::OtterServer> otterServer_;
    std::unique_ptr<devserver::AnalyticsService> analyticsService_;
    size_t otterRequestsTaken_ = 0;
    std::shared_ptr<standin::OtterApp> otter_;
    bool otterInstalled_ = false;
    std::shared_ptr<standin::Browser> browser_;
    std::unique_ptr<devserver::FinchServer> finchServer_;
    size_t finchRequestsTaken_ = 0;
    std::shared_ptr<standin::FinchApp> finch_;
    bool finchInstalled_ = false;
    std::shared_ptr<AppDelegate> delegate_;
    bool entered_ = false;

    mutable std::mutex logMutex_;
    std::deque<std::string> logLines_;
    size_t logLineCount_ = 0;
    std::vector<std::string> finchURLs_;
    std::vector<std::string> clientFailureLines_;
    size_t refusedPresentations_ = 0;
    // Pages whose scripts the web view stopped, by address, and why.
    std::map<std::string, std::string> scriptStops_;
    bool logCaptured_ = false;

    // Standard output's file while it is captured, how much of it was read,
    // the terminal's descriptor and std::cout's buffers.
    int standardOutput_ = -1;
    uintmax_t standardOutputRead_ = 0;
    std::string standardOutputPartial_;
    int screen_ = -1;
    std::unique_ptr<std::streambuf> screenBuffer_;
    std::streambuf* previousCoutBuffer_ = nullptr;

    std::mutex requestsMutex_;
    std::deque<devserver::DevServer::Request> pendingRequests_;

    // The bundle's bar pictures, for naming bar items.
    std::vector<std::pair<std::string, std::shared_ptr<platform::Image>>> knownPictures_;
};

// Taps the view's tap recogniser (the first one it has); false when it has
// none or the view is nullptr.
bool tapView(const std::shared_ptr<platform::View>& view);

}  // namespace tovaran::console
