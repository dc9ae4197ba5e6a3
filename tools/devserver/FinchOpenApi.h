// The Finch open API of the development Finch server: the statuses,
// friendships, profiles, invitation and token-renewal endpoints the Finch
// SDK's ready-made requests call, on the server's listeners (the open-API,
// upload and messages hosts may all name the HTTPS one). FinchServer asks it
// first for every request; it answers the paths below and leaves the rest.
//
// Every answer is JSON as the Finch API writes it: users are objects with a
// numeric "id" (and its text "idstr"), lists hold them under "users".
// Parameters are read from the query and, for a POST, from the form body
// (the query's value first). A request that carries "oauth_sign" must carry
// the one its "aid", token and "oauth_timestamp" give with the server's app
// key (FinchServer::Request::signature, computed by the server itself);
// otherwise the answer is the error {"error":"invalid signature",
// "error_code":21301}. A script may make any path answer an error of the
// test's choice, or a body of its own.
//
//   POST /2/statuses/repost.json                {"id":<new status>,"text":<status>,"retweeted_status":{"id":<id>}}
//   GET  /2/statuses/user_timeline/ids.json     {"statuses":[<id texts>],...}
//   POST /2/statuses/update.json                the new status: {"id","text","user"}
//   POST /2/statuses/upload_url_text.json       the same, "original_pic" the "url"
//   POST /2/statuses/upload.json                the same, "uploaded_pic": the file part "pic" read
//                                               back ({"size","md5","content_type","filename"})
//   GET  /2/friendships/friends.json            user list (ListScript), also in_common,
//        /2/friendships/friends/bilateral.json  followers, followers/active and
//        ...                                    friends_chain/followers
//   GET  /2/friendships/friends/ids.json        {"ids":[<numbers>],...}, also followers/ids
//   GET  /2/friendships/show.json               {"source":{..},"target":{..}} (FriendshipScript)
//   POST /2/friendships/create.json             the user "uid", "following": true
//   POST /2/friendships/destroy.json            the user "uid", "following": false
//   POST /2/friendships/followers/destroy.json  {"users":[the user "uid"],"total_number":1}
//   GET  /2/users/show.json                     the user "uid"
//   POST /2/messages/invite.json                {"result":"true","id":<n>,"uid":<uid>,"sender":<the
//                                               token's user>,"recipient":<the user "uid">}
//   POST /oauth2/access_token                   a renewed token: {"access_token","expires_in",
//                                               "remind_in","uid","refresh_token"}; without
//                                               grant_type=refresh_token and a refresh token
//                                               {"error":"invalid_request","error_code":21323}
//
// Thread-safe: answered on the server's threads while a test changes scripts.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Value.h"
#include "tools/devserver/FinchServer.h"
#include "tools/devserver/Listening.h"

