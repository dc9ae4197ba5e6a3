/*
 * Answers open-API calls from a fixed table of replies, which scripts can override per path.
 * answer() recognises the path and its form, decodes the body, merges the parameters and checks
 * the keys, all on local data. It then takes mutex_ to choose the reply and to log the call, so a
 * script change falls wholly before or after a call's choice of reply. setRet() and setReplyBody()
 * fill the two override maps, and calls() and pictures() return copies of what answer() recorded.
 */
#include "tools/devserver/OtterOpenApiRoutes.h"

#include <utility>

#include "platform/core/Text.h"
#include "tools/devserver/Listening.h"
#include "tools/devserver/Query.h"
#include "tools/devserver/Uploads.h"

namespace devserver {

namespace {

constexpr std::string_view kSessionKeyPrefix = "/api/";
// Used both in the table and in answer()'s picture handling, so the two cannot drift apart.
constexpr const char* kSetUserFacePath = "user/set_user_face";

// Each path's answer when it succeeds: plausible members after "ret".
struct PathReply {
    const char* path;
    // JSON members without the enclosing braces. The text must not be empty, because replyFor()
    // writes a comma after "ret":0 and an empty text would leave invalid JSON.
    const char* members;
};

// This table alone decides which paths are served: apiPaths() lists it in this order and answer()
// declines a path that is not in it. A new API needs just a new entry here.
constexpr PathReply kReplies[] = {
    {"user/get_simple_userinfo",
     R"("msg":"","nickname":"开发者小欧","gender":"女","figureurl":"http://127.0.0.1/otter/preview/100x100.png",)"
     R"("is_yellow_vip":"0","vip":"0","level":"0")"},
    {"photo/list_album",
     R"("msg":"","albumnum":2,"album":[{"albumid":"V10aGn1","classid":100,"createtime":1330000000,)"
     R"("desc":"","name":"默认相册","picnum":3,"priv":1},{"albumid":"V10aGn2","classid":100,)"
     R"("createtime":1331000000,"desc":"旅行","name":"旅行","picnum":0,"priv":1}])"},
    {"photo/list_photo",
     R"("msg":"","total":1,"photos":[{"lloc":"NDR0sj4R","sloc":"NDR0sj4R","name":"p1",)"
     R"("large_url":"http://127.0.0.1/otter/preview/280x100.jpg","uploaded_time":1330000100}])"},
    {"share/add_share", R"("msg":"分享成功","share_id":"2011070800")"},
    {"photo/upload_pic",
     R"("msg":"","albumid":"V10aGn1","lloc":"NDR0sj4R","sloc":"NDR0sj4R","height":100,"width":100,)"
     R"("large_url":"http://127.0.0.1/otter/preview/100x100.jpg")"},
    {"photo/add_album",
     R"("msg":"","albumid":"V10aGn3","classid":100,"createtime":1332000000,"desc":"","name":"新相册","priv":1)"},
    {"blog/add_one_blog", R"("msg":"","data":{"blogid":"1330000300","url":"http://127.0.0.1/blog/1330000300"})"},
    {"user/check_page_fans", R"("msg":"","isfans":1)"},
    {"murmur/add_topic", R"("msg":"","data":{"id":"2011070801","time":1330000400})"},
    {"user/get_vip_info", R"("msg":"","is_otter_vip":1,"otter_vip_level":3,"is_otter_year_vip":0)"},
    {"user/get_vip_rich_info",
     R"("msg":"","is_otter_vip":1,"otter_vip_start":"1325376000","otter_vip_end":"1356912000",)"
     R"("otter_vip_payway":"1")"},
    {"friends/match_nick_tips_hblog", R"("msg":"","data":{"info":[{"name":"xiaoou","nick":"小欧"}]})"},
    {"friends/get_intimate_friends_hblog",
     R"("msg":"","data":{"info":[{"name":"xiaoou","nick":"小欧","openid":"0A1B2C3D4E5F60718293A4B5C6D7E8F9"}]})"},
    {kSetUserFacePath, R"("msg":"设置成功")"},
};

// nullptr means that the path is not served, which answer() uses as its test. The returned text is
// a literal, so it stays valid for the whole run.
const char* membersOf(std::string_view apiPath) {
    for (const PathReply& reply : kReplies) {
        if (apiPath == reply.path) return reply.members;
    }
    return nullptr;
}

// An absent name and an empty value look the same to the caller. The lookup is case-sensitive, so
// the headers map must spell its keys exactly "Cookie" and "Content-Type".
std::string valueOrEmpty(const std::map<std::string, std::string>& values, const std::string& name) {
    auto found = values.find(name);
    return found == values.end() ? std::string() : found->second;
}

}  // namespace

const std::vector<std::string>& OtterOpenApiRoutes::apiPaths() {
    // Never destroyed: the server's threads read it.
    static const auto& paths = *new std::vector<std::string>([] {
        std::vector<std::string> made;
        for (const PathReply& reply : kReplies) made.emplace_back(reply.path);
        return made;
    }());
    return paths;
}

// For ret 0 the path must be in kReplies, since membersOf() would otherwise return nullptr and no
// string can be made from that; answer() has checked this before it calls. No guarded member is
// read here, so it can run while answer() holds mutex_.
std::string OtterOpenApiRoutes::replyFor(const std::string& apiPath, int ret) const {
    switch (ret) {
    case 0:
        // For "share/add_share" the pieces join to {"ret":0,"msg":"分享成功","share_id":"2011070800"}.
        return R"({"ret":0,)" + std::string(membersOf(apiPath)) + "}";
    case kOpenApiRetTokenCheckFailed:
        return R"({"ret":100016,"msg":"access token check failed"})";
    case kOpenApiRetSessionKeyCheckFailed:
        return R"({"ret":100015,"msg":"skey check failed"})";
    case kOpenApiRetNeedsPermission:
        return R"({"ret":100030,"msg":"user not authorized this api"})";
    default:
        return R"({"ret":)" + std::to_string(ret) + R"(,"msg":"error"})";
    }
}

std::optional<OtterOpenApiRoutes::Reply> OtterOpenApiRoutes::answer(bool https, const std::string& method,
                                                                    const std::string& path,
                                                                    const std::map<std::string, std::string>& query,
                                                                    const std::map<std::string, std::string>& headers,
                                                                    const std::string& body) {
    if (method != "GET" && method != "POST") return std::nullopt;
    Call call;
    call.sessionKey = path.starts_with(kSessionKeyPrefix);
    // "/api/share/add_share" and "/share/add_share" both give "share/add_share", with sessionKey
    // true and false. No table path begins with "api/", so the two forms cannot be confused.
    call.apiPath = path.substr(call.sessionKey ? kSessionKeyPrefix.size() : 1);
    // The leading slash is checked separately because the token form drops the first character
    // whatever it is: "xshare/add_share" would otherwise match.
    if (!path.starts_with("/") || !membersOf(call.apiPath)) return std::nullopt;

    call.https = https;
    call.method = method;
    call.query = query;
    call.cookie = valueOrEmpty(headers, "Cookie");
    call.contentType = valueOrEmpty(headers, "Content-Type");

    std::optional<Picture> picture;
    // Lowercasing serves this comparison alone. The parser gets the header as sent, since a
    // multipart boundary is case-sensitive.
    if (platform::lowercase(call.contentType).starts_with("multipart/form-data")) {
        std::string reason;
        auto parts = parseMultipartForm(call.contentType, body, &reason);
        if (!parts) return Reply{400, "text/plain; charset=utf-8", "bad form: " + reason};
        for (const FormPart& part : *parts) {
            // A part with a file name is never a form field, even if the name is empty. emplace()
            // keeps the first of repeated fields, and the check on picture keeps the first
            // "picture" file.
            if (!part.filename) {
                call.form.emplace(part.name, part.content);
            } else if (part.name == "picture" && !picture) {
                picture = Picture{*part.filename, part.contentType, part.content};
            }
        }
    } else if (method == "POST") {
        // A POST that is not multipart is read as url-encoded whatever its Content-Type says; a
        // GET without a multipart type leaves form empty.
        call.form = parseQuery(body, true);
    }
    call.params = call.form;
    // insert() skips names already present, so with openid=A in the form and openid=B in the
    // query, params holds A while call.query still shows B.
    call.params.insert(call.query.begin(), call.query.end());

    // A key sent with an empty value counts as missing.
    const auto has = [&](const char* key) { return !valueOrEmpty(call.params, key).empty(); };
    const bool keysPresent = call.sessionKey ? has("skey") && has("uin")
                                             : has("access_token") && has("openid") && has("oauth_consumer_key");

    // Held to the end of the function, so replies are chosen and calls logged in the same order.
    // The body was parsed before this point, which keeps large uploads from blocking other
    // threads.
    std::lock_guard lock(mutex_);
    std::string reply;
    // The order sets the precedence: missing keys beat any script, a scripted body beats a
    // scripted ret, and the table's answer comes last. A scripted body leaves call.ret at 0
    // because its text is not examined.
    if (!keysPresent) {
        call.ret = call.sessionKey ? kOpenApiRetSessionKeyCheckFailed : kOpenApiRetTokenCheckFailed;
        reply = replyFor(call.apiPath, call.ret);
    } else if (auto scripted = bodies_.find(call.apiPath); scripted != bodies_.end()) {
        reply = scripted->second;
    } else {
        auto ret = rets_.find(call.apiPath);
        call.ret = ret == rets_.end() ? 0 : ret->second;
        reply = replyFor(call.apiPath, call.ret);
        // Applies only where the call would have succeeded, so a scripted ret such as 100030 is
        // still answered when the picture is absent.
        if (call.apiPath == kSetUserFacePath && call.ret == 0 && !picture) {
            call.ret = -1;
            reply = R"({"ret":-1,"msg":"no picture"})";
        }
    }
    // Must come before the next line, which moves call away together with the apiPath compared
    // here.
    if (picture && call.apiPath == kSetUserFacePath) pictures_.push_back(std::move(*picture));
    calls_.push_back(std::move(call));
    return Reply{200, kJSONContentType, std::move(reply)};
}

void OtterOpenApiRoutes::setRet(const std::string& apiPath, std::optional<int> ret) {
    std::lock_guard lock(mutex_);
    // A ret of 0 is erased instead of stored, since answer() takes a path without an entry as 0.
    if (ret && *ret != 0) {
        rets_[apiPath] = *ret;
    } else {
        rets_.erase(apiPath);
    }
}

void OtterOpenApiRoutes::setReplyBody(const std::string& apiPath, std::optional<std::string> body) {
    std::lock_guard lock(mutex_);
    // An empty string is still a scripted body and is sent as such; nullopt is what removes the
    // script.
    if (body) {
        bodies_[apiPath] = std::move(*body);
    } else {
        bodies_.erase(apiPath);
    }
}

// Returns a copy made under the lock, so the caller can walk through it while the server's threads
// add further calls.
std::vector<OtterOpenApiRoutes::Call> OtterOpenApiRoutes::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<OtterOpenApiRoutes::Picture> OtterOpenApiRoutes::pictures() const {
    std::lock_guard lock(mutex_);
    return pictures_;
}

void OtterOpenApiRoutes::clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
    pictures_.clear();
}

}  // namespace devserver
