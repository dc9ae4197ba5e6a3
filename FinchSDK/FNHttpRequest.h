// FNHttpRequest: the Finch SDK's own HTTP client. One object per request,
// started as soon as it is made: a GET with the parameters as its query, or
// a POST with them in the query and in a form body (multipart, with a
// multipart content type, when a parameter is an image or bytes). It answers
// either a delegate (FNHttpRequestDelegate), on the run loop of the thread
// that made it, or a completion closure on an operation queue (the main
// queue when none is given).
//
// The class factories sign the parameters (FNSignRequestParams: the install
// id "aid", "oauth_timestamp" and, with a token and a registered app key,
// the 7-character "oauth_sign"). The token factories add the token as
// "access_token", or, for a guest, put it into the shared cookie store as
// the cookie "SUB" of the Finch web domain (FinchHosts.h) instead.
// FNComposerHttpRequest is the unsigned variant that always sends a
// multipart body, with the SDK's user agent.
//
// Every request reloads from the network: the URL cache is neither asked
// nor given the response. Redirects are followed unchanged; time-out 180 s
// without progress, and as long for the whole request by the replaceable
// clock (however slowly a reply trickles in). A reply longer than its bound
// fails the request (URLErrorDomain, DataLengthExceedsMaximum) before it is
// collected: kFNAidMaxReplySize for the aid fetch (FNAidManager.h), else
// kFNHttpRequestMaxReplySize.
//
// Errors: a failed transfer passes the platform's error on. A request whose
// body would carry the multipart delimiter inside a value (and so forge
// parts), or whose image cannot be encoded, is refused before anything is
// sent, with an error of kFNHttpRequestErrorDomain; the refusal arrives as a
// failure like any other, never before the making call has returned. In the
// queue form a reply that parses as a dictionary holding "error" becomes an
// error (see connectOnQueue); the delegate form hands every body over as it
// is.
//
// Ownership: requests are always held by std::shared_ptr. A running
// delegate-form request keeps itself alive until its connection ends (the
// caller need not hold it); a queue-form request until its completion has
// run. The delegate is held weakly.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/core/Data.h"
#include "platform/core/Error.h"
#include "platform/core/URL.h"
#include "platform/core/Value.h"
#include "platform/net/URLRequest.h"
#include "platform/net/URLResponse.h"

namespace platform {
class Image;
class OperationQueue;
class URLConnection;
}  // namespace platform

namespace finch {

// One HTTP request of the Finch SDK.
class FNHttpRequest;
class FNImageObject;
class FinchUser;

// The results of the open-API operations that turn user dictionaries into
// FinchUser records (see the open-API groups of FNHttpRequest).
// A user list: the reply dictionary without "users", and the users made
// from the elements of its "users" array, in order (elements that are no
// dictionary, or make no user, are left out).
struct FNUserListResult {
    platform::Value::Dictionary reply;
    std::vector<std::shared_ptr<FinchUser>> users;
};
// An invitation's reply: the reply dictionary, with "sender" and "recipient"
// taken out into users where a user could be made from a dictionary there
// (an entry that makes no user stays in `reply` as it was parsed).
struct FNSenderRecipientResult {
    platform::Value::Dictionary reply;
    std::shared_ptr<FinchUser> sender;
    std::shared_ptr<FinchUser> recipient;
};

// What a request tells its delegate. Every method is optional: the request
// calls one only when the matching responds...() query says the delegate
// has it.
class FNHttpRequestDelegate {
public:
    virtual ~FNHttpRequestDelegate() = default;

    // The response header arrived.
    virtual void didReceiveResponse(const std::shared_ptr<FNHttpRequest>& request,
                                    const std::shared_ptr<const platform::URLResponse>& response) {
        (void)request;
        (void)response;
    }
    // The connection failed.
    virtual void didFailWithError(const std::shared_ptr<FNHttpRequest>& request, const platform::Error& error) {
        (void)request;
        (void)error;
    }
    // The body arrived, as UTF-8 text (none when it is not valid UTF-8).
    virtual void didFinishLoadingWithResult(const std::shared_ptr<FNHttpRequest>& request,
                                            const std::optional<std::string>& result) {
        (void)request;
        (void)result;
    }
    // The body arrived, as bytes (told before the text form).
    virtual void didFinishLoadingWithDataResult(const std::shared_ptr<FNHttpRequest>& request,
                                                const platform::Data& result) {
        (void)request;
        (void)result;
    }
    // Declared for redirects; requests never send it.
    virtual void didReciveRedirectResponseWithURI(const std::shared_ptr<FNHttpRequest>& request,
                                                  const std::shared_ptr<const platform::URL>& uri) {
        (void)request;
        (void)uri;
    }

