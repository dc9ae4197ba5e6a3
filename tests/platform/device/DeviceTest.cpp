/*
 * Checks a device kept in a folder: apps installed under it, facts that can be changed, its
 * identifiers and hardware addresses, and the system calls that report on it. The fixture names
 * one folder per test, and separate Device objects opened on it must agree on what is stored
 * there, while facts stay with the object they were set on. The later tests make their device
 * current first, because free functions such as systemControl take no device argument. Raw answers
 * pass through ask, which fetches the bytes, and messages, which splits them into parsed parts.
 */
#include "platform/device/Device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/core/Files.h"
#include "platform/files/Bundle.h"
#include "platform/files/FileManager.h"
#include "platform/files/Sandbox.h"
#include "tests/support/TestSupport.h"

using platform::AppBundleInfo;
using platform::Device;
using platform::DeviceFacts;
using platform::HardwareAddress;
using platform::kHiddenHardwareAddress;

namespace {

// The schemes go into a single URL type. With an empty list the app still has that URL type, only
// without schemes.
AppBundleInfo app(std::string id, std::vector<std::string> schemes) {
    AppBundleInfo info;
    info.identifier = std::move(id);
    info.name = "App";
    info.urlTypes.push_back({"", std::move(schemes)});
    return info;
}

bool exists(const std::string& path) { return platform::FileManager::defaultManager().fileExistsAtPath(path); }

// folder() only builds a path. Calling Device::create twice on it gives two objects for one
// device, which is how the tests tell stored state from state held by an object.
class DeviceTest : public ::testing::Test {
protected:
    // The current device and sandbox are set through static calls and outlive the fixture object,
    // so a test that left one set would hand it to the next. TearDown runs before the fixture's
    // members are destroyed, so this reference is given up before tmp goes.
    void TearDown() override {
        Device::setCurrent(nullptr);
        platform::Sandbox::setCurrent(nullptr);
    }
    std::string folder() const { return (tmp.path() / "device").string(); }
    testsupport::TempDir tmp;
};

// The two objects take turns at changing and reading, so that the checks cross from one to the
// other in both directions without reopening the folder.
TEST_F(DeviceTest, InstalledAppsAreSharedByEveryDeviceObjectOnTheFolder) {
    auto installer = Device::create(folder());
    ASSERT_TRUE(installer);
    auto pigeon = installer->installApp(app("com.pigeon.app", {"pigeon", "PigeonApp"}));
    ASSERT_TRUE(pigeon);
    ASSERT_TRUE(installer->installApp(app("com.otter.app", {"motterapi"})));
    // An app's folder carries its identifier and keeps the bundle in App apart from the data in
    // Home. That split is what lets a second install replace one and leave the other.
    EXPECT_EQ(pigeon->bundlePath, folder() + "/Apps/com.pigeon.app/App");
    EXPECT_EQ(pigeon->homeDirectory, folder() + "/Apps/com.pigeon.app/Home");
    ASSERT_TRUE(pigeon->sandbox);
    EXPECT_EQ(pigeon->sandbox->homeDirectory(), pigeon->homeDirectory);
    EXPECT_EQ(platform::Bundle::bundleWithPath(pigeon->bundlePath)->bundleIdentifier(), "com.pigeon.app");

    auto other = Device::create(folder());
    auto apps = other->installedApps();
    // ASSERT rather than EXPECT, because the lines below index into the list.
    ASSERT_EQ(apps.size(), 2u);
    // The order is that of installation, not of the alphabet, which would put com.otter.app first.
    EXPECT_EQ(apps[0].bundleIdentifier, "com.pigeon.app");
    EXPECT_EQ(apps[0].urlSchemes, (std::vector<std::string>{"pigeon", "PigeonApp"}));
    EXPECT_EQ(apps[1].bundleIdentifier, "com.otter.app");

    // Schemes are found whatever their case; an unknown one finds nothing.
    for (const char* scheme : {"pigeon", "PIGEON", "pigeonapp"})
        EXPECT_EQ(other->appForURLScheme(scheme)->bundleIdentifier, "com.pigeon.app") << scheme;
    EXPECT_EQ(other->appForURLScheme("MOtterAPI")->bundleIdentifier, "com.otter.app");
    EXPECT_FALSE(other->appForURLScheme("finch"));
    EXPECT_FALSE(other->appForURLScheme(""));

    // Installing again replaces the bundle, keeps the home and the place.
    ASSERT_TRUE(platform::writeFileAtomically(pigeon->sandbox->documentsDirectory() + "/kept", {1}));
    ASSERT_TRUE(other->installApp(app("com.pigeon.app", {"pigeon2"})));
    apps = installer->installedApps();
    ASSERT_EQ(apps.size(), 2u);
    EXPECT_EQ(apps[0].urlSchemes, (std::vector<std::string>{"pigeon2"}));
    // The object that registered this scheme must no longer find it after the other one replaced
    // the app, so a lookup has to follow what is stored and not what the object remembers.
    EXPECT_FALSE(installer->appForURLScheme("pigeon"));
    EXPECT_TRUE(exists(pigeon->homeDirectory + "/Documents/kept"));

    auto sandbox = installer->launchSandbox("com.otter.app");
    ASSERT_TRUE(sandbox);
    EXPECT_EQ(sandbox->bundlePath(), folder() + "/Apps/com.otter.app/App");
    // An identifier that was not installed gives no sandbox.
    EXPECT_FALSE(installer->launchSandbox("com.finch.app"));

    platform::Error error;
    // The whole app folder goes, home included, unlike with a reinstall. The second call, made
    // through the other object, then has nothing to remove and must say so in the error.
    EXPECT_TRUE(installer->uninstallApp("com.pigeon.app", &error));
    EXPECT_FALSE(exists(folder() + "/Apps/com.pigeon.app"));
    EXPECT_FALSE(other->installedApp("com.pigeon.app"));
    EXPECT_FALSE(other->uninstallApp("com.pigeon.app", &error));
    EXPECT_EQ(error.code, platform::FoundationError::FileNoSuchFile);
    EXPECT_EQ(other->installedApps().size(), 1u);
}

// The identifier becomes a folder name under Apps. An empty one or a single dot would mean Apps
// itself, two dots its parent, and one with a slash a path of several parts.
TEST_F(DeviceTest, RefusesBundleIdentifiersThatAreNoFolderName) {
    auto device = Device::create(folder());
    for (const char* id : {"", ".", "..", "com/evil", "../outside"}) {
        // Made anew for each identifier, so that an error left by an earlier refusal can't satisfy
        // the check on the domain.
        platform::Error error;
        EXPECT_FALSE(device->installApp(app(id, {"x"}), &error)) << id;
        EXPECT_FALSE(error.domain.empty()) << id;
    }
    EXPECT_TRUE(device->installedApps().empty());
    EXPECT_FALSE(exists((tmp.path() / "outside").string()));
}

TEST_F(DeviceTest, CurrentDeviceIsATemporaryOneUntilSet) {
    auto first = Device::current();
    ASSERT_TRUE(first);
    // The first call makes the device and later ones must return that same object, not another
    // temporary one.
    EXPECT_EQ(Device::current(), first);
    const std::string temporaryFolder = first->folder();
    auto mine = Device::create(folder());
    Device::setCurrent(mine);
    EXPECT_EQ(Device::current(), mine);
    // setCurrent has already replaced the reference held as the current device, so this gives up
    // the test's own, and the device can be destroyed here.
    first.reset();
    // The temporary device's folder went with it.
    EXPECT_FALSE(exists(temporaryFolder));
}

// A temporary device goes whole, even while an app on it still writes into
// its sandbox: nothing stays, under its name or the name it was moved to, and
// the writes that come after make nothing again.
TEST_F(DeviceTest, ATemporaryDeviceGoesWholeWhileAnAppStillWritesIntoIt) {
    // Removal and writer race each other, and a single round could pass by luck. The rounds stop
    // at the first failure, and the trace names the round.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto device = Device::createTemporary();
        ASSERT_TRUE(device);
        // Copied because it is needed after the device is gone. In this block it hides the
        // fixture's folder().
        const std::filesystem::path folder = device->folder();
        auto installed = device->installApp(app("com.writer.app", {}));
        ASSERT_TRUE(installed);
        // Held apart from the device, since the writer goes on asking it for the caches folder
        // after device.reset(). The removal is expected at that reset even though this reference
        // is still held.
        auto sandbox = installed->sandbox;
        std::atomic<bool> stop{false};
        // Two counters, because writes may fail once the folder is gone: written shows that the
        // writer got going, and tries still advances afterwards.
        std::atomic<int> written{0}, tries{0};
        std::thread writer([&] {
            for (int i = 0; !stop; ++i, ++tries) {
                // The names wrap round, so i = 32 writes part-0 again. The writer thus both makes
                // new files and replaces old ones, and the folder stays small.
                const std::string file = sandbox->cachesDirectory() + "/part-" + std::to_string(i % 32);
                if (platform::writeFileAtomically(file, {1, 2, 3})) ++written;
            }
        });
        // One deadline covers both waits of a round, so a stuck writer can't hang the test.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (written < 16 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        // An ASSERT would return from the test while the writer is still joinable, and destroying
        // a joinable std::thread terminates the process.
        EXPECT_GE(written.load(), 16) << "the writer never got going";
        device.reset();
        // Taken before the writer's further tries and kept apart from the later check: this one
        // tells whether the reset itself removed the folder, the later one whether a write brought
        // it back.
        const bool goneAtOnce = !exists(folder.string());
        // The writer tries a few more times after the removal.
        const int removedAt = tries;
        while (tries < removedAt + 16 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        stop = true;
        // The writer uses locals of this round by reference, so it must end before they do. After
        // the join no write can come later than the checks below.
        writer.join();
        EXPECT_TRUE(goneAtOnce) << folder;
        EXPECT_FALSE(exists(folder.string())) << "made again after the removal";
        // Matching by prefix also finds a folder whose name was made by adding something to the
        // end of the old one.
        std::vector<std::string> beside;
        for (const auto& entry : std::filesystem::directory_iterator(folder.parent_path()))
            if (entry.path().filename().string().starts_with(folder.filename().string()))
                beside.push_back(entry.path().string());
        EXPECT_TRUE(beside.empty()) << ::testing::PrintToString(beside);
        if (HasFailure()) return;
    }
}

TEST_F(DeviceTest, FactsHaveDefaultsAndCanBeChanged) {
    auto device = Device::create(folder());
    EXPECT_EQ(device->systemName(), "PhoneOS");
    EXPECT_EQ(device->systemVersion(), "7.0");
    EXPECT_EQ(device->model(), "Phone");
    EXPECT_EQ(device->localizedModel(), "Phone");
    EXPECT_EQ(device->machine(), "Phone6,2");
    EXPECT_EQ(device->userInterfaceIdiom(), platform::UserInterfaceIdiom::Phone);
    EXPECT_TRUE(device->isMultitaskingSupported());
    EXPECT_EQ(device->screenPixelSize(), (DeviceFacts::Size{640, 1136}));
    // 28800 seconds, eight hours ahead of GMT.
    EXPECT_EQ(device->facts().timeZoneSecondsFromGMT, 8 * 3600);
    EXPECT_EQ(device->carrierName(), "Tovaran Mobile");

    // The callback edits the facts in place, so fields it doesn't name keep their values.
    device->updateFacts([](DeviceFacts& f) {
        f.systemVersion = "6.1";
        f.machine = "Phone5,1";
        f.userInterfaceIdiom = platform::UserInterfaceIdiom::Pad;
        f.screenBounds = {768, 1024};
        f.screenAnswersScale = false;
        f.multitaskingSupported = false;
        f.telephonyFrameworkAvailable = false;
    });
    EXPECT_EQ(device->systemVersion(), "6.1");
    EXPECT_EQ(device->machine(), "Phone5,1");
    EXPECT_EQ(device->userInterfaceIdiom(), platform::UserInterfaceIdiom::Pad);
    // With screenAnswersScale off the pixel size is the bounds themselves, 768 by 1024, with no
    // scale factor applied.
    EXPECT_EQ(device->screenPixelSize(), (DeviceFacts::Size{768, 1024}));
    EXPECT_FALSE(device->isMultitaskingSupported());
    // The carrier's name was not touched. It is withheld because the telephony framework is marked
    // as unavailable.
    EXPECT_FALSE(device->carrierName());
    // Facts belong to the object, not to the folder.
    EXPECT_EQ(Device::create(folder())->systemVersion(), "7.0");
}

// Parts between dots compare as numbers, so 6.10 is above 6.9, where comparing text would say the
// opposite. When one version runs out first it is the lower, even if the rest is zero: 7 is below
// 7.0. Leading zeros don't count, and an empty version is below 6.0.
TEST(DeviceVersionTest, ComparesVersionsNumerically) {
    const struct {
        const char* a;
        const char* b;
        int expected;
    } cases[] = {
        {"6.0", "6.0", 0},   {"6.1", "6.0", 1},     {"5.1.1", "6.0", -1}, {"10.0", "9.3", 1},
        {"6.10", "6.9", 1},  {"7.0.1", "7.0", 1},   {"7", "7.0", -1},     {"8.1", "8.1.0", -1},
        {"", "6.0", -1},     {"06.0", "6.0", 0},
    };
    for (const auto& c : cases) {
        const int r = platform::compareVersions(c.a, c.b);
        // Reduces the result to its sign, since only the sign matters: 5 would give 1 - 0 = 1, and
        // -5 would give 0 - 1 = -1. Swapping the arguments must flip the sign or keep the zero.
        EXPECT_EQ((r > 0) - (r < 0), c.expected) << c.a << " vs " << c.b;
        const int back = platform::compareVersions(c.b, c.a);
        EXPECT_EQ((back > 0) - (back < 0), -c.expected) << c.b << " vs " << c.a;
    }
}

TEST_F(DeviceTest, SystemVersionHelpers) {
    auto device = Device::create(folder());
    device->updateFacts([](DeviceFacts& f) { f.systemVersion = "6.1.3"; });
    EXPECT_TRUE(device->systemVersionAtLeast("6.0"));
    // The second part decides: 1 is less than 9, and the third part is not reached.
    EXPECT_FALSE(device->systemVersionAtLeast("6.9"));
    EXPECT_LT(device->compareSystemVersion("7.0"), 0);
    // The value takes only the first two parts, so 6.1.3 reads as 6.1.
    EXPECT_DOUBLE_EQ(device->systemVersionValue(), 6.1);
    EXPECT_EQ(device->systemVersionMajor(), 6);
    // A major version of two digits: compared as text, 10.2 would come before 9.0.
    device->updateFacts([](DeviceFacts& f) { f.systemVersion = "10.2"; });
    EXPECT_GT(device->compareSystemVersion("9.0"), 0);
    EXPECT_EQ(device->systemVersionMajor(), 10);
}

TEST_F(DeviceTest, IdentifiersAreStablePerDeviceAndVendor) {
    auto device = Device::create(folder());
    auto sameFolder = Device::create(folder());
    auto otherDevice = Device::create((tmp.path() / "other").string());

    // The vendor is told from the bundle identifier: com.tovaran.seller and com.tovaran.buyer
    // differ only in the last part and share one identifier, while com.pigeon.app gets another.
    auto seller = device->identifierForVendor("com.tovaran.seller");
    ASSERT_TRUE(seller);
    EXPECT_EQ(sameFolder->identifierForVendor("com.tovaran.seller"), seller);
    EXPECT_EQ(device->identifierForVendor("com.tovaran.buyer"), seller);  // same vendor
    EXPECT_NE(device->identifierForVendor("com.pigeon.app"), seller);
    EXPECT_NE(otherDevice->identifierForVendor("com.tovaran.seller"), seller);

    // Without an identifier: the main bundle's (none here, so none).
    EXPECT_FALSE(device->identifierForVendor());
    // The same call was answered under the default 7.0, so the vendor identifier depends on the
    // system version. The device stays at 5.1 from here on, and the advertising identifier is
    // still answered.
    device->updateFacts([](DeviceFacts& f) { f.systemVersion = "5.1"; });
    EXPECT_FALSE(device->identifierForVendor("com.tovaran.seller"));

    auto advertising = device->advertisingIdentifier();
    ASSERT_TRUE(advertising);
    EXPECT_EQ(sameFolder->advertisingIdentifier(), advertising);
    EXPECT_NE(otherDevice->advertisingIdentifier(), advertising);
    EXPECT_TRUE(device->isAdvertisingTrackingEnabled());
    const auto chosen = platform::UUID::fromString("A3C1F0D2-5B7E-4E19-8D2A-9C41B07E36F5");
    // A chosen identifier takes the place of the device's own. Turning tracking off changes the
    // flag but doesn't withhold the identifier.
    device->updateFacts([&](DeviceFacts& f) {
        f.advertisingIdentifier = chosen;
        f.advertisingTrackingEnabled = false;
    });
    EXPECT_EQ(device->advertisingIdentifier(), chosen);
    EXPECT_FALSE(device->isAdvertisingTrackingEnabled());
    // The missing framework wins over the identifier chosen above, which is still set in the
    // facts.
    device->updateFacts([](DeviceFacts& f) { f.advertisingFrameworkAvailable = false; });
    EXPECT_FALSE(device->advertisingIdentifier());
}

TEST_F(DeviceTest, HardwareAddressesAreHiddenFromVersionSevenUnlessSetOtherwise) {
    auto device = Device::create(folder());
    // wifiHardwareAddress gives the device's real address even under the default 7.0, whereas
    // hardwareAddress answers what the hiding rule allows.
    const HardwareAddress own = device->wifiHardwareAddress();
    EXPECT_NE(own, kHiddenHardwareAddress);
    EXPECT_EQ(Device::create(folder())->wifiHardwareAddress(), own);
    EXPECT_EQ(platform::hardwareAddressString(kHiddenHardwareAddress), "02:00:00:00:00:00");

    // An unset hidden leaves the choice to the system version; a set one overrides it in either
    // direction, as the last two rows show.
    const struct {
        const char* version;
        std::optional<bool> hidden;
        HardwareAddress expected;
    } cases[] = {
        {"7.0", std::nullopt, kHiddenHardwareAddress},
        {"8.1", std::nullopt, kHiddenHardwareAddress},
        {"6.1", std::nullopt, own},
        {"6.1", true, kHiddenHardwareAddress},
        {"7.0", false, own},
    };
    // Both facts are set in each round, so no case inherits a value from the one before.
    for (const auto& c : cases) {
        device->updateFacts([&](DeviceFacts& f) {
            f.systemVersion = c.version;
            f.hardwareAddressesHidden = c.hidden;
        });
        EXPECT_EQ(device->hardwareAddress("en0"), c.expected) << c.version;
    }
    // The last case left hiding off, so the empty answer comes from the interface itself.
    EXPECT_FALSE(device->hardwareAddress("lo0"));  // no link-level address
    EXPECT_GT(device->interfaceIndex("en0"), 0u);

    // A device without Wi-Fi: no en0 at all.
    device->updateFacts([](DeviceFacts& f) {
        // Indexes follow the place in this list and start at 1, so pdp_ip0 gets 2. That leaves 0
        // free to mean that there is no such interface.
        f.networkInterfaces = {{"lo0", std::nullopt, "127.0.0.1", true, true},
                               {"pdp_ip0", std::nullopt, "10.0.0.7", false, true}};
    });
    EXPECT_EQ(device->interfaceIndex("en0"), 0u);
    EXPECT_FALSE(device->hardwareAddress("en0"));
    EXPECT_EQ(device->interfaceIndex("pdp_ip0"), 2u);
}

}  // namespace

