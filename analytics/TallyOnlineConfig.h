// Online configuration and the advertising URL: parameters the
// application's owner sets on the statistics service, the report policy and
// send interval the service prescribes, and the advertising URL the
// configuration may enable.
//
// A fetch posts "content=" + the percent-encoded JSON of the request
// dictionary (synchronously, plain HTTP, "application/x-www-form-urlencoded",
// no local cache) to "/check_config_update" on the host of
// kTallyConfigHostInfoKey, then, when that gives no data, on the host of
// kTallyConfigFallbackHostInfoKey. A reply is stored in the settings store
// ("report_policy", "ad_request", and, when "config_update" is "Yes",
// "last_config_time" and "online_params"); whatever came of it, the
// notification "OnlineConfigDidFinishedNotification" is then posted on the
// main thread with the singleton and the stored parameters. A non-2xx status
// counts as no data. Reply values of an unexpected JSON type are ignored.
//
// Threads: fetches run on the SDK's configuration queue (otherQueue, two at a
// time) and, for fetchAdURLFromServer, on the caller's thread; adURL and the
// two flags are shared by them and guarded by the object's lock. Never
// destroyed.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "analytics/TLANJsonValue.h"
#include "platform/core/Data.h"
#include "platform/core/Error.h"
#include "platform/core/Value.h"

namespace analytics {

// Posted on the main thread after every configuration fetch; the object is
// the TallyOnlineConfig singleton, the details the stored "online_params"
// (null when none is stored).
inline constexpr const char* kTallyOnlineConfigDidFinishedNotification = "OnlineConfigDidFinishedNotification";

class TallyOnlineConfig : public std::enable_shared_from_this<TallyOnlineConfig> {
public:
    // Made once; observes "tlGotAppkeyNotification" with gotAppkey.
    static std::shared_ptr<TallyOnlineConfig> sharedInstance();
    TallyOnlineConfig();

    // Clears shouldGetAdURL; with an application key, queues
    // fetchOnlineConfig on the configuration queue; without one, toggles
    // updateOnlineConfigJobFlag (a second request before the key cancels the
    // first).
    void updateOnlineConfig();
    // The key arrived: runs a remembered updateOnlineConfig once.
    void gotAppkey();
    // The primary endpoint, then the fallback when the primary gave no data;
    // then posts the finish notification on the main thread, not waiting.
    void fetchOnlineConfig();
    // One configuration request to the URL; whether it gave data.
    bool downloadOnlineConfigParams(const std::string& url);
    // Reads a configuration reply (any bytes), stores it, then clears adURL
    // or goes on to the advertising URL.
    void parseConfigData(const platform::Data& data);
    // Stores a reply (a reply that is no JSON object reads as one without
    // keys).
    void saveConfigure(const TLANJsonDictionary& reply);
    // "ad_request" of the reply, else the stored one, else 1: below 1 clears
    // adURL; otherwise fetchAdURL.
    void prepareFetchAdURL(const TLANJsonDictionary& reply);
    // The advertising request; no data clears adURL.
    void fetchAdURL();
    // Sends the advertising request; its body, or nullopt with the error.
    std::optional<platform::Data> requestAdData(platform::Error* error = nullptr);
    // Reads an advertising reply (any bytes): adURL becomes the first of
    // "ad_urls" when "status" is 0 and "count" above 0, else the empty text.
    void parseADData(const platform::Data& data);
    // Sets shouldGetAdURL; without an application key logs the hint and
    // answers ""; otherwise runs fetchOnlineConfig on this thread and answers
    // adURL.
    std::string fetchAdURLFromServer();

    // The stored "online_params" (logged); nullopt when none is stored.
    std::optional<platform::Value::Dictionary> onlineConfig();
    // The description of the stored parameter under the key; nullopt when
    // there is no stored dictionary or no such parameter.
    std::optional<std::string> onlineConfigWithKey(const std::optional<std::string>& key);

    // The configuration request dictionary (the clock's time of day now).
    static TLANJsonDictionary onlineConfigRequestData();
    // The advertising request dictionary.
    static TLANJsonDictionary adRequestData();

    // Guarded state.
    std::string adURL() const;
    void setAdURL(std::string url);
    bool shouldGetAdURL() const;
    bool updateOnlineConfigJobFlag() const;

private:
    mutable std::mutex mutex_;
    std::string adURL_;
    bool shouldGetAdURL_ = true;
    bool updateOnlineConfigJobFlag_ = false;
};

}  // namespace analytics
