// The device the app runs on: a folder shared by every app installed on it,
// the registry of those apps, and the facts the app asks about the hardware
// and the system (model, system version, screen, identifiers, network
// interfaces).
//
// Folder layout (everything the apps on one device share):
//
//   <device>/Device.plist                   the device's identity (stable identifiers)
//   <device>/Apps.plist                     the installed apps, in installation order
//   <device>/Apps/<bundle id>/App           an app's bundle
//   <device>/Apps/<bundle id>/Home          an app's sandbox home
//   <device>/Pasteboards/                   the general and named pasteboards (Pasteboard.h)
//   <device>/Keychain.plist                 the keychain (Keychain.h)
//
// Files that several processes change are written atomically under an
// exclusive lock on "<file>.lock" and read under a shared one, so two
// processes given the same folder are two apps on one device: each sees what
// the other installs, copies or stores.
//
// Facts are kept by the Device object (not in the folder): defaults below,
// changed with setFacts/updateFacts, read by any thread. The identifiers are
// derived from the device's identity, so they stay the same for every Device
// object made on the same folder.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Crypto.h"
#include "platform/core/Error.h"
#include "platform/files/Bundle.h"

namespace platform {

class Sandbox;

// The kind of user interface the device offers.
enum class UserInterfaceIdiom : int64_t {
    Unspecified = -1,
    Phone = 0,
    Pad = 1,
};

enum class DeviceOrientation : int64_t {
    Unknown = 0,
    Portrait = 1,
    PortraitUpsideDown = 2,
    LandscapeLeft = 3,
    LandscapeRight = 4,
    FaceUp = 5,
    FaceDown = 6,
};

// A link-level (hardware) address.
using HardwareAddress = std::array<uint8_t, 6>;

// What the platform answers for every interface's hardware address from
// system version 7 on.
inline constexpr HardwareAddress kHiddenHardwareAddress = {0x02, 0x00, 0x00, 0x00, 0x00, 0x00};

// "%02X:%02X:%02X:%02X:%02X:%02X"
std::string hardwareAddressString(const HardwareAddress& address);

// One network interface as the system lists it.
struct NetworkInterface {
    std::string name;                                // "en0", "lo0", "pdp_ip0"
    std::optional<HardwareAddress> hardwareAddress;  // none for interfaces without one
    std::string ipv4Address;                         // dotted text; empty: no IPv4 address
    bool loopback = false;
    bool up = true;
};

// The device's facts. Every field may be changed by tests; the defaults are
// those of a current phone.
struct DeviceFacts {
    struct Size {
        double width = 0;
        double height = 0;
        bool operator==(const Size&) const = default;
    };

    std::string systemName = "PhoneOS";
    std::string systemVersion = "7.0";
    std::string model = "Phone";           // the device's model text
    std::string localizedModel = "Phone";  // the same, in the user's language
    std::string machine = "Phone6,2";      // the kernel's hardware model name
    std::string name = "Phone";            // the name the owner gave the device

    UserInterfaceIdiom userInterfaceIdiom = UserInterfaceIdiom::Phone;
    // Whether the device answers the idiom query at all (old systems don't).
    bool answersUserInterfaceIdiom = true;

    // The main screen: bounds in points and the points-to-pixels scale.
    Size screenBounds{320, 568};
    double screenScale = 2.0;
    // Whether the screen answers the scale query at all (old systems don't).
    bool screenAnswersScale = true;
    DeviceOrientation orientation = DeviceOrientation::Portrait;

    bool multitaskingSupported = true;
    bool cameraAvailable = true;
    bool frontCameraAvailable = true;
    // 0 to 1; -1 when unknown.
    float batteryLevel = 1.0f;
    bool jailbroken = false;

    // The advertising identifier; none: the device's own stable one.
    std::optional<UUID> advertisingIdentifier;
    bool advertisingTrackingEnabled = true;
    // Whether the optional advertising and telephony frameworks are present;
    // without them the identifier and the carrier cannot be had.
    bool advertisingFrameworkAvailable = true;
    bool telephonyFrameworkAvailable = true;
    // The mobile carrier's name; empty: no carrier (no SIM card).
    std::string carrierName = "Tovaran Mobile";

