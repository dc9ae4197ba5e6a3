/*
 * Builds the HTML of the mock share pages and error pages as strings, with no state kept between
 * calls. A share page is put together from the decoded query, which fills the visible card, and
 * from a script in two parts: a generated statement that sets otterConfig, then the fixed text of
 * kShareScript, which reads it. In the browser that script parses location.search again for
 * itself, queues its navigations one per timer turn and ends on the app's result URL. Error pages
 * use the same HTML frame without a script.
 */
#include "tools/devserver/OtterPages.h"

#include <string_view>

#include "tools/devserver/Pages.h"
#include "tools/devserver/Query.h"

namespace devserver::otterpages {

namespace {

// The share pages' script. `otterConfig` is set before it by the server.
constexpr std::string_view kShareScript = R"JS(
var otterShare = { sent: [], uploadResultText: "", error: "", query: {} };

// The app answers the page's uploadImage command by calling this.
function uploadImageCallback(result) {
    otterShare.uploadResultText = JSON.stringify(result) || "";
    if (otterShare.awaitingUpload) {
        otterShare.awaitingUpload = false;
        if (!otterConfig.waitForUser) otterShare.end();
    }
}

(function () {
    var hasOwn = function (o, k) { return Object.prototype.hasOwnProperty.call(o, k); };
    var query = otterShare.query;
    var search = location.search;
    if (search.charAt(0) === "?") search = search.substring(1);
    var pairs = search ? search.split("&") : [];
    for (var i = 0; i < pairs.length; i++) {
        var eq = pairs[i].indexOf("=");
        if (eq <= 0) continue;
        var key, value;
        try {
            key = decodeURIComponent(pairs[i].substring(0, eq));
            value = decodeURIComponent(pairs[i].substring(eq + 1));
        } catch (e) {
            continue;
        }
        if (!hasOwn(query, key)) query[key] = value;
    }

    // Each step runs in a turn of its own, so that every navigation is taken
    // up before the next one starts.
    // otterShare.busy: steps are waiting.
    var steps = [];
    otterShare.busy = false;
    function next() {
        var step = steps.shift();
        if (step) step();
        if (steps.length) setTimeout(next, 0); else otterShare.busy = false;
    }
    function then(step) {
        steps.push(step);
        if (!otterShare.busy) { otterShare.busy = true; setTimeout(next, 0); }
    }
    function go(url) {
        otterShare.sent.push(url);
        location.href = url;
    }
    function command(name, values) {
        var parts = [];
        for (var k in values) {
            if (hasOwn(values, k)) parts.push(encodeURIComponent(k) + "=" + encodeURIComponent(values[k]));
        }
        return "openjsbridge://" + name + "?" + parts.join("&");
    }
    function resultURL(complete) {
        var url = "heron" + query.appId + "://" + otterConfig.callbackHost + "/?#action=" + otterConfig.action +
                  "&result=" + (complete ? "complete" : "cancel");
        if (complete) {
            var response = { ret: otterConfig.ret };
            if (otterConfig.msg) response.msg = otterConfig.msg;
            url += "&response=" + encodeURIComponent(JSON.stringify(response));
        }
        return url;
    }

    window.reportShareResult = function (ret) {
        then(function () { go(command("updateShareResult", { ret: String(ret) })); });
    };
    window.completeShare = function () {
        if (otterConfig.bridge) reportShareResult(otterConfig.ret);
        then(function () { go(resultURL(true)); });
    };
    window.cancelShare = function () {
        then(function () { go(resultURL(false)); });
    };
    otterShare.end = function () {
        if (otterConfig.cancel) cancelShare(); else completeShare();
    };

    if (!query.appId) { otterShare.error = "appId missing"; return; }
    if (!otterConfig.bridge) {
        if (!query.title) { otterShare.error = "title missing"; return; }
        if (!query.targeturl) { otterShare.error = "targeturl missing"; return; }
    } else {
        if (otterConfig.sdkWebShare !== null) {
            then(function () {
                go(command("updateSDKWebShare", { appid: query.appId, sdkWebShare: otterConfig.sdkWebShare }));
            });
        }
        if (query.uploadid) {
            var options = { openid: query.openid || "", access_token: query.access_token || "",
                            context: query.uploadid };
            for (var name in otterConfig.uploadOptions) {
                if (hasOwn(otterConfig.uploadOptions, name)) options[name] = otterConfig.uploadOptions[name];
            }
            otterShare.awaitingUpload = true;
            then(function () { go(command("uploadImage", options)); });
            return;
        }
    }
    if (!otterConfig.waitForUser) otterShare.end();
})();
)JS";

// The page's settings as a script statement.
std::string configScript(bool bridge, const OtterServer::ShareScript& script, const std::string& callbackHost) {
    // The object literal is joined by hand. Once the text is longer than its opening brace an
    // entry has been written, so a comma goes before the next one; an empty map yields "{}". The
    // page script copies these entries over its own openid, access_token and context, so an option
    // with one of those names replaces the page's value.
    std::string options = "{";
    for (const auto& [name, value] : script.uploadOptions) {
        if (options.size() > 1) options += ", ";
        options += pages::jsString(name) + ": " + pages::jsString(value);
    }
    options += "}";
    // The leading std::string makes every + in the chain a string concatenation. An absent
    // sdkWebShare is written as the bare word null, not as a quoted string, because the script
    // compares it with !== null to decide whether to send updateSDKWebShare. The property names
    // here must match the ones kShareScript reads.
    return "var otterConfig = { bridge: " + std::string(bridge ? "true" : "false") +
           ", action: " + pages::jsString(bridge ? "shareToOtter" : "share") +
           ", callbackHost: " + pages::jsString(callbackHost) +
           ", cancel: " + (script.cancel ? "true" : "false") + ", ret: " + std::to_string(script.ret) +
           ", msg: " + pages::jsString(script.msg) +
           ", sdkWebShare: " + (script.sdkWebShare ? pages::jsString(*script.sdkWebShare) : std::string("null")) +
           ", uploadOptions: " + options + ", waitForUser: " + (script.waitForUser ? "true" : "false") + " };\n";
}

// Wraps a body in the common HTML frame. Only the title is escaped here; body and script go in as
// they are, so a caller must escape whatever text it puts into them.
std::string document(std::string_view title, const std::string& body, const std::string& script) {
    std::string html = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n"
                       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    html += "<title>" + pages::htmlText(title) + "</title>\n</head><body>\n";
    html += body;
    // The script comes after the body's markup, so the card and buttons are already parsed when it
    // runs. An empty script leaves the element out altogether.
    if (!script.empty()) html += "<script>\n" + script + "</script>\n";
    html += "</body></html>\n";
    return html;
}

}  // namespace

