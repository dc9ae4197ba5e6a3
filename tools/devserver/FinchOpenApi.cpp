/*
 * Answers Finch open API requests with made-up JSON. A request is matched by method and path
 * against one table, then passes through the scripted replies and the signature check before its
 * handler runs; handlers build their replies from the merged parameters, the list and friendship
 * scripts and a few running counters. Scripts, counters and the recorded status posts share one
 * mutex, which is not recursive: answer() releases it before calling a handler, and handlers take
 * it themselves. User objects are computed from the id alone, so the same id gives the same person
 * on every endpoint.
 */
#include "tools/devserver/FinchOpenApi.h"

#include <functional>
#include <utility>

#include "platform/core/Crypto.h"
#include "platform/core/JSON.h"
#include "platform/core/Value.h"
#include "tools/devserver/Query.h"
#include "tools/devserver/Uploads.h"

namespace devserver {

namespace {

using platform::Value;

// The first id of the users a list holds.
constexpr int64_t kFirstListedUserID = 5820000101;

// Slashes stay unescaped, so the avatar and profile URLs appear in the text as written. When the
// value can't be written as JSON, the body falls back to an empty object and the status is kept.
HTTPReply jsonReply(const Value& value, int status = 200) {
    platform::JSONWritingOptions options;
    options.withoutEscapingSlashes = true;
    auto bytes = platform::JSON::write(value, options);
    return HTTPReply{status, kJSONContentType, bytes ? std::string(bytes->begin(), bytes->end()) : "{}"};
}

// Every error made here goes out as HTTP 400 with the Finch code in the body, including those set
// through setFailure().
HTTPReply errorReply(const std::string& error, int errorCode) {
    return jsonReply(Value::dictionary({{"error", error}, {"error_code", errorCode}}), 400);
}

// A user "id" parameter as a number; `fallback` when it is none.
int64_t userID(const std::map<std::string, std::string>& values, const std::string& key, int64_t fallback) {
    // Only plain digits count, so "-5", "12a" and an empty or absent value give the fallback. The
    // limit of 18 digits keeps std::stoll from throwing: the largest int64_t has 19 digits, so any
    // 18-digit number fits.
    const std::string text = valueOf(values, key);
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) return fallback;
    return std::stoll(text);
}

// A user object as the Finch API writes one.
Value userObject(int64_t id, bool following = false) {
    // The last three digits are cut from the text rather than computed, which keeps leading zeros:
    // 5820000101 gives "101" and 5820000001 gives "001". Ids of up to three digits are used whole.
    const std::string idText = std::to_string(id);
    const std::string suffix = idText.size() > 3 ? idText.substr(idText.size() - 3) : idText;
    // The varying fields derive from the id, which keeps them repeatable: 5820000101 is odd, so
    // its gender is "f", with 101 followers, 1 friend and 101 statuses.
    return Value::dictionary({
        {"id", Value(static_cast<long long>(id))},
        {"idstr", idText},
        {"class", 1},
        {"screen_name", "雀友" + suffix},
        {"name", "雀友" + suffix},
        {"province", "11"},
        {"city", "5"},
        {"location", "北京 朝阳区"},
        {"description", "小店掌柜"},
        {"url", ""},
        {"profile_image_url", "https://finch.example/avatar/50/" + idText + ".jpg"},
        {"cover_image_phone", "https://finch.example/cover/" + idText + ".jpg"},
        {"profile_url", "u/" + idText},
        {"domain", ""},
        {"finchno", ""},
        {"gender", id % 2 ? "f" : "m"},
        {"followers_count", static_cast<int>(id % 1000)},
        {"friends_count", static_cast<int>(id % 100)},
        {"pagefriends_count", 0},
        {"statuses_count", static_cast<int>(id % 500)},
        {"favourites_count", 2},
        {"created_at", "Mon Dec 07 10:00:00 +0800 2026"},
        {"following", following},
        {"allow_all_act_msg", false},
        {"geo_enabled", true},
        {"verified", false},
        {"verified_type", -1},
        {"remark", ""},
        {"ptype", 0},
        {"allow_all_comment", true},
        {"avatar_large", "https://finch.example/avatar/180/" + idText + ".jpg"},
        {"avatar_hd", "https://finch.example/avatar/hd/" + idText + ".jpg"},
        {"verified_reason", ""},
        {"follow_me", false},
        {"online_status", 0},
        {"bi_followers_count", static_cast<int>(id % 10)},
        {"lang", "zh-cn"},
        {"mbtype", 0},
        {"mbrank", 0},
        {"block_word", 0},
        {"block_app", 0},
        {"credit_score", 80},
    });
}

}  // namespace

