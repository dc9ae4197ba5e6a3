// Authentication challenges of URL loads: the protection space a server
// guards, credentials, and the challenge a delegate answers. A TLS server's
// certificate chain reaches delegates as a challenge whose protection space
// uses the server-trust authentication method and carries the ServerTrust.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/Error.h"
#include "platform/net/ServerTrust.h"

namespace platform {

// A forward declaration is enough here, since challenges only hold the response through a
// shared_ptr. Code that looks inside failureResponse() has to include URLResponse.h itself.
class URLResponse;

// Authentication methods.
inline constexpr const char* kURLAuthenticationMethodDefault = "URLAuthenticationMethodDefault";
inline constexpr const char* kURLAuthenticationMethodHTTPBasic = "URLAuthenticationMethodHTTPBasic";
inline constexpr const char* kURLAuthenticationMethodHTTPDigest = "URLAuthenticationMethodHTTPDigest";
inline constexpr const char* kURLAuthenticationMethodClientCertificate = "URLAuthenticationMethodClientCertificate";
inline constexpr const char* kURLAuthenticationMethodServerTrust = "URLAuthenticationMethodServerTrust";

// Protocols of protection spaces.
inline constexpr const char* kURLProtectionSpaceHTTP = "http";
inline constexpr const char* kURLProtectionSpaceHTTPS = "https";

// Fixed once built: there are no setters, and challenges hold it as a shared_ptr to const, so a
// space can be handed between threads and kept by a delegate without copying.
class URLProtectionSpace {
public:
    // Keeps its arguments as given and derives nothing from them. Whoever builds a space for the
    // server-trust method passes the trust along with it; for the other methods the default leaves
    // it nullptr.
    URLProtectionSpace(std::string host, int64_t port, std::optional<std::string> protocol,
                       std::optional<std::string> realm, std::string authenticationMethod,
                       std::shared_ptr<ServerTrust> serverTrust = nullptr)
        : host_(std::move(host)),
          port_(port),
          protocol_(std::move(protocol)),
          realm_(std::move(realm)),
          method_(std::move(authenticationMethod)),
          serverTrust_(std::move(serverTrust)) {}

    const std::string& host() const { return host_; }
    int64_t port() const { return port_; }
    const std::optional<std::string>& protocol() const { return protocol_; }
    const std::optional<std::string>& realm() const { return realm_; }
    const std::string& authenticationMethod() const { return method_; }
    // Compares the text exactly: "https" gives true, while "http", "HTTPS" and an absent protocol
    // give false. The optional is tested first because reading an empty one is undefined.
    bool receivesCredentialSecurely() const { return protocol_ && *protocol_ == kURLProtectionSpaceHTTPS; }
    // The server's trust, for the server-trust method; nullptr otherwise.
    const std::shared_ptr<ServerTrust>& serverTrust() const { return serverTrust_; }

private:
    std::string host_;
    int64_t port_;
    std::optional<std::string> protocol_, realm_;
    std::string method_;
    std::shared_ptr<ServerTrust> serverTrust_;
};

enum class URLCredentialPersistence : uint64_t { None = 0, ForSession = 1, Permanent = 2, Synchronizable = 3 };

// Holds either a server's trust or a user with a password, depending on the factory that made it;
// the fields of the other kind stay empty. Receivers tell the two apart by testing serverTrust()
// and user(). There are no setters, so a credential does not change after its factory returns it.
class URLCredential {
public:
    // Accepts a server's trust.
    static std::shared_ptr<URLCredential> credentialForTrust(std::shared_ptr<ServerTrust> trust);
    // The result has a null serverTrust(), so a URLConnection challenge answered with it gets
    // default handling rather than acceptance.
    static std::shared_ptr<URLCredential> credentialWithUser(std::string user, std::string password,
                                                             URLCredentialPersistence persistence);

