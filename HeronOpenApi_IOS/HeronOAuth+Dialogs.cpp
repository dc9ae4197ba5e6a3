// The social dialogs of the sign-in object: a story, an app invitation, a
// challenge and a gift. Each checks its values, builds one flat dictionary of
// texts and hands it either to the OtterZone app as a command or to the SDK
// bundle's local dialog page as the page's query.

#include <map>
#include <string>
#include <string_view>

#include "HeronOpenApi_IOS/Common/HRDataReport.h"
#include "HeronOpenApi_IOS/Common/HRUiKit.h"
#include "HeronOpenApi_IOS/HeronOAuth.h"
#include "HeronOpenApi_IOS/OpenApi.h"
#include "OtterApi/internal/URLTools.h"
#include "platform/core/Date.h"
#include "platform/core/Text.h"
#include "platform/core/URL.h"
#include "platform/files/Bundle.h"

namespace otter {

namespace {

using Texts = std::map<std::string, std::string>;

// Where the dialog page lies: the page "local.html" of the resource bundle
// "HeronOpenApi_IOS_Bundle.bundle" inside the main bundle.
constexpr const char* kSDKBundleName = "HeronOpenApi_IOS_Bundle";
constexpr const char* kSDKBundleType = "bundle";
constexpr const char* kDialogPageName = "local";
constexpr const char* kDialogPageType = "html";

// The OtterZone app takes the dialogs as commands from this level on.
constexpr int32_t kOtterZoneDialogLevel = 4;

// Fixed values of the dictionaries.
constexpr const char* kPlatform = "iosoz";
// Goes under "keytype" beside the access token in the OtterZone commands; the story page gets
// kStoryKeyType under the same key name.
constexpr const char* kOtterZoneKeyType = "0x80";
constexpr const char* kStoryKeyType = "21";
constexpr const char* kStorySource = "4";
constexpr const char* kStoryReportAction = "10784";

// The dialogs' names: the page's "iface" and the OtterZone command.
constexpr const char* kStoryDialog = "SendStory";
constexpr const char* kInvitationDialog = "AppInvitation";
constexpr const char* kChallengeDialog = "AppChallenge";
constexpr const char* kGiftDialog = "AppGiftRequest";

// One type of the challenge or the gift: its name, the OtterZone app's type
// id and the page's window title.
struct DialogType {
    // The name the caller passes, compared letter for letter, and the value the page gets as
    // "type".
    const char* type;
    // Travels only in the OtterZone command, as "typeid".
    const char* typeId;
    // Used only when the dialog opens as a page; the command carries no window title.
    const char* title;
};
// For example, "brag" becomes typeid "52" in the command, but type "brag" under the title "向TA炫耀"
// on the page.
constexpr DialogType kChallengeTypes[] = {{"pk", "53", "发送挑战"}, {"brag", "52", "向TA炫耀"}};
constexpr DialogType kGiftTypes[] = {{"request", "50", "请求礼物"}, {"freegift", "1", "赠送礼物"}};

// Looks a type up by exact, case-sensitive comparison. The result points into the table passed in,
// a constant that outlives the call, so callers keep the pointer without owning it. No type and an
// unknown type both give null, which the callers answer with an alert.
template <size_t N>
const DialogType* findType(const DialogType (&types)[N], const std::optional<std::string>& type) {
    if (!type) return nullptr;
    for (const auto& entry : types)
        if (*type == entry.type) return &entry;
    return nullptr;
}

// A text argument: none counts as the empty text.
std::string text(const std::optional<std::string>& value) { return value.value_or(""); }

// No value, an empty text and a text of nothing but whitespace all come out as the empty text, so
// callers need no separate test for a missing value.
std::string trimmed(const std::optional<std::string>& value) {
    return platform::trimWhitespaceAndNewlines(value.value_or(""));
}

// An entry of a record as the page's text: a value that is not a text (bytes,
// a picture, an object) travels as the empty text.
std::string entryText(const HeronParamValue& value) {
    // The value is a variant: get_if gives null when it holds another kind, so no exception is
    // thrown for a picture or bytes.
    const auto* textValue = std::get_if<std::string>(&value);
    return textValue ? *textValue : std::string();
}

// The open ids of the friend list that are texts, joined by ",".
std::string receiversText(const std::optional<platform::Value::Array>& friends) {
    // Elements that are not texts are skipped without leaving a gap: "A", 7, "B" gives "A,B". No
    // list, or a list without texts, gives the empty text.
    std::string receivers;
    if (!friends) return receivers;
    // Tracks whether an id has been written, which the length of the result cannot tell: an empty
    // first id followed by "A" gives ",A".
    bool first = true;
    for (const auto& element : *friends) {
        const std::string* openId = element.asString();
        if (!openId) continue;
        if (!first) receivers += ",";
        receivers += *openId;
        first = false;
    }
    return receivers;
}

// The dialog page's path, or none when the bundle lacks it.
std::optional<std::string> dialogPagePath() {
    // The lookup goes in two steps, first the SDK's bundle inside the main one, then the page
    // inside that. A miss at either step ends in none, and openDialogPage then opens nothing.
    const auto mainBundle = platform::Bundle::main();
    if (!mainBundle) return std::nullopt;
    const auto bundlePath = mainBundle->pathForResource(kSDKBundleName, kSDKBundleType);
    if (!bundlePath) return std::nullopt;
    const auto sdkBundle = platform::Bundle::bundleWithPath(*bundlePath);
    if (!sdkBundle) return std::nullopt;
    return sdkBundle->pathForResource(kDialogPageName, kDialogPageType);
}

// The page's file URL with the host "localhost" ("file://localhost/..."):
// the SDK window shows a "local.html" of that host as a page shipped with the
// app, without the navigation bar.
std::optional<std::string> dialogPageURL(const std::string& path) {
    const auto url = platform::URL::fileURL(path, false);
    if (!url) return std::nullopt;
    std::string address = url->absoluteString();
    constexpr std::string_view kFileScheme = "file://";
    // The insertion below counts on these seven characters. With another beginning the host would
    // land in the wrong place, and an address shorter than that would make insert throw.
    if (!address.starts_with(kFileScheme)) return std::nullopt;
    address.insert(kFileScheme.size(), "localhost");
    return address;
}

// Wraps each text as a platform value and hands the set over under the dialog's name. It returns
// nothing, so the dialogs' own result does not depend on how the hand-over went.
void sendToOtterZone(const std::string& command, const Texts& texts) {
    platform::Value::Dictionary params;
    for (const auto& [key, value] : texts) params[key] = platform::Value(value);
    // A refused hand-over is not the dialog's failure: the dialog was asked for.
    // The command, token and all, leaves the general pasteboard again once
    // OtterZone has answered or the app is active again (OpenApi).
    (void)OpenApi::sendCommandToOtterZone(command, params);
}

}  // namespace

// ---------------------------------------------------------------------------
// The dialogs
// ---------------------------------------------------------------------------

bool HeronOAuth::checkSendStoryParam(const std::shared_ptr<HRSendStoryDic>& story,
                                     const std::optional<platform::Value::Array>& fopenIdArray) {
    (void)fopenIdArray;
    // Stays empty when there is no story, no "title" entry or a title that is not a text, so all
    // three are refused by the one test below.
    std::string title;
    if (story) {
        if (const auto* entry = story->objectForKey("title")) title = entryText(*entry);
    }
    // Only a trimmed copy is tested; the story keeps its title as given, and sendStory trims it
    // again for the page.
    if (!platform::trimWhitespaceAndNewlines(title).empty()) return true;
    showDialogAlert("分享失败", "标题不能为空", "我知道啦");
    return false;
}

// Sends a story through the local page only; unlike the other dialogs it has no OtterZone command.
// True means that the session and the story passed their checks: openDialogPage gives no result
// that could change it.
bool HeronOAuth::sendStory(const std::shared_ptr<HRSendStoryDic>& story,
                           const std::optional<platform::Value::Array>& friendList) {
    // The token and the open id both go into the query, so an invalid session ends here, before
    // any alert, report or change to the story.
    if (!isSessionValid() || !isOpenIdValid()) return false;
    // The check runs first, so a refused story keeps its "userData".
    if (!checkSendStoryParam(story, friendList)) return false;
    // The check above refuses a null story, so the pointer may be followed here. The story is
    // shared with the caller, who sees the entry gone afterwards.
    story->removeObjectForKey("userData");

    // Only a story addressed to somebody is reported here. The list counts as it was passed, even
    // if receiversText finds no text in it.
    if (friendList && !friendList->empty())
        HRDataReport::reportDataWithTime(0, platform::Value(kStoryReportAction), appId,
                                         platform::Date::now().timeIntervalSince1970(), std::nullopt);

    Texts query;
    // The story's own entries go in first and the fixed values are assigned after them. An entry
    // of the story named "openid" or "source", for example, is therefore overwritten and cannot
    // displace the sign-in's values; reversing the order would let it.
    for (const auto& [key, value] : story->params) query[key] = entryText(value);
    query["source"] = kStorySource;
    // Looked up with find, since the index operator would add an empty "summary" or "description"
    // to a story that has none.
    for (const char* key : {"title", "summary", "description"}) {
        if (auto entry = query.find(key); entry != query.end()) entry->second = trimmed(entry->second);
    }
    query["iface"] = kStoryDialog;
    query["platform"] = kPlatform;
    query["access_token"] = text(accessToken_);
    query["keytype"] = kStoryKeyType;
    query["openid"] = text(openId_);
    query["oauth_consumer_key"] = text(appId);
    // Set even without friends, as the empty text, so a "receiver" entry of the story itself does
    // not reach the page.
    query["receiver"] = receiversText(friendList);
    openDialogPage(query, "分享");

    HRDataReport::hsaReportApi("story");
    return true;
}

// Nothing but a valid session and open id is required: a missing description, picture or source
// travels as the empty text. The description is trimmed, the other two go as they are.
bool HeronOAuth::sendAppInvitationWithDescription(const std::optional<std::string>& description,
                                                  const std::optional<std::string>& imageURL,
                                                  const std::optional<std::string>& source) {
    if (!isSessionValid() || !isOpenIdValid()) return false;
    const std::string desc = trimmed(description);

    // Level 4 and above gets the command, level 3 and below the page. The two sets name the same
    // values differently: the app id is "appid" in one and "oauth_consumer_key" in the other, and
    // the token "keystr" and "access_token". A new value has to be added to both.
    if (OpenApi::otterzoneVersion() >= kOtterZoneDialogLevel) {
        sendToOtterZone(kInvitationDialog, {{"appid", text(appId)},
                                            {"hopenid", text(openId_)},
                                            {"keytype", kOtterZoneKeyType},
                                            {"keystr", text(accessToken_)},
                                            {"platform", kPlatform},
                                            {"desc", desc},
                                            {"picurl", text(imageURL)},
                                            {"app_custom", text(source)}});
    } else {
        // The page also gets the encrypted token, which the command does not carry.
        openDialogPage({{"iface", kInvitationDialog},
                        {"platform", kPlatform},
                        {"oauth_consumer_key", text(appId)},
                        {"openid", text(openId_)},
                        {"access_token", text(accessToken_)},
                        {"encrytoken", text(localEncrytedToken())},
                        {"desc", desc},
                        {"picurl", text(imageURL)},
                        {"source", text(source)}},
                       "应用邀请");
    }
    return true;
}

// Sends a "pk" or "brag" challenge to a receiver. The session is checked before the arguments, so
// wrong arguments raise the alert only while the user is signed in.
bool HeronOAuth::sendChallenge(const std::optional<std::string>& receiver, const std::optional<std::string>& type,
                               const std::optional<std::string>& imageURL, const std::optional<std::string>& message,
                               const std::optional<std::string>& source) {
    if (!isSessionValid() || !isOpenIdValid()) return false;
    const std::string msg = trimmed(message);

    const DialogType* challenge = findType(kChallengeTypes, type);
    // A receiver that is none is refused together with an empty one, which is what allows
    // *receiver further down. It is not trimmed, so a single space passes.
    if (text(receiver).empty() || !challenge) {
        showDialogAlert("挑战炫耀",
                        "参数错误: (receiver.length > 0 && ([type isEqualToString:@\"pk\"] || [type "
                        "isEqualToString:@\"brag\"]))",
                        "OK");
        return false;
    }

    // Both branches draw on the same table row: the command takes its typeId, the page its type
    // and title. With "pk" the command carries typeid "53", and the page type "pk" under the title
    // "发送挑战".
    if (OpenApi::otterzoneVersion() >= kOtterZoneDialogLevel) {
        sendToOtterZone(kChallengeDialog, {{"appid", text(appId)},
                                           {"hopenid", text(openId_)},
                                           {"keytype", kOtterZoneKeyType},
                                           {"keystr", text(accessToken_)},
                                           {"platform", kPlatform},
                                           {"receiver", *receiver},
                                           {"typeid", challenge->typeId},
                                           {"picurl", text(imageURL)},
                                           {"sendmsg", msg},
                                           {"app_custom", text(source)}});
    } else {
        // The picture goes under "img" and the message under "msg" here, while the command calls
        // them "picurl" and "sendmsg"; the invitation page, in turn, uses "picurl".
        openDialogPage({{"iface", kChallengeDialog},
                        {"platform", kPlatform},
                        {"oauth_consumer_key", text(appId)},
                        {"openid", text(openId_)},
                        {"access_token", text(accessToken_)},
                        {"encrytoken", text(localEncrytedToken())},
                        {"receiver", *receiver},
                        {"type", challenge->type},
                        {"img", text(imageURL)},
                        {"msg", msg},
                        {"source", text(source)}},
                       challenge->title);
    }
    return true;
}

// Asks for a gift or gives one, depending on the type. Unlike a challenge it accepts a missing
// receiver, which travels as the empty text. Of the texts only the message is trimmed; the title
// goes as given.
bool HeronOAuth::sendGiftRequest(const std::optional<std::string>& receiver, const std::optional<std::string>& exclude,
                                 const std::optional<std::string>& specified, bool only,
                                 const std::optional<std::string>& type, const std::optional<std::string>& title,
                                 const std::optional<std::string>& message, const std::optional<std::string>& imageURL,
                                 const std::optional<std::string>& source) {
    if (!isSessionValid() || !isOpenIdValid()) return false;
    const std::string msg = trimmed(message);

    const DialogType* gift = findType(kGiftTypes, type);
    // The type is the one argument that can be refused, because typeid and window title both come
    // from its table row.
    if (!gift) {
        showDialogAlert("请求/赠送礼物",
                        "参数错误: (([type isEqualToString:@\"request\"] || [type isEqualToString:@\"freegift\"]))",
                        "OK");
        return false;
    }
    // Both dictionaries hold texts only, so the flag is spelled out once for the two branches.
    const std::string onlyText = only ? "1" : "0";

    // With "freegift" the command carries typeid "1"; the page gets the name itself and the window
    // title "赠送礼物".
    if (OpenApi::otterzoneVersion() >= kOtterZoneDialogLevel) {
        sendToOtterZone(kGiftDialog, {{"appid", text(appId)},
                                      {"hopenid", text(openId_)},
                                      {"keytype", kOtterZoneKeyType},
                                      {"keystr", text(accessToken_)},
                                      {"platform", kPlatform},
                                      {"receiver", text(receiver)},
                                      {"typeid", gift->typeId},
                                      {"title", text(title)},
                                      {"picurl", text(imageURL)},
                                      {"sendmsg", msg},
                                      {"app_custom", text(source)},
                                      {"exclude", text(exclude)},
                                      {"specified", text(specified)},
                                      {"only", onlyText}});
    } else {
        openDialogPage({{"iface", kGiftDialog},
                        {"platform", kPlatform},
                        {"oauth_consumer_key", text(appId)},
                        {"openid", text(openId_)},
                        {"access_token", text(accessToken_)},
                        {"encrytoken", text(localEncrytedToken())},
                        {"receiver", text(receiver)},
                        {"type", gift->type},
                        {"title", text(title)},
                        {"img", text(imageURL)},
                        {"msg", msg},
                        {"source", text(source)},
                        {"exclude", text(exclude)},
                        {"specified", text(specified)},
                        {"only", onlyText}},
                       gift->title);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Page and alert
// ---------------------------------------------------------------------------

void HeronOAuth::openDialogPage(const std::map<std::string, std::string>& query, const std::string& webTitle) {
    // Finds the page, turns its path into a localhost address, appends the query and shows the
    // result in the SDK's web window. If the page or the address cannot be had, it returns without
    // a window or an alert, and the caller is not told.
    const auto path = dialogPagePath();
    if (!path) return;
    const auto base = dialogPageURL(*path);
    const auto address = URLTools::GetURLWithParam(base, query);
    if (!address) return;
    // Made on first use and kept: the head-picture screen uses the same member, so whichever comes
    // first creates it.
    if (!hrUiKit) hrUiKit = std::make_shared<HRUiKit>(appId);
    // This object is the window's delegate, so the window's answers come back to the sign-in
    // object.
    hrUiKit->popWebViewWnd(*address, webTitle, std::static_pointer_cast<HRWebViewKitDelegate>(self()));
}

void HeronOAuth::showDialogAlert(const std::string& title, const std::string& message, const std::string& button) {
    // The sign-in object is the alert's delegate here, unlike the alerts of the sign-in flows,
    // which are given none.
    auto alert = std::make_shared<platform::AlertView>(
        title, message, std::static_pointer_cast<platform::AlertViewDelegate>(self()), button);
    alert->show();
}

}  // namespace otter
