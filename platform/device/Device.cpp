/*
 * Keeps a device as a folder on disk, with its identity and its registry of apps in property
 * lists, and answers questions about the hardware and system from facts held in memory. The Wi-Fi
 * address and vendor identifiers are hashed from the stored identity, so objects on one folder
 * agree without sharing memory. Installing and uninstalling change files and registry inside one
 * locked update, while lookups read the registry anew and so see other processes' installs. Facts
 * sit behind mutex_, which is not recursive, so code holding it must not call another locking
 * getter. The free functions at the end turn the current device's answers into the messages,
 * return codes and errno of system calls.
 */
#include "platform/device/Device.h"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

#include "platform/core/Files.h"
#include "platform/core/ProcessExit.h"
#include "platform/core/Text.h"
#include "platform/device/Pasteboard.h"
#include "platform/files/FileManager.h"
#include "platform/files/LockedFile.h"
#include "platform/files/Sandbox.h"

namespace platform {

namespace {

// Keys of Device.plist and Apps.plist.
constexpr const char* kIdentifierKey = "Identifier";
constexpr const char* kAdvertisingIdentifierKey = "AdvertisingIdentifier";
// In Apps.plist this key holds an array with one dictionary per app: its bundle identifier and its
// URL schemes. Paths are not stored. The array's order is the installation order.
constexpr const char* kAppsKey = "Apps";
constexpr const char* kSchemesKey = "URLSchemes";

// The current device is never destroyed: threads may use it until the process
// has ended. The folder of a temporary one goes at the exit all the same, last.
using Current = CurrentSlot<Device, ExitStep::RemoveTemporaryDevice>;

Current& currentState() { return Current::shared(); }

// Makes the path independent of later changes of the working folder and drops trailing slashes, so
// that "/Apps" and the like can be appended: "/tmp/x/../dev/" becomes "/tmp/dev". The root "/"
// keeps its slash. The clean-up works on the text alone and does not resolve symbolic links. When
// no absolute path can be had, the path is used as given.
std::string absolute(const std::string& path) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(path, ec);
    std::string out = ec ? path : abs.lexically_normal().string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

// The identifier becomes a single folder name below Apps, so it must not lead elsewhere: "." and
// ".." name other folders, a slash would add a level, and a zero byte would end the path early in
// system calls. 255 bytes is the usual limit for one file name.
bool isSafeBundleIdentifier(std::string_view id) {
    if (id.empty() || id == "." || id == ".." || id.size() > 255) return false;
    return std::none_of(id.begin(), id.end(), [](char c) { return c == '/' || c == '\0'; });
}

Error invalidIdentifierError(std::string_view id) {
    return Error::make(kFoundationErrorDomain, FoundationError::FileWriteUnknown,
                       "\u201c" + std::string(id) + "\u201d is not a bundle identifier an app can be installed under.");
}

// Collects the non-empty schemes that installApp records, in declaration order and with duplicates
// kept.
std::vector<std::string> schemesOf(const AppBundleInfo& info) {
    std::vector<std::string> schemes;
    for (const auto& type : info.urlTypes)
        for (const auto& scheme : type.schemes)
            if (!scheme.empty()) schemes.push_back(scheme);
    // Extra Info.plist keys win over the fields, URL types included.
    if (const Value* types = [&]() -> const Value* {
            auto it = info.extraKeys.find(kBundleURLTypesKey);
            return it == info.extraKeys.end() ? nullptr : &it->second;
        }()) {
        // The mere presence of the extra key discards the schemes of the fields. If its value is
        // not an array, the app ends up with no schemes at all.
        schemes.clear();
        if (const auto* array = types->asArray())
            for (const Value& type : *array)
                if (const auto* list = type[kBundleURLSchemesKey].asArray())
                    for (const Value& scheme : *list)
                        if (const auto* text = scheme.asString(); text && !text->empty()) schemes.push_back(*text);
    }
    return schemes;
}

// A UUID made from a name: the first 16 bytes of its SHA-1, marked as a
// name-based identifier.
UUID nameBasedUUID(std::string_view name) {
    // SHA-1 gives 20 bytes, of which the last four are dropped. Equal names give equal UUIDs,
    // which is what keeps the vendor identifier stable between runs.
    Data digest = Digest::sha1(name);
    UUID::Bytes bytes{};
    std::copy_n(digest.begin(), bytes.size(), bytes.begin());
    // The high half of byte 6 is the version, 5 for SHA-1 names, and the top two bits of byte 8
    // are the variant, binary 10. For example 0xab becomes 0x5b here, and 0xff becomes 0xbf in the
    // next line.
    bytes[6] = uint8_t((bytes[6] & 0x0f) | 0x50);
    bytes[8] = uint8_t((bytes[8] & 0x3f) | 0x80);
    return UUID(bytes);
}

// Cuts at the last dot: "com.tovaran.seller" gives "com.tovaran". An identifier with no dot, or
// whose only dot comes first, is its own vendor, so the result is empty only for an empty
// identifier.
std::string vendorOf(const std::string& bundleIdentifier) {
    auto dot = bundleIdentifier.rfind('.');
    return dot == std::string::npos || dot == 0 ? bundleIdentifier : bundleIdentifier.substr(0, dot);
}

}  // namespace

std::string hardwareAddressString(const HardwareAddress& a) {
    // Six pairs of hex digits, five colons and the terminating zero make 18 characters.
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
    return text;
}

// Walks both texts with separate positions, since runs of equal value may differ in length: "7.01"
// equals "7.1". "6.10" is greater than "6.9" because the run "10" is longer than "9".
int compareVersions(std::string_view a, std::string_view b) {
    size_t i = 0, j = 0;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            // Compare the runs of digits as numbers: skip leading zeros, then
            // the longer run is the larger, then digit by digit.
            size_t si = i, sj = j;
            while (si < a.size() && a[si] == '0') ++si;
            while (sj < b.size() && b[sj] == '0') ++sj;
            size_t ei = si, ej = sj;
            while (ei < a.size() && digit(a[ei])) ++ei;
            while (ej < b.size() && digit(b[ej])) ++ej;
            // With leading zeros skipped, a longer run is a larger number, so runs of any length
            // compare without converting them and cannot overflow. A run of zeros only has length
            // 0 here, which makes "0" and "00" equal.
            if (ei - si != ej - sj) return ei - si < ej - sj ? -1 : 1;
            for (size_t k = 0; k < ei - si; ++k)
                if (a[si + k] != b[sj + k]) return a[si + k] < b[sj + k] ? -1 : 1;
            i = ei;
            j = ej;
            continue;
        }
        // Compared as unsigned, so that bytes above 0x7f sort after ASCII whether or not char is
        // signed.
        if (a[i] != b[j]) return (unsigned char)a[i] < (unsigned char)b[j] ? -1 : 1;
        ++i;
        ++j;
    }
    // One text has run out with everything before it equal, so the one with characters left is
    // greater: "7.0" against "7" gives 1.
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

