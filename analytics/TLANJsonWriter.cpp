/*
 * Turns a tree of JSON values into text by recursion, with every call appending to one string
 * handed down from the entry point. appendValue chooses by kind, and the array and dictionary
 * methods call it again for their contents. A failure travels straight up as false, each
 * dictionary on the way adds an error naming its key, and the partial text is discarded. depth_ is
 * shared by the whole recursion and sets the indentation, so a container lowers it before writing
 * its closing bracket.
 */
#include "analytics/TLANJsonWriter.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace analytics {

namespace {

// Built once: the bytes a text can't hold as they are (the control
// characters, double quote and backslash).
struct EscapeSet {
    // Indexed by byte value. The slash, 0x7f and all bytes of multi-byte UTF-8 characters stay
    // false and are copied unchanged.
    bool escaped[256] = {};
    EscapeSet() {
        for (int b = 0; b < 0x20; ++b) escaped[b] = true;
        escaped[uint8_t('"')] = escaped[uint8_t('\\')] = true;
    }
};
const EscapeSet kEscapeSet;

}  // namespace

// Accepts a container, or an object whose proxy leads to one, possibly through further proxies. If
// writing the proxy fails, the errors recorded for it are cleared and replaced by the single
// NotContainer error.
std::optional<std::string> TLANJsonWriter::stringWithObject(const TLANJsonValue& value) {
    if (value.isDictionary() || value.isArray()) return stringWithFragment(value);
    if (const auto* object = value.asObject(); object && object->answersProxyForJson()) {
        if (const auto proxy = object->proxyForJson()) {
            if (auto text = stringWithObject(*proxy)) return text;
        }
    }
    clearErrorTrace();
    addErrorWithCode(TLANJsonError::NotContainer, "Not valid type for JSON");
    return std::nullopt;
}

std::optional<std::string> TLANJsonWriter::stringWithFragment(const TLANJsonValue& value) {
    clearErrorTrace();
    // A failed write returns without lowering depth_ again, so it has to be reset here before the
    // writer is used for another value.
    depth_ = 0;
    std::string text;
    text.reserve(128);
    if (!appendValue(value, text)) return std::nullopt;
    return text;
}

bool TLANJsonWriter::appendValue(const TLANJsonValue& value, std::string& into) {
    switch (value.kind()) {
        case TLANJsonValue::Kind::Dictionary:
            return appendDictionary(*value.asDictionary(), into);
        case TLANJsonValue::Kind::Array:
            return appendArray(*value.asArray(), into);
        case TLANJsonValue::Kind::String:
            return appendString(*value.asString(), into);
        case TLANJsonValue::Kind::Boolean:
            into += *value.asBoolean() ? "true" : "false";
            return true;
        case TLANJsonValue::Kind::Number: {
            const TLANJsonNumber& number = *value.asNumber();
            // JSON has no text for these; writing "nan" would make a reply no
            // reader takes.
            if (!number.isFinite()) {
                addErrorWithCode(TLANJsonError::Unsupported,
                                 "JSON serialisation not supported for " + number.decimalText());
                return false;
            }
            number.appendDecimalText(into);
            return true;
        }
        case TLANJsonValue::Kind::Null:
            into += "null";
            return true;
        case TLANJsonValue::Kind::Object: {
            const TLANJsonObject& object = *value.asObject();
            if (object.answersProxyForJson()) {
                // The proxy may be of any kind, another object included, and is written at the
                // current depth as if it stood in the object's place.
                if (const auto proxy = object.proxyForJson()) return appendValue(*proxy, into);
                addErrorWithCode(TLANJsonError::Unsupported, "JSON serialisation not supported for (null)");
                return false;
            }
            addErrorWithCode(TLANJsonError::Unsupported, "JSON serialisation not supported for " + object.className());
            return false;
        }
    }
    return false;
}

// Two spaces for each level: with depth_ at 2 this is a newline and four spaces.
std::string TLANJsonWriter::indent() const { return "\n" + std::string(size_t(2 * depth_), ' '); }

bool TLANJsonWriter::appendArray(const TLANJsonArray& array, std::string& into) {
    if (!enterContainer()) return false;
    into += '[';
    bool first = true;
    for (const auto& item : array) {
        if (!first) into += ',';
        first = false;
        if (humanReadable_) into += indent();
        if (!appendValue(item, into)) return false;
    }
    // Lowered first, so that the closing bracket lines up with the line that opened the array. An
    // empty array gets no line break and stays "[]".
    --depth_;
    if (humanReadable_ && !array.empty()) into += indent();
    into += ']';
    return true;
}

bool TLANJsonWriter::appendDictionary(const TLANJsonDictionary& dictionary, std::string& into) {
    if (!enterContainer()) return false;
    into += '{';
    // Pointers are sorted instead of members, which leaves the dictionary's own order alone and
    // copies no values.
    std::vector<const TLANJsonDictionary::Member*> members;
    members.reserve(dictionary.count());
    for (const auto& member : dictionary) members.push_back(&member);
    if (sortKeys_) {
        // Texts in ascending order; keys that are not texts after them (the
        // first of those fails the write).
        std::stable_sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
            const std::string* x = a->first.asString();
            const std::string* y = b->first.asString();
            // Strings compare by byte, so "Z" comes before "a". Two keys that are not texts count
            // as equivalent, and the stable sort keeps them in their stored order.
            if (x && y) return *x < *y;
            return x && !y;
        });
    }
    bool first = true;
    for (const auto* member : members) {
        if (!first) into += ',';
        first = false;
        if (humanReadable_) into += indent();
        const std::string* key = member->first.asString();
        if (!key) {
            addErrorWithCode(TLANJsonError::Unsupported, "JSON object key must be string");
            return false;
        }
        appendString(*key, into);
        into += humanReadable_ ? " : " : ":";
        if (!appendValue(member->second, into)) {
            // Added after the inner error, so the trace runs from the cause outwards: for
            // {"a":{"b":NaN}} it holds the NaN error, then key b, then key a. Arrays add no entry
            // of their own.
            addErrorWithCode(TLANJsonError::Unsupported, "Unsupported value for key " + *key + " in object");
            return false;
        }
    }
    --depth_;
    if (humanReadable_ && !dictionary.empty()) into += indent();
    into += '}';
    return true;
}

bool TLANJsonWriter::appendString(std::string_view text, std::string& into) {
    into += '"';
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p != end) {
        // The run of bytes that stay as they are.
        const char* start = p;
        while (p != end && !kEscapeSet.escaped[uint8_t(*p)]) ++p;
        into.append(start, p);
        if (p == end) break;
        const char ch = *p++;
        switch (ch) {
            case '"':
                into += "\\\"";
                break;
            case '\\':
                into += "\\\\";
                break;
            case '\t':
                into += "\\t";
                break;
            case '\n':
                into += "\\n";
                break;
            case '\r':
                into += "\\r";
                break;
            case '\b':
                into += "\\b";
                break;
            case '\f':
                into += "\\f";
                break;
            default: {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", unsigned(uint8_t(ch)));
                into += escape;
            }
        }
    }
    into += '"';
    return true;
}

}  // namespace analytics