// Gives nullopt only when no route matches; from then on the request is settled here, if need be
// with an error. The order is route, scripted reply, signature, handler.
std::optional<HTTPReply> FinchOpenApi::answer(const FinchServer::Request& request) {
    using Handler = std::function<HTTPReply(FinchOpenApi&, const FinchServer::Request&, const Values&)>;
    // The table is built once and shared by all FinchOpenApi objects, so a handler gets the object
    // as an argument. Capturing `this` would tie every later object to the first one that
    // answered. The string views point at the header's constants, which live as long as the
    // program.
    struct Route {
        std::string_view method;
        std::string_view path;
        Handler handler;
    };
    auto lists = [](FinchOpenApi& api, const FinchServer::Request&, const Values& v) {
        return api.userList(v, false);
    };
    auto ids = [](FinchOpenApi& api, const FinchServer::Request&, const Values&) {
        ListScript list;
        {
            // The script is copied under the lock and the reply built from the copy, so a test
            // that changes the script meanwhile can't mix two settings in one answer.
            std::lock_guard lock(api.mutex_);
            list = api.list_;
        }
        Value::Array numbers;
        // The same numbering as friendsList(), so ids and user lists agree for one script: 3 users
        // give 5820000101 to 5820000103. The withoutUsers and withUnusableElements settings have
        // no effect here.
        for (size_t i = 0; i < list.users; ++i) numbers.emplace_back(static_cast<long long>(kFirstListedUserID + int64_t(i)));
        return jsonReply(Value::dictionary({{"ids", Value(std::move(numbers))},
                                            {"next_cursor", 0},
                                            {"previous_cursor", 0},
                                            {"total_number", static_cast<long long>(list.users)}}));
    };
    // Returns a handler that holds `following` by value. It must not be captured by reference,
    // because the table outlives this call.
    auto follow = [](bool following) {
        return [following](FinchOpenApi&, const FinchServer::Request&, const Values& v) {
            return jsonReply(userObject(userID(v, "uid", kFirstListedUserID), following));
        };
    };
    auto statuses = [](FinchOpenApi& api, const FinchServer::Request& r, const Values& v) { return api.statuses(r, v); };
    // Never destroyed: the server's threads read it.
    static const auto& routes = *new std::vector<Route>{
        {"POST", kFinchRepostPath,
         [](FinchOpenApi& api, const FinchServer::Request&, const Values& v) {
             // The id comes from the counter that statuses() also uses, so reposts and new
             // statuses never share an id. A repost isn't added to statusPosts(), so the ids of
             // two recorded posts may have a gap between them.
             std::lock_guard lock(api.mutex_);
             const int64_t id = api.nextStatusID_++;
             return jsonReply(Value::dictionary(
                 {{"id", Value(static_cast<long long>(id))},
                  {"idstr", std::to_string(id)},
                  {"text", valueOf(v, "status")},
                  {"user", userObject(kFinchTokenOwnerID)},
                  {"retweeted_status", Value::dictionary({{"id", Value(static_cast<long long>(userID(v, "id", 0)))}})}}));
         }},
        {"GET", kFinchStatusIDsPath,
         [](FinchOpenApi&, const FinchServer::Request&, const Values&) {
             // A fixed list, newest first, whatever has been posted to this object.
             return jsonReply(Value::dictionary({{"statuses", Value::array({"4000000000000003", "4000000000000002",
                                                                            "4000000000000001"})},
                                                 {"next_cursor", 0},
                                                 {"previous_cursor", 0},
                                                 {"total_number", 3}}));
         }},
        {"POST", kFinchUpdatePath, statuses},
        {"POST", kFinchUploadURLTextPath, statuses},
        {"POST", kFinchUploadPath, statuses},
        {"GET", kFinchFriendsPath, lists},
        {"GET", kFinchFriendsIDsPath, ids},
        {"GET", kFinchCommonFriendsPath, lists},
        {"GET", kFinchBilateralFriendsPath, lists},
        {"GET", kFinchFollowersPath, lists},
        {"GET", kFinchFollowersIDsPath, ids},
        {"GET", kFinchActiveFollowersPath, lists},
        {"GET", kFinchBilateralFollowersPath, lists},
        {"GET", kFinchFriendshipShowPath,
         [](FinchOpenApi& api, const FinchServer::Request&, const Values& v) {
             FriendshipScript s;
             {
                 std::lock_guard lock(api.mutex_);
                 s = api.friendship_;
             }
             // The name is taken from userObject() so that it matches the one the profile endpoint
             // gives for the same id.
             auto side = [](int64_t id, bool following, bool followedBy) {
                 return Value::dictionary({{"id", Value(static_cast<long long>(id))},
                                           {"screen_name", userObject(id).find("screen_name")->stringValue()},
                                           {"following", following},
                                           {"followed_by", followedBy},
                                           {"notifications_enabled", false}});
             };
             Value::Dictionary reply;
             // The two flags swap places between the sides. With only sourceFollowsTarget set, the
             // source has following true and followed_by false, and the target the reverse.
             // Without usable ids, the source is the token's owner and the target the first listed
             // user.
             if (s.withSource)
                 reply["source"] =
                     side(userID(v, "source_id", kFinchTokenOwnerID), s.sourceFollowsTarget, s.targetFollowsSource);
             reply["target"] =
                 side(userID(v, "target_id", kFirstListedUserID), s.targetFollowsSource, s.sourceFollowsTarget);
             return jsonReply(Value(std::move(reply)));
         }},
        {"POST", kFinchFollowPath, follow(true)},
        {"POST", kFinchUnfollowPath, follow(false)},
        {"POST", kFinchRemoveFollowerPath,
         [](FinchOpenApi& api, const FinchServer::Request&, const Values& v) { return api.userList(v, true); }},
        {"GET", kFinchUserShowPath,
         [](FinchOpenApi&, const FinchServer::Request&, const Values& v) {
             return jsonReply(userObject(userID(v, "uid", kFinchTokenOwnerID)));
         }},
        {"POST", kFinchInvitePath,
         [](FinchOpenApi& api, const FinchServer::Request&, const Values& v) { return api.invite(v); }},
        {"POST", kFinchAccessTokenPath,
         [](FinchOpenApi& api, const FinchServer::Request&, const Values& v) {
             const std::string refresh = valueOf(v, "refresh_token");
             // Checked before the counter moves, so a refused request uses up no number. The first
             // accepted renewal ends both of its tokens in 1, the next in 2, which lets a test
             // tell renewals apart.
             if (valueOf(v, "grant_type") != "refresh_token" || refresh.empty())
                 return errorReply("invalid_request", 21323);
             std::lock_guard lock(api.mutex_);
             const std::string n = std::to_string(++api.renewals_);
             return jsonReply(Value::dictionary({{"access_token", "2.00FnRenewedTok3n" + n},
                                                 {"expires_in", 157679999},
                                                 {"remind_in", "157679999"},
                                                 {"uid", std::to_string(kFinchTokenOwnerID)},
                                                 {"refresh_token", "2.00FnRenewedRefr3sh" + n}}));
         }},
    };

    const Route* route = nullptr;
    for (const Route& r : routes) {
        // Both method and path must match: a GET for a path listed only with POST finds no route
        // and is left to the caller, like an unknown path.
        if (r.method == request.method && r.path == request.path) route = &r;
    }
    if (!route) return std::nullopt;

    {
        // This block ends before the handler runs. Handlers lock the same mutex, so holding it any
        // longer would deadlock.
        std::lock_guard lock(mutex_);
        // A script is keyed by path and answers before the signature is looked at, so a scripted
        // path gives its reply even to a wrongly signed request. Such a request also never reaches
        // its handler: no status is recorded and no counter moves.
        if (auto s = scripted_.find(request.path); s != scripted_.end()) {
            if (s->second.failure) return errorReply(s->second.failure->first, s->second.failure->second);
            if (s->second.body) return HTTPReply{200, kJSONContentType, *s->second.body};
        }
    }
    // The SDK puts a POST's text parameters in the URL as well as the body.
    Values values = request.queryValues;
    // insert() leaves keys that are already there, so the query wins: uid=1 in the query and uid=2
    // in the form give 1.
    values.insert(request.formFields.begin(), request.formFields.end());
    // Only Invalid is turned away; any other signature state goes on to the handler.
    if (request.signature == FinchServer::Signature::Invalid)
        return errorReply("invalid signature", kFinchSignatureErrorCode);
    return route->handler(*this, request, values);
}

