/*
 * Runs the client inside this process against servers it plays itself, and turns what the client
 * shows, sends and logs into lines of text. prepare() builds everything in a fixed order, since
 * the client's bundle needs the addresses of running servers; launch() starts the client, the
 * waiting functions drive the main run loop, and shutdown() takes it all down. The log sink and
 * the request observer fill buffers, each under its own mutex, and the take functions hand entries
 * over once. Screens are read live from the client's window, so a description is true only for the
 * moment it is made.
 */
#include "tools/console/ClientSession.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "app/ClientInstall.h"
#include "app/CommonWebviewController.h"
#include "app/Endpoints.h"
#include "app/EntranceViewController.h"
#include "app/ICKImageCropViewController.h"
#include "platform/core/Clock.h"
#include "platform/core/Log.h"
#include "platform/core/Text.h"
#include "platform/core/URL.h"
#include "platform/device/Application.h"
#include "platform/files/Sandbox.h"
#include "platform/files/UserDefaults.h"
#include "platform/net/ServerTrust.h"
#include "platform/net/URLCache.h"
#include "platform/net/URLLoadsInFlight.h"
#include "platform/threads/RunLoop.h"
#include "platform/threads/WorkInFlight.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Controls.h"
#include "platform/ui/GestureRecognizer.h"
#include "platform/ui/ImagePicker.h"
#include "platform/ui/ViewController.h"
#include "platform/web/WebView.h"
#include "tools/devserver/DevCertificates.h"

using namespace platform;

using namespace tovaran;

namespace {

// Where the Finch SDK looks for the certificate of its fingerprint key.
constexpr const char* kFinchFingerprintCertificate = "FinchSDK.bundle/others/mfp.cer";

}  // namespace

namespace tovaran::console {

namespace {

// The log's entries after the first `taken`, which then counts them all.
template <class Entry>
std::vector<Entry> takeNew(std::vector<Entry> all, size_t& taken) {
    // With 3 taken and 5 in the log, the last two are returned and the mark becomes 5. When
    // nothing was added the mark stays as it is.
    if (all.size() <= taken) return {};
    std::vector<Entry> fresh(all.begin() + std::ptrdiff_t(taken), all.end());
    taken = all.size();
    return fresh;
}

// Installs the app on the device again, or removes it; `installed` follows.
// False with a reason in error.
bool setAppInstalled(standin::ProbedApp* app, bool install, bool& installed, std::string& error) {
    // The app is null until prepare() has installed it and again after shutdown(). On either
    // failure the flag keeps its old value, so it goes on telling what is really on the device.
    if (!app) {
        error = "no session";
        return false;
    }
    Error failure;
    if (!(install ? app->install(&failure) : app->uninstall(&failure))) {
        error = failure.localizedDescription();
        return false;
    }
    installed = install;
    return true;
}

// A stream buffer that writes to a file descriptor (the terminal, while
// standard output goes elsewhere).
class DescriptorBuffer final : public std::streambuf {
public:
    // The descriptor is borrowed: the buffer writes to it but doesn't close it. Its owner has to
    // keep it open for as long as the buffer lives.
    explicit DescriptorBuffer(int descriptor) : descriptor_(descriptor) { setp(buffer_, buffer_ + sizeof buffer_); }
    // Sends what is still waiting, so the descriptor must not be closed before the buffer is
    // destroyed.
    ~DescriptorBuffer() override { flush(); }

protected:
    // Called when the 4096 bytes are full: they are written out first, and the character that
    // found no room then becomes the first in the emptied buffer. With end-of-file as the argument
    // it only flushes.
    int_type overflow(int_type c) override {
        if (!flush()) return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        // Turns an end-of-file argument into some other value, because returning end-of-file would
        // mean failure to the stream.
        return traits_type::not_eof(c);
    }
    int sync() override { return flush() ? 0 : -1; }

private:
    bool flush() {
        // A write may take only part of the data, so the loop goes on from where it stopped: after
        // 1000 of 4096 bytes the next call offers the remaining 3096. A call interrupted by a
        // signal is simply repeated.
        for (const char* at = pbase(); at < pptr();) {
            const ssize_t written = ::write(descriptor_, at, size_t(pptr() - at));
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) return false;
            at += written;
        }
        // The buffer is marked empty only here, once everything has gone out.
        setp(buffer_, buffer_ + sizeof buffer_);
        return true;
    }

    int descriptor_;
    char buffer_[4096];
};

}  // namespace

// The longest key plus two spaces sets the column where the values start. With the keys "url" and
// "app id" the width is 6, so "url" gets five spaces, "app id" gets two, and both values start at
// column 8. Widths are counted in UTF-16 units, not bytes, so keys outside ASCII are not padded
// short.
std::vector<std::string> ClientSession::alignRows(const std::vector<std::pair<std::string, std::string>>& rows) {
    size_t width = 0;
    for (const auto& row : rows) width = std::max(width, utf16Length(row.first));
    std::vector<std::string> lines;
    for (const auto& [key, value] : rows)
        lines.push_back(key + std::string(width - utf16Length(key) + 2, ' ') + value);
    return lines;
}

ClientSession::ClientSession() = default;

// The log sink and the observer hold a pointer to this object, so they must be gone before it is.
ClientSession::~ClientSession() { shutdown(); }

