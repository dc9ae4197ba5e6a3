// The platform's error object: a domain, an integer code and a dictionary of
// details. Failures are reported with it, never thrown.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/core/Value.h"

namespace platform {

// Error domains.
inline constexpr const char* kURLErrorDomain = "URLErrorDomain";
inline constexpr const char* kPOSIXErrorDomain = "POSIXErrorDomain";
inline constexpr const char* kFoundationErrorDomain = "FoundationErrorDomain";
inline constexpr const char* kOSStatusErrorDomain = "OSStatusErrorDomain";

// Well-known detail keys.
inline constexpr const char* kLocalizedDescriptionKey = "LocalizedDescription";
inline constexpr const char* kLocalizedFailureReasonErrorKey = "LocalizedFailureReason";
inline constexpr const char* kURLErrorFailingURLErrorKey = "URLErrorFailingURLKey";
inline constexpr const char* kURLErrorFailingURLStringErrorKey = "URLErrorFailingURLStringKey";
inline constexpr const char* kUnderlyingErrorKey = "UnderlyingError";
inline constexpr const char* kFilePathErrorKey = "FilePath";
// Position of a parse failure (byte offset) in JSON and property-list errors.
inline constexpr const char* kErrorOffsetKey = "ErrorOffset";

// Codes of the URL error domain.
namespace URLError {
inline constexpr int64_t Unknown = -1;
inline constexpr int64_t Cancelled = -999;
inline constexpr int64_t BadURL = -1000;
inline constexpr int64_t TimedOut = -1001;
inline constexpr int64_t UnsupportedURL = -1002;
inline constexpr int64_t CannotFindHost = -1003;
inline constexpr int64_t CannotConnectToHost = -1004;
inline constexpr int64_t NetworkConnectionLost = -1005;
inline constexpr int64_t DNSLookupFailed = -1006;
inline constexpr int64_t HTTPTooManyRedirects = -1007;
inline constexpr int64_t ResourceUnavailable = -1008;
inline constexpr int64_t NotConnectedToInternet = -1009;
inline constexpr int64_t RedirectToNonExistentLocation = -1010;
inline constexpr int64_t BadServerResponse = -1011;
inline constexpr int64_t UserCancelledAuthentication = -1012;
inline constexpr int64_t UserAuthenticationRequired = -1013;
inline constexpr int64_t ZeroByteResource = -1014;
inline constexpr int64_t CannotDecodeRawData = -1015;
inline constexpr int64_t CannotDecodeContentData = -1016;
inline constexpr int64_t CannotParseResponse = -1017;
inline constexpr int64_t FileDoesNotExist = -1100;
inline constexpr int64_t FileIsDirectory = -1101;
inline constexpr int64_t NoPermissionsToReadFile = -1102;
inline constexpr int64_t DataLengthExceedsMaximum = -1103;
inline constexpr int64_t SecureConnectionFailed = -1200;
inline constexpr int64_t ServerCertificateHasBadDate = -1201;
inline constexpr int64_t ServerCertificateUntrusted = -1202;
inline constexpr int64_t ServerCertificateHasUnknownRoot = -1203;
inline constexpr int64_t ServerCertificateNotYetValid = -1204;
inline constexpr int64_t ClientCertificateRejected = -1205;
inline constexpr int64_t CannotCreateFile = -3000;
inline constexpr int64_t CannotOpenFile = -3001;
inline constexpr int64_t CannotWriteToFile = -3003;
}  // namespace URLError

// Codes of the foundation error domain used by the stand-in.
namespace FoundationError {
inline constexpr int64_t FileNoSuchFile = 4;
inline constexpr int64_t FileReadUnknown = 256;
inline constexpr int64_t FileReadNoSuchFile = 260;
inline constexpr int64_t FileReadCorruptFile = 259;
inline constexpr int64_t FileWriteUnknown = 512;
inline constexpr int64_t FileWriteFileExists = 516;
inline constexpr int64_t KeyValueValidation = 1024;
inline constexpr int64_t Formatting = 2048;
inline constexpr int64_t PropertyListReadCorrupt = 3840;
inline constexpr int64_t PropertyListReadUnknownVersion = 3841;
inline constexpr int64_t PropertyListReadStream = 3842;
inline constexpr int64_t PropertyListWriteStream = 3851;
inline constexpr int64_t PropertyListWriteInvalid = 3852;
inline constexpr int64_t Coder = 4864;
inline constexpr int64_t CoderReadCorrupt = 4864;
inline constexpr int64_t CoderValueNotFound = 4865;
inline constexpr int64_t CoderInvalidValue = 4866;
}  // namespace FoundationError

struct Error {
    std::string domain;
    int64_t code = 0;
    // Details that are property-list values (texts, numbers, URLs as strings).
    Value::Dictionary userInfo;
    // The error that caused this one, if any (the detail under kUnderlyingErrorKey).
    std::shared_ptr<const Error> underlyingError;
    // Details that are objects of the caller's own (a response, say), by key.
    std::map<std::string, std::any> objects;

    Error() = default;
    Error(std::string domain, int64_t code, Value::Dictionary userInfo = {})
        : domain(std::move(domain)), code(code), userInfo(std::move(userInfo)) {}
    // An error with a localized description.
    static Error make(std::string domain, int64_t code, std::string localizedDescription);

    // The text under kLocalizedDescriptionKey, else a generated one
    // ("The operation couldn't be completed. (<domain> error <code>.)").
    std::string localizedDescription() const;
    std::string localizedFailureReason() const;  // empty when none
    // "Error Domain=<domain> Code=<code> \"<description>\" UserInfo={...}";
    // the underlying error's own description stands, unquoted, under
    // "UnderlyingError" in the details, so a chain's text grows linearly.
    std::string description() const;

    bool is(std::string_view d, int64_t c) const { return domain == d && code == c; }
};

}  // namespace platform
