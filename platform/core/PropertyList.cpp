#include "platform/core/PropertyList.h"

#include <plist/plist.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/core/Files.h"
#include "platform/core/OldStylePlist.h"
#include "platform/core/Text.h"
#include "platform/core/internal/BinaryPropertyList.h"

namespace platform {

namespace {

constexpr std::string_view kBinaryMagic = "bplist00";
constexpr size_t kBinaryTrailerSize = 32;

Error makeError(int64_t code, const std::string& description, std::optional<size_t> offset = std::nullopt) {
    Error e = Error::make(kFoundationErrorDomain, code, description);
    if (offset) e.userInfo[kErrorOffsetKey] = Value(int64_t(*offset));
    return e;
}

Error readError(const std::string& what, std::optional<size_t> offset = std::nullopt) {
    return detail::propertyListReadError(what, offset);
}

// Owns a libplist tree.
struct PlistFree {
    void operator()(void* node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// libplist hands out text it allocated with malloc.
struct CFree {
    void operator()(char* p) const { std::free(p); }
};
using CString = std::unique_ptr<char, CFree>;

std::string nodeAsXML(plist_t node) {
    PlistPtr copy(plist_copy(node));
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(copy.get(), &xml, &length);
    CString owned(xml);
    return xml ? std::string(xml, length) : std::string();
}

// ---------------------------------------------------------------------------
// Dates: libplist counts whole seconds and microseconds since the reference
// date in two 32-bit numbers; dates outside that range go through the XML text.
// ---------------------------------------------------------------------------

constexpr int64_t kReferenceDateUnix = 978307200;

std::optional<std::string> isoDateText(double t) {
    if (!std::isfinite(t)) return std::nullopt;
    const double unixSeconds = std::floor(t) + double(kReferenceDateUnix);
    // Years 1 to 9999 only; the text form has four digits.
    if (unixSeconds < -62135596800.0 || unixSeconds > 253402300799.0) return std::nullopt;
    using namespace std::chrono;
    const int64_t secs = int64_t(unixSeconds);
    const sys_days day = floor<days>(sys_seconds(seconds(secs)));
    const year_month_day ymd(day);
    const int64_t inDay = secs - int64_t(duration_cast<seconds>(day.time_since_epoch()).count());
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", int(ymd.year()), unsigned(ymd.month()),
                  unsigned(ymd.day()), int(inDay / 3600), int(inDay / 60 % 60), int(inDay % 60));
    return std::string(buf);
}

// Reads "Y-MM-DDTHH:MM:SSZ" (years 0 to 32767) from libplist's XML.
std::optional<double> parseIsoDate(std::string_view s) {
    int fields[6] = {};
    size_t i = 0;
    for (int f = 0; f < 6; ++f) {
        size_t start = i;
        int64_t v = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 6) v = v * 10 + (s[i++] - '0');
        if (i == start) return std::nullopt;
        fields[f] = int(v);
        if (f < 5) {
            if (i >= s.size()) return std::nullopt;
            ++i;  // the separator
        }
    }
    using namespace std::chrono;
    // A calendar year holds no more than 32767; larger ones would wrap.
    if (fields[0] > int(year::max())) return std::nullopt;
    const year_month_day ymd{year(fields[0]), month(unsigned(fields[1])), day(unsigned(fields[2]))};
    if (!ymd.ok()) return std::nullopt;
    const int64_t unixDays = sys_days(ymd).time_since_epoch().count();
    const double unixSeconds = double(unixDays) * 86400.0 + fields[3] * 3600.0 + fields[4] * 60.0 + fields[5];
    return unixSeconds - double(kReferenceDateUnix);
}

// The dates a binary file holds, sorted: libplist reports each date only to
// the microsecond, and without sign between -1 and 0 seconds, so the exact
// value is looked up among these when a single one fits.
using FileDates = std::vector<double>;

// The one date of the file in [low, high] (and, when alsoNear is a number,
// in the window of the same width around it); nullopt for none or several.
std::optional<double> uniqueMatch(const FileDates& dates, double low, double high, double alsoNear = NAN) {
    std::optional<double> found;
    auto scan = [&](double lo, double hi) {
        // Sorted: the window holds a single value when its ends agree, however
        // many dates of the file have it.
        const auto first = std::lower_bound(dates.begin(), dates.end(), lo);
        const auto last = std::upper_bound(first, dates.end(), hi);
        if (first == last) return true;
        if (*first != *(last - 1) || (found && *found != *first)) return false;
        found = *first;
        return true;
    };
    if (!scan(low, high)) return std::nullopt;
    if (!std::isnan(alsoNear) && !scan(alsoNear - (high - low) / 2, alsoNear + (high - low) / 2)) return std::nullopt;
    return found;
}

std::optional<double> readDate(plist_t node, const FileDates* fileDates) {
    int32_t sec = 0, usec = 0;
    plist_get_date_val(node, &sec, &usec);
    if (sec != std::numeric_limits<int32_t>::min() && sec != std::numeric_limits<int32_t>::max()) {
        // The microseconds come without sign; the seconds carry it.
        const double fraction = double(usec < 0 ? -int64_t(usec) : usec) / 1e6;
        const double approx = sec < 0 ? double(sec) - fraction : double(sec) + fraction;
        if (fileDates) {
            const double negative = sec == 0 && usec != 0 ? -fraction : NAN;
            if (auto exact = uniqueMatch(*fileDates, approx - 2e-6, approx + 2e-6, negative)) return exact;
        }
        return approx;
    }
    // Out of the 32-bit range: the XML text has the date to the second.
    const std::string xml = nodeAsXML(node);
    const size_t open = xml.find("<date>");
    std::optional<double> whole;
    if (open != std::string::npos) whole = parseIsoDate(std::string_view(xml).substr(open + 6));
    if (fileDates && whole) {
        if (auto exact = uniqueMatch(*fileDates, *whole - 1.0, *whole + 1.0)) return exact;
    }
    return whole;
}

PlistPtr parseSingleXMLNode(const std::string& element) {
    const std::string doc = "<plist version=\"1.0\">" + element + "</plist>";
    plist_t node = nullptr;
    plist_from_xml(doc.data(), uint32_t(doc.size()), &node);
    return PlistPtr(node);
}

PlistPtr makeDate(double t) {
    if (!std::isfinite(t)) return nullptr;
    const double whole = std::trunc(t);
    if (whole > double(std::numeric_limits<int32_t>::min()) && whole < double(std::numeric_limits<int32_t>::max())) {
        int64_t sec = int64_t(whole);
        int64_t usec = int64_t(std::llround((t - whole) * 1e6));
        if (usec >= 1000000) sec += 1, usec -= 1000000;
        if (usec <= -1000000) sec -= 1, usec += 1000000;
        return PlistPtr(plist_new_date(int32_t(sec), int32_t(usec)));
    }
    auto text = isoDateText(t);
    if (!text) return nullptr;
    return parseSingleXMLNode("<date>" + *text + "</date>");
}

// ---------------------------------------------------------------------------
// Integers: libplist keeps 64 bits and marks the values it read as unsigned
// 128-bit integers; the mark only shows in what it writes.
// ---------------------------------------------------------------------------

bool isMarkedUnsigned(plist_t node) {
    const std::string xml = nodeAsXML(node);
    const size_t open = xml.find("<integer>");
    return open != std::string::npos && open + 9 < xml.size() && xml[open + 9] != '-';
}

PlistPtr makeUnsigned(uint64_t v) {
    if (v <= uint64_t(std::numeric_limits<int64_t>::max())) return PlistPtr(plist_new_uint(v));
    return parseSingleXMLNode("<integer>" + std::to_string(v) + "</integer>");
}

// ---------------------------------------------------------------------------
// XML input check: libplist frees its trees recursively, so deep nesting is
// refused before it parses. Counts open elements; comments, processing
// instructions, CDATA and the document type are skipped.
// ---------------------------------------------------------------------------

// After a '<' (s[i] is the character that follows it): skips a comment, a
// CDATA section, a processing instruction or the document type (with its
// internal subset in brackets), leaving i past it, and answers true; false,
// with i unmoved, for an element's start or end tag.
bool skipXMLMarkup(std::string_view s, size_t& i) {
    auto skipPast = [&](std::string_view terminator) {
        const size_t at = s.find(terminator, i);
        i = at == std::string_view::npos ? s.size() : at + terminator.size();
    };
    const std::string_view rest = s.substr(i);
    if (rest.starts_with("!--")) {
        skipPast("-->");
    } else if (rest.starts_with("![CDATA[")) {
        skipPast("]]>");
    } else if (rest.starts_with("?")) {
        skipPast("?>");
    } else if (rest.starts_with("!")) {
        const size_t gt = s.find('>', i), bracket = s.find('[', i);
        if (bracket != std::string_view::npos && (gt == std::string_view::npos || bracket < gt))
            skipPast("]>");
        else
            skipPast(">");
    } else {
        return false;
    }
    return true;
}

// The position of the '>' that ends the tag whose name starts at i
// (attribute values may hold '>' in quotes); s.size() when there is none.
size_t tagEnd(std::string_view s, size_t i) {
    char quote = 0;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            break;
        }
    }
    return i;
}