Device::Device(std::string folder, UUID identifier, UUID advertisingIdentifier, std::string removeOnDestruction)
    : folder_(std::move(folder)),
      removeOnDestruction_(std::move(removeOnDestruction)),
      identifier_(identifier),
      advertisingIdentifier_(advertisingIdentifier) {
    // A locally administered, unicast address derived from the device's identity.
    Data digest = Digest::sha1("en0:" + identifier_.UUIDString());
    std::copy_n(digest.begin(), wifiAddress_.size(), wifiAddress_.begin());
    // Clears the two lowest bits of the first byte and then sets the second: bit 0 clear means
    // unicast, bit 1 set means locally administered. 0xff becomes 0xfe.
    wifiAddress_[0] = uint8_t((wifiAddress_[0] & 0xfc) | 0x02);
    // Keeps the real address distinct from the one that stands for a hidden address, so a caller
    // can tell the two apart.
    if (wifiAddress_ == kHiddenHardwareAddress) wifiAddress_[5] = 1;
}

Device::~Device() {
    // Set only for temporary devices, so a folder given by the caller stays. Because the object is
    // shared, this runs when the last reference goes, which may be on any thread holding one.
    if (!removeOnDestruction_.empty()) removeFolderTree(removeOnDestruction_);
}

std::shared_ptr<Device> Device::create(const std::string& folder, Error* error) {
    if (folder.empty()) {
        if (error)
            *error = Error::make(kFoundationErrorDomain, FoundationError::FileNoSuchFile, "No device folder given.");
        return nullptr;
    }
    const std::string root = absolute(folder);
    if (!FileManager::defaultManager().createDirectoryAtPath(root, true, error)) return nullptr;

    // The device's identity is made by whichever process comes first.
    LockedPropertyListFile identity(root + "/Device.plist");
    std::optional<UUID> identifier, advertising;
    // Reading and filling in happen in one locked update, so two processes starting on a new
    // folder end up with the same identity. Only a missing or unreadable identifier is made; a
    // valid one is kept. Returning false means there is nothing to write.
    bool ok = identity.update(
        [&](Value& value) {
            identifier = UUID::fromString(value[kIdentifierKey].stringValue());
            advertising = UUID::fromString(value[kAdvertisingIdentifierKey].stringValue());
            if (identifier && advertising) return false;
            if (!value.isDictionary()) value = Value::dictionary();
            if (!identifier) identifier = UUID();
            if (!advertising) advertising = UUID();
            value.set(kIdentifierKey, identifier->UUIDString());
            value.set(kAdvertisingIdentifierKey, advertising->UUIDString());
            return true;
        },
        error);
    // A false result alone is not a failure, as the callback also returns false when both
    // identifiers were already there. The identifiers tell the two cases apart.
    if (!ok && !(identifier && advertising)) return nullptr;
    return std::shared_ptr<Device>(new Device(root, *identifier, *advertising, {}));
}

