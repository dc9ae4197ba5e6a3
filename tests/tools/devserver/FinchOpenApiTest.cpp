// The development Finch server's open API over loopback HTTPS, as a client
// that signs by hand (the digests here are OpenSSL's, not the server's) sees
// it: every path's JSON answer with numeric user ids; the scripted lists,
// friendship details, failures and bodies; a wrong signature refused; the
// uploaded picture read back.
#include "tools/devserver/FinchOpenApi.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/JSON.h"
#include "platform/core/Value.h"
#include "platform/files/Sandbox.h"
#include "platform/net/ServerTrust.h"
#include "platform/net/URLCache.h"
#include "tests/support/URLFetch.h"
#include "tools/devserver/DevCertificates.h"
#include "tools/devserver/FinchServer.h"
#include "tools/devserver/Query.h"

namespace {

using devserver::FinchOpenApi;
using devserver::FinchServer;
using platform::Value;
using testsupport::fetch;
using testsupport::Fetched;

// SetUp hands this key to the server and sign() hashes the same one, so the two sides can only
// agree on a signature while both use this constant.
constexpr const char* kOpenApiAppKey = "2045436852";
constexpr const char* kAid = "01AnVh3kOpenApi";
constexpr const char* kToken = "2.00FnTok3nServer";
// The signature covers this time, so signedPairs() has to send exactly the value that sign()
// hashed. A row that sends another time is expected to be refused.
constexpr const char* kOpenApiTimestamp = "1765600000";
// form() writes this between the parts and call() names it in the Content-Type header. The server
// can split the body only if the two are the same text.
constexpr const char* kBoundary = "774acpmiupezejlfgoxt58xrgxhw444n27huoqawcpun5so";

// Two lower-case digits per byte, so an MD5 of 16 bytes gives 32 characters; sign() cuts at a
// fixed position and counts on that length. The size is passed along, so input with zero bytes is
// hashed whole, as the picture check needs.
std::string md5Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr);
    std::string out;
    // Room for two digits and the terminating zero that snprintf writes.
    char two[3];
    for (unsigned int i = 0; i < size; ++i) {
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        out += two;
    }
    return out;
}