    // The network interfaces in the system's order. Empty (the default): lo0,
    // en0 (Wi-Fi, with the device's stable hardware address) and pdp_ip0
    // (cellular) as the device makes them.
    std::vector<NetworkInterface> networkInterfaces;
    // Whether apps are answered kHiddenHardwareAddress instead of an
    // interface's real address. None: hidden from system version 7.0 on.
    std::optional<bool> hardwareAddressesHidden;
    // Cuts the interface-list answer of systemControl to this many bytes,
    // as a damaged system may answer; none (the default): the whole answer.
    std::optional<size_t> interfaceListAnswerLength;

    // The system time zone: its name and its offset from GMT in seconds.
    std::string timeZoneName = "Asia/Shanghai";
    int64_t timeZoneSecondsFromGMT = 8 * 3600;
    // The current locale ("<language>_<country>").
    std::string localeIdentifier = "zh_CN";
    // The user's preferred languages are Bundle::preferredLanguages().
};

// Compares two version texts the way the platform's numeric string search
// does: runs of digits compare as numbers, everything else character by
// character; a text that is a prefix of the other is smaller ("7" < "7.0").
// Negative, zero or positive.
int compareVersions(std::string_view a, std::string_view b);

// An app installed on a device.
struct InstalledApp {
    std::string bundleIdentifier;
    std::vector<std::string> urlSchemes;  // every scheme of its CFBundleURLTypes
    std::string bundlePath;               // <device>/Apps/<bundle id>/App
    std::string homeDirectory;            // <device>/Apps/<bundle id>/Home
    // The app's sandbox: that home and that bundle (folders kept on release).
    std::shared_ptr<Sandbox> sandbox;
};

class Device {
public:
    // The device kept in the folder (made with its parents when missing). Many
    // Device objects, in one process or several, may share one folder.
    static std::shared_ptr<Device> create(const std::string& folder, Error* error = nullptr);
    // A device in a fresh folder under the system's temporary folder, removed
    // when the last reference goes away.
    static std::shared_ptr<Device> createTemporary(Error* error = nullptr);

    // The process's device; a fresh temporary one when none was set.
    static std::shared_ptr<Device> current();
    // Makes the device current (nullptr: the next current() makes a fresh one).
    static void setCurrent(std::shared_ptr<Device> device);

    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    const std::string& folder() const { return folder_; }
    std::string appsFolder() const;         // <device>/Apps
    std::string pasteboardsFolder() const;  // <device>/Pasteboards
    std::string keychainPath() const;       // <device>/Keychain.plist

    // --- Installed apps -----------------------------------------------------

    // Writes the app's bundle (replacing an installed app's bundle, keeping its
    // home) and records the app. nullopt with an error for an empty or unsafe
    // bundle identifier or when the files cannot be written.
    std::optional<InstalledApp> installApp(const AppBundleInfo& info, Error* error = nullptr);
    // Every installed app, in installation order (a re-installed app keeps
    // its place).
    std::vector<InstalledApp> installedApps() const;
    std::optional<InstalledApp> installedApp(std::string_view bundleIdentifier) const;
    // The app that declares the scheme (compared ignoring case); the earliest
    // installed one when several do.
    std::optional<InstalledApp> appForURLScheme(std::string_view scheme) const;
    // Removes the app's record and its folders. False (FileNoSuchFile) when
    // it isn't installed.
    bool uninstallApp(std::string_view bundleIdentifier, Error* error = nullptr);
    // The installed app's sandbox, for Sandbox::setCurrent when the app is
    // launched; nullptr when it isn't installed.
    std::shared_ptr<Sandbox> launchSandbox(std::string_view bundleIdentifier) const;

    // Restarts the device: named pasteboards that are not persistent go away
    // (a new Device object on the same folder keeps them, as another app
    // on the same running device does).
    void restart();

    // --- Facts ---------------------------------------------------------------

    DeviceFacts facts() const;
    void setFacts(DeviceFacts facts);
    // Changes facts in place: device->updateFacts([](DeviceFacts& f) { f.systemVersion = "6.1"; });
    void updateFacts(const std::function<void(DeviceFacts&)>& change);

