// The shareable object being sent, attached to the current thread while the
// send dispatcher turns its message into an Otter URL: the conversion reads
// its control flags from here ("cflag" of the share URL). The attachment
// lasts for the lifetime of one OtterApiAttachedObject on the stack, holds
// the object while attached, and belongs to the thread that made it; a nested
// attachment hides the outer one until it ends. Any thread (each has its own).
#pragma once

#include <memory>

#include "OtterApi/OtterApiObject.h"

namespace otter {

class OtterApiAttachedObject {
public:
    // Attaches the object (nullptr attaches none) to the calling thread.
    explicit OtterApiAttachedObject(std::shared_ptr<OtterApiObject> object);
    // Detaches it, bringing back what was attached before.
    ~OtterApiAttachedObject();
    OtterApiAttachedObject(const OtterApiAttachedObject&) = delete;
    OtterApiAttachedObject& operator=(const OtterApiAttachedObject&) = delete;

    // The object attached to the calling thread, or nullptr.
    static std::shared_ptr<OtterApiObject> current();

private:
    std::shared_ptr<OtterApiObject> previous_;
};

}  // namespace otter
