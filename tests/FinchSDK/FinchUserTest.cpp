/*
 * Feeds JSON text through the SDK's decoder and checks how the resulting values become FinchUser
 * records, and how FNHttpRequest's conversions build on those records. A value passes from text to
 * a generic value, then to a record if it is a dictionary with an "id" key, and only then to typed
 * fields. The first group covers the record itself: field readings, validity, updates and the
 * debug text. The second covers lists, single users and sender and recipient pairs, including what
 * is left of the reply once users have been taken out. The cases are independent of one another.
 */
#include "FinchSDK/FinchUser.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "FinchSDK/FNHttpRequest.h"
#include "FinchSDK/FNSDKJSONCodec/FNSDKJSONCodec.h"

using namespace finch;

using platform::Value;

namespace {

// A reply as the SDK sees it: JSON text through the SDK's own decoder (whose
// top-level value is always an array or a dictionary).
Value json(const std::string& text) {
    // A text that fails to decode marks the case as failed but still returns an empty value, so
    // the caller runs on and reports its own row too.
    auto decoded = finchsdk_objectFromFNSDKJSONString(text);
    EXPECT_TRUE(decoded) << text;
    return decoded ? decoded->toValue() : Value();
}

using Text = std::optional<std::string>;
using TextMember = Text FinchUser::*;
using BoolMember = bool FinchUser::*;

// --- The record ------------------------------------------------------------------

TEST(FinchUserTest, TextFieldsTakeTextsAndNumbersAndNothingElse) {
    // Each row names its target by a member pointer, so one loop can cover many fields. The id
    // 9007199254740993 is 2^53 + 1, which a double cannot hold, so a detour through floating point
    // would change its last digit. "id" is stricter than the other fields: the text "1234567890"
    // gives no userID, whereas followers_count takes both 12 and "12". An empty text stays an
    // empty text and is not the same as an absent one.
    const struct {
        const char* reply;
        TextMember field;
        Text expected;
    } cases[] = {
        // "id" only as a number, as its decimal text; ids beyond 32 bits stay exact.
        {R"({"id": 1234567890})", &FinchUser::userID, "1234567890"},
        {R"({"id": 5000000001})", &FinchUser::userID, "5000000001"},
        {R"({"id": 9007199254740993})", &FinchUser::userID, "9007199254740993"},
        {R"({"id": 0})", &FinchUser::userID, "0"},
        {R"({"id": "1234567890"})", &FinchUser::userID, std::nullopt},
        {R"({"id": null})", &FinchUser::userID, std::nullopt},
        {R"({"id": [1]})", &FinchUser::userID, std::nullopt},
        // Counts and flags stay text even when the reply carries numbers.
        {R"({"id": 1, "followers_count": 12})", &FinchUser::followersCount, "12"},
        {R"({"id": 1, "followers_count": "12"})", &FinchUser::followersCount, "12"},
        {R"({"id": 1, "friends_count": 0})", &FinchUser::friendsCount, "0"},
        {R"({"id": 1, "verified_type": -1})", &FinchUser::verifiedType, "-1"},
        {R"({"id": 1, "bi_followers_count": 2.5})", &FinchUser::biFollowersCount, "2.5"},
        {R"({"id": 1, "statuses_count": 4294967296})", &FinchUser::statusesCount, "4294967296"},
        // Any other kind of value is no text.
        {R"({"id": 1, "city": null})", &FinchUser::city, std::nullopt},
        {R"({"id": 1, "city": ["10"]})", &FinchUser::city, std::nullopt},
        {R"({"id": 1, "city": {"name": "10"}})", &FinchUser::city, std::nullopt},
        {R"({"id": 1})", &FinchUser::city, std::nullopt},
        {R"({"id": 1, "city": ""})", &FinchUser::city, ""},
        {R"({"id": 1, "screen_name": "\u96c0\u535a"})", &FinchUser::screenName, "雀博"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        const auto user = FinchUser::userWithDictionary(json(c.reply));
        // Rows whose "id" is null, a text or an array must still produce a record. Only the field
        // is absent, so a null pointer here would be a different failure.
        ASSERT_NE(user, nullptr);
        EXPECT_EQ((*user).*c.field, c.expected);
    }
}

// Numbers are true when not zero, so 2 counts as true. Texts such as "true", "YES", "1", "t" and
// "y" are true, while "false", "0", "no" and the empty text are not. Arrays and dictionaries are
// false whatever they hold: [true] does not turn the flag on.
TEST(FinchUserTest, BooleansAreTheBooleanReadingOfTextsAndNumbersAndOtherwiseFalse) {
    const struct {
        const char* reply;
        BoolMember field;
        bool expected;
    } cases[] = {
        {R"({"id": 1, "verified": true})", &FinchUser::isVerified, true},
        {R"({"id": 1, "verified": false})", &FinchUser::isVerified, false},
        {R"({"id": 1, "verified": 1})", &FinchUser::isVerified, true},
        {R"({"id": 1, "verified": 0})", &FinchUser::isVerified, false},
        {R"({"id": 1, "verified": "true"})", &FinchUser::isVerified, true},
        {R"({"id": 1, "verified": "YES"})", &FinchUser::isVerified, true},
        {R"({"id": 1, "verified": "1"})", &FinchUser::isVerified, true},
        {R"({"id": 1, "verified": "false"})", &FinchUser::isVerified, false},
        {R"({"id": 1, "verified": "0"})", &FinchUser::isVerified, false},
        {R"({"id": 1, "verified": ""})", &FinchUser::isVerified, false},
        {R"({"id": 1, "verified": [true]})", &FinchUser::isVerified, false},
        {R"({"id": 1, "verified": {"v": 1}})", &FinchUser::isVerified, false},
        {R"({"id": 1, "verified": null})", &FinchUser::isVerified, false},
        {R"({"id": 1})", &FinchUser::isVerified, false},
        {R"({"id": 1, "follow_me": true})", &FinchUser::isFollowingMe, true},
        {R"({"id": 1, "following": "t"})", &FinchUser::isFollowingByMe, true},
        {R"({"id": 1, "allow_all_act_msg": 2})", &FinchUser::isAllowAllActMsg, true},
        {R"({"id": 1, "allow_all_comment": "y"})", &FinchUser::isAllowAllComment, true},
        {R"({"id": 1, "geo_enabled": "no"})", &FinchUser::isGeoEnabled, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        const auto user = FinchUser::userWithDictionary(json(c.reply));
        ASSERT_NE(user, nullptr);
        EXPECT_EQ((*user).*c.field, c.expected);
    }
}

// What counts is that the key "id" is present, spelled exactly so, and not what it holds: null and
// {} are enough, but "ID", "idstr" and "uid" are not. An array is refused even when its first
// element would make a record.
TEST(FinchUserTest, OnlyADictionaryWithAValueUnderIdMakesARecord) {
    const struct {
        const char* reply;
        bool made;
    } cases[] = {
        {R"({"id": 1})", true},
        {R"({"id": "abc"})", true},
        {R"({"id": null})", true},
        {R"({"id": {}})", true},
        {R"({})", false},
        {R"({"idstr": "1", "uid": 1, "ID": 1})", false},
        // Every other key of a user does not stand in for "id".
        {R"({"screen_name": "a", "name": "b", "city": "c", "followers_count": 3, "verified": true})", false},
        {R"([{"id": 1}])", false},
        {R"([])", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        const Value reply = json(c.reply);
        // The check, both factories and the update must agree on every row, since a caller may
        // test a reply with one of them and build the record with another.
        EXPECT_EQ(FinchUser::isValidForDictionary(reply), c.made);
        EXPECT_EQ(FinchUser::userWithDictionary(reply) != nullptr, c.made);
        EXPECT_EQ(FinchUser::create(reply) != nullptr, c.made);
        // A fresh record for each row, so nothing can remain from an earlier update when
        // originParaDict is compared.
        FinchUser user;
        EXPECT_EQ(user.updateWithDictionary(reply), c.made);
        if (c.made) EXPECT_EQ(user.originParaDict, *reply.asDictionary());
    }
}

// An update is no merge: a key absent from the new dictionary clears its field. The first reply
// sets city, lang and verified, the second carries none of them, and so the texts become absent
// and the flag false. The star field is set by hand here and survives each update.
TEST(FinchUserTest, AnUpdateReassignsEveryFieldButStarAndReplacesTheSourceDictionary) {
    const auto user = FinchUser::userWithDictionary(
        json(R"({"id": 42, "city": "Hangzhou", "screen_name": "first", "verified": true, "lang": "zh-cn"})"));
    ASSERT_NE(user, nullptr);
    user->star = "5";
    // Makes sure the city was really set, as otherwise its absence after the update would prove
    // nothing.
    ASSERT_EQ(user->city, "Hangzhou");

    // The reply is kept in a variable because the record's source dictionary is compared with it
    // afterwards. The unknown key "extra" has to be kept there as well.
    const Value second = json(R"({"id": 43, "screen_name": "second", "extra": [1, 2]})");
    EXPECT_TRUE(user->updateWithDictionary(second));
    EXPECT_EQ(user->userID, "43");
    EXPECT_EQ(user->city, std::nullopt);
    EXPECT_EQ(user->language, std::nullopt);
    EXPECT_FALSE(user->isVerified);
    EXPECT_EQ(user->screenName, "second");
    EXPECT_EQ(user->star, "5");
    EXPECT_EQ(user->originParaDict, *second.asDictionary());

    // An id given as text updates the rest but keeps the id the record had.
    const Value textId = json(R"({"id": "44", "screen_name": "third"})");
    EXPECT_TRUE(user->updateWithDictionary(textId));
    EXPECT_EQ(user->userID, "43");
    EXPECT_EQ(user->screenName, "third");
    EXPECT_EQ(user->originParaDict, *textId.asDictionary());

    // No "id", or no dictionary: nothing changes.
    for (const char* refused : {R"({"screen_name": "fourth"})", R"(["fourth"])"}) {
        SCOPED_TRACE(refused);
        EXPECT_FALSE(user->updateWithDictionary(json(refused)));
        EXPECT_EQ(user->screenName, "third");
        EXPECT_EQ(user->originParaDict, *textId.asDictionary());
        EXPECT_EQ(user->star, "5");
    }
}

// The reply fills every field that the text prints. The counts run from 12 to 18, each used once,
// so two exchanged count fields would show up in the comparison.
TEST(FinchUserTest, DebugDescriptionShowsEveryFieldButStarAndTheSourceDictionary) {
    const auto user = FinchUser::userWithDictionary(json(R"({
        "id": 5000000001, "class": 1, "screen_name": "sn", "name": "nm", "province": "33", "city": "1",
        "location": "loc", "description": "desc", "url": "u", "profile_image_url": "piu", "cover_image": "ci",
        "cover_image_phone": "cip", "profile_url": "pu", "domain": "dom", "finchno": "fno", "gender": "f",
        "followers_count": 12, "friends_count": 13, "pagefriends_count": 14, "statuses_count": 15,
        "favourites_count": 16, "created_at": "ca", "verified_type": -1, "remark": "rm", "status_id": 17,
        "ptype": 0, "avatar_large": "al", "avatar_hd": "ah", "verified_reason": "vr", "verified_trade": "vt",
        "verified_reason_url": "vru", "verified_source": "vs", "verified_source_url": "vsu",
        "verified_state": "vst", "verified_level": "vl", "online_status": 0, "bi_followers_count": 18,
        "lang": "zh-cn", "mbtype": 2, "mbrank": 3, "block_word": 0, "block_app": 1, "credit_score": 80,
        "follow_me": true, "following": "false", "allow_all_act_msg": 1, "allow_all_comment": [1],
        "geo_enabled": "true", "verified": false})"));
    ASSERT_NE(user, nullptr);
    // Gives star a value that would be easy to spot, so that its absence from the text means it is
    // skipped rather than merely empty.
    user->star = "not shown";
    // The text is compared character for character, so labels, spaces and line breaks are all part
    // of the expectation. Flags print as 1 or 0 after the boolean reading: "following" given as
    // the text "false" prints 0, and so does "allow_all_comment", because an array reads as false.
    const std::string expected =
        "FinchUser: \n"
        "userID=5000000001,\n userClass=1,\n screenName=sn,\n name=nm,\n"
        "province=33,\n city=1,\n location=loc,\n userDescription=desc,\n url=u,\n"
        "profileImageUrl=piu,\n coverImageUrl=ci ,coverImageForPhoneUrl=cip,\n profileUrl=pu,\n"
        "userDomain=dom,\n finchno=fno,\n gender=f,\n followersCount=12,\n friendsCount=13,\n pageFriendsCount=14,\n"
        "statusesCount=15,\n favouritesCount=16,\n createdTime=ca,\n verifiedType=-1,\n remark=rm,\n"
        "statusID=17,\n ptype=0,\n avatarLargeUrl=al,\n avatarHDUrl=ah,\n verifiedReason=vr,\n verifiedTrade=vt,\n"
        "verifiedReasonUrl=vru,\n verifiedSource=vs,\n verifiedSourceUrl=vsu,\n verifiedState=vst,\n verifiedLevel=vl,\n"
        "onlineStatus=0,\n biFollowersCount=18,\n language=zh-cn,\n mbtype=2,\n mbrank=3,\n block[_word=0,\n"
        "block_app=1,\n credit_score=80,\n isFollowingMe=1,\n isFollowingByMe=0,\n isAllowAllActMsg=1,\n"
        "isAllowAllComment=0,\n isGeoEnabled=1,\n isVerified=0";
    EXPECT_EQ(user->debugDescription(), expected);
}

TEST(FinchUserTest, DebugDescriptionPrintsAnAbsentTextAsNull) {
    // The id is a text on purpose: the record is made, yet userID stays absent and the very first
    // line has a null to print.
    const auto user = FinchUser::userWithDictionary(json(R"({"id": "7", "city": "1"})"));
    ASSERT_NE(user, nullptr);
    const std::string text = user->debugDescription();
    // An absent text prints as "(null)", while an absent flag prints 0, as the last check of this
    // case shows for isFollowingMe.
    EXPECT_TRUE(text.starts_with("FinchUser: \nuserID=(null),\n userClass=(null),\n screenName=(null),\n")) << text;
    EXPECT_NE(text.find("\n city=1,\n location=(null),\n"), std::string::npos);
    EXPECT_NE(text.find("\n credit_score=(null),\n isFollowingMe=0,\n"), std::string::npos);
}

// --- The open-API result conversions ---------------------------------------------

// The users' screen names, in order (the cases name every user they expect).
std::vector<Text> screenNames(const std::vector<std::shared_ptr<FinchUser>>& users) {
    // A null pointer in the list becomes the text "<nullptr>", which keeps it apart from a user
    // who merely has no screen name and so yields an absent text.
    std::vector<Text> names;
    for (const auto& user : users) names.push_back(user ? user->screenName : Text("<nullptr>"));
    return names;
}

// The result has two parts, the users and the reply without its "users" entry. That entry is
// removed whatever it held: a dictionary, a text and null all disappear from the rest without
// making a user. In the long row ten elements shrink to three, "a", "c" and "d", in their original
// order.
TEST(FNHttpRequestResultsTest, AUserListKeepsTheUsersMadeFromTheRepliesUsersInOrder) {
    const struct {
        const char* reply;
        std::vector<Text> users;
        const char* rest;  // the reply without "users"
    } cases[] = {
        {R"({"users": [{"id": 1, "screen_name": "a"}, {"id": 2, "screen_name": "b"}], "total_number": 2,
             "next_cursor": 0})",
         {"a", "b"}, R"({"total_number": 2, "next_cursor": 0})"},
        {R"({"total_number": 0, "previous_cursor": 0})", {}, R"({"total_number": 0, "previous_cursor": 0})"},
        {R"({"users": []})", {}, R"({})"},
        {R"({})", {}, R"({})"},
        // "users" that is no array holds no users.
        {R"({"users": {"id": 1, "screen_name": "a"}, "n": 1})", {}, R"({"n": 1})"},
        {R"({"users": "a", "n": 1})", {}, R"({"n": 1})"},
        {R"({"users": null})", {}, R"({})"},
        // Elements that are no dictionary or have no "id" are left out; an
        // id given as text still makes a user.
        {R"({"users": [{"id": 1, "screen_name": "a"}, "b", 3, null, true, [{"id": 4, "screen_name": "x"}],
                       {"screen_name": "no id"}, {"id": "6", "screen_name": "c"}, {}, {"id": 8, "screen_name": "d"}]})",
         {"a", "c", "d"}, R"({})"},
        {R"({"users": ["a", null, {"screen_name": "b"}]})", {}, R"({})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        const auto result = FNHttpRequest::parseFinchUserFromResponseDict(json(c.reply));
        // A dictionary without "users" still gives a result with an empty list. Having no result
        // at all is reserved for replies that are not dictionaries.
        ASSERT_TRUE(result);
        EXPECT_EQ(screenNames(result->users), c.users);
        // The remaining dictionary is wrapped in a value so that it can be compared with the
        // expected JSON text, which goes through the same decoder.
        EXPECT_EQ(Value(result->reply), json(c.rest));
    }
}