    // The time zone's offset from GMT in seconds (the fact, without copying
    // the others).
    int64_t timeZoneSecondsFromGMT() const;

    std::string systemName() const;
    std::string systemVersion() const;
    std::string model() const;
    std::string localizedModel() const;
    std::string machine() const;
    std::string name() const;
    UserInterfaceIdiom userInterfaceIdiom() const;
    bool isMultitaskingSupported() const;

    // compareVersions(systemVersion(), version).
    int compareSystemVersion(std::string_view version) const;
    bool systemVersionAtLeast(std::string_view version) const { return compareSystemVersion(version) >= 0; }
    // The version text's floating-point value ("6.1" → 6.1) and its integer
    // value ("7.0.4" → 7), as the platform's string conversions read them.
    double systemVersionValue() const;
    int32_t systemVersionMajor() const;

    // The screen's size in pixels (bounds times scale; the bounds when the
    // screen does not answer the scale query).
    DeviceFacts::Size screenPixelSize() const;

    // The vendor identifier of an app: the same for every app of one vendor
    // on this device, and for every Device object on this folder. The vendor
    // is the bundle identifier without its last component ("com.tovaran" for
    // "com.tovaran.seller"). The main bundle's app when no identifier is
    // given. None below system version 6.0 (the query didn't exist yet) and
    // for an app without a bundle identifier.
    std::optional<UUID> identifierForVendor(std::optional<std::string> bundleIdentifier = std::nullopt) const;
    // The advertising identifier (the fact's, else the device's own); none
    // when the advertising framework isn't present.
    std::optional<UUID> advertisingIdentifier() const;
    bool isAdvertisingTrackingEnabled() const;
    // The carrier's name; none without the telephony framework or a carrier.
    std::optional<std::string> carrierName() const;

    // The network interfaces (the fact's list, else the device's own).
    std::vector<NetworkInterface> networkInterfaces() const;
    // The index of the interface (1-based, in list order); 0 when there is
    // no interface of that name.
    unsigned interfaceIndex(std::string_view interfaceName) const;
    // The hardware address an app is answered for the interface (hidden or
    // real, see DeviceFacts); none when there is no such interface or it has
    // no hardware address.
    std::optional<HardwareAddress> hardwareAddress(std::string_view interfaceName) const;
    // The device's own stable hardware address of en0.
    HardwareAddress wifiHardwareAddress() const { return wifiAddress_; }

private:
    Device(std::string folder, UUID identifier, UUID advertisingIdentifier, std::string removeOnDestruction);

    std::vector<InstalledApp> readRegistry() const;
    InstalledApp record(const std::string& bundleIdentifier, std::vector<std::string> schemes) const;

    std::string folder_;
    std::string removeOnDestruction_;
    UUID identifier_;
    UUID advertisingIdentifier_;
    HardwareAddress wifiAddress_{};