std::shared_ptr<Device> Device::createTemporary(Error* error) {
    auto folder = makeTemporaryFolder("tovaran-device", "device", error);
    if (!folder) return nullptr;
    const std::string tmpl = *folder;
    std::error_code ec;
    auto device = create(tmpl, error);
    if (!device) {
        // The error code overload keeps a failed clean-up from throwing, and leaves the error that
        // create() reported as it is.
        std::filesystem::remove_all(tmpl, ec);
        return nullptr;
    }
    // Marked only after create() has succeeded, and with the absolute folder_, so that a later
    // change of the working folder cannot send the removal elsewhere.
    device->removeOnDestruction_ = device->folder_;
    return device;
}

std::shared_ptr<Device> Device::current() {
    auto& state = currentState();
    // Held while the device is made, so threads asking at the same time get one device instead of
    // one each.
    std::lock_guard lock(state.mutex);
    auto& slot = state.object;
    if (!slot && !Current::removeFolderAtExit()) {
        // Asked after the exit's steps (by a thread still at work): a device
        // whose folder is gone and never made (see makeFoldersBelow), with an
        // identity of its own, so nothing is left behind.
        slot = std::shared_ptr<Device>(new Device(goneTemporaryFolder("tovaran-device"), UUID(), UUID(), {}));
    }
    if (!slot) {
        slot = createTemporary();
        if (!slot) {
            // No temporary folder to be had: one beside the working folder.
            slot = create(".tovaran-device");
        }
        // Stays empty for the fallback device beside the working folder, which is not marked for
        // removal and is found again by a later run from the same place.
        state.temporaryFolder = slot ? slot->removeOnDestruction_ : std::string();
    }
    return slot;
}