std::optional<Error> checkXMLNesting(std::string_view s) {
    int depth = 0;
    size_t i = 0;
    while (i < s.size()) {
        const size_t lt = s.find('<', i);
        if (lt == std::string_view::npos) break;
        i = lt + 1;
        if (skipXMLMarkup(s, i)) continue;
        const bool endTag = i < s.size() && s[i] == '/';
        // An end tag ends at its first '>'; a start tag's attributes may
        // quote one.
        const size_t j = endTag ? std::min(s.find('>', i), s.size()) : tagEnd(s, i);
        if (endTag) {
            if (depth > 0) --depth;
        } else {
            const bool selfClosing = j < s.size() && j > i && s[j - 1] == '/';
            // The containers, the plist element and a leaf element.
            if (!selfClosing && ++depth > kPropertyListMaxDepth + 2)
                return readError("XML property list is nested too deeply", lt);
        }
        i = j < s.size() ? j + 1 : s.size();
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// XML input: libplist decodes a text's entity references ("&amp;", "&#65;")
// with a pass over the rest of the text for each one, so that a long string
// or key made of many of them costs its length times their number. It
// decodes the parts of a text between CDATA sections one by one and then
// joins them: an empty CDATA section after each reference that more text
// follows leaves every part one reference at most, and the same value.
// Only the contents of strings and keys are cut (the other elements' texts
// are short, and data is read without references); markup is skipped as
// checkXMLNesting skips it. nullopt when the text needs no cut.
// ---------------------------------------------------------------------------

bool isTextElement(std::string_view name) { return name == "string" || name == "key"; }

std::optional<std::string> cutEntityRuns(std::string_view s) {
    static constexpr std::string_view kCut = "<![CDATA[]]>";
    if (s.find('&') == std::string_view::npos) return std::nullopt;
    std::string out;
    size_t copied = 0;  // s[0, copied) is in out
    bool inText = false;
    size_t i = 0;
    auto nameChar = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#';
    };
    while (i < s.size()) {
        if (s[i] == '&') {
            // A reference: a name or a character number, then ";".
            size_t end = i + 1;
            while (end < s.size() && end - i <= 32 && nameChar(s[end])) ++end;
            i = end;
            if (!inText || end >= s.size() || s[end] != ';') continue;
            i = end + 1;
            if (i < s.size() && s[i] != '<') {
                if (out.empty()) out.reserve(s.size() + s.size() / 2);
                out.append(s.substr(copied, i - copied)).append(kCut);
                copied = i;
            }
            continue;
        }
        if (s[i] != '<') {
            ++i;
            continue;
        }
        ++i;
        if (skipXMLMarkup(s, i)) continue;
        const bool endTag = i < s.size() && s[i] == '/';
        const size_t j = endTag ? std::min(s.find('>', i), s.size()) : tagEnd(s, i);
        if (endTag) {
            inText = false;
        } else {
            size_t nameEnd = i;
            while (nameEnd < j && s[nameEnd] != '/' && s[nameEnd] != ' ' && s[nameEnd] != '\t' && s[nameEnd] != '\n' &&
                   s[nameEnd] != '\r')
                ++nameEnd;
            const bool selfClosing = j < s.size() && j > i && s[j - 1] == '/';
            inText = !selfClosing && isTextElement(s.substr(i, nameEnd - i));
        }
        i = j < s.size() ? j + 1 : s.size();
    }
    if (out.empty()) return std::nullopt;
    out.append(s.substr(copied));
    return out;
}

// ---------------------------------------------------------------------------
// libplist tree -> Value
// ---------------------------------------------------------------------------

class NodeReader {
public:
    NodeReader(bool xml, const FileDates* fileDates) : xml_(xml), fileDates_(fileDates) {}

    std::optional<Value> read(plist_t node, int depth = 0) {
        const plist_type type = plist_get_node_type(node);
        if ((type == PLIST_ARRAY || type == PLIST_DICT) && depth >= kPropertyListMaxDepth)
            return fail("property list is nested too deeply");
        switch (type) {
            case PLIST_BOOLEAN: {
                uint8_t b = 0;
                plist_get_bool_val(node, &b);
                return Value(b != 0);
            }
            case PLIST_UINT: {
                uint64_t v = 0;
                plist_get_uint_val(node, &v);
                if (v > uint64_t(std::numeric_limits<int64_t>::max()) && isMarkedUnsigned(node))
                    return Value(static_cast<unsigned long long>(v));
                return Value(static_cast<long long>(int64_t(v)));
            }
            case PLIST_REAL: {
                double d = 0;
                plist_get_real_val(node, &d);
                return Value(d);
            }
            case PLIST_STRING: {
                uint64_t length = 0;
                const char* p = plist_get_string_ptr(node, &length);
                return Value(validUTF8(std::string_view(p ? p : "", p ? size_t(length) : 0)));
            }
            case PLIST_DATA: {
                uint64_t length = 0;
                const char* p = plist_get_data_ptr(node, &length);
                const auto* bytes = reinterpret_cast<const uint8_t*>(p);
                return Value(p ? platform::Data(bytes, bytes + length) : platform::Data());
            }
            case PLIST_DATE: {
                auto t = readDate(node, fileDates_);
                if (!t) return fail("property list date is out of range");
                return Value(platform::Date{*t});
            }
            case PLIST_UID: {
                uint64_t v = 0;
                plist_get_uid_val(node, &v);
                return Value(Uid{v});
            }
            case PLIST_ARRAY: {
                Value::Array items;
                items.reserve(plist_array_get_size(node));
                plist_array_iter it = nullptr;
                plist_array_new_iter(node, &it);
                std::unique_ptr<void, decltype(&std::free)> owned(it, &std::free);
                for (;;) {
                    plist_t item = nullptr;
                    plist_array_next_item(node, it, &item);
                    if (!item) break;
                    auto v = read(item, depth + 1);
                    if (!v) return std::nullopt;
                    items.push_back(std::move(*v));
                }
                return Value(std::move(items));
            }
            case PLIST_DICT: {
                // An XML file's UID is a dictionary of one integer under
                // "CF$UID", of 32 bits as a keyed archive's references are;
                // any other such dictionary stays a dictionary (a UID of more
                // bits would not read back from the file it is written to).
                if (xml_ && plist_dict_get_size(node) == 1) {
                    plist_t uid = plist_dict_get_item(node, "CF$UID");
                    if (uid && plist_get_node_type(uid) == PLIST_UINT) {
                        uint64_t v = 0;
                        plist_get_uint_val(uid, &v);
                        if (v <= UINT32_MAX) return Value(Uid{v});
                    }
                }
                Value::Dictionary entries;
                plist_dict_iter it = nullptr;
                plist_dict_new_iter(node, &it);
                std::unique_ptr<void, decltype(&std::free)> owned(it, &std::free);
                for (;;) {
                    plist_t item = nullptr;
                    plist_dict_next_item(node, it, nullptr, &item);
                    if (!item) break;
                    plist_t keyNode = plist_dict_item_get_key(item);
                    if (!keyNode || plist_get_node_type(keyNode) != PLIST_KEY)
                        return fail("property list dictionary key is not a string");
                    char* key = nullptr;
                    plist_get_key_val(keyNode, &key);
                    CString ownedKey(key);
                    auto v = read(item, depth + 1);
                    if (!v) return std::nullopt;
                    std::string name = validUTF8(key ? key : "");
                    // Keys usually come sorted: append without searching then.
                    if (entries.empty() || entries.rbegin()->first < name)
                        entries.emplace_hint(entries.end(), std::move(name), std::move(*v));
                    else
                        entries.insert_or_assign(std::move(name), std::move(*v));
                }
                return Value(std::move(entries));
            }
            default:
                return fail("property list holds an object of unknown type");
        }
    }

    std::string error;

private:
    std::nullopt_t fail(std::string what) {
        if (error.empty()) error = std::move(what);
        return std::nullopt;
    }

    bool xml_;
    const FileDates* fileDates_;
};

// ---------------------------------------------------------------------------
// Value -> libplist tree
// ---------------------------------------------------------------------------

class NodeWriter {
public:
    PlistPtr write(const Value& v, int depth = 0) {
        if ((v.isArray() || v.isDictionary()) && depth >= kPropertyListMaxDepth)
            return fail("property list is nested too deeply");
        switch (v.type()) {
            case Value::Type::Null:
                return fail("property lists cannot hold null");
            case Value::Type::Boolean:
                return PlistPtr(plist_new_bool(*v.boolean() ? 1 : 0));
            case Value::Type::Integer:
                return PlistPtr(plist_new_uint(uint64_t(*v.integer())));
            case Value::Type::UnsignedInteger:
                return makeUnsigned(*v.unsignedInteger());
            case Value::Type::Real: {
                const double d = *v.real();
                if (d == 0 && std::signbit(d)) negativeZeros.push_back(reals);
                ++reals;
                return PlistPtr(plist_new_real(d));
            }
            case Value::Type::String: {
                auto s = text(*v.asString());
                if (!s) return nullptr;
                return PlistPtr(plist_new_string(s->c_str()));
            }
            case Value::Type::Data: {
                const platform::Data& d = *v.asData();
                return PlistPtr(plist_new_data(reinterpret_cast<const char*>(d.data()), d.size()));
            }
            case Value::Type::Date: {
                const double t = v.asDate()->timeIntervalSinceReferenceDate;
                auto node = makeDate(t);
                if (!node) return fail("property list date is out of range");
                dates.push_back(t);
                return node;
            }
            case Value::Type::Uid:
                return PlistPtr(plist_new_uid(v.asUid()->value));
            case Value::Type::Array: {
                PlistPtr array(plist_new_array());
                for (const Value& item : *v.asArray()) {
                    PlistPtr child = write(item, depth + 1);
                    if (!child) return nullptr;
                    plist_array_append_item(array.get(), child.release());
                }
                return array;
            }
            case Value::Type::Dictionary: {
                PlistPtr dict(plist_new_dict());
                for (const auto& [key, item] : *v.asDictionary()) {
                    auto k = text(key);
                    if (!k) return nullptr;
                    PlistPtr child = write(item, depth + 1);
                    if (!child) return nullptr;
                    plist_dict_set_item(dict.get(), k->c_str(), child.release());
                }
                return dict;
            }
        }
        return fail("property list holds a value of unknown type");
    }

    std::string error;
    FileDates dates;  // every date written, exactly
    // The reals written, counted in the order of the tree, and which of
    // them are -0.0.
    size_t reals = 0;
    std::vector<size_t> negativeZeros;

private:
    std::optional<std::string> text(const std::string& s) {
        if (s.find('\0') != std::string::npos) {
            fail("property list strings cannot hold a NUL character");
            return std::nullopt;
        }
        return validUTF8(s);
    }

    PlistPtr fail(std::string what) {
        if (error.empty()) error = std::move(what);
        return nullptr;
    }
};

// libplist writes dates to the microsecond; the binary format holds them
// exactly, so each date object of the output gets back the value it stands
// for when a single one of the dates written fits.
void restoreExactDates(Data& out, FileDates exact) {
    if (out.size() < kBinaryMagic.size() + kBinaryTrailerSize) return;
    std::sort(exact.begin(), exact.end());
    auto be = [&](size_t at, unsigned len) {
        uint64_t v = 0;
        for (unsigned i = 0; i < len; ++i) v = (v << 8) | out[at + i];
        return v;
    };
    const size_t trailer = out.size() - kBinaryTrailerSize;
    const unsigned offsetSize = out[trailer + 6];
    const uint64_t count = be(trailer + 8, 8), table = be(trailer + 24, 8);
    if (offsetSize < 1 || offsetSize > 8 || table > trailer || count > (trailer - table) / offsetSize) return;
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t at = be(size_t(table + i * offsetSize), offsetSize);
        if (at + 9 > table || out[at] != 0x33) continue;
        const uint64_t bits = be(size_t(at + 1), 8);
        double written = 0;
        std::memcpy(&written, &bits, sizeof written);
        const double window = std::fabs(written) < 2147483648.0 ? 1.5e-6 : 1.0;
        auto match = uniqueMatch(exact, written - window, written + window);
        if (!match || *match == written) continue;
        uint64_t fixed = 0;
        std::memcpy(&fixed, &*match, sizeof fixed);
        for (int b = 0; b < 8; ++b) out[at + 1 + b] = uint8_t(fixed >> (56 - 8 * b));
    }
}