    mutable std::mutex mutex_;
    DeviceFacts facts_;
};

// --- The system's answers about interfaces and the machine ----------------
//
// Small functions shaped like the system calls an app makes to learn about
// the network interfaces and the hardware, answered from the facts of
// Device::current(). Thread-safe.

// Names of the management-information tree (their values on the phone).
inline constexpr int kCtlNet = 4;                 // the network branch
inline constexpr int kCtlHardware = 6;            // the hardware branch
inline constexpr int kHardwareMachine = 1;        // hardware: the machine name
inline constexpr int kAddressFamilyIPv4 = 2;
inline constexpr int kAddressFamilyRoute = 17;
inline constexpr int kAddressFamilyLink = 18;
inline constexpr int kNetRouteInterfaceList = 3;  // route: the interface list

// Interface flags.
inline constexpr uint32_t kInterfaceFlagUp = 0x1;
inline constexpr uint32_t kInterfaceFlagLoopback = 0x8;
inline constexpr uint32_t kInterfaceFlagRunning = 0x40;

// Link types of a link-level socket address.
inline constexpr uint8_t kInterfaceTypeOther = 1;
inline constexpr uint8_t kInterfaceTypeEthernet = 6;
inline constexpr uint8_t kInterfaceTypeLoopback = 24;

inline constexpr uint8_t kRouteMessageVersion = 5;
inline constexpr uint8_t kRouteMessageInterfaceInfo = 0x0e;
// The address mask bit of the interface's own (link-level) address.
inline constexpr int32_t kRouteAddressInterface = 0x10;

// One message of the interface-list answer starts with this header; the
// interface's link-level socket address follows right after it.
struct InterfaceMessageHeader {
    uint16_t messageLength;  // the whole message (header and address), in bytes
    uint8_t version;         // kRouteMessageVersion
    uint8_t type;            // kRouteMessageInterfaceInfo
    int32_t addresses;       // the addresses that follow: kRouteAddressInterface
    int32_t flags;           // kInterfaceFlag...
    uint16_t index;          // the interface's index (interfaceNameToIndex)
    uint16_t reserved;       // 0
};
static_assert(sizeof(InterfaceMessageHeader) == 16);

// A link-level socket address: the interface's name, then its link-level
// (hardware) address, in `data`. `length` counts the whole address; it is at
// least sizeof(LinkLevelSocketAddress), and a name and address longer than
// `data` run on past the struct within that length.
struct LinkLevelSocketAddress {
    uint8_t length;          // the whole address, in bytes
    uint8_t family;          // kAddressFamilyLink
    uint16_t index;          // the interface's index
    uint8_t type;            // kInterfaceType...
    uint8_t nameLength;      // bytes of the name (no terminating zero)
    uint8_t addressLength;   // bytes of the link-level address: 6, or 0 for none
    uint8_t selectorLength;  // 0
    char data[12];
};
static_assert(sizeof(LinkLevelSocketAddress) == 20);

// The link-level address of a socket address: the bytes after the name.
inline const uint8_t* linkLevelAddressBytes(const LinkLevelSocketAddress* address) {
    return reinterpret_cast<const uint8_t*>(address->data) + address->nameLength;
}

// The index of the interface (1-based, in the list's order); 0 when there is
// no interface of that name.
unsigned interfaceNameToIndex(std::string_view interfaceName);

// Answers a query of the management-information tree, as the system's
// control call does. Two names are known:
//   - {kCtlNet, kAddressFamilyRoute, 0, kAddressFamilyLink (or 0),
//     kNetRouteInterfaceList, index}: the interface list, one message per
//     interface whose index is `index` (every interface for 0; none, an empty
//     answer, for an index no interface has). A message is an
//     InterfaceMessageHeader and the interface's LinkLevelSocketAddress,
//     padded to a multiple of 4 bytes; messageLength and the address's length
//     are the true sizes. The link-level address is the one the app is
//     answered (Device::hardwareAddress); names are cut at 15 bytes.
//   - {kCtlHardware, kHardwareMachine}: the machine name with a terminating zero.
// With no `value`, *valueLength is set to the answer's size. With one,
// *valueLength is the buffer's size: the answer is copied and its size put in
// *valueLength; a buffer too small gets what fits, *valueLength is set to
// that, and the call fails with ENOMEM. Answers 0, or -1 with errno set:
// EINVAL without `name` or `valueLength`, ENOENT for a name not known.
// DeviceFacts::interfaceListAnswerLength cuts the interface-list answer.
int systemControl(const int* name, unsigned nameLength, void* value, size_t* valueLength);

// The machine field of the system's name record: DeviceFacts::machine.
std::string machineName();

// One entry of the system's list of interface addresses.
struct InterfaceAddress {
    std::string name;      // the interface's name
    uint32_t flags = 0;    // kInterfaceFlag...
    int family = 0;        // kAddressFamilyLink or kAddressFamilyIPv4
    // IPv4: dotted text. Link: hardwareAddressString of the address the app
    // is answered; empty for an interface without one.
    std::string address;
};

// The interface addresses: for each interface in order, its link-level
// entry, then its IPv4 entry when it has an IPv4 address.
std::vector<InterfaceAddress> interfaceAddresses();

}  // namespace platform
