// For harnesses whose code looks up the current device and sandbox (the
// pasteboards, the bundle): temporary ones, made once per process.
//
// The device keeps each pasteboard (and the sandbox each settings file) as a
// file written durably: flushed, then renamed into place. On a disk that is
// most of a pasteboard harness's time, so both are made under the machine's
// memory-backed folder (/dev/shm) when it has a writable one, where the same
// writes cost next to nothing; elsewhere under the usual temporary folder.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/device/Device.h"
#include "platform/files/Sandbox.h"

namespace fuzzcheck {

inline void useTemporaryDevice() {
    static const bool ready = [] {
        const char* memoryFolder = "/dev/shm";
        const char* previous = std::getenv("TMPDIR");
        const std::optional<std::string> kept = previous ? std::optional<std::string>(previous) : std::nullopt;
        const bool inMemory = ::access(memoryFolder, W_OK | X_OK) == 0;
        if (inMemory) ::setenv("TMPDIR", memoryFolder, 1);
        platform::Device::setCurrent(platform::Device::createTemporary());
        platform::Sandbox::setCurrent(platform::Sandbox::createTemporary());
        // Nothing else the harness makes goes there.
        if (inMemory) {
            if (kept)
                ::setenv("TMPDIR", kept->c_str(), 1);
            else
                ::unsetenv("TMPDIR");
        }
        return true;
    }();
    (void)ready;
}

}  // namespace fuzzcheck
