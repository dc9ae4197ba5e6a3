// Tests on texts that may be nil, for the Pigeon facade and the statistics.
#pragma once

#include <optional>
#include <string>

namespace pigeon {

// Whether the text is there and holds at least one character.
inline bool nonEmpty(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace pigeon
