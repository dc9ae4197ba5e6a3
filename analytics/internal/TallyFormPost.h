// The request the analytics SDK's online services (configuration, update
// check, advertising URL) send: a synchronous POST over plain HTTP of the
// form text "content=" + the percent-encoded JSON of a request dictionary,
// "Content-Type: application/x-www-form-urlencoded", ignoring any locally
// cached data. Blocks the calling thread for the whole load.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "analytics/TLANJsonValue.h"
#include "platform/core/Data.h"
#include "platform/core/Error.h"
#include "platform/threads/NotificationCenter.h"

namespace analytics {

// Nobody waits on these requests: each may take this many seconds in all
// (by the replaceable clock; a server trickling its reply cannot hold the
// configuration queue), and a reply longer than this many bytes is refused
// before it is collected (the replies are JSON objects of a few settings,
// some hundred bytes). Either ends the request as a failed load.
inline constexpr double kTallyServiceTotalTimeout = 60;
inline constexpr int64_t kTallyServiceMaxReplySize = 256 * 1024;

// "http://" + host + path.
std::string tallyServiceURL(const std::string& host, const char* path);

// Posts the form text ("content=<urlEncode(json)>") to the URL, within the
// limits above. The body of
// a 2xx answer (possibly empty); nullopt with *error for a failed load or
// another status (URLErrorDomain, BadServerResponse, the status in the
// details under "StatusCode").
std::optional<platform::Data> tallyPostContent(const std::string& url, const std::string& json,
                                               platform::Error* error = nullptr);

// The JSON text of a request dictionary (the SDK's writer); "" when it
// cannot be written.
std::string tallyRequestJSON(const TLANJsonDictionary& request);

// A reply's bytes as the SDK's JSON reader reads them; nullopt for anything
// that is not JSON.
std::optional<TLANJsonValue> tallyReplyJSON(const platform::Data& data);

// A JSON value for the SDK's log lines: its platform description, or its
// JSON text when it has no platform form.
std::string tallyJSONDescription(const TLANJsonValue& value);

// The process's one instance of an online service, made on first use: it
// observes "tlGotAppkeyNotification" with its gotAppkey, and is never
// destroyed, since its requests may still run on the configuration queue
// while the process exits.
template <class Service>
std::shared_ptr<Service> tallyOnlineService(const char* gotAppkeyNotification) {
    static const auto& instance = *new std::shared_ptr<Service>([gotAppkeyNotification] {
        auto made = std::make_shared<Service>();
        platform::NotificationCenter::defaultCenter()->addObserver(
            gotAppkeyNotification, nullptr, [made](const platform::Notification&) { made->gotAppkey(); }, made.get());
        return made;
    }());
    return instance;
}

}  // namespace analytics
