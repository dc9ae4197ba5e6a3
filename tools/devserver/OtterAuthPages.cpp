/*
 * Builds the two sign-in replies as plain text in memory, without sending anything itself.
 * answer() picks the page by path and gives authorizePage() a copy of the script, so one request
 * works with one consistent script even if setScript() runs meanwhile. authorizePage() computes
 * the navigation target in C++ and page() embeds it in HTML, where a small script performs it. The
 * two pages are linked through sessions_: authorizePage() stores a token there before its page is
 * returned, and mePage() looks it up later. mutex_ guards the script and the sessions, and is held
 * just for the copy, store or lookup.
 */
#include "tools/devserver/OtterAuthPages.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "platform/core/Data.h"
#include "platform/core/JSON.h"
#include "platform/core/Value.h"
#include "tools/devserver/Listening.h"
#include "tools/devserver/Pages.h"
#include "tools/devserver/Query.h"

namespace devserver {

namespace {

// Content type of mePage()'s callback text; the authorise page uses kHTMLContentType instead.
constexpr const char* kScript = "text/plain; charset=utf-8";

// The page's state and functions; `authConfig` is set before it.
constexpr std::string_view kAuthScript = R"JS(
var authPage = { sent: [], answers: [], error: authConfig.error };
authPage.onAnswer = function (answer) { authPage.answers.push(JSON.stringify(answer)); };
function onSignInAnswer(answer) { authPage.onAnswer(answer); }
function finishSignIn() {
    if (!authConfig.target) return;
    authPage.sent.push(authConfig.target);
    location.href = authConfig.target;
}
if (!authPage.error && !authConfig.wait) setTimeout(finishSignIn, 0);
)JS";

// An error page passes an empty target: the script then sets no timer because authPage.error is
// set, and a click on the button returns early in finishSignIn(). The error goes through
// htmlText() for the paragraph and through jsString() for the script, since the two places need
// different escaping.
std::string page(const std::string& target, bool wait, const std::string& error) {
    std::string html = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n"
                       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                       "<title>登录Otter</title>\n</head><body>\n<h1>登录Otter</h1>\n";
    html += error.empty() ? std::string("<p>授权后应用将获得你的昵称、头像。</p>\n")
                          : "<p>" + pages::htmlText(error) + "</p>\n";
    html += "<p><button onclick=\"finishSignIn()\">授权并登录</button></p>\n";
    // authConfig has to be defined ahead of kAuthScript in the same script element, because that
    // script reads it as soon as it runs.
    html += "<script>\nvar authConfig = { target: " + pages::jsString(target) + ", wait: " + (wait ? "true" : "false") +
            ", error: " + pages::jsString(error) + " };\n" + std::string(kAuthScript) + "</script>\n";
    html += "</body></html>\n";
    return html;
}

}  // namespace

std::string scrambleToken(std::string_view token, std::string_view key) {
    if (key.empty()) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < token.size(); ++i) {
        // The casts to uint8_t keep the value within 0 to 255 even where char is signed, so both
        // kHex indexes stay within 0 to 15. Token "3A" with key "k1": 0x33 ^ 0x6B = 0x58 and 0x41
        // ^ 0x31 = 0x70, giving "5870".
        const auto value = uint8_t(uint8_t(token[i]) ^ uint8_t(key[i % key.size()]));
        out += kHex[value >> 4];
        out += kHex[value & 0xF];
    }
    return out;
}

std::optional<OtterAuthPages::Reply> OtterAuthPages::answer(std::string_view method, std::string_view path,
                                                            const std::map<std::string, std::string>& query,
                                                            const std::string& ownHost) {
    if (method != "GET") return std::nullopt;
    // script() releases mutex_ before authorizePage() starts, which matters because
    // authorizePage() locks the same non-recursive mutex itself.
    if (path == kOtterAuthorizePath) return authorizePage(query, script(), ownHost);
    if (path == kOtterMePath) return mePage(query);
    return std::nullopt;
}

OtterAuthPages::SignInScript OtterAuthPages::script() const {
    std::lock_guard lock(mutex_);
    return script_;
}

void OtterAuthPages::setScript(SignInScript script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
}

