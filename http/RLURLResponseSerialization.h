// Response serializers: they check an HTTP response's status code and content
// type and turn its body into an object.
//
//   RLHTTPResponseSerializer          status 200-299, any type; the body bytes
//   RLJSONResponseSerializer          JSON types; the parsed value
//   RLXMLParserResponseSerializer     XML types; an XML parser on the body (not run)
//   RLPropertyListResponseSerializer  "application/x-plist"; the parsed property list
//   RLImageResponseSerializer         image types; the decoded image, inflated
//   RLCompoundResponseSerializer      the first of its members that yields an object
//
// What a serializer answers (std::any, empty for none):
//   the base class (and a compound whose members yield nothing): platform::Data;
//   JSON and property lists: platform::Value;
//   XML: std::shared_ptr<platform::XMLParser>; images: std::shared_ptr<platform::Image>.
//
// Errors (domain RLURLResponseSerializationErrorDomain): an unacceptable
// content type with a body is -1016 (cannot decode content data), and the
// subclasses then answer none; an unacceptable status code is -1011 (bad
// server response), and the body is still returned or parsed, so callers take
// the presence of an error as failure. Parse errors of the readers are passed
// on with the validation error as their underlying error. The response is in
// the error's objects under RLNetworkingOperationFailingURLResponseErrorKey
// (a std::shared_ptr<const platform::URLResponse>), the body in its details
// under RLNetworkingOperationFailingURLResponseDataErrorKey.
//
// Error out-parameters are std::optional<platform::Error>*: a serializer may
// store "no error" there, and the compound serializer reads what the caller
// put there before.
//
// Threads: serializers hold only settings; one may be used from any queue at
// once as long as nobody changes its settings meanwhile.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/core/Data.h"
#include "platform/core/Error.h"
#include "platform/core/KeyedArchive.h"
#include "platform/core/PropertyList.h"
#include "platform/core/Value.h"

namespace platform {
class URLResponse;
class HTTPURLResponse;
class Image;
class XMLParser;
}  // namespace platform

namespace relay {

inline constexpr const char* RLURLResponseSerializationErrorDomain = "org.relaykit.error.serialization.response";
// Error keys: the response (an object of the error) and the body bytes (a detail).
inline constexpr const char* RLNetworkingOperationFailingURLResponseErrorKey =
    "org.relaykit.serialization.response.error.response";
inline constexpr const char* RLNetworkingOperationFailingURLResponseDataErrorKey =
    "org.relaykit.serialization.response.error.data";

// The error with the earlier error as its underlying error: when either is
// none the other; when the error already has an underlying error, the error
// unchanged; else a copy of it with the earlier error underneath.
std::optional<platform::Error> RLChainUnderlyingError(const std::optional<platform::Error>& error,
                                                      const std::optional<platform::Error>& underlyingError);
// Whether the error, or one of its underlying errors, is `code` in the
// response-serialization domain.
bool RLErrorChainHasCode(const std::optional<platform::Error>& error, int64_t code);

// Containers nested deeper than this are refused by the null-value removal
// (the JSON reader's own bound).
inline constexpr size_t RLJSONMaxNestingDepth = 512;

// The JSON value without null dictionary values: dictionaries lose every key
// whose value is null, arrays keep their elements (nulls too), containers are
// processed level by level, other values stay as they are. Containers come
// back marked mutable when the reading options ask for mutable containers.
// nullopt when containers are nested deeper than RLJSONMaxNestingDepth.
std::optional<platform::Value> RLJSONObjectByRemovingKeysWithNullValues(const platform::Value& JSONObject,
                                                                        uint64_t readingOptions);

// The serializer protocol: one response and its body in, an object out.
class RLURLResponseSerialization : public platform::Coding {
public:
    // The object for the body (see the table above; empty for none). `data`
    // is the body, nullptr when there was none. On failure, and wherever the
    // class says, the error (or none) is stored in *error when given.
    virtual std::any responseObjectForResponse(const std::shared_ptr<const platform::URLResponse>& response,
                                               const platform::Data* data,
                                               std::optional<platform::Error>* error = nullptr) const = 0;
};

class RLHTTPResponseSerializer : public RLURLResponseSerialization {
public:
    RLHTTPResponseSerializer();
    static std::shared_ptr<RLHTTPResponseSerializer> serializer();

    // The text encoding (a platform::StringEncoding number) of subclasses that
    // read text when the response names no character set they can read.
    uint64_t stringEncoding;
    // nullopt: any status; initially 200 to 299.
    std::optional<std::set<int64_t>> acceptableStatusCodes;
    // MIME types; nullopt (the initial setting here): any type.
    std::optional<std::set<std::string>> acceptableContentTypes;

    // Whether the response is acceptable. Only HTTP responses are checked
    // (anything else, or none, is valid). When it is not, *error (when given)
    // gets the validation error, or none when there is nothing to report (an
    // unacceptable content type with an empty body).
    bool validateResponse(const std::shared_ptr<const platform::URLResponse>& response, const platform::Data* data,
                          std::optional<platform::Error>* error = nullptr) const;

    // Validates (the error goes to *error) and returns the body whatever the
    // outcome.
    std::any responseObjectForResponse(const std::shared_ptr<const platform::URLResponse>& response,
                                       const platform::Data* data,
                                       std::optional<platform::Error>* error = nullptr) const override;

    // A new serializer of the receiver's class with its settings.
    virtual std::shared_ptr<RLHTTPResponseSerializer> copy() const;

