// The state the analytics SDK's JSON reader and writer share: the trace of
// errors of the last run and the nesting depth with its limit.
//
// Errors are platform errors in the domain "com.tally.JSON.ErrorDomain" with
// a code and a description; each error after the first of a run holds the
// one before it as its underlying error, so the last error of the trace
// carries the whole chain, innermost first.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Error.h"

namespace analytics {

inline constexpr const char* kTLANJsonErrorDomain = "com.tally.JSON.ErrorDomain";

// The error codes.
namespace TLANJsonError {
inline constexpr int64_t Unsupported = 1;        // a value the writer can't write
inline constexpr int64_t Number = 2;             // malformed number
inline constexpr int64_t Grammar = 3;
inline constexpr int64_t NotContainer = 4;       // top level not a dictionary or array
inline constexpr int64_t ControlCharacter = 5;   // raw control character in a string
inline constexpr int64_t UnicodeEscape = 6;
inline constexpr int64_t TooDeep = 7;            // nesting deeper than the limit
inline constexpr int64_t IllegalEscape = 8;
inline constexpr int64_t TrailingComma = 9;
inline constexpr int64_t Garbage = 10;           // text after the value
inline constexpr int64_t EndOfInput = 11;
inline constexpr int64_t NoInput = 12;
}  // namespace TLANJsonError

class TLANJsonBase {
public:
    // The nesting allowed by default.
    static constexpr uint64_t kDefaultMaxDepth = 512;
    // The nesting never exceeded, whatever maxDepth says (0, "no limit",
    // included): every level costs a few frames of the calling thread's stack,
    // and the secondary threads that read replies have small ones.
    static constexpr uint64_t kDepthCeiling = 2048;

    TLANJsonBase() = default;
    virtual ~TLANJsonBase() = default;

    // The errors of the last run, innermost first; nullopt until the first error.
    const std::optional<std::vector<platform::Error>>& errorTrace() const { return errorTrace_; }
    // Appends an error chained to the previous one; the first call makes the trace.
    void addErrorWithCode(int64_t code, std::string description);
    // Drops the trace.
    void clearErrorTrace();
    // Called with "errorTrace" whenever the trace changes (added to or dropped).
    void setErrorTraceObserver(std::function<void(std::string_view key)> observer) {
        observer_ = std::move(observer);
    }

    uint64_t depth() const { return depth_; }
    uint64_t maxDepth() const { return maxDepth_; }
    // 0 means no limit of the caller's own (kDepthCeiling still holds).
    void setMaxDepth(uint64_t maxDepth) { maxDepth_ = maxDepth; }

protected:
    uint64_t depth_ = 0;

    // Enters one more container: false (with code 7 recorded) when that is
    // deeper than maxDepth or the ceiling.
    bool enterContainer();

private:
    std::optional<std::vector<platform::Error>> errorTrace_;
    uint64_t maxDepth_ = kDefaultMaxDepth;
    std::function<void(std::string_view)> observer_;

    void announce() {
        if (observer_) observer_("errorTrace");
    }
};

}  // namespace analytics