    // Whether this delegate implements the method (false unless overridden).
    virtual bool respondsToDidReceiveResponse() const { return false; }
    virtual bool respondsToDidFailWithError() const { return false; }
    virtual bool respondsToDidFinishLoadingWithResult() const { return false; }
    virtual bool respondsToDidFinishLoadingWithDataResult() const { return false; }
    virtual bool respondsToDidReciveRedirectResponseWithURI() const { return false; }
};

// The multipart boundary of every form body.
inline constexpr const char* kFNHttpRequestBoundary = "774acpmiupezejlfgoxt58xrgxhw444n27huoqawcpun5so";
// Seconds without progress after which a request fails.
inline constexpr double kFNHttpRequestTimeoutInterval = 180;
// Seconds a whole request may take, by the replaceable clock.
inline constexpr double kFNHttpRequestTotalTimeoutInterval = 180;
// The longest reply of the open API (user lists and statuses are JSON of
// some KiB) a request takes; a longer one fails the request.
inline constexpr int64_t kFNHttpRequestMaxReplySize = 1024 * 1024;

// The request's own refusals, before anything is sent.
inline constexpr const char* kFNHttpRequestErrorDomain = "FNHttpRequestErrorDomain";
// A parameter value holds the multipart delimiter ("--" and the boundary).
inline constexpr int64_t kFNHttpRequestErrorValueHoldsBoundary = 1;
// An image parameter could not be encoded as PNG.
inline constexpr int64_t kFNHttpRequestErrorImageNotEncoded = 2;
// The domain of a queue-form reply error whose "error" value is not a text.
inline constexpr const char* kFNHttpRequestReplyErrorDomain = "FNHttpRequestReplyErrorDomain";

// A parameter value: a text; or an image (sent as PNG) or bytes, which go
// only into a multipart body as a file part.
using FNHttpParamValue = std::variant<std::string, std::shared_ptr<const platform::Image>, platform::Data>;
// Parameters by key, enumerated in key order.
using FNHttpParams = std::map<std::string, FNHttpParamValue, std::less<>>;

class FNHttpRequest : public std::enable_shared_from_this<FNHttpRequest> {
public:
    // The completion of the queue form: the request, the parsed reply (none
    // when there is none or it is an error) and the error (none on success).
    using CompletionHandler = std::function<void(const std::shared_ptr<FNHttpRequest>& request,
                                                 const std::optional<platform::Value>& result,
                                                 const std::optional<platform::Error>& error)>;

    // The closures of the converting open-API operations.
    using UserListHandler = std::function<void(const std::shared_ptr<FNHttpRequest>& request,
                                               const std::optional<FNUserListResult>& result,
                                               const std::optional<platform::Error>& error)>;
    using UserHandler = std::function<void(const std::shared_ptr<FNHttpRequest>& request,
                                           const std::shared_ptr<FinchUser>& result,
                                           const std::optional<platform::Error>& error)>;
    using SenderRecipientHandler = std::function<void(const std::shared_ptr<FNHttpRequest>& request,
                                                      const std::optional<FNSenderRecipientResult>& result,
                                                      const std::optional<platform::Error>& error)>;

    struct Private {
        explicit Private() = default;
    };
    FNHttpRequest(Private) {}
    virtual ~FNHttpRequest();
    FNHttpRequest(const FNHttpRequest&) = delete;
    FNHttpRequest& operator=(const FNHttpRequest&) = delete;

    // The initialisers: a request with the fields set, started before it is
    // returned. The method is normalised: exactly "post" becomes "POST",
    // exactly "get" becomes "GET"; any other text is sent as it is (and only
    // "POST" carries a body). The parameters go out as they are (unsigned).
    // Delegate form (connect()).
    static std::shared_ptr<FNHttpRequest> create(const std::string& url, const std::string& httpMethod,
                                                 const FNHttpParams& params,
                                                 const std::shared_ptr<FNHttpRequestDelegate>& delegate,
                                                 const std::optional<std::string>& withTag);
    // Queue form (connectOnQueue()).
    static std::shared_ptr<FNHttpRequest> create(const std::string& url, const std::string& httpMethod,
                                                 const FNHttpParams& params,
                                                 const std::shared_ptr<platform::OperationQueue>& queue,
                                                 CompletionHandler withCompletionHandler);

