// What the tests of an in-process development server over loopback HTTP and
// HTTPS set around it: no shared URL cache, a temporary sandbox, and fresh
// development certificates whose authority the platform trusts.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/core/Data.h"
#include "platform/files/Sandbox.h"
#include "platform/net/ServerTrust.h"
#include "platform/net/URLCache.h"
#include "tools/devserver/DevCertificates.h"

namespace devservertest {

// Sets it up; the certificates for the server's HTTPS listener, or nullopt
// (with a test failure) when they cannot be made.
inline std::optional<devserver::DevCertificates> setUpTrustedLoopback() {
    using namespace platform;
    URLCache::setSharedURLCache(std::make_shared<URLCache>(0, 0));
    Sandbox::setCurrent(Sandbox::createTemporary());
    std::string reason;
    auto certificates = devserver::DevCertificates::generateTrusted(&reason);
    EXPECT_TRUE(certificates) << reason;
    return certificates;
}

// Undoes setUpTrustedLoopback(), after the server stopped.
inline void tearDownTrustedLoopback() {
    using namespace platform;
    ServerTrust::setAdditionalSystemAnchors({});
    URLCache::setSharedURLCache(nullptr);
    Sandbox::setCurrent(nullptr);
}

}  // namespace devservertest
