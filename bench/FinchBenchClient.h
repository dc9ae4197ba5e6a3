// The client app of the Finch benchmarks: a temporary sandbox holding a
// bundle whose URL scheme is "fn<app key>", the install id in its settings
// store and the app key registered with the SDK.
#pragma once

#include <string>

#include "FinchSDK/FinchSDK.h"
#include "platform/core/Value.h"
#include "platform/files/Bundle.h"
#include "platform/files/Sandbox.h"
#include "platform/files/UserDefaults.h"

namespace bench {

// Sets it up as the current sandbox, with `extraKeys` in its Info.plist;
// what failed, or an empty text.
inline std::string setUpFinchClient(const std::string& appKey, const std::string& aid,
                                    platform::Value::Dictionary extraKeys = {}) {
    auto sandbox = platform::Sandbox::createTemporary();
    if (!sandbox) return "no sandbox";
    platform::AppBundleInfo info;
    info.identifier = "com.tovaran.seller";
    info.name = "App";
    info.urlTypes = {{"", {"fn" + appKey}}};
    info.extraKeys = std::move(extraKeys);
    if (!platform::Bundle::writeAppBundle(sandbox->bundlePath(), info)) return "no bundle";
    platform::Sandbox::setCurrent(sandbox);
    platform::UserDefaults::standardUserDefaults()->setObject(platform::Value(aid), "FINCHSDKAID");
    if (!finch::FinchSDK::registerApp(appKey)) return "the app key was refused";
    return {};
}

}  // namespace bench
