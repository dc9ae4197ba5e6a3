// The Finch SDK's Base64 coder (standard alphabet
// "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", "="
// padding), used by the device fingerprint's encryption and the web share
// composer, with the helpers the SDK adds to byte buffers.
//
// Encoding is the platform's (platform::base64Encode). Decoding is the SDK's
// own and lenient: it never fails, it skips what it cannot use (see
// FNSDKBase64Decode). Pure functions; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/Data.h"

namespace finch {

// The bytes as Base64 text, the last group of one or two bytes padded with
// "==" or "=". With separateLines, CR LF follows every 48 input bytes (64
// characters), except after the last line.
std::string FNSDKBase64Encode(std::span<const uint8_t> bytes, bool separateLines);

// The bytes of Base64 characters. Every character outside the alphabet is
// skipped, "=" included, wherever it stands (line breaks, blanks, padding in
// the middle of the text). The kept characters decode in groups of four
// into three bytes; a final group of two or three characters gives one or
// two bytes (its unused low bits are dropped), a single leftover character
// gives nothing. Text without an alphabet character gives no bytes.
platform::Data FNSDKBase64Decode(std::string_view characters);

// FNSDKBase64Encode of the buffer with line breaks.
std::string fnsdk_base64EncodedString(const platform::Data& data);
// FNSDKBase64Decode of the text's bytes. The alphabet is ASCII, so any
// character beyond ASCII is skipped like every other character outside it.
platform::Data fnsdk_dataFromBase64String(std::string_view aString);

}  // namespace finch
