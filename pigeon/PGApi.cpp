/*
 * Turns requests and answers into URLs that open the Pigeon app, and turns the URLs it opens in
 * return into calls on a delegate. sendReq picks the route from the request's dynamic type: five
 * types have methods of their own, and the rest are packed onto the pasteboard by packReq.
 * handleOpenURL goes the other way, trying the handlers for direct answers before it reads a
 * pasteboard message. Both directions share the registered id and the conversation account, kept
 * behind one mutex. An incoming message sets the account, and the next packed message carries it
 * and then clears it.
 */
#include "pigeon/PGApi.h"

#include <mutex>

#include "pigeon/WapAuthHandler.h"
#include "pigeon/internal/AppCommunicate.h"
#include "pigeon/internal/AppCommunicateData.h"
#include "pigeon/internal/PGApiRegister.h"
#include "pigeon/internal/PGApiStringAdditions.h"
#include "pigeon/internal/PGOptionalText.h"
#include "pigeon/internal/PigeonApiUtil.h"
#include "platform/core/JSON.h"
#include "platform/core/Text.h"
#include "platform/device/Application.h"

namespace pigeon {

using platform::URL;
using platform::Value;

namespace {

// Limits of the requests that travel as a URL (characters).
constexpr size_t kMaxUsernameLength = 1024;
// An upper bound that hasLength includes: 2048 passes and 2049 is refused.
constexpr size_t kMaxExtMsgLength = 2048;
constexpr size_t kMaxCardIdLength = 1024;
constexpr size_t kMaxCardCount = 40;

constexpr const char* kPGAppStorePage = "https://apps.phoneos.example/cn/app/id900000101?mt=8";

// Reached through the small accessors below and registerApp, which hold the mutex just for the
// copy or assignment. Keep calls into other modules outside the lock, since std::mutex is not
// recursive and a call back into these accessors would deadlock.
struct FacadeState {
    std::mutex mutex;
    // The registered Pigeon application id; none until registration.
    std::optional<std::string> appid;
    // The "account" of the last message read from the pasteboard, written
    // back into the next outgoing message.
    std::optional<std::string> conversationAccount;
};

// Never destroyed: other threads may use it while the process exits.
FacadeState& state() {
    static auto& s = *new FacadeState;
    return s;
}

// Returns a copy, so a caller works with one id even if registerApp replaces it meanwhile. Callers
// that need the id twice take it once and keep it.
std::optional<std::string> currentAppId() {
    std::lock_guard lock(state().mutex);
    return state().appid;
}

std::optional<std::string> conversationAccount() {
    std::lock_guard lock(state().mutex);
    return state().conversationAccount;
}

void setConversationAccount(std::optional<std::string> account) {
    std::lock_guard lock(state().mutex);
    state().conversationAccount = std::move(account);
}

// Accepts nullptr and answers false, which lets callers pass on the result of a failed URL build
// without a test of their own.
bool open(const std::shared_ptr<const URL>& url) {
    return url && platform::Application::sharedApplication()->openURL(url);
}

// Counts UTF-16 units, not bytes: "é" counts 1 although it takes two bytes in UTF-8, and an emoji
// beyond the basic plane counts 2.
size_t length(const std::string& text) { return platform::utf16Length(text); }

// Both bounds are inclusive. A missing text passes only with min 0, so optional fields use 0 and
// required ones use 1. A pass with min 1 therefore also proves that the optional holds a value,
// which callers rely on when they dereference it.
bool hasLength(const std::optional<std::string>& text, size_t min, size_t max) {
    if (!text) return min == 0;
    size_t n = length(*text);
    return n >= min && n <= max;
}

// The value of a parameter as text, or nullopt.
std::optional<std::string> param(const Value::Dictionary& params, const char* key) {
    auto it = params.find(key);
    // A value that is not text counts as missing, while an empty text is returned as it is.
    // Callers can thus tell "code=" from no code at all.
    if (it == params.end() || !it->second.isString()) return std::nullopt;
    return *it->second.asString();
}

// Whether the URL's text begins with the prefix and goes on after it.
bool hasLongerPrefix(const std::shared_ptr<const URL>& url, const std::string& prefix) {
    // The text must be strictly longer, so "<id>://pay/" with nothing behind it does not match,
    // but "<id>://pay/?ret=0" does.
    const std::string& text = url->absoluteString();
    return text.size() > prefix.size() && platform::hasPrefix(text, prefix);
}

// Dereferences the delegate without a test; handleOpenURL has refused nullptr by then. When the
// delegate does not take responses the answer is dropped, and the handler still reports the URL as
// handled.
void deliverResp(const std::shared_ptr<PGApiDelegate>& delegate, const std::shared_ptr<BaseResp>& resp) {
    if (delegate->respondsToOnResp()) delegate->onResp(resp);
}

void deliverReq(const std::shared_ptr<PGApiDelegate>& delegate, const std::shared_ptr<BaseReq>& req) {
    if (delegate->respondsToOnReq()) delegate->onReq(req);
}

}  // namespace

// --- Registration and probes -------------------------------------------------------

bool PGApi::registerApp(const std::optional<std::string>& appid) { return registerApp(appid, std::nullopt); }

bool PGApi::registerApp(const std::optional<std::string>& appid, const std::optional<std::string>& withDescription) {
    // Tested before the state is touched, so a bad id leaves an earlier registration in force.
    if (!appid || appid->empty()) return false;
    {
        // The id is stored before the record is written and stays stored if that write fails: a
        // false result from the next step does not mean that the app is unregistered here. The
        // inner block releases the mutex before the call.
        std::lock_guard lock(state().mutex);
        state().appid = *appid;
    }
    return PGApiRegister::registerApp(appid, withDescription);
}

bool PGApi::isPGAppInstalled() {
    auto url = PigeonApiUtil::getPigeonUrl(currentAppId());
    return url && platform::Application::sharedApplication()->canOpenURL(url);
}

bool PGApi::isPGAppSupportApi() { return PigeonApiUtil::isPGAppSupportApi(); }

std::string PGApi::getPGAppInstallUrl() { return kPGAppStorePage; }

std::string PGApi::getApiVersion() { return kPGApiVersion; }

bool PGApi::openPGApp() {
    // Cleared first, so the account is forgotten even when no URL can be built or opened.
    setConversationAccount(std::nullopt);
    auto url = PigeonApiUtil::getPigeonUrl(currentAppId());
    if (!url) return false;
    return open(url);
}

// --- Sending -----------------------------------------------------------------------

bool PGApi::sendReq(const std::shared_ptr<BaseReq>& req) {
    if (!req) return false;
    // Request types with a direct URL are sorted out here, before the pasteboard route. A new
    // request type without a branch of its own falls through to packReq, and its success then
    // depends on ReqToData accepting it.
    if (auto auth = std::dynamic_pointer_cast<SendAuthReq>(req)) return PGApi::auth(auth);
    if (auto payReq = std::dynamic_pointer_cast<PayReq>(req)) return pay(payReq);
    if (auto profile = std::dynamic_pointer_cast<JumpToBizProfileReq>(req)) return openProfile(profile);
    if (auto webview = std::dynamic_pointer_cast<JumpToBizWebviewReq>(req)) return jumpToBizWebview(webview);
    if (auto cards = std::dynamic_pointer_cast<AddCardToPGCardPackageReq>(req)) return addCardToPGCardPackageReq(cards);
    auto url = packReq(req);
    if (!url) return false;
    return open(url);
}

bool PGApi::sendResp(const std::shared_ptr<BaseResp>& resp) {
    if (!resp) return false;
    auto url = packResp(resp);
    if (!url) return false;
    return open(url);
}

bool PGApi::sendAuthReq(const std::shared_ptr<SendAuthReq>& req,
                        const std::shared_ptr<platform::ViewController>& viewController,
                        const std::shared_ptr<PGApiDelegate>& delegate) {
    if (!req) return false;
    // With the app installed, the delegate and view controller go unused: the answer arrives later
    // through handleOpenURL, at the delegate given there. In the web flow this delegate is handed
    // to the handler, with an empty id if none is registered.
    if (isPGAppInstalled()) return sendReq(req);
    return beginWapAuth(req, viewController, currentAppId().value_or(""), delegate);
}

// Works in a fixed order: fill the message, write it to the pasteboard, forget the account, build
// the URL. A failure in the first two steps returns before the account is cleared, so a later
// attempt still carries it.
std::shared_ptr<const URL> PGApi::packReq(const std::shared_ptr<BaseReq>& req) {
    auto appid = currentAppId();
    auto data = std::make_shared<AppCommunicateData>();
    data->conversationAccount = conversationAccount();
    if (!data->ReqToData(req)) return nullptr;
    if (!AppCommunicate::setAppCommunicateData(data, appid)) return nullptr;
    setConversationAccount(std::nullopt);
    return PigeonApiUtil::getPigeonUrl(appid, std::string("sendreq/?"));
}

std::shared_ptr<const URL> PGApi::packResp(const std::shared_ptr<BaseResp>& resp) {
    auto appid = currentAppId();
    auto data = std::make_shared<AppCommunicateData>();
    data->conversationAccount = conversationAccount();
    // Marks the message as an answer from the application. The error code is copied into the
    // envelope's result as well, besides whatever RespToData stores from the response itself.
    data->returnFromApp = true;
    data->result = resp->errCode;
    if (!data->RespToData(resp)) return nullptr;
    if (!AppCommunicate::setAppCommunicateData(data, appid)) return nullptr;
    setConversationAccount(std::nullopt);
    return PigeonApiUtil::getPigeonUrl(appid, std::string("sendresp/?"));
}

bool PGApi::auth(const std::shared_ptr<SendAuthReq>& req) {
    // Older systems take the pasteboard route; if packing fails, open receives nullptr and answers
    // false.
    if (!PigeonApiUtil::isiOS7plus()) return open(packReq(req));
    // The same limits as the packed request's.
    if (!hasLength(req->scope, 1, kPGMaxScopeLength) || !hasLength(req->state, 0, kPGMaxStateLength)) return false;
    auto appid = currentAppId();
    if (!appid) return false;
    // A scope of "userinfo" without a state gives "auth/?scope=userinfo&state=": the state
    // parameter is sent even when empty. The scope can be dereferenced because its length was
    // checked with a minimum of 1.
    std::string tail = "auth/?scope=" + pgApi_stringByEscapingForURLArgument(*req->scope) +
                       "&state=" + pgApi_stringByEscapingForURLArgument(req->state.value_or(""));
    auto url = PigeonApiUtil::getPigeonUrl(appid, tail);
    setConversationAccount(std::nullopt);
    return open(url);
}

bool PGApi::pay(const std::shared_ptr<PayReq>& req) {
    // The five texts are required, and this test also makes the dereferences below valid. The time
    // stamp is not checked, so 0 is sent as "timeStamp=0".
    if (!nonEmpty(req->package) || !nonEmpty(req->partnerId) || !nonEmpty(req->prepayId) || !nonEmpty(req->sign) ||
        !nonEmpty(req->nonceStr))
        return false;
    auto appid = currentAppId();
    if (!appid) return false;
    std::string tail = "pay/?nonceStr=" + pgApi_stringByEscapingForURLArgument(*req->nonceStr) +
                       "&package=" + pgApi_stringByEscapingForURLArgument(*req->package) +
                       "&partnerId=" + pgApi_stringByEscapingForURLArgument(*req->partnerId) +
                       "&prepayId=" + pgApi_stringByEscapingForURLArgument(*req->prepayId) +
                       "&timeStamp=" + std::to_string(req->timeStamp) +
                       "&sign=" + pgApi_stringByEscapingForURLArgument(*req->sign) + "&signType=SHA1";
    auto url = PigeonApiUtil::getPigeonUrl(appid, tail);
    setConversationAccount(std::nullopt);
    return open(url);
}

// The values of the profile and web-view requests are escaped as URL
// arguments, so that a value holding "&", "=", "/" or blanks stays one value.
bool PGApi::openProfile(const std::shared_ptr<JumpToBizProfileReq>& req) {
    // Unlike auth and pay, this leaves the conversation account in place, so the next packed
    // message still carries it.
    if (!hasLength(req->username, 1, kMaxUsernameLength) || !hasLength(req->extMsg, 0, kMaxExtMsgLength)) return false;
    std::string tail = "openprofile/?username=" + pgApi_stringByEscapingForURLArgument(*req->username) +
                       "&profiletype=" + std::to_string(req->profileType);
    // An empty message leaves the parameter out entirely instead of sending "extmsg=".
    if (nonEmpty(req->extMsg)) tail += "&extmsg=" + pgApi_stringByEscapingForURLArgument(*req->extMsg);
    return open(PigeonApiUtil::getPigeonUrl(currentAppId(), tail));
}

bool PGApi::jumpToBizWebview(const std::shared_ptr<JumpToBizWebviewReq>& req) {
    // Web type 0 is the one value accepted, so the URL below carries "webtype=0".
    if (req->webType != 0 || !hasLength(req->tousrname, 1, kMaxUsernameLength) ||
        !hasLength(req->extMsg, 0, kMaxExtMsgLength))
        return false;
    std::string tail = "jumptobizwebview/?webtype=" + std::to_string(req->webType) +
                       "&tousername=" + pgApi_stringByEscapingForURLArgument(*req->tousrname);
    if (nonEmpty(req->extMsg)) tail += "&extmsg=" + pgApi_stringByEscapingForURLArgument(*req->extMsg);
    return open(PigeonApiUtil::getPigeonUrl(currentAppId(), tail));
}

bool PGApi::addCardToPGCardPackageReq(const std::shared_ptr<AddCardToPGCardPackageReq>& req) {
    if (!req->cardAry || req->cardAry->empty() || req->cardAry->size() > kMaxCardCount) return false;
    // The whole list is checked before the next loop changes a card, so a refused request leaves
    // the caller's cards as they were.
    for (const auto& card : *req->cardAry)
        if (!card || !hasLength(card->cardId, 1, kMaxCardIdLength) || !hasLength(card->extMsg, 0, kMaxExtMsgLength))
            return false;
    Value::Dictionary cards;
    for (size_t i = 0; i < req->cardAry->size(); ++i) {
        auto& card = (*req->cardAry)[i];
        // Writes into the caller's own card: a missing message becomes an empty text there and
        // stays so after the call. It also makes the dereference of extMsg below valid.
        if (!nonEmpty(card->extMsg)) card->extMsg = "";
        // The index ties an id to its message: cards "a" with "x" and "b" without one give id0
        // "a", ext0 "x", id1 "b" and ext1 "".
        cards["id" + std::to_string(i)] = Value(*card->cardId);
        cards["ext" + std::to_string(i)] = Value(*card->extMsg);
    }
    platform::JSONWritingOptions options;
    options.prettyPrinted = true;
    auto json = platform::JSON::write(Value(std::move(cards)), options);
    if (!json) return false;
    // The prefix and the JSON are escaped together in one pass, not value by value as in the other
    // direct URLs.
    auto tail = platform::percentEscape("cardpackage/?" + platform::stringFromData(*json));
    if (!tail) return false;
    return open(PigeonApiUtil::getPigeonUrl(currentAppId(), *tail));
}

// --- Returning URLs ------------------------------------------------------------------

Value::Dictionary PGApi::parseURLParams(const std::string& query) {
    Value::Dictionary params;
    for (const auto& piece : platform::split(query, "&")) {
        // For "a=1&b&c=x=y" this yields a as "1" and c as "x=y"; "b" has no "=" and is skipped.
        // Values stay percent-encoded, so a handler that needs plain text must decode them itself.
        auto equals = piece.find('=');
        if (equals == std::string::npos) continue;
        params[piece.substr(0, equals)] = Value(piece.substr(equals + 1));
    }
    return params;
}

bool PGApi::handleOpenURL(const std::shared_ptr<const URL>& url, const std::shared_ptr<PGApiDelegate>& delegate) {
    if (!url || !delegate) return false;
    auto appid = currentAppId();
    if (!appid) return false;

    // These handlers come first because their URLs also begin with the app id and "://", as
    // pasteboard messages do. False from one of them means that the URL is not its kind, and the
    // next is tried.
    if (handleAuthOpenUrl(url, delegate)) return true;
    if (handlePayOpenUrl(url, delegate)) return true;
    // No delegate is passed, as the web handler received one when its flow began.
    if (handleWapOAuthOpenUrl(url)) return true;
    if (handleAddCardOpenUrl(url, delegate)) return true;

    if (!PigeonApiUtil::isAppOpenUrl(url, appid)) return false;
    auto data = AppCommunicate::appCommunicateDataForAppID(appid);
    if (!data) return false;
    // Stored before the command is examined, so even a message that is then dropped or fails to
    // convert replaces the account. A message without one clears it.
    setConversationAccount(data->conversationAccount);

    switch (data->command()) {
        case kPGCommandMediaMessage: {
            // The cast checks that the decoded object has the type its command promises. A
            // mismatch or a failed decode answers false, and the delegate hears nothing.
            auto req = std::dynamic_pointer_cast<ShowMessageFromPGReq>(data->DataToReq());
            if (!req) return false;
            deliverReq(delegate, req);
            return true;
        }
        case kPGCommandGetMessage: {
            auto req = std::dynamic_pointer_cast<GetMessageFromPGReq>(data->DataToReq());
            if (!req) return false;
            deliverReq(delegate, req);
            return true;
        }
        case kPGCommandLaunchFromPG: {
            auto req = std::dynamic_pointer_cast<LaunchFromPGReq>(data->DataToReq());
            if (!req) return false;
            deliverReq(delegate, req);
            return true;
        }
        // Both reply commands lead to the same response type and share one path.
        case kPGCommandSendMessageReplyWithLanguage:
        case kPGCommandSendMessageReply: {
            auto resp = std::dynamic_pointer_cast<SendMessageToPGResp>(data->DataToResp());
            if (!resp) return false;
            deliverResp(delegate, resp);
            return true;
        }
        case kPGCommandAuthReply: {
            auto resp = std::dynamic_pointer_cast<SendAuthResp>(data->DataToResp());
            if (!resp) return false;
            deliverResp(delegate, resp);
            return true;
        }
        default:
            // Acknowledged and dropped.
            return true;
    }
}

bool PGApi::handleAuthOpenUrl(const std::shared_ptr<const URL>& url, const std::shared_ptr<PGApiDelegate>& delegate) {
    auto appid = currentAppId();
    // A plain prefix test, so "<id>://oauth" matches even with nothing behind it. The web flow's
    // "<id>://wapoauth" does not match and is left to its own handler.
    if (!appid || !platform::hasPrefix(url->absoluteString(), *appid + "://oauth")) return false;
    auto params = parseURLParams(url->query().value_or(""));
    auto resp = std::make_shared<SendAuthResp>();
    // Three outcomes: no code gives -1, "authdeny" gives -4, and any other text gives 0 and is
    // kept as the code. So "code=abc&state=s" reports 0 with code "abc" and state "s".
    auto code = param(params, "code");
    if (!code) {
        resp->errCode = -1;
    } else if (*code == "authdeny") {
        resp->errCode = -4;
    } else {
        resp->errCode = 0;
        resp->code = code;
    }
    if (auto reason = param(params, "reason")) resp->errStr = reason;
    if (auto stateValue = param(params, "state")) resp->state = stateValue;
    if (auto lang = param(params, "lang")) resp->lang = lang;
    if (auto country = param(params, "country")) resp->country = country;
    // The web flow ends before the delegate is told. In the other order, a delegate that starts a
    // new web sign-in from onResp would have it ended at once.
    endWapAuth();
    deliverResp(delegate, resp);
    return true;
}

bool PGApi::handlePayOpenUrl(const std::shared_ptr<const URL>& url, const std::shared_ptr<PGApiDelegate>& delegate) {
    auto appid = currentAppId();
    if (!appid || !hasLongerPrefix(url, *appid + "://pay/")) return false;
    auto params = parseURLParams(url->query().value_or(""));
    auto resp = std::make_shared<PayResp>();
    resp->returnKey = param(params, "returnKey");
    // The parameter is text, so it is wrapped in a Value to be read as a number.
    resp->errCode = Value(param(params, "ret").value_or("")).intValue();
    resp->errStr = param(params, "notifyStr");
    deliverResp(delegate, resp);
    return true;
}

bool PGApi::handleAddCardOpenUrl(const std::shared_ptr<const URL>& url,
                                 const std::shared_ptr<PGApiDelegate>& delegate) {
    auto appid = currentAppId();
    if (!appid || !hasLongerPrefix(url, *appid + "://cardPackage/")) return false;
    auto params = parseURLParams(url->query().value_or(""));
    auto resp = std::make_shared<AddCardToPGCardPackageResp>();
    resp->errCode = Value(param(params, "errCode").value_or("")).intValue();
    // Created up front, so the delegate gets an empty list, not a missing one, when the card data
    // is absent or cannot be read.
    resp->cardAry.emplace();
    auto info = param(params, "addCardInfo");
    std::optional<std::string> text;
    // Decoded after the query was split, so an escaped "&" or "=" inside the JSON cannot cut the
    // value short.
    if (info && !info->empty()) text = platform::percentDecode(*info);
    std::optional<Value> json;
    if (text) json = platform::JSON::read(std::string_view(*text));
    if (json && json->isArray()) {
        for (const auto& element : *json->asArray()) {
            if (!element.isDictionary()) continue;
            auto card = std::make_shared<PGCardItem>();
            if (auto* id = element["card_id"].asString()) card->cardId = *id;
            if (auto* ext = element["card_ext"].asString()) card->extMsg = *ext;
            card->cardState = uint32_t(element["is_succ"].intValue());
            // An entry without an id is left out, whatever else it holds, so the list can be
            // shorter than the array received and its positions need not match.
            if (!nonEmpty(card->cardId)) continue;
            resp->cardAry->push_back(card);
        }
    }
    deliverResp(delegate, resp);
    return true;
}

// --- Web sign-in --------------------------------------------------------------------------

bool PGApi::beginWapAuth(const std::shared_ptr<SendAuthReq>& req,
                         const std::shared_ptr<platform::ViewController>& currentVC, const std::string& appId,
                         const std::shared_ptr<PGApiDelegate>& delegate) {
    // Begin, redirect and end go to the same shared handler, which is how endWapAuth, called from
    // handleAuthOpenUrl, reaches the flow started here.
    return WapAuthHandler::shareWapAuthHandlerInstance()->beginWapAuth(req, currentVC, appId, delegate);
}

bool PGApi::handleWapOAuthOpenUrl(const std::shared_ptr<const URL>& url) {
    return WapAuthHandler::shareWapAuthHandlerInstance()->handleWapOAuthOpenUrl(url);
}

bool PGApi::endWapAuth() { return WapAuthHandler::shareWapAuthHandlerInstance()->endWapAuth(); }

}  // namespace pigeon
