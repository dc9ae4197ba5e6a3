// The sandbox of the analytics tests that touch the SDK's files. The
// analytics directory is worked out once per process (TallyUtility), so the
// tests of one program share one sandbox: the client's, made on first use and
// removed as the process exits.
#pragma once

#include <memory>

#include "platform/files/Bundle.h"
#include "platform/files/Sandbox.h"
#include "tests/support/TestSupport.h"

namespace tallytest {

inline std::shared_ptr<platform::Sandbox> processSandbox() {
    static testsupport::TempDir tmp;
    static std::shared_ptr<platform::Sandbox> sandbox = [] {
        auto made = platform::Sandbox::create((tmp.path() / "client").string());
        platform::AppBundleInfo info;
        info.identifier = "com.tovaran.seller";
        info.name = "Seller";
        if (made && !platform::Bundle::writeAppBundle(made->bundlePath(), info)) made = nullptr;
        return made;
    }();
    return sandbox;
}

}  // namespace tallytest