// Serves the three posting paths, which differ only in the picture part. Every refusal returns
// before the lock is taken, so a refused upload gets no id and leaves no entry in statusPosts().
HTTPReply FinchOpenApi::statuses(const FinchServer::Request& request, const Values& values) {
    StatusPost post;
    post.path = request.path;
    post.values = values;
    Value::Dictionary status;
    if (request.path == kFinchUploadPath) {
        auto type = request.headers.find("Content-Type");
        std::string reason;
        auto parts = readFinchForm(type == request.headers.end() ? "" : type->second, request.body, nullptr, &reason);
        if (!parts) return errorReply("bad form: " + reason, 10008);
        for (const FormPart& part : *parts) {
            // A "pic" field without a filename is a text field and is passed over. The first file
            // part of that name is used and later ones are ignored.
            if (part.name != "pic" || !part.filename) continue;
            post.pic = part.content;
            post.picContentType = part.contentType;
            post.picFilename = part.filename;
            break;
        }
        if (!post.pic) return errorReply("pic missing", 20006);
        // Describes the bytes as they were read back, so a test can compare size and MD5 with the
        // picture it sent.
        status["uploaded_pic"] = Value::dictionary({{"size", static_cast<long long>(post.pic->size())},
                                                    {"md5", platform::Digest::md5Hex(*post.pic)},
                                                    {"content_type", post.picContentType},
                                                    {"filename", *post.picFilename}});
    }
    // The plain update path ignores a "url" parameter; the other two paths echo it when it isn't
    // empty.
    if (const std::string url = valueOf(values, "url"); !url.empty() && request.path != kFinchUpdatePath)
        status["original_pic"] = url;
    // One lock covers both taking the id and recording the post, so statusPosts() is in the order
    // of the ids given out even when requests arrive together.
    std::lock_guard lock(mutex_);
    const int64_t id = nextStatusID_++;
    status["id"] = Value(static_cast<long long>(id));
    status["idstr"] = std::to_string(id);
    status["text"] = valueOf(values, "status");
    status["created_at"] = "Sun Dec 13 10:00:00 +0800 2026";
    status["user"] = userObject(kFinchTokenOwnerID);
    statusPosts_.push_back(std::move(post));
    return jsonReply(Value(std::move(status)));
}

