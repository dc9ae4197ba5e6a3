// Copying a body stream into an output stream, as writing a multipart body to
// a file does.
#pragma once

#include <optional>

#include "platform/core/Error.h"
#include "platform/net/Stream.h"

namespace relay::detail {

// Reads the input until it ends and writes every byte read to the output: a
// write that takes only part of the bytes is continued with the rest. Both
// streams are open; neither is closed. The first failure: the input's or the
// output's stream error (the URL domain's unknown or cannot-write-to-file
// error when a stream gives none), or cannot-write-to-file when the output
// takes nothing more (full or closed); nullopt when every byte was written.
std::optional<platform::Error> copyStream(platform::InputStream& input, platform::OutputStream& output);

}  // namespace relay::detail
