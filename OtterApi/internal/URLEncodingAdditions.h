// Percent escaping and decoding of whole texts, for the usage reports, the web
// share result and the share-image uploader. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace otter {

// Every character but ASCII letters, digits and "-_.~" written as the "%XX"
// (upper-case hex) of its UTF-8 bytes; bytes that are not valid UTF-8 are
// escaped one by one.
std::string URLEncodedString(std::string_view text);

// Every "%XX" decoded, as UTF-8; "+" stays "+". nullopt when a "%" is not
// followed by two hex digits or the bytes do not form valid UTF-8.
std::optional<std::string> URLDecodedString(std::string_view text);

}  // namespace otter
