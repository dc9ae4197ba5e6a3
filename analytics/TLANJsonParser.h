// The analytics SDK's JSON reader: the text of a server reply into
// dictionaries, arrays, texts, decimal numbers, booleans and nulls.
//
// Strict about the grammar (no leading zeros or plus, no trailing commas, no
// raw control characters in texts) with one leniency kept from the servers'
// early days: elements and members separated by white space alone, without
// a comma, are read as successive ones. Every failure is recorded in the
// error trace (innermost first) and makes the call answer nullopt.
//
// The whole text is read: a NUL byte inside it is a character like any
// other (an error in a text or after the value), not its end. Texts must be
// UTF-8 inside strings (code 6 otherwise).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "analytics/TLANJsonBase.h"
#include "analytics/TLANJsonValue.h"

namespace analytics {

class TLANJsonParser : public TLANJsonBase {
public:
    TLANJsonParser() = default;

    // A dictionary or an array; nullopt (code 4) for any other value. A
    // missing text (nullopt) fails with code 12.
    std::optional<TLANJsonValue> objectWithString(std::optional<std::string_view> text);
    // Any JSON value.
    std::optional<TLANJsonValue> fragmentWithString(std::optional<std::string_view> text);

private:
    const char* c_ = nullptr;    // the read position
    const char* end_ = nullptr;  // just past the text's last byte

    bool scanValue(TLANJsonValue& out);
    bool scanRestOfTrue(TLANJsonValue& out);
    bool scanRestOfFalse(TLANJsonValue& out);
    bool scanRestOfNull(TLANJsonValue& out);
    bool scanRestOfArray(TLANJsonValue& out);
    bool scanRestOfDictionary(TLANJsonValue& out);
    bool scanRestOfString(std::string& out);
    bool scanUnicodeChar(std::string& out);
    bool scanHexQuad(uint16_t& out);
    bool scanNumber(TLANJsonValue& out);
    bool scanIsAtEnd();

    void skipWhitespace();
    bool atEnd() const { return c_ == end_; }
    bool scanRestOfLiteral(std::string_view rest);
};

}  // namespace analytics
