/*
 * Turns the raw bytes of a multipart form into parts, picks the text fields and the picture out of
 * them, and renders the result as a log line. readUpload hands the body to parseMultipartForm,
 * which walks it delimiter by delimiter and copies each part into strings of its own, then sorts
 * those parts by whether they carry a file name. Header values go through splitParameters and
 * parameter. A form that breaks a rule gives no parts at all, since every failure leaves through
 * fail, which records the reason.
 */
#include "tools/devserver/Uploads.h"

#include <sstream>

#include "platform/core/Crypto.h"
#include "platform/core/Text.h"

namespace devserver {

namespace {

// At most this many parts in one form.
constexpr size_t kMaxParts = 256;

// "a; b=\"c;d\"; e" split at the semicolons outside quotes.
std::vector<std::string_view> splitParameters(std::string_view text) {
    // The items are views into the text, so the text must outlive them. At least one item comes
    // back, an empty one for empty text, which is why callers may take [0] unchecked. After an
    // unclosed quote the rest of the text stays one item.
    std::vector<std::string_view> items;
    bool quoted = false;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '"') quoted = !quoted;
        if (text[i] == ';' && !quoted) {
            items.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    items.push_back(text.substr(start));
    return items;
}

// The parameter's value (its quotes taken off), or none.
std::optional<std::string> parameter(std::string_view headerValue, std::string_view name) {
    const auto items = splitParameters(headerValue);
    // Item 0 is the header's main value, such as "form-data", so the search starts at 1. The first
    // parameter of that name wins, and an item without "=" is passed over.
    for (size_t i = 1; i < items.size(); ++i) {
        const std::string item = platform::trimWhitespace(items[i]);
        const size_t eq = item.find('=');
        if (eq == std::string::npos) continue;
        if (!platform::equalsIgnoringCase(platform::trimWhitespace(std::string_view(item).substr(0, eq)), name))
            continue;
        std::string value = platform::trimWhitespace(std::string_view(item).substr(eq + 1));
        // Quotes come off only as a pair: "\"ab\"" gives ab, "\"\"" gives an empty value, and a
        // lone quote stays as it is.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        return value;
    }
    return std::nullopt;
}

// Returning the empty result from here lets the parser record its reason and leave in one
// statement; a null error drops the reason.
std::optional<std::vector<FormPart>> fail(std::string* error, const std::string& reason) {
    if (error) *error = reason;
    return std::nullopt;
}

}  // namespace

std::optional<std::vector<FormPart>> parseMultipartForm(std::string_view contentType, std::string_view body,
                                                        std::string* error) {
    const std::string type = platform::lowercase(platform::trimWhitespace(splitParameters(contentType)[0]));
    if (type != "multipart/form-data") return fail(error, "not multipart/form-data");
    const std::optional<std::string> boundary = parameter(contentType, "boundary");
    // RFC 2046 limits a boundary to 70 characters. An empty one would make every CR LF "--" in the
    // content look like a delimiter.
    if (!boundary || boundary->empty() || boundary->size() > 70) return fail(error, "no usable boundary");

    // A delimiter is CR LF "--" boundary; the body's first one may stand at
    // its very start, so the text read begins with a CR LF of its own.
    const std::string delimiter = "\r\n--" + *boundary;
    const std::string data = "\r\n" + std::string(body);
    // Whatever precedes the first delimiter is skipped here. With boundary AB the delimiter is 6
    // characters long, and a body starting "--AB" is found at 0 thanks to the added CR LF.
    size_t position = data.find(delimiter);
    if (position == std::string::npos) return fail(error, "no delimiter");
    std::vector<FormPart> parts;
    while (true) {
        // Each round starts with position on the first character of a delimiter, set by the search
        // above or by the end of the previous round.
        position += delimiter.size();
        if (data.compare(position, 2, "--") == 0) return parts;  // the close delimiter; the epilogue is ignored
        while (position < data.size() && (data[position] == ' ' || data[position] == '\t')) ++position;
        if (data.compare(position, 2, "\r\n") != 0) return fail(error, "a delimiter without its line break");
        position += 2;
        // Tested after the close delimiter, so a form of exactly 256 parts still reads and only
        // the start of a 257th fails.
        if (parts.size() == kMaxParts) return fail(error, "too many parts");

        // The part's header lines, up to an empty line.
        FormPart part;
        bool disposition = false;
        while (true) {
            const size_t lineEnd = data.find("\r\n", position);
            if (lineEnd == std::string::npos) return fail(error, "a part's headers don't end");
            const std::string_view line = std::string_view(data).substr(position, lineEnd - position);
            // Moved on before the empty line is tested, so that position stands on the first byte
            // of the content when the loop ends.
            position = lineEnd + 2;
            if (line.empty()) break;
            const size_t colon = line.find(':');
            if (colon == std::string_view::npos) return fail(error, "a header line without a colon");
            const std::string name = platform::trimWhitespace(line.substr(0, colon));
            const std::string value = platform::trimWhitespace(line.substr(colon + 1));
            if (platform::equalsIgnoringCase(name, "Content-Disposition")) {
                if (!platform::equalsIgnoringCase(platform::trimWhitespace(splitParameters(value)[0]), "form-data"))
                    return fail(error, "a part that isn't form-data");
                auto fieldName = parameter(value, "name");
                if (!fieldName) return fail(error, "a part without a name");
                part.name = *fieldName;
                part.filename = parameter(value, "filename");
                disposition = true;
            } else if (platform::equalsIgnoringCase(name, "Content-Type")) {
                part.contentType = value;
            }
        }
        // A part whose headers are empty, or lack this one, has no name to be filed under.
        if (!disposition) return fail(error, "a part without Content-Disposition");
        const size_t next = data.find(delimiter, position);
        if (next == std::string::npos) return fail(error, "the form isn't closed");
        // The CR LF before the boundary belongs to the delimiter, not to the content: "hi", CR LF,
        // "--AB" gives the two bytes "hi". Line breaks further inside the content are kept.
        part.content = data.substr(position, next - position);
        parts.push_back(std::move(part));
        position = next;
    }
}

std::optional<Upload> readUpload(std::string_view contentType, std::string body, std::string version,
                                 std::string* error) {
    // The parser reads the body through a view, so the body may be moved into the upload only
    // afterwards. The parts hold copies and don't depend on it.
    auto parts = parseMultipartForm(contentType, body, error);
    if (!parts) return std::nullopt;
    Upload upload;
    upload.version = std::move(version);
    upload.contentType = std::string(contentType);
    upload.body = std::move(body);
    upload.parts = std::move(*parts);
    for (const FormPart& part : upload.parts) {
        // An empty file name still counts as one, so a part sent with filename="" is not a text
        // field. Parts with a file name that are not the first "file" remain in upload.parts
        // alone.
        if (!part.filename) {
            // emplace leaves an existing entry alone, which is what keeps the first of repeated
            // names.
            upload.fields.emplace(part.name, part.content);
        } else if (part.name == "file" && !upload.fileName) {
            upload.fileName = part.filename;
            upload.pictureContentType = part.contentType;
            upload.picture = part.content;
            upload.pictureSHA256 = platform::Digest::hexString(platform::Digest::sha256(part.content));
        }
    }
    return upload;
}

std::string formatUpload(const Upload& upload) {
    std::ostringstream out;
    out << "upload:";
    // The map yields the fields in name order, not in the order sent. A field userName of ann
    // prints as: upload: userName="ann" no picture.
    for (const auto& [name, value] : upload.fields) out << " " << name << "=\"" << value << "\"";
    if (upload.fileName) {
        out << " picture \"" << *upload.fileName << "\" " << upload.picture.size() << " bytes sha256 "
            << upload.pictureSHA256;
    } else {
        out << " no picture";
    }
    return out.str();
}

}  // namespace devserver