void Device::setCurrent(std::shared_ptr<Device> device) {
    auto& state = currentState();
    // Declared outside the block so that it outlives the lock: dropping the last reference may
    // delete a whole folder tree, which should not hold up other threads.
    std::shared_ptr<Device> previous;
    {
        std::lock_guard lock(state.mutex);
        // Read before the pointer is moved away below. Folder and object change under one lock, so
        // they belong together for whoever reads the state.
        state.temporaryFolder = device ? device->removeOnDestruction_ : std::string();
        previous = std::exchange(state.object, std::move(device));
    }
    Current::removeFolderAtExit();
    // The previous device may remove its folder here, outside the lock.
}

std::string Device::appsFolder() const { return folder_ + "/Apps"; }
std::string Device::pasteboardsFolder() const { return folder_ + "/Pasteboards"; }
std::string Device::keychainPath() const { return folder_ + "/Keychain.plist"; }

// --- Installed apps ---------------------------------------------------------

InstalledApp Device::record(const std::string& bundleIdentifier, std::vector<std::string> schemes) const {
    InstalledApp app;
    app.bundleIdentifier = bundleIdentifier;
    app.urlSchemes = std::move(schemes);
    // The paths are worked out from folder_ each time, so the registry stays right when a device
    // folder is moved.
    app.bundlePath = appsFolder() + "/" + bundleIdentifier + "/App";
    app.homeDirectory = appsFolder() + "/" + bundleIdentifier + "/Home";
    app.sandbox = Sandbox::create(app.homeDirectory, app.bundlePath);
    return app;
}

std::vector<InstalledApp> Device::readRegistry() const {
    std::vector<InstalledApp> apps;
    auto registry = LockedPropertyListFile(folder_ + "/Apps.plist").read();
    // A registry that cannot be read counts as one without apps; callers get an empty list and no
    // error.
    if (!registry) return apps;
    if (const auto* list = (*registry)[kAppsKey].asArray()) {
        for (const Value& entry : *list) {
            const auto* id = entry[kBundleIdentifierKey].asString();
            // The identifier goes into paths through record(), so entries from the file pass the
            // same check as in installApp. An entry that fails it is left out and the others are
            // still returned.
            if (!id || !isSafeBundleIdentifier(*id)) continue;
            std::vector<std::string> schemes;
            if (const auto* names = entry[kSchemesKey].asArray())
                for (const Value& scheme : *names)
                    if (const auto* text = scheme.asString()) schemes.push_back(*text);
            apps.push_back(record(*id, std::move(schemes)));
        }
    }
    return apps;
}

std::optional<InstalledApp> Device::installApp(const AppBundleInfo& info, Error* error) {
    const std::string& id = info.identifier;
    if (!isSafeBundleIdentifier(id)) {
        if (error) *error = invalidIdentifierError(id);
        return std::nullopt;
    }
    auto schemes = schemesOf(info);
    const std::string appFolder = appsFolder() + "/" + id;
    auto& fm = FileManager::defaultManager();
    LockedPropertyListFile registry(folder_ + "/Apps.plist", PropertyListFormat::Binary, folder_);
    bool ok = registry.update(
        [&](Value& value) {
            // The files are replaced under the registry's lock, so that two
            // installs of one app don't write into each other's bundle.
            const std::string bundle = appFolder + "/App";
            if (fm.fileExistsAtPath(bundle) && !fm.removeItemAtPath(bundle, error)) return false;
            if (!Bundle::writeAppBundle(bundle, info, error)) return false;
            // Home is created if missing and never deleted here, so a re-install keeps the app's
            // data. The record is made only after the files are in place, so a failed step adds no
            // new entry.
            if (!fm.createDirectoryAtPath(appFolder + "/Home", true, error)) return false;

            Value entry = Value::dictionary({{kBundleIdentifierKey, Value(id)}});
            Value::Array names;
            for (const auto& scheme : schemes) names.emplace_back(scheme);
            entry.set(kSchemesKey, Value(std::move(names)));

            if (!value.isDictionary()) value = Value::dictionary();
            Value::Array apps;
            if (const auto* list = value[kAppsKey].asArray()) apps = *list;
            // A known app's entry is replaced where it stands and a new one goes to the end. That
            // order matters to appForURLScheme, where the first match wins.
            auto same = std::find_if(apps.begin(), apps.end(),
                                     [&](const Value& e) { return e[kBundleIdentifierKey].stringValue() == id; });
            if (same != apps.end())
                *same = entry;
            else
                apps.push_back(entry);
            value.set(kAppsKey, Value(std::move(apps)));
            return true;
        },
        error);
    if (!ok) return std::nullopt;
    return record(id, std::move(schemes));
}

