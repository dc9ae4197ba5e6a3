// MIME types of file-name extensions: the platform's own table of the common
// types, and the system's table of media types
// (/etc/mime.types: one type per line, followed by its extensions; "#" starts
// a comment). The table is read once, on first use, and kept for the process.
// Any thread may ask.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

class MIMETypeTable {
public:
    // The process-wide table, read from /etc/mime.types (empty when the file
    // cannot be read).
    static const MIMETypeTable& system();
    // A table read from a file in that format (empty when it cannot be read).
    static MIMETypeTable fromFile(const std::string& path);
    // A table from text in that format.
    static MIMETypeTable fromText(std::string_view text);

    // The preferred type for an extension ("png", without the dot; any case):
    // the first line that lists it. nullopt when none does.
    std::optional<std::string> preferredMIMEType(std::string_view extension) const;
    bool empty() const { return types_.empty(); }

private:
    std::map<std::string, std::string> types_;  // lower-case extension -> type
};

// The platform's type for a file-name extension ("png" gives "image/png";
// any case): its own table of the common types first, then the system
// table. nullopt when neither knows the extension.
std::optional<std::string> preferredMIMETypeForExtension(std::string_view extension);
// The preferred extension of one of the platform's own types ("text/html"
// gives "html"), for naming files; nullopt for other types.
std::optional<std::string> preferredExtensionForMIMEType(std::string_view mimeType);

}  // namespace platform
