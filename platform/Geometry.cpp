/*
 * Writes geometry values as bracketed text, with numbers in a short form that reads back to the
 * same double. Larger shapes are composed from the smaller ones' text, and the stream operators
 * print what the string functions return, so a change of layout shows in both.
 */
#include "platform/Geometry.h"

#include <charconv>
#include <ostream>

namespace platform {

namespace {

std::string number(double v) {
    if (v == 0) return "0";  // also for -0
    char buf[64];
    // Without a precision, to_chars gives the shortest exact text, at most 24 characters for a
    // double, so the buffer suffices. It ignores the locale: the decimal sign stays a point.
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

}  // namespace

std::string stringFromPoint(Point p) { return "{" + number(p.x) + ", " + number(p.y) + "}"; }

std::string stringFromSize(Size s) { return "{" + number(s.width) + ", " + number(s.height) + "}"; }

std::string stringFromRect(const Rect& r) {
    // Origin (1, 2.5) with size (3, 4) gives "{{1, 2.5}, {3, 4}}".
    return "{" + stringFromPoint(r.origin) + ", " + stringFromSize(r.size) + "}";
}

std::string stringFromEdgeInsets(const EdgeInsets& e) {
    return "{" + number(e.top) + ", " + number(e.left) + ", " + number(e.bottom) + ", " + number(e.right) + "}";
}

std::string stringFromAffineTransform(const AffineTransform& t) {
    return "[" + number(t.a) + ", " + number(t.b) + ", " + number(t.c) + ", " + number(t.d) + ", " + number(t.tx) +
           ", " + number(t.ty) + "]";
}

std::ostream& operator<<(std::ostream& os, Point p) { return os << stringFromPoint(p); }
std::ostream& operator<<(std::ostream& os, Size s) { return os << stringFromSize(s); }
std::ostream& operator<<(std::ostream& os, const Rect& r) { return os << stringFromRect(r); }
std::ostream& operator<<(std::ostream& os, const EdgeInsets& e) { return os << stringFromEdgeInsets(e); }
std::ostream& operator<<(std::ostream& os, const AffineTransform& t) { return os << stringFromAffineTransform(t); }

}  // namespace platform