std::vector<InstalledApp> Device::installedApps() const { return readRegistry(); }

std::optional<InstalledApp> Device::installedApp(std::string_view bundleIdentifier) const {
    for (auto& app : readRegistry())
        if (app.bundleIdentifier == bundleIdentifier) return std::move(app);
    // The loop above may move an app out because the list is a temporary of its own that ends with
    // the loop.
    return std::nullopt;
}

std::optional<InstalledApp> Device::appForURLScheme(std::string_view scheme) const {
    if (scheme.empty()) return std::nullopt;
    for (auto& app : readRegistry())
        for (const auto& declared : app.urlSchemes)
            if (equalsIgnoringCase(declared, scheme)) return std::move(app);
    return std::nullopt;
}

bool Device::uninstallApp(std::string_view bundleIdentifier, Error* error) {
    const std::string id(bundleIdentifier);
    bool found = false;
    LockedPropertyListFile registry(folder_ + "/Apps.plist", PropertyListFormat::Binary, folder_);
    bool ok = registry.update(
        [&](Value& value) {
            Value::Array apps;
            if (const auto* list = value[kAppsKey].asArray()) apps = *list;
            // Moves the entries to keep to the front, in their order, so duplicates of the
            // identifier go in one pass. found must be worked out before erase, which invalidates
            // the iterator.
            auto it = std::remove_if(apps.begin(), apps.end(),
                                     [&](const Value& e) { return e[kBundleIdentifierKey].stringValue() == id; });
            found = it != apps.end();
            if (!found) return false;
            apps.erase(it, apps.end());
            value.set(kAppsKey, Value(std::move(apps)));
            // The record goes in any case, but folders only for an identifier that is one folder
            // name: with ".." the path would be the device folder itself. Deleting under the
            // registry's lock keeps another process from installing the same app meanwhile. A
            // failed deletion is ignored and the app still counts as removed.
            if (isSafeBundleIdentifier(id)) {
                std::error_code ec;
                std::filesystem::remove_all(appsFolder() + "/" + id, ec);
            }
            return true;
        },
        error);
    if (!ok && !found && error) {
        *error = Error::make(kFoundationErrorDomain, FoundationError::FileNoSuchFile,
                             "No app \u201c" + id + "\u201d is installed.");
    }
    return ok;
}

std::shared_ptr<Sandbox> Device::launchSandbox(std::string_view bundleIdentifier) const {
    auto app = installedApp(bundleIdentifier);
    return app ? app->sandbox : nullptr;
}

void Device::restart() { Pasteboard::removeTransientPasteboards(*this); }

// --- Facts ------------------------------------------------------------------

DeviceFacts Device::facts() const {
    std::lock_guard lock(mutex_);
    return facts_;
}

int64_t Device::timeZoneSecondsFromGMT() const {
    std::lock_guard lock(mutex_);
    return facts_.timeZoneSecondsFromGMT;
}

void Device::setFacts(DeviceFacts facts) {
    std::lock_guard lock(mutex_);
    facts_ = std::move(facts);
}

