/*
 * Turns the geometry types into their text forms. Each function formats its numbers, puts them
 * between brackets with one shared joiner, and the stream operators print the same strings.
 */
#include "platform/graphics/Geometry.h"

#include <charconv>
#include <ostream>

namespace platform {

namespace {

std::string number(double v) {
    // Comparing with 0 is true for both zeros, so no "-0" gets into the texts.
    if (v == 0) return "0";  // also for -0
    char buf[64];
    // Without a format or precision, to_chars writes the shortest text that reads back as the same
    // double, whatever the locale. That is far shorter than the buffer, so the error code needs no
    // check. It writes no terminator, hence the end pointer below.
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// "{a, b, ...}" (or with other brackets) of the parts.
std::string joined(char open, std::initializer_list<std::string> parts, char close) {
    std::string out(1, open);
    bool first = true;
    for (const auto& part : parts) {
        // The separator goes before every part but the first, so none is left before the closing
        // bracket.
        if (!first) out += ", ";
        out += part;
        first = false;
    }
    out += close;
    return out;
}

}  // namespace

std::string stringFromPoint(Point p) { return joined('{', {number(p.x), number(p.y)}, '}'); }

std::string stringFromSize(Size s) { return joined('{', {number(s.width), number(s.height)}, '}'); }

std::string stringFromRect(const Rect& r) {
    // The parts are already bracketed texts, which gives the nested form "{{0, 0}, {10, 20}}". The
    // rect is printed as stored, so a negative size stays visible.
    return joined('{', {stringFromPoint(r.origin), stringFromSize(r.size)}, '}');
}

std::string stringFromEdgeInsets(const EdgeInsets& e) {
    return joined('{', {number(e.top), number(e.left), number(e.bottom), number(e.right)}, '}');
}

std::string stringFromAffineTransform(const AffineTransform& t) {
    return joined('[', {number(t.a), number(t.b), number(t.c), number(t.d), number(t.tx), number(t.ty)}, ']');
}

std::ostream& operator<<(std::ostream& os, Point p) { return os << stringFromPoint(p); }
std::ostream& operator<<(std::ostream& os, Size s) { return os << stringFromSize(s); }
std::ostream& operator<<(std::ostream& os, const Rect& r) { return os << stringFromRect(r); }
std::ostream& operator<<(std::ostream& os, const EdgeInsets& e) { return os << stringFromEdgeInsets(e); }
std::ostream& operator<<(std::ostream& os, const AffineTransform& t) { return os << stringFromAffineTransform(t); }

}  // namespace platform
