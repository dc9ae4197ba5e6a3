// The Finch JSON decoder with each set of parse options: the first input byte
// chooses the options (0..15), the rest is the document. Checked, beyond
// surviving the input:
//   - a failed parse answers an error of the codec's domain, with a message,
//     a byte index within the input and a line from 1;
//   - a successful one answers an array or a dictionary, immutable all the
//     way down; the mutable form reads the same value, mutable all the way
//     down; a second parse with the same decoder (its value cache now filled)
//     and a parse through the category function (a fresh decoder) answer the
//     same value, or the same error;
//   - a document the strict decoder reads is read alike with any options;
//   - what was read serializes, and the output decodes strictly to the same
//     value (FNSDKJCSameValue.h: as the serializer's number format writes it);
//   - the strict decoder agrees with another reader, nlohmann-json: a
//     document that one of them reads (an array or an object) the other
//     reads too, to the same value, except where the Finch grammar is
//     knowingly narrower (below, sameAsOtherReader).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "FinchSDK/FNSDKJSONCodec/FNSDKJSONCodec.h"
#include "fuzz/FNSDKJCSameValue.h"

using namespace finch;
using fuzzcheck::check;
using fuzzcheck::sameJC;

namespace {

// A failed parse's error: the codec's domain and code, a message, where.
void checkError(const platform::Error& error, size_t length) {
    check(error.domain == FNSDKJCErrorDomain && error.code == -1);
    const auto message = error.userInfo.find(platform::kLocalizedDescriptionKey);
    check(message != error.userInfo.end() && message->second.asString() && !message->second.asString()->empty());
    auto number = [&](const char* key) -> std::optional<uint64_t> {
        const auto found = error.userInfo.find(key);
        if (found == error.userInfo.end()) return std::nullopt;
        if (const auto u = found->second.unsignedInteger()) return *u;
        if (const auto i = found->second.integer(); i && *i >= 0) return uint64_t(*i);
        return std::nullopt;
    };
    const auto index = number(FNSDKJCAtIndexKey);
    const auto line = number(FNSDKJCLineNumberKey);
    check(index && *index <= length);
    check(line && *line >= 1 && *line <= length + 1);
}

std::string message(const platform::Error& error) {
    const auto found = error.userInfo.find(platform::kLocalizedDescriptionKey);
    return found != error.userInfo.end() && found->second.asString() ? *found->second.asString() : std::string();
}

bool isCollection(const FNSDKJCValue& v) { return v.isArray() || v.isDictionary(); }

// What the other reader holds that the Finch decoder refuses by design: the
// escape of U+0000 and non-characters (U+FDD0..U+FDEF, U+xFFFE, U+xFFFF) in
// texts, and nesting deeper than kFNSDKJCMaximumDepth.
struct Refused {
    bool nul = false, nonCharacter = false, tooDeep = false;
};

void scanText(const std::string& text, Refused* refused) {
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == 0) refused->nul = true;
        const size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        if (n > 1 && i + n <= text.size()) {
            uint32_t cp = c & (0x7F >> n);
            for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
            if ((cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE) refused->nonCharacter = true;
        }
        i += n;
    }
}