namespace {

using platform::InterfaceMessageHeader;
using platform::LinkLevelSocketAddress;

// What the system answers for a management-information name, read as an
// app does: the size first, then the bytes.
std::vector<uint8_t> ask(std::vector<int> name) {
    // With a null buffer the call only reports how many bytes the answer takes. The facts must not
    // change between the two calls, or the size may no longer fit.
    size_t size = 0;
    EXPECT_EQ(platform::systemControl(name.data(), unsigned(name.size()), nullptr, &size), 0);
    std::vector<uint8_t> answer(size);
    // Here size goes in as the room available and comes out as the bytes given. For an empty
    // answer data() may be null, and the call must succeed all the same.
    EXPECT_EQ(platform::systemControl(name.data(), unsigned(name.size()), answer.data(), &size), 0);
    EXPECT_EQ(size, answer.size());
    return answer;
}

// The last part picks one interface by its index, or the whole list with 0.
std::vector<int> interfaceListName(unsigned index) {
    return {platform::kCtlNet, platform::kAddressFamilyRoute, 0, platform::kAddressFamilyLink,
            platform::kNetRouteInterfaceList, int(index)};
}

// The header and link are copies of the fixed-size parts. The name and address vary in length and
// may run past the end of the link struct, so they are kept separately.
struct Message {
    InterfaceMessageHeader header;
    LinkLevelSocketAddress link;
    std::string name;
    std::vector<uint8_t> address;
};

// Walks the answer by the messages' own lengths, checking that every length
// stays inside the answer.
std::vector<Message> messages(const std::vector<uint8_t>& answer) {
    std::vector<Message> out;
    size_t at = 0;
    while (at < answer.size()) {
        Message m{};
        EXPECT_GE(answer.size() - at, sizeof m.header);
        // Copied out, because a message inside the byte vector need not be aligned for the struct.
        std::memcpy(&m.header, answer.data() + at, sizeof m.header);
        EXPECT_LE(size_t(m.header.messageLength), answer.size() - at);
        EXPECT_GE(size_t(m.header.messageLength), sizeof m.header + sizeof m.link);
        // The EXPECTs only record a failure, so the loop has to end by itself: a length of 0 would
        // never move on, and one too large would lead past the answer.
        if (m.header.messageLength < sizeof m.header + sizeof m.link || m.header.messageLength > answer.size() - at)
            break;
        const uint8_t* link = answer.data() + at + sizeof m.header;
        std::memcpy(&m.link, link, sizeof m.link);
        EXPECT_GE(size_t(m.link.length), sizeof m.link);
        EXPECT_LE(size_t(m.link.length), m.header.messageLength - sizeof m.header);
        // Name and address share the space that starts at data. For en0 with a MAC address that is
        // 3 + 6 = 9 bytes, which must fit in the link's own length.
        EXPECT_LE(offsetof(LinkLevelSocketAddress, data) + m.link.nameLength + m.link.addressLength,
                  size_t(m.link.length));
        // Points into the answer and not at the copy in m.link, which holds no more than the fixed
        // size of the struct.
        const auto* data = reinterpret_cast<const LinkLevelSocketAddress*>(link);
        m.name.assign(data->data, m.link.nameLength);
        const uint8_t* bytes = platform::linkLevelAddressBytes(data);
        m.address.assign(bytes, bytes + m.link.addressLength);
        at += m.header.messageLength;
        out.push_back(std::move(m));
    }
    return out;
}

TEST_F(DeviceTest, TheInterfaceListAnswerCarriesEachInterfaceWithItsLinkLevelAddress) {
    auto device = Device::create(folder());
    ASSERT_TRUE(device);
    // interfaceNameToIndex and systemControl look at the current device, so without this they
    // would not see the interfaces set below.
    Device::setCurrent(device);
    const HardwareAddress wifi = {0xa4, 0x2b, 0xb0, 0x11, 0x22, 0x33};
    device->updateFacts([&](DeviceFacts& f) {
        // Needed because the default version 7.0 would hide the address set here.
        f.hardwareAddressesHidden = false;
        // The last two values of an interface say whether it is loopback and whether it is up.
        // They come back as flags in the message headers checked below.
        f.networkInterfaces = {{"lo0", std::nullopt, "127.0.0.1", true, true},
                               {"en0", wifi, "192.168.1.20", false, true},
                               {"pdp_ip0", std::nullopt, "10.0.0.7", false, false}};
    });

    // The reader's road to the Wi-Fi MAC address: the index, then the
    // interface's own message.
    const unsigned en0 = platform::interfaceNameToIndex("en0");
    // Must hold before going on: an index of 0 would ask for the whole list instead of one
    // interface.
    ASSERT_EQ(en0, 2u);
    auto one = messages(ask(interfaceListName(en0)));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].header.type, platform::kRouteMessageInterfaceInfo);
    EXPECT_EQ(one[0].header.version, platform::kRouteMessageVersion);
    EXPECT_EQ(one[0].header.addresses, platform::kRouteAddressInterface);
    EXPECT_EQ(one[0].header.index, en0);
    EXPECT_EQ(one[0].link.family, platform::kAddressFamilyLink);
    EXPECT_EQ(one[0].link.type, platform::kInterfaceTypeEthernet);
    EXPECT_EQ(one[0].link.index, en0);
    EXPECT_EQ(one[0].name, "en0");
    // The copy below writes into an array of six bytes, so another size must stop the test first.
    ASSERT_EQ(one[0].address.size(), 6u);
    HardwareAddress read{};
    std::copy(one[0].address.begin(), one[0].address.end(), read.begin());
    EXPECT_EQ(platform::hardwareAddressString(read), "A4:2B:B0:11:22:33");

    // Index 0: every interface, in order, with its flags; no address for
    // interfaces without one.
    auto all = messages(ask(interfaceListName(0)));
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].name, "lo0");
    EXPECT_EQ(all[0].link.type, platform::kInterfaceTypeLoopback);
    EXPECT_TRUE(all[0].header.flags & platform::kInterfaceFlagLoopback);
    EXPECT_TRUE(all[0].address.empty());
    EXPECT_EQ(all[1].address, one[0].address);
    EXPECT_EQ(all[2].name, "pdp_ip0");
    EXPECT_FALSE(all[2].header.flags & platform::kInterfaceFlagUp);

    // From system version 7 on apps are answered the hidden address.
    device->updateFacts([](DeviceFacts& f) { f.hardwareAddressesHidden.reset(); });
    auto hidden = messages(ask(interfaceListName(en0)));
    ASSERT_EQ(hidden.size(), 1u);
    EXPECT_EQ(hidden[0].address, std::vector<uint8_t>(kHiddenHardwareAddress.begin(), kHiddenHardwareAddress.end()));

    // An index no interface has: an empty answer.
    EXPECT_TRUE(ask(interfaceListName(9)).empty());
    EXPECT_EQ(platform::interfaceNameToIndex("en9"), 0u);
}

