/*
 * Runs a sign-in on the Otter platform, either in the kit's own web window or in an external
 * browser. Both ways build an authorise address from the app id, redirect address, permissions and
 * extra parameters. In the window, shouldStartLoadWithRequest reads the redirects, stores the
 * token and closes, and didFinishedWithError tells the login delegate. From a browser the answer
 * comes through handleOpenURL, which takes it only when its serial has an entry in loginDict. Both
 * ways share isUseSafari, which keeps the window's end from being reported while a browser has the
 * sign-in. Opening needs appId, and the browser way also serial.
 */
#include "HeronOpenApi_IOS/HRLoginViewKit.h"

#include <any>
#include <cstdint>
#include <cmath>
#include <string_view>
#include <utility>

#include "HeronOpenApi_IOS/Common/HeronRequest.h"
#include "HeronOpenApi_IOS/Common/HrApiTool.h"
#include "OtterApi/OtterHosts.h"
#include "OtterApi/internal/URLExtend.h"
#include "platform/core/Format.h"
#include "platform/core/JSON.h"
#include "platform/core/Text.h"
#include "platform/device/Application.h"
#include "platform/device/Device.h"
#include "platform/threads/Dispatch.h"
#include "platform/threads/NotificationCenter.h"

namespace otter {

namespace {

// --- The open platform's addresses -------------------------------------------------
// The authorise endpoint's host is the app's configuration; the sign-in
// callback host is the one the platform's result URLs name, read from the
// same key as the web share's results; the default redirect address is the
// portal's web host, which the sign-in object also gives as redirect.

// "https://<OAuth host>/oauth2.0/m_authorize".
std::string authorizeAddress() { return "https://" + otterHost(kOtterOpenApiHostInfoKey) + "/oauth2.0/m_authorize"; }

std::string signInCallbackHost() { return otterHost(kOtterSignInCallbackHostInfoKey); }

std::string defaultRedirectURI() { return "http://" + otterHost(kOtterPortalWebHostInfoKey) + "/"; }

// --- Fixed texts ---------------------------------------------------------------------

constexpr const char* kRedirectScheme = "auth://";
constexpr const char* kBrowserSwitchMark = "auth://browser";
constexpr const char* kNewOtterBrowserScheme = "motterbrowser://";
constexpr const char* kOldOtterBrowserScheme = "mhrbrowser://";
constexpr const char* kErrorPageTitle = "错误";
constexpr const char* kDoJsFunPageMethod = "doJsFun:";

// The value of `key` in text pairs; none when absent.
std::optional<std::string> valueOf(const std::map<std::string, std::string>& pairs, const std::string& key) {
    auto found = pairs.find(key);
    if (found == pairs.end()) return std::nullopt;
    return found->second;
}

// Takes `key` out of the pairs.
std::optional<std::string> take(std::map<std::string, std::string>& pairs, const std::string& key) {
    auto found = pairs.find(key);
    if (found == pairs.end()) return std::nullopt;
    // The text is moved out before the erase, which destroys the pair and makes the iterator
    // unusable.
    std::string value = std::move(found->second);
    pairs.erase(found);
    return value;
}

// A string value of a dictionary; none when absent or not a string.
std::optional<std::string> stringOf(const platform::Value::Dictionary& values, const std::string& key) {
    auto found = values.find(key);
    if (found == values.end() || !found->second.isString()) return std::nullopt;
    return *found->second.asString();
}

// A parameter's text: a string itself, a number its text; none for other values.
std::optional<std::string> parameterText(const platform::Value& value) {
    // Callers treat none differently: generateUrlString writes an empty value, while
    // openWithSafariAndExtraParams skips an SDK entry and passes an extra one on as it is.
    if (value.isString() || value.isNumber()) return value.stringValue();
    return std::nullopt;
}

// The platform's integer reading of a text ("3600", " 12abc" -> 12, "x" -> 0).
int64_t integerOf(const std::string& text) { return platform::Value(text).integerValue(); }

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The part of an address after "://" (all of it without one).
std::string afterSchemeSeparator(const std::string& address) {
    const size_t at = address.find("://");
    return at == std::string::npos ? address : address.substr(at + 3);
}

// Whether `name` is a plain script name: identifiers of ASCII letters,
// digits, "_" and "$" (not starting with a digit), joined by single dots.
// Nothing else may reach the script that calls the page function.
bool isPlainScriptName(std::string_view name) {
    if (name.empty()) return false;
    // True while the next character must begin an identifier, at the start and after each dot. So
    // "a.b1" passes, while ".a", "a..b" and "1a" fail inside the loop.
    bool atStart = true;
    for (const char c : name) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
        const bool digit = c >= '0' && c <= '9';
        if (c == '.') {
            if (atStart) return false;
            atStart = true;
        } else if (letter || (digit && !atStart)) {
            atStart = false;
        } else {
            return false;
        }
    }
    // Still waiting for an identifier here means the name ended in a dot, as "a." does.
    return !atStart;
}

// The JSON text of the values as a script expression: U+2028 and U+2029,
// which JSON leaves raw but which end a line in a script's string literal,
// are written as escapes (they only occur inside strings there).
std::optional<std::string> scriptJSON(const platform::Value::Dictionary& values) {
    // When the values can't be written as JSON the result is none, and handleOpenURL then closes
    // the window without calling the page.
    auto data = platform::JSON::write(platform::Value(values), {.prettyPrinted = true});
    if (!data) return std::nullopt;
    const std::string text = platform::stringFromData(*data);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Both characters take three bytes in UTF-8, E2 80 A8 and E2 80 A9. The test on i + 2
        // keeps a sequence cut off at the end of the text from being read past it.
        if (text[i] == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
            (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
            out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            // Steps over two of the three bytes; the loop's own increment takes the third.
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The current time in whole milliseconds since 1970 ("0" before then).
std::string millisecondsSince1970() {
    const double ms = std::floor(platform::Date::now().timeIntervalSince1970() * 1000.0);
    // The upper bound lies just under 2^64 (about 1.845e19), so the cast never gets a value that
    // uint64_t can't hold, which would be undefined behaviour.
    return std::to_string(ms > 0 && ms < 1.8e19 ? static_cast<uint64_t>(ms) : uint64_t(0));
}

std::shared_ptr<const platform::URL> urlOf(const std::string& text) { return platform::URL::create(text); }

bool canOpenText(const std::string& text) {
    auto url = urlOf(text);
    // A text that makes no URL counts as one that can't be opened, so callers need no check of
    // their own.
    return url && platform::Application::sharedApplication()->canOpenURL(url);
}

bool openText(const std::string& text) {
    auto url = urlOf(text);
    return url && platform::Application::sharedApplication()->openURL(url);
}

}  // namespace

// --- Construction -----------------------------------------------------------------------

HRLoginViewKit::HRLoginViewKit(const std::optional<std::string>& appId, const std::optional<std::string>& redirectURI,
                               const std::optional<std::vector<std::string>>& permissions,
                               const std::shared_ptr<HRLoginViewDelegate>& loginDelegate)
    : appId(appId), redirectURI(redirectURI), permissions(permissions), loginDelegate(loginDelegate) {
    // Systems before 5.0 have no did-enter-background notification.
    const char* name = HrApiTool::systemVersion() >= 5.0 ? platform::kApplicationDidEnterBackgroundNotification
                                                           : platform::kApplicationWillResignActiveNotification;
    // The handler holds a plain this, because weak_from_this() yields nothing until construction
    // is over. The last argument registers this as the observer, which is how the destructor takes
    // the handler out again.
    platform::NotificationCenter::defaultCenter()->addObserver(
        name, nullptr, [this](const platform::Notification&) { appEnterBackground(); }, this);
    observing_ = true;
}

HRLoginViewKit::~HRLoginViewKit() {
    // Without this, a later notification would call appEnterBackground() on a destroyed kit.
    if (observing_) platform::NotificationCenter::defaultCenter()->removeObserver(this);
}

std::shared_ptr<HRLoginViewKit> HRLoginViewKit::self() {
    // Null when no shared_ptr owns the kit, and also during construction and destruction. The cast
    // is unchecked, which holds because the object is an HRLoginViewKit itself.
    return std::static_pointer_cast<HRLoginViewKit>(weak_from_this().lock());
}

void HRLoginViewKit::setAuthorData(const std::optional<std::string>& appId_,
                                   const std::optional<std::string>& redirectURI_,
                                   const std::optional<std::vector<std::string>>& permissions_) {
    appId = appId_;
    redirectURI = redirectURI_;
    permissions = permissions_;
}

void HRLoginViewKit::clearData() {
    // Goes further than cleanUp(): permissions and the redirect address are dropped too, so the
    // next opening falls back to the default redirect unless setAuthorData() comes first. The app
    // id, loginDelegate and the pending entries in loginDict stay.
    accessToken_.reset();
    openId_.reset();
    errorUrl.reset();
    expirationDate_.reset();
    newloginDelegate.reset();
    permissions.reset();
    redirectURI.reset();
}

void HRLoginViewKit::cleanUp() {
    // Forgets only the result of a sign-in and keeps its settings. didFinishedWithError takes a
    // token with an expiry date as success, so an old pair must not survive into a new page.
    accessToken_.reset();
    openId_.reset();
    expirationDate_.reset();
}

void HRLoginViewKit::settleRedirectURI() {
    if (!redirectURI || redirectURI->empty()) redirectURI = defaultRedirectURI();
    redirectURI = afterSchemeSeparator(*redirectURI);
}

// --- Opening --------------------------------------------------------------------------------

bool HRLoginViewKit::open() { return openWithExtraParams(std::nullopt); }

bool HRLoginViewKit::openWithSafari() { return openWithSafariAndExtraParams(std::nullopt); }

bool HRLoginViewKit::openWithAppId(const std::optional<std::string>& appId_,
                                   const std::optional<std::string>& redirectURI_,
                                   const std::optional<std::vector<std::string>>& permissions_,
                                   const std::shared_ptr<HRLoginViewDelegate>& loginDelegate_) {
    // The data must be in place before open(), which reads the members and takes no arguments.
    setAuthorData(appId_, redirectURI_, permissions_);
    loginDelegate = loginDelegate_;
    return open();
}

bool HRLoginViewKit::openWithExtraParams(const std::optional<platform::Value::Dictionary>& extra) {
    // From here on the window reports the outcome; if the flag stayed set, didFinishedWithError
    // would pass over a failure in silence.
    isUseSafari = false;
    if (!appId) {
        isBrowserError = false;
        return false;
    }
    settleRedirectURI();

    platform::Value::Dictionary params{
        {"response_type", platform::Value("token")},
        {"client_id", platform::Value(*appId)},
        {"redirect_uri", platform::Value(kRedirectScheme + *redirectURI)},
        {"display", platform::Value("mobile")},
        {"state", platform::Value("test")},
        {"switch", platform::Value("1")},
    };
    // Later entries replace earlier ones with the same key: SDK info over the fixed parameters,
    // the caller's extras over both, and then scope and browser_error over everything.
    for (auto& [key, value] : HrApiTool::SDKInfo()) params.insert_or_assign(key, std::move(value));
    if (extra && !extra->empty())
        for (const auto& [key, value] : *extra) params.insert_or_assign(key, value);
    if (permissions) params.insert_or_assign("scope", platform::Value(platform::join(*permissions, ",")));
    // Set when a switch to the browser failed and the page asked to fall back to the window; it
    // tells the authorise page so.
    if (isBrowserError) params.insert_or_assign("browser_error", platform::Value("1"));

    const std::string url = generateUrlString(authorizeAddress(), params);
    const auto me = self();
    loadReqURL(url, std::string(), me);
    // Cleared once the address is built, so the mark goes out with a single opening. The early
    // return without an app id clears it as well.
    isBrowserError = false;
    return true;
}

bool HRLoginViewKit::openWithSafariAndExtraParams(const std::optional<platform::Value::Dictionary>& extra) {
    if (!appId) return false;
    if (!redirectURI || redirectURI->empty()) redirectURI = defaultRedirectURI();

    // The same key is kept in loginDict and sent as "token_key". handleOpenURL needs it to decode
    // the access token of the answer, so the two must not differ.
    const std::string tokenKey = HrApiTool::random16Str();
    // The serial travels to the browser and back and is the only link between an answer and its
    // pending entry, so nothing is opened without one.
    if (!serial) return false;
    // Opening again with the same serial replaces the entry, so only the newest token key is used
    // for its answer.
    loginDict.insert_or_assign(*serial, PendingBrowserSignIn{tokenKey, newloginDelegate});

    settleRedirectURI();
    HeronParams params{
        {"response_type", std::string(authMode == 1 ? "code" : "token")},
        {"client_id", *appId},
        {"redirect_uri", kRedirectScheme + *redirectURI},
        {"display", std::string("mobile")},
        {"state", std::string("test")},
        {"browser", std::string("1")},
        {"switch", std::string("1")},
        {"b_time", millisecondsSince1970()},
        {"token_key", tokenKey},
        {"serial", *serial},
    };
    // SDK entries without a text form are left out, unlike the extras below.
    for (const auto& [key, value] : HrApiTool::SDKInfo())
        if (auto text = parameterText(value)) params.insert_or_assign(key, *text);
    if (extra && !extra->empty()) {
        for (const auto& [key, value] : *extra) {
            // A value that has no text travels with the parameters unsent.
            if (auto text = parameterText(value))
                params.insert_or_assign(key, *text);
            else
                params.insert_or_assign(key, std::any(value));
        }
    }
    if (permissions) params.insert_or_assign("scope", platform::join(*permissions, ","));

    // The browser's answer arrives as an address with the scheme "heron<appId>", so the app must
    // have registered that scheme, and the device must be able to keep the app alive beside the
    // browser.
    const auto device = platform::Device::current();
    if (!HrApiTool::isRegistSchemeInfoPlistFile("heron" + *appId) || !device || !device->isMultitaskingSupported())
        return false;

    // Written after the extras so that they can't change it: the answer has to come back to
    // "heron<appId>://<redirect>", which canHandleOpenURL recognises.
    params.insert_or_assign("redirect_uri", getOwnBaseUrl());
    const std::string urlText = HeronRequest::serializeURL(authorizeAddress(), params);

    // Whether a browser takes this page; what an earlier sign-in left does
    // not count (else the system's browser would not be asked).
    isUseSafari = false;
    if (isNewOtterBrowserInstall())
        isUseSafari = openText(platform::stringWithFormat("%@url=%@", kNewOtterBrowserScheme, urlText));
    if (isOldOtterBrowserInstall() && HrApiTool::systemVersion() >= 6.0)
        isUseSafari = openText(platform::stringWithFormat("%@url=%@", kOldOtterBrowserScheme, urlText));
    if (!isUseSafari && canOpenText(urlText)) isUseSafari = openText(urlText);
    return isUseSafari;
}

void HRLoginViewKit::loadReqURL(const std::optional<std::string>& url, const std::optional<std::string>& title,
                                const std::shared_ptr<HRWebViewKitDelegate>& newDelegate) {
    // With a window already up, the address is loaded into it and the kit stays its delegate;
    // newDelegate is used only when a window has to be opened.
    if (webViewController) {
        HRWebViewKit::loadReqURL(url, title, self());
        return;
    }
    requestUrl = url;
    webTitle = title;
    delegate = newDelegate;
    // The qualified call matters: the kit's own open() would start a new sign-in instead of
    // showing requestUrl.
    HRWebViewKit::open();
}

void HRLoginViewKit::openWithUrl(const std::optional<std::string>& url, const std::optional<std::string>& title,
                                 const std::shared_ptr<HRWebViewKitDelegate>& newDelegate) {
    (void)newDelegate;
    // Drops an earlier token first, otherwise closing this page would be reported as a successful
    // sign-in.
    cleanUp();
    requestUrl = url;
    webTitle = title;
    // The kit makes itself the delegate whatever the caller passed, since its own delegate methods
    // read the redirects.
    delegate = self();
    HRWebViewKit::open();
}

// --- Addresses and answers ---------------------------------------------------------------------

std::string HRLoginViewKit::generateUrlString(const std::string& base,
                                              const std::optional<platform::Value::Dictionary>& params) {
    // No parameters gives the bare address, but an empty dictionary still adds the "?".
    if (!params) return base;
    std::string pairs;
    for (const auto& [key, value] : *params) {
        if (!pairs.empty()) pairs += "&";
        // Only values are encoded, so keys must already be fit for an address. With a=1 and b="x
        // y" the pairs are joined by one "&", and a value that has no text leaves "key=".
        pairs += key + "=" + stringByEncodeUrl(parameterText(value).value_or(std::string()));
    }
    return base + "?" + pairs;
}

std::string HRLoginViewKit::getOwnBaseUrl() const {
    return platform::stringWithFormat("heron%@://%@", appId, redirectURI);
}

bool HRLoginViewKit::isNewOtterBrowserInstall() const { return canOpenText(kNewOtterBrowserScheme); }

bool HRLoginViewKit::isOldOtterBrowserInstall() const { return canOpenText(kOldOtterBrowserScheme); }

bool HRLoginViewKit::canHandleOpenURL(const std::shared_ptr<const platform::URL>& url) {
    if (!url) return false;
    const std::string& text = url->absoluteString();
    // Two prefixes are accepted: the platform's callback host and the app's own redirect address.
    // The second depends on the present redirectURI, so it changes with setAuthorData() and
    // clearData().
    const std::string callback = platform::stringWithFormat("heron%@://%@", appId, signInCallbackHost());
    return text.starts_with(callback) || text.starts_with(getOwnBaseUrl());
}

bool HRLoginViewKit::handleOpenURL(const std::shared_ptr<const platform::URL>& url) {
    if (!canHandleOpenURL(url) || loginDict.empty()) return false;

    // The pairs are looked for after "#" first; the query is used only when the fragment is absent
    // or empty.
    std::optional<std::string> pairsText = url->fragment();
    if (!pairsText || pairsText->empty()) pairsText = url->query();
    const auto params = parseURLParams(pairsText);
    if (!params) return false;

    // Only an answer for a pending sign-in is taken: any other changes
    // nothing (no page script, no close), and each sign-in takes one answer.
    const auto answerSerial = stringOf(*params, "serial");
    const auto pending = answerSerial ? loginDict.find(*answerSerial) : loginDict.end();
    if (pending == loginDict.end()) return false;
    // Copied before the erase, which destroys the entry. Erasing at once also makes a second
    // delivery of the same answer return false above.
    const std::string tokenKey = pending->second.tokenKey;
    loginDict.erase(pending);

    // The page function named "cb" gets the answer, then the window closes.
    if (const auto callback = stringOf(*params, "cb")) {
        const auto json = scriptJSON(*params);
        if (isPlainScriptName(*callback) && json) {
            const std::string script = *callback + "(" + *json + ")";
            // The block shares ownership of the kit, so it is still there when the main queue gets
            // to it. doJsFun() runs the script and then closes the window itself, which is why
            // doClose() isn't called on this path.
            platform::DispatchQueue::main()->async([kit = self(), script] {
                if (kit) kit->doJsFun(script);
            });
        } else {
            // A name that isn't plain, or values without JSON, means no script at all; the window
            // still closes.
            doClose();
        }
    } else {
        doClose();
    }

    if (const auto token = stringOf(*params, "access_token"); token && !tokenKey.empty()) {
        // The answer's own values: nothing of an earlier sign-in counts.
        accessToken_ = HrApiTool::decodeAccessToken(*token, tokenKey);
        openId_ = stringOf(*params, "openid");
        expirationDate_.reset();
        // A lifetime in seconds from now: "3600" gives an expiry one hour ahead. Zero or a text
        // that doesn't start with a number sets no date.
        if (const auto expires = stringOf(*params, "expires_in"); expires && integerOf(*expires) != 0)
            expirationDate_ = platform::Date::now().addingTimeInterval(double(integerOf(*expires)));
        if (accessToken_ && !accessToken_->empty() && expirationDate_) tellSucceeded(answerSerial);
        return true;
    }

    const auto error = stringOf(*params, "error");
    // The service asks for the browser, so a fresh sign-in with a new token key is started and no
    // failure is told for this answer. A missing error compares unequal here.
    if (error == "service_disabled_use_browser") {
        openWithSafari();
        return true;
    }
    // A refusal by the user, "access_denied" without an error_code, is told with no error, and so
    // is an answer that names neither. Any other error text, or an error_code, is told with an
    // empty platform::Error.
    if (params->contains("error_code") || (error && *error != "access_denied")) {
        tellFailed(platform::Error{}, answerSerial);
    } else {
        tellFailed(std::nullopt, answerSerial);
    }
    return true;
}

std::optional<platform::Value::Dictionary> HRLoginViewKit::parseURLParams(const std::optional<std::string>& text) {
    // None only for a missing text; an empty text gives a dictionary, so callers must look up the
    // keys they need.
    if (!text) return std::nullopt;
    platform::Value::Dictionary values;
    for (auto& [key, value] : parseQueryPairs(*text, {.exactlyTwoParts = false, .decodeKeys = false}))
        values.insert_or_assign(key, platform::Value(std::move(value)));
    return values;
}

void HRLoginViewKit::doJsFun(const std::optional<std::string>& script) {
    if (script && webViewController && webViewController->webview) {
        const auto page = webViewController;
        (void)page->webview->stringByEvaluatingJavaScriptFromString(*script);
    }
    // Runs even when there was no script or no page, so callers can count on the window being
    // closed.
    doClose();
}

const HRWebViewKitPageMethods& HRLoginViewKit::pageMethods() const {
    // Built once and shared by all kits: the base kit's methods plus "doJsFun:". The entry casts
    // the kit without a check, so this table may only be used with an HRLoginViewKit.
    static const auto& table = *new HRWebViewKitPageMethods([] {
        auto methods = kitPageMethods();
        methods.push_back(
            {kDoJsFunPageMethod, [](HRWebViewKit& kit, const HRWebViewKitPageMethod::Arguments& arguments) {
                 static_cast<HRLoginViewKit&>(kit).doJsFun(arguments.at(0));
             }});
        return methods;
    }());
    return table;
}

// --- The kit's own web view kit delegate --------------------------------------------------------

bool HRLoginViewKit::shouldStartLoadWithRequest(const std::shared_ptr<HRWebViewKit>& kit,
                                                const platform::URLRequest& request,
                                                platform::WebViewNavigationType navigationType) {
    (void)kit, (void)navigationType;
    // Decides for each address whether the window loads it (true) or the kit handles it (false).
    // The order of the tests matters: the start address, the token redirect, the app's callback,
    // cancel, the browser switch, and then ordinary pages, which load.
    if (!request.URL) return false;
    const std::string text = request.URL->absoluteString();
    if (text.empty()) return false;
    // The start address passes before the pattern tests, because its own parameters could
    // otherwise match one of them.
    if (requestUrl && text == *requestUrl) return true;

    // The match may be anywhere in the address, not just at its start. With no redirect address
    // set there is nothing to compare, and the other tests decide.
    const bool toRedirect = redirectURI && !redirectURI->empty() && contains(text, kRedirectScheme + *redirectURI);
    if (!toRedirect) {
        if (contains(text, platform::stringWithFormat("heron%@://%@/", appId, signInCallbackHost()))) {
            handleOpenURL(request.URL);
            return false;
        }
        if (text == platform::stringWithFormat("heron%@://cancel", appId)) {
            // With isUseSafari cleared, didFinishedWithError reports the end of the window, and
            // isUserCancel makes it do so without an error.
            isUseSafari = false;
            isUserCancel = true;
            doClose();
            return false;
        }
        if (contains(text, kBrowserSwitchMark)) {
            const auto query = dictionaryByParseUrlFromSeparator(text, "?");
            // Kept for the case that no browser opens: the address is then shown in the window as
            // the error page.
            if (contains(text, "redir")) errorUrl = valueOf(query, "redir");
            if (openWithSafariAndExtraParams(extraParams)) return true;
            if (valueOf(query, "fall_to_wv") == "1") {
                // Must be set before the call, which turns it into "browser_error=1" and clears it
                // again.
                isBrowserError = true;
                openWithExtraParams(extraParams);
                return false;
            }
            if (errorUrl) {
                loadReqURL(errorUrl, std::string(kErrorPageTitle), self());
                return false;
            }
            return true;
        }
        return true;
    }

    // A redirect without a token ends the attempt. Nothing is stored here, so the outcome is left
    // to didFinishedWithError.
    if (!contains(text, "access_token")) {
        doClose();
        return false;
    }

    // The token redirect: the fragment's pairs, else the query's.
    auto pairs = dictionaryByParseUrlFromSeparator(text, "#");
    if (pairs.empty()) pairs = dictionaryByParseUrlFromSeparator(text, "?");
    // take() removes what it reads, so the token, open id, lifetime and encrytoken don't show up
    // again in passData_. pay_token is only copied and stays among the rest.
    accessToken_ = take(pairs, "access_token");
    openId_ = take(pairs, "openid");
    const auto expires = take(pairs, "expires_in");
    // A missing "expires_in" counts as 0 seconds, so a date is set on this path in either case.
    expirationDate_ = platform::Date::now().addingTimeInterval(expires ? double(integerOf(*expires)) : 0.0);
    encryToken_ = take(pairs, "encrytoken");
    payToken_ = valueOf(pairs, "pay_token");
    for (const char* key : {"page_type", "auth_time", "state"}) pairs.erase(key);
    platform::Value::Dictionary rest;
    // The values are moved out of pairs, which must not be read after this loop.
    for (auto& [key, value] : pairs) rest.insert_or_assign(key, platform::Value(std::move(value)));
    passData_ = std::move(rest);
    // The token and date must be stored by now, since didFinishedWithError judges the sign-in by
    // them.
    doClose();
    return false;
}

void HRLoginViewKit::didFinishedWithError(const std::shared_ptr<HRWebViewKit>& kit,
                                          const std::optional<platform::Error>& error) {
    (void)kit;
    // A stored token with an expiry date means success, whatever error came along.
    if (accessToken_ && !accessToken_->empty() && expirationDate_) {
        // The browser's answer reports a browser sign-in.
        if (isUseSafari) {
            // Cleared so that the next window's end is reported again; handleOpenURL has its own
            // call to the delegate, with the serial of the answer.
            isUseSafari = false;
            return;
        }
        tellSucceeded(serial);
        doClose();
        return;
    }
    // While a browser has the sign-in, the closing window is not a failure and the delegate hears
    // nothing.
    if (!isUseSafari) {
        std::optional<platform::Error> reported = error;
        if (isUserCancel) {
            // A cancel is told as a failure without an error, and the flag is used up so that it
            // can't hide the error of a later attempt.
            reported.reset();
            isUserCancel = false;
        }
        tellFailed(reported, serial);
    }
    doClose();
}

void HRLoginViewKit::didLoadWithContentError(const std::shared_ptr<HRWebViewKit>& kit, const platform::Error& error) {
    (void)kit, (void)error;
}

void HRLoginViewKit::didLoadWithNetworkError(const std::shared_ptr<HRWebViewKit>& kit, const platform::Error& error) {
    (void)kit;
    // Told straight away without closing the window here; during a browser sign-in the window's
    // network trouble doesn't count.
    if (!isUseSafari) tellFailed(error, serial);
}

bool HRLoginViewKit::shouldAutorotateToInterfaceOrientation(const std::shared_ptr<HRWebViewKit>& kit,
                                                            platform::InterfaceOrientation orientation) {
    (void)kit;
    // lock() keeps the delegate alive for the whole call. If it is gone or doesn't answer the
    // question, rotation is allowed; the two methods below follow the same pattern, with all
    // orientations and true as their defaults.
    auto receiver = loginDelegate.lock();
    if (receiver && receiver->respondsToLoginViewKitShouldAutorotateToInterfaceOrientation())
        return receiver->shouldAutorotateToInterfaceOrientation(self(), orientation);
    return true;
}

platform::InterfaceOrientationMask HRLoginViewKit::supportedInterfaceOrientationsWithWebkit(
    const std::shared_ptr<HRWebViewKit>& kit) {
    (void)kit;
    auto receiver = loginDelegate.lock();
    if (receiver && receiver->respondsToSupportedInterfaceOrientationsWithLoginWebkit())
        return receiver->supportedInterfaceOrientationsWithLoginWebkit(self());
    return platform::kInterfaceOrientationMaskAll;
}

bool HRLoginViewKit::shouldAutorotateWithWebkit(const std::shared_ptr<HRWebViewKit>& kit) {
    (void)kit;
    auto receiver = loginDelegate.lock();
    if (receiver && receiver->respondsToShouldAutorotateWithLoginWebkit())
        return receiver->shouldAutorotateWithLoginWebkit(self());
    return true;
}

void HRLoginViewKit::tellSucceeded(const std::optional<std::string>& forSerial) {
    // A delegate that has gone away, or doesn't take this message, is passed over in silence; the
    // stored token stays in the kit. The serial lets the receiver tell which sign-in is meant.
    auto receiver = loginDelegate.lock();
    if (receiver && receiver->respondsToLoginViewKitDidSucceedLogin())
        receiver->loginViewKitDidSucceedLogin(self(), forSerial);
}

void HRLoginViewKit::tellFailed(const std::optional<platform::Error>& error,
                                const std::optional<std::string>& forSerial) {
    // No error here stands for a cancel or refusal, so receivers must expect none as well as an
    // empty error.
    auto receiver = loginDelegate.lock();
    if (receiver && receiver->respondsToDidFailuredWithError())
        receiver->didFailuredWithError(self(), error, forSerial);
}

}  // namespace otter