    // Signed factories: FNSignRequestParams(params), then the initialiser.
    static std::shared_ptr<FNHttpRequest> requestWithURL(const std::string& url, const std::string& httpMethod,
                                                         const FNHttpParams& params,
                                                         const std::shared_ptr<FNHttpRequestDelegate>& delegate,
                                                         const std::optional<std::string>& withTag);
    static std::shared_ptr<FNHttpRequest> requestWithURL(const std::string& url, const std::string& httpMethod,
                                                         const FNHttpParams& params,
                                                         const std::shared_ptr<platform::OperationQueue>& queue,
                                                         CompletionHandler withCompletionHandler);
    // Token factories. No token counts as the empty text. Not a guest: every
    // "SUB" cookie of the Finch web domain is removed (cleanSubCookies) and
    // the token goes into a copy of the parameters as "access_token". A
    // guest: the parameters stay without the token, which is put into the
    // shared cookie store as the cookie "SUB" (domain: the Finch web host
    // with a leading dot, path "/", version 0). Then the signed factory.
    static std::shared_ptr<FNHttpRequest> requestWithAccessToken(
        const std::optional<std::string>& accessToken, const std::string& url, const std::string& httpMethod,
        const FNHttpParams& params, const std::shared_ptr<FNHttpRequestDelegate>& delegate,
        const std::optional<std::string>& withTag, bool isGuest = false);
    static std::shared_ptr<FNHttpRequest> requestWithAccessToken(
        const std::optional<std::string>& accessToken, const std::string& url, const std::string& httpMethod,
        const FNHttpParams& params, const std::shared_ptr<platform::OperationQueue>& queue,
        CompletionHandler withCompletionHandler, bool isGuest = false);

    // The request URL: the URL, "&" when it has a query already (else "?"),
    // then "key=value" pairs joined by "&" in key order, each text value
    // percent-escaped as a URL argument (UTF-8; only ASCII letters, digits
    // and "-._~" stay), keys as they are. Images and bytes are left out (for
    // a GET with the trace line "can not use GET to upload a file"). Used
    // for every method, so a POST carries its texts in the URL and the body.
    static std::string serializeURL(const std::string& url, const FNHttpParams& params,
                                    const std::string& httpMethod);
    // Removes from the shared cookie store every cookie named "SUB" whose
    // domain is the Finch web host (with or without a leading dot, in any
    // case).
    static void cleanSubCookies();

    // ---- The open API: ready-made signed queue-form requests (the queue:
    // nullptr for the main queue). Each copies the further parameters
    // (`andOtherProperties`), sets each named argument under its key when it
    // is given, starts requestWithURL's queue form on the open-API host
    // (FinchHosts.h; the upload and messages hosts where said) and hands the
    // closure the result, converted where said. A reply with "error" reaches
    // the closure as that error with no result, and no conversion runs.

    // FinchShare: statuses.
    // POST /2/statuses/repost.json: "access_token", "id", "status".
    static std::shared_ptr<FNHttpRequest> requestForRepostAStatus(
        const std::optional<std::string>& statusID, const std::optional<std::string>& repostText,
        const std::optional<std::string>& withAccessToken, const FNHttpParams& andOtherProperties,
        const std::shared_ptr<platform::OperationQueue>& queue, CompletionHandler withCompletionHandler);
    // GET /2/statuses/user_timeline/ids.json: "access_token", "uid".
    static std::shared_ptr<FNHttpRequest> requestForStatusIDsFromCurrentUser(
        const std::optional<std::string>& userID, const std::optional<std::string>& withAccessToken,
        const FNHttpParams& andOtherProperties, const std::shared_ptr<platform::OperationQueue>& queue,
        CompletionHandler withCompletionHandler);
    // POST /2/statuses/update.json ("status"); with a picture URL
    // /2/statuses/upload_url_text.json ("url"); with a picture object holding
    // image bytes /2/statuses/upload.json on the upload host ("pic" as a
    // file part, "url" still sent when given).
    static std::shared_ptr<FNHttpRequest> requestForShareAStatus(
        const std::optional<std::string>& statusText, const std::shared_ptr<FNImageObject>& contatinsAPicture,
        const std::optional<std::string>& orPictureUrl, const std::optional<std::string>& withAccessToken,
        const FNHttpParams& andOtherProperties, const std::shared_ptr<platform::OperationQueue>& queue,
        CompletionHandler withCompletionHandler);

