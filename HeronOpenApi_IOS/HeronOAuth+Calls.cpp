// The open-API calls of the sign-in object: one operation per server call,
// their answers, the open id fetch that ends a web sign-in, and the answer of
// raw requests that name the object as their delegate.
#include "HeronOpenApi_IOS/HeronOAuth.h"

#include <string>
#include <utility>

#include "HeronOpenApi_IOS/APIResponse.h"
#include "HeronOpenApi_IOS/Common/HRDataReport.h"
#include "HeronOpenApi_IOS/Common/HROpenSDKErrorUtil.h"
#include "HeronOpenApi_IOS/Common/HRUiKit.h"
#include "OtterApi/OtterHosts.h"
#include "platform/core/JSON.h"
#include "platform/core/Text.h"
#include "platform/core/TextConversion.h"

namespace otter {

// One row of the table of open-API operations: where the call goes, how it is
// sent, and which callback of the session delegate hears its answer.
struct HeronOAuth::OpenApiRow {
    const char* path;    // after "/" (token form) or "/api/" (session-key form)
    const char* method;  // "GET" or "POST"
    bool progress;       // the sign-in object hears the upload progress
    bool report;         // HRDataReport::hsaReportApi with the path after filing
    bool convert;        // a successful answer gets the SDK code of the server's "ret"
    bool (HeronSessionDelegate::*responds)() const;
    void (HeronSessionDelegate::*callback)(const std::shared_ptr<APIResponse>&);
};

namespace {

using Row = HeronOAuth::OpenApiRow;
using D = HeronSessionDelegate;

// The table, one row per operation.
constexpr Row kGetUserInfo{"user/get_simple_userinfo", "GET", false, false, false, &D::respondsToGetUserInfoResponse,
                           &D::getUserInfoResponse};
constexpr Row kGetListAlbum{"photo/list_album", "GET", false, false, false, &D::respondsToGetListAlbumResponse,
                            &D::getListAlbumResponse};
constexpr Row kGetListPhoto{"photo/list_photo", "GET", false, false, false, &D::respondsToGetListPhotoResponse,
                            &D::getListPhotoResponse};
constexpr Row kAddShare{"share/add_share", "POST", false, true, false, &D::respondsToAddShareResponse,
                        &D::addShareResponse};
constexpr Row kUploadPic{"photo/upload_pic", "POST", true, true, false, &D::respondsToUploadPicResponse,
                         &D::uploadPicResponse};
constexpr Row kAddAlbum{"photo/add_album", "POST", false, false, false, &D::respondsToAddAlbumResponse,
                        &D::addAlbumResponse};
constexpr Row kAddOneBlog{"blog/add_one_blog", "POST", false, false, false, &D::respondsToAddOneBlogResponse,
                          &D::addOneBlogResponse};
constexpr Row kCheckPageFans{"user/check_page_fans", "GET", false, false, false, &D::respondsToCheckPageFansResponse,
                             &D::checkPageFansResponse};
constexpr Row kAddTopic{"murmur/add_topic", "POST", false, true, false, &D::respondsToAddTopicResponse,
                        &D::addTopicResponse};
constexpr Row kGetVipInfo{"user/get_vip_info", "GET", false, false, true, &D::respondsToGetVipInfoResponse,
                          &D::getVipInfoResponse};
constexpr Row kGetVipRichInfo{"user/get_vip_rich_info", "GET", false, false, true,
                              &D::respondsToGetVipRichInfoResponse, &D::getVipRichInfoResponse};
constexpr Row kMatchNickTips{"friends/match_nick_tips_hblog", "GET", false, false, true,
                             &D::respondsToMatchNickTipsResponse, &D::matchNickTipsResponse};
constexpr Row kGetIntimateFriends{"friends/get_intimate_friends_hblog", "GET", false, false, true,
                                  &D::respondsToGetIntimateFriendsResponse, &D::getIntimateFriendsResponse};
// The head-picture upload's answer (the upload itself is sent by the
// head-picture code through sendOpenApiCall).
constexpr Row kSetUserFace{"user/set_user_face", "POST", true, true, true, &D::respondsToSetUserHeadpicResponse,
                           &D::setUserHeadpicResponse};

// The open id of a web sign-in, asked over HTTPS under the OAuth path.
constexpr const char* kOpenIdPath = "/oauth2.0/m_me";

// The script wrapper of the open id answer: "callback( " before the JSON and
// " );" after it.
constexpr const char* kCallbackPrefix = "callback";
constexpr size_t kCallbackHead = 10;
constexpr size_t kCallbackTail = 3;

std::string openApiHost() { return otterHost(kOtterOpenApiHostInfoKey); }

bool hasLength(const std::optional<std::string>& text) { return text && !text->empty(); }

// The answer's JSON object when it has at least one key.
const platform::Value::Dictionary* keyedAnswer(const std::optional<platform::Value>& value) {
    const platform::Value::Dictionary* dictionary = value ? value->asDictionary() : nullptr;
    return dictionary && !dictionary->empty() ? dictionary : nullptr;
}

// The non-empty "openid" text of an answer, or none.
std::optional<std::string> openIdOf(const platform::Value::Dictionary& answer) {
    auto found = answer.find("openid");
    if (found == answer.end() || !found->second.isString() || found->second.asString()->empty())
        return std::nullopt;
    return *found->second.asString();
}

}  // namespace

// ---------------------------------------------------------------------------
// Sending
// ---------------------------------------------------------------------------

std::shared_ptr<APIBase> HeronOAuth::sendOpenApiCall(const std::string& path, const std::string& httpMethod,
                                                     HeronParams& params, APIBase::Selector answer,
                                                     bool withProgress) {
    auto target = self();
    if (!target) return nullptr;
    auto call = withProgress ? APIBase::create(target, std::move(answer), httpMethod,
                                               std::static_pointer_cast<APIBaseDelegate>(target), std::any())
                             : APIBase::create(target, std::move(answer), httpMethod, std::any());
    if (hasLength(uin_) && hasLength(skey))
        call->openUrlBySkey("http://" + openApiHost() + "/api/" + path, skey, uin_, appId, params);
    else
        call->openUrl("https://" + openApiHost() + "/" + path, accessToken_, openId_, appId, params);
    apiRequests[std::to_string(call->seq)] = call;
    return call;
}

bool HeronOAuth::sendOpenApiRow(const OpenApiRow& row, const std::shared_ptr<HRAPIRequest>& params,
                                APIBase::Selector answer) {
    if (!isSessionValid() || !isOpenIdValid()) return false;
    // The caller's record itself carries the parameters, so what the call
    // adds lands in it; without one the call gets an empty dictionary.
    HeronParams none;
    HeronParams& sent = params ? params->params : none;
    if (!sendOpenApiCall(row.path, row.method, sent, std::move(answer), row.progress)) return false;
    if (row.report) HRDataReport::hsaReportApi(std::string(row.path));
    return true;
}

bool HeronOAuth::getUserInfo() {
    // The SDK asks for the nick name itself (for the head-picture screen)
    // by clearing userGetUserInfo: that one answer goes to the screen only.
    auto answer = APIBase::makeSelector(&HeronOAuth::getUserInfoResponse);
    if (!userGetUserInfo) {
        if (!isSessionValid() || !isOpenIdValid()) return false;
        answer = APIBase::makeSelector(&HeronOAuth::getUserInfoNotUserResponse);
        userGetUserInfo = true;
    }
    return sendOpenApiRow(kGetUserInfo, nullptr, std::move(answer));
}

bool HeronOAuth::getListAlbum() {
    return sendOpenApiRow(kGetListAlbum, nullptr, APIBase::makeSelector(&HeronOAuth::getListAlbumResponse));
}

bool HeronOAuth::getListPhotoWithParams(const std::shared_ptr<HRListPhotoDic>& params) {
    return sendOpenApiRow(kGetListPhoto, params, APIBase::makeSelector(&HeronOAuth::getListPhotoResponse));
}

bool HeronOAuth::addShareWithParams(const std::shared_ptr<HRAddShareDic>& params) {
    return sendOpenApiRow(kAddShare, params, APIBase::makeSelector(&HeronOAuth::addShareResponse));
}

bool HeronOAuth::uploadPicWithParams(const std::shared_ptr<HRUploadPicDic>& params) {
    return sendOpenApiRow(kUploadPic, params, APIBase::makeSelector(&HeronOAuth::uploadPicResponse));
}

bool HeronOAuth::addAlbumWithParams(const std::shared_ptr<HRAddAlbumDic>& params) {
    return sendOpenApiRow(kAddAlbum, params, APIBase::makeSelector(&HeronOAuth::addAlbumResponse));
}

bool HeronOAuth::addOneBlogWithParams(const std::shared_ptr<HRAddOneBlogDic>& params) {
    return sendOpenApiRow(kAddOneBlog, params, APIBase::makeSelector(&HeronOAuth::addOneBlogResponse));
}

bool HeronOAuth::checkPageFansWithParams(const std::shared_ptr<HRCheckPageFansDic>& params) {
    return sendOpenApiRow(kCheckPageFans, params, APIBase::makeSelector(&HeronOAuth::checkPageFansResponse));
}

bool HeronOAuth::addTopicWithParams(const std::shared_ptr<HRAddTopicDic>& params) {
    return sendOpenApiRow(kAddTopic, params, APIBase::makeSelector(&HeronOAuth::addTopicResponse));
}

bool HeronOAuth::getVipInfo() {
    return sendOpenApiRow(kGetVipInfo, nullptr, APIBase::makeSelector(&HeronOAuth::getVipInfoResponse));
}

bool HeronOAuth::getVipRichInfo() {
    return sendOpenApiRow(kGetVipRichInfo, nullptr, APIBase::makeSelector(&HeronOAuth::getVipRichInfoResponse));
}

bool HeronOAuth::matchNickTips(const std::shared_ptr<HRMatchNickTipsDic>& params) {
    return sendOpenApiRow(kMatchNickTips, params, APIBase::makeSelector(&HeronOAuth::matchNickTipsResponse));
}

bool HeronOAuth::getIntimateFriends(const std::shared_ptr<HRGetIntimateFriendsDic>& params) {
    return sendOpenApiRow(kGetIntimateFriends, params,
                          APIBase::makeSelector(&HeronOAuth::getIntimateFriendsResponse));
}

// ---------------------------------------------------------------------------
// Answers
// ---------------------------------------------------------------------------

void HeronOAuth::answerOpenApiRow(const OpenApiRow& row, const std::shared_ptr<APIResponse>& response) {
    // The call leaves the table here while it is still delivering this
    // answer; it keeps itself and its request alive until the delivery
    // returns. The delegate may let this object go: keep it until the end.
    auto keepAlive = weak_from_this().lock();
    deleteAPIRequestBySeq(std::to_string(response->seq));
    auto session = sessionDelegate();
    if (!session || !((*session).*row.responds)()) return;
    if (row.convert && response->retCode == 0) HROpenSDKErrorUtil::apiResponseConvert(response);
    ((*session).*row.callback)(response);
}

void HeronOAuth::keepUserNick(const std::shared_ptr<APIResponse>& response) {
    if (response->retCode != 0 || !response->jsonResponse) return;
    auto nick = response->jsonResponse->find("nickname");
    if (nick == response->jsonResponse->end() || !nick->second.isString()) return;
    userNick = stringByHROSDKReplacingHtmlEscapes(*nick->second.asString());
}

void HeronOAuth::getUserInfoResponse(const std::shared_ptr<APIResponse>& response) {
    if (!response) return;
    keepUserNick(response);
    answerOpenApiRow(kGetUserInfo, response);
}

void HeronOAuth::getUserInfoNotUserResponse(const std::shared_ptr<APIResponse>& response) {
    if (!response) return;
    auto keepAlive = weak_from_this().lock();
    deleteAPIRequestBySeq(std::to_string(response->seq));
    keepUserNick(response);
    if (auto kit = hrUiKit) {
        platform::Value::Dictionary data;
        if (userNick) data["nick"] = platform::Value(*userNick);
        kit->setViewControllerData(data);
    }
}

void HeronOAuth::getListAlbumResponse(const std::shared_ptr<APIResponse>& response) {
    if (response) answerOpenApiRow(kGetListAlbum, response);
}

void HeronOAuth::getListPhotoResponse(const std::shared_ptr<APIResponse>& response) {
    if (response) answerOpenApiRow(kGetListPhoto, response);
}

void HeronOAuth::addShareResponse(const std::shared_ptr<APIResponse>& response) {
    if (response) answerOpenApiRow(kAddShare, response);
}

void HeronOAuth::uploadPicResponse(const std::shared_ptr<APIResponse>& response) {
    if (response) answerOpenApiRow(kUploadPic, response);
}

void HeronOAuth::addAlbumResponse(const std::shared_ptr<APIResponse>& response) {
    if (response) answerOpenApiRow(kAddAlbum, response);
}

void HeronOAuth::addOneBlogResponse(const std::shared_ptr<APIResponse>& response) {
    if (response) answerOpenApiRow(kAddOneBlog, response);
}

void HeronOAuth::checkPageFansResponse(const std::shared_ptr<APIResponse>& response) {
    if (response) answerOpenApiRow(kCheckPageFans, response);
}

void HeronOAuth::addTopicResponse(const std::shared_ptr<APIResponse>& response) {
    if (response) answerOpenApiRow(kAddTopic, response);
}

void HeronOAuth::getVipInfoResponse(const std::shared_ptr<APIResponse>& response) {
    if (response) answerOpenApiRow(kGetVipInfo, response);
}

void HeronOAuth::getVipRichInfoResponse(const std::shared_ptr<APIResponse>& response) {
    if (response) answerOpenApiRow(kGetVipRichInfo, response);
}

void HeronOAuth::matchNickTipsResponse(const std::shared_ptr<APIResponse>& response) {
    if (response) answerOpenApiRow(kMatchNickTips, response);
}

void HeronOAuth::getIntimateFriendsResponse(const std::shared_ptr<APIResponse>& response) {
    if (response) answerOpenApiRow(kGetIntimateFriends, response);
}

void HeronOAuth::setUserHeadpicResponse(const std::shared_ptr<APIResponse>& response) {
    if (!response) return;
    auto keepAlive = weak_from_this().lock();
    deleteAPIRequestBySeq(std::to_string(response->seq));
    // The head-picture screen hears the answer before the delegate does.
    if (auto kit = hrUiKit) kit->setViewControllerResponse(response);
    answerOpenApiRow(kSetUserFace, response);
}

// ---------------------------------------------------------------------------
// The open id of a web sign-in
// ---------------------------------------------------------------------------

bool HeronOAuth::getOpenId(const std::optional<std::string>& serial) {
    const int32_t number = serial ? platform::Value(*serial).intValue() : 0;
    if (!isSessionValid() || number == 0) return false;
    auto target = self();
    if (!target) return false;

    HeronParams params;
    params["format"] = std::string("json");
    if (appId) params["oauth_consumer_key"] = *appId;
    if (accessToken_) params["access_token"] = *accessToken_;
    if (isOpenIdValid() && openId_) params["openid"] = *openId_;

    auto call = APIBase::create(target, APIBase::makeSelector(&HeronOAuth::getOpenIdResponse), "GET", std::any());
    call->seq = number;
    call->openUrl("https://" + openApiHost() + kOpenIdPath, accessToken_, std::nullopt, appId, params);
    // Its request holds the call only weakly: without an owner the call, and
    // with it the answer, would be gone at once. A second fetch for the same
    // serial replaces the first, which then ends unheard.
    openIdCalls_[std::to_string(number)] = std::move(call);
    return true;
}

void HeronOAuth::getOpenIdResponse(const std::shared_ptr<APIResponse>& response) {
    if (!response) return;
    auto keepAlive = weak_from_this().lock();
    openIdCalls_.erase(std::to_string(response->seq));  // the call keeps itself while it delivers
    const bool hasKeys = response->jsonResponse && !response->jsonResponse->empty();
    if (!hasKeys) {
        // The answer is a script: callback( {...} );
        auto parsed = JSONValue(stripCallbackWrapper(response->message));
        const auto* dictionary = parsed ? parsed->asDictionary() : nullptr;
        response->jsonResponse = dictionary ? std::optional(*dictionary) : std::nullopt;
    }

    // The waiter leaves the table but stays alive until it has been told.
    std::shared_ptr<HeronLoginDelegate> waiter;
    if (auto found = loginDict.find(std::to_string(response->seq)); found != loginDict.end()) {
        waiter = found->second.lock();
        loginDict.erase(found);
    }

    if (!response->jsonResponse || response->jsonResponse->empty()) return;
    if (auto openId = openIdOf(*response->jsonResponse)) {
        setOpenId(*openId);
        if (waiter && waiter->respondsToHeronDidLogin()) waiter->heronDidLogin();
    } else if (waiter && waiter->respondsToHeronDidNotLogin()) {
        waiter->heronDidNotLogin(false);
    }
}

// ---------------------------------------------------------------------------
// Text helpers
// ---------------------------------------------------------------------------

std::optional<platform::Value> HeronOAuth::JSONValue(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    platform::JSONReadingOptions options;
    options.mutableContainers = true;
    return platform::JSON::read(std::string_view(*text), options);
}

std::optional<std::string> HeronOAuth::stripCallbackWrapper(const std::optional<std::string>& text) {
    if (!text || !text->starts_with(kCallbackPrefix)) return text;
    const size_t length = platform::utf16Length(*text);
    // Shorter texts cannot hold the wrapper and are read as they are.
    if (length < kCallbackHead + kCallbackTail) return text;
    return platform::utf16Substring(*text, kCallbackHead, length - kCallbackHead - kCallbackTail);
}

// ---------------------------------------------------------------------------
// Raw requests answered to this object
// ---------------------------------------------------------------------------

void HeronOAuth::didLoad(const std::shared_ptr<HeronRequest>& request, const std::optional<platform::Value>& result,
                         const platform::Data& dat) {
    (void)request, (void)result;
    auto keepAlive = weak_from_this().lock();  // the delegate may let this object go
    auto body = platform::decodeText(dat, platform::StringEncoding::UTF8);
    auto parsed = JSONValue(stripCallbackWrapper(body));
    const auto* answer = keyedAnswer(parsed);
    auto session = sessionDelegate();
    // Only an answer that names the user signs in; an error body ("error",
    // "error_description", no open id) does not.
    auto openId = answer ? openIdOf(*answer) : std::nullopt;
    if (!openId) {
        if (session && session->respondsToHeronDidNotLogin()) session->heronDidNotLogin(false);
        return;
    }
    setOpenId(*openId);
    if (session && session->respondsToHeronDidLogin()) session->heronDidLogin();
}

}  // namespace otter