// Watches every text, key and level the other reader meets, those of
// values that a repeated key later replaces included.
struct Scanner : nlohmann::json_sax<nlohmann::json> {
    Refused refused;
    size_t depth = 0;
    bool open() {
        if (++depth > kFNSDKJCMaximumDepth) refused.tooDeep = true;
        return true;
    }
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t& text) override {
        scanText(text, &refused);
        return true;
    }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return open(); }
    bool key(string_t& text) override {
        scanText(text, &refused);
        return true;
    }
    bool end_object() override { return --depth, true; }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override { return --depth, true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

// The same value in both trees: numbers by value and kind (the other reader
// keeps every non-negative integer unsigned, and reads "-0" as the integer 0
// where the Finch grammar has the double -0.0), doubles bit for bit, texts
// byte for byte, dictionaries by their keys.
bool sameAsOtherReader(const FNSDKJCValue& ours, const nlohmann::json& theirs) {
    switch (ours.kind()) {
        case FNSDKJCValue::Kind::Null:
            return theirs.is_null();
        case FNSDKJCValue::Kind::Boolean:
            return theirs.is_boolean() && theirs.get<bool>() == *ours.boolean();
        case FNSDKJCValue::Kind::Integer:
            if (theirs.is_number_unsigned()) return *ours.integer() >= 0 && uint64_t(*ours.integer()) == theirs.get<uint64_t>();
            return theirs.is_number_integer() && theirs.get<int64_t>() == *ours.integer();
        case FNSDKJCValue::Kind::UnsignedInteger:
            return theirs.is_number_unsigned() && theirs.get<uint64_t>() == *ours.unsignedInteger();
        case FNSDKJCValue::Kind::Real: {
            const double d = *ours.real();
            if (theirs.is_number_integer()) return d == 0 && std::signbit(d) && theirs.get<int64_t>() == 0;
            if (!theirs.is_number_float()) return false;
            return fuzzcheck::sameBits(d, theirs.get<double>());
        }
        case FNSDKJCValue::Kind::String:
            return theirs.is_string() && theirs.get_ref<const std::string&>() == *ours.asString();
        case FNSDKJCValue::Kind::Array: {
            const auto& a = **ours.asArray();
            if (!theirs.is_array() || theirs.size() != a.count()) return false;
            for (size_t i = 0; i < a.count(); ++i)
                if (!sameAsOtherReader(a.objectAtIndex(i), theirs[i])) return false;
            return true;
        }
        case FNSDKJCValue::Kind::Dictionary: {
            const auto& d = **ours.asDictionary();
            if (!theirs.is_object() || theirs.size() != d.count()) return false;
            for (const auto& [key, item] : theirs.items()) {
                const FNSDKJCValue* found = d.objectForKey(std::string_view(key));
                if (!found || !sameAsOtherReader(*found, item)) return false;
            }
            return true;
        }
        case FNSDKJCValue::Kind::Platform:
            return false;
    }
    return false;
}

// The strict decoder beside the other reader on the same bytes.
void checkAgainstOtherReader(const char* text, size_t length, const std::optional<FNSDKJCValue>& strict,
                             const platform::Error& strictError) {
    // The other reader ends its input at a NUL byte, which no JSON holds.
    if (std::memchr(text, 0, length)) {
        check(!strict);
        return;
    }
    const nlohmann::json theirs = nlohmann::json::parse(text, text + length, nullptr, false);
    const bool theyRead = !theirs.is_discarded() && theirs.is_structured();
    if (strict) {
        check(theyRead && sameAsOtherReader(*strict, theirs));
        return;
    }
    if (!theyRead) return;
    // Refused by the Finch decoder alone: only for what its grammar refuses.
    Scanner scanner;
    nlohmann::json::sax_parse(text, text + length, &scanner);
    const Refused& refused = scanner.refused;
    const std::string why = message(strictError);
    const bool range = why.find("exceeded the") != std::string::npos ||
                       why.find("could not be represented") != std::string::npos;
    const bool escape = why == "Illegal \\u Unicode escape sequence." && (refused.nul || refused.nonCharacter);
    const bool utf8 = why == "Illegal UTF8 sequence found in \"\" string." && refused.nonCharacter;
    const bool depth = why.find("deeper than") != std::string::npos && refused.tooDeep;
    check(range || escape || utf8 || depth);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const FNSDKJCParseOptionFlags options = data[0] % 16;
    const char* text = reinterpret_cast<const char*>(data + 1);
    const size_t length = size - 1;

    auto decoder = FNSDKJSONDecoder::decoderWithParseOptions(options);
    check(decoder != nullptr);
    platform::Error error;
    const auto value = decoder->objectWithUTF8String(text, length, &error);

    platform::Error mutableError;
    const auto mutableValue = decoder->mutableObjectWithUTF8String(text, length, &mutableError);
    platform::Error againError;
    const auto again = decoder->objectWithUTF8String(text, length, &againError);
    platform::Error categoryError;
    const platform::Data bytes(data + 1, data + size);
    const auto category = finchsdk_objectFromFNSDKJSONDataWithParseOptions(bytes, options, &categoryError);

    if (!value) {
        checkError(error, length);
        check(!mutableValue && !again);
        check(message(mutableError) == message(error) && message(againError) == message(error));
        // The category function answers nil without an error for empty input.
        check(!category && (length == 0 || message(categoryError) == message(error)));
    } else {
        check(isCollection(*value) && fuzzcheck::collectionsAre(*value, false));
        check(mutableValue && sameJC(*value, *mutableValue) && fuzzcheck::collectionsAre(*mutableValue, true));
        check(again && sameJC(*value, *again) && fuzzcheck::collectionsAre(*again, false));
        check(category && sameJC(*value, *category));
    }

    // Options only widen what is read: a strict document reads alike with any.
    if (options != FNSDKJCParseOptionStrict) {
        platform::Error strictError;
        const auto strict = FNSDKJSONDecoder::decoder()->objectWithUTF8String(text, length, &strictError);
        if (strict) check(value && sameJC(*strict, *value));
        checkAgainstOtherReader(text, length, strict, strictError);
    } else {
        checkAgainstOtherReader(text, length, value, error);
    }

    if (!value) return 0;
    platform::Error writeError;
    const auto written = finchsdk_FNSDKJSONStringWithOptions(*value, FNSDKJCSerializeOptionNone, &writeError);
    check(written.has_value());
    platform::Error rereadError;
    const auto reread = FNSDKJSONDecoder::decoder()->objectWithUTF8String(written->data(), written->size(), &rereadError);
    check(reread && sameJC(*value, *reread, fuzzcheck::Numbers::AsWritten));
    return 0;
}
