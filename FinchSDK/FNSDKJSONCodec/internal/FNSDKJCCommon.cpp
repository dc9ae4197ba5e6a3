/*
 * Backs the codec's parsing and writing with three kinds of helper: a byte buffer that can outgrow
 * its stack area, conversion between UTF-8 bytes and code points, and construction of error
 * objects. The buffer's flags record where its bytes live and whether they must be freed, so a
 * buffer is pointed at an area, resized as needed, then released. The UTF-8 reader reports bad
 * input through its result instead of failing, and hands back the position where reading can go
 * on.
 */
#include "FinchSDK/FNSDKJSONCodec/internal/FNSDKJCCommon.h"

#include <cstdlib>
#include <cstring>

#include "FinchSDK/FNSDKJSONCodec/FNSDKJSONDecoder.h"

namespace finch {

// Clearing the must-free flag is what keeps a later release from passing the stack area to free().
void FNSDKJCManagedBufferSetToStackBuffer(FNSDKJCManagedBuffer* buffer, char* area, size_t length) {
    buffer->bytes.ptr = area;
    buffer->bytes.length = length;
    buffer->flags = (buffer->flags & ~(FNSDKJCManagedBufferLocationMask | FNSDKJCManagedBufferMustFree)) |
                    FNSDKJCManagedBufferOnStack;
}

// Clearing pointer, length and flags makes a second release harmless, and a later resize starts
// again with a fresh malloc. The rounding quantum is kept.
void FNSDKJCManagedBufferRelease(FNSDKJCManagedBuffer* buffer) {
    if ((buffer->flags & FNSDKJCManagedBufferMustFree) && buffer->bytes.ptr != nullptr) {
        std::free(buffer->bytes.ptr);
    }
    buffer->bytes.ptr = nullptr;
    buffer->bytes.length = 0;
    buffer->flags &= ~(FNSDKJCManagedBufferLocationMask | FNSDKJCManagedBufferMustFree);
}

bool FNSDKJCManagedBufferResize(FNSDKJCManagedBuffer* buffer, size_t length) {
    const size_t quantum = buffer->roundSizeUpToMultipleOf ? buffer->roundSizeUpToMultipleOf : 1;
    size_t rounded = 0;
    // Adding quantum - 1 and then cutting the remainder rounds up: with a quantum of 4096, 5000
    // becomes 9095, less 903, which is 8192.
    if (!FNSDKJCAddSizes(length, quantum - 1, &rounded)) return false;
    rounded -= rounded % quantum;
    if (rounded <= buffer->bytes.length) return true;
    // Only a heap block may go to realloc, so a stack area or an empty buffer gets a new block and
    // a copy. Either way the bytes may move, so pointers into the old area must be taken anew
    // after growing.
    if ((buffer->flags & FNSDKJCManagedBufferLocationMask) != FNSDKJCManagedBufferOnHeap) {
        char* block = static_cast<char*>(std::malloc(rounded));
        if (block == nullptr) return false;
        if (buffer->bytes.ptr != nullptr && buffer->bytes.length > 0) {
            std::memcpy(block, buffer->bytes.ptr, buffer->bytes.length);
        }
        buffer->bytes.ptr = block;
        buffer->bytes.length = rounded;
        buffer->flags = (buffer->flags & ~FNSDKJCManagedBufferLocationMask) | FNSDKJCManagedBufferOnHeap |
                        FNSDKJCManagedBufferMustFree;
        return true;
    }
    char* block = static_cast<char*>(std::realloc(buffer->bytes.ptr, rounded));
    if (block == nullptr) {
        // A failed realloc leaves the old block allocated, so it must be freed here before its
        // pointer is dropped.
        std::free(buffer->bytes.ptr);
        buffer->bytes.ptr = nullptr;
        buffer->bytes.length = 0;
        buffer->flags &= ~(FNSDKJCManagedBufferLocationMask | FNSDKJCManagedBufferMustFree);
        return false;
    }
    buffer->bytes.ptr = block;
    buffer->bytes.length = rounded;
    return true;
}

// Reads *at without checking, so `at` must lie before `end`. The result starts out as Illegal with
// U+FFFD, which lets the failing paths set only `next`.
FNSDKJCCodePoint ConvertSingleCodePointInUTF8(const unsigned char* at, const unsigned char* end) {
    FNSDKJCCodePoint out;
    const unsigned char lead = *at;
    const FNSDKJCUTF8Lead announced = FNSDKJCUTF8LeadOf(lead);
    const size_t length = announced.length;
    const unsigned char low = announced.low, high = announced.high;
    // The lead's own bits of the value: 5, 4 or 3 of them.
    uint32_t value = length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    // Past the lead and the continuation bytes that follow it (at most the
    // announced length).
    auto skipContinuations = [&]() {
        const unsigned char* p = at + 1;
        // A byte that leads nothing gets a limit of 1, so only that byte is skipped and each stray
        // continuation byte is reported by itself.
        const size_t limit = length ? length : 1;
        while (p < end && size_t(p - at) < limit && (*p & 0xC0) == 0x80) ++p;
        return p;
    };
    if (length == 0) {
        out.next = skipContinuations();
        return out;
    }
    // A sequence cut off by the end of the input: only continuation bytes
    // stand between the lead and the end.
    if (size_t(end - at) < length) {
        const unsigned char* p = at + 1;
        while (p < end && (*p & 0xC0) == 0x80) ++p;
        // E2 82 at the end of the input is Exhausted, while E2 41 stops at 41 and falls through to
        // be judged Illegal by the loop. The narrower second-byte range is not applied here, so ED
        // A0 at the end counts as Exhausted too.
        if (p == end) {
            out.result = FNSDKJCUTF8Result::Exhausted;
            out.next = end;
            return out;
        }
    }
    const unsigned char* p = at + 1;
    for (size_t i = 1; i < length; ++i, ++p) {
        if (p >= end) {
            out.next = skipContinuations();
            return out;
        }
        // The second byte's special range shuts out overlong forms, surrogates and values above
        // U+10FFFF: E0 80 80 fails because E0 needs at least A0 next.
        const unsigned char lo = i == 1 ? low : 0x80;
        const unsigned char hi = i == 1 ? high : 0xBF;
        if (*p < lo || *p > hi) {
            out.next = skipContinuations();
            return out;
        }
        // Each continuation byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC.
        value = (value << 6) | (*p & 0x3F);
    }
    // Well-formed bytes can still spell a refused code point, such as EF BF BF for U+FFFF; the
    // whole sequence is skipped and the value stays U+FFFD.
    if (FNSDKJCIsIllegalCodePoint(value)) {
        out.next = p;
        return out;
    }
    out.result = FNSDKJCUTF8Result::Ok;
    out.codePoint = value;
    out.next = p;
    return out;
}

// The caller must have room for up to four bytes at `out`; no terminator is written. U+20AC takes
// the three-byte branch and gives E2 82 AC.
size_t FNSDKJCWriteUTF8(uint32_t c, char* out) {
    if (c < 0x80) {
        out[0] = char(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = char(0xC0 | (c >> 6));
        out[1] = char(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = char(0xE0 | (c >> 12));
        out[1] = char(0x80 | ((c >> 6) & 0x3F));
        out[2] = char(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = char(0xF0 | (c >> 18));
    out[1] = char(0x80 | ((c >> 12) & 0x3F));
    out[2] = char(0x80 | ((c >> 6) & 0x3F));
    out[3] = char(0x80 | (c & 0x3F));
    return 4;
}

platform::Error FNSDKJCMakeError(const std::string& message) {
    platform::Value::Dictionary details;
    details[platform::kLocalizedDescriptionKey] = message;
    return platform::Error(FNSDKJCErrorDomain, -1, std::move(details));
}

platform::Error FNSDKJCMakeError(const std::string& message, size_t atIndex, size_t lineNumber) {
    platform::Value::Dictionary details;
    details[platform::kLocalizedDescriptionKey] = message;
    details[FNSDKJCAtIndexKey] = platform::Value(static_cast<unsigned long long>(atIndex));
    details[FNSDKJCLineNumberKey] = platform::Value(static_cast<unsigned long long>(lineNumber));
    return platform::Error(FNSDKJCErrorDomain, -1, std::move(details));
}

}  // namespace finch