namespace devserver {

inline constexpr std::string_view kFinchRepostPath = "/2/statuses/repost.json";
inline constexpr std::string_view kFinchStatusIDsPath = "/2/statuses/user_timeline/ids.json";
inline constexpr std::string_view kFinchUpdatePath = "/2/statuses/update.json";
inline constexpr std::string_view kFinchUploadURLTextPath = "/2/statuses/upload_url_text.json";
inline constexpr std::string_view kFinchUploadPath = "/2/statuses/upload.json";
inline constexpr std::string_view kFinchFriendsPath = "/2/friendships/friends.json";
inline constexpr std::string_view kFinchFriendsIDsPath = "/2/friendships/friends/ids.json";
inline constexpr std::string_view kFinchCommonFriendsPath = "/2/friendships/friends/in_common.json";
inline constexpr std::string_view kFinchBilateralFriendsPath = "/2/friendships/friends/bilateral.json";
inline constexpr std::string_view kFinchFollowersPath = "/2/friendships/followers.json";
inline constexpr std::string_view kFinchFollowersIDsPath = "/2/friendships/followers/ids.json";
inline constexpr std::string_view kFinchActiveFollowersPath = "/2/friendships/followers/active.json";
inline constexpr std::string_view kFinchBilateralFollowersPath = "/2/friendships/friends_chain/followers.json";
inline constexpr std::string_view kFinchFriendshipShowPath = "/2/friendships/show.json";
inline constexpr std::string_view kFinchFollowPath = "/2/friendships/create.json";
inline constexpr std::string_view kFinchUnfollowPath = "/2/friendships/destroy.json";
inline constexpr std::string_view kFinchRemoveFollowerPath = "/2/friendships/followers/destroy.json";
inline constexpr std::string_view kFinchUserShowPath = "/2/users/show.json";
inline constexpr std::string_view kFinchAccessTokenPath = "/oauth2/access_token";
// kFinchInvitePath (FinchServer.h) is answered here too.

// The user a token belongs to: the sender of invitations, the owner of new
// statuses, the "uid" of a renewed token.
inline constexpr int64_t kFinchTokenOwnerID = 5820000001;
// The error code of a request whose signature is wrong.
inline constexpr int kFinchSignatureErrorCode = 21301;

// A friends list of `users` users, as the list paths answer it by default
// (JSON text; the users numbered from 5820000101 up).
std::string finchFriendsListJSON(size_t users);

class FinchOpenApi {
public:
    // The user lists' answer.
    struct ListScript {
        size_t users = 3;           // users in "users": ids 5820000101, 5820000102, ...
        bool withoutUsers = false;  // no "users" key at all
        // Two elements no user is made from among the users: the number 7
        // after the first user and {"screen_name":"no id"} after the second.
        bool withUnusableElements = false;
    };
    // The list answer the script gives (the list paths' reply body).
    static platform::Value friendsList(const ListScript& list);
    // The friendship detail's answer: "source" holds "following" = the
    // source follows the target and "followed_by" = the target follows the
    // source; "target" the same facts the other way round.
    struct FriendshipScript {
        bool sourceFollowsTarget = false;
        bool targetFollowsSource = false;
        bool withSource = true;  // false: the reply has no "source"
    };
    // One status posted to update, upload_url_text or upload.
    struct StatusPost {
        std::string path;
        std::map<std::string, std::string> values;  // text parameters, query and form
        std::optional<std::string> pic;             // the file part "pic", byte for byte
        std::string picContentType;
        std::optional<std::string> picFilename;
    };

    // The answer to a request of one of the paths above; none for any other.
    std::optional<HTTPReply> answer(const FinchServer::Request& request);

    // --- Scripts --------------------------------------------------------------------
    void setListScript(ListScript script);
    void setFriendshipScript(FriendshipScript script);
    // The path answers {"error":<error>,"error_code":<errorCode>} (HTTP 400)
    // until clearScripts().
    void setFailure(std::string_view path, std::string error, int errorCode);
    // The path answers this body (HTTP 200, JSON) until clearScripts().
    void setReplyBody(std::string_view path, std::string body);
    // Back to the default answers: no failures or bodies, default lists and
    // friendship.
    void clearScripts();

    // --- What arrived ----------------------------------------------------------------
    std::vector<StatusPost> statusPosts() const;

private:
    struct Scripted {
        std::optional<std::pair<std::string, int>> failure;
        std::optional<std::string> body;
    };
    using Values = std::map<std::string, std::string>;
    HTTPReply statuses(const FinchServer::Request& request, const Values& values);
    HTTPReply userList(const Values& values, bool oneUser);
    HTTPReply invite(const Values& values);

    mutable std::mutex mutex_;  // guards everything below
    ListScript list_;
    FriendshipScript friendship_;
    std::map<std::string, Scripted, std::less<>> scripted_;
    std::vector<StatusPost> statusPosts_;
    int64_t nextStatusID_ = 4000000000000001;
    int64_t invitations_ = 0;
    int64_t renewals_ = 0;
};

}  // namespace devserver
