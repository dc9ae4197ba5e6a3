/*
 * Maps file extensions to MIME types and back. The extension lookup tries the built-in list first
 * and then the table parsed from /etc/mime.types, so a built-in entry wins over the system's. The
 * reverse lookup uses the built-in list alone. Extensions are lowercased both when the table is
 * filled and when it is asked, so their case does not matter.
 */
#include "platform/core/MIMEType.h"

#include <fstream>
#include <sstream>

#include "platform/core/Text.h"

namespace platform {

namespace {


// Counting '\r' as blank keeps it out of the last extension on lines that end in CR LF.
bool isBlankInLine(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

// The first word of a line is the type and the rest are its extensions: "image/jpeg jpeg JPG #
// photo" maps jpeg and jpg to image/jpeg. A type with no extensions adds nothing.
MIMETypeTable MIMETypeTable::fromText(std::string_view text) {
    MIMETypeTable table;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        // On a last line without a line end this goes one past the size, which ends the loop.
        pos = end + 1;
        if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        std::string type;
        size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && isBlankInLine(line[i])) ++i;
            size_t start = i;
            while (i < line.size() && !isBlankInLine(line[i])) ++i;
            // Trailing blanks leave an empty word; without this stop it would be stored as an
            // extension.
            if (start == i) break;
            std::string_view word = line.substr(start, i - start);
            if (type.empty())
                type = std::string(word);
            else
                table.types_.emplace(lowercase(word), type);  // an earlier line keeps the extension
        }
    }
    return table;
}

MIMETypeTable MIMETypeTable::fromFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // An unreadable file gives an empty table, so lookups in it simply find nothing.
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return fromText(text.str());
}

// The file is read once, on the first call; later changes to it go unseen by the running process.
const MIMETypeTable& MIMETypeTable::system() {
    // Never destroyed: any thread may ask until the process has ended.
    static auto& table = *new MIMETypeTable(fromFile("/etc/mime.types"));
    return table;
}

std::optional<std::string> MIMETypeTable::preferredMIMEType(std::string_view extension) const {
    if (extension.empty()) return std::nullopt;
    auto it = types_.find(lowercase(extension));
    if (it == types_.end()) return std::nullopt;
    return it->second;
}

namespace {

struct MIMEEntry {
    const char* extension;
    const char* type;
};

// The first entry for a type is its preferred extension.
constexpr MIMEEntry kMIMETypes[] = {
    {"html", "text/html"},
    {"htm", "text/html"},
    {"txt", "text/plain"},
    {"text", "text/plain"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"xml", "text/xml"},
    {"js", "application/javascript"},
    {"json", "application/json"},
    {"plist", "application/x-plist"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"gz", "application/gzip"},
    {"bin", "application/octet-stream"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"jpe", "image/jpeg"},
    {"gif", "image/gif"},
    {"bmp", "image/bmp"},
    {"webp", "image/webp"},
    {"ico", "image/vnd.microsoft.icon"},
    {"svg", "image/svg+xml"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"mp3", "audio/mpeg"},
    {"m4a", "audio/mp4"},
    {"wav", "audio/wav"},
    {"mp4", "video/mp4"},
    {"mov", "video/quicktime"},
    {"m3u8", "application/vnd.apple.mpegurl"},
};


}  // namespace

std::optional<std::string> preferredMIMETypeForExtension(std::string_view extension) {
    // Only the argument is lowercased, so entries in kMIMETypes must be written in lower case to
    // match.
    const std::string ext = lowercase(extension);
    for (const auto& e : kMIMETypes)
        if (ext == e.extension) return std::string(e.type);
    return MIMETypeTable::system().preferredMIMEType(extension);
}

std::optional<std::string> preferredExtensionForMIMEType(std::string_view mimeType) {
    const std::string type = lowercase(mimeType);
    // Entry order decides: "IMAGE/JPEG" gives jpg, as that row precedes jpeg and jpe. The whole
    // string is compared, so a type followed by parameters matches no entry.
    for (const auto& e : kMIMETypes)
        if (type == e.type) return std::string(e.extension);
    return std::nullopt;
}

}  // namespace platform