// Checks the parameters first, then records the token if this answer hands one out, then builds
// the target for the browser or the web view. The first missing parameter decides the error text,
// and "token_key" and "serial" are required in the browser form alone.
OtterAuthPages::Reply OtterAuthPages::authorizePage(const std::map<std::string, std::string>& query,
                                                    const SignInScript& script, const std::string& ownHost) {
    const std::string clientId = valueOf(query, "client_id");
    const std::string redirect = valueOf(query, "redirect_uri");
    const bool browser = valueOf(query, "browser") == "1";
    std::string error;
    if (clientId.empty()) error = "client_id missing";
    else if (redirect.empty()) error = "redirect_uri missing";
    else if (browser && valueOf(query, "token_key").empty()) error = "token_key missing";
    else if (browser && valueOf(query, "serial").empty()) error = "serial missing";
    if (!error.empty()) return Reply{kHTMLContentType, page("", false, error)};

    // Wait counts as handing out the token, because its page already contains the full target and
    // merely delays the navigation. In the browser form webViewEnd plays no part; a scripted error
    // or error code is what withholds the token.
    const bool webViewToken = script.webViewEnd == PageEnd::Token || script.webViewEnd == PageEnd::TokenInQuery ||
                              script.webViewEnd == PageEnd::Wait;
    const bool handsOutToken = browser ? !script.error && !script.errorCode : webViewToken;
    if (handsOutToken) {
        std::lock_guard lock(mutex_);
        // Stored before the page goes out, so m_me knows the token by the time the client can use
        // it. The same token handed out again replaces its earlier session: after sign-ins by
        // client ids 1 and then 2 with an unchanged script, m_me answers with 2.
        sessions_[script.accessToken] = Session{clientId, script.openid};
    }

    std::string target;
    if (browser) {
        QueryPairs pairs;
        if (handsOutToken) {
            pairs.emplace_back("access_token", scrambleToken(script.accessToken, valueOf(query, "token_key")));
            if (script.answersCarryOpenId) pairs.emplace_back("openid", script.openid);
            if (script.expiresIn) pairs.emplace_back("expires_in", *script.expiresIn);
        } else {
            if (script.error) pairs.emplace_back("error", *script.error);
            if (script.errorCode) pairs.emplace_back("error_code", *script.errorCode);
        }
        // "serial" is returned with a token and with an error alike, as is "cb" when scripted.
        pairs.emplace_back("serial", valueOf(query, "serial"));
        if (script.cb) pairs.emplace_back("cb", *script.cb);
        const std::string host = script.callbackHost.empty() ? ownHost : script.callbackHost;
        target = "heron" + clientId + "://" + host + "/?#" + joinQuery(pairs);
        return Reply{kHTMLContentType, page(target, false, "")};
    }

    QueryPairs token{{"access_token", script.accessToken}};
    if (script.expiresIn) token.emplace_back("expires_in", *script.expiresIn);
    if (script.answersCarryOpenId) token.emplace_back("openid", script.openid);
    // Extra values are appended in the map's key order and not merged with the fixed pairs, so a
    // key such as "state" would be listed twice.
    for (const auto& [key, value] : script.extraValues) token.emplace_back(key, value);
    token.emplace_back("state", "test");
    token.emplace_back("page_type", "1");
    token.emplace_back("auth_time", "1700000000");
    switch (script.webViewEnd) {
        case PageEnd::Token:
        // Wait shares Token's target; the difference is made by the flag given to page() at the
        // end.
        case PageEnd::Wait: target = redirect + "#" + joinQuery(token); break;
        case PageEnd::TokenInQuery: target = redirect + "?" + joinQuery(token); break;
        case PageEnd::NoToken: target = redirect + "#error=access_denied&state=test"; break;
        case PageEnd::Cancel: target = "heron" + clientId + "://cancel"; break;
        case PageEnd::Browser: {
            QueryPairs values;
            if (script.fallToWebView) values.emplace_back("fall_to_wv", "1");
            if (!script.redir.empty()) values.emplace_back("redir", script.redir);
            target = "auth://browser" + (values.empty() ? std::string() : "?" + joinQuery(values));
            break;
        }
    }
    return Reply{kHTMLContentType, page(target, script.webViewEnd == PageEnd::Wait, "")};
}

OtterAuthPages::Reply OtterAuthPages::mePage(const std::map<std::string, std::string>& query) {
    // The session is copied out under the lock, so the JSON is built without holding it and a
    // later sign-in cannot change the values midway.
    std::optional<Session> session;
    {
        std::lock_guard lock(mutex_);
        auto found = sessions_.find(valueOf(query, "access_token"));
        if (found != sessions_.end()) session = found->second;
    }
    platform::Value::Dictionary values;
    if (session) {
        values = {{"client_id", platform::Value(session->clientId)}, {"openid", platform::Value(session->openid)}};
    } else {
        values = {{"error", platform::Value(int64_t(100016))},
                  {"error_description", platform::Value("access token check failed")}};
    }
    // Sorted keys make the text the same on every run, with "client_id" before "openid" and
    // "error" before "error_description".
    const auto json = platform::JSON::write(platform::Value(values), {.sortedKeys = true});
    return Reply{kScript, "callback( " + (json ? platform::stringFromData(*json) : std::string("{}")) + " );"};
}

}  // namespace devserver
