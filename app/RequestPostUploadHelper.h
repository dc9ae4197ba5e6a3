// Uploads form fields and one picture as a hand-built multipart/form-data
// POST, scales and saves pictures, and makes unique names. Class operations
// only; it builds the body in memory and sends it synchronously through the
// platform's URL loading (not the HTTP layer).
//
// The body, with the fixed boundary kUploadBoundary ("\r\n" is CR LF):
//   for each field, in the dictionary's order:
//     "--<boundary>\r\n"
//     "Content-Disposition: form-data; name=\"<key>\"\r\n\r\n"
//     "<value's text>\r\n"
//   with a picture:
//     "--<boundary>\r\n"
//     "Content-Disposition: form-data; name=\"file\"; filename=\"<file name>\"\r\n"
//     "Content-Type: " kUploadPictureContentType "\r\n\r\n"
//     <the picture's PNG bytes, or JPEG at quality 1.0 when PNG gives nothing>
//   then "\r\n--<boundary>--", with no line break after it.
// Headers "Content-Type: multipart/form-data; boundary=<boundary>" and the
// body's "Content-Length"; cache ignored, 10 s time-out.
//
// Refusals (nothing is sent, the result is none, the reason is logged): a
// URL text that isn't a URL, a picture path that doesn't load as an image,
// and a field value, file name or picture that holds the boundary line (it
// would end its part early and corrupt the form). A double quote, CR or LF in
// a field name or the file name is written as %22, %0D or %0A, so a name
// can't leave its quotes.
//
// The upload blocks the calling thread until the reply or the time-out; any
// thread. The other operations draw with the calling thread's image context.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/core/Value.h"
#include "platform/graphics/Geometry.h"
#include "platform/graphics/Image.h"

namespace tovaran {

// The form's boundary.
inline constexpr const char* kUploadBoundary = "0xKhTmLbOuNdArY";
// The picture part's "Content-Type" text, as the server expects it.
inline constexpr const char* kUploadPictureContentType = "image/jpge,image/gif, image/jpeg, image/pjpeg, image/pjpeg";
// The upload's time-out, in seconds.
inline constexpr double kUploadTimeout = 10.0;

class RequestPostUploadHelper {
public:
    RequestPostUploadHelper() = delete;

    // Posts the fields and, when picFilePath is given, the picture of that
    // file under picFileName. The reply's text (UTF-8) for a status of 200 to
    // 299; none for any other status, a failed load or a refusal (above).
    static std::optional<std::string> postRequestWithURL(const std::string& url,
                                                         const platform::Value::Dictionary& postParems,
                                                         const std::optional<std::string>& picFilePath,
                                                         const std::string& picFileName);

    // The image drawn into a new context of exactly that size at scale 1
    // (proportions not kept); nullptr without an image or for an empty size.
    static std::shared_ptr<platform::Image> imageWithImageSimple(const std::shared_ptr<platform::Image>& image,
                                                                 platform::Size scaledToSize);

    // Writes the image (PNG, or JPEG at quality 1.0 when PNG gives nothing)
    // into the documents folder under the name, in place, and answers the
    // full path; none when it can't be encoded or written.
    static std::optional<std::string> saveImage(const std::shared_ptr<platform::Image>& image,
                                                const std::string& WithName);

    // A new UUID in its standard text form (upper-case hexadecimal with hyphens).
    static std::string generateUuidString();
};

}  // namespace tovaran