// Reads no object state, so it needs no lock. total_number is the script's user count, not the
// length of the array, and it is sent even when "users" is left out.
Value FinchOpenApi::friendsList(const ListScript& list) {
    Value::Dictionary reply{{"next_cursor", Value(0)}, {"previous_cursor", Value(0)},
                            {"total_number", Value(static_cast<long long>(list.users))}};
    if (!list.withoutUsers) {
        Value::Array users;
        for (size_t i = 0; i < list.users; ++i) {
            users.push_back(userObject(kFirstListedUserID + int64_t(i)));
            // With 3 users the array has five elements: user 101, the number 7, user 102, the
            // object without an id, user 103, while total_number stays 3. With one user only the 7
            // is added, and with none neither is.
            if (list.withUnusableElements && i == 0) users.emplace_back(7);
            if (list.withUnusableElements && i == 1) users.push_back(Value::dictionary({{"screen_name", "no id"}}));
        }
        reply["users"] = Value(std::move(users));
    }
    return Value(std::move(reply));
}

// Uses the same two functions as the list endpoints, so the text equals their body for a script
// that sets only the user count.
std::string finchFriendsListJSON(size_t users) {
    FinchOpenApi::ListScript list;
    list.users = users;
    return jsonReply(FinchOpenApi::friendsList(list)).body;
}

