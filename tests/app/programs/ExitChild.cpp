// A client-like process that returns from main() while its work is under way,
// for ExitTest: image-cache fills (the shell's CustomURLCache, installed as the
// shared URL cache) and URL loads against the test's loopback server, which
// answers slowly, and dispatched, delayed and posted work that keeps using the
// process-wide state (the log and the clock, the notification center, the URL
// cache, the sandbox, the settings store, cookies, text tables, hashing) while
// the process runs its exit handlers.
//
//   ExitChild busy SERVER RUN HOME
//       SERVER is the server's base URL ("http://127.0.0.1:PORT"); it answers
//       /img/<name>-<n>.png after n % 8 * 50 ms, /drop/<name>-<n>.png by closing
//       the connection after as long, and /page after 200 ms. RUN (a number)
//       picks the variant: even runs load images, odd runs load images whose
//       connections are dropped, so loads fail during the exit. HOME is the
//       sandbox's folder: fills still write there after the process's exit
//       steps, so the caller removes it.
//   ExitChild settings HOME
//       A sandbox in HOME, a setting left unsynchronized; prints "settings: PATH".
//   ExitChild settings-removed HOME
//       A sandbox in HOME, a setting left unsynchronized, then HOME removed (as
//       a test removes its folder before the process exits).
//   ExitChild temporary-sandbox
//       A temporary sandbox, a setting left unsynchronized; prints
//       "folder: PATH" (the sandbox's folder).
//   ExitChild temporary-device
//       A temporary device with an app whose sandbox is current, a setting left
//       unsynchronized; prints "folder: PATH" (the device's folder).
//   ExitChild after-exit DIR device|sandbox
//       With DIR as the temporary folder: a temporary device and sandbox made
//       current, then the one named emptied from its slot (its folder goes with
//       it) while the other stays current (its folder goes at the exit). After
//       the exit's steps, a handler asks for the current device and sandbox
//       again and writes to both, as a worker still at work would; it says
//       "after the exit's steps" on standard error when the kept folder was
//       gone by then. Nothing may be left in DIR.
//
// The exit status is 0 unless the set-up failed (2).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/CustomURLCache.h"
#include "platform/core/Clock.h"
#include "platform/core/Crypto.h"
#include "platform/core/Date.h"
#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/core/Text.h"
#include "platform/core/URL.h"
#include "platform/core/Value.h"
#include "platform/device/Device.h"
#include "platform/device/Keychain.h"
#include "platform/device/Pasteboard.h"
#include "platform/files/Bundle.h"
#include "platform/files/Sandbox.h"
#include "platform/files/UserDefaults.h"
#include "platform/net/HTTPCookieStorage.h"
#include "platform/net/URLCache.h"
#include "platform/net/URLConnection.h"
#include "platform/net/URLRequest.h"
#include "platform/net/URLSession.h"
#include "platform/threads/Dispatch.h"
#include "platform/threads/NotificationCenter.h"
#include "platform/threads/OperationQueue.h"
#include "platform/threads/RunLoop.h"
#include "tests/support/TestSupport.h"

using namespace platform;

