// The platform's text form of values: the layout a "%@" format prints.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>

#include "platform/core/Value.h"

namespace platform {

namespace {

// Characters that may stand in an unquoted string of a container's
// description: ASCII letters and digits only. Anything else (".", "_", "$",
// ":", "/" included) is quoted: a bundle identifier, a URL, "$objects" or
// "user_id" all print in quotes.
bool isPlainChar(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i.
// Invalid bytes come back as themselves.
uint32_t nextCodePoint(const std::string& s, size_t& i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + size_t(len) > s.size()) {
        ++i;
        return c;
    }
    uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < len; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[i + size_t(k)]);
        if ((cc & 0xC0) != 0x80) {
            ++i;
            return c;
        }
        cp = (cp << 6) | (cc & 0x3F);
    }
    i += size_t(len);
    return cp;
}

void appendHex4(std::string& out, uint32_t unit) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\U%04x", unsigned(unit));
    out += buf;
}

// A string as it appears inside a container's description: bare when it is a
// non-empty run of plain characters, else quoted, with quotes, backslashes and
// control characters escaped and non-ASCII text as \Uxxxx UTF-16 units.
void appendQuotedIfNeeded(std::string& out, const std::string& s) {
    bool plain = !s.empty();
    for (unsigned char c : s)
        if (!isPlainChar(c)) {
            plain = false;
            break;
        }
    if (plain) {
        out += s;
        return;
    }
    out += '"';
    for (size_t i = 0; i < s.size();) {
        uint32_t cp = nextCodePoint(s, i);
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default:
                if (cp >= 0x80) {
                    if (cp >= 0x10000) {
                        uint32_t v = cp - 0x10000;
                        appendHex4(out, 0xD800 + (v >> 10));
                        appendHex4(out, 0xDC00 + (v & 0x3FF));
                    } else {
                        appendHex4(out, cp);
                    }
                } else if (cp < 0x20 || cp == 0x7F) {
                    // Three octal digits, as "\\%03o" writes them.
                    out += '\\';
                    out += char('0' + ((cp >> 6) & 7));
                    out += char('0' + ((cp >> 3) & 7));
                    out += char('0' + (cp & 7));
                } else {
                    out += char(cp);
                }
        }
    }
    out += '"';
}

std::string dataDescription(const Data& d) {
    static const char* hex = "0123456789abcdef";
    std::string out = "<";
    for (size_t i = 0; i < d.size(); ++i) {
        if (i > 0 && i % 4 == 0) out += ' ';
        out += hex[d[i] >> 4];
        out += hex[d[i] & 0xF];
    }
    out += '>';
    return out;
}

std::string dateDescription(const Date& d) {
    double t = d.timeIntervalSince1970();
    std::time_t secs = static_cast<std::time_t>(t < 0 && t != double(std::time_t(t)) ? t - 1 : t);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[48];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
    return buf;
}

// Four spaces a level, down to kDeepestIndent levels; deeper levels keep that
// indentation (their brackets still show the nesting). Without the hold each
// line of a value nested N deep would carry 4N spaces, and a short text of
// deep, wide nesting would describe itself in a text hundreds of times its
// size.
constexpr int kDeepestIndent = 16;

void appendIndent(std::string& out, int level) { out.append(size_t(std::min(level, kDeepestIndent)) * 4, ' '); }

using ObjectTexts = std::map<std::string, std::string, std::less<>>;

void appendContainer(std::string& out, const Value& v, int level);

// A value nested in a container at the given level. Containers are preceded
// by their own indentation, as the platform prints them.
void appendNested(std::string& out, const Value& v, int level) {
    switch (v.type()) {
        case Value::Type::String: appendQuotedIfNeeded(out, *v.asString()); break;
        case Value::Type::Date: appendQuotedIfNeeded(out, dateDescription(*v.asDate())); break;
        case Value::Type::Array:
        case Value::Type::Dictionary:
            appendIndent(out, level);
            appendContainer(out, v, level);
            break;
        default: out += v.description();
    }
}

// A dictionary at the given level; the texts in `objects` (by key) stand
// for objects that describe themselves, printed as they are.
void appendDictionary(std::string& out, const Value::Dictionary& d, int level, const ObjectTexts* objects) {
    out += "{\n";
    auto entry = [&](const std::string& k, const Value* value, const std::string* text) {
        appendIndent(out, level + 1);
        appendQuotedIfNeeded(out, k);
        out += " = ";
        if (text)
            out += *text;
        else
            appendNested(out, *value, level + 1);
        out += ";\n";
    };
    // Both in key order, merged.
    auto o = objects ? objects->begin() : ObjectTexts::const_iterator{};
    const auto oEnd = objects ? objects->end() : o;
    for (const auto& [k, value] : d) {
        for (; o != oEnd && o->first < k; ++o) entry(o->first, nullptr, &o->second);
        if (o != oEnd && o->first == k) {
            entry(o->first, nullptr, &o->second);
            ++o;
            continue;
        }
        entry(k, &value, nullptr);
    }
    for (; o != oEnd; ++o) entry(o->first, nullptr, &o->second);
    appendIndent(out, level);
    out += '}';
}

// An array or a dictionary at the given level, appended to one text: the
// work is in proportion to what is written, whatever the nesting.
void appendContainer(std::string& out, const Value& v, int level) {
    if (const Value::Dictionary* d = v.asDictionary()) {
        appendDictionary(out, *d, level, nullptr);
        return;
    }
    const Value::Array& a = *v.asArray();
    out += "(\n";
    for (size_t i = 0; i < a.size(); ++i) {
        appendIndent(out, level + 1);
        appendNested(out, a[i], level + 1);
        out += i + 1 < a.size() ? ",\n" : "\n";
    }
    appendIndent(out, level);
    out += ')';
}

}  // namespace

std::string Value::descriptionWithIndent(int level) const {
    if (!isArray() && !isDictionary()) return description();
    std::string out;
    appendContainer(out, *this, level);
    return out;
}

std::string describeDictionary(const Value::Dictionary& values, const ObjectTexts& objects) {
    std::string out;
    appendDictionary(out, values, 0, &objects);
    return out;
}

namespace {

constinit std::atomic<MutableArrayDescriptionHook> gMutableArrayDescriptionHook{nullptr};

}  // namespace

void setMutableArrayDescriptionHook(MutableArrayDescriptionHook hook) { gMutableArrayDescriptionHook = hook; }

MutableArrayDescriptionHook mutableArrayDescriptionHook() { return gMutableArrayDescriptionHook; }

long Value::storageUseCount() const {
    if (auto a = std::get_if<ArrayPtr>(&v_)) return a->use_count();
    if (auto d = std::get_if<DictPtr>(&v_)) return d->use_count();
    return 0;
}

std::string Value::description() const {
    if (mutable_ && isArray()) {
        if (auto hook = gMutableArrayDescriptionHook.load()) return hook(*this);
    }
    switch (type()) {
        case Type::Null: return "(null)";
        case Type::Boolean:
        case Type::Integer:
        case Type::UnsignedInteger:
        case Type::Real: return stringValue();
        case Type::String: return *asString();
        case Type::Data: return dataDescription(*asData());
        case Type::Date: return dateDescription(*asDate());
        case Type::Uid: return "<uid>{value = " + std::to_string(asUid()->value) + "}";
        case Type::Array:
        case Type::Dictionary: return descriptionWithIndent(0);
    }
    return {};
}

}  // namespace platform
