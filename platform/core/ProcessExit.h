// What the process does as it exits.
//
// Objects that live for the whole process (the clock, the log, the worker
// pool, the network thread's engine, the current sandbox and device, the
// standard settings store, the notification centre, the URL cache, the SDKs'
// singletons, constant tables, ...) are made once and never destroyed: the
// pool's workers, the delayed-work thread and the network thread are never
// joined, and they may use those objects until the process has ended, its exit
// handlers included. Held by a static reference or pointer, such an object is
// not a leak to the leak checker.
//
// The few of them whose going away did something outside the process hand
// that work to an exit step here. The steps run from one exit handler (when
// main() returns or exit() is called; not on _exit()), in the order of
// ExitStep, and leave the objects in place.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/core/Files.h"

namespace platform {

enum class ExitStep {
    WriteStandardSettings,   // the standard settings store writes its pending changes
    RemoveTemporarySandbox,  // the folder of a temporary current sandbox goes
    RemoveTemporaryDevice,   // the folder of a temporary current device goes
};

// Has `action` run in `step` when the process exits. One action per step: the
// first one given stays. Thread-safe; the first call installs the handler.
// False once the exit's steps have begun: what is asked then never runs.
bool runAtExit(ExitStep step, void (*action)());

// The slot of a process-wide current object with a folder of its own (the
// current sandbox, the current device): made once, never destroyed. The folder
// of a temporary one goes at the exit, in `Step`.
template <class T, ExitStep Step>
struct CurrentSlot {
    std::mutex mutex;
    std::shared_ptr<T> object;
    std::string temporaryFolder;  // the current object's, when it is temporary

    static CurrentSlot& shared() {
        static auto& slot = *new CurrentSlot;
        return slot;
    }
    // Has the exit remove the temporary folder that is current then. False
    // once the exit's steps have begun: a temporary folder made from then on
    // would outlive the process, so the caller makes none (it is asked under
    // the slot's mutex, which the step takes too, so a folder made after a
    // true answer is there when the step looks).
    static bool removeFolderAtExit() {
        return runAtExit(Step, [] {
            std::string folder;
            {
                std::lock_guard lock(shared().mutex);
                folder = shared().temporaryFolder;
            }
            if (!folder.empty()) removeFolderTree(folder);
        });
    }
};

}  // namespace platform