// Stops at the first step that fails, with the reason in error. Steps already done are not undone
// here; shutdown() checks for each part and so also cleans up after a half-finished start.
bool ClientSession::prepare(const Options& options, std::string& error) {
    // Makes the calling thread the main one, whose run loop waitFor() drives later.
    RunLoop::markMainThread();
    // The client's log would run through the screens and prompts; the latest
    // lines are kept for a report.
    setLogSink([this](std::string_view line) {
        // Log lines can come from other threads while the console reads them. This one lock covers
        // the kept lines, the counters, the URLs, the stop reasons and the failure lines.
        std::lock_guard lock(logMutex_);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        // The line has lost its line ends by now, which the exact comparisons further down depend
        // on.
        logLines_.emplace_back(line);
        ++logLineCount_;
        // The Finch SDK traces every URL it reads, its own answers included.
        constexpr std::string_view kFinchURLTrace = "FinchSDK handleOpenURL ";
        if (line.starts_with(kFinchURLTrace)) finchURLs_.emplace_back(line.substr(kFinchURLTrace.size()));
        // "Web view: <Why>; the page's scripts were stopped. (<address>)"
        constexpr std::string_view kWebView = "Web view: ", kStopped = "; the page's scripts were stopped. (";
        // A line "Web view: Timed out; the page's scripts were stopped. (A)" stores the reason
        // "timed out" under the address "A". Prefix, middle and closing parenthesis must all be
        // there, or the line is left alone.
        if (const size_t stopped = line.find(kStopped);
            line.starts_with(kWebView) && stopped != std::string_view::npos && line.ends_with(")")) {
            std::string why(line.substr(kWebView.size(), stopped - kWebView.size()));
            // The reason is meant to stand inside a sentence, hence the small first letter. The
            // cast is needed because tolower is undefined for negative char values.
            if (!why.empty()) why[0] = char(std::tolower(static_cast<unsigned char>(why[0])));
            const size_t address = stopped + kStopped.size();
            // The length leaves out the closing parenthesis. A later stop at the same address
            // replaces the earlier reason.
            scriptStops_[std::string(line.substr(address, line.size() - 1 - address))] = std::move(why);
        }
        if (isClientFailureLine(line)) clientFailureLines_.emplace_back(line);
        if (line == kPresentOverPresentedLog) ++refusedPresentations_;
        // One line comes in per call, so dropping one is enough to hold the limit. The total count
        // is not lowered, and logLinesSince() works out from the difference which lines are still
        // here.
        if (logLines_.size() > kKeptLogLines) logLines_.pop_front();
    });
    logCaptured_ = true;

    // With an address given, server_ stays null and the session uses that server instead. Its
    // requests can't be observed then, and its accounts are not known to signInHint().
    if (options.serverHostPort.empty()) {
        server_ = std::make_unique<devserver::DevServer>();
        // Set before the server starts, so that the first request is caught too. Requests wait in
        // the queue until takeRequests() fetches them.
        server_->setRequestObserver([this](const devserver::DevServer::Request& request) {
            std::lock_guard lock(requestsMutex_);
            pendingRequests_.push_back(request);
        });
        // Port 0 lets the system choose a free port, so several sessions can run side by side; the
        // real address is read back with hostPort() afterwards.
        if (!server_->start("127.0.0.1", 0)) {
            error = "the development server did not start: " + server_->error();
            // A server that did not start is dropped, so shutdown() has nothing to stop.
            server_.reset();
            return false;
        }
        serverHostPort_ = server_->hostPort();
    } else {
        serverHostPort_ = options.serverHostPort;
    }
    // The Otter open platform is always played in this process.
    otterServer_ = std::make_unique<devserver::OtterServer>();
    if (!otterServer_->start("127.0.0.1", 0)) {
        error = "the Otter server did not start: " + otterServer_->error();
        otterServer_.reset();
        return false;
    }
    // The mark counts entries of this server's log, so a new server needs it back at zero.
    otterRequestsTaken_ = 0;
    // So is Finch's, with a TLS listener the client trusts and the key of the
    // device fingerprint.
    std::string reason;
    auto certificates = devserver::DevCertificates::generateTrusted(&reason);
    // When the certificates failed, no key is attempted and the result is empty as well. The
    // single check below therefore covers both steps, with the reason of whichever one failed.
    auto fingerprintKey = certificates ? devserver::FingerprintKey::generate(1024, &reason) : std::nullopt;
    if (!fingerprintKey) {
        error = "the Finch server's keys were not made: " + reason;
        return false;
    }
    // The private half of the fingerprint key goes to the server, and its certificate goes into
    // the client's bundle further down. Both must come from this one generated key to match.
    finchServer_ = std::make_unique<devserver::FinchServer>(devserver::FinchServer::Options{
        certificates->certificatePEM, certificates->keyPEM, fingerprintKey->privateKeyPEM, kFinchAppKey});
    if (!finchServer_->start("127.0.0.1", 0, 0)) {
        error = "the Finch server did not start: " + finchServer_->error();
        finchServer_.reset();
        return false;
    }
    finchRequestsTaken_ = 0;
    // And the analytics log service, on its two endpoints.
    analyticsService_ = std::make_unique<devserver::AnalyticsService>(devserver::AnalyticsService::Options{kTallyAppKey});
    if (!analyticsService_->start("127.0.0.1", 0, 0)) {
        error = "the analytics service did not start: " + analyticsService_->error();
        analyticsService_.reset();
        return false;
    }

    Error deviceError;
    // An empty folder name means a device made for this session; otherwise the device in the given
    // folder is used and what the client stores there outlives the session.
    temporaryDevice_ = options.deviceFolder.empty();
    device_ = temporaryDevice_ ? Device::createTemporary(&deviceError) : Device::create(options.deviceFolder, &deviceError);
    if (!device_) {
        error = "no device: " + deviceError.localizedDescription();
        return false;
    }
    // Done before the client is entered, so that what the SDKs print from their first moment on
    // lands in the file. From here on shutdown() has to give standard output back.
    if (!captureStandardOutput(error)) return false;
    // The bundle carries the servers' addresses, and with ports picked by the system those are
    // known only once all of them are listening.
    Error installError;
    auto bundle = clientBundleInfo(
        serverHostPort_, otterServer_->hostPort(),
        FinchServerHosts{finchServer_->hostPort(), finchServer_->httpsHostPort()},
        AnalyticsServiceHosts{analyticsService_->hostPort(devserver::AnalyticsEndpoint::Primary),
                              analyticsService_->hostPort(devserver::AnalyticsEndpoint::Fallback)});
    // The SDK looks for this resource by its path in the bundle, so it has to be added before the
    // app is installed.
    bundle.resources[kFinchFingerprintCertificate] =
        Data(fingerprintKey->certificateDER.begin(), fingerprintKey->certificateDER.end());
    if (!device_->installApp(bundle, &installError)) {
        error = "the client was not installed: " + installError.localizedDescription();
        return false;
    }
    if (!enterClient(device_)) {
        error = "the client could not be entered";
        return false;
    }
    // From now on the current device, sandbox and user defaults are the client's. This flag makes
    // shutdown() reset them even if the client is never launched.
    entered_ = true;
    // The Pigeon app is on the device before the client first starts.
    pigeon_ = std::make_shared<standin::PigeonApp>();
    Error pigeonError;
    // On failure pigeon_ stays set, and shutdown() terminates it along with the rest.
    if (!pigeon_->launch(&pigeonError)) {
        error = "the Pigeon app was not installed: " + pigeonError.localizedDescription();
        return false;
    }
    if (!pigeon_->publishSDKVersion()) {
        error = "the Pigeon app did not publish its SDK version";
        return false;
    }
    // So are the Otter app, with every scheme the SDK probes, and the browser.
    Error otterError;
    otter_ = standin::installOtterApp(standin::otterAppProbeSchemes(), &otterError);
    if (!otter_) {
        error = "the Otter app was not installed: " + otterError.localizedDescription();
        return false;
    }
    // Only set once the app is really there; the install and remove commands keep it up to date
    // afterwards.
    otterInstalled_ = true;
    Error finchError;
    finch_ = standin::installFinchApp(standin::finchAppProbeSchemes(), &finchError);
    if (!finch_) {
        error = "the Finch app was not installed: " + finchError.localizedDescription();
        return false;
    }
    finchInstalled_ = true;
    Error browserError;
    browser_ = standin::installBrowser({}, &browserError);
    if (!browser_) {
        error = "the browser was not installed: " + browserError.localizedDescription();
        return false;
    }
    // The real clock: the launch holds for its second.
    Clock::setCurrent(nullptr);
    // Kept under their names so that pictureName() can recognise them on a button. A picture that
    // is not found is just left out and would then be described by its size.
    for (const char* name : {"back.png", "shop_menu.png"}) {
        if (auto picture = Image::imageNamed(name)) knownPictures_.emplace_back(name, picture);
    }
    return true;
}

