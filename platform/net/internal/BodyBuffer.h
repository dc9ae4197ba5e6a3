// Growing a body buffer whose length was declared; used by the loading code
// only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "platform/core/Data.h"

namespace platform::detail {

// Appends bytes to a body whose length was declared (0: none declared). A
// declared length is only a hint, so a body makes room up front for little of
// it; once the bytes that came make up a fair share of the declared length
// (a 64th), the room grows to all of it at once instead of doubling step by
// step, so a large body is copied and its pages first touched about once.
inline void appendToDeclaredBody(Data& body, const uint8_t* bytes, size_t length, uint64_t declared) {
    const size_t needed = body.size() + length;
    if (needed > body.capacity()) {
        size_t room = std::max(needed, body.capacity() * 2);
        if (declared > room && declared / 64 <= needed) room = size_t(declared);
        body.reserve(room);
    }
    body.insert(body.end(), bytes, bytes + length);
}

}  // namespace platform::detail
