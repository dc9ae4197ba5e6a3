// For harnesses whose code looks up the current device and sandbox (the
// pasteboards, the bundle): temporary ones, made once per process under the
// temporary folder (TMPDIR) and removed as the process exits.
//
// The device keeps each pasteboard (and the sandbox each settings file) as a
// file written durably: flushed, then renamed into place. On a disk that is
// most of a pasteboard harness's time; tools/fuzz.sh runs the harnesses with
// TMPDIR in memory where the machine has it (tools/scratch.sh), where the same
// writes cost next to nothing. (By hand: TMPDIR=/dev/shm.)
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