// The delegate is kept before the launch because the screen functions reach the window through it.
// False can also mean that the client started but didn't come to rest in time.
bool ClientSession::launch() {
    delegate_ = std::make_shared<AppDelegate>();
    if (!Application::sharedApplication()->launch(delegate_)) return false;
    return settle();
}

void ClientSession::shutdown() {
    // Entered only if there is client state to undo. Alerts go first, then the application and its
    // delegate, then the other apps; the defaults are stored while the sandbox and the device are
    // still current, and those two are cleared last.
    if (delegate_ || entered_) {
        AlertView::dismissAllVisible();
        ActionSheet::dismissAllVisible();
        Application::resetSharedApplication();
        delegate_.reset();
        if (pigeon_) pigeon_->terminate();
        if (otter_) otter_->terminate();
        if (finch_) finch_->terminate();
        if (browser_) browser_->terminate();
        URLCache::setSharedURLCache(nullptr);
        // What the seller stored stays on a kept device.
        UserDefaults::standardUserDefaults()->synchronize();
        UserDefaults::resetStandardUserDefaults();
        Sandbox::setCurrent(nullptr);
        Device::setCurrent(nullptr);
        entered_ = false;
    }
    pigeon_.reset();
    otter_.reset();
    otterInstalled_ = false;
    finch_.reset();
    finchInstalled_ = false;
    browser_.reset();
    // Comes after the apps have ended, so that whatever they print while closing still goes to the
    // file and not to the terminal.
    releaseStandardOutput();
    device_.reset();
    if (server_) {
        // Stopped before its observer is removed, so requests that are still being served at that
        // moment are recorded.
        server_->stop();
        server_->setRequestObserver(nullptr);
    }
    if (otterServer_) otterServer_->stop();
    if (finchServer_) {
        finchServer_->stop();
        ServerTrust::setAdditionalSystemAnchors({});
    }
    // The sink goes last, so lines logged during the steps above don't spill onto the terminal.
    // Without the flag, a session that never set a sink would remove someone else's.
    if (logCaptured_) {
        setLogSink(nullptr);
        logCaptured_ = false;
    }
}

// Works on the descriptor, not on a stream, so output through printf or a plain write is caught as
// well. std::cout alone gets a buffer that still leads to the terminal, and the console talks
// through that.
bool ClientSession::captureStandardOutput(std::string& error) {
    std::string path = (std::filesystem::temp_directory_path() / "tovaran-stdout-XXXXXX").string();
    // mkstemp replaces the six X characters in place, so it needs the string's own writable
    // memory.
    const int file = ::mkstemp(path.data());
    if (file < 0) {
        error = "no file for the SDKs' standard output";
        return false;
    }
    // Read through a descriptor of its own; the name goes at once, so no
    // file is left behind however the program ends.
    ::unlink(path.c_str());
    // Text still waiting in either buffer was meant for the terminal; flushed after the switch, it
    // would end up in the file.
    std::cout.flush();
    std::fflush(stdout);
    // A second descriptor for the terminal, since the standard one is about to point to the file.
    screen_ = ::dup(STDOUT_FILENO);
    if (screen_ < 0 || ::dup2(file, STDOUT_FILENO) < 0) {
        if (screen_ >= 0) ::close(screen_);
        // A value below zero means that nothing is set aside, and releaseStandardOutput() then
        // does nothing.
        screen_ = -1;
        ::close(file);
        error = "standard output could not be set aside";
        return false;
    }
    standardOutput_ = file;
    standardOutputRead_ = 0;
    screenBuffer_ = std::make_unique<DescriptorBuffer>(screen_);
    // The old buffer is kept because std::cout must have it back before the new one is destroyed.
    previousCoutBuffer_ = std::cout.rdbuf(screenBuffer_.get());
    return true;
}

