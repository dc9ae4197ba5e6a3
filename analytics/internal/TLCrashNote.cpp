/*
 * Builds single crash note fields and reads a whole note back into a TLCrashNote. The parser
 * checks the magic, then moves one offset over the length-prefixed fields until the stack section,
 * which is read line by line and ends the walk. A malformed field also ends the walk without
 * discarding what was read before it, but the result counts only if a reason was among the fields.
 */
#include "analytics/internal/TLCrashNote.h"

#include <charconv>

namespace analytics {

namespace {

constexpr const char* kImageKeys[] = {"image_name", "image_base_address", "slide_address", "binary_uuid", "cpu_arch"};

// Accepted names become keys of the note's image dictionary unchanged.
bool isImageKey(std::string_view name) {
    for (const char* key : kImageKeys)
        if (name == key) return true;
    return false;
}

// The whole text must be one decimal number that fits 64 bits: "12x", " 12" and "" all give
// nothing.
std::optional<int64_t> parseInteger(std::string_view text) {
    int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

// The length counts the value's bytes without the closing newline, so "active" with "1" gives
// "active 1\n1\n" and a value may itself hold newlines.
std::string TLCrashNoteField(std::string_view name, std::string_view value) {
    std::string out(name);
    out += ' ';
    out += std::to_string(value.size());
    out += '\n';
    out += value;
    out += '\n';
    return out;
}

bool TLIsCrashNoteName(std::string_view name) {
    // The strict comparison demands something between prefix and suffix, so ".crash-.note" is
    // refused.
    return name.size() > kTLCrashNotePrefix.size() + kTLCrashNoteSuffix.size() && name.starts_with(kTLCrashNotePrefix) &&
           name.ends_with(kTLCrashNoteSuffix);
}

std::optional<TLCrashNote> TLCrashNoteParse(const platform::Data& bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!text.starts_with(kTLCrashNoteMagic)) return std::nullopt;
    TLCrashNote note;
    bool reasonRead = false;
    size_t at = kTLCrashNoteMagic.size();
    while (at < text.size()) {
        const std::string_view rest = text.substr(at);
        // Tested before the field syntax, because this line has no length and would otherwise
        // count as malformed.
        if (rest.starts_with(kTLCrashNoteStack)) {
            at += kTLCrashNoteStack.size();
            // The stack lines, up to the end line (or as far as the note got).
            while (at < text.size()) {
                const size_t newline = text.find('\n', at);
                const std::string_view line =
                    text.substr(at, newline == std::string_view::npos ? std::string_view::npos : newline - at);
                if (line == kTLCrashNoteEnd) break;
                if (newline == std::string_view::npos) {
                    // A torn last line is not a frame.
                    break;
                }
                note.stack.emplace_back(line);
                at = newline + 1;
            }
            break;
        }
        const size_t space = rest.find(' ');
        const size_t newline = rest.find('\n');
        // A space beyond the newline belongs to a later line, so this one has no length.
        if (space == std::string_view::npos || newline == std::string_view::npos || space > newline) break;
        const std::string_view name = rest.substr(0, space);
        auto length = parseInteger(rest.substr(space + 1, newline - space - 1));
        // A negative length must go before the casts to size_t, which would make it huge.
        if (!length || *length < 0) break;
        const size_t valueStart = newline + 1;
        // The extra byte is the closing newline; testing the size here keeps the index below in
        // range.
        if (rest.size() - valueStart < static_cast<size_t>(*length) + 1) break;
        const std::string_view value = rest.substr(valueStart, static_cast<size_t>(*length));
        if (rest[valueStart + static_cast<size_t>(*length)] != '\n') break;
        // For "crash 3\n123\n" the value starts at 8, and 8 + 3 + 1 moves on by 12 bytes.
        at += valueStart + static_cast<size_t>(*length) + 1;

        // The offset has already moved on, so an unmatched name is simply passed over; a repeated
        // field overwrites the earlier one.
        if (name == "session") {
            note.sessionID = std::string(value);
        } else if (name == "version") {
            note.appVersion = std::string(value);
        } else if (name == "start") {
            note.sessionStartMs = parseInteger(value).value_or(0);
        } else if (name == "active") {
            note.sessionActive = value == "1";
        } else if (name == "crash") {
            note.crashMs = parseInteger(value).value_or(0);
        } else if (name == "reason") {
            note.reason = std::string(value);
            reasonRead = true;
        } else if (isImageKey(name)) {
            note.image[std::string(name)] = platform::Value(std::string(value));
        }
    }
    // The flag, not the text, decides, so an empty reason is still a note.
    if (!reasonRead) return std::nullopt;
    return note;
}

}  // namespace analytics