    const std::optional<std::string>& user() const { return user_; }
    const std::optional<std::string>& password() const { return password_; }
    // Tells an empty password from a missing one: credentialWithUser("ann", "", ...) gives true
    // here, a credential made for a trust gives false.
    bool hasPassword() const { return password_.has_value(); }
    const std::shared_ptr<ServerTrust>& serverTrust() const { return trust_; }
    URLCredentialPersistence persistence() const { return persistence_; }

private:
    std::optional<std::string> user_, password_;
    std::shared_ptr<ServerTrust> trust_;
    // Applies to a credential made without a factory; both factories overwrite it.
    URLCredentialPersistence persistence_ = URLCredentialPersistence::None;
};

// Declared ahead because the two classes refer to each other: the sender's methods take a
// challenge, and a challenge holds its sender.
class URLAuthenticationChallenge;

// The answers to a connection's challenge. The first answer counts; later
// ones are ignored.
class URLAuthenticationChallengeSender {
public:
    virtual ~URLAuthenticationChallengeSender() = default;
    // The credential may be null, so an implementation has to test it before use. URLConnection's
    // sender accepts the server when the credential carries a trust and otherwise falls back to
    // default handling.
    virtual void useCredential(const std::shared_ptr<URLCredential>& credential,
                               const URLAuthenticationChallenge& challenge) = 0;
    virtual void continueWithoutCredentialForAuthenticationChallenge(const URLAuthenticationChallenge& challenge) = 0;
    virtual void cancelAuthenticationChallenge(const URLAuthenticationChallenge& challenge) = 0;
    virtual void performDefaultHandlingForAuthenticationChallenge(const URLAuthenticationChallenge& challenge) = 0;
    // URLConnection's sender does not go on to another protection space: it fails the load with
    // ServerCertificateUntrusted, where cancelling fails it with UserCancelledAuthentication.
    virtual void rejectProtectionSpaceAndContinueWithChallenge(const URLAuthenticationChallenge& challenge) = 0;
};

// A snapshot of one question to the delegate. It shares ownership of its sender, so a delegate may
// keep the challenge and answer after its callback has returned.
class URLAuthenticationChallenge {
public:
    // Only the space and the sender are filled in by URLConnection: it passes no proposed
    // credential, a failure count of 0, no failure response and no error. Delegates must therefore
    // expect null from those accessors.
    URLAuthenticationChallenge(std::shared_ptr<const URLProtectionSpace> protectionSpace,
                               std::shared_ptr<URLCredential> proposedCredential, int64_t previousFailureCount,
                               std::shared_ptr<const URLResponse> failureResponse, std::optional<Error> error,
                               std::shared_ptr<URLAuthenticationChallengeSender> sender)
        : space_(std::move(protectionSpace)),
          proposed_(std::move(proposedCredential)),
          failures_(previousFailureCount),
          failureResponse_(std::move(failureResponse)),
          error_(std::move(error)),
          sender_(std::move(sender)) {}

    const std::shared_ptr<const URLProtectionSpace>& protectionSpace() const { return space_; }
    const std::shared_ptr<URLCredential>& proposedCredential() const { return proposed_; }
    int64_t previousFailureCount() const { return failures_; }
    const std::shared_ptr<const URLResponse>& failureResponse() const { return failureResponse_; }
    const std::optional<Error>& error() const { return error_; }
    // Where a connection's delegate sends its answer (sessions answer through
    // their completion handler instead; their challenges have a sender too).
    const std::shared_ptr<URLAuthenticationChallengeSender>& sender() const { return sender_; }

private:
    std::shared_ptr<const URLProtectionSpace> space_;
    std::shared_ptr<URLCredential> proposed_;
    int64_t failures_;
    std::shared_ptr<const URLResponse> failureResponse_;
    std::optional<Error> error_;
    std::shared_ptr<URLAuthenticationChallengeSender> sender_;
};

// A session delegate's answer to a challenge.
enum class URLSessionAuthChallengeDisposition : int64_t {
    UseCredential = 0,
    PerformDefaultHandling = 1,
    CancelAuthenticationChallenge = 2,
    RejectProtectionSpace = 3,
};

// Stays inline because the header is included in many source files. As a static member it may set
// the private fields directly, which replaces a constructor for each kind.
inline std::shared_ptr<URLCredential> URLCredential::credentialForTrust(std::shared_ptr<ServerTrust> trust) {
    // make_shared needs a public default constructor, so the implicit one must stay available if
    // constructors are ever added.
    auto c = std::make_shared<URLCredential>();
    c->trust_ = std::move(trust);
    c->persistence_ = URLCredentialPersistence::ForSession;
    return c;
}

inline std::shared_ptr<URLCredential> URLCredential::credentialWithUser(std::string user, std::string password,
                                                                        URLCredentialPersistence persistence) {
    auto c = std::make_shared<URLCredential>();
    c->user_ = std::move(user);
    c->password_ = std::move(password);
    c->persistence_ = persistence;
    return c;
}

}  // namespace platform