void ClientSession::releaseStandardOutput() {
    if (screen_ < 0) return;
    // The same steps in reverse. std::cout is flushed while the terminal copy is open, and C
    // output is flushed while the standard descriptor still leads to the file.
    std::cout.flush();
    std::fflush(stdout);
    std::cout.rdbuf(previousCoutBuffer_);
    // Must happen before the descriptor is closed, as the buffer's destructor may still write to
    // it.
    screenBuffer_.reset();
    ::dup2(screen_, STDOUT_FILENO);
    ::close(screen_);
    screen_ = -1;
    ::close(standardOutput_);
    // Later calls of takeStandardOutputLines() see this and return nothing.
    standardOutput_ = -1;
}

std::vector<std::string> ClientSession::takeStandardOutputLines() {
    if (standardOutput_ < 0) return {};
    // Output to a file is normally held back until a block is full, so without this the latest
    // lines would be missing.
    std::fflush(stdout);
    char buffer[4096];
    for (;;) {
        // Reads at a position of its own. The descriptor shares its file offset with standard
        // output, so an ordinary read would move the place where the SDKs write next.
        const ssize_t count = ::pread(standardOutput_, buffer, sizeof buffer, off_t(standardOutputRead_));
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        standardOutputRead_ += uintmax_t(count);
        standardOutputPartial_.append(buffer, size_t(count));
    }
    std::vector<std::string> lines;
    // Only finished lines are handed out and the rest waits for the next call. "a\nbc" gives "a"
    // and keeps "bc"; when "d\n" follows, the next call gives "bcd".
    for (size_t end; (end = standardOutputPartial_.find('\n')) != std::string::npos;) {
        lines.push_back(standardOutputPartial_.substr(0, end));
        standardOutputPartial_.erase(0, end + 1);
    }
    return lines;
}

std::vector<std::string> ClientSession::describeSDKOutput(const std::vector<std::string>& lines) {
    // "<stamp> -OTTERAPI- <file>:<line> <message>" (the source part may be
    // missing).
    constexpr std::string_view kOtter = "-OTTERAPI- ", kRefusal = "param error:";
    std::vector<std::string> said;
    for (const auto& line : lines) {
        // The tag is searched for anywhere in the line, and everything up to its end is dropped,
        // the time stamp included.
        const size_t tag = line.find(kOtter);
        if (tag == std::string::npos) {
            // Not an SDK log line: shown as it was written.
            said.push_back(line);
            continue;
        }
        std::string message = line.substr(tag + kOtter.size());
        // The first word is taken for a source position only if it holds a colon and ends in a
        // digit. "Api.m:42 no app" becomes "no app", while "param error: no title" is kept whole
        // because "param" has no colon.
        if (const size_t space = message.find(' '); space != std::string::npos) {
            const std::string source = message.substr(0, space);
            if (source.find(':') != std::string::npos && source.find_last_not_of("0123456789") < source.size() - 1)
                message.erase(0, space + 1);
        }
        if (message.rfind(kRefusal, 0) == 0)
            said.push_back("the Otter SDK refused the share: " + trimWhitespace(message.substr(kRefusal.size())));
        else
            said.push_back("the Otter SDK logged: " + message);
    }
    return said;
}

bool ClientSession::isClientFailureLine(std::string_view line) {
    // The bridge traces each command by its name alone ("bridge: getUrl");
    // its refusals say why, in words.
    constexpr std::string_view kBridge = "bridge: ";
    // A second space is what tells them apart: "bridge: getUrl" has none after the prefix and is
    // an ordinary trace, while "bridge: getUrl not allowed" has one and counts as a failure.
    if (line.starts_with(kBridge)) return line.find(' ', kBridge.size()) != std::string_view::npos;
    // Anything but the exact success text counts as a failure. The comparison works because the
    // sink strips line ends before it asks.
    if (line.starts_with("postData: ")) return line != "postData: uploaded";
    return line.starts_with("发生错误！") || line.starts_with("upload refused: ");
}

std::vector<std::string> ClientSession::takeClientFailureLines() {
    std::lock_guard lock(logMutex_);
    // Swaps in an empty list under the lock, so each failure is reported once and none arriving
    // meanwhile is lost.
    return std::exchange(clientFailureLines_, {});
}

size_t ClientSession::refusedPresentations() const {
    std::lock_guard lock(logMutex_);
    return refusedPresentations_;
}

// Returns a copy and clears nothing, so unlike the take functions it gives the whole history at
// every call.
std::vector<std::string> ClientSession::finchURLs() const {
    std::lock_guard lock(logMutex_);
    return finchURLs_;
}

std::string ClientSession::scriptsStopReason(const std::string& address) const {
    std::lock_guard lock(logMutex_);
    // An empty answer means that no stop was recorded for exactly this address.
    const auto found = scriptStops_.find(address);
    return found == scriptStops_.end() ? std::string() : found->second;
}

size_t ClientSession::logLineCount() const {
    std::lock_guard lock(logMutex_);
    return logLineCount_;
}

std::vector<std::string> ClientSession::logLinesSince(size_t count) const {
    std::lock_guard lock(logMutex_);
    // The number of the oldest line still kept. With 250 counted and 200 kept it is 50: a count of
    // 240 gives the last ten lines, a count of 20 is raised to 50 and gives all 200, and a count
    // of 250 gives none.
    const size_t first = logLineCount_ - logLines_.size();
    const size_t from = std::max(count, first) - first;
    if (from >= logLines_.size()) return {};
    return {logLines_.begin() + std::ptrdiff_t(from), logLines_.end()};
}