std::string sharePage(SharePage page, const std::map<std::string, std::string>& query,
                      const OtterServer::ShareScript& script, const std::string& callbackHost) {
    // The four pages are two independent choices. Friend and OtterZone have the bridge, the
    // Browser pair has not; the two zone values differ from the friend ones only in the heading.
    // BrowserOtterZone, for example, gives bridge false and zone true, hence the action "share"
    // under the zone title.
    const bool bridge = page == SharePage::Friend || page == SharePage::OtterZone;
    const bool zone = page == SharePage::OtterZone || page == SharePage::BrowserOtterZone;
    const std::string title = zone ? "分享到Otter空间" : "分享给Otter好友";
    std::string body = "<h1>" + pages::htmlText(title) + "</h1>\n";
    body += "<div class=\"card\"><h2>" + pages::htmlText(valueOf(query, "title")) + "</h2>\n";
    body += "<p>" + pages::htmlText(valueOf(query, "summary")) + "</p>\n";
    body += "<p class=\"link\">" + pages::htmlText(valueOf(query, "targeturl")) + "</p></div>\n";
    // The handlers are the globals that kShareScript puts on window, so the names must stay in
    // step with it. They work whether or not the script waits for the user.
    body += "<p><button onclick=\"completeShare()\">分享</button> <button onclick=\"cancelShare()\">取消</button></p>\n";
    return document(title, body, configScript(bridge, script, callbackHost) + std::string(kShareScript));
}

// The empty last argument means no script element, so the page makes no navigation of its own.
std::string favoriteErrorPage() {
    return document("出错提示", "<h1>出错提示</h1>\n<p>当前版本的Otter暂不支持收藏，请升级Otter后再试。</p>\n", "");
}

std::string shareErrorPage() {
    return document("出错提示", "<h1>出错提示</h1>\n<p>当前版本的Otter暂不支持此分享，请升级Otter后再试。</p>\n", "");
}

}  // namespace devserver::otterpages