// libplist's XML writer prints a real holding a whole number as that
// integer with ".0", which drops the sign of -0.0: the reals that were -0.0
// (by their place among the <real> elements, in the order of the tree) get
// it back.
void restoreNegativeZeros(Data& out, const std::vector<size_t>& negativeZeros) {
    static constexpr std::string_view kOpen = "<real>", kZero = "0.0</real>";
    std::string_view text(reinterpret_cast<const char*>(out.data()), out.size());
    std::vector<size_t> at;  // where a "0" that needs its sign starts
    size_t index = 0, from = 0;
    auto wanted = negativeZeros.begin();
    while (wanted != negativeZeros.end()) {
        const size_t open = text.find(kOpen, from);
        if (open == std::string_view::npos) break;
        from = open + kOpen.size();
        if (index++ != *wanted) continue;
        ++wanted;
        if (text.substr(from, kZero.size()) == kZero) at.push_back(from);
    }
    if (at.empty()) return;
    // One pass: a file of many -0.0 reals (one shared object of a binary
    // file may stand for thousands) costs its length, not its length times
    // their number.
    Data withSigns;
    withSigns.reserve(out.size() + at.size());
    size_t copied = 0;
    for (const size_t zero : at) {
        withSigns.insert(withSigns.end(), out.begin() + std::ptrdiff_t(copied), out.begin() + std::ptrdiff_t(zero));
        withSigns.push_back(uint8_t('-'));
        copied = zero;
    }
    withSigns.insert(withSigns.end(), out.begin() + std::ptrdiff_t(copied), out.end());
    out = std::move(withSigns);
}