    // FinchUser: friendships and profiles.
    // GET /2/friendships/friends.json: user list.
    static std::shared_ptr<FNHttpRequest> requestForFriendsListOfUser(
        const std::optional<std::string>& userID, const std::optional<std::string>& withAccessToken,
        const FNHttpParams& andOtherProperties, const std::shared_ptr<platform::OperationQueue>& queue,
        UserListHandler withCompletionHandler);
    // GET /2/friendships/friends/ids.json: as parsed.
    static std::shared_ptr<FNHttpRequest> requestForFriendsUserIDListOfUser(
        const std::optional<std::string>& userID, const std::optional<std::string>& withAccessToken,
        const FNHttpParams& andOtherProperties, const std::shared_ptr<platform::OperationQueue>& queue,
        CompletionHandler withCompletionHandler);
    // GET /2/friendships/friends/in_common.json ("uid", "suid"): user list.
    static std::shared_ptr<FNHttpRequest> requestForCommonFriendsListBetweenUser(
        const std::optional<std::string>& userID, const std::optional<std::string>& andUser,
        const std::optional<std::string>& withAccessToken, const FNHttpParams& andOtherProperties,
        const std::shared_ptr<platform::OperationQueue>& queue, UserListHandler withCompletionHandler);
    // GET /2/friendships/friends/bilateral.json: user list.
    static std::shared_ptr<FNHttpRequest> requestForBilateralFriendsListOfUser(
        const std::optional<std::string>& userID, const std::optional<std::string>& withAccessToken,
        const FNHttpParams& andOtherProperties, const std::shared_ptr<platform::OperationQueue>& queue,
        UserListHandler withCompletionHandler);
    // GET /2/friendships/followers.json: user list.
    static std::shared_ptr<FNHttpRequest> requestForFollowersListOfUser(
        const std::optional<std::string>& userID, const std::optional<std::string>& withAccessToken,
        const FNHttpParams& andOtherProperties, const std::shared_ptr<platform::OperationQueue>& queue,
        UserListHandler withCompletionHandler);
    // GET /2/friendships/followers/ids.json: as parsed.
    static std::shared_ptr<FNHttpRequest> requestForFollowersUserIDListOfUser(
        const std::optional<std::string>& userID, const std::optional<std::string>& withAccessToken,
        const FNHttpParams& andOtherProperties, const std::shared_ptr<platform::OperationQueue>& queue,
        CompletionHandler withCompletionHandler);
    // GET /2/friendships/followers/active.json: user list.
    static std::shared_ptr<FNHttpRequest> requestForActiveFollowersListOfUser(
        const std::optional<std::string>& userID, const std::optional<std::string>& withAccessToken,
        const FNHttpParams& andOtherProperties, const std::shared_ptr<platform::OperationQueue>& queue,
        UserListHandler withCompletionHandler);
    // GET /2/friendships/friends_chain/followers.json: user list.
    static std::shared_ptr<FNHttpRequest> requestForBilateralFollowersListOfUser(
        const std::optional<std::string>& userID, const std::optional<std::string>& withAccessToken,
        const FNHttpParams& andOtherProperties, const std::shared_ptr<platform::OperationQueue>& queue,
        UserListHandler withCompletionHandler);
    // GET /2/friendships/show.json ("target_id", "source_id"): as parsed.
    static std::shared_ptr<FNHttpRequest> requestForFriendshipDetailBetweenTargetUser(
        const std::optional<std::string>& targetUserID, const std::optional<std::string>& andSourceUser,
        const std::optional<std::string>& withAccessToken, const FNHttpParams& andOtherProperties,
        const std::shared_ptr<platform::OperationQueue>& queue, CompletionHandler withCompletionHandler);
    // POST /2/friendships/create.json: one user.
    static std::shared_ptr<FNHttpRequest> requestForFollowAUser(
        const std::optional<std::string>& userID, const std::optional<std::string>& withAccessToken,
        const FNHttpParams& andOtherProperties, const std::shared_ptr<platform::OperationQueue>& queue,
        UserHandler withCompletionHandler);
    // POST /2/friendships/destroy.json: one user.
    static std::shared_ptr<FNHttpRequest> requestForCancelFollowAUser(
        const std::optional<std::string>& userID, const std::optional<std::string>& withAccessToken,
        const FNHttpParams& andOtherProperties, const std::shared_ptr<platform::OperationQueue>& queue,
        UserHandler withCompletionHandler);
    // POST /2/friendships/followers/destroy.json: user list.
    static std::shared_ptr<FNHttpRequest> requestForRemoveFollowerUser(
        const std::optional<std::string>& userID, const std::optional<std::string>& withAccessToken,
        const FNHttpParams& andOtherProperties, const std::shared_ptr<platform::OperationQueue>& queue,
        UserListHandler withCompletionHandler);
    // POST /2/messages/invite.json on the messages host: "access_token",
    // "uid", "data" (the JSON text of {"text", "url", "invite_logo"}, each
    // when given; sent even when empty): sender and recipient.
    static std::shared_ptr<FNHttpRequest> requestForInviteBilateralFriend(
        const std::optional<std::string>& userID, const std::optional<std::string>& withAccessToken,
        const std::optional<std::string>& inviteText, const std::optional<std::string>& inviteUrl,
        const std::optional<std::string>& inviteLogoUrl, const std::shared_ptr<platform::OperationQueue>& queue,
        SenderRecipientHandler withCompletionHandler);
    // GET /2/users/show.json: one user.
    static std::shared_ptr<FNHttpRequest> requestForUserProfile(
        const std::optional<std::string>& userID, const std::optional<std::string>& withAccessToken,
        const FNHttpParams& andOtherProperties, const std::shared_ptr<platform::OperationQueue>& queue,
        UserHandler withCompletionHandler);