TEST(FNHttpRequestResultsTest, AUserListFromAReplyThatIsNoDictionaryIsNone) {
    // The last reply wraps a proper user list in an array. It is refused as well, so the
    // conversion does not look inside an array for a dictionary.
    for (const char* reply : {R"([{"id": 1}])", R"([])", R"([{"users": [{"id": 1}]}])"}) {
        SCOPED_TRACE(reply);
        EXPECT_FALSE(FNHttpRequest::parseFinchUserFromResponseDict(json(reply)));
    }
    EXPECT_FALSE(FNHttpRequest::parseFinchUserFromResponseDict(std::nullopt));
}

// The user is read from the top level only: the nested "status" has an id of its own, 9, and must
// not disturb 2000000002. A text id makes a user without userID, as it does for the record itself.
TEST(FNHttpRequestResultsTest, OneUserIsTheUserOfADictionaryReply) {
    const struct {
        std::optional<std::string> reply;
        Text screenName;  // nullopt: no user
        Text userID;
    } cases[] = {
        {R"({"id": 2000000002, "screen_name": "a", "status": {"id": 9}})", "a", "2000000002"},
        {R"({"id": "2", "screen_name": "a"})", "a", std::nullopt},
        {R"({"screen_name": "a"})", std::nullopt, std::nullopt},
        {R"([{"id": 2, "screen_name": "a"}])", std::nullopt, std::nullopt},
        {R"([])", std::nullopt, std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply.value_or("(no reply)"));
        const auto user = FNHttpRequest::userFromResponse(c.reply ? std::optional<Value>(json(*c.reply)) : std::nullopt);
        // An absent screen name in the table doubles as the mark for "no user expected", so every
        // row that does expect a user has to name one.
        if (!c.screenName) {
            EXPECT_EQ(user, nullptr);
            continue;
        }
        ASSERT_NE(user, nullptr);
        EXPECT_EQ(user->screenName, c.screenName);
        EXPECT_EQ(user->userID, c.userID);
    }
}