    void encodeWithCoder(platform::KeyedArchiver& coder) const override;
    static std::shared_ptr<RLHTTPResponseSerializer> createWithCoder(platform::KeyedUnarchiver& coder);
    static bool supportsSecureCoding() { return true; }

protected:
    // Replaces the settings by those in the archive; false when it is corrupt
    // (the coder then holds the error).
    bool decodeSettings(platform::KeyedUnarchiver& coder);
    void copySettingsTo(RLHTTPResponseSerializer& other) const;
    // The subclass pattern: validates, and says whether to parse on (false:
    // answer none). The validation error, if any, is in *validationError.
    bool validateForParsing(const std::shared_ptr<const platform::URLResponse>& response, const platform::Data* data,
                            std::optional<platform::Error>* error,
                            std::optional<platform::Error>& validationError) const;
};

class RLJSONResponseSerializer : public RLHTTPResponseSerializer {
public:
    RLJSONResponseSerializer();
    static std::shared_ptr<RLJSONResponseSerializer> serializer();
    static std::shared_ptr<RLJSONResponseSerializer> serializerWithReadingOptions(uint64_t readingOptions);

    // JSON reading options as the platform numbers them (platform::JSONReadingOptions).
    uint64_t readingOptions = 0;
    bool removesKeysWithNullValues = false;

    std::any responseObjectForResponse(const std::shared_ptr<const platform::URLResponse>& response,
                                       const platform::Data* data,
                                       std::optional<platform::Error>* error = nullptr) const override;
    std::shared_ptr<RLHTTPResponseSerializer> copy() const override;
    void encodeWithCoder(platform::KeyedArchiver& coder) const override;
    static std::shared_ptr<RLJSONResponseSerializer> createWithCoder(platform::KeyedUnarchiver& coder);
    static bool supportsSecureCoding() { return true; }
};

class RLXMLParserResponseSerializer : public RLHTTPResponseSerializer {
public:
    RLXMLParserResponseSerializer();
    static std::shared_ptr<RLXMLParserResponseSerializer> serializer();

    std::any responseObjectForResponse(const std::shared_ptr<const platform::URLResponse>& response,
                                       const platform::Data* data,
                                       std::optional<platform::Error>* error = nullptr) const override;
    std::shared_ptr<RLHTTPResponseSerializer> copy() const override;
    static std::shared_ptr<RLXMLParserResponseSerializer> createWithCoder(platform::KeyedUnarchiver& coder);
    static bool supportsSecureCoding() { return true; }
};

class RLPropertyListResponseSerializer : public RLHTTPResponseSerializer {
public:
    RLPropertyListResponseSerializer();
    static std::shared_ptr<RLPropertyListResponseSerializer> serializer();
    static std::shared_ptr<RLPropertyListResponseSerializer> serializerWithFormat(platform::PropertyListFormat format,
                                                                                  uint64_t readOptions);

    // Kept and archived; the reader detects the format itself.
    platform::PropertyListFormat format = platform::PropertyListFormat::XML;
    uint64_t readOptions = 0;

    std::any responseObjectForResponse(const std::shared_ptr<const platform::URLResponse>& response,
                                       const platform::Data* data,
                                       std::optional<platform::Error>* error = nullptr) const override;
    std::shared_ptr<RLHTTPResponseSerializer> copy() const override;
    void encodeWithCoder(platform::KeyedArchiver& coder) const override;
    static std::shared_ptr<RLPropertyListResponseSerializer> createWithCoder(platform::KeyedUnarchiver& coder);
    static bool supportsSecureCoding() { return true; }
};

// Images are decoded here, off the main thread, and, unless
// automaticallyInflatesResponseImage is off, redrawn into a bitmap of their
// own (inflated) so that showing them costs nothing more; bitmaps above
// 1024 x 1024 pixels or 8 bits per component are left as decoded. A body
// that is not an image gives the decoder's error.
class RLImageResponseSerializer : public RLHTTPResponseSerializer {
public:
    RLImageResponseSerializer();
    static std::shared_ptr<RLImageResponseSerializer> serializer();

    // Initially the main screen's scale; 0, less or not finite counts as 1.
    double imageScale;
    bool automaticallyInflatesResponseImage = true;

    std::any responseObjectForResponse(const std::shared_ptr<const platform::URLResponse>& response,
                                       const platform::Data* data,
                                       std::optional<platform::Error>* error = nullptr) const override;
    std::shared_ptr<RLHTTPResponseSerializer> copy() const override;
    void encodeWithCoder(platform::KeyedArchiver& coder) const override;
    static std::shared_ptr<RLImageResponseSerializer> createWithCoder(platform::KeyedUnarchiver& coder);
    static bool supportsSecureCoding() { return true; }
};

class RLCompoundResponseSerializer : public RLHTTPResponseSerializer {
public:
    RLCompoundResponseSerializer() = default;
    static std::shared_ptr<RLCompoundResponseSerializer> serializer();
    static std::shared_ptr<RLCompoundResponseSerializer> compoundSerializerWithResponseSerializers(
        std::vector<std::shared_ptr<RLHTTPResponseSerializer>> responseSerializers);

    // Asked in order; null entries are passed over.
    std::vector<std::shared_ptr<RLHTTPResponseSerializer>> responseSerializers;

    // The first member's object and its error (with what *error held before
    // attached underneath); without one, what the base class answers.
    std::any responseObjectForResponse(const std::shared_ptr<const platform::URLResponse>& response,
                                       const platform::Data* data,
                                       std::optional<platform::Error>* error = nullptr) const override;
    // The copy holds copies of the members.
    std::shared_ptr<RLHTTPResponseSerializer> copy() const override;
    void encodeWithCoder(platform::KeyedArchiver& coder) const override;
    static std::shared_ptr<RLCompoundResponseSerializer> createWithCoder(platform::KeyedUnarchiver& coder);
    static bool supportsSecureCoding() { return true; }
};

}  // namespace relay