void Device::updateFacts(const std::function<void(DeviceFacts&)>& change) {
    // The callback runs with the mutex held, so a reader never sees half of a change. It must work
    // on the facts it is given and not call this device's locking getters, such as
    // systemVersion(), which would wait for the same mutex.
    std::lock_guard lock(mutex_);
    change(facts_);
}

// Each getter returns by value, so the copy is complete before the lock is released and a later
// setFacts cannot disturb it.
#define TOVARAN_DEVICE_FACT(type, member)   \
    type Device::member() const {           \
        std::lock_guard lock(mutex_);       \
        return facts_.member;               \
    }
TOVARAN_DEVICE_FACT(std::string, systemName)
TOVARAN_DEVICE_FACT(std::string, systemVersion)
TOVARAN_DEVICE_FACT(std::string, model)
TOVARAN_DEVICE_FACT(std::string, localizedModel)
TOVARAN_DEVICE_FACT(std::string, machine)
TOVARAN_DEVICE_FACT(std::string, name)
TOVARAN_DEVICE_FACT(UserInterfaceIdiom, userInterfaceIdiom)
#undef TOVARAN_DEVICE_FACT

bool Device::isMultitaskingSupported() const {
    std::lock_guard lock(mutex_);
    return facts_.multitaskingSupported;
}

// systemVersion() takes the lock for the copy only, so callers must not hold mutex_ themselves.
int Device::compareSystemVersion(std::string_view version) const { return compareVersions(systemVersion(), version); }

double Device::systemVersionValue() const { return Value(systemVersion()).doubleValue(); }

int32_t Device::systemVersionMajor() const { return Value(systemVersion()).intValue(); }

DeviceFacts::Size Device::screenPixelSize() const {
    std::lock_guard lock(mutex_);
    if (!facts_.screenAnswersScale) return facts_.screenBounds;
    // The defaults of 320 by 568 points at scale 2.0 give 640 by 1136 pixels.
    return {facts_.screenBounds.width * facts_.screenScale, facts_.screenBounds.height * facts_.screenScale};
}

std::optional<UUID> Device::identifierForVendor(std::optional<std::string> bundleIdentifier) const {
    if (compareSystemVersion("6.0") < 0) return std::nullopt;
    // Only a missing argument falls back to the main bundle; an empty text given by the caller
    // yields none.
    if (!bundleIdentifier) bundleIdentifier = Bundle::main()->bundleIdentifier();
    if (!bundleIdentifier || bundleIdentifier->empty()) return std::nullopt;
    // The device's identity is part of the name, so one vendor gets different identifiers on
    // different devices. The "vendor:" prefix keeps these names apart from the "en0:" name hashed
    // for the Wi-Fi address.
    return nameBasedUUID("vendor:" + identifier_.UUIDString() + ":" + vendorOf(*bundleIdentifier));
}

std::optional<UUID> Device::advertisingIdentifier() const {
    std::lock_guard lock(mutex_);
    if (!facts_.advertisingFrameworkAvailable) return std::nullopt;
    return facts_.advertisingIdentifier.value_or(advertisingIdentifier_);
}

bool Device::isAdvertisingTrackingEnabled() const {
    std::lock_guard lock(mutex_);
    return facts_.advertisingTrackingEnabled;
}

std::optional<std::string> Device::carrierName() const {
    std::lock_guard lock(mutex_);
    if (!facts_.telephonyFrameworkAvailable || facts_.carrierName.empty()) return std::nullopt;
    return facts_.carrierName;
}

std::vector<NetworkInterface> Device::networkInterfaces() const {
    {
        // The lock covers the facts alone. The code below uses wifiAddress_, which does not change
        // after construction.
        std::lock_guard lock(mutex_);
        if (!facts_.networkInterfaces.empty()) return facts_.networkInterfaces;
    }
    // Octets of the Wi-Fi address in the home network, from the device's identity.
    const std::string wifiIP = "192.168.1." + std::to_string(2 + wifiAddress_[5] % 250);
    return {
        {"lo0", std::nullopt, "127.0.0.1", true, true},
        {"en0", wifiAddress_, wifiIP, false, true},
        {"pdp_ip0", std::nullopt, "10.72.16." + std::to_string(2 + wifiAddress_[4] % 250), false, true},
    };
}