// An entry leaves the reply only if it became a user. A sender without "id" therefore stays in the
// rest while the recipient beside it is taken out. Unlike the user list, this conversion returns a
// result for any reply, empty when the reply is absent or no dictionary.
TEST(FNHttpRequestResultsTest, SenderAndRecipientBecomeUsersWhereTheReplyHoldsUserDictionaries) {
    const struct {
        std::optional<std::string> reply;
        Text sender;  // screen names; nullopt: no user
        Text recipient;
        const char* rest;  // what stays in the reply
    } cases[] = {
        {R"({"sender": {"id": 1, "screen_name": "s"}, "recipient": {"id": 2, "screen_name": "r"}, "text": "hi"})",
         "s", "r", R"({"text": "hi"})"},
        {R"({"text": "hi"})", std::nullopt, std::nullopt, R"({"text": "hi"})"},
        {R"({"sender": {"id": 1, "screen_name": "s"}})", "s", std::nullopt, R"({})"},
        // Entries that make no user stay as they were parsed.
        {R"({"sender": "s", "recipient": [{"id": 2}]})", std::nullopt, std::nullopt,
         R"({"sender": "s", "recipient": [{"id": 2}]})"},
        {R"({"sender": {"screen_name": "s"}, "recipient": {"id": 2, "screen_name": "r"}})", std::nullopt, "r",
         R"({"sender": {"screen_name": "s"}})"},
        {R"({"sender": null, "recipient": 2})", std::nullopt, std::nullopt, R"({"sender": null, "recipient": 2})"},
        // A reply that is no dictionary gives an empty result.
        {R"([{"sender": {"id": 1}}])", std::nullopt, std::nullopt, R"({})"},
        {R"([])", std::nullopt, std::nullopt, R"({})"},
        {std::nullopt, std::nullopt, std::nullopt, R"({})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply.value_or("(no reply)"));
        const auto result = FNHttpRequest::senderAndRecipientFromResponse(
            c.reply ? std::optional<Value>(json(*c.reply)) : std::nullopt);
        EXPECT_EQ(result.sender ? result.sender->screenName : std::nullopt, c.sender);
        // Checked apart from the name, since the line above gives the same absent text for a
        // missing user and for a user without a screen name.
        EXPECT_EQ(result.sender != nullptr, c.sender.has_value());
        EXPECT_EQ(result.recipient ? result.recipient->screenName : std::nullopt, c.recipient);
        EXPECT_EQ(result.recipient != nullptr, c.recipient.has_value());
        EXPECT_EQ(Value(result.reply), json(c.rest));
    }
}

}  // namespace