namespace {

constexpr int kFills = 24;        // image-cache fills started directly
constexpr int kLoads = 24;        // connections whose lookups ask the image cache first
constexpr int kSessionTasks = 8;  // tasks of the shared session
constexpr int kBusyJobs = 6;      // pool jobs that use the process-wide state until the process ends
constexpr int kDelayedJobs = 16;  // delayed work falling due around the exit
// Real seconds after which a busy job gives up (the process has long ended).
constexpr double kBusyLimitSeconds = 5.0;

// Set before any work starts and read by workers until the process ends, so
// never destroyed.
std::string& gServer = *new std::string;  // the base URL
std::string& gImages = *new std::string;  // "/img/" or "/drop/"

URLRequest requestFor(const std::string& pathAndQuery) { return URLRequest(URL::create(gServer + pathAndQuery)); }

// One round of what a worker of the client touches: every process-wide object
// the platform keeps, read or changed from a pool thread.
void touchProcessState(int job, int round) {
    (void)Date::now();
    (void)Clock::current()->monotonic();
    (void)formatLogLine("tick");
    NotificationCenter::defaultCenter()->post("ExitChildTick");
    // A lookup of an image that a fill wrote (a hit reads the files) or is writing.
    (void)URLCache::sharedURLCache()->cachedResponseForRequest(
        requestFor(stringWithFormat("%@busy%d-%d.png", gImages, job, round % 4)));
    (void)Sandbox::current()->cachesDirectory();
    (void)percentEncode("a b&c=d/é", CharacterSet::URLQueryAllowed());
    (void)trimWhitespaceAndNewlines("  text \n");
    const Value empty;
    (void)empty["missing"].stringValue();
    (void)Digest::md5Hex("exit");
    (void)HTTPCookieStorage::sharedHTTPCookieStorage()->cookies();
    if (round % 16 == 0) {
        UserDefaults::standardUserDefaults()->setInteger(round, stringWithFormat("job%d", job));
        DispatchQueue::main()->async([] {});
        logFormat("busy job %d, round %d", job, round);
    }
}

int busy(const std::string& server, int run, const std::string& home) {
    gServer = server;
    gImages = run % 2 == 0 ? "/img/" : "/drop/";
    auto sandbox = Sandbox::create(home);
    if (!sandbox) {
        std::fprintf(stderr, "ExitChild: no sandbox in %s\n", home.c_str());
        return 2;
    }
    Sandbox::setCurrent(sandbox);

    // The shell's image cache as the process-wide URL cache, as at launch.
    auto cache = std::make_shared<tovaran::CustomURLCache>(4 << 20, 32 << 20, std::nullopt, 0);
    URLCache::setSharedURLCache(cache);

    auto ticks = std::make_shared<std::atomic<int>>(0);
    NotificationCenter::defaultCenter()->addObserver("ExitChildTick", nullptr,
                                                     [ticks](const Notification&) { ++*ticks; });

    // Fills started by lookups that miss.
    for (int i = 0; i < kFills; ++i)
        (void)cache->dataFromRequest(requestFor(stringWithFormat("%@fill-%d.png", gImages, i)));

    // Loads whose lookups (on pool workers) start more fills; they complete on
    // operation queues.
    auto completed = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < kLoads; ++i) {
        URLConnection::sendAsynchronousRequest(
            requestFor(stringWithFormat("%@load-%d.png", gImages, i)), std::make_shared<OperationQueue>(),
            [completed, i](std::shared_ptr<const URLResponse>, std::optional<Data> data, std::optional<Error> error) {
                logFormat("load %d ended: %s", i, error ? "failed" : "done");
                (void)Date::now();
                if (data)
                    (void)Digest::sha1Hex(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
                ++*completed;
            });
    }
    for (int i = 0; i < kSessionTasks; ++i) {
        auto task = URLSession::sharedSession()->dataTaskWithRequest(
            requestFor("/page"),
            [completed](std::optional<Data>, std::shared_ptr<const URLResponse>, std::optional<Error>) {
                platform::log("session task ended");
                ++*completed;
            });
        task->resume();
    }

    auto busyRounds = std::make_shared<std::atomic<int>>(0);
    for (int job = 0; job < kBusyJobs; ++job) {
        DispatchQueue::global(DispatchQueuePriority(job % 4))->async([job, busyRounds] {
            const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(kBusyLimitSeconds);
            for (int round = 0; std::chrono::steady_clock::now() < until; ++round) {
                touchProcessState(job, round);
                ++*busyRounds;
            }
        });
    }
    auto serial = DispatchQueue::create("exit-child.serial");
    for (int i = 0; i < kDelayedJobs; ++i) {
        serial->asyncAfter(0.02 * i, [i] {
            platform::log(stringWithFormat("delayed job %d at %f", i, Date::now().timeIntervalSince1970()));
            (void)Sandbox::current()->temporaryDirectory();
        });
    }

    // Under way: a few loads ended (the slower ones are still out) and every busy job is going.
    const bool started = testsupport::runUntil(
        [&] { return completed->load() >= 2 + run % 4 && busyRounds->load() >= kBusyJobs * 8; }, 20.0);
    if (!started) {
        std::fprintf(stderr, "ExitChild: the work didn't get under way (%d loads ended, %d busy rounds)\n",
                     completed->load(), busyRounds->load());
        return 2;
    }
    std::fprintf(stderr, "ExitChild: returning from main with %d of %d loads ended, %d notifications\n",
                 completed->load(), kLoads + kSessionTasks, ticks->load());
    return 0;
}

// A setting changed and not written: the exit writes it.
void leaveASetting() { UserDefaults::standardUserDefaults()->setObject(Value("written at exit"), "ExitChildSetting"); }

// The folder of the object left current by after-exit, removed by the exit's step.
std::string& gKeptFolder = *new std::string;

// Run after the exit's steps: what a worker still at work does then.
void useAfterTheExit() {
    if (!gKeptFolder.empty() && !std::filesystem::exists(gKeptFolder))
        std::fprintf(stderr, "ExitChild: after the exit's steps\n");
    auto device = Device::current();
    KeychainItem item;
    item.service = "exit-child";
    item.account = "after";
    item.data = dataFromString("secret");
    (void)Keychain::forDevice(device)->add(item);
    Pasteboard::general(device)->setString("after the exit");
    AppBundleInfo info;
    info.identifier = "com.example.afterexit";
    info.name = "AfterExit";
    (void)device->installApp(info);
    (void)Sandbox::current()->cachesDirectory();
    auto settings = UserDefaults::standardUserDefaults();
    settings->setObject(Value("after the exit"), "ExitChildSetting");
    (void)settings->synchronize();
}

int afterExit(const std::string& folder, const std::string& emptied) {
    if (folder.empty() || (emptied != "device" && emptied != "sandbox")) return 2;
    ::setenv("TMPDIR", folder.c_str(), 1);
    auto device = Device::current();
    auto sandbox = Sandbox::current();
    if (emptied == "device") {
        gKeptFolder = std::filesystem::path(sandbox->homeDirectory()).parent_path().string();
        Device::setCurrent(nullptr);
    } else {
        gKeptFolder = device->folder();
        Sandbox::setCurrent(nullptr);
    }
    return 0;
}

int settle(const std::string& mode, const std::string& argument) {
    if (mode == "settings") {
        auto sandbox = Sandbox::create(argument);
        if (!sandbox) return 2;
        Sandbox::setCurrent(sandbox);
        leaveASetting();
        std::printf("settings: %s\n", UserDefaults::preferencesPath(*sandbox).c_str());
        return 0;
    }
    if (mode == "settings-removed") {
        auto sandbox = Sandbox::create(argument);
        if (!sandbox) return 2;
        Sandbox::setCurrent(sandbox);
        leaveASetting();
        std::error_code ec;
        std::filesystem::remove_all(argument, ec);
        return ec ? 2 : 0;
    }
    if (mode == "temporary-sandbox") {
        auto sandbox = Sandbox::createTemporary();
        if (!sandbox) return 2;
        Sandbox::setCurrent(sandbox);
        leaveASetting();
        std::printf("folder: %s\n", std::filesystem::path(sandbox->homeDirectory()).parent_path().c_str());
        return 0;
    }
    if (mode == "temporary-device") {
        auto device = Device::current();
        AppBundleInfo info;
        info.identifier = "com.example.exitchild";
        info.name = "ExitChild";
        auto app = device->installApp(info);
        if (!app) return 2;
        Sandbox::setCurrent(app->sandbox);
        leaveASetting();
        std::printf("folder: %s\n", device->folder().c_str());
        return 0;
    }
    std::fprintf(stderr, "ExitChild: unknown mode %s, or its arguments missing\n", mode.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "busy";
    const std::string argument = argc > 2 ? argv[2] : "";
    if (mode == "busy" && argc > 4) return busy(argument, std::atoi(argv[3]), argv[4]);
    if (mode == "after-exit") {
        // Registered before the platform's exit handler, so it runs after it.
        std::atexit(useAfterTheExit);
        return afterExit(argument, argc > 3 ? argv[3] : "");
    }
    return settle(mode, argument);
}
