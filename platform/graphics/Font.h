// Fonts and text measuring for the headless views.
//
// A font is a name and a point size; no glyphs are loaded. Text is measured
// by a fixed model, so layouts are stable and can be worked out by hand:
//
// - Every UTF-16 unit up to U+00FF (ASCII and Latin-1) is half the point size
//   wide; every other unit (CJK and the rest) the whole point size. Bold and
//   italic faces measure the same.
// - A line is ceil(1.2 × point size) high.
// - Line breaks ("\n", "\r\n", "\r") always start a new line. With a width
//   limit, a line that would grow past it breaks: by word wrapping, after the
//   last space on the line when there is one, else before the unit that does
//   not fit (a line holds at least one unit). Clipping and truncating modes
//   do not wrap: their lines stop at the limit.
// - The measured size is the widest line (at most the limit) by the number of
//   lines, both rounded up to whole points. Lines past a height limit (or a
//   line count) are dropped, but one line is always kept. Empty text
//   measures (0, 0).
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/graphics/Color.h"
#include "platform/graphics/Geometry.h"

namespace platform {

// The names the system fonts answer.
inline constexpr const char* kSystemFontName = "System";
inline constexpr const char* kBoldSystemFontName = "System-Bold";
inline constexpr const char* kItalicSystemFontName = "System-Italic";
// The size of the system font when none is given (labels, buttons).
inline constexpr double kSystemFontSize = 17;

struct Font {
    std::string fontName = kSystemFontName;
    double pointSize = kSystemFontSize;

    static Font systemFontOfSize(double size) { return {kSystemFontName, size}; }
    static Font boldSystemFontOfSize(double size) { return {kBoldSystemFontName, size}; }
    static Font italicSystemFontOfSize(double size) { return {kItalicSystemFontName, size}; }
    // Any name is taken (no fonts are installed to check it against).
    static Font fontWithName(std::string name, double size) { return {std::move(name), size}; }
    Font fontWithSize(double size) const { return {fontName, size}; }

    bool isBold() const { return fontName.find("Bold") != std::string::npos; }
    double lineHeight() const;

    bool operator==(const Font&) const = default;
};

enum class TextAlignment : int64_t {
    Left = 0,
    Center = 1,
    Right = 2,
    Justified = 3,
    Natural = 4,
};

enum class LineBreakMode : int64_t {
    WordWrap = 0,
    CharWrap = 1,
    Clip = 2,
    TruncateHead = 3,
    TruncateTail = 4,
    TruncateMiddle = 5,
};

// A text shadow: colour (none: the default, a third of black), offset, blur.
struct Shadow {
    std::optional<Color> shadowColor;
    Size shadowOffset;
    double shadowBlurRadius = 0;
    bool operator==(const Shadow&) const = default;
};

// Attributes of text that bars and buttons take: foreground colour, font and
// shadow; an absent attribute leaves the default.
struct TextAttributes {
    std::optional<Color> foregroundColor;
    std::optional<Font> font;
    std::optional<Shadow> shadow;
    bool operator==(const TextAttributes&) const = default;
};

inline constexpr double kTextUnlimited = std::numeric_limits<double>::max();

// The size the text takes in the font (see the model above), within the
// constraint (kTextUnlimited for no limit on an axis) and with at most
// maximumLines lines (0: no limit).
Size textSize(std::string_view text, const Font& font, Size constrainedSize = {kTextUnlimited, kTextUnlimited},
              LineBreakMode lineBreakMode = LineBreakMode::WordWrap, int64_t maximumLines = 0);

// The lines the text is broken into by the same model.
std::vector<std::string> textLines(std::string_view text, const Font& font, double maximumWidth = kTextUnlimited,
                                   LineBreakMode lineBreakMode = LineBreakMode::WordWrap);

// The width of one line of text, unrounded.
double textWidth(std::string_view text, const Font& font);

}  // namespace platform