bool hasNoNulls(const Value& v, int depth) {
    if ((v.isArray() || v.isDictionary()) && depth >= kPropertyListMaxDepth) return false;
    switch (v.type()) {
        case Value::Type::Null:
            return false;
        case Value::Type::Array:
            for (const Value& item : *v.asArray())
                if (!hasNoNulls(item, depth + 1)) return false;
            return true;
        case Value::Type::Dictionary:
            for (const auto& [key, item] : *v.asDictionary())
                if (!hasNoNulls(item, depth + 1)) return false;
            return true;
        default:
            return true;
    }
}

// ---------------------------------------------------------------------------
// Format detection
// ---------------------------------------------------------------------------

bool isBlankByte(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The text after an optional UTF-8 byte-order mark and blanks.
std::string_view significantText(std::string_view s) {
    if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
    while (!s.empty() && isBlankByte(uint8_t(s.front()))) s.remove_prefix(1);
    return s;
}

bool looksLikeXML(std::string_view s) {
    s = significantText(s);
    return s.starts_with("<?xml") || s.starts_with("<!DOCTYPE") || s.starts_with("<!--") || s.starts_with("<plist");
}

bool hasUTF16ByteOrderMark(const Data& bytes) {
    return bytes.size() >= 2 && ((bytes[0] == 0xFE && bytes[1] == 0xFF) || (bytes[0] == 0xFF && bytes[1] == 0xFE));
}

// UTF-16 text (with its byte-order mark) as UTF-8.
std::string utf16ToUTF8(const Data& bytes) {
    const bool bigEndian = bytes[0] == 0xFE;
    std::u16string units;
    units.reserve(bytes.size() / 2);
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
        units.push_back(bigEndian ? char16_t((bytes[i] << 8) | bytes[i + 1]) : char16_t((bytes[i + 1] << 8) | bytes[i]));
    return fromUTF16(units);
}

std::string_view asText(const Data& bytes) {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::optional<Value> readXML(std::string_view text, Error* error) {
    if (text.size() > std::numeric_limits<uint32_t>::max()) {
        if (error) *error = readError("XML property list is too large");
        return std::nullopt;
    }
    if (auto nesting = checkXMLNesting(text)) {
        if (error) *error = *nesting;
        return std::nullopt;
    }
    const std::optional<std::string> cut = cutEntityRuns(text);
    if (cut) {
        if (cut->size() > std::numeric_limits<uint32_t>::max()) {
            if (error) *error = readError("XML property list is too large");
            return std::nullopt;
        }
        text = *cut;
    }
    plist_t root = nullptr;
    plist_from_xml(text.data(), uint32_t(text.size()), &root);
    PlistPtr owned(root);
    if (!root) {
        if (error) *error = readError("XML property list is malformed");
        return std::nullopt;
    }
    NodeReader reader(true, nullptr);
    auto value = reader.read(root);
    if (!value && error) *error = readError(reader.error);
    return value;
}

}  // namespace

// What our binary reader is compared with: the same check, then libplist's
// parser and its tree; libplist gives dates to the microsecond only, so the
// exact ones are looked up among the dates the check saw.
std::optional<Value> detail::readBinaryPropertyListWithLibplist(const Data& bytes, Error* error) {
    if (bytes.size() > std::numeric_limits<uint32_t>::max()) {
        if (error) *error = readError("binary property list is too large");
        return std::nullopt;
    }
    FileDates dates;
    if (!checkBinaryPropertyList(bytes.data(), bytes.size(), error, &dates)) return std::nullopt;
    plist_t root = nullptr;
    plist_from_bin(reinterpret_cast<const char*>(bytes.data()), uint32_t(bytes.size()), &root);
    PlistPtr owned(root);
    if (!root) {
        if (error) *error = readError("binary property list is malformed");
        return std::nullopt;
    }
    NodeReader reader(false, &dates);
    auto value = reader.read(root);
    if (!value && error) *error = readError(reader.error);
    return value;
}

std::optional<PropertyListFormat> PropertyList::detectFormat(const Data& bytes) {
    const std::string_view text = asText(bytes);
    if (text.starts_with(kBinaryMagic)) return PropertyListFormat::Binary;
    if (text.starts_with("bplist")) return std::nullopt;  // a version we cannot read
    if (looksLikeXML(text)) return PropertyListFormat::XML;
    if (hasUTF16ByteOrderMark(bytes)) {
        return looksLikeXML(utf16ToUTF8(bytes)) ? PropertyListFormat::XML : PropertyListFormat::OpenStep;
    }
    // The old-style layout starts with a container, a quoted or unquoted
    // string, data in angle brackets or a comment.
    const std::string_view rest = significantText(text);
    if (rest.empty()) return std::nullopt;
    const char c = rest.front();
    const bool startsValue = c == '{' || c == '(' || c == '"' || c == '<' || c == '/' ||
                             (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                             c == '_' || c == '$' || c == '+' || c == '-' || c == '.' || c == ':';
    return startsValue ? std::optional(PropertyListFormat::OpenStep) : std::nullopt;
}

std::optional<Value> PropertyList::read(const Data& bytes, PropertyListFormat* format, Error* error) {
    const std::string_view text = asText(bytes);
    if (significantText(text).empty() && !hasUTF16ByteOrderMark(bytes)) {
        if (error) *error = readError("property list data is empty", 0);
        return std::nullopt;
    }
    if (text.starts_with("bplist") && !text.starts_with(kBinaryMagic)) {
        if (error)
            *error = makeError(FoundationError::PropertyListReadUnknownVersion,
                               "binary property list version " + std::string(text.substr(6, 2)) + " is not supported",
                               6);
        return std::nullopt;
    }
    auto found = detectFormat(bytes);
    if (!found) {
        if (error) *error = readError("data is not a property list", 0);
        return std::nullopt;
    }
    if (format) *format = *found;
    switch (*found) {
        case PropertyListFormat::Binary:
            return detail::readBinaryPropertyList(bytes.data(), bytes.size(), error);
        case PropertyListFormat::XML:
            if (hasUTF16ByteOrderMark(bytes)) return readXML(utf16ToUTF8(bytes), error);
            return readXML(text, error);
        case PropertyListFormat::OpenStep:
            return parseOldStylePropertyList(text, error);
    }
    return std::nullopt;
}

std::optional<Data> PropertyList::write(const Value& value, PropertyListFormat format, Error* error) {
    if (format != PropertyListFormat::XML && format != PropertyListFormat::Binary) {
        if (error)
            *error = makeError(FoundationError::PropertyListWriteInvalid,
                               "property lists can be written as XML or binary only");
        return std::nullopt;
    }
    NodeWriter writer;
    PlistPtr root = writer.write(value);
    if (!root) {
        if (error) *error = makeError(FoundationError::PropertyListWriteInvalid, writer.error);
        return std::nullopt;
    }
    char* out = nullptr;
    uint32_t length = 0;
    if (format == PropertyListFormat::XML)
        plist_to_xml(root.get(), &out, &length);
    else
        plist_to_bin(root.get(), &out, &length);
    CString owned(out);
    if (!out) {
        if (error) *error = makeError(FoundationError::PropertyListWriteStream, "property list could not be written");
        return std::nullopt;
    }
    const auto* p = reinterpret_cast<const uint8_t*>(out);
    Data bytes(p, p + length);
    if (format == PropertyListFormat::Binary && !writer.dates.empty()) restoreExactDates(bytes, std::move(writer.dates));
    if (format == PropertyListFormat::XML && !writer.negativeZeros.empty())
        restoreNegativeZeros(bytes, writer.negativeZeros);
    return bytes;
}

bool PropertyList::isValid(const Value& value) { return hasNoNulls(value, 0); }

std::optional<Value> PropertyList::readFile(const std::string& path, PropertyListFormat* format, Error* error) {
    auto bytes = platform::readFile(path, error);
    if (!bytes) return std::nullopt;
    auto value = read(*bytes, format, error);
    if (!value && error) error->userInfo[kFilePathErrorKey] = Value(path);
    return value;
}

bool PropertyList::writeFile(const Value& value, const std::string& path, PropertyListFormat format, Error* error) {
    auto bytes = write(value, format, error);
    if (!bytes) return false;
    return writeFileAtomically(path, *bytes, error);
}

}  // namespace platform
