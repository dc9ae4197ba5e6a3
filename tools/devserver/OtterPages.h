// The Otter open platform's share pages and error pages, as the development
// Otter server serves them (OtterServer.h).
//
// A share page's inline script (plain ES5) reads the page's own query
// (location.search, each pair decoded with decodeURIComponent, the first of
// repeated keys kept) and acts on it:
// - The two pages for the SDK's web view talk to the app through the page
//   bridge, one navigation per turn of the page's timers:
//     "openjsbridge://updateSDKWebShare?appid=<appId>&sdkWebShare=<value>"
//         as the page opens, unless the script's sdkWebShare is none;
//     "openjsbridge://uploadImage?openid=<openid>&access_token=<access_token>&context=<uploadid>[&<option>=<value>...]"
//         when the query has "uploadid"; the page then waits until the app
//         calls the global uploadImageCallback(result);
//     "openjsbridge://updateShareResult?ret=<ret>" before a complete result.
//   Their result URL's action is "shareToOtter".
// - The two browser pages have no bridge; their action is "share".
// Every page ends by navigating to the app's result URL
//   "heron<appId>://<callback host>/?#action=<action>&result=complete&response=<{"ret":R,"msg":M} escaped>"
// or "...&result=cancel", unless the script waits for the user.
// Values in command and result URLs are escaped with encodeURIComponent.
//
// Page state for tests and the console: `otterShare.sent` (every URL the
// page navigated to, in order), `otterShare.uploadResultText` (the JSON text
// of the argument of the last uploadImageCallback call), `otterShare.error`
// (why the page stopped at once: "appId missing", "title missing",
// "targeturl missing"), `otterShare.busy` (navigations are still to come
// without anyone acting). Page functions: completeShare(), cancelShare(),
// reportShareResult(ret).
//
// Thread-safe: pure functions.
#pragma once

#include <map>
#include <string>

#include "tools/devserver/OtterServer.h"

namespace devserver::otterpages {

enum class SharePage { Friend, OtterZone, BrowserFriend, BrowserOtterZone };

// The page for its decoded query; the result URL names `callbackHost`.
std::string sharePage(SharePage page, const std::map<std::string, std::string>& query,
                      const OtterServer::ShareScript& script, const std::string& callbackHost);

std::string favoriteErrorPage();
std::string shareErrorPage();

}  // namespace devserver::otterpages
