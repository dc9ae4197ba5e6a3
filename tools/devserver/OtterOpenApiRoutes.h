// The Otter open platform's open-API paths, as part of the development Otter
// server (OtterServer): every call the SDK's sign-in object makes, in both of
// its forms.
//
//   token form        "/<path>"      (HTTPS)  "access_token", "openid" and
//                                             "oauth_consumer_key"
//   session-key form  "/api/<path>"  (HTTP)   "skey" and "uin" (the SDK also
//                                             sends them as the Cookie header)
//
// with <path> one of apiPaths(). Keys are read from the query (GET) or the
// url-encoded or multipart body (POST). A call that lacks its form's keys is
// answered {"ret":100016,...} (token check failed) or {"ret":100015,...}
// (session key check failed). Otherwise the answer is the path's plausible
// JSON with "ret" 0, or, as a test scripts it per path, {"ret":R,"msg":...}
// with another "ret" (100030: the token lacks the API's permission), or any
// body at all. "user/set_user_face" also reads the multipart picture (part
// "picture", file name "filename") and keeps it.
//
// Every call is logged, answered or not. Both forms are served on either
// listener; Call::https tells which one a call came through.
//
// Thread-safe: the server's threads answer while a test reads the log or
// changes the replies.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace devserver {

// The "ret" of the checks that refuse a call.
inline constexpr int kOpenApiRetTokenCheckFailed = 100016;
inline constexpr int kOpenApiRetSessionKeyCheckFailed = 100015;
// The "ret" that asks for incremental authorisation.
inline constexpr int kOpenApiRetNeedsPermission = 100030;

class OtterOpenApiRoutes {
public:
    // The API paths served, without a leading "/".
    static const std::vector<std::string>& apiPaths();

    // One call as received.
    struct Call {
        bool https = false;     // came through the HTTPS listener
        bool sessionKey = false;  // "/api/<path>" (session-key form), else "/<path>"
        std::string method;
        std::string apiPath;  // e.g. "user/get_simple_userinfo"
        // The query's pairs and the body's (url-encoded fields or multipart
        // text parts), decoded; the first of repeated names wins.
        std::map<std::string, std::string> query;
        std::map<std::string, std::string> form;
        // query and form together (the form's value wins).
        std::map<std::string, std::string> params;
        std::string cookie;       // the Cookie header, as sent
        std::string contentType;  // the Content-Type header, as sent
        int ret = 0;              // the "ret" answered; 0 for a body scripted whole
    };

    // A picture received by "user/set_user_face".
    struct Picture {
        std::string fileName;  // of the part "picture"
        std::string contentType;
        std::string bytes;
    };

    struct Reply {
        int status = 200;
        std::string contentType;
        std::string body;
    };

    // The answer to a request when its path is one of the open-API paths (in
    // either form); none otherwise. `query` is the decoded query, `headers`
    // the request's Cookie and Content-Type (the form's), `body` as received.
    std::optional<Reply> answer(bool https, const std::string& method, const std::string& path,
                                const std::map<std::string, std::string>& query,
                                const std::map<std::string, std::string>& headers, const std::string& body);

    // The "ret" answered on `apiPath` (both forms): nullopt goes back to 0
    // and the path's usual answer.
    void setRet(const std::string& apiPath, std::optional<int> ret);
    // Answers exactly this body (any text, also not JSON) on `apiPath`;
    // nullopt goes back to the answer by "ret".
    void setReplyBody(const std::string& apiPath, std::optional<std::string> body);

    std::vector<Call> calls() const;
    std::vector<Picture> pictures() const;
    // Empties the call log and the pictures; the scripted replies stay.
    void clear();

private:
    std::string replyFor(const std::string& apiPath, int ret) const;

    mutable std::mutex mutex_;  // guards everything below
    std::map<std::string, int> rets_;
    std::map<std::string, std::string> bodies_;
    std::vector<Call> calls_;
    std::vector<Picture> pictures_;
};

}  // namespace devserver
