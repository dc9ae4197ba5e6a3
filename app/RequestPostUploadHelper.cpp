/*
 * Builds a multipart form in memory, posts it and returns the reply, and also scales, encodes and
 * saves pictures. An upload runs in a fixed order: check the URL, load and encode the picture,
 * build the body, send, then check the status; the first step that fails ends it with none.
 * Uploading and saving share encodePicture, so both yield the same bytes for the same image. The
 * functions share constants but no state of their own.
 */
#include "app/RequestPostUploadHelper.h"

#include <algorithm>
#include <string_view>

#include "platform/core/Crypto.h"
#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/core/Text.h"
#include "platform/core/URL.h"
#include "platform/files/FileManager.h"
#include "platform/files/Sandbox.h"
#include "platform/graphics/BitmapContext.h"
#include "platform/net/URLConnection.h"
#include "platform/net/URLRequest.h"
#include "platform/net/URLResponse.h"

using namespace platform;

namespace tovaran {

namespace {

// "--" + the boundary: the line that opens every part.
std::string boundaryLine() { return std::string("--") + kUploadBoundary; }

bool holds(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Compares raw bytes by range, so zero bytes inside a picture don't end the search early.
bool holds(const Data& bytes, std::string_view part) {
    return std::search(bytes.begin(), bytes.end(), part.begin(), part.end()) != bytes.end();
}

// The picture's bytes: PNG, or JPEG at quality 1.0 when PNG gives nothing.
std::optional<Data> encodePicture(const std::shared_ptr<const Image>& image) {
    // Passing a missing image through as none lets callers test once, for an image that didn't
    // load and for one that can't be encoded.
    if (!image) return std::nullopt;
    if (auto png = PNGRepresentation(image)) return png;
    return JPEGRepresentation(image, 1.0);
}

// The form's body; none (logged) when a value, the file name or the picture
// holds the boundary line, which would cut the form short.
std::optional<Data> multipartBody(const Value::Dictionary& fields, const std::optional<Data>& picture,
                                  const std::string& fileName) {
    // The checks look for this line anywhere, not just at the start of a line, so they are
    // stricter than a form parser needs: the value "x--0xKhTmLbOuNdArYz" is refused too.
    const std::string line = boundaryLine();
    std::string text;
    for (const auto& [key, value] : fields) {
        const std::string valueText = value.description();
        if (holds(valueText, line)) {
            log("upload refused: a field value holds the form's boundary");
            return std::nullopt;
        }
        text += line + "\r\n";
        // The key is escaped because it stands between quotes: a"b is sent as a%22b. The value
        // below goes in unescaped, since only the boundary can end it.
        text += "Content-Disposition: form-data; name=\"" + platform::quotedHeaderParameterText(key) +
                "\"\r\n\r\n";
        text += valueText + "\r\n";
        log("添加字段的值==" + valueText);
    }
    if (picture) {
        // The encoded bytes are searched, not the file's, since these are what the body will
        // carry. Without a picture the file name isn't used, so it isn't checked either.
        if (holds(fileName, line) || holds(*picture, line)) {
            log("upload refused: the picture or its file name holds the form's boundary");
            return std::nullopt;
        }
        text += line + "\r\n";
        text += "Content-Disposition: form-data; name=\"file\"; filename=\"" +
                platform::quotedHeaderParameterText(fileName) + "\"\r\n";
        text += std::string("Content-Type: ") + kUploadPictureContentType + "\r\n\r\n";
    }
    // The part headers are gathered as text and the picture's bytes are appended untouched behind
    // them. The picture therefore has to be the last part: a field added after it would need its
    // text appended to body, not to text.
    Data body(text.begin(), text.end());
    if (picture) body.insert(body.end(), picture->begin(), picture->end());
    // After a picture the leading CR LF ends its data; it belongs to the delimiter and not to the
    // picture, so the bytes arrive unchanged.
    const std::string end = "\r\n" + line + "--";
    body.insert(body.end(), end.begin(), end.end());
    return body;
}

}  // namespace

std::optional<std::string> RequestPostUploadHelper::postRequestWithURL(const std::string& url,
                                                                       const Value::Dictionary& postParems,
                                                                       const std::optional<std::string>& picFilePath,
                                                                       const std::string& picFileName) {
    auto target = URL::create(url);
    if (!target) {
        log("upload refused: not a URL");
        return std::nullopt;
    }
    // Stays none when no path is given, and the form then carries the fields alone. A path that
    // yields no picture is refused instead of being treated the same way.
    std::optional<Data> picture;
    if (picFilePath) {
        // A file that isn't a picture would send a picture part without a
        // picture, which the server takes for an empty upload.
        picture = encodePicture(Image::imageWithContentsOfFile(*picFilePath));
        if (!picture) {
            log("upload refused: the picture file doesn't load as an image");
            return std::nullopt;
        }
    }
    auto body = multipartBody(postParems, picture, picFileName);
    if (!body) return std::nullopt;

    URLRequest request(target, URLRequestCachePolicy::ReloadIgnoringLocalCacheData, kUploadTimeout);
    request.HTTPMethod = "POST";
    request.setValue(std::string("multipart/form-data; boundary=") + kUploadBoundary, "Content-Type");
    // Counts the finished body in bytes, and must come before the next statement moves the body
    // away.
    request.setValue(std::to_string(body->size()), "Content-Length");
    request.setHTTPBody(std::move(*body));

    std::shared_ptr<const URLResponse> response;
    auto reply = URLConnection::sendSynchronousRequest(request, &response);
    if (!reply) return std::nullopt;
    // A response that isn't HTTP has no status to check and gives none, like a status outside the
    // range: 204 passes, 302 doesn't.
    auto http = std::dynamic_pointer_cast<const HTTPURLResponse>(response);
    if (!http || http->statusCode() < 200 || http->statusCode() > 299) return std::nullopt;
    std::string text = validUTF8(std::string(reply->begin(), reply->end()));
    log("返回结果=====" + text);
    return text;
}

std::shared_ptr<Image> RequestPostUploadHelper::imageWithImageSimple(const std::shared_ptr<Image>& image,
                                                                     Size scaledToSize) {
    if (!image) return nullptr;
    // A context that was begun must be ended on the same thread, or later drawing there would land
    // in it. When beginning fails there is nothing to end. The result has to be fetched before the
    // context ends.
    if (!beginImageContext(scaledToSize)) return nullptr;
    image->drawInRect({0, 0, scaledToSize.width, scaledToSize.height});
    auto scaled = imageFromCurrentImageContext();
    endImageContext();
    return scaled;
}

std::optional<std::string> RequestPostUploadHelper::saveImage(const std::shared_ptr<Image>& image,
                                                              const std::string& WithName) {
    auto data = encodePicture(image);
    if (!data) {
        log("===saveImage=== the image can't be encoded");
        return std::nullopt;
    }
    // The name is used as given. No extension is added or checked, and the bytes can be JPEG even
    // under a name ending in ".png".
    const std::string path = Sandbox::current()->documentsDirectory() + "/" + WithName;
    log("===fullPathToFile===" + path);
    // The path always holds the "/" added above, so rfind finds one. A name such as "pics/a.png"
    // is logged as "a.png".
    log("===FileName===" + path.substr(path.rfind('/') + 1));
    Error error;
    if (!FileManager::defaultManager().writeData(*data, path, false, &error)) {
        // A path to a file that isn't there would send callers on to upload
        // or show nothing.
        log("===saveImage=== write failed: " + error.description());
        return std::nullopt;
    }
    return path;
}

std::string RequestPostUploadHelper::generateUuidString() { return UUID().UUIDString(); }

}  // namespace tovaran
