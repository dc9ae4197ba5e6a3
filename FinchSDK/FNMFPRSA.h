// FNMFPRSA: the public-key encryption of the device fingerprint. The key is
// taken from a DER certificate file: by default the resource "mfp" of type
// "cer" in the folder "FinchSDK.bundle/others" of the main bundle, which the
// SDK does not ship (its key pair is the Finch servers'); the application or
// a test supplies it, or names another file in pubKeyFilePath. Without a
// readable certificate there is no key and nothing is encrypted.
//
// Texts are encrypted as their UTF-8 bytes in chunks of (block size - 12)
// bytes, each chunk into one block of the key's size with PKCS #1 v1.5
// padding, the blocks joined. Errors of the encryption are in the domain
// kFNMFPRSAErrorDomain ("errorDomain") with the platform's cipher status
// (platform::CipherStatus) as the code.
//
// A plain object; use one per thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/core/Data.h"
#include "platform/core/Error.h"

namespace platform {
class PublicKey;
}

namespace finch {

inline constexpr const char* kFNMFPRSAErrorDomain = "errorDomain";

// Where the default certificate lies in the main bundle.
inline constexpr const char* kFNMFPRSACertificateName = "mfp";
inline constexpr const char* kFNMFPRSACertificateType = "cer";
inline constexpr const char* kFNMFPRSACertificateDirectory = "FinchSDK.bundle/others";

// The bytes of a chunk fewer than the key's block size.
inline constexpr size_t kFNMFPRSAChunkReserve = 12;

class FNMFPRSA {
public:
    // The default certificate.
    FNMFPRSA() = default;
    // The certificate file at the path; none: the default certificate.
    explicit FNMFPRSA(std::optional<std::string> pubKeyFilePath) : pubKeyFilePath(std::move(pubKeyFilePath)) {}

    // The certificate file; none: the default one of the main bundle.
    std::optional<std::string> pubKeyFilePath;

    // The key of the certificate file: the file is read, made a certificate,
    // put into a trust with the basic X.509 policy, the trust evaluated, and
    // the trust's key taken whatever its verdict (so a self-signed
    // certificate serves). nullptr when the file is missing or is not a
    // certificate, or the trust cannot be made.
    std::shared_ptr<platform::PublicKey> getPublicKey() const;

    // The text encrypted with the certificate's key, as Base64 text with
    // line breaks (fnsdk_base64EncodedString); none without a key or when the
    // encryption fails.
    std::optional<std::string> encrypt(const std::string& content) const;

    // The text's UTF-8 bytes encrypted chunk by chunk (see the file comment);
    // an empty text gives no blocks. None, with the error, for no key, a key
    // whose blocks hold no chunk, or a failed block.
    static std::optional<platform::Data> encrypt(const std::string& content,
                                                 const std::shared_ptr<const platform::PublicKey>& usingKey,
                                                 platform::Error* error = nullptr);
    // The inverse: the text's bytes in chunks of the block size, each
    // decrypted. A public key cannot undo its own encryption and the platform
    // offers no decryption with one, so any block answers
    // CipherStatus::Unimplemented; an empty text gives empty bytes; a
    // missing key or a length that is not a whole number of blocks is
    // CipherStatus::ParamError.
    static std::optional<platform::Data> decrypt(const std::string& content,
                                                 const std::shared_ptr<const platform::PublicKey>& usingKey,
                                                 platform::Error* error = nullptr);
};

}  // namespace finch
