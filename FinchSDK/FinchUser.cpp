/*
 * Turns a user's JSON dictionary into a FinchUser record and prints the record as debug text. Both
 * factory calls lead through the "id" check to updateWithDictionary, which can also be called
 * again on an existing record to refresh it. Two tables pair members with JSON keys and drive the
 * update, while the debug text has its own separate list of members. A dictionary without "id"
 * creates no record and changes none.
 */
#include "FinchSDK/FinchUser.h"

#include "FinchSDK/FNSDKUtil.h"
#include "platform/core/Format.h"

namespace finch {

namespace {

// The text fields an update reads, with their JSON keys. `userID` is read on
// its own (only a number counts) and `star` never comes from a dictionary.
struct TextField {
    // A pointer to member names a field without naming a record, so one constant table serves
    // every FinchUser the update loop runs on.
    std::optional<std::string> FinchUser::* field;
    const char* key;
};
// A row here is all it takes for a text field to be read at each update. Printing it as well needs
// a placeholder in kDebugFormat and an argument at the same position in debugDescription. Counts
// such as "followers_count" are kept as text too.
constexpr TextField kTextFields[] = {
    {&FinchUser::userClass, "class"},
    {&FinchUser::screenName, "screen_name"},
    {&FinchUser::name, "name"},
    {&FinchUser::province, "province"},
    {&FinchUser::city, "city"},
    {&FinchUser::location, "location"},
    {&FinchUser::userDescription, "description"},
    {&FinchUser::url, "url"},
    {&FinchUser::profileImageUrl, "profile_image_url"},
    {&FinchUser::coverImageUrl, "cover_image"},
    {&FinchUser::coverImageForPhoneUrl, "cover_image_phone"},
    {&FinchUser::profileUrl, "profile_url"},
    {&FinchUser::userDomain, "domain"},
    {&FinchUser::finchno, "finchno"},
    {&FinchUser::gender, "gender"},
    {&FinchUser::followersCount, "followers_count"},
    {&FinchUser::friendsCount, "friends_count"},
    {&FinchUser::pageFriendsCount, "pagefriends_count"},
    {&FinchUser::statusesCount, "statuses_count"},
    {&FinchUser::favouritesCount, "favourites_count"},
    {&FinchUser::createdTime, "created_at"},
    {&FinchUser::verifiedType, "verified_type"},
    {&FinchUser::remark, "remark"},
    {&FinchUser::statusID, "status_id"},
    {&FinchUser::ptype, "ptype"},
    {&FinchUser::avatarLargeUrl, "avatar_large"},
    {&FinchUser::avatarHDUrl, "avatar_hd"},
    {&FinchUser::verifiedReason, "verified_reason"},
    {&FinchUser::verifiedTrade, "verified_trade"},
    {&FinchUser::verifiedReasonUrl, "verified_reason_url"},
    {&FinchUser::verifiedSource, "verified_source"},
    {&FinchUser::verifiedSourceUrl, "verified_source_url"},
    {&FinchUser::verifiedState, "verified_state"},
    {&FinchUser::verifiedLevel, "verified_level"},
    {&FinchUser::onlineStatus, "online_status"},
    {&FinchUser::biFollowersCount, "bi_followers_count"},
    {&FinchUser::language, "lang"},
    {&FinchUser::mbtype, "mbtype"},
    {&FinchUser::mbrank, "mbrank"},
    {&FinchUser::block_word, "block_word"},
    {&FinchUser::block_app, "block_app"},
    {&FinchUser::credit_score, "credit_score"},
};

// Flags have a table of their own because their members are plain bool and go through
// finchsdk_boolForKey; a member pointer of one type cannot stand in the other table.
struct BoolField {
    bool FinchUser::* field;
    const char* key;
};
constexpr BoolField kBoolFields[] = {
    {&FinchUser::isFollowingMe, "follow_me"},
    {&FinchUser::isFollowingByMe, "following"},
    {&FinchUser::isAllowAllActMsg, "allow_all_act_msg"},
    {&FinchUser::isAllowAllComment, "allow_all_comment"},
    {&FinchUser::isGeoEnabled, "geo_enabled"},
    {&FinchUser::isVerified, "verified"},
};

// The debug text's format, spacing included, as the record has always
// printed it.
constexpr std::string_view kDebugFormat =
    "FinchUser: \nuserID=%@,\n userClass=%@,\n screenName=%@,\n name=%@,\nprovince=%@,\n city=%@,\n location=%@,\n "
    "userDescription=%@,\n url=%@,\nprofileImageUrl=%@,\n coverImageUrl=%@ ,coverImageForPhoneUrl=%@,\n "
    "profileUrl=%@,\nuserDomain=%@,\n finchno=%@,\n gender=%@,\n followersCount=%@,\n friendsCount=%@,\n "
    "pageFriendsCount=%@,\nstatusesCount=%@,\n favouritesCount=%@,\n createdTime=%@,\n verifiedType=%@,\n "
    "remark=%@,\nstatusID=%@,\n ptype=%@,\n avatarLargeUrl=%@,\n avatarHDUrl=%@,\n verifiedReason=%@,\n "
    "verifiedTrade=%@,\nverifiedReasonUrl=%@,\n verifiedSource=%@,\n verifiedSourceUrl=%@,\n verifiedState=%@,\n "
    "verifiedLevel=%@,\nonlineStatus=%@,\n biFollowersCount=%@,\n language=%@,\n mbtype=%@,\n mbrank=%@,\n "
    "block[_word=%@,\nblock_app=%@,\n credit_score=%@,\n isFollowingMe=%d,\n isFollowingByMe=%d,\n "
    "isAllowAllActMsg=%d,\nisAllowAllComment=%d,\n isGeoEnabled=%d,\n isVerified=%d";

}  // namespace

// Same result as create, nullptr included, so callers must check the pointer before using it.
std::shared_ptr<FinchUser> FinchUser::userWithDictionary(const platform::Value& dictionary) {
    return create(dictionary);
}

std::shared_ptr<FinchUser> FinchUser::create(const platform::Value& dictionary) {
    // Checked before anything is allocated, which is also why the answer of the update below can
    // be ignored: it makes the same test on the same value. {"id": null} passes and gives a record
    // whose userID the update leaves unset, while {"name": "x"} gives nullptr.
    if (!isValidForDictionary(dictionary)) return nullptr;
    auto user = std::make_shared<FinchUser>();
    user->updateWithDictionary(dictionary);
    return user;
}

bool FinchUser::isValidForDictionary(const platform::Value& dictionary) {
    // Any value counts, null included: only a missing "id" makes no record.
    return dictionary.find("id") != nullptr;
}

bool FinchUser::updateWithDictionary(const platform::Value& dictionary) {
    // This has to come first: the lookup of "id" below is dereferenced without a further test, and
    // a refused dictionary leaves the record exactly as it was.
    if (!isValidForDictionary(dictionary)) return false;
    // An id given as text is not taken: the open API sends ids as numbers,
    // and the record keeps whatever id it already had.
    if (dictionary.find("id")->isNumber()) userID = finchsdk_stringForKey(dictionary, "id");
    // Unlike userID, these fields are assigned unconditionally, so an update replaces and does not
    // merge. A second dictionary holding only "id" and "city" also overwrites screenName, with
    // whatever the helper returns for a missing key.
    for (const TextField& text : kTextFields) this->*text.field = finchsdk_stringForKey(dictionary, text.key);
    // The flags follow the same rule: each is set anew from this dictionary, and an earlier true
    // is not carried over.
    for (const BoolField& flag : kBoolFields) this->*flag.field = finchsdk_boolForKey(dictionary, flag.key);
    // Keeps the whole dictionary, including keys that neither table names, in place of the one
    // from the previous update. The dereference relies on the check at the top, since a value in
    // which "id" was found is a dictionary.
    originParaDict = *dictionary.asDictionary();
    return true;
}

std::string FinchUser::debugDescription() const {
    // Arguments are matched to placeholders by position alone: 43 "%@" for userID and the text
    // fields, then 6 "%d" for the flags. Adding, removing or moving a member means changing the
    // format and this list together, or every later value is printed under the wrong label. The
    // kept source dictionary is not printed.
    return platform::stringWithFormat(
        kDebugFormat, userID, userClass, screenName, name, province, city, location, userDescription, url,
        profileImageUrl, coverImageUrl, coverImageForPhoneUrl, profileUrl, userDomain, finchno, gender, followersCount,
        friendsCount, pageFriendsCount, statusesCount, favouritesCount, createdTime, verifiedType, remark, statusID,
        ptype, avatarLargeUrl, avatarHDUrl, verifiedReason, verifiedTrade, verifiedReasonUrl, verifiedSource,
        verifiedSourceUrl, verifiedState, verifiedLevel, onlineStatus, biFollowersCount, language, mbtype, mbrank,
        block_word, block_app, credit_score, isFollowingMe, isFollowingByMe, isAllowAllActMsg, isAllowAllComment,
        isGeoEnabled, isVerified);
}

}  // namespace finch