unsigned Device::interfaceIndex(std::string_view interfaceName) const {
    auto interfaces = networkInterfaces();
    for (size_t i = 0; i < interfaces.size(); ++i)
        if (interfaces[i].name == interfaceName) return unsigned(i + 1);
    return 0;
}

std::optional<HardwareAddress> Device::hardwareAddress(std::string_view interfaceName) const {
    for (const auto& interface : networkInterfaces()) {
        if (interface.name != interfaceName) continue;
        // An interface without an address is answered as having none, even when addresses are
        // hidden; the placeholder replaces real addresses only.
        if (!interface.hardwareAddress) return std::nullopt;
        std::optional<bool> hidden;
        {
            // The lock must end before compareSystemVersion, which takes it again. That call runs
            // even when the fact is set, because value_or evaluates its argument first.
            std::lock_guard lock(mutex_);
            hidden = facts_.hardwareAddressesHidden;
        }
        if (hidden.value_or(compareSystemVersion("7.0") >= 0)) return kHiddenHardwareAddress;
        return interface.hardwareAddress;
    }
    return std::nullopt;
}

namespace {

constexpr size_t kMaxInterfaceNameBytes = 15;

// Multiples of 4 stay as they are: 20 gives 20, and 21 to 24 give 24.
size_t roundUp4(size_t n) { return (n + 3) & ~size_t(3); }

uint32_t interfaceFlags(const NetworkInterface& interface) {
    // An interface that is up also counts as running: 0x41, or 0x49 for the loopback.
    uint32_t flags = interface.up ? kInterfaceFlagUp | kInterfaceFlagRunning : 0;
    if (interface.loopback) flags |= kInterfaceFlagLoopback;
    return flags;
}

// The interface-list answer for one index (0: every interface).
std::vector<uint8_t> interfaceListAnswer(const Device& device, unsigned index) {
    std::vector<uint8_t> answer;
    const auto interfaces = device.networkInterfaces();
    for (size_t i = 0; i < interfaces.size(); ++i) {
        const auto& interface = interfaces[i];
        if (index != 0 && index != i + 1) continue;
        const std::string name = interface.name.substr(0, kMaxInterfaceNameBytes);
        // Looked up by the full name, as the cut one might match no interface. It goes through
        // hardwareAddress() so that hiding applies to this answer too.
        const auto hardware = device.hardwareAddress(interface.name);
        const size_t addressBytes = hardware ? hardware->size() : 0;
        const size_t dataOffset = offsetof(LinkLevelSocketAddress, data);
        // For "en0" with an address, 8 + 3 + 6 = 17 bytes are raised to the struct's 20. A 15-byte
        // name needs 8 + 15 + 6 = 29, the largest possible, which fits the one-byte length field.
        const size_t linkLength = std::max(sizeof(LinkLevelSocketAddress), dataOffset + name.size() + addressBytes);

        InterfaceMessageHeader header{};
        // Includes the padding, unlike link.length, so a reader reaches the next message by adding
        // it. A 29-byte address is padded to 32 and gives 48; one of 20 bytes gives 36.
        header.messageLength = uint16_t(sizeof header + roundUp4(linkLength));
        header.version = kRouteMessageVersion;
        header.type = kRouteMessageInterfaceInfo;
        header.addresses = kRouteAddressInterface;
        header.flags = int32_t(interfaceFlags(interface));
        header.index = uint16_t(i + 1);

        LinkLevelSocketAddress link{};
        link.length = uint8_t(linkLength);
        link.family = kAddressFamilyLink;
        link.index = header.index;
        link.type = interface.loopback ? kInterfaceTypeLoopback
                    : hardware         ? kInterfaceTypeEthernet
                                       : kInterfaceTypeOther;
        link.nameLength = uint8_t(name.size());
        link.addressLength = uint8_t(addressBytes);

        const size_t at = answer.size();
        // Fills with zeros, which leaves padding and unused data bytes defined. Growing may move
        // the buffer, so the position is kept as an offset and the address pointer is taken only
        // afterwards.
        answer.resize(at + header.messageLength, 0);
        std::memcpy(answer.data() + at, &header, sizeof header);
        uint8_t* address = answer.data() + at + sizeof header;
        // Copies just the fields before data. Name and address go straight into the buffer, since
        // together they may be longer than the struct's 12 data bytes.
        std::memcpy(address, &link, dataOffset);
        std::memcpy(address + dataOffset, name.data(), name.size());
        if (hardware) std::memcpy(address + dataOffset + name.size(), hardware->data(), addressBytes);
    }
    return answer;
}

}  // namespace

