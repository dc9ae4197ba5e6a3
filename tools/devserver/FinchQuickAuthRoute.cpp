/*
 * Plays out one scripted ending for each quick-authorisation request: a dropped connection, a
 * fixed page, or a 302 whose Location takes the token or the error back to the caller's
 * redirect_uri. The script is copied in and out under the mutex, so a new one takes effect from
 * the next request that copies it.
 */
#include "tools/devserver/FinchQuickAuthRoute.h"

#include <httplib.h>

#include <string>
#include <utility>

#include "tools/devserver/Listening.h"
#include "tools/devserver/Pages.h"
#include "tools/devserver/Query.h"

namespace devserver {

FinchServer::QuickAuthScript FinchQuickAuthRoute::script() const {
    std::lock_guard lock(mutex_);
    return script_;
}

void FinchQuickAuthRoute::setScript(FinchServer::QuickAuthScript script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
}

void FinchQuickAuthRoute::answer(const httplib::Request& req, const FinchServer::Request& request,
                                 httplib::Response& res) const {
    using End = FinchServer::QuickAuthEnd;
    // One copy serves the whole answer, so a setScript call midway can't mix two scripts, and the
    // lock isn't held while the connection is dropped or the reply built.
    const FinchServer::QuickAuthScript s = script();
    if (s.end == End::Drop) {
        // Whatever is answered below goes nowhere.
        shutDownConnection(req);
        return;
    }
    if (s.end == End::Page) {
        sendReply(res, HTTPReply{200, "text/html; charset=utf-8",
                                 "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n<title>雀博快速登录</title>\n"
                                 "</head><body>\n<p>" +
                                     pages::htmlText("请在雀博客户端中完成登录。") + "</p>\n</body></html>\n"});
        return;
    }
    const std::string redirect = valueOf(request.queryValues, "redirect_uri");
    if (redirect.empty()) {
        sendReply(res, HTTPReply{400, "text/plain; charset=utf-8", "redirect_uri missing"});
        return;
    }
    const QueryPairs token{{"access_token", s.accessToken},
                           {"expires_in", s.expiresIn},
                           {"uid", s.uid},
                           {"refresh_token", s.refreshToken}};
    const std::string queryMark = redirect.find('?') == std::string::npos ? "?" : "&";
    std::string location;
    switch (s.end) {
        case End::Fragment: location = redirect + "#" + joinQuery(token); break;
        case End::Query: location = redirect + queryMark + joinQuery(token); break;
        case End::Error:
            location = redirect + queryMark +
                       joinQuery({{"error", s.error}, {"error_code", s.errorCode}, {"error_description", "用户取消授权"}});
            break;
        // Both ends returned above and can't get here with an empty location.
        case End::Page:
        case End::Drop: break;
    }
    sendReply(res, HTTPReply{302, "text/plain; charset=utf-8", "redirecting"});
    res.set_header("Location", location);
}

}  // namespace devserver
