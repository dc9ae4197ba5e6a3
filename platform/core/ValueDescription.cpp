// The platform's text form of values: the layout a "%@" format prints.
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
std::string quoteIfNeeded(const std::string& s) {
    bool plain = !s.empty();
    for (unsigned char c : s)
        if (!isPlainChar(c)) {
            plain = false;
            break;
        }
    if (plain) return s;
    std::string out = "\"";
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
    return out;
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

std::string indent(int level) { return std::string(size_t(level) * 4, ' '); }

// A value nested in a container at the given level.
std::string nestedDescription(const Value& v, int level) {
    switch (v.type()) {
        case Value::Type::String: return quoteIfNeeded(*v.asString());
        case Value::Type::Date: return quoteIfNeeded(dateDescription(*v.asDate()));
        case Value::Type::Array:
        case Value::Type::Dictionary: return v.descriptionWithIndent(level);
        default: return v.description();
    }
}

// A dictionary at the given level; the texts in `objects` (by key) stand
// for objects that describe themselves, printed as they are.
std::string dictionaryDescription(const Value::Dictionary& d, int level,
                                  const std::map<std::string, std::string, std::less<>>* objects) {
    std::string out = "{\n";
    auto entry = [&](const std::string& k, const Value* v, const std::string* text) {
        out += indent(level + 1) + quoteIfNeeded(k) + " = ";
        if (text) {
            out += *text;
        } else {
            // Nested containers are preceded by their own indentation, as the
            // platform prints them.
            if (v->isArray() || v->isDictionary()) out += indent(level + 1);
            out += nestedDescription(*v, level + 1);
        }
        out += ";\n";
    };
    // Both in key order, merged.
    auto o = objects ? objects->begin() : decltype(objects->begin()){};
    const auto oEnd = objects ? objects->end() : o;
    for (const auto& [k, v] : d) {
        for (; o != oEnd && o->first < k; ++o) entry(o->first, nullptr, &o->second);
        if (o != oEnd && o->first == k) {
            entry(o->first, nullptr, &o->second);
            ++o;
            continue;
        }
        entry(k, &v, nullptr);
    }
    for (; o != oEnd; ++o) entry(o->first, nullptr, &o->second);
    return out + indent(level) + "}";
}

}  // namespace

std::string Value::descriptionWithIndent(int level) const {
    if (const Array* a = asArray()) {
        std::string out = "(\n";
        for (size_t i = 0; i < a->size(); ++i) {
            const Value& item = (*a)[i];
            out += indent(level + 1);
            if (item.isArray() || item.isDictionary()) out += indent(level + 1);
            out += nestedDescription(item, level + 1);
            out += i + 1 < a->size() ? ",\n" : "\n";
        }
        return out + indent(level) + ")";
    }
    if (const Dictionary* d = asDictionary()) return dictionaryDescription(*d, level, nullptr);
    return description();
}

std::string describeDictionary(const Value::Dictionary& values,
                               const std::map<std::string, std::string, std::less<>>& objects) {
    return dictionaryDescription(values, 0, &objects);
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
