#include "OtterApi/internal/OtterApiAttachedObject.h"

#include <utility>

namespace otter {
namespace {

// Released when the thread ends (an attachment never outlives its scope, so
// the slot is empty by then).
thread_local std::shared_ptr<OtterApiObject> attached;

}  // namespace

OtterApiAttachedObject::OtterApiAttachedObject(std::shared_ptr<OtterApiObject> object)
    : previous_(std::exchange(attached, std::move(object))) {}

OtterApiAttachedObject::~OtterApiAttachedObject() { attached = std::move(previous_); }

std::shared_ptr<OtterApiObject> OtterApiAttachedObject::current() { return attached; }

}  // namespace otter