// With oneUser the list script plays no part: the reply holds just the user named by "uid".
HTTPReply FinchOpenApi::userList(const Values& values, bool oneUser) {
    if (oneUser) {
        return jsonReply(Value::dictionary({{"users", Value::array({userObject(userID(values, "uid", kFirstListedUserID))})},
                                            {"total_number", 1}}));
    }
    ListScript list;
    {
        std::lock_guard lock(mutex_);
        list = list_;
    }
    return jsonReply(friendsList(list));
}

HTTPReply FinchOpenApi::invite(const Values& values) {
    int64_t id;
    {
        std::lock_guard lock(mutex_);
        // Incremented before use, so the first invitation has id 1.
        id = ++invitations_;
    }
    const std::string uid = valueOf(values, "uid");
    // "uid" is echoed as sent, while the recipient goes through userID(): for uid "abc" the reply
    // keeps "abc" but the recipient is 5820000101. "result" is the text "true", not a JSON
    // boolean.
    return jsonReply(Value::dictionary({{"result", "true"},
                                        {"id", Value(static_cast<long long>(id))},
                                        {"uid", uid},
                                        {"sender", userObject(kFinchTokenOwnerID)},
                                        {"recipient", userObject(userID(values, "uid", kFirstListedUserID))}}));
}

void FinchOpenApi::setListScript(ListScript script) {
    std::lock_guard lock(mutex_);
    list_ = script;
}

void FinchOpenApi::setFriendshipScript(FriendshipScript script) {
    std::lock_guard lock(mutex_);
    friendship_ = script;
}

void FinchOpenApi::setFailure(std::string_view path, std::string error, int errorCode) {
    std::lock_guard lock(mutex_);
    // Replaces the path's whole entry, as setReplyBody() does, so the later of the two calls holds
    // and an entry never has both a failure and a body.
    scripted_[std::string(path)] = Scripted{std::make_pair(std::move(error), errorCode), std::nullopt};
}

void FinchOpenApi::setReplyBody(std::string_view path, std::string body) {
    std::lock_guard lock(mutex_);
    scripted_[std::string(path)] = Scripted{std::nullopt, std::move(body)};
}

// Resets only what tests script. The recorded posts and the status, invitation and renewal
// counters carry on, so ids don't repeat after a reset.
void FinchOpenApi::clearScripts() {
    std::lock_guard lock(mutex_);
    scripted_.clear();
    list_ = {};
    friendship_ = {};
}

// Returns a copy made under the lock, so the caller can go through it while the server's threads
// record more posts.
std::vector<FinchOpenApi::StatusPost> FinchOpenApi::statusPosts() const {
    std::lock_guard lock(mutex_);
    return statusPosts_;
}

}  // namespace devserver
