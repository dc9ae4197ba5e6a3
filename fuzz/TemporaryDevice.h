// For harnesses whose code looks up the current device and sandbox (the
// pasteboards, the bundle): temporary ones, made once per process.
#pragma once

#include "platform/device/Device.h"
#include "platform/files/Sandbox.h"

namespace fuzzcheck {

inline void useTemporaryDevice() {
    static const bool ready = [] {
        platform::Device::setCurrent(platform::Device::createTemporary());
        platform::Sandbox::setCurrent(platform::Sandbox::createTemporary());
        return true;
    }();
    (void)ready;
}

}  // namespace fuzzcheck
