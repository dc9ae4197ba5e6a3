// The client's entry point. Until the shell stands, it starts the platform
// stand-in on a fresh sandbox and shows what it offers.
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/Bundle.h"
#include "platform/Crypto.h"
#include "platform/Dispatch.h"
#include "platform/JSON.h"
#include "platform/RunLoop.h"
#include "platform/Sandbox.h"
#include "platform/Timer.h"
#include "platform/URL.h"
#include "platform/UserDefaults.h"

using namespace platform;

namespace {

void show(std::string_view label, const std::string& text) {
    // A string_view need not end in NUL, which %s requires, so the label is copied into a string
    // first.
    std::printf("%-22s %s\n", std::string(label).c_str(), text.c_str());
}

// Returns the process's exit status: 1 when no sandbox can be made or the wait at the end times
// out, otherwise 0.
int runDemo() {
    RunLoop::markMainThread();
    auto sandbox = Sandbox::createTemporary();
    if (!sandbox) {
        std::fprintf(stderr, "cannot make a sandbox\n");
        return 1;
    }
    Sandbox::setCurrent(sandbox);
    AppBundleInfo info;
    info.identifier = "com.tovaran.seller";
    info.name = "Tovaran";
    info.shortVersion = "1.0";
    info.version = "1";
    info.urlTypes = {{"", {"tovaranapp"}}};
    // Written before Bundle::main() is asked for below, so that there is a bundle to read the
    // identifier and version from.
    Bundle::writeAppBundle(sandbox->bundlePath(), info);

    show("sandbox home", sandbox->homeDirectory());
    show("documents", sandbox->documentsDirectory());
    show("caches", sandbox->cachesDirectory());
    auto bundle = Bundle::main();
    show("bundle", bundle->bundleIdentifier().value_or("(none)") + " " +
                       bundle->objectForInfoDictionaryKey(kBundleShortVersionStringKey).value_or(Value()).description());

    auto defaults = UserDefaults::standardUserDefaults();
    defaults->setObject(Value("13800000000"), "username");
    defaults->synchronize();
    // Drops the shared instance after synchronize(), so the next line reads the stored setting
    // back through a new one.
    UserDefaults::resetStandardUserDefaults();
    show("settings (reread)", UserDefaults::standardUserDefaults()->stringForKey("username").value_or("(null)"));

    auto url = URL::create("http://127.0.0.1:8080/102/TovaranPellora/shop.html?phone=1&pw=a%26b");
    // Host and path are dereferenced unchecked, which relies on the literal address having both;
    // only the query has a fallback.
    show("url host/path/query", *url->host() + " " + *url->path() + " " + url->query().value_or(""));
    auto json = JSON::write(Value::dictionary({{"server", "127.0.0.1"}, {"version", "102"}}));
    show("json", stringFromData(*json));
    show("md5(\"tovaran\")", Digest::md5Hex("tovaran"));
    show("uuid", UUID().UUIDString());

    // A timer on the main run loop and a round trip through a background queue.
    bool fired = false, backOnMain = false;
    Timer::scheduledTimer(0.05, false, [&](Timer&) { fired = true; });
    // The inner block is queued to the main thread, so it can run only once the run loop below
    // turns; it records which thread it really ran on.
    DispatchQueue::global()->async([&] {
        DispatchQueue::main()->async([&] { backOnMain = RunLoop::isMainThread(); });
    });
    // Both flags must be set, in either order; if the limit of 10 passes first, ok is false and
    // the exit status becomes 1.
    bool ok = RunLoop::main()->runUntil([&] { return fired && backOnMain; }, 10);
    show("run loop", ok ? "timer fired, background work came back to the main thread" : "TIMED OUT");
    Sandbox::setCurrent(nullptr);
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    return runDemo();
}
