// The development server's picture upload: a multipart/form-data POST to
// "<base>shopSellerAction!fitmentShopDouble.do" with text fields (the
// seller's "userName") and one picture in the part named "file".
//
// The form is read as the client writes it and as RFC 2046 allows: the body
// is taken whole (a preamble before the first delimiter, including the bare
// CR LF of a form with no parts, is skipped), each delimiter is CR LF, "--"
// and the boundary, the close delimiter may end the body with no line break,
// and a part's "Content-Type" text is kept as it came, whatever it says. A
// name or file name is the text between its quotes, as sent (the client
// writes a quote, CR and LF as %22, %0D and %0A). A form that doesn't read
// is answered 400 and not kept.
//
// Thread-safe: pure functions.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace devserver {

// The upload's path after the base.
inline constexpr std::string_view kPictureUpload = "shopSellerAction!fitmentShopDouble.do";

// One part of a form.
struct FormPart {
    std::string name;
    std::optional<std::string> filename;  // none: a text field
    std::string contentType;              // the part's "Content-Type" as sent; empty without one
    std::string content;
};

// One upload as received and read.
struct Upload {
    std::string version;      // the version segment asked
    std::string contentType;  // the request's "Content-Type"
    std::string body;         // the body as received, byte for byte
    std::vector<FormPart> parts;
    // The text fields by name (the first of repeated names).
    std::map<std::string, std::string> fields;
    // The first part named "file" with a file name: the picture.
    std::optional<std::string> fileName;
    std::string pictureContentType;
    std::string picture;
    std::string pictureSHA256;  // 64 lower-case hexadecimal digits; empty without a picture
};

// The parts of a multipart/form-data body under that "Content-Type"; none,
// with the reason, when the type names no boundary or the body doesn't read.
std::optional<std::vector<FormPart>> parseMultipartForm(std::string_view contentType, std::string_view body,
                                                        std::string* error = nullptr);

// The upload read from a request; none, with the reason, when the form doesn't read.
std::optional<Upload> readUpload(std::string_view contentType, std::string body, std::string version,
                                 std::string* error = nullptr);

// One line for the log: the fields, and the picture's file name, size and
// SHA-256 digest.
std::string formatUpload(const Upload& upload);

}  // namespace devserver
