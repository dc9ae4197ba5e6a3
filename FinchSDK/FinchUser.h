// FinchUser: one Finch account as the open API's JSON user objects describe
// it. A plain value record: each field is read from the user dictionary with
// the forgiving typed reads (finchsdk_stringForKey, finchsdk_boolForKey), so
// a value of the wrong type gives an absent text or false and never fails;
// the whole dictionary is kept beside the fields (originParaDict) for values
// the record does not model. Counts and flags stay text even when the reply
// carries numbers. "id" is taken only when it is a number (its decimal text).
//
// A record is made only from a dictionary that has a value under "id".
// Not thread-safe: one thread at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/core/Value.h"

namespace finch {

class FinchUser {
public:
    FinchUser() = default;

    // A new record, or nullptr unless `dictionary` is a dictionary for which
    // isValidForDictionary holds.
    static std::shared_ptr<FinchUser> userWithDictionary(const platform::Value& dictionary);
    // The same (initWithDictionary:).
    static std::shared_ptr<FinchUser> create(const platform::Value& dictionary);
    // Whether the dictionary has any value under "id".
    static bool isValidForDictionary(const platform::Value& dictionary);
    // False and no change unless `dictionary` is a dictionary with a value
    // under "id"; otherwise every field is assigned from its key (a missing
    // key clears a text to absent and a boolean to false; `star` is not
    // touched; `userID` only when "id" holds a number) and originParaDict
    // becomes the dictionary.
    bool updateWithDictionary(const platform::Value& dictionary);
    // The fields as text, "FinchUser: \nuserID=...": every field but `star`
    // and originParaDict, booleans as 0 or 1, an absent text as "(null)".
    std::string debugDescription() const;

    std::optional<std::string> userID;  // "id"
    std::optional<std::string> userClass;  // "class"
    std::optional<std::string> screenName;  // "screen_name"
    std::optional<std::string> name;  // "name"
    std::optional<std::string> province;  // "province"
    std::optional<std::string> city;  // "city"
    std::optional<std::string> location;  // "location"
    std::optional<std::string> userDescription;  // "description"
    std::optional<std::string> url;  // "url"
    std::optional<std::string> profileImageUrl;  // "profile_image_url"
    std::optional<std::string> coverImageUrl;  // "cover_image"
    std::optional<std::string> coverImageForPhoneUrl;  // "cover_image_phone"
    std::optional<std::string> profileUrl;  // "profile_url"
    std::optional<std::string> userDomain;  // "domain"
    std::optional<std::string> finchno;  // "finchno"
    std::optional<std::string> gender;  // "gender"
    std::optional<std::string> followersCount;  // "followers_count"
    std::optional<std::string> friendsCount;  // "friends_count"
    std::optional<std::string> pageFriendsCount;  // "pagefriends_count"
    std::optional<std::string> statusesCount;  // "statuses_count"
    std::optional<std::string> favouritesCount;  // "favourites_count"
    std::optional<std::string> createdTime;  // "created_at"
    bool isFollowingMe = false;  // "follow_me"
    bool isFollowingByMe = false;  // "following"
    bool isAllowAllActMsg = false;  // "allow_all_act_msg"
    bool isAllowAllComment = false;  // "allow_all_comment"
    bool isGeoEnabled = false;  // "geo_enabled"
    bool isVerified = false;  // "verified"
    std::optional<std::string> verifiedType;  // "verified_type"
    std::optional<std::string> remark;  // "remark"
    std::optional<std::string> statusID;  // "status_id"
    std::optional<std::string> ptype;  // "ptype"
    std::optional<std::string> avatarLargeUrl;  // "avatar_large"
    std::optional<std::string> avatarHDUrl;  // "avatar_hd"
    std::optional<std::string> verifiedReason;  // "verified_reason"
    std::optional<std::string> verifiedTrade;  // "verified_trade"
    std::optional<std::string> verifiedReasonUrl;  // "verified_reason_url"
    std::optional<std::string> verifiedSource;  // "verified_source"
    std::optional<std::string> verifiedSourceUrl;  // "verified_source_url"
    std::optional<std::string> verifiedState;  // "verified_state"
    std::optional<std::string> verifiedLevel;  // "verified_level"
    std::optional<std::string> onlineStatus;  // "online_status"
    std::optional<std::string> biFollowersCount;  // "bi_followers_count"
    std::optional<std::string> language;  // "lang"
    std::optional<std::string> star;  // never filled from a dictionary
    std::optional<std::string> mbtype;  // "mbtype"
    std::optional<std::string> mbrank;  // "mbrank"
    std::optional<std::string> block_word;  // "block_word"
    std::optional<std::string> block_app;  // "block_app"
    std::optional<std::string> credit_score;  // "credit_score"
    // The whole dictionary last applied.
    std::optional<platform::Value::Dictionary> originParaDict;
};

}  // namespace finch