    // FinchToken: POST /oauth2/access_token ("refresh_token", "client_id"
    // the current app's key when it has one, "grant_type" "refresh_token"),
    // signed with the refresh token: as parsed. No refresh token: nullptr,
    // nothing started.
    static std::shared_ptr<FNHttpRequest> requestForRenewAccessTokenWithRefreshToken(
        const std::optional<std::string>& refreshToken, const std::shared_ptr<platform::OperationQueue>& queue,
        CompletionHandler withCompletionHandler);

    // The conversions. A user list from a dictionary reply (an empty list
    // without a "users" array); nullopt for any other reply.
    static std::optional<FNUserListResult> parseFinchUserFromResponseDict(const std::optional<platform::Value>& reply);
    // One user from a dictionary reply; nullptr otherwise.
    static std::shared_ptr<FinchUser> userFromResponse(const std::optional<platform::Value>& reply);
    // Sender and recipient from a dictionary reply; an empty result for any
    // other reply.
    static FNSenderRecipientResult senderAndRecipientFromResponse(const std::optional<platform::Value>& reply);

    // Starts the delegate form: a connection on the current thread's run
    // loop. Events, in order: didReceiveResponse (after cleanSubCookies), then
    // didFinishLoadingWithDataResult and didFinishLoadingWithResult; or
    // didFailWithError (after cleanSubCookies). Each only when the delegate
    // (still there) responds to it.
    void connect();
    // Starts the queue form. The completion runs on the queue (the main
    // queue when nullptr) once the load ended: the body is parsed with the
    // Finch JSON codec; a dictionary holding "error" (a value other than
    // null) gives (request, none, error) with the "error" text as the domain
    // (kFNHttpRequestReplyErrorDomain when it is no text), the integer value
    // of "error_code" as the code (0 without one) and the dictionary as the
    // details. Otherwise (request, parsed reply or none, the platform's
    // error or none). A queue-form load is not stopped by disconnect().
    void connectOnQueue(const std::shared_ptr<platform::OperationQueue>& queue,
                        CompletionHandler withCompletionHandler);
    // Stops the delegate form's connection (or its pending refusal) and
    // drops the received bytes; the delegate is not told.
    void disconnect();

