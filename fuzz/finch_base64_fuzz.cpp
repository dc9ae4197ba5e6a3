// The Finch SDK's Base64 coder. The input is read as Base64 text by the SDK's
// lenient decoder and checked against a plain reference (skip every byte
// outside the alphabet, "=" included; groups of four give three bytes, a
// last group of two or three characters one or two); then the input as bytes
// is encoded with and without line breaks, the text checked for its shape
// (whole groups, CR LF after every 64 characters but the last line), and
// decoded back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "FinchSDK/FNSDKBase64.h"
#include "platform/core/Data.h"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

int sextet(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

platform::Data referenceDecode(std::string_view text) {
    std::string kept;
    for (unsigned char c : text)
        if (sextet(c) >= 0) kept += char(c);
    platform::Data out;
    size_t i = 0;
    for (; i + 4 <= kept.size(); i += 4) {
        uint32_t group = 0;
        for (size_t k = 0; k < 4; ++k) group = group << 6 | uint32_t(sextet(uint8_t(kept[i + k])));
        out.push_back(uint8_t(group >> 16));
        out.push_back(uint8_t(group >> 8));
        out.push_back(uint8_t(group));
    }
    const size_t rest = kept.size() - i;
    if (rest >= 2) {
        const int a = sextet(uint8_t(kept[i])), b = sextet(uint8_t(kept[i + 1]));
        out.push_back(uint8_t(a << 2 | b >> 4));
        if (rest == 3) out.push_back(uint8_t((b & 15) << 4 | sextet(uint8_t(kept[i + 2])) >> 2));
    }
    return out;
}

// Lines of 64 characters joined by CR LF, the last one 1 to 64 long; or one
// line. Only alphabet characters and the final padding.
bool wellShaped(const std::string& text, size_t byteCount, bool separateLines) {
    const size_t characters = (byteCount + 2) / 3 * 4;
    std::string joined;
    for (size_t at = 0; at < text.size();) {
        const size_t lineEnd = text.find("\r\n", at);
        const std::string line = text.substr(at, lineEnd == std::string::npos ? std::string::npos : lineEnd - at);
        if (!separateLines && lineEnd != std::string::npos) return false;
        if (lineEnd != std::string::npos && line.size() != 64) return false;
        joined += line;
        at = lineEnd == std::string::npos ? text.size() : lineEnd + 2;
        if (lineEnd != std::string::npos && at == text.size()) return false;  // no break after the last line
    }
    if (joined.size() != characters) return false;
    const size_t padding = byteCount % 3 == 0 ? 0 : 3 - byteCount % 3;
    for (size_t i = 0; i < joined.size(); ++i) {
        const bool pad = i >= joined.size() - padding;
        if (pad ? joined[i] != '=' : sextet(uint8_t(joined[i])) < 0) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const platform::Data decoded = finch::FNSDKBase64Decode(text);
    check(decoded == referenceDecode(text));
    check(finch::fnsdk_dataFromBase64String(text) == decoded);

    const platform::Data bytes(data, data + size);
    for (bool separateLines : {false, true}) {
        const std::string encoded = finch::FNSDKBase64Encode(std::span(data, size), separateLines);
        check(wellShaped(encoded, size, separateLines));
        check(finch::FNSDKBase64Decode(encoded) == bytes);
    }
    check(finch::fnsdk_base64EncodedString(bytes) == finch::FNSDKBase64Encode(bytes, true));
    return 0;
}