TEST_F(DeviceTest, SystemControlRefusesWhatItCannotAnswerAndCanGiveAShortAnswer) {
    auto device = Device::create(folder());
    ASSERT_TRUE(device);
    Device::setCurrent(device);
    device->updateFacts([](DeviceFacts& f) { f.machine = "Phone7,1"; });

    const auto machine = ask({platform::kCtlHardware, platform::kHardwareMachine});
    // The 9 counts the eight characters and the terminating zero, which is part of the answer.
    EXPECT_EQ(std::string(machine.begin(), machine.end()), std::string("Phone7,1", 9));
    EXPECT_EQ(platform::machineName(), "Phone7,1");

    auto name = interfaceListName(platform::interfaceNameToIndex("en0"));
    size_t size = 0;
    // A name that is too short, unknown or one part too long is not found. The last row has a good
    // name but no place for the length, which is a different error.
    const struct {
        std::vector<int> name;
        bool withLength;
        int error;
    } refused[] = {
        {{platform::kCtlNet, platform::kAddressFamilyRoute, 0}, true, ENOENT},
        {{platform::kCtlHardware, 99}, true, ENOENT},
        {{platform::kCtlHardware, platform::kHardwareMachine, 0}, true, ENOENT},
        {name, false, EINVAL},
    };
    for (const auto& c : refused) {
        // A call that succeeds need not clear errno, so a value left from the previous row could
        // pass for this one's.
        errno = 0;
        EXPECT_EQ(platform::systemControl(c.name.data(), unsigned(c.name.size()), nullptr,
                                          c.withLength ? &size : nullptr),
                  -1);
        EXPECT_EQ(errno, c.error);
    }

    // A buffer too small gets what fits and fails.
    const auto whole = ask(name);
    // Makes sure that the buffer of 8 bytes below really is too small.
    ASSERT_GT(whole.size(), 8u);
    std::vector<uint8_t> small(8);
    size = small.size();
    errno = 0;
    EXPECT_EQ(platform::systemControl(name.data(), unsigned(name.size()), small.data(), &size), -1);
    EXPECT_EQ(errno, ENOMEM);
    // The size reports the bytes that were written, not the size that would have been needed.
    EXPECT_EQ(size, 8u);
    EXPECT_TRUE(std::equal(small.begin(), small.end(), whole.begin()));

    // A short answer: the message's own length tells the reader it is cut.
    device->updateFacts([](DeviceFacts& f) { f.interfaceListAnswerLength = sizeof(InterfaceMessageHeader) + 4; });
    const auto cut = ask(name);
    ASSERT_EQ(cut.size(), sizeof(InterfaceMessageHeader) + 4);
    InterfaceMessageHeader header{};
    std::memcpy(&header, cut.data(), sizeof header);
    EXPECT_GT(size_t(header.messageLength), cut.size());
}

