// PGStatEnv: the device and host-application facts every statistics report
// carries. A snapshot is taken once per process (by the statistics utility
// singleton) and read without locks afterwards; it never changes once built.
//
// Three facts are not part of the snapshot and are read afresh each time they
// are asked for: the Wi-Fi interface's MAC address, the current Wi-Fi network
// and whether the Wi-Fi interface has an IPv4 address. They keep no state and
// run on the caller's thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/core/Crypto.h"

namespace pigeon {

// The statistics client's own version, reported as "sv".
inline constexpr const char* kPGStatSDKVersion = "1.4.1";

// The MAC-address failure texts, reported as "mc" in place of an address.
inline constexpr const char* kPGStatMacNoInterface = "if_nametoindex failure";
inline constexpr const char* kPGStatMacSizeQueryFailed = "sysctl mgmtInfoBase failure";
inline constexpr const char* kPGStatMacAllocationFailed = "buffer allocation failure";
inline constexpr const char* kPGStatMacAnswerFailed = "sysctl msgBuffer failure";

// The value of a Wi-Fi network fact that cannot be read.
inline constexpr const char* kPGStatWiFiNotFound = "Not Found";

class PGStatEnv {
public:
    // A fresh snapshot of the current device and main bundle. Fixes the
    // process's device identifier (PGStatSlotUDID) as a side effect.
    static std::shared_ptr<PGStatEnv> snapshot();

    // The link-level address of "en0" as "%02X:%02X:%02X:%02X:%02X:%02X", or
    // one of the failure texts above (logged as "Error: <text>" when the
    // configuration's debugEnable is on).
    static std::string getMacAddress();
    // The current Wi-Fi network as compact JSON text {"ss": SSID, "bs":
    // BSSID}; a value that cannot be read is "Not Found".
    static std::string fetchSSIDInfo();
    // Whether an interface "en0" has an IPv4 address and is not a loopback.
    static bool isWiFiAvailable();

    std::string platform;     // "pl": the system's name
    std::string os_version;   // "ov": the system's version
    std::string language;     // "lg": the first preferred language
    std::string resolution;   // "sr": the screen in pixels, "640x1136"
    std::string deviceid;     // "ui": the shared device identifier
    std::string mccmnc;       // "op": always empty (the carrier is not read)
    std::string timezone;     // "tz": the system time zone's name
    std::string app_version;  // "av": short version, else build version, else "unknown"
    std::string sdk_version;  // "sv": kPGStatSDKVersion
    std::string devicename;   // "md": the hardware machine name ("Phone6,2")
    std::string modulename;   // "mf": the device model
    std::optional<platform::UUID> ifa;  // not filled by this client
    std::optional<platform::UUID> ifv;  // "ifv": the vendor identifier, from system 6.0 on
    std::string wf;                     // not filled by this client
};

}  // namespace pigeon