std::vector<std::string> ClientSession::recentLogLines() const {
    std::lock_guard lock(logMutex_);
    return {logLines_.begin(), logLines_.end()};
}

std::vector<devserver::DevServer::Request> ClientSession::takeRequests() {
    std::lock_guard lock(requestsMutex_);
    // Copied and cleared under one lock, so a request that arrives at the same time waits for the
    // next call and is not lost.
    std::vector<devserver::DevServer::Request> taken(pendingRequests_.begin(), pendingRequests_.end());
    pendingRequests_.clear();
    return taken;
}

std::vector<devserver::OtterServer::Request> ClientSession::takeOtterRequests() {
    if (!otterServer_) return {};
    // The server keeps its full log, so only a mark is moved here; nothing is removed from the
    // server.
    return takeNew(otterServer_->requests(), otterRequestsTaken_);
}

std::vector<devserver::FinchServer::Request> ClientSession::takeFinchRequests() {
    if (!finchServer_) return {};
    return takeNew(finchServer_->requests(), finchRequestsTaken_);
}

bool ClientSession::installFinchApp(std::string& error) {
    return setAppInstalled(finch_.get(), true, finchInstalled_, error);
}

bool ClientSession::removeFinchApp(std::string& error) {
    return setAppInstalled(finch_.get(), false, finchInstalled_, error);
}

bool ClientSession::installOtterApp(std::string& error) {
    return setAppInstalled(otter_.get(), true, otterInstalled_, error);
}

bool ClientSession::removeOtterApp(std::string& error) {
    return setAppInstalled(otter_.get(), false, otterInstalled_, error);
}

// --- Screens ------------------------------------------------------------------------------------

std::shared_ptr<ViewController> ClientSession::sdkPage() const {
    // An SDK's page is presented over the root controller and is not on the navigation stack, so
    // top() doesn't find it.
    auto root = delegate_ && delegate_->window ? delegate_->window->rootViewController() : nullptr;
    return root ? root->presentedViewController() : nullptr;
}

// Null before the launch, and also if the window's root is some other controller. Callers take
// null as "no screen yet".
std::shared_ptr<NavigationController> ClientSession::navigation() const {
    if (!delegate_ || !delegate_->window) return nullptr;
    return std::dynamic_pointer_cast<NavigationController>(delegate_->window->rootViewController());
}

std::shared_ptr<ViewController> ClientSession::top() const {
    auto nav = navigation();
    return nav ? nav->topViewController() : nullptr;
}

// Null as well when the top screen is of another kind, such as the entrance.
std::shared_ptr<CommonViewController> ClientSession::topPage() const {
    return std::dynamic_pointer_cast<CommonViewController>(top());
}

// The web view's current request comes first, since the page may have moved on from the address it
// was opened with. That first address is used only while there is no request.
std::string ClientSession::pageAddress(const CommonViewController& page) {
    if (page.webView) {
        if (auto request = page.webView->request(); request && request->URL) return request->URL->absoluteString();
    }
    return page.url ? page.url->absoluteString() : std::string();
}

// Names the first thing found that is still going on; an empty text means the client is at rest.
// The checks go from what is visible to what runs behind it.
std::string ClientSession::pendingWork() const {
    auto nav = navigation();
    if (!nav) return "the first screen is not shown yet";
    if (nav->isTransitioning()) return "a screen change";
    if (View::animationsInFlight() > 0) return "an animation";
    if (auto page = topPage(); page && page->webView && page->webView->isLoading()) return "the page loading";
    // A sign-in window of an SDK has its own web view, which the check of the top page doesn't
    // cover.
    if (auto web = sdkWebView(); web && web->isLoading()) return "the SDK's window loading";
    // Each hand-off counts its receiver before the giver stops counting (a
    // load hands its delegate calls to a run loop or a queue, queued work
    // starts loads and queues more); read in the order work flows from a
    // load to the main thread.
    if (const size_t loads = urlLoadsInFlight())
        return loads == 1 ? std::string("a URL load") : std::to_string(loads) + " URL loads";
    if (dispatchWorkInFlight() > 0) return "work on the dispatch queues";
    if (runLoopWorkInFlight() > 0) return "work queued for a run loop";
    return {};
}

bool ClientSession::settle(double timeoutSeconds, std::string* busyWith) {
    std::string pending;
    // The condition stores the text as it goes, so after a timeout the last thing waited for is
    // known. When the client came to rest the text is empty, and busyWith is then cleared too.
    const bool settled = waitFor([&] { return (pending = pendingWork()).empty(); }, timeoutSeconds);
    if (busyWith) *busyWith = pending;
    return settled;
}

bool ClientSession::waitFor(const std::function<bool()>& condition, double timeoutSeconds,
                            const std::function<void()>& tick) {
    return RunLoop::main()->runUntil(
        [&] {
            // Runs before each check, so anything the tick answers or triggers can already count
            // in that same check.
            if (tick) tick();
            return condition();
        },
        timeoutSeconds);
}

std::shared_ptr<CommonViewController> ClientSession::waitForPage(const std::string& fragment, double timeoutSeconds,
                                                                 const std::function<void()>& tick) {
    std::shared_ptr<CommonViewController> page;
    const bool ok = waitFor(
        [&] {
            auto nav = navigation();
            // Looked up anew at each check, because the screen being waited for may replace the
            // current one in the meantime.
            page = topPage();
            // These tests come first both to keep the pointers below valid and so that no script
            // is run in a page that is still loading or sliding in.
            if (!nav || nav->isTransitioning() || !page || !page->webView || page->webView->isLoading()) return false;
            auto request = page->webView->request();
            return request && request->URL && request->URL->absoluteString().find(fragment) != std::string::npos &&
                   page->webView->stringByEvaluatingJavaScriptFromString("document.readyState") == "complete";
        },
        timeoutSeconds, tick);
    return ok ? page : nullptr;
}