// The signing rule: md5 of aid, token, app key, salt and timestamp; its last
// six digits and the last digit of the md5 of those six and their first four.
std::string sign(const std::string& token) {
    // The parts are joined without separators, so their order is part of the rule: swapping two of
    // them gives another digest and a refused request.
    const std::string first = md5Hex(kAid + token + kOpenApiAppKey + "kqefc7620fo4e8x9" + kOpenApiTimestamp);
    // Of 32 digits, those from index 26 on are the last six. If the digest ends in "a1b2c3", the
    // second MD5 is taken over "a1b2c3a1b2" and its last digit is appended, which makes a sign of
    // seven characters.
    const std::string six = first.substr(26);
    return six + md5Hex(six + six.substr(0, 4)).back();
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The parameters with aid, timestamp and the sign of their token (the
// refresh token before the access token).
Pairs signedPairs(Pairs pairs) {
    // A refresh token replaces whatever was picked before it, while an access token is picked only
    // as long as nothing else is. With both present the refresh token is signed, whichever comes
    // first in the list.
    std::string token;
    for (const auto& [key, value] : pairs) {
        if (key == "refresh_token" || (key == "access_token" && token.empty())) token = value;
    }
    pairs.emplace_back("aid", kAid);
    pairs.emplace_back("oauth_timestamp", kOpenApiTimestamp);
    // Without a token there is nothing to sign and the parameter is left out altogether, which the
    // "no token, no sign" row depends on.
    if (!token.empty()) pairs.emplace_back("oauth_sign", sign(token));
    return pairs;
}

// A form as the Finch SDK writes it, the file part "pic" last when given.
std::string form(const Pairs& pairs, const std::optional<std::string>& pic = {}) {
    // The body opens with one delimiter and each field closes with the next, so after the last
    // field a delimiter already stands ready for the picture. Without a picture the body simply
    // ends there, with no closing "--" form.
    const std::string delimiter = std::string("--") + kBoundary + "\r\n";
    std::string body = delimiter;
    for (const auto& [key, value] : pairs)
        body += "Content-Disposition: form-data; name=\"" + key + "\"\r\n\r\n" + value + "\r\n" + delimiter;
    // This part starts right after the delimiter the last field wrote, so it adds none in front.
    // It alone ends the form, with the boundary followed by two dashes.
    if (pic) {
        body += "Content-Disposition: form-data; name=\"pic\"; filename=\"file\"\r\n"
                "Content-Type: content/unknown\r\nContent-Transfer-Encoding: binary\r\n\r\n" +
                *pic + "\r\n--" + kBoundary + "--\r\n";
    }
    return body;
}

// GoogleTest builds a new fixture for each test, so each one has a server of its own, and neither
// scripts nor recorded requests carry over from one test to the next.
class FinchOpenApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The scripts test fetches the same URL several times and expects a different answer after
        // each change, so no reply may be replayed from the shared cache.
        platform::URLCache::setSharedURLCache(std::make_shared<platform::URLCache>(0, 0));
        platform::Sandbox::setCurrent(platform::Sandbox::createTemporary());
        std::string reason;
        auto certificates = devserver::DevCertificates::generateTrusted(&reason);
        // A failed assertion leaves SetUp at once with the server pointer still null, which is why
        // TearDown looks before it stops anything.
        ASSERT_TRUE(certificates) << reason;
        server = std::make_unique<FinchServer>(
            FinchServer::Options{certificates->certificatePEM, certificates->keyPEM, "", kOpenApiAppKey});
        ASSERT_TRUE(server->start()) << server->error();
    }
    // The certificate anchors, the URL cache and the sandbox are process-wide. They are put back
    // here even when SetUp gave up early, so that a later test doesn't inherit them.
    void TearDown() override {
        if (server) server->stop();
        platform::ServerTrust::setAdditionalSystemAnchors({});
        platform::URLCache::setSharedURLCache(nullptr);
        platform::Sandbox::setCurrent(nullptr);
    }

    // A GET with the pairs as its query, or a POST with them in the query
    // and in the form (as the SDK sends them), over HTTPS; the answer and
    // its JSON.
    struct Answer {
        Fetched fetched;
        Value json;
    };
    Answer call(const std::string& method, std::string_view path, const Pairs& pairs,
                const std::optional<std::string>& pic = {}) {
        // The pairs go into the query for both methods; a POST repeats the same pairs in its form,
        // so the signed values agree in both places.
        const std::string url = server->httpsURL(std::string(path) + "?" + devserver::joinQuery(pairs));
        Answer answer;
        if (method == "POST") {
            const std::map<std::string, std::string> headers{
                {"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}};
            answer.fetched = fetch(url, "POST", form(pairs, pic), headers);
        } else {
            answer.fetched = fetch(url);
        }
        // These are EXPECT checks because GoogleTest's ASSERT macros can't be used in a function
        // that returns a value. A bad reply is reported here and the answer is still handed back.
        EXPECT_TRUE(answer.fetched.ok);
        EXPECT_TRUE(answer.fetched.contentType.starts_with("application/json")) << answer.fetched.contentType;
        auto json = platform::JSON::read(answer.fetched.body);
        EXPECT_TRUE(json && json->isDictionary()) << answer.fetched.body;
        // A body that is not JSON leaves the default Value in the answer; the raw text stays
        // available in fetched.body.
        if (json) answer.json = *json;
        return answer;
    }

    std::unique_ptr<FinchServer> server;
};

// A user object with a numeric id.
void expectUser(const Value* user, int64_t id) {
    // An ASSERT in a helper leaves only the helper, so the calling test goes on with its other
    // checks. These two guard the pointers that are followed below.
    ASSERT_TRUE(user && user->isDictionary());
    ASSERT_TRUE(user->find("id"));
    EXPECT_TRUE(user->find("id")->isInteger());
    EXPECT_EQ(user->find("id")->integerValue(), id);
    // The same id has to come twice, once as a number and once as its decimal text, for example
    // 5820000101 and "5820000101".
    EXPECT_EQ(user->find("idstr")->stringValue(), std::to_string(id));
    EXPECT_TRUE(user->find("screen_name")->isString());
}

// The table holds one row per request: method, path, signed parameters and a check of the JSON.
// The loop below adds what holds for all rows, namely the status, HTTPS and a valid signature.
TEST_F(FinchOpenApiTest, EveryPathAnswersJSONAsTheFinchApiWrites) {
    const Pairs token{{"access_token", kToken}};
    // The access token is put in front before signing, because signedPairs() looks for the token
    // in the list it is given. The list is taken by value, so the row's own pairs can be changed
    // freely.
    auto plus = [&](Pairs more) {
        more.insert(more.begin(), token.begin(), token.end());
        return signedPairs(more);
    };
    // Unscripted lists hold three users with consecutive ids, so index 0, 1 and 2 must be
    // 5820000101, 5820000102 and 5820000103, in that order.
    auto userList = [](const Value& v) {
        const Value* users = v.find("users");
        ASSERT_TRUE(users && users->isArray());
        ASSERT_EQ(users->asArray()->size(), 3u);
        for (size_t i = 0; i < 3; ++i) expectUser(&users->asArray()->at(i), 5820000101 + int64_t(i));
        EXPECT_EQ(v.find("total_number")->integerValue(), 3);
    };
    auto idList = [](const Value& v) {
        ASSERT_TRUE(v.find("ids") && v.find("ids")->isArray());
        EXPECT_EQ(Value(*v.find("ids")), Value::array({5820000101LL, 5820000102LL, 5820000103LL}));
    };
    const struct {
        const char* method;
        std::string_view path;
        Pairs pairs;
        std::function<void(const Value&)> check;
    } cases[] = {
        {"POST", devserver::kFinchRepostPath, plus({{"id", "4000000000000009"}, {"status", "转发"}}),
         [](const Value& v) {
             // The ids are sent as text in the query but must come back as JSON integers. This
             // one, 4000000000000009, doesn't fit in 32 bits, so it also shows that nothing is cut
             // on the way.
             EXPECT_TRUE(v.find("id")->isInteger());
             EXPECT_EQ(v.find("text")->stringValue(), "转发");
             EXPECT_EQ(v.find("retweeted_status")->find("id")->integerValue(), 4000000000000009);
         }},
        {"GET", devserver::kFinchStatusIDsPath, plus({{"uid", "5820000001"}}),
         [](const Value& v) { EXPECT_EQ(v.find("statuses")->asArray()->size(), 3u); }},
        {"POST", devserver::kFinchUpdatePath, plus({{"status", "上新"}}),
         [](const Value& v) {
             // No uid is sent with a post, so the author has to be the token's owner. A post of
             // text alone must also lack "original_pic", which the row with a URL does get.
             EXPECT_EQ(v.find("text")->stringValue(), "上新");
             expectUser(v.find("user"), devserver::kFinchTokenOwnerID);
             EXPECT_FALSE(v.find("original_pic"));
         }},
        {"POST", devserver::kFinchUploadURLTextPath, plus({{"status", "图"}, {"url", "https://shop.example/1.jpg"}}),
         [](const Value& v) { EXPECT_EQ(v.find("original_pic")->stringValue(), "https://shop.example/1.jpg"); }},
        {"GET", devserver::kFinchFriendsPath, plus({{"uid", "5820000001"}}), userList},
        {"GET", devserver::kFinchFriendsIDsPath, plus({{"uid", "5820000001"}}), idList},
        {"GET", devserver::kFinchCommonFriendsPath, plus({{"uid", "5820000001"}, {"suid", "5820000002"}}), userList},
        {"GET", devserver::kFinchBilateralFriendsPath, plus({{"uid", "5820000001"}}), userList},
        {"GET", devserver::kFinchFollowersPath, plus({{"uid", "5820000001"}}), userList},
        {"GET", devserver::kFinchFollowersIDsPath, plus({{"uid", "5820000001"}}), idList},
        {"GET", devserver::kFinchActiveFollowersPath, plus({{"uid", "5820000001"}}), userList},
        {"GET", devserver::kFinchBilateralFollowersPath, plus({{"uid", "5820000001"}}), userList},
        {"GET", devserver::kFinchFriendshipShowPath, plus({{"target_id", "5820000102"}, {"source_id", "5820000001"}}),
         [](const Value& v) {
             EXPECT_EQ(v.find("source")->find("id")->integerValue(), 5820000001);
             EXPECT_EQ(v.find("target")->find("id")->integerValue(), 5820000102);
             // Without a friendship script all four facts are false, and both sides must still
             // state them rather than leave them out.
             for (const char* side : {"source", "target"})
                 for (const char* fact : {"following", "followed_by"})
                     EXPECT_EQ(*v.find(side)->find(fact), Value(false)) << side << " " << fact;
         }},
        {"POST", devserver::kFinchFollowPath, plus({{"uid", "5820000102"}}),
         [](const Value& v) {
             expectUser(&v, 5820000102);
             EXPECT_EQ(*v.find("following"), Value(true));
         }},
        {"POST", devserver::kFinchUnfollowPath, plus({{"uid", "5820000102"}}),
         [](const Value& v) {
             expectUser(&v, 5820000102);
             EXPECT_EQ(*v.find("following"), Value(false));
         }},
        {"POST", devserver::kFinchRemoveFollowerPath, plus({{"uid", "5820000103"}}),
         [](const Value& v) {
             ASSERT_EQ(v.find("users")->asArray()->size(), 1u);
             expectUser(&v.find("users")->asArray()->at(0), 5820000103);
         }},
        {"GET", devserver::kFinchUserShowPath, plus({{"uid", "5820000105"}}),
         [](const Value& v) { expectUser(&v, 5820000105); }},
        {"POST", devserver::kFinchInvitePath, plus({{"uid", "5820000104"}, {"data", R"({"text":"来"})"}}),
         [](const Value& v) {
             // This answer mixes forms: "result" and "uid" are text, while the ids inside the
             // sender and recipient objects are numbers.
             EXPECT_EQ(v.find("result")->stringValue(), "true");
             EXPECT_EQ(v.find("uid")->stringValue(), "5820000104");
             expectUser(v.find("sender"), devserver::kFinchTokenOwnerID);
             expectUser(v.find("recipient"), 5820000104);
         }},
        {"POST", devserver::kFinchAccessTokenPath,
         signedPairs({{"refresh_token", "2.00R"}, {"client_id", kOpenApiAppKey}, {"grant_type", "refresh_token"}}),
         [](const Value& v) {
             // This row carries no access token, so its signature is made from the refresh token.
             EXPECT_FALSE(v.find("access_token")->stringValue().empty());
             EXPECT_FALSE(v.find("refresh_token")->stringValue().empty());
             EXPECT_EQ(v.find("expires_in")->integerValue(), 157679999);
         }},
        {"POST", devserver::kFinchAccessTokenPath, signedPairs({{"refresh_token", "2.00R"}, {"grant_type", "password"}}),
         [](const Value& v) { EXPECT_EQ(v.find("error_code")->integerValue(), 21323); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::string(c.path));
        const Answer answer = call(c.method, c.path, c.pairs);
        // Status and body have to agree: a reply with an "error" entry must be a 400 and one
        // without it a 200.
        const bool error = answer.json.find("error") != nullptr;
        EXPECT_EQ(answer.fetched.status, error ? 400 : 200);
        c.check(answer.json);
        // Requests are made one at a time, so the last one recorded is the one just answered. Its
        // signature must be valid even in the row that expects an error code, as that refusal has
        // nothing to do with the sign.
        const auto seen = server->requests().back();
        EXPECT_TRUE(seen.https);
        EXPECT_EQ(seen.signature, FinchServer::Signature::Valid);
    }
}

TEST_F(FinchOpenApiTest, ScriptsShapeListsFriendshipsFailuresAndBodies) {
    // The scripts are set straight on the running server's object, so each request shows the
    // scripts in force when it is made.
    FinchOpenApi& api = server->openApi();
    const Pairs friends = signedPairs({{"access_token", kToken}, {"uid", "1"}});
    // Lists of N users, without "users", with elements no user is made from.
    const struct {
        // The number of users, then whether "users" is left out, then whether elements that are no
        // users are mixed in.
        FinchOpenApi::ListScript script;
        std::optional<size_t> elements;  // none: no "users"
        std::vector<int64_t> ids;        // none for an element without an id
    } lists[] = {
        {{50, false, false}, 50, {}},
        {{0, false, false}, 0, {}},
        {{2, true, false}, std::nullopt, {}},
        {{3, false, true}, 5, {5820000101, 0, 5820000102, 0, 5820000103}},
    };
    for (const auto& c : lists) {
        SCOPED_TRACE(c.script.users);
        api.setListScript(c.script);
        const Value reply = call("GET", devserver::kFinchFollowersPath, friends).json;
        // The total counts users, not elements. The last row asks for 3 users and gets 5 elements
        // with the odd ones at index 1 and 3, yet the total stays 3; the row without "users" still
        // reports 2.
        EXPECT_EQ(reply.find("total_number")->integerValue(), int64_t(c.script.users));
        ASSERT_EQ(reply.find("users") != nullptr, c.elements.has_value());
        if (!c.elements) continue;
        const auto& users = *reply.find("users")->asArray();
        ASSERT_EQ(users.size(), *c.elements);
        // The loop runs over the expected ids, so rows with an empty list check only the number of
        // elements.
        for (size_t i = 0; i < c.ids.size(); ++i) {
            // An odd element may be something other than a dictionary, or a dictionary without an
            // id; both count as 0 in the comparison.
            const Value* id = users[i].isDictionary() ? users[i].find("id") : nullptr;
            EXPECT_EQ(id ? id->integerValue() : 0, c.ids[i]) << i;
        }
    }
    // Friendship details, with and without "source".
    const Pairs show = signedPairs({{"access_token", kToken}, {"target_id", "7"}, {"source_id", "8"}});
    // The first two flags are the source's "following" and "followed_by", and the third says
    // whether "source" is sent at all. The target mirrors them: {true, false, true} means the
    // source follows the target, so the target is followed by it and doesn't follow back.
    api.setFriendshipScript({true, false, true});
    Value reply = call("GET", devserver::kFinchFriendshipShowPath, show).json;
    EXPECT_EQ(*reply.find("source")->find("following"), Value(true));
    EXPECT_EQ(*reply.find("source")->find("followed_by"), Value(false));
    EXPECT_EQ(*reply.find("target")->find("followed_by"), Value(true));
    EXPECT_EQ(*reply.find("target")->find("following"), Value(false));
    api.setFriendshipScript({false, true, false});
    reply = call("GET", devserver::kFinchFriendshipShowPath, show).json;
    // With the third flag off only the target is left, and the second flag is now read through its
    // "following".
    EXPECT_FALSE(reply.find("source"));
    EXPECT_EQ(*reply.find("target")->find("following"), Value(true));
    // A failure and a body of the test's, per path; the other paths answer as before.
    api.setFailure(devserver::kFinchFriendsPath, "expired_token", 21);
    api.setReplyBody(devserver::kFinchUserShowPath, R"({"source":"not a dictionary"})");
    Answer failed = call("GET", devserver::kFinchFriendsPath, friends);
    EXPECT_EQ(failed.fetched.status, 400);
    EXPECT_EQ(failed.json, Value::dictionary({{"error", "expired_token"}, {"error_code", 21}}));
    EXPECT_EQ(call("GET", devserver::kFinchUserShowPath, friends).fetched.body, R"({"source":"not a dictionary"})");
    EXPECT_TRUE(call("GET", devserver::kFinchFollowersPath, friends).json.find("users"));
    api.clearScripts();
    // Three users here and a "source" below show that clearing removed both the failure and the
    // friendship script.
    EXPECT_EQ(call("GET", devserver::kFinchFriendsPath, friends).json.find("users")->asArray()->size(), 3u);
    EXPECT_TRUE(call("GET", devserver::kFinchFriendshipShowPath, show).json.find("source"));
}

TEST_F(FinchOpenApiTest, AWrongSignatureIsRefusedAndTheUploadedPictureIsReadBack) {
    const struct {
        const char* name;
        Pairs pairs;
        // When set, the row must get a 400 with the signature error code; otherwise a 200 with no
        // error code.
        bool refused;
    } signatures[] = {
        {"signed", signedPairs({{"access_token", kToken}, {"uid", "5"}}), false},
        {"no token, no sign", signedPairs({{"uid", "5"}}), false},
        {"a sign of another token",
         {{"access_token", kToken},
          {"aid", kAid},
          {"oauth_timestamp", kOpenApiTimestamp},
          {"oauth_sign", sign("other")}},
         true},
        {"another timestamp",
         {{"access_token", kToken}, {"aid", kAid}, {"oauth_timestamp", "1765600001"}, {"oauth_sign", sign(kToken)}},
         true},
    };
    // Both refused rows carry a well-formed sign of the wrong input: one was made from the token
    // "other", the other from a time ending in 0 while the request sends one ending in 1.
    for (const auto& c : signatures) {
        SCOPED_TRACE(c.name);
        const Answer answer = call("GET", devserver::kFinchUserShowPath, c.pairs);
        EXPECT_EQ(answer.fetched.status, c.refused ? 400 : 200);
        // A missing "error_code" is read as 0, so one comparison covers the accepted rows and the
        // refused ones.
        EXPECT_EQ(answer.json.find("error_code") ? answer.json.find("error_code")->integerValue() : 0,
                  c.refused ? devserver::kFinchSignatureErrorCode : 0);
    }

    // Zero bytes, line ends and dashes near the start would trip a form reader that stops at a
    // zero or takes any "--" for a boundary. The minus one below drops only the literal's own
    // final zero and keeps 14 bytes.
    const char head[] = "\x89PNG\r\n\x1a\n\0\0--\r\n";
    std::string picture(head, sizeof head - 1);
    // As 31 is odd, the low byte runs through all 256 values in each 256 steps, starting 7, 38,
    // 69. The picture ends up 70014 bytes long.
    for (int i = 0; i < 70000; ++i) picture.push_back(char(i * 31 + 7));
    const Pairs pairs = signedPairs({{"access_token", kToken}, {"status", "新图"}, {"url", "https://shop.example/2.jpg"}});
    const Answer answer = call("POST", devserver::kFinchUploadPath, pairs, picture);
    EXPECT_EQ(answer.fetched.status, 200);
    const Value* read = answer.json.find("uploaded_pic");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->find("size")->integerValue(), int64_t(picture.size()));
    // The digest is computed here over the bytes that were sent, so a match means the server read
    // the file part unchanged.
    EXPECT_EQ(read->find("md5")->stringValue(), md5Hex(picture));
    EXPECT_EQ(read->find("content_type")->stringValue(), "content/unknown");
    EXPECT_EQ(answer.json.find("original_pic")->stringValue(), "https://shop.example/2.jpg");
    // Taken before the second upload, so exactly one post is on record. It lets the test compare
    // the picture byte by byte, not just by digest.
    const auto posts = server->openApi().statusPosts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].pic, picture);
    EXPECT_EQ(posts[0].values.at("status"), "新图");
    // An upload without its picture is refused.
    const Answer without = call("POST", devserver::kFinchUploadPath, pairs);
    // The parameters and their sign are those of the accepted upload, so the missing file part is
    // what makes the difference.
    EXPECT_EQ(without.fetched.status, 400);
    EXPECT_TRUE(without.json.find("error"));
}

}  // namespace
