// What the codec's decoder and serializer share: the growable byte buffer
// that starts on the stack, the UTF-8 code-point reader and the error object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/core/Error.h"

namespace finch {

struct FNSDKJCPtrRange {
    char* ptr = nullptr;
    size_t length = 0;
};

inline constexpr unsigned FNSDKJCManagedBufferLocationMask = 3;
inline constexpr unsigned FNSDKJCManagedBufferOnStack = 1;
inline constexpr unsigned FNSDKJCManagedBufferOnHeap = 2;
inline constexpr unsigned FNSDKJCManagedBufferMustFree = 4;

// A byte buffer that starts in a caller's (stack) area and moves to a heap
// block when it must grow. Sizes are rounded up to a multiple of
// `roundSizeUpToMultipleOf`.
struct FNSDKJCManagedBuffer {
    FNSDKJCPtrRange bytes;
    unsigned flags = 0;
    size_t roundSizeUpToMultipleOf = 4096;
};

// Points the buffer at a stack area (forgetting, not freeing, what it held).
void FNSDKJCManagedBufferSetToStackBuffer(FNSDKJCManagedBuffer* buffer, char* area, size_t length);
// Frees a heap block and forgets the area.
void FNSDKJCManagedBufferRelease(FNSDKJCManagedBuffer* buffer);
// Grows the buffer to at least `length` bytes (rounded up to the quantum);
// nothing changes when it is already that long. A stack area moves to a new
// heap block holding its contents. False when the size can't be computed or
// allocated (the buffer is then unchanged, except that a heap block whose
// reallocation failed is freed and forgotten).
bool FNSDKJCManagedBufferResize(FNSDKJCManagedBuffer* buffer, size_t length);
// a + b and a * b, false on overflow.
inline bool FNSDKJCAddSizes(size_t a, size_t b, size_t* out) { return !__builtin_add_overflow(a, b, out); }
inline bool FNSDKJCMultiplySizes(size_t a, size_t b, size_t* out) { return !__builtin_mul_overflow(a, b, out); }

// Reading one code point from UTF-8 (the lead byte is 0x80 or more).
enum class FNSDKJCUTF8Result {
    Ok,         // a well-formed sequence of an allowed code point
    Exhausted,  // the sequence runs past the end with only continuation bytes before it
    Illegal,    // anything else
};
struct FNSDKJCCodePoint {
    FNSDKJCUTF8Result result = FNSDKJCUTF8Result::Illegal;
    uint32_t codePoint = 0xFFFD;  // U+FFFD unless Ok
    const unsigned char* next = nullptr;  // just past the sequence (Illegal: past the lead and its continuations)
};
FNSDKJCCodePoint ConvertSingleCodePointInUTF8(const unsigned char* at, const unsigned char* end);
// What a UTF-8 lead byte announces: the sequence's length (0 for a byte that
// leads none: C0, C1, F5..FF and continuation bytes) and the range its second
// byte must lie in (the later ones lie in 80..BF).
struct FNSDKJCUTF8Lead {
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
};
inline FNSDKJCUTF8Lead FNSDKJCUTF8LeadOf(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
    if (lead >= 0xE0 && lead <= 0xEF) {
        return {3, static_cast<unsigned char>(lead == 0xE0 ? 0xA0 : 0x80),
                static_cast<unsigned char>(lead == 0xED ? 0x9F : 0xBF)};
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        return {4, static_cast<unsigned char>(lead == 0xF0 ? 0x90 : 0x80),
                static_cast<unsigned char>(lead == 0xF4 ? 0x8F : 0xBF)};
    }
    return {};
}
// Whether a code point is refused in texts: surrogates, U+FDD0..U+FDEF and
// those whose low 16 bits are FFFE or FFFF (and 0 for escapes, checked by
// the decoder).
inline bool FNSDKJCIsIllegalCodePoint(uint32_t c) {
    return (c >= 0xD800 && c <= 0xDFFF) || (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE || c > 0x10FFFF;
}
// Writes a code point as 1 to 4 UTF-8 bytes at `out`; answers the count.
size_t FNSDKJCWriteUTF8(uint32_t codePoint, char* out);

// The codec's error object: domain "FNSDKJCErrorDomain", code -1, the
// message as localized description; the decoder's also carry the byte index
// and line (as unsigned numbers).
platform::Error FNSDKJCMakeError(const std::string& message);
platform::Error FNSDKJCMakeError(const std::string& message, size_t atIndex, size_t lineNumber);

}  // namespace finch