std::string ClientSession::pictureName(const std::shared_ptr<const Image>& image) {
    if (!image) return {};
    for (const auto& [name, known] : knownPictures_) {
        // The sizes are compared first because that is cheap and settles most cases; only then are
        // the pixels compared. Equal pixels count as the same picture even if the two are separate
        // objects.
        if (known->pixelWidth() == image->pixelWidth() && known->pixelHeight() == image->pixelHeight() &&
            known->rgba() == image->rgba())
            return name;
    }
    return "picture " + std::to_string(image->pixelWidth()) + "x" + std::to_string(image->pixelHeight());
}

std::string ClientSession::describeBarItem(const std::shared_ptr<BarButtonItem>& item) {
    if (!item) return "none";
    std::string text;
    // The first property that is set decides: title, custom view, picture, then system item. A
    // title of a single space counts as none, so the description falls through to what the item
    // really shows.
    if (!item->title.empty() && item->title != " ") {
        text = "\"" + item->title + "\"";
    } else if (auto button = std::dynamic_pointer_cast<Button>(item->customView)) {
        // A button's title wins over its picture; the picture is named only when there is no title
        // to show.
        if (auto title = button->currentTitle(); title && !title->empty()) text = "button \"" + *title + "\"";
        else if (auto image = button->currentImage()) text = "button [" + pictureName(image) + "]";
        else text = "button";
    } else if (item->customView) {
        text = classNameOf(*item->customView);
    } else if (item->image) {
        text = "[" + pictureName(item->image) + "]";
    } else if (auto system = item->systemItem()) {
        text = "system item " + std::to_string(static_cast<int64_t>(*system));
    } else {
        text = "item";
    }
    if (!item->enabled) text += " (disabled)";
    return text;
}

std::shared_ptr<ShareActivityView> ClientSession::sharePanel() const {
    auto page = topPage();
    if (!page || !page->webView) return nullptr;
    for (const auto& view : page->webView->subviews()) {
        // The panel is a subview of the page's web view. One that is there but not showing is
        // passed over.
        auto panel = std::dynamic_pointer_cast<ShareActivityView>(view);
        if (panel && panel->isShowing()) return panel;
    }
    return nullptr;
}

std::string ClientSession::describeSharePanel(const ShareActivityView& panel) {
    std::string text = "\"" + panel.title + "\":";
    if (panel.buttonArray.empty()) return text + " no targets";
    // Numbers start at 1 to match the 'target N' command, so index 0 is shown as "1".
    for (size_t i = 0; i < panel.buttonArray.size(); ++i)
        text += (i ? ", " : " ") + std::to_string(i + 1) + " " + panel.buttonArray[i]->text;
    return text;
}

std::vector<std::string> ClientSession::describePigeonMessage(const standin::PigeonMessage& message) {
    // Keeps an empty text apart from a missing one: the first is shown as two quotes, the second
    // as (none).
    auto quoted = [](const std::optional<std::string>& text) {
        return text ? "\"" + *text + "\"" : std::string("(none)");
    };
    std::vector<std::pair<std::string, std::string>> rows;
    rows.emplace_back("url", message.url +
                    (message.sourceApplication.empty() ? "" : "  (from " + message.sourceApplication + ")"));
    // Without a readable message only the url, this line and the answer are listed, as the other
    // rows would have nothing to show.
    if (!message.dictionary) {
        rows.emplace_back("message", "none for the app id" +
                        (message.appId.empty() ? std::string() : " \"" + message.appId + "\""));
    } else {
        rows.emplace_back("app id", message.appId + (message.olderSystem ? "  (older system's pasteboards)" : ""));
        const char* kind = message.command == 1010 ? " (media message)" : message.command == 1020 ? " (text)" : "";
        rows.emplace_back("command", std::to_string(message.command) + kind);
        rows.emplace_back("scene", std::to_string(message.scene));
        rows.emplace_back(message.isText() ? "text" : "title", quoted(message.title));
        // A text message carries its text in the title field and has none of the rows below.
        if (!message.isText()) {
            rows.emplace_back("description", quoted(message.description));
            rows.emplace_back("web page", message.webpageUrl().value_or("(none)"));
            std::string thumb = "(none)";
            if (message.thumbData) {
                thumb = std::to_string(message.thumbData->size()) + " bytes, ";
                // Decoding the picture shows whether the receiver could use it: a row reads like
                // "5120 bytes, 100x100 pixels", or says that the bytes are not a picture.
                auto image = Image::imageWithData(*message.thumbData);
                thumb += image ? std::to_string(image->pixelWidth()) + "x" + std::to_string(image->pixelHeight()) +
                                     " pixels"
                               : std::string("not a picture");
            }
            rows.emplace_back("thumbnail", thumb);
        }
    }
    if (message.answeredResult) {
        const int32_t result = *message.answeredResult;
        // A result other than these three is shown as its bare number.
        const char* meaning = result == standin::PigeonApp::kResultSuccess      ? " (success)"
                              : result == standin::PigeonApp::kResultUserCancel ? " (cancelled)"
                              : result == standin::PigeonApp::kResultFailure    ? " (failure)"
                                                                                : "";
        rows.emplace_back("answer", std::to_string(result) + meaning + ", opened " + message.answerURL +
                        (message.answerOpened ? "" : " (no app took it)"));
    } else {
        rows.emplace_back("answer", "none");
    }
    return alignRows(rows);
}

namespace {

// Depth first, with the view itself checked before its children, so the outermost web view on the
// first matching branch is returned.
std::shared_ptr<WebView> findWebView(const std::shared_ptr<View>& view) {
    if (!view) return nullptr;
    if (auto web = std::dynamic_pointer_cast<WebView>(view)) return web;
    for (const auto& subview : view->subviews())
        if (auto web = findWebView(subview)) return web;
    return nullptr;
}

}  // namespace