    // Hook for further header fields; the base class adds none.
    virtual void setHttpHeaderForRequest(platform::URLRequest& request);
    // The POST body: the delimiter line "--<boundary>\r\n"; for each text
    // parameter 'Content-Disposition: form-data; name="<key>"\r\n\r\n<value>\r\n'
    // and the delimiter line; then, when there are images or bytes (and
    // *hasRawData is set), for each 'Content-Disposition: form-data;
    // name="<key>"; filename="file"\r\n', its Content-Type ("image/png" or
    // "content/unknown") and "Content-Transfer-Encoding: binary" lines, a
    // blank line and the bytes, the parts separated by "\r\n" and the
    // delimiter line, the last followed by "\r\n--<boundary>--\r\n".
    // Names are written with '"', CR and LF as %22, %0D and %0A. nullopt,
    // with the error, when a value holds "--<boundary>" or an image cannot
    // be encoded.
    virtual std::optional<platform::Data> postBodyHasRawData(bool* hasRawData, platform::Error* error = nullptr);
    // Appends the text's UTF-8 bytes.
    static void appendUTF8Body(platform::Data& body, std::string_view dataString);

    std::string url;
    std::string httpMethod;
    FNHttpParams params;
    std::optional<std::string> tag;
    std::weak_ptr<FNHttpRequestDelegate> delegate;

    // The running delegate-form connection; none before connect() and after
    // the load ended.
    const std::shared_ptr<platform::URLConnection>& connection() const { return connection_; }

protected:
    // The request URL as the request's class builds it (serializeURL).
    virtual std::string serializedURL() const;
    // The platform request of connect() and connectOnQueue(); nullopt, with
    // the error, when the body is refused.
    std::optional<platform::URLRequest> makeURLRequest(platform::Error* error);
    void setFields(const std::string& url, const std::string& httpMethod, const FNHttpParams& params);

    template <class Request>
    static std::shared_ptr<Request> make() {
        return std::make_shared<Request>(Private{});
    }

private:
    class Connection;
    class QueueLoad;
    friend class Connection;

    void didReceiveResponse(const std::shared_ptr<const platform::URLResponse>& response);
    void didReceiveData(const platform::Data& data);
    void didFinishLoading();
    void didFailWithError(const platform::Error& error);
    void endConnection();

    std::shared_ptr<platform::URLConnection> connection_;
    std::shared_ptr<Connection> connectionDelegate_;
    std::optional<platform::Data> responseData_;
    // Counts connects and disconnects, so that a refusal waiting on the run
    // loop knows whether it still stands.
    uint64_t generation_ = 0;
};

// The unsigned request of the web share composer: the URL is used as it is
// (no query), the body is always sent as multipart, and "User-Agent" and
// "X-User-Agent" are FNSDKUserAgentString().
class FNComposerHttpRequest : public FNHttpRequest {
public:
    explicit FNComposerHttpRequest(Private p) : FNHttpRequest(p) {}

    // The delegate-form initialiser, for a composer request.
    static std::shared_ptr<FNComposerHttpRequest> create(const std::string& url, const std::string& httpMethod,
                                                         const FNHttpParams& params,
                                                         const std::shared_ptr<FNHttpRequestDelegate>& delegate,
                                                         const std::optional<std::string>& withTag);
    // The same, without signing.
    static std::shared_ptr<FNComposerHttpRequest> requestWithURL(
        const std::string& url, const std::string& httpMethod, const FNHttpParams& params,
        const std::shared_ptr<FNHttpRequestDelegate>& delegate, const std::optional<std::string>& withTag);
    // The URL unchanged.
    static std::string serializeURL(const std::string& url, const FNHttpParams& params,
                                    const std::string& httpMethod);

    void setHttpHeaderForRequest(platform::URLRequest& request) override;
    // FNHttpRequest's body with *hasRawData always set.
    std::optional<platform::Data> postBodyHasRawData(bool* hasRawData, platform::Error* error = nullptr) override;

protected:
    std::string serializedURL() const override;
};

// The parameters signed: a copy with "aid" (FinchSDK::getFinchAid(), when
// there is one) and "oauth_timestamp" (whole seconds since 1970, decimal)
// set. When the parameters hold a token ("refresh_token" before
// "access_token", texts only) and an app key is registered, "oauth_sign" as
// well: with d1 = md5 of aid, token, app key, "kqmzr8351bv9c2x7" and the
// timestamp (without an aid, the same without it), s6 = the last 6 digits
// of d1 and d2 = md5 of s6 followed by its first 4 digits, "oauth_sign" is
// s6 followed by the last digit of d2.
FNHttpParams FNSignRequestParams(const FNHttpParams& params);

// "FinchSDK/<SDK version> (<device model>; iOS <system version>; Scale/<screen
// scale, 2 decimals>)"; the scale is 1.00 when the screen offers none.
std::string FNSDKUserAgentString();

}  // namespace finch
