// FinchSDK: the application's entry to the Finch app. Class-level
// operations only, over a little process-wide state (the debug switch and
// the registered application key). Main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "FinchSDK/FNDataTransferObject.h"
#include "platform/core/TextConversion.h"
#include "platform/core/URL.h"
#include "platform/core/Value.h"
#include "platform/device/Pasteboard.h"

namespace finch {

// Receiver of what the Finch app (or the SDK's own pages) hands back. Both
// methods are required; the SDK calls them without asking first.
class FinchSDKDelegate {
public:
    virtual ~FinchSDKDelegate() = default;

    // A request the Finch app sends to the application.
    virtual void didReceiveFinchRequest(const std::shared_ptr<FNBaseRequest>& request) = 0;
    // An answer to one of the application's requests.
    virtual void didReceiveFinchResponse(const std::shared_ptr<FNBaseResponse>& response) = 0;
};

class FinchSDK {
public:
    FinchSDK() = delete;

    // Switches the SDK's trace lines to the platform log on or off (off at
    // start).
    static void enableDebugMode(bool enabled);

    // Registers the application's Finch key. A missing or empty key answers
    // false and changes nothing; otherwise the key is kept (replacing an
    // earlier one) and the answer is true.
    static bool registerApp(const std::optional<std::string>& appKey);
    static bool registerAppWithAppKey(const std::optional<std::string>& appKey);

    // Reads a URL with which the Finch app returned to the application.
    // False unless its text begins with callbackSchemePrefix(); true for
    // every URL that does. A URL without an "id" query value does nothing
    // else. Reading the request or response a "request" or "response" URL
    // names (from the pasteboard) is not part of this build yet: such URLs
    // are acknowledged without telling the delegate.
    static bool handleOpenURL(const std::shared_ptr<const platform::URL>& url,
                              const std::shared_ptr<FinchSDKDelegate>& delegate);

    // Whether the Finch app is installed: the device can open "finchapp://"
    // or, failing that, "finchapphd://".
    static bool isFinchAppInstalled();

    // Hands a request to the Finch app (or the SDK's web pages) and answers
    // whether that started. Not registered: false. Handing requests over is
    // not part of this build yet: false.
    static bool sendRequest(const std::shared_ptr<FNBaseRequest>& request);

    // "003013000".
    static std::string getSDKVersion();
    // The SDK's fixed key hash, 32 lower-case hexadecimal digits, sent as
    // "key_hash" by the web pages and the install-id fetch.
    static std::string hashKey();
    // The install id the SDK keeps under the settings key "FINCHSDKAID" (a
    // text; a value of another kind reads as none); none before one has
    // been stored. Fetching it is not part of this build yet: without a
    // stored id nothing is started.
    static std::optional<std::string> getFinchAid();
    // The registered application key, which the record of the running app
    // carries; none before registration.
    static std::optional<std::string> registeredAppKey();
    // The start of the returning URLs: "fn", the registered key and "://";
    // "fn" alone before registration.
    static std::string callbackSchemePrefix();
    // The value of the query item `name` in a URL text, percent escapes
    // replaced (UTF-8); none when the item is missing or cannot be decoded.
    // The name is matched ignoring case, and only where it begins the text
    // or follows "?", "&" or "#".
    static std::optional<std::string> queryValueWithName(std::string name, const std::string& urlString);
    // The URL text with the parameters appended to its query: "&" when the
    // part before any "#" has a query, else "?", then "key=value" pairs
    // joined by "&" (keys as they are, values' description texts escaped as
    // UTF-8 with every character of "!*'();:@&=+$,/?%#[]" escaped too), then
    // "#" and the fragment (pieces after a second "#" are dropped). No
    // parameters still append the separator. None for no URL text.
    static std::optional<std::string> serializeURLString(const std::optional<std::string>& urlString,
                                                         const platform::Value::Dictionary& withParams);
    // The pairs of a query text: pieces separated by runs of "&" or ";",
    // each split at "="; a piece of exactly two parts gives key and value,
    // both with percent escapes replaced in the string encoding (platform
    // numbers, platform/core/TextConversion.h); a piece that is not such a
    // pair, or whose key or value does not decode, is skipped. A later key
    // replaces an earlier one. Values are texts.
    static platform::Value::Dictionary queryDictionaryOfURLQuery(
        const std::string& query, uint64_t usingEncoding = platform::StringEncoding::UTF8);

    // --- Pasteboards ----------------------------------------------------------

    // Whether the platform offers private named pasteboards: the device's
    // system version (its integer value) is below 7.
    static bool canAccessPrivatePasteboard();
    // The pasteboard of that name below system 7 (made when `create`, else
    // nullptr when there is none); from 7 on every name is the general
    // pasteboard.
    static std::shared_ptr<platform::Pasteboard> pasteboardWithName(const std::string& name, bool create);
    // Removes the named pasteboard below system 7. From 7 on clears the
    // general pasteboard, but only while it still holds the transfer object
    // whose pasteboard name this is: what the user copied since survives.
    static void removePasteboardWithName(const std::string& name);
    // The user info of the requests sent from system 7 on (when no private
    // pasteboard carries it), by requestID; taken out when the answer comes.
    static platform::Value::Dictionary& requestUserInfoCache();

    // Delivers an answer the SDK made itself (its web pages, the install
    // prompt, refusals) to this application by the road the Finch app's
    // answers take: its app becomes currentApp(); the answer is kept in the
    // process under its responseID (FNBaseResponse::keepInProcess) and, below
    // system 7 only, also written on its named pasteboard; then, on a later
    // turn of the main queue, the application delegate's open-URL entry gets
    // "fn<key>://response?id=<responseID>&sdkversion=003013000" with the
    // source "com.rookery.finch" (the older entry when the delegate answers
    // only that). From 7 on nothing goes on the general pasteboard, which
    // every application reads: the answer may hold tokens.
    static void directlySendResponseToCurrentApp(const std::shared_ptr<FNBaseResponse>& response);

private:
    // Registration records the application on the registered-apps
    // pasteboard the Finch app reads; not part of this build yet: does
    // nothing.
    static void writeRegisteredApps(const std::string& appKey);
    // Registration starts the fetch of the SDK's install id; not part of
    // this build yet: does nothing.
    static void fetchAidIfNeeded();
    // A trace line, written only in debug mode.
    static void debugLog(const std::string& line);
};

}  // namespace finch
