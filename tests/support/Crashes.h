// Crashing a test program on purpose, for the crash-handling tests' child
// programs.
#pragma once

#include <string>

namespace testsupport {

// Crashes the calling thread by kind: "abort", "ill", "segv", "fpe", "bus"
// (the signal raised), "nullread" (a read through a null pointer, left to the
// hardware), "overflow" (recursion until the stack runs out), "throw" (a
// std::runtime_error with the reason, left uncaught) or "terminate"
// (std::terminate with no exception). Returns for any other kind.
void crashBy(const std::string& kind, const std::string& reason = "thrown on purpose");

}  // namespace testsupport
