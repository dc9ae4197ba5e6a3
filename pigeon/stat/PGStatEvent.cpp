/*
 * Turns each statistics event into one JSON text. toJsonString() collects the keys common to the
 * events from the configuration and the environment snapshot, lets the kind's encode() add its own
 * to the same dictionary, and has the helper write the result. Apart from the creation time and
 * what the producer filled in, values are read at encoding time, so a later encoding can report a
 * changed configuration or network. The send index is the only state kept here, and all events
 * share it.
 */
#include "pigeon/stat/PGStatEvent.h"

#include <atomic>
#include <utility>

#include "pigeon/stat/PGStatConfig.h"
#include "pigeon/stat/PGStatDataConfig.h"
#include "pigeon/stat/PGStatEnv.h"
#include "pigeon/stat/PGStatHelper.h"
#include "pigeon/stat/PGStatReachability.h"
#include "pigeon/stat/PGStatTime.h"
#include "platform/core/JSON.h"

namespace pigeon {

namespace {

using Dictionary = platform::Value::Dictionary;

// The send index of the process: 1 until the first event is sent.
std::atomic<uint64_t> sendIndex{1};

// The code of this operating system in the environment records.
constexpr int64_t kOperatingSystemCode = 2;
// Lines of an error text that are reported.
constexpr size_t kMaxErrorLines = 100;

// An absent value leaves the dictionary untouched: the key is omitted rather than written as null,
// and an earlier value under it would stay.
void setIf(Dictionary& dictionary, const char* key, const std::optional<std::string>& value) {
    if (value) dictionary[key] = *value;
}

// The user type every event reports; 0 while there is no user record.
int32_t currentUserType() {
    auto user = PGStatHelper::getInstance()->getUser();
    return user ? user->userType : 0;
}

// The kind of network as the environment records report it: "WIFI",
// "CellNetwork", or none. A fresh reachability object for every record.
std::optional<std::string> networkKind() {
    // Without a reachability object or a connection the result is none, and setIf() then leaves
    // "cn" out.
    auto reachability = PGStatReachability::reachabilityForInternetConnection();
    if (!reachability) return std::nullopt;
    if (reachability->isReachableViaWiFi()) return "WIFI";
    if (reachability->isReachableViaWWAN()) return "CellNetwork";
    return std::nullopt;
}

// The error text cut to its first kMaxErrorLines lines.
std::string firstLines(const std::string& text) {
    size_t position = 0;
    for (size_t breaks = 0; breaks < kMaxErrorLines; ++breaks) {
        position = text.find('\n', position);
        if (position == std::string::npos) return text;
        if (breaks + 1 < kMaxErrorLines) ++position;
    }
    return text.substr(0, position);
}

}  // namespace

// The time is taken at construction, so an event that is stored and encoded later still reports
// when it was made.
PGStatEvent::PGStatEvent() : ts(static_cast<uint32_t>(pgstatNowSeconds())) {}

std::string PGStatEvent::toJsonString() { return toJsonString(true); }

uint64_t PGStatEvent::currentSendIndex() { return sendIndex.load(); }

// fetch_add returns the value before the step, hence the 1 added to it. With the index at its
// initial 1, the first advancing call reports "idx" 2, and a call with false right after it
// reports 2 again.
std::string PGStatEvent::toJsonString(bool advanceSendIndex) {
    auto config = PGStatConfig::getInstance();
    auto helper = PGStatHelper::getInstance();
    auto env = helper->getEnv();

    std::optional<std::string> key = config->appkey.get();
    // The event's own key takes precedence over the configured one; with neither, "ky" is left
    // out.
    if (appkey) key = appkey;
    // One atomic step per advance, so concurrent encodings each get their own.
    const uint64_t index = advanceSendIndex ? sendIndex.fetch_add(1) + 1 : sendIndex.load();

    Dictionary dictionary;
    dictionary["ts"] = ts;
    dictionary["si"] = sid;
    dictionary["idx"] = index;
    const int32_t type = getType();
    // The session-environment event carries "sv", "av" and "ch" inside its "ev" object and sets
    // "ut" in its own encode(), so they are not written here.
    if (type != kPGStatEventTypeSessionEnv) {
        dictionary["sv"] = env->sdk_version;
        dictionary["ut"] = currentUserType();
        setIf(dictionary, "ch", config->channel.get());
        dictionary["av"] = env->app_version;
    }
    dictionary["mc"] = PGStatHelper::getMacAddress();
    setIf(dictionary, "cui", config->customerUserID.get());
    setIf(dictionary, "cav", config->customerAppVersion.get());
    dictionary["ui"] = env->deviceid;
    setIf(dictionary, "ifa", config->ifa.get());
    // Unlike the optional keys around it, "mid" is present even without a token, as "none".
    dictionary["mid"] = config->pushDeviceToken.value_or("none");
    if (env->ifv) dictionary["ifv"] = env->ifv->UUIDString();
    dictionary["et"] = type;
    setIf(dictionary, "ky", key);
    // This runs after the common keys are set, so a key the kind writes replaces the common one,
    // as the error event does with "ut".
    encode(dictionary);
    return helper->getJson(platform::Value(std::move(dictionary)));
}

void PGStatPageView::encode(Dictionary& dictionary) {
    setIf(dictionary, "pi", page);
    dictionary["du"] = duration;
    // Both must be present before they are compared, since dereferencing an empty optional is
    // undefined. With page and refer both "home", "rf" becomes "-"; the change is made in the
    // event itself, so a second encoding starts from "-".
    if (page && refer && *page == *refer) refer = "-";
    setIf(dictionary, "rf", refer);
}

namespace {

// The device and application facts that the session-environment and error
// events carry: "pl", "tz", "ov", "av", "os", "sv", "lg", "sr", "op", "md", "mf".
void writeDeviceFacts(Dictionary& facts, const PGStatEnv& env) {
    facts["pl"] = env.platform;
    facts["tz"] = env.timezone;
    facts["ov"] = env.os_version;
    facts["av"] = env.app_version;
    facts["os"] = kOperatingSystemCode;
    facts["sv"] = env.sdk_version;
    facts["lg"] = env.language;
    facts["sr"] = env.resolution;
    facts["op"] = env.mccmnc;
    facts["md"] = env.devicename;
    facts["mf"] = env.modulename;
}

}  // namespace

void PGStatSessionEnv::encode(Dictionary& dictionary) {
    auto config = PGStatConfig::getInstance();
    auto helper = PGStatHelper::getInstance();
    auto env = helper->getEnv();

    Dictionary ev;
    writeDeviceFacts(ev, *env);
    // toJsonString() skips the user type for this kind, so without this line it would be missing.
    dictionary["ut"] = currentUserType();
    ev["wf"] = helper->fetchSSIDInfo();
    setIf(ev, "ch", config->channel.get());
    setIf(ev, "cn", networkKind());
    // The facts are moved out here, so anything meant for "ev" has to be added before this line.
    // The configuration below goes into the outer dictionary instead.
    dictionary["ev"] = std::move(ev);

    if (auto holder = PGStatDataConfigHolder::getInstance()) {
        holder->encode(&dictionary);
    } else {
        // Before the holder is made no configuration is held: both are empty.
        dictionary["cfg"] = platform::Value::dictionary({{"1", Dictionary{}}, {"2", Dictionary{}}});
    }
}

void PGStatErrorEvent::encode(Dictionary& dictionary) {
    auto config = PGStatConfig::getInstance();
    auto helper = PGStatHelper::getInstance();
    auto env = helper->getEnv();

    if (error) dictionary["er"] = firstLines(*error);
    dictionary["ea"] = attr;
    dictionary["ut"] = currentUserType();

    // These details do not become a nested object: they are written to a JSON text of their own,
    // which "errkv" then holds as a string.
    Dictionary details;
    writeDeviceFacts(details, *env);
    setIf(details, "ch", config->channel.get());
    setIf(details, "cn", networkKind());
    setIf(details, "cui", config->customerUserID.get());
    details["ui"] = env->deviceid;
    // The account is only the fallback: a configured otter replaces it, and with neither the key
    // is left out.
    std::optional<std::string> otter = config->account.get();
    if (auto configured = config->otter.get()) otter = std::move(configured);
    setIf(details, "otter", otter);
    setIf(details, "pcn", processName);
    // The platform's integer reading of the texts: leading digits, else 0.
    if (availableMemory) details["fram"] = platform::Value(*availableMemory).integerValue();
    // An absent text omits the key, whereas one without leading digits is reported as 0.
    if (freeDiskSpace) details["from"] = platform::Value(*freeDiskSpace).integerValue();

    // Written with fragments allowed; a failure leaves the details out.
    auto text = platform::JSON::write(platform::Value(std::move(details)),
                                      platform::JSONWritingOptions::fromRawValue(4));
    if (text) dictionary["errkv"] = std::string(text->begin(), text->end());
}

void PGStatCustomEvent::encode(Dictionary& dictionary) {
    setIf(dictionary, "ei", eventID);
    if (args) dictionary["ar"] = *args;
    if (kvs) dictionary["kv"] = *kvs;
    // An untimed event omits "du", while a page view reports its duration even when it is 0.
    if (duration != 0) dictionary["du"] = duration;
}

void PGStatAdditionEvent::encode(Dictionary& dictionary) {
    // Only the configured value counts here; there is no fallback to the account as in the error
    // event.
    setIf(dictionary, "otter", PGStatConfig::getInstance()->otter.get());
}

void PGStatAccountEvent::encode(Dictionary& dictionary) {
    auto config = PGStatConfig::getInstance();
    // Read once, so that "a" and "otter" carry the same account even if the configuration changes
    // in between.
    const auto account = config->account.get();
    Dictionary acc;
    setIf(acc, "a", account);
    acc["t"] = static_cast<int32_t>(config->accountType.load());
    setIf(acc, "e", config->accountExt.get());
    // Written even when the account is absent, as "t" is always set. It distinguishes this event
    // from the addition event, which has the same type code 1001.
    dictionary["acc"] = std::move(acc);
    setIf(dictionary, "otter", account);
}

void PGStatMonitorStatEvent::encode(Dictionary& dictionary) {
    // Without a record or an interface name the kind adds nothing, and the event goes out with the
    // common keys alone.
    if (!stat || !stat->interface) return;
    dictionary["na"] = *stat->interface;
    dictionary["rq"] = static_cast<int32_t>(stat->requestPackageSize);
    dictionary["rp"] = static_cast<int32_t>(stat->responsePackageSize);
    dictionary["tm"] = static_cast<int32_t>(static_cast<uint32_t>(stat->consumedMilliseconds));
    dictionary["rc"] = stat->returnCode;
    // The record is shared, so anyone else holding it also sees the rate change from 0 to 1.
    if (stat->sampling == 0) stat->sampling = 1;
    dictionary["sp"] = stat->sampling;
    dictionary["rt"] = stat->resultType;
    dictionary["op"] = PGStatHelper::getInstance()->getEnv()->mccmnc;
    setIf(dictionary, "cn", networkKind());
}

// The three fields are independent of each other; whichever the producer left unset is omitted.
void PGStatGameUserEvent::encode(Dictionary& dictionary) {
    setIf(dictionary, "gid", uid);
    setIf(dictionary, "wod", world);
    setIf(dictionary, "lev", level);
}

// "op" and "cn" come from the event's own fields here, not from the environment or networkKind()
// as in the monitoring event.
void PGStatTestSpeedEvent::encode(Dictionary& dictionary) {
    setIf(dictionary, "sp", sp);
    setIf(dictionary, "op", op);
    setIf(dictionary, "cn", cn);
}

}  // namespace pigeon
