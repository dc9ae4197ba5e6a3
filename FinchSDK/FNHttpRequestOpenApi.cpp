// The open API's ready-made requests: each builds the parameters of one
// endpoint from a copy of the caller's further parameters and its own
// arguments (an argument that is not given leaves its key as the further
// parameters have it), starts a signed queue-form request, and hands the
// caller the reply as parsed or converted into users. An error reply reaches
// the caller as the error alone: nothing is converted.
#include <initializer_list>
#include <utility>

#include "FinchSDK/FNHttpRequest.h"
#include "FinchSDK/FNMessageObject.h"
#include "FinchSDK/FNSDKJSONCodec/FNSDKJSONCodec.h"
#include "FinchSDK/FinchHosts.h"
#include "FinchSDK/FinchSDK3rdApp.h"
#include "FinchSDK/FinchUser.h"

namespace finch {

namespace {

// Paths start with a slash because urlOn joins host and path with nothing between them; a path
// without it would run into the host name.
constexpr const char* kRepostPath = "/2/statuses/repost.json";
constexpr const char* kStatusIDsPath = "/2/statuses/user_timeline/ids.json";
constexpr const char* kUpdatePath = "/2/statuses/update.json";
constexpr const char* kUploadURLTextPath = "/2/statuses/upload_url_text.json";
constexpr const char* kUploadPath = "/2/statuses/upload.json";
constexpr const char* kFriendsPath = "/2/friendships/friends.json";
constexpr const char* kFriendsIDsPath = "/2/friendships/friends/ids.json";
constexpr const char* kCommonFriendsPath = "/2/friendships/friends/in_common.json";
constexpr const char* kBilateralFriendsPath = "/2/friendships/friends/bilateral.json";
constexpr const char* kFollowersPath = "/2/friendships/followers.json";
constexpr const char* kFollowersIDsPath = "/2/friendships/followers/ids.json";
constexpr const char* kActiveFollowersPath = "/2/friendships/followers/active.json";
constexpr const char* kBilateralFollowersPath = "/2/friendships/friends_chain/followers.json";
constexpr const char* kFriendshipShowPath = "/2/friendships/show.json";
constexpr const char* kFollowPath = "/2/friendships/create.json";
constexpr const char* kUnfollowPath = "/2/friendships/destroy.json";
constexpr const char* kRemoveFollowerPath = "/2/friendships/followers/destroy.json";
constexpr const char* kInvitePath = "/2/messages/invite.json";
constexpr const char* kUserShowPath = "/2/users/show.json";
// The token path carries neither the "/2" prefix nor the ".json" ending of the paths above, yet it
// is joined to the same open API host by openApiURL.
constexpr const char* kAccessTokenPath = "/oauth2/access_token";

// "https://<the host of `hostKey`><path>".
std::string urlOn(const char* hostKey, const char* path) { return "https://" + finchHost(hostKey) + path; }
// Serves every request here except a share with picture bytes and an invitation, which call urlOn
// with their own host keys.
std::string openApiURL(const char* path) { return urlOn(kFinchOpenApiHostInfoKey, path); }

using Argument = std::pair<const char*, const std::optional<std::string>*>;

// The further parameters with each given argument set under its key.
FNHttpParams parameters(const FNHttpParams& further, std::initializer_list<Argument> arguments) {
    // Work on a copy so that the caller's map is left as it was. The list holds pointers to the
    // optionals, not their values, so each optional must outlive this call; the callers pass their
    // own parameters or named locals.
    FNHttpParams params = further;
    for (const auto& [key, value] : arguments) {
        // The first star reaches the optional, the second its text. An empty string counts as
        // given and replaces the key, while nullopt touches nothing: with further {"uid": "1"}, an
        // argument "2" sends uid=2 and a nullopt argument sends uid=1.
        if (*value) params[key] = **value;
    }
    return params;
}

using Completion = FNHttpRequest::CompletionHandler;

// The request's completion that converts a reply with `convert` before the
// caller's closure sees it; an error or a missing reply is handed on as it
// is, with no result.
template <class Handler, class Convert>
Completion converting(Handler handler, Convert convert) {
    // The closure owns the handler, since the reply can arrive after the method that built it has
    // returned. The converter is a plain function pointer and is copied.
    return [handler = std::move(handler), convert](const std::shared_ptr<FNHttpRequest>& request,
                                                   const std::optional<platform::Value>& result,
                                                   const std::optional<platform::Error>& error) {
        // Without a handler nobody would see the converted value, so the conversion is skipped as
        // well.
        if (!handler) return;
        // An error wins even when a result came with it. A missing reply without an error also
        // ends here, so a handler can receive an empty value and no error together and must be
        // ready for both to be absent.
        if (error || !result) {
            handler(request, {}, error);
            return;
        }
        // Reached only without an error, so the error passed on here is empty. The converter gets
        // the optional itself, already known to hold a value.
        handler(request, convert(result), error);
    };
}

// The parser is called as convert(result) with no object, so it has to remain a static member; the
// same holds for the converters of the two functions below.
Completion toUserList(FNHttpRequest::UserListHandler handler) {
    return converting(std::move(handler), &FNHttpRequest::parseFinchUserFromResponseDict);
}
Completion toUser(FNHttpRequest::UserHandler handler) {
    return converting(std::move(handler), &FNHttpRequest::userFromResponse);
}
// Used by the invitation alone, whose handler takes a sender and a recipient instead of one user
// or a list.
Completion toSenderAndRecipient(FNHttpRequest::SenderRecipientHandler handler) {
    return converting(std::move(handler), &FNHttpRequest::senderAndRecipientFromResponse);
}

// A caller's closure as the request's completion (none stays none).
Completion asParsed(Completion handler) {
    // The returned closure is never empty, even when the handler is, so the request always gets a
    // completion it can call; whether there is a handler is tested only when the reply comes.
    return [handler = std::move(handler)](const std::shared_ptr<FNHttpRequest>& request,
                                          const std::optional<platform::Value>& result,
                                          const std::optional<platform::Error>& error) {
        if (handler) handler(request, result, error);
    };
}

// The single way from this file into requestWithURL. Every method below ends here, so a change to
// how requests are started reaches all of them, and what requestWithURL returns goes back to the
// caller unchanged.
std::shared_ptr<FNHttpRequest> start(const std::string& url, const char* method, const FNHttpParams& params,
                                     const std::shared_ptr<platform::OperationQueue>& queue, Completion completion) {
    return FNHttpRequest::requestWithURL(url, method, params, queue, std::move(completion));
}

// The user-list operations differ only in path.
std::shared_ptr<FNHttpRequest> userList(const char* path, const std::optional<std::string>& userID,
                                        const std::optional<std::string>& accessToken, const FNHttpParams& further,
                                        const std::shared_ptr<platform::OperationQueue>& queue,
                                        FNHttpRequest::UserListHandler handler) {
    // The token and user ID are applied after the further parameters are copied, so a given
    // argument wins over the same key in them. The method is fixed to GET, so a list request that
    // posts cannot go through here.
    return start(openApiURL(path), "GET", parameters(further, {{"access_token", &accessToken}, {"uid", &userID}}),
                 queue, toUserList(std::move(handler)));
}

}  // namespace

// --- Statuses -------------------------------------------------------------------------------------

std::shared_ptr<FNHttpRequest> FNHttpRequest::requestForRepostAStatus(
    const std::optional<std::string>& statusID, const std::optional<std::string>& repostText,
    const std::optional<std::string>& withAccessToken, const FNHttpParams& andOtherProperties,
    const std::shared_ptr<platform::OperationQueue>& queue, CompletionHandler withCompletionHandler) {
    // The repost text travels under "status", the key that a share uses for its text, while the
    // status being reposted is named by "id". Without a text, "status" is sent only if the further
    // parameters hold it.
    return start(openApiURL(kRepostPath), "POST",
                 parameters(andOtherProperties,
                            {{"access_token", &withAccessToken}, {"id", &statusID}, {"status", &repostText}}),
                 queue, asParsed(std::move(withCompletionHandler)));
}

std::shared_ptr<FNHttpRequest> FNHttpRequest::requestForStatusIDsFromCurrentUser(
    const std::optional<std::string>& userID, const std::optional<std::string>& withAccessToken,
    const FNHttpParams& andOtherProperties, const std::shared_ptr<platform::OperationQueue>& queue,
    CompletionHandler withCompletionHandler) {
    // The reply goes to the caller unconverted, as this handler takes the parsed value and not
    // users.
    return start(openApiURL(kStatusIDsPath), "GET",
                 parameters(andOtherProperties, {{"access_token", &withAccessToken}, {"uid", &userID}}), queue,
                 asParsed(std::move(withCompletionHandler)));
}

std::shared_ptr<FNHttpRequest> FNHttpRequest::requestForShareAStatus(
    const std::optional<std::string>& statusText, const std::shared_ptr<FNImageObject>& contatinsAPicture,
    const std::optional<std::string>& orPictureUrl, const std::optional<std::string>& withAccessToken,
    const FNHttpParams& andOtherProperties, const std::shared_ptr<platform::OperationQueue>& queue,
    CompletionHandler withCompletionHandler) {
    // The arguments' keys are all different, so setting them in three steps gives the same result
    // as one. A "url" or "pic" found in the further parameters is sent along but has no say in the
    // choice of endpoint, which looks only at the arguments.
    FNHttpParams params = parameters(andOtherProperties, {{"url", &orPictureUrl}});
    // A picture object without image data counts as no picture, so the share falls back to the URL
    // or the plain text endpoint.
    const bool picture = contatinsAPicture && contatinsAPicture->imageData;
    // Set apart from the other arguments because parameters() takes only optional strings. It
    // replaces any "pic" from the further parameters.
    if (picture) params["pic"] = *contatinsAPicture->imageData;
    // parameters() builds its result in a copy of its own, so params can be both its input and the
    // target of the assignment.
    params = parameters(params, {{"access_token", &withAccessToken}, {"status", &statusText}});
    // The picture's bytes go to the upload host, with the URL too when one is
    // given; a URL alone is posted with the text.
    const std::string url = picture        ? urlOn(kFinchUploadHostInfoKey, kUploadPath)
                            : orPictureUrl ? openApiURL(kUploadURLTextPath)
                                           : openApiURL(kUpdatePath);
    // Picture bytes and a URL together go to upload.json on the upload host with both "pic" and
    // "url" set; a URL alone goes to upload_url_text.json; neither goes to update.json. A URL that
    // is given but empty still selects upload_url_text.json, because only its presence is tested.
    return start(url, "POST", params, queue, asParsed(std::move(withCompletionHandler)));
}

// --- Friendships and profiles -----------------------------------------------------------------------

std::shared_ptr<FNHttpRequest> FNHttpRequest::requestForFriendsListOfUser(
    const std::optional<std::string>& userID, const std::optional<std::string>& withAccessToken,
    const FNHttpParams& andOtherProperties, const std::shared_ptr<platform::OperationQueue>& queue,
    UserListHandler withCompletionHandler) {
    return userList(kFriendsPath, userID, withAccessToken, andOtherProperties, queue,
                    std::move(withCompletionHandler));
}

std::shared_ptr<FNHttpRequest> FNHttpRequest::requestForFriendsUserIDListOfUser(
    const std::optional<std::string>& userID, const std::optional<std::string>& withAccessToken,
    const FNHttpParams& andOtherProperties, const std::shared_ptr<platform::OperationQueue>& queue,
    CompletionHandler withCompletionHandler) {
    // Cannot use userList, which would convert the reply into users; here the handler takes the
    // reply as parsed.
    return start(openApiURL(kFriendsIDsPath), "GET",
                 parameters(andOtherProperties, {{"access_token", &withAccessToken}, {"uid", &userID}}), queue,
                 asParsed(std::move(withCompletionHandler)));
}

std::shared_ptr<FNHttpRequest> FNHttpRequest::requestForCommonFriendsListBetweenUser(
    const std::optional<std::string>& userID, const std::optional<std::string>& andUser,
    const std::optional<std::string>& withAccessToken, const FNHttpParams& andOtherProperties,
    const std::shared_ptr<platform::OperationQueue>& queue, UserListHandler withCompletionHandler) {
    // Built directly because userList has no place for a second user. The first user goes under
    // "uid" and the other under "suid".
    return start(
        openApiURL(kCommonFriendsPath), "GET",
        parameters(andOtherProperties, {{"access_token", &withAccessToken}, {"uid", &userID}, {"suid", &andUser}}),
        queue, toUserList(std::move(withCompletionHandler)));
}

std::shared_ptr<FNHttpRequest> FNHttpRequest::requestForBilateralFriendsListOfUser(
    const std::optional<std::string>& userID, const std::optional<std::string>& withAccessToken,
    const FNHttpParams& andOtherProperties, const std::shared_ptr<platform::OperationQueue>& queue,
    UserListHandler withCompletionHandler) {
    return userList(kBilateralFriendsPath, userID, withAccessToken, andOtherProperties, queue,
                    std::move(withCompletionHandler));
}

std::shared_ptr<FNHttpRequest> FNHttpRequest::requestForFollowersListOfUser(
    const std::optional<std::string>& userID, const std::optional<std::string>& withAccessToken,
    const FNHttpParams& andOtherProperties, const std::shared_ptr<platform::OperationQueue>& queue,
    UserListHandler withCompletionHandler) {
    return userList(kFollowersPath, userID, withAccessToken, andOtherProperties, queue,
                    std::move(withCompletionHandler));
}

std::shared_ptr<FNHttpRequest> FNHttpRequest::requestForFollowersUserIDListOfUser(
    const std::optional<std::string>& userID, const std::optional<std::string>& withAccessToken,
    const FNHttpParams& andOtherProperties, const std::shared_ptr<platform::OperationQueue>& queue,
    CompletionHandler withCompletionHandler) {
    // Same parameters as the followers list, but the reply is passed on as parsed, as with the
    // friends' IDs.
    return start(openApiURL(kFollowersIDsPath), "GET",
                 parameters(andOtherProperties, {{"access_token", &withAccessToken}, {"uid", &userID}}), queue,
                 asParsed(std::move(withCompletionHandler)));
}

std::shared_ptr<FNHttpRequest> FNHttpRequest::requestForActiveFollowersListOfUser(
    const std::optional<std::string>& userID, const std::optional<std::string>& withAccessToken,
    const FNHttpParams& andOtherProperties, const std::shared_ptr<platform::OperationQueue>& queue,
    UserListHandler withCompletionHandler) {
    return userList(kActiveFollowersPath, userID, withAccessToken, andOtherProperties, queue,
                    std::move(withCompletionHandler));
}

std::shared_ptr<FNHttpRequest> FNHttpRequest::requestForBilateralFollowersListOfUser(
    const std::optional<std::string>& userID, const std::optional<std::string>& withAccessToken,
    const FNHttpParams& andOtherProperties, const std::shared_ptr<platform::OperationQueue>& queue,
    UserListHandler withCompletionHandler) {
    // This path lies under "friends_chain" and not under "followers" like its neighbours;
    // parameters and conversion are the same as for the other lists.
    return userList(kBilateralFollowersPath, userID, withAccessToken, andOtherProperties, queue,
                    std::move(withCompletionHandler));
}

std::shared_ptr<FNHttpRequest> FNHttpRequest::requestForFriendshipDetailBetweenTargetUser(
    const std::optional<std::string>& targetUserID, const std::optional<std::string>& andSourceUser,
    const std::optional<std::string>& withAccessToken, const FNHttpParams& andOtherProperties,
    const std::shared_ptr<platform::OperationQueue>& queue, CompletionHandler withCompletionHandler) {
    // The target comes first in the signature and the source second. Both are optional strings, so
    // swapping them at a call still compiles and asks about the opposite direction.
    return start(openApiURL(kFriendshipShowPath), "GET",
                 parameters(andOtherProperties, {{"access_token", &withAccessToken},
                                                 {"target_id", &targetUserID},
                                                 {"source_id", &andSourceUser}}),
                 queue, asParsed(std::move(withCompletionHandler)));
}

std::shared_ptr<FNHttpRequest> FNHttpRequest::requestForFollowAUser(
    const std::optional<std::string>& userID, const std::optional<std::string>& withAccessToken,
    const FNHttpParams& andOtherProperties, const std::shared_ptr<platform::OperationQueue>& queue,
    UserHandler withCompletionHandler) {
    // Changes state on the server, hence POST, and the reply is converted into one user and not a
    // list.
    return start(openApiURL(kFollowPath), "POST",
                 parameters(andOtherProperties, {{"access_token", &withAccessToken}, {"uid", &userID}}), queue,
                 toUser(std::move(withCompletionHandler)));
}

std::shared_ptr<FNHttpRequest> FNHttpRequest::requestForCancelFollowAUser(
    const std::optional<std::string>& userID, const std::optional<std::string>& withAccessToken,
    const FNHttpParams& andOtherProperties, const std::shared_ptr<platform::OperationQueue>& queue,
    UserHandler withCompletionHandler) {
    // Mirrors requestForFollowAUser in everything but the path, so a change to the parameters of
    // one usually belongs in the other too.
    return start(openApiURL(kUnfollowPath), "POST",
                 parameters(andOtherProperties, {{"access_token", &withAccessToken}, {"uid", &userID}}), queue,
                 toUser(std::move(withCompletionHandler)));
}

std::shared_ptr<FNHttpRequest> FNHttpRequest::requestForRemoveFollowerUser(
    const std::optional<std::string>& userID, const std::optional<std::string>& withAccessToken,
    const FNHttpParams& andOtherProperties, const std::shared_ptr<platform::OperationQueue>& queue,
    UserListHandler withCompletionHandler) {
    // Takes a list handler like the userList operations, but has to be posted, so it calls start
    // itself.
    return start(openApiURL(kRemoveFollowerPath), "POST",
                 parameters(andOtherProperties, {{"access_token", &withAccessToken}, {"uid", &userID}}), queue,
                 toUserList(std::move(withCompletionHandler)));
}

std::shared_ptr<FNHttpRequest> FNHttpRequest::requestForInviteBilateralFriend(
    const std::optional<std::string>& userID, const std::optional<std::string>& withAccessToken,
    const std::optional<std::string>& inviteText, const std::optional<std::string>& inviteUrl,
    const std::optional<std::string>& inviteLogoUrl, const std::shared_ptr<platform::OperationQueue>& queue,
    SenderRecipientHandler withCompletionHandler) {
    // The invitation's texts are not parameters of their own: they are gathered here and sent as
    // one JSON string under "data".
    platform::Value::Dictionary invitation;
    // Argument is spelled out because the loop deduces the list's type from its elements, which
    // bare braces would not allow.
    for (const auto& [key, value] : {Argument{"text", &inviteText}, Argument{"url", &inviteUrl},
                                     Argument{"invite_logo", &inviteLogoUrl}}) {
        // A text that is not given leaves its key out of the JSON: with only inviteText "Hi" the
        // data is {"text":"Hi"}.
        if (*value) invitation[key] = platform::Value(**value);
    }
    // Sent even when empty ("{}"); a dictionary of texts always encodes.
    const std::optional<std::string> data = finchsdk_FNSDKJSONString(platform::Value(std::move(invitation)));
    // Goes to the messages host. The empty first argument means nothing is merged in, as this
    // method takes no further parameters, so only these three keys are set here.
    return start(urlOn(kFinchMessagesHostInfoKey, kInvitePath), "POST",
                 parameters({}, {{"access_token", &withAccessToken}, {"uid", &userID}, {"data", &data}}), queue,
                 toSenderAndRecipient(std::move(withCompletionHandler)));
}

std::shared_ptr<FNHttpRequest> FNHttpRequest::requestForUserProfile(
    const std::optional<std::string>& userID, const std::optional<std::string>& withAccessToken,
    const FNHttpParams& andOtherProperties, const std::shared_ptr<platform::OperationQueue>& queue,
    UserHandler withCompletionHandler) {
    // Without a user ID no "uid" is set here, so the further parameters decide how, or whether, a
    // user is named.
    return start(openApiURL(kUserShowPath), "GET",
                 parameters(andOtherProperties, {{"access_token", &withAccessToken}, {"uid", &userID}}), queue,
                 toUser(std::move(withCompletionHandler)));
}

// --- Tokens -------------------------------------------------------------------------------------------

std::shared_ptr<FNHttpRequest> FNHttpRequest::requestForRenewAccessTokenWithRefreshToken(
    const std::optional<std::string>& refreshToken, const std::shared_ptr<platform::OperationQueue>& queue,
    CompletionHandler withCompletionHandler) {
    // No request is started and the completion handler is never called, so a caller must check for
    // null and not wait for a reply. Only a missing token stops here; an empty string goes on.
    if (!refreshToken) return nullptr;
    const std::shared_ptr<FinchSDK3rdApp> app = FinchSDK3rdApp::currentApp();
    // With no current app the key is absent, "client_id" is left out, and the request is still
    // started.
    const std::optional<std::string> appKey = app ? app->appKey : std::nullopt;
    // Held as a named optional because the argument list takes the address of one. The same text
    // serves below as a key for the token and as the value of "grant_type".
    const std::optional<std::string> grantType = "refresh_token";
    // Signed with the refresh token, which the signing prefers to any other.
    return start(openApiURL(kAccessTokenPath), "POST",
                 parameters({}, {{"refresh_token", &refreshToken}, {"client_id", &appKey}, {"grant_type", &grantType}}),
                 queue, asParsed(std::move(withCompletionHandler)));
}

}  // namespace finch
