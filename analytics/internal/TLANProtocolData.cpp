/*
 * Turns answers of the platform into short texts and flags for a report: the clock, device facts,
 * system control, interface list, main bundle and locale feed small static functions that hold no
 * state of their own and need no order of calls. The date and time texts share one path, in which
 * an instant is rounded to microseconds, moved by the time zone's offset and split into calendar
 * fields. The bundle texts share one lookup, and accessString builds on deviceModelString. Where
 * the platform has nothing to offer, the text is empty.
 */
#include "analytics/internal/TLANProtocolData.h"

#include "analytics/TLANSlotUDID.h"
#include "analytics/internal/TallyApp.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <exception>
#include <typeinfo>
#include <optional>
#include <vector>

#include "platform/core/Crypto.h"
#include "platform/core/Date.h"
#include "platform/core/Format.h"
#include "platform/core/Text.h"
#include "platform/device/Device.h"
#include "platform/files/Bundle.h"

namespace analytics {

namespace {

// The model text of a simulator, and the machine names a simulator reports.
constexpr const char* kSimulatorModel = "iPhone Simulator";
constexpr const char* kSimulatorMachines[] = {"x86_64", "i386"};
constexpr const char* kWiFiInterface = "en0";

constexpr const char* kAccessWiFi = "WiFi";
constexpr const char* kAccessCell = "CellNetwork";

// An instant (seconds since 1970) in whole local seconds of the device's
// time zone, and its milliseconds.
int64_t localSeconds(double since1970, int& milliseconds) {
    // The clock counts whole microseconds; rounding to them keeps x.123
    // seconds at 123 milliseconds despite the double's last bits.
    const int64_t micros = std::llround(since1970 * 1e6);
    // Division truncates toward zero, so an instant before 1970 can leave a negative rest, which
    // then borrows a second: -0.5 s is -500000 microseconds, split into 0 and -500000 and
    // corrected to second -1 with 500 milliseconds.
    int64_t seconds = micros / 1000000;
    int64_t rest = micros % 1000000;
    if (rest < 0) {
        rest += 1000000;
        --seconds;
    }
    // Cut, not rounded: 999600 microseconds give 999, so the value stays within 0 to 999 and never
    // carries into the seconds.
    milliseconds = static_cast<int>(rest / 1000);
    return seconds + platform::Device::current()->timeZoneSecondsFromGMT();
}

// Local seconds broken down.
std::tm brokenDown(int64_t local) {
    const time_t t = static_cast<time_t>(local);
    std::tm broken{};
    // The zone's offset is already part of the value, so it is read as GMT; localtime_r would add
    // an offset a second time.
    gmtime_r(&t, &broken);
    return broken;
}

// Now, broken down in the device's time zone, with its milliseconds.
std::tm localNow(int& milliseconds) {
    return brokenDown(localSeconds(platform::Date::now().timeIntervalSince1970(), milliseconds));
}

// Local seconds of the first instant of year 0 and of year 10000: between
// them every year has four digits and the texts are written digit by digit.
constexpr int64_t kFirstFourDigitYear = -62167219200;
constexpr int64_t kFirstFiveDigitYear = 253402300800;

// Writes the lowest count digits from right to left with leading zeros: 7 with count 2 gives "07".
// The value must not be negative, higher digits are dropped, and the target must already have room
// for count characters.
void putDigits(char* at, int64_t value, int count) {
    for (int i = count - 1; i >= 0; --i) {
        at[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

// A missing bundle, a missing key and a value that is not a string all end as the empty text; a
// number stored under the key is not converted.
std::string mainBundleText(const char* key) {
    auto bundle = platform::Bundle::main();
    if (!bundle) return {};
    auto value = bundle->objectForInfoDictionaryKey(key);
    if (!value || !value->isString()) return {};
    return value->stringValue();
}

// A pixel count truncated to a 32-bit integer; what lies outside (too large,
// not a number) is cut to the nearest end.
int32_t truncatedPixels(double value) {
    // Converting an out-of-range double to an integer is undefined, hence the tests before the
    // cast. NaN fails the comparison too and lands here, where value != value singles it out and
    // gives 0.
    if (!(value > INT32_MIN)) return value != value ? 0 : INT32_MIN;
    if (value >= 2147483647.0) return INT32_MAX;
    return static_cast<int32_t>(value);
}

// Checks the shape only, against no list of known codes: "US", "cn" and "419" pass, "1A" and an
// empty part do not.
bool isRegion(std::string_view part) {
    if (part.size() == 2)
        return std::isalpha(static_cast<unsigned char>(part[0])) && std::isalpha(static_cast<unsigned char>(part[1]));
    if (part.size() == 3) return std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    return false;
}

}  // namespace

// Reads the clock by itself, so a date and a time from two separate calls may fall on different
// sides of midnight; a single call of dateAndTimeStrings gives a matching pair.
std::string TLANProtocolData::dateString() {
    return dateAndTimeStrings(platform::Date::now().timeIntervalSince1970()).date;
}

std::string TLANProtocolData::timeString() {
    return dateAndTimeStrings(platform::Date::now().timeIntervalSince1970()).time;
}

std::string TLANProtocolData::timeMSString() {
    int ms = 0;
    const std::tm t = localNow(ms);
    return platform::stringWithFormat("%02d:%02d:%02d.%03d", t.tm_hour, t.tm_min, t.tm_sec, ms);
}

TLANProtocolData::DateAndTime TLANProtocolData::dateAndTimeStrings(double secondsSince1970) {
    int ms = 0;
    const int64_t local = localSeconds(secondsSince1970, ms);
    // Years outside 0 to 9999 do not fit the fixed ten-character layout below, so they go through
    // the formatter, which widens as needed: "10000-01-01".
    if (local < kFirstFourDigitYear || local >= kFirstFiveDigitYear) {
        const std::tm t = brokenDown(local);
        return {platform::stringWithFormat("%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday),
                platform::stringWithFormat("%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec)};
    }
    const std::chrono::sys_seconds instant{std::chrono::seconds{local}};
    // Rounding down, not toward zero, finds the right midnight before 1970 as well and keeps
    // second within 0 to 86399: local second -1 becomes 1969-12-31 and 86399, that is 23:59:59.
    const auto day = std::chrono::floor<std::chrono::days>(instant);
    const std::chrono::year_month_day ymd{day};
    const int64_t second = (instant - day).count();
    // Both texts start at full length, filled with their separator; putDigits overwrites the digit
    // places and leaves positions 4 and 7 of the date and 2 and 5 of the time.
    DateAndTime texts{std::string(10, '-'), std::string(8, ':')};
    putDigits(&texts.date[0], static_cast<int>(ymd.year()), 4);
    putDigits(&texts.date[5], static_cast<unsigned>(ymd.month()), 2);
    putDigits(&texts.date[8], static_cast<unsigned>(ymd.day()), 2);
    putDigits(&texts.time[0], second / 3600, 2);
    putDigits(&texts.time[3], second / 60 % 60, 2);
    putDigits(&texts.time[6], second % 60, 2);
    return texts;
}

std::string TLANProtocolData::latString() { return {}; }

std::string TLANProtocolData::lngString() { return {}; }

std::string TLANProtocolData::deviceIDVendorString() {
    auto vendor = platform::Device::current()->identifierForVendor();
    return vendor ? vendor->UUIDString() : std::string();
}

// A std::exception from the lookup is logged and becomes the empty text, so callers need no
// handler for it; anything thrown that is not derived from it still passes through.
std::string TLANProtocolData::slotUDIDString() {
    try {
        return TLANSlotUDID::value();
    } catch (const std::exception& e) {
        TLANLogLine("Exception occurred: %@, %@", e.what(), typeid(e).name());
        return {};
    }
}

std::string TLANProtocolData::UUIDString() { return platform::UUID().UUIDString(); }

// Hashes a UUID made for this call alone, so the result never belongs to a text that an earlier
// UUIDString() returned.
std::string TLANProtocolData::UUIDMD5String() { return md5Value(UUIDString()); }

std::string TLANProtocolData::deviceModelString() {
    const int name[] = {platform::kCtlHardware, platform::kHardwareMachine};
    size_t size = 0;
    // Asked twice: without a buffer the call tells the size needed, then it fills a buffer of that
    // size. The second call gets size again and may change it, so the text is cut to the smaller
    // of the two.
    if (platform::systemControl(name, 2, nullptr, &size) != 0 || size == 0) return {};
    std::string buffer(size, '\0');
    if (platform::systemControl(name, 2, buffer.data(), &size) != 0) return {};
    // The answer ends with a zero; the name is what comes before the first one.
    buffer.resize(std::min(size, buffer.size()));
    if (const size_t end = buffer.find('\0'); end != std::string::npos) buffer.resize(end);
    return buffer;
}

std::string TLANProtocolData::resolutionString() {
    // The stand-in's screen offers no display modes: its pixels are the
    // bounds times the scale, or the bounds when it answers no scale.
    const auto pixels = platform::Device::current()->screenPixelSize();
    // Height comes first: a screen 1125 pixels wide and 2436 high gives "2436 x 1125".
    return platform::stringWithFormat("%d x %d", truncatedPixels(pixels.height), truncatedPixels(pixels.width));
}

std::string TLANProtocolData::osString() { return "iOS"; }

std::string TLANProtocolData::osVersionString() { return platform::Device::current()->systemVersion(); }

std::string TLANProtocolData::cpuString() { return {}; }

std::string TLANProtocolData::orientationString() {
    const auto orientation = platform::Device::current()->facts().orientation;
    const bool portrait = orientation == platform::DeviceOrientation::Portrait ||
                          orientation == platform::DeviceOrientation::PortraitUpsideDown;
    return portrait ? "0" : "1";
}

bool TLANProtocolData::isDeviceJailBreak() { return platform::Device::current()->facts().jailbroken; }

std::string TLANProtocolData::deviceJailBreakString() { return isDeviceJailBreak() ? "YES" : "NO"; }

bool TLANProtocolData::isPad() {
    const auto facts = platform::Device::current()->facts();
    return facts.answersUserInterfaceIdiom && facts.userInterfaceIdiom == platform::UserInterfaceIdiom::Pad;
}

std::string TLANProtocolData::accessString() {
    const auto device = platform::Device::current();
    const std::string machine = deviceModelString();
    // Either sign of a simulator is enough, and it settles the answer before the interface list is
    // read.
    if (device->model() == kSimulatorModel || std::any_of(std::begin(kSimulatorMachines), std::end(kSimulatorMachines),
                                                          [&](const char* simulator) { return machine == simulator; }))
        return kAccessWiFi;

    std::vector<std::string> names;
    for (const auto& entry : platform::interfaceAddresses()) {
        // The loop-back interface holds an address even without a network and would otherwise read
        // as CellNetwork. An interface with only an IPv6 address does not count either.
        if (entry.family == platform::kAddressFamilyIPv4 && !(entry.flags & platform::kInterfaceFlagLoopback))
            names.push_back(entry.name);
    }
    if (names.empty()) return {};
    // All names are gathered before the choice, so en0 wins wherever it stands in the list:
    // pdp_ip0 and en0 together give WiFi, pdp_ip0 alone gives CellNetwork.
    return std::find(names.begin(), names.end(), kWiFiInterface) != names.end() ? kAccessWiFi : kAccessCell;
}

std::string TLANProtocolData::carrierString() {
    return platform::Device::current()->carrierName().value_or(std::string());
}

std::string TLANProtocolData::appPackageNameString() { return mainBundleText(platform::kBundleIdentifierKey); }

std::string TLANProtocolData::appDisplayNameString() { return mainBundleText(platform::kBundleDisplayNameKey); }

std::string TLANProtocolData::appBundleVersionString() { return mainBundleText(platform::kBundleVersionKey); }

std::string TLANProtocolData::appShortVersionString() { return mainBundleText(platform::kBundleShortVersionStringKey); }

std::string TLANProtocolData::countryString() {
    // "<language>[_<Script>][_<REGION>][_<variant>][@<keywords>]", parts
    // joined by "_" or "-": the region is two letters or three digits.
    std::string identifier = platform::Device::current()->facts().localeIdentifier;
    // Keywords may contain "_" or "-" themselves, so they go before the split. The cut must also
    // precede it because the views in parts point into identifier.
    if (const size_t at = identifier.find('@'); at != std::string::npos) identifier.resize(at);
    std::vector<std::string_view> parts;
    std::string_view rest = identifier;
    while (true) {
        // With no separator left, cut is npos and substr takes all that remains, so parts gets at
        // least one entry even from an empty identifier.
        const size_t cut = rest.find_first_of("_-");
        parts.push_back(rest.substr(0, cut));
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    size_t index = 1;
    // Part 0 is the language. "zh_Hans_CN" skips Hans and takes CN at index 2, "en_US" takes US at
    // index 1, and "en" has no part there and gives the empty text.
    if (index < parts.size() && parts[index].size() == 4) ++index;  // the script
    if (index >= parts.size() || !isRegion(parts[index])) return {};
    std::string region(parts[index]);
    for (char& c : region) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return region;
}

std::string TLANProtocolData::languageString() {
    const auto languages = platform::Bundle::preferredLanguages();
    return languages.empty() ? std::string() : languages.front();
}

std::string TLANProtocolData::timezoneString() {
    // Integer division drops the minutes: 20700 seconds (GMT+5:45) give 5, and -1800 give 0
    // without a sign.
    const int64_t hours = platform::Device::current()->facts().timeZoneSecondsFromGMT / 3600;
    return platform::stringWithFormat("%ld", hours);
}

std::string TLANProtocolData::md5Value(std::string_view text) {
    // The bytes "ab", zero, "cd" hash like "ab" alone. An empty text is hashed as well, so the
    // result still has 32 digits.
    if (const size_t end = text.find('\0'); end != std::string_view::npos) text = text.substr(0, end);
    return platform::Digest::hexString(platform::Digest::md5(text), true);
}

}  // namespace analytics
