// The Otter open platform's sign-in pages, as the development Otter server
// (OtterServer.h) serves them:
//
//   GET /oauth2.0/m_authorize   the authorise page
//   GET /oauth2.0/m_me          the open id of a token
//
// The authorise page, shown in the SDK's web view (no "browser" parameter),
// ends with a script navigation, as scripted:
//   Token         <redirect_uri>#access_token=T&expires_in=E&openid=O&state=test&...
//   TokenInQuery  <redirect_uri>?access_token=...  (the same pairs)
//   NoToken       <redirect_uri>#error=access_denied&state=test
//   Cancel        heron<client_id>://cancel
//   Browser       auth://browser?fall_to_wv=1&redir=<address>  (each when scripted)
//   Wait          nothing until the page function finishSignIn() is called
// With "browser" = 1 (the page opened in a browser) it needs "token_key" and
// "serial" and navigates to
//   heron<client_id>://<callback host>/?#access_token=<T scrambled>&openid=O&
//       expires_in=E&serial=S[&cb=<name>]
// where the token is scrambled with the key as the SDK unscrambles it (each
// byte XORed with the key's byte at the same index modulo the key's length,
// two lower-case hex digits each); a scripted error sends "error" and/or
// "error_code" instead of the token. Values are escaped as
// encodeURIComponent does; "expires_in" is left out when scripted as none,
// and "openid" (of both pages' answers) when scripted so.
//
// Every token handed out is remembered with its client id and open id; m_me
// answers `callback( {"client_id":"C","openid":"O"} );` for one, and
// `callback( {"error":100016,"error_description":"access token check failed"} );`
// for any other.
//
// Page state for tests: `authPage.sent` (the URLs the page navigated to),
// `authPage.answers` (the JSON text of every call of the page function
// `authPage.onAnswer(answer)`, also reachable as `onSignInAnswer(answer)`),
// `authPage.error` (why the page stopped: "client_id missing",
// "redirect_uri missing", "token_key missing", "serial missing").
//
// Thread-safe: the server's threads serve the pages while a test changes the
// script.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace devserver {

inline constexpr std::string_view kOtterAuthorizePath = "/oauth2.0/m_authorize";
inline constexpr std::string_view kOtterMePath = "/oauth2.0/m_me";

class OtterAuthPages {
public:
    // How the authorise page ends in the SDK's web view.
    enum class PageEnd { Token, TokenInQuery, NoToken, Cancel, Browser, Wait };

    struct SignInScript {
        PageEnd webViewEnd = PageEnd::Token;
        // The switch to the browser: "fall_to_wv=1" when set, "redir=<address>"
        // when not empty.
        bool fallToWebView = false;
        std::string redir;
        // The session handed out.
        std::string accessToken = "3A7C1E9B5D2F4860";
        std::string openid = "6C2E8A4F1B3D5E7092A4C6E8F0B2D4E6";
        std::optional<std::string> expiresIn = "7776000";
        // Whether the token redirect and the browser's answer name the open
        // id; without it the app asks m_me, which still knows the token's.
        bool answersCarryOpenId = true;
        // More pairs of the web view's token redirect ("pay_token", "encrytoken", ...).
        std::map<std::string, std::string> extraValues;
        // The browser's answer: the page function to call, and an error
        // ("access_denied", "service_disabled_use_browser", ...) or error code
        // instead of the token.
        std::optional<std::string> cb;
        std::optional<std::string> error;
        std::optional<std::string> errorCode;
        // The host of the browser's answer; empty: the server's own host:port.
        std::string callbackHost;
    };

    // The page for the path and decoded query, or nullopt for a path that is
    // not a sign-in page. `ownHost` is the server's "host:port".
    struct Reply {
        std::string contentType;
        std::string body;
    };
    std::optional<Reply> answer(std::string_view method, std::string_view path,
                                const std::map<std::string, std::string>& query, const std::string& ownHost);

    SignInScript script() const;
    void setScript(SignInScript script);

private:
    struct Session {
        std::string clientId;
        std::string openid;
    };
    Reply authorizePage(const std::map<std::string, std::string>& query, const SignInScript& script,
                        const std::string& ownHost);
    Reply mePage(const std::map<std::string, std::string>& query);

    mutable std::mutex mutex_;  // guards the two below
    SignInScript script_;
    std::map<std::string, Session> sessions_;  // by token
};

// `token` scrambled with `key` as the SDK's decodeAccessToken reads it; empty
// for an empty key.
std::string scrambleToken(std::string_view token, std::string_view key);

}  // namespace devserver