TEST_F(DeviceTest, InterfaceAddressesListEachInterfaceLinkAndIPv4Address) {
    auto device = Device::create(folder());
    ASSERT_TRUE(device);
    Device::setCurrent(device);
    // With hiding off, the link entry of en0 can be compared with the device's real address.
    device->updateFacts([](DeviceFacts& f) { f.hardwareAddressesHidden = false; });

    // Is there a Wi-Fi address: en0, IPv4, not loopback.
    auto wifiAddress = [] {
        // The family has to be checked because en0 also has a link entry under the same name. Both
        // returns spell out the optional so that the lambda has a single return type.
        for (const auto& a : platform::interfaceAddresses())
            if (a.name == "en0" && a.family == platform::kAddressFamilyIPv4 &&
                !(a.flags & platform::kInterfaceFlagLoopback))
                return std::optional<std::string>(a.address);
        return std::optional<std::string>();
    };

    // The defaults: lo0, en0 and pdp_ip0, each with a link entry first.
    const auto list = platform::interfaceAddresses();
    // Three interfaces with a link and an IPv4 entry each make six, so en0's link entry is at
    // index 2.
    ASSERT_EQ(list.size(), 6u);
    EXPECT_EQ(list[0].name, "lo0");
    EXPECT_EQ(list[0].family, platform::kAddressFamilyLink);
    EXPECT_EQ(list[0].address, "");
    EXPECT_EQ(list[1].family, platform::kAddressFamilyIPv4);
    EXPECT_EQ(list[1].address, "127.0.0.1");
    EXPECT_TRUE(list[1].flags & platform::kInterfaceFlagLoopback);
    EXPECT_EQ(list[2].name, "en0");
    EXPECT_EQ(list[2].address, platform::hardwareAddressString(device->wifiHardwareAddress()));
    EXPECT_TRUE(wifiAddress());

    // Wi-Fi without an IPv4 address, then no Wi-Fi interface at all.
    device->updateFacts([](DeviceFacts& f) {
        f.networkInterfaces = {{"lo0", std::nullopt, "127.0.0.1", true, true},
                               {"en0", HardwareAddress{1, 2, 3, 4, 5, 6}, "", false, true}};
    });
    EXPECT_FALSE(wifiAddress());
    // An empty IPv4 address adds no entry: two for lo0 and one for en0's link make three.
    ASSERT_EQ(platform::interfaceAddresses().size(), 3u);
    EXPECT_EQ(platform::interfaceAddresses()[2].address, "01:02:03:04:05:06");
    device->updateFacts([](DeviceFacts& f) { f.networkInterfaces = {{"lo0", std::nullopt, "127.0.0.1", true, true}}; });
    EXPECT_FALSE(wifiAddress());
}

}  // namespace
