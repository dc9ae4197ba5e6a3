/*
 * Measures and breaks text by arithmetic on code points, without loading any glyphs. textLines
 * walks the UTF-8 text once and yields the broken lines; textSize calls it, cuts the number of
 * lines to the limits and takes the widest line that is left. Both get their widths from the same
 * per-character rule, so a line's measured width agrees with the place where it was broken.
 */
#include "platform/graphics/Font.h"

#include <algorithm>
#include <cmath>

#include "platform/core/Text.h"

namespace platform {

namespace {

double unitWidth(char32_t cp, double pointSize) {
    if (cp <= 0xFF) return pointSize * 0.5;
    // Outside the basic plane a character is two UTF-16 units.
    return cp > 0xFFFF ? pointSize * 2 : pointSize;
}

bool wraps(LineBreakMode mode) { return mode == LineBreakMode::WordWrap || mode == LineBreakMode::CharWrap; }

}  // namespace

// At 17 points this is ceil(20.4) = 21.
double Font::lineHeight() const { return std::ceil(pointSize * 1.2); }

double textWidth(std::string_view text, const Font& font) {
    double width = 0;
    // decodeUTF8 moves i past the character it reads, so the loop has no step of its own.
    for (size_t i = 0; i < text.size();) width += unitWidth(decodeUTF8(text, i), font.pointSize);
    return width;
}

// Text that ends in a line break gives a last empty line: "a\n" comes back as "a" and "". Spaces
// stay at the end of the line they were typed on and count in its width.
std::vector<std::string> textLines(std::string_view text, const Font& font, double maximumWidth,
                                   LineBreakMode lineBreakMode) {
    std::vector<std::string> lines;
    if (text.empty()) return lines;
    const bool wrap = wraps(lineBreakMode) && maximumWidth < kTextUnlimited;
    std::string current;
    double width = 0;
    size_t lastSpace = std::string::npos;  // byte offset just past the last space of `current`

    auto finish = [&] {
        // The clear after the move puts the moved-from string back into a known empty state for
        // the next line.
        lines.push_back(std::move(current));
        current.clear();
        width = 0;
        lastSpace = std::string::npos;
    };

    for (size_t i = 0; i < text.size();) {
        const size_t start = i;
        const char32_t cp = decodeUTF8(text, i);
        if (cp == '\n' || cp == '\r') {
            // Takes "\r\n" as one break; otherwise the pair would add an empty line.
            if (cp == '\r' && i < text.size() && text[i] == '\n') ++i;
            finish();
            continue;
        }
        const double w = unitWidth(cp, font.pointSize);
        // The test on current lets a character wider than the limit stand alone on a line instead
        // of breaking forever before it.
        if (wrap && !current.empty() && width + w > maximumWidth) {
            // At 10 points and a limit of 20, "ab cd" reaches 20 with "ab c"; the "d" would make
            // 25, so "ab " is finished and "c" carried over. If the space is the last thing on the
            // line, lastSpace equals the size, nothing is carried and the whole line is finished.
            if (lineBreakMode == LineBreakMode::WordWrap && lastSpace != std::string::npos && lastSpace < current.size()) {
                std::string rest = current.substr(lastSpace);
                current.resize(lastSpace);
                finish();
                current = std::move(rest);
                width = textWidth(current, font);
                // The carried word can still be too wide with a full-width character after it: 15
                // + 10 passes a limit of 20, so the word gets its own line.
                if (width + w > maximumWidth) finish();
            } else {
                finish();
            }
        }
        current.append(text.substr(start, i - start));
        width += w;
        if (cp == ' ') lastSpace = current.size();
    }
    finish();
    return lines;
}

Size textSize(std::string_view text, const Font& font, Size constrainedSize, LineBreakMode lineBreakMode,
              int64_t maximumLines) {
    if (text.empty()) return {};
    // A width of zero or less means no limit.
    const double limitWidth = constrainedSize.width > 0 ? constrainedSize.width : kTextUnlimited;
    auto lines = textLines(text, font, limitWidth, lineBreakMode);
    size_t count = lines.size();
    if (maximumLines > 0) count = std::min(count, size_t(maximumLines));
    const double lineHeight = font.lineHeight();
    // With 12-point lines a height of 50 keeps floor(4.17) = 4 lines, and a height of 5 still
    // keeps one.
    if (constrainedSize.height > 0 && constrainedSize.height < kTextUnlimited && lineHeight > 0)
        count = std::min(count, size_t(std::max(1.0, std::floor(constrainedSize.height / lineHeight))));
    count = std::max<size_t>(count, 1);
    double width = 0;
    for (size_t i = 0; i < count && i < lines.size(); ++i) width = std::max(width, textWidth(lines[i], font));
    // Lines of the modes that do not wrap, and single characters wider than the limit, can pass
    // it.
    width = std::min(width, limitWidth);
    return {std::ceil(width), std::ceil(double(count) * lineHeight)};
}

}  // namespace platform
