/*
 * Turns text into Base64 ciphertext under a certificate's public key. The member encrypt obtains
 * the key through getPublicKey, hands the chunking to the static encrypt and then encodes the
 * joined blocks. The static functions keep no state and report failure through an optional error,
 * whereas the member functions answer only with an empty result. The one piece of state is the
 * file path, which is consulted afresh on each call.
 */
#include "FinchSDK/FNMFPRSA.h"

#include "FinchSDK/FNSDKBase64.h"
#include "FinchSDK/internal/FNSDKDebugLog.h"
#include "platform/core/Crypto.h"
#include "platform/core/Files.h"
#include "platform/files/Bundle.h"
#include "platform/net/ServerTrust.h"

namespace finch {

namespace {

// A null error pointer means the caller does not want the reason, so the description is dropped.
void failCipher(platform::Error* error, int64_t status, std::string description) {
    if (error) *error = platform::Error::make(kFNMFPRSAErrorDomain, status, std::move(description));
}

std::optional<std::string> defaultCertificatePath() {
    auto bundle = platform::Bundle::main();
    if (!bundle) return std::nullopt;
    return bundle->pathForResource(kFNMFPRSACertificateName, kFNMFPRSACertificateType,
                                   kFNMFPRSACertificateDirectory);
}

}  // namespace

std::shared_ptr<platform::PublicKey> FNMFPRSA::getPublicKey() const {
    // A path that is set wins outright: if that file cannot be read, there is no fallback to the
    // default certificate.
    const auto path = pubKeyFilePath ? pubKeyFilePath : defaultCertificatePath();
    if (!path) return nullptr;
    const auto bytes = platform::readFile(*path);
    if (!bytes) return nullptr;
    auto certificate = platform::Certificate::createWithData(*bytes);
    if (!certificate) return nullptr;
    auto trust = platform::ServerTrust::create({certificate}, {platform::TrustPolicy::basicX509()});
    if (!trust) return nullptr;
    // The verdict does not matter: the key is wanted, not the chain.
    platform::TrustResultType result = platform::TrustResultType::Invalid;
    trust->evaluate(&result);
    return trust->copyPublicKey();
}

std::optional<std::string> FNMFPRSA::encrypt(const std::string& content) const {
    // The key is not cached, so the certificate file is read again for each text and a changed
    // pubKeyFilePath counts from the next call.
    auto key = getPublicKey();
    if (!key) {
        FNSDKDebugLog("FNMFPRSA: no public key, nothing encrypted");
        return std::nullopt;
    }
    // No error pointer is passed, so a caller who needs the status code must use the static
    // overload.
    auto encrypted = encrypt(content, key);
    if (!encrypted) return std::nullopt;
    return fnsdk_base64EncodedString(*encrypted);
}

std::optional<platform::Data> FNMFPRSA::encrypt(const std::string& content,
                                                const std::shared_ptr<const platform::PublicKey>& usingKey,
                                                platform::Error* error) {
    if (!usingKey) {
        failCipher(error, platform::CipherStatus::ParamError, "No key to encrypt with.");
        return std::nullopt;
    }
    const size_t blockSize = usingKey->blockSize();
    // Guards the unsigned subtraction below: a block size of 12 would give chunks of 0 bytes, and
    // 11 would wrap to a huge size.
    if (blockSize <= kFNMFPRSAChunkReserve) {
        failCipher(error, platform::CipherStatus::ParamError, "The key's blocks hold no chunk.");
        return std::nullopt;
    }
    const platform::Data plain(content.begin(), content.end());
    platform::Error status;
    // With a 2048-bit key the block is 256 bytes and a chunk 244, so 500 bytes split into 244, 244
    // and 12 and give three blocks, 768 bytes. PKCS #1 v1.5 padding takes at least 11 bytes of a
    // block, so the reserve of 12 leaves room for it.
    auto encrypted = usingKey->encryptInChunks(plain, blockSize - kFNMFPRSAChunkReserve, &status);
    if (!encrypted) {
        // The platform's code and user info are kept and only the domain is replaced, so callers
        // see one domain for all failures.
        if (error) *error = platform::Error(kFNMFPRSAErrorDomain, status.code, status.userInfo);
        return std::nullopt;
    }
    return encrypted;
}

std::optional<platform::Data> FNMFPRSA::decrypt(const std::string& content,
                                                const std::shared_ptr<const platform::PublicKey>& usingKey,
                                                platform::Error* error) {
    // The order matters: the null and zero tests come before the remainder, which would otherwise
    // dereference null or divide by zero. An empty text passes, as 0 is a multiple of any block
    // size, but it still needs a key.
    if (!usingKey || usingKey->blockSize() == 0 || content.size() % usingKey->blockSize() != 0) {
        failCipher(error, platform::CipherStatus::ParamError, "The text is not a whole number of the key's blocks.");
        return std::nullopt;
    }
    if (content.empty()) return platform::Data{};
    failCipher(error, platform::CipherStatus::Unimplemented, "A public key does not decrypt.");
    return std::nullopt;
}

}  // namespace finch