std::shared_ptr<WebView> ClientSession::sdkWebView() const {
    auto application = Application::sharedApplication();
    for (const auto& window : application->windows()) {
        // The client's own window is skipped, or the page of the current screen would be taken for
        // an SDK's. Before the launch there is no such window to skip.
        if (delegate_ && window == delegate_->window) continue;
        if (auto web = findWebView(window)) return web;
    }
    return nullptr;
}

std::vector<std::string> ClientSession::describeFinchRequest(const standin::FinchAppRequest& request) {
    std::vector<std::pair<std::string, std::string>> rows;
    rows.emplace_back("url", request.url +
                    (request.sourceApplication.empty() ? "" : "  (from " + request.sourceApplication + ")"));
    // A URL without a request id has no pasteboard content to describe, so the one row is all
    // there is.
    if (!request.id) return alignRows(rows);
    rows.emplace_back("pasteboard", request.pasteboardName + (request.olderSystem ? " (named)" : " (general)") +
                    (request.pasteboardFound ? "" : ", not there"));
    if (!request.className.empty()) rows.emplace_back("class", request.className);
    if (auto text = request.text()) {
        const std::string shown = text->size() > 100 ? text->substr(0, 100) + "..." : *text;
        rows.emplace_back("text", shown);
    }
    if (request.redirectURI) rows.emplace_back("redirectURI", *request.redirectURI);
    if (request.scope) rows.emplace_back("scope", *request.scope);
    if (request.userInfo) rows.emplace_back("userInfo", std::to_string(request.userInfo->size()) + " entries");
    if (request.app)
        rows.emplace_back("app", request.app->appKey.value_or("(no key)") + " " +
                        request.app->bundleID.value_or("(no bundle id)") + " \"" + request.app->name.value_or("") +
                        "\"" + (request.app->aid ? ", aid " + *request.app->aid : std::string(", no aid")));
    for (const auto& type : request.unreadableItems) rows.emplace_back("unreadable", type);
    // Three outcomes: an answer with a status, an answer without one, in which the app asked the
    // client for something, and no answer at all.
    if (auto status = request.answeredStatus())
        rows.emplace_back("answer", "status " + std::to_string(*status) + " -> " +
                        (request.answer ? request.answer->url : std::string()) +
                        (request.answer && request.answer->opened ? "" : " (not opened)"));
    else if (request.answer)
        rows.emplace_back("asked back", request.answer->url);
    else
        rows.emplace_back("answer", "none");
    return alignRows(rows);
}

std::vector<std::string> ClientSession::describeOtterRequest(const standin::OtterAppRequest& request) {
    std::vector<std::pair<std::string, std::string>> rows;
    rows.emplace_back("url", request.url +
                    (request.sourceApplication.empty() ? "" : "  (from " + request.sourceApplication + ")"));
    if (!request.isShare) {
        rows.emplace_back("share", "no (only recorded)");
        return alignRows(rows);
    }
    // The decoded values in key order; long texts are cut for the screen.
    for (const auto& [key, value] : request.values) {
        const std::string shown = value.size() > 100 ? value.substr(0, 100) + "..." : value;
        rows.emplace_back(key, shown);
    }
    for (const auto& key : request.undecodable) rows.emplace_back("undecodable", key);
    // The board is named even when it held nothing, so "none" still tells where the data was
    // looked for.
    std::string largeData = request.largeDataOnGeneralPasteboard ? "general pasteboard: " : "named board: ";
    if (request.largeData) {
        std::string keys;
        // Only the keys are listed, with a size for binary values; the contents would flood the
        // screen.
        for (const auto& [key, value] : *request.largeData) {
            keys += (keys.empty() ? "" : ", ") + key;
            if (value.isData()) keys += " (" + std::to_string(value.asData()->size()) + " bytes)";
        }
        largeData += "{" + keys + "}";
    } else {
        largeData += "none";
    }
    rows.emplace_back("large data", largeData);
    rows.emplace_back("caller", (request.caller ? request.caller->scheme + " (" + request.caller->bundleIdentifier +
                                                            ", \"" + request.caller->displayName + "\")"
                                                      : std::string("no record on the registration board")));
    if (request.answeredError)
        rows.emplace_back("answer", "error " + std::to_string(*request.answeredError) + ", opened " + request.answerURL +
                        (request.answerOpened ? "" : " (no app took it)"));
    else
        rows.emplace_back("answer", "none");
    return alignRows(rows);
}

std::vector<std::string> ClientSession::signInHint(bool fromEntrance) const {
    // From the entrance the sign-in page has to be opened first, so the hint starts with that tap.
    const std::string first = fromEntrance ? "'tap 1', then " : "";
    // With an outside server the accounts are unknown, so the command is shown with placeholders
    // to fill in.
    if (!server_)
        return {"sign in " + first + "'js signIn('PHONE','PASSWORD')' with an account of the server at " +
                serverHostPort_};
    std::vector<std::string> lines{"sign in " + first + "one of the development accounts:"};
    for (const auto& account : server_->accounts())
        lines.push_back("        'js signIn('" + account.phone + "','" + account.password + "')'  (" +
                        (account.hasShop ? "shop " + account.shopName : std::string("no shop yet")) + ")");
    return lines;
}

