#include "pigeon/stat/PGStatEnv.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "pigeon/stat/PGStatConfig.h"
#include "pigeon/stat/PGStatSlotUDID.h"
#include "platform/core/JSON.h"
#include "platform/core/Log.h"
#include "platform/core/Value.h"
#include "platform/device/Device.h"
#include "platform/files/Bundle.h"
#include "platform/files/UserDefaults.h"
#include "platform/net/Reachability.h"

namespace pigeon {

namespace {

constexpr const char* kWiFiInterfaceName = "en0";
constexpr size_t kHardwareAddressLength = 6;

// A missing key and a value of another type both give none, so applicationVersion() can simply
// move on to its next choice.
std::optional<std::string> bundleInfoString(const platform::Bundle& bundle, const char* key) {
    auto it = bundle.infoDictionary().find(key);
    if (it == bundle.infoDictionary().end() || !it->second.isString()) return std::nullopt;
    return *it->second.asString();
}

std::string applicationVersion() {
    auto bundle = platform::Bundle::main();
    if (bundle) {
        // Only a missing or non-text entry leads on to the build version; an empty short version
        // is still returned as it stands.
        if (auto version = bundleInfoString(*bundle, platform::kBundleShortVersionStringKey)) return *version;
        if (auto version = bundleInfoString(*bundle, platform::kBundleVersionKey)) return *version;
    }
    return "unknown";
}

// The first language of the app's "AppleLanguages" setting. The system's
// preferred languages stand for the global setting when the app's own is
// missing, empty or starts with something other than a text.
std::string firstLanguage() {
    if (auto languages = platform::UserDefaults::standardUserDefaults()->arrayForKey("AppleLanguages")) {
        if (!languages->empty() && languages->front().isString()) return *languages->front().asString();
    }
    auto preferred = platform::Bundle::preferredLanguages();
    // front() of an empty list is undefined, hence the test; without a preferred language the
    // result is the empty text.
    return preferred.empty() ? std::string() : preferred.front();
}

std::string resolutionText(const platform::DeviceFacts::Size& pixels) {
    char text[128];
    // "%.f" prints no decimals and no point, so 640.0 by 1136.0 becomes "640x1136".
    std::snprintf(text, sizeof text, "%.fx%.f", pixels.width, pixels.height);
    return text;
}

// Reads en0's hardware address from the system's interface list; the failure
// text when it cannot be had.
std::string readMacAddress() {
    const unsigned index = platform::interfaceNameToIndex(kWiFiInterfaceName);
    if (index == 0) return kPGStatMacNoInterface;

    // The index in the last place limits the answer to this one interface, so its message is the
    // first in the buffer.
    const int name[6] = {platform::kCtlNet, platform::kAddressFamilyRoute, 0,
                         platform::kAddressFamilyLink, platform::kNetRouteInterfaceList, int(index)};
    size_t length = 0;
    // Called without a buffer, the query only reports the size needed. The second call fills the
    // buffer and sets length to what was written, which is why the checks below use length again.
    if (platform::systemControl(name, 6, nullptr, &length) < 0) return kPGStatMacSizeQueryFailed;

    // The nothrow form gives null instead of throwing, so a failed allocation can become a failure
    // text like the others.
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[length]);
    if (!buffer) return kPGStatMacAllocationFailed;
    if (platform::systemControl(name, 6, buffer.get(), &length) < 0) return kPGStatMacAnswerFailed;