unsigned interfaceNameToIndex(std::string_view interfaceName) {
    return Device::current()->interfaceIndex(interfaceName);
}

int systemControl(const int* name, unsigned nameLength, void* value, size_t* valueLength) {
    if (!name || !valueLength) {
        errno = EINVAL;
        return -1;
    }
    // Holding the reference keeps the device and its folder alive until the answer is done, even
    // if another thread calls setCurrent meanwhile.
    const auto device = Device::current();
    std::vector<uint8_t> answer;
    // The length is tested first, so name[5] is read only when six numbers were given. A negative
    // index is refused here because it would turn into a huge unsigned one.
    if (nameLength == 6 && name[0] == kCtlNet && name[1] == kAddressFamilyRoute && name[2] == 0 &&
        (name[3] == kAddressFamilyLink || name[3] == 0) && name[4] == kNetRouteInterfaceList && name[5] >= 0) {
        answer = interfaceListAnswer(*device, unsigned(name[5]));
        // Only ever shortens; without the comparison, resize would pad a short answer with zeros.
        // The cut comes before the size query below, so both report the same length.
        if (auto cut = device->facts().interfaceListAnswerLength; cut && *cut < answer.size()) answer.resize(*cut);
    } else if (nameLength == 2 && name[0] == kCtlHardware && name[1] == kHardwareMachine) {
        const std::string machine = device->machine();
        answer.assign(machine.begin(), machine.end());
        answer.push_back(0);
    } else {
        errno = ENOENT;
        return -1;
    }
    if (!value) {
        *valueLength = answer.size();
        return 0;
    }
    // *valueLength is still the buffer's size here and is overwritten below. With a buffer of 4,
    // "Phone6,2" and its zero (9 bytes) yield "Phon" without a terminator, a length of 4 and
    // ENOMEM.
    const size_t copied = std::min(*valueLength, answer.size());
    if (copied > 0) std::memcpy(value, answer.data(), copied);
    *valueLength = copied;
    if (copied < answer.size()) {
        errno = ENOMEM;
        return -1;
    }
    return 0;
}

std::string machineName() { return Device::current()->machine(); }

std::vector<InterfaceAddress> interfaceAddresses() {
    const auto device = Device::current();
    std::vector<InterfaceAddress> list;
    for (const auto& interface : device->networkInterfaces()) {
        const uint32_t flags = interfaceFlags(interface);
        const auto hardware = device->hardwareAddress(interface.name);
        // The link-level entry is added even without a hardware address, with empty text, so each
        // interface appears at least once. With the default facts the list has six entries, two
        // for each of three interfaces, and en0 shows 02:00:00:00:00:00.
        list.push_back({interface.name, flags, kAddressFamilyLink, hardware ? hardwareAddressString(*hardware) : ""});
        if (!interface.ipv4Address.empty())
            list.push_back({interface.name, flags, kAddressFamilyIPv4, interface.ipv4Address});
    }
    return list;
}

}  // namespace platform