// Lines go from the screen itself to what lies over it: page, presented controllers, the SDK's
// window, the share panel and alerts. Without consoleHints the same facts come without the
// commands that answer them.
std::vector<std::string> ClientSession::describeScreen(bool consoleHints) {
    std::vector<std::string> lines;
    auto nav = navigation();
    auto controller = top();
    if (!nav || !controller) {
        lines.push_back("screen  (no window yet)");
        return lines;
    }
    const size_t depth = nav->viewControllers().size();
    lines.push_back("screen  " + classNameOf(*controller) + (depth > 1 ? "  (" + std::to_string(depth) + " on the stack)" : ""));
    auto item = controller->navigationItem();
    lines.push_back("title   " + (item->title.empty() ? std::string("(none)") : item->title));
    lines.push_back(std::string("bar     ") + (nav->isNavigationBarHidden() ? "hidden" : "shown") + "; left " +
                    describeBarItem(item->leftBarButtonItem()) + ", right " + describeBarItem(item->rightBarButtonItem()));
    const bool entrance = std::dynamic_pointer_cast<EntranceViewController>(controller) != nullptr;
    bool signInPage = false;
    if (auto page = std::dynamic_pointer_cast<CommonViewController>(controller)) {
        const std::string address = pageAddress(*page);
        WebView* web = page->webView.get();
        const bool loading = web && web->isLoading();
        // Asked only once loading has ended, so the error of an earlier load is not shown for one
        // that is still running.
        const auto failure = web && !loading ? web->lastLoadError() : std::nullopt;
        lines.push_back("page    " + (address.empty() ? std::string("(none)") : address) +
                        (loading   ? std::string("  (loading)")
                         : failure ? "  (its load failed: " + failure->localizedDescription() + ")"
                                   : std::string()));
        // What the page says of itself, where the bar says something else
        // (a refused sign-in's "密码错误" under the bar's "登录").
        if (web && !loading && !failure) {
            // The script runs only in a page that loaded properly. Its title is shown if the call
            // gave no error and it adds something to the bar's title.
            Error scriptError;
            const std::string own = web->stringByEvaluatingJavaScriptFromString("document.title", &scriptError);
            if (scriptError.domain.empty() && !own.empty() && own != item->title)
                lines.push_back("        the page's own title: \"" + own + "\"");
        }
        // A sign-in page that failed to load gets no hint, because its signIn function wouldn't be
        // there to call.
        signInPage = !failure && address.find(kLoginPagePath) != std::string::npos;
    }
    if (consoleHints && (entrance || signInPage)) {
        const auto hint = signInHint(entrance);
        lines.insert(lines.end(), hint.begin(), hint.end());
    }
    // What shows over the screen, and the command that answers it.
    if (consoleHints && std::dynamic_pointer_cast<ICKImageCropViewController>(controller))
        lines.push_back("answer  'crop move|zoom|double-tap' adjust the picture, 'crop choose|cancel' end the crop");
    // A presented controller can present another, so the chain is followed to its end and gives
    // one line per layer, the lowest first.
    for (auto shown = controller->presentedViewController(); shown; shown = shown->presentedViewController()) {
        std::string text = "over it " + classNameOf(*shown);
        if (auto picker = std::dynamic_pointer_cast<ImagePickerController>(shown))
            text += std::string(picker->sourceType() == ImagePickerControllerSourceType::Camera ? " (the camera)"
                                                                                               : " (the photo library)") +
                    (consoleHints ? ": 'picker FILE' hands it a picture, 'picker cancel' closes it" : "");
        else
            text += " (an SDK's page: it answers by itself)";
        lines.push_back(text);
    }
    // This one lives in a window of its own and so never turns up in the chain above.
    if (auto web = sdkWebView()) {
        auto request = web->request();
        lines.push_back("over it the SDK's window" +
                        (request && request->URL ? " with " + request->URL->absoluteString() : std::string()) +
                        " (it answers by itself)");
    }
    if (auto panel = sharePanel())
        lines.push_back("share   \"" + panel->title + "\" with " + std::to_string(panel->buttonArray.size()) +
                        " targets" + (consoleHints ? ": 'targets' lists them, 'target N' taps one" : ""));
    // The alert or action sheet that 'alert N' answers (an alert comes first).
    const auto alerts = AlertView::visibleAlertViews();
    // Alerts take precedence: sheets are described only when there is no alert. In both lists the
    // last entry is the one shown.
    const auto sheets = ActionSheet::visibleActionSheets();
    const std::string tapHint = consoleHints ? "  ('alert N' taps one)" : "";
    if (!alerts.empty()) {
        const auto& alert = alerts.back();
        lines.push_back("alert   \"" + alert->title + "\" \"" + alert->message + "\"  " +
                        (alert->buttonTitles().empty() ? std::string("no buttons (it goes by itself)")
                                                       : "buttons: " + numberedList(alert->buttonTitles()) + tapHint));
    } else if (!sheets.empty()) {
        const auto& sheet = sheets.back();
        lines.push_back("sheet   \"" + sheet->title + "\"  buttons: " + numberedList(sheet->buttonTitles()) + tapHint);
    }
    // All but the one described are counted: one alert and two sheets give "2 more below it".
    if (alerts.size() + sheets.size() > 1)
        lines.push_back("        (" + std::to_string(alerts.size() + sheets.size() - 1) + " more below it" +
                        (consoleHints ? ": 'alerts' lists them all)" : ")"));
    return lines;
}

std::string ClientSession::numberedList(const std::vector<std::string>& titles) {
    if (titles.empty()) return "none";
    std::string text;
    // {"OK", "Cancel"} becomes "1 OK, 2 Cancel"; the numbers are the ones the console commands
    // take.
    for (size_t i = 0; i < titles.size(); ++i) text += (i ? ", " : "") + std::to_string(i + 1) + " " + titles[i];
    return text;
}

// Returns an empty text when there is no web page on top, which a caller can't tell from a script
// that itself gave nothing.
std::string ClientSession::js(const std::string& script) const {
    auto page = topPage();
    return page && page->webView ? page->webView->stringByEvaluatingJavaScriptFromString(script) : std::string();
}

bool tapView(const std::shared_ptr<View>& view) {
    if (!view) return false;
    for (const auto& recognizer : view->gestureRecognizers()) {
        // The first tap recognizer decides the result, and later ones are not tried even if it
        // returns false. A view without one gives false, and its subviews are not searched.
        if (auto tap = std::dynamic_pointer_cast<TapGestureRecognizer>(recognizer)) return tap->fire();
    }
    return false;
}

}  // namespace tovaran::console