    // The answer must hold the message header, the socket address's fixed
    // part, the name and six address bytes, all within the message and the
    // socket address's own stated lengths.
    constexpr size_t headerSize = sizeof(platform::InterfaceMessageHeader);
    constexpr size_t fixedAddressSize = offsetof(platform::LinkLevelSocketAddress, data);
    // This must precede the two copies, which read that many bytes. Copying into locals also
    // avoids reading the structures in place, where the buffer might not be aligned for them.
    if (length < headerSize + fixedAddressSize) return kPGStatMacAnswerFailed;
    platform::InterfaceMessageHeader header;
    std::memcpy(&header, buffer.get(), headerSize);
    platform::LinkLevelSocketAddress address{};
    std::memcpy(&address, buffer.get() + headerSize, fixedAddressSize);
    // The interface name comes before the address in the data part, without a terminator. For
    // "en0" nameLength is 3, so the address takes data bytes 3 to 8 and ends at fixedAddressSize +
    // 9.
    const size_t addressEnd = fixedAddressSize + address.nameLength + kHardwareAddressLength;
    if (address.addressLength < kHardwareAddressLength || address.length < addressEnd ||
        header.messageLength < headerSize + addressEnd || length < headerSize + addressEnd)
        return kPGStatMacAnswerFailed;

    const uint8_t* bytes = buffer.get() + headerSize + fixedAddressSize + address.nameLength;
    // Six pairs of digits, five colons and the terminating null make exactly 18.
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", bytes[0], bytes[1], bytes[2], bytes[3],
                  bytes[4], bytes[5]);
    return text;
}

// An address and a failure share one return type, so they are told apart by content. An address,
// being only hexadecimal digits and colons, can never equal one of these texts.
bool isFailureText(const std::string& text) {
    return text == kPGStatMacNoInterface || text == kPGStatMacSizeQueryFailed ||
           text == kPGStatMacAllocationFailed || text == kPGStatMacAnswerFailed;
}

}  // namespace

std::shared_ptr<PGStatEnv> PGStatEnv::snapshot() {
    auto device = platform::Device::current();
    auto env = std::make_shared<PGStatEnv>();
    env->platform = device->systemName();
    // The vendor identifier exists only from system 6.0 on; below that ifv stays none and
    // toJsonString() leaves its key out.
    if (device->systemVersionAtLeast("6.0")) env->ifv = device->identifierForVendor();
    env->devicename = platform::machineName();
    env->modulename = device->model();
    env->os_version = device->systemVersion();
    env->timezone = device->facts().timeZoneName;
    env->resolution = resolutionText(device->screenPixelSize());
    env->deviceid = PGStatSlotUDID::value();
    env->language = firstLanguage();
    env->mccmnc = "";
    env->app_version = applicationVersion();
    env->sdk_version = kPGStatSDKVersion;
    return env;
}

std::string PGStatEnv::getMacAddress() {
    std::string text = readMacAddress();
    if (isFailureText(text) && PGStatConfig::getInstance()->debugEnable) platform::log("Error: " + text);
    return text;
}

std::string PGStatEnv::fetchSSIDInfo() {
    // Both start as not found and are replaced separately, so one readable value is reported even
    // when the other is missing.
    std::string ssid = kPGStatWiFiNotFound;
    std::string bssid = kPGStatWiFiNotFound;
    auto interfaces = platform::supportedNetworkInterfaces();
    // Only the first supported interface is asked; any others are ignored.
    if (!interfaces.empty()) {
        if (auto info = platform::currentNetworkInfo(interfaces.front())) {
            if (auto value = info->find(platform::kNetworkInfoKeySSID); value && value->isString())
                ssid = *value->asString();
            if (auto value = info->find(platform::kNetworkInfoKeyBSSID); value && value->isString())
                bssid = *value->asString();
        }
    }
    platform::Value object = platform::Value::dictionary({{"ss", platform::Value(ssid)}, {"bs", platform::Value(bssid)}});
    auto json = platform::JSON::write(object);
    // If the JSON text cannot be written, the caller gets the empty text.
    return json ? std::string(json->begin(), json->end()) : std::string();
}

bool PGStatEnv::isWiFiAvailable() {
    // An entry pairs an interface with one address family, so "en0" may occur several times. An
    // entry of another family does not count, and the search goes on to the next one.
    for (const auto& entry : platform::interfaceAddresses()) {
        if (entry.name == kWiFiInterfaceName && entry.family == platform::kAddressFamilyIPv4 &&
            !(entry.flags & platform::kInterfaceFlagLoopback))
            return true;
    }
    return false;
}

}  // namespace pigeon
