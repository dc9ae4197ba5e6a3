// printf-style formatting with the platform's conversions, "%@" above all.
//
//   stringWithFormat("Request failed: %@ (%ld)", error.localizedDescription(), code)
//   stringWithFormat("<%@: %p, baseURL: %@>", "RLHTTPClient", this, baseURL)
//
// Conversions: %@ (an object's description; a missing object is "(null)"),
// %d %i %u %x %X %o %c %C %s %p %f %F %e %E %g %G %a %A and %%, with flags
// ("-+ #0'"), width, precision ("*" takes them from the arguments) and the
// length modifiers hh h l ll q j z t L. Positional arguments ("%2$@") mix with
// sequential ones.
//
// Integer conversions read as many bits as the length modifier says, as the
// platform does: "%d" and "%x" take the low 32 bits of a 64-bit argument,
// "%ld", "%lld", "%qi", "%zd" take all 64. An argument of a kind the
// conversion does not expect never crashes; it prints sensibly:
//   - a number given to "%@" or "%s" prints as the number's description;
//   - a text given to a numeric conversion prints as the text;
//   - a Value holding a number given to a numeric conversion gives its number;
//   - an integer given to "%f" is converted, a real given to "%d" truncated;
//   - a missing argument (too few given) is a null object: "(null)" for
//     "%@" and "%s", 0 for numbers, "0x0" for "%p".
// Width and precision of texts count UTF-16 units. "%n" writes nothing, and
// an unknown conversion is copied to the output as written.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/core/Value.h"

namespace platform {

template <class T>
concept HasDescription = requires(const T& t) {
    { t.description() } -> std::convertible_to<std::string>;
};

// One argument of stringWithFormat, whatever its type.
class FormatArg {
public:
    enum class Kind {
        Null,      // a missing object, or nullptr
        Signed,    // signed integers and bool
        Unsigned,  // unsigned integers
        Real,      // float, double
        Text,      // texts
        Value,     // a platform Value
        Object,    // an object of ours: its description and its address
        Pointer,   // any other pointer
    };

    FormatArg() = default;
    FormatArg(std::nullptr_t) {}
    FormatArg(const platform::Value& v) : kind_(Kind::Value), value_(v) {}
    FormatArg(const platform::Value* v) {
        if (v) kind_ = Kind::Value, value_ = *v;
    }
    FormatArg(const std::optional<platform::Value>& v) {
        if (v) kind_ = Kind::Value, value_ = *v;
    }
    FormatArg(const std::string& s) : kind_(Kind::Text), text_(s) {}
    FormatArg(std::string_view s) : kind_(Kind::Text), text_(s) {}
    FormatArg(const char* s) {
        if (s) kind_ = Kind::Text, text_ = s;
    }
    FormatArg(const std::optional<std::string>& s) {
        if (s) kind_ = Kind::Text, text_ = *s;
    }
    template <std::integral T>
    FormatArg(T i) {
        if constexpr (std::is_signed_v<T> || std::is_same_v<T, bool>)
            kind_ = Kind::Signed, signed_ = int64_t(i);
        else
            kind_ = Kind::Unsigned, unsigned_ = uint64_t(i);
    }
    template <class T>
        requires std::is_enum_v<T>
    FormatArg(T e) : FormatArg(std::underlying_type_t<T>(e)) {}
    template <std::floating_point T>
    FormatArg(T d) : kind_(Kind::Real), real_(double(d)) {}
    FormatArg(const void* p) : kind_(p ? Kind::Pointer : Kind::Null), pointer_(p) {}
    // Pointers to our own objects: "%@" prints their description when they
    // have one, "%p" their address.
    template <class T>
        requires(!std::is_same_v<std::remove_cv_t<T>, char> && !std::is_same_v<std::remove_cv_t<T>, platform::Value> &&
                 !std::is_void_v<T>)
    FormatArg(const T* p) : FormatArg(static_cast<const void*>(p)) {
        if constexpr (HasDescription<T>)
            if (p) kind_ = Kind::Object, text_ = p->description();
    }
    template <class T>
    FormatArg(const std::shared_ptr<T>& p) : FormatArg(static_cast<const T*>(p.get())) {}
    // Objects passed by reference (errors, URLs): their description.
    template <class T>
        requires(HasDescription<T> && !std::is_same_v<T, platform::Value>)
    FormatArg(const T& object) : kind_(Kind::Object), text_(object.description()), pointer_(&object) {}

    Kind kind() const { return kind_; }
    int64_t signedValue() const { return signed_; }
    uint64_t unsignedValue() const { return unsigned_; }
    double realValue() const { return real_; }
    const std::string& text() const { return text_; }
    const platform::Value& value() const { return value_; }
    const void* pointer() const { return pointer_; }

private:
    Kind kind_ = Kind::Null;
    int64_t signed_ = 0;
    uint64_t unsigned_ = 0;
    double real_ = 0;
    std::string text_;
    platform::Value value_;
    const void* pointer_ = nullptr;
};

// Formats with arguments already wrapped.
std::string formatWithArguments(std::string_view format, std::span<const FormatArg> args);

template <class... Args>
std::string stringWithFormat(std::string_view format, const Args&... args) {
    const FormatArg wrapped[] = {FormatArg(args)..., FormatArg()};
    return formatWithArguments(format, std::span<const FormatArg>(wrapped, sizeof...(Args)));
}

}  // namespace platform
