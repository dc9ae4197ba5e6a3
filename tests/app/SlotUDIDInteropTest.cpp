// The client carries two copies of the shared device-identifier scheme: the
// analytics SDK's and the Pigeon statistics client's. Both keep the app's
// copy under the same settings key and publish it on the same slots, so each
// must read what the other wrote, in the same app and across apps of the
// device, and both must come to the same answer from the same slots. Each
// copy works its identifier out in a process of its own (a forked child), as
// a new process of the app would: the test's own process never asks, so the
// copies' process-wide caches stay empty there.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "analytics/TLANSlotUDID.h"
#include "pigeon/stat/PGStatSlotUDID.h"
#include "platform/core/Clock.h"
#include "platform/core/KeyedArchive.h"
#include "platform/device/Pasteboard.h"
#include "platform/files/Bundle.h"
#include "platform/files/Sandbox.h"
#include "platform/files/UserDefaults.h"
#include "tests/support/AppOnDevice.h"
#include "tests/support/ForkedChild.h"
#include "tests/support/SlotUDIDCases.h"

namespace {

using platform::Pasteboard;
using platform::Value;
using namespace testsupport::slotudid;

// Both copies keep the app's dictionary and the slots under the same names.
struct SharedNames {
    static constexpr const char* kKey = "SlotUDID";
};
using Slots = Board<SharedNames>;

// One copy of the scheme, as the tests drive it.
struct Scheme {
    const char* name;
    std::function<std::string(platform::Error*)> valueWithError;
    std::function<void(bool)> setOptOut;
    std::function<void(const Dict&, const std::shared_ptr<Pasteboard>&)> setDict;
    std::function<Dict(const std::shared_ptr<Pasteboard>&)> getDict;
};

const Scheme kAnalytics{
    "analytics", [](platform::Error* e) { return analytics::TLANSlotUDID::valueWithError(e); },
    [](bool o) { analytics::TLANSlotUDID::setOptOut(o); },
    [](const Dict& d, const std::shared_ptr<Pasteboard>& b) { analytics::TLANSlotUDID::_setDict(d, b); },
    [](const std::shared_ptr<Pasteboard>& b) { return analytics::TLANSlotUDID::_getDictFromPasteboard(b); }};
const Scheme kPigeon{
    "pigeon", [](platform::Error* e) { return pigeon::PGStatSlotUDID::valueWithError(e); },
    [](bool o) { pigeon::PGStatSlotUDID::setOptOut(o); },
    [](const Dict& d, const std::shared_ptr<Pasteboard>& b) { pigeon::PGStatSlotUDID::_setDict(d, b); },
    [](const std::shared_ptr<Pasteboard>& b) { return pigeon::PGStatSlotUDID::_getDictFromPasteboard(b); }};

// What one process's request for the identifier answered.
struct Answer {
    std::string udid;
    int64_t code = -1;
};

class SlotUDIDInteropTest : public ::testing::Test, protected Slots {
protected:
    void SetUp() override { platform::Clock::setCurrent(clock); }
    void TearDown() override {
        platform::UserDefaults::resetStandardUserDefaults();
        platform::Clock::setCurrent(nullptr);
    }

    // Runs a new process of an app: this app, or another app of the device
    // (its own sandbox) when identifier is given. It first sets the opt-out
    // when asked to, then asks the copy for the identifier. The settings are
    // read afresh on both sides.
    std::optional<Answer> runProcess(const Scheme& scheme, std::optional<bool> optOut = std::nullopt,
                                     const std::string& identifier = {}) {
        const std::string out = (app.folder() / ("answer-" + std::to_string(++processes))).string();
        platform::UserDefaults::resetStandardUserDefaults();
        const pid_t child = testsupport::forkChild([&] {
            if (!identifier.empty()) {
                auto sandbox = platform::Sandbox::create((app.folder() / identifier).string());
                if (!sandbox || !platform::Bundle::writeAppBundle(sandbox->bundlePath(),
                                                                  testsupport::appBundleInfo(identifier, {})))
                    return 2;
                platform::Sandbox::setCurrent(sandbox);
            }
            if (optOut) scheme.setOptOut(*optOut);
            platform::Error error;
            const std::string udid = scheme.valueWithError(&error);
            platform::UserDefaults::resetStandardUserDefaults();
            std::ofstream(out) << udid << ' ' << error.code;
            return 0;
        });
        const bool ended = testsupport::waitChild(child) == 0;
        platform::UserDefaults::resetStandardUserDefaults();
        Answer answer;
        if (!ended || !(std::ifstream(out) >> answer.udid >> answer.code)) return std::nullopt;
        return answer;
    }

    // Empties the device's slots and this app's dictionary.
    static void clearDevice() {
        for (const auto& name : slotNames()) Pasteboard::removePasteboardWithName(name);
        auto defaults = platform::UserDefaults::standardUserDefaults();
        defaults->removeObjectForKey("SlotUDID");
        defaults->removeObjectForKey("SlotUDID_appUID");
        defaults->synchronize();
    }

    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(kNow);
    testsupport::AppOnDevice app{"com.tovaran.seller", {}};
    int processes = 0;
};

// Within the app: whichever copy asks first makes the identifier, and the
// other answers it from the shared dictionary without taking a slot of its own.
TEST_F(SlotUDIDInteropTest, OneAppOneIdentifierWhicheverCopyAsksFirst) {
    for (const auto& [first, second] : {std::pair{&kAnalytics, &kPigeon}, std::pair{&kPigeon, &kAnalytics}}) {
        SCOPED_TRACE(std::string(first->name) + " first");
        clearDevice();

        const auto made = runProcess(*first);
        ASSERT_TRUE(made);
        ASSERT_TRUE(isIdentifier(made->udid)) << made->udid;
        EXPECT_EQ(made->code, 0);
        const auto dict = stored();
        ASSERT_TRUE(dict);

        const auto answered = runProcess(*second);
        ASSERT_TRUE(answered);
        EXPECT_EQ(answered->udid, made->udid);
        EXPECT_EQ(answered->code, 0);
        EXPECT_EQ(stored(), dict) << "the dictionary is kept as the first copy made it";
        EXPECT_EQ(slotNames(), std::vector<std::string>{slotName(0)}) << "one slot for the app";
        EXPECT_EQ(slotDict(0), dict);

        // The opt-out is the app's, whichever copy records it.
        const auto optedOut = runProcess(*second, true);
        ASSERT_TRUE(optedOut);
        EXPECT_EQ(optedOut->udid, kZeros);
        EXPECT_EQ(optedOut->code, 1);
        const auto seen = runProcess(*first);
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->udid, kZeros);
        EXPECT_EQ(seen->code, 1);
        const auto optedIn = runProcess(*first, false);
        ASSERT_TRUE(optedIn);
        EXPECT_EQ(optedIn->udid, made->udid);
        const auto back = runProcess(*second);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->udid, made->udid);
        EXPECT_EQ(back->code, 0);
    }
}

// Across apps: an app whose copy is one scheme hands its identifier through
// the slots to an app whose copy is the other.
TEST_F(SlotUDIDInteropTest, AppsOnOneDeviceShareTheIdentifierAcrossCopies) {
    for (const auto& [theirs, mine] : {std::pair{&kAnalytics, &kPigeon}, std::pair{&kPigeon, &kAnalytics}}) {
        SCOPED_TRACE(std::string("the other app runs ") + theirs->name);
        clearDevice();

        const auto other = runProcess(*theirs, std::nullopt, std::string("com.rookery.") + theirs->name);
        ASSERT_TRUE(other);
        ASSERT_TRUE(isIdentifier(other->udid)) << other->udid;
        EXPECT_FALSE(stored()) << "the other app keeps its copy in its own settings";

        const auto answer = runProcess(*mine);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->udid, other->udid);
        EXPECT_EQ(answer->code, 0);
        auto dict = stored();
        ASSERT_TRUE(dict);
        EXPECT_EQ(text(*dict, "SlotUDID"), other->udid);
        EXPECT_EQ(text(*dict, "SlotUDID_slot"), slotName(1));
        EXPECT_EQ(slotDict(1), dict);
        auto theirSlot = slotDict(0);
        ASSERT_TRUE(theirSlot);
        EXPECT_EQ(text(*theirSlot, "SlotUDID"), other->udid);
        EXPECT_NE(text(*theirSlot, "SlotUDID_appUID"), text(*dict, "SlotUDID_appUID"));
    }
}

// From the same slots and the same kept dictionary, both copies answer the
// same identifier with the same code, keep the same dictionary and take the
// same slot.
TEST_F(SlotUDIDInteropTest, BothCopiesComeToTheSameAnswer) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, Dict>> slots;
        std::optional<Dict> storedBefore;
    };
    const auto copy = [](const std::string& udid, const char* appUID) {
        return Dict{{"SlotUDID", Value(udid)}, {"SlotUDID_appUID", Value(appUID)}};
    };
    const std::vector<Case> cases = {
        {"A on three slots beats B on one",
         {{0, copy(kB, "1")}, {1, copy(kA, "2")}, {2, copy(kA, "3")}, {3, copy(kA, "4")}},
         std::nullopt},
        {"a tie goes to the identifier seen first", {{0, copy(kB, "1")}, {1, copy(kA, "2")}}, std::nullopt},
        {"a tie in the other order", {{0, copy(kA, "1")}, {1, copy(kB, "2")}}, std::nullopt},
        {"gaps and items without an identifier",
         {{1, copy(kA, "1")}, {2, Dict{{"SlotUDID_appUID", Value("2")}}}, {4, copy(kB, "3")}, {5, copy(kB, "4")}},
         std::nullopt},
        {"stored identifier differs from the slots", {{0, copy(kA, "1")}},
         Dict{{"SlotUDID", Value(kX)}, {"SlotUDID_slot", Value(slotName(7))}}},
        {"stored dictionary without its slot", {{0, copy(kA, "1")}}, Dict{{"SlotUDID", Value(kA)}}},
        {"stored dictionary without identifier", {{0, copy(kA, "1")}, {1, copy(kB, "2")}, {2, copy(kB, "3")}},
         Dict{{"SlotUDID_appUID", Value("F00D")}, {"extra", Value(5)}}},
        {"the app's own slot, opted out there",
         {{0, copy(kA, "1")},
          {3, Dict{{"SlotUDID", Value(kX)}, {"SlotUDID_appUID", Value("THIS-APP")}, {"SlotUDID_optOutTS", Value(kNow)}}}},
         Dict{{"SlotUDID", Value(kX)}, {"SlotUDID_optOutTS", Value(kNow)}}},
        {"the app's own slot, opted in there", {{0, copy(kA, "1")}, {3, copy(kX, "THIS-APP")}},
         Dict{{"SlotUDID", Value(kX)}, {"SlotUDID_optOutTS", Value(kNow)}}},
    };
    struct Outcome {
        Answer answer;
        std::optional<Dict> kept;
        std::vector<std::pair<std::string, std::optional<Dict>>> slots;
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // Both copies write the same bytes (SlotItemsReadTheSameInBothCopies):
        // the cases take turns.
        for (const Scheme* writer : {i % 2 ? &kPigeon : &kAnalytics}) {
            SCOPED_TRACE(std::string(c.name) + ", slots written by " + writer->name);
            std::vector<Outcome> outcomes;
            for (const Scheme* reader : {&kAnalytics, &kPigeon}) {
                clearDevice();
                auto defaults = platform::UserDefaults::standardUserDefaults();
                defaults->setObject(Value("THIS-APP"), "SlotUDID_appUID");
                if (c.storedBefore) defaults->setObject(Value(*c.storedBefore), "SlotUDID");
                defaults->synchronize();
                for (const auto& [n, dict] : c.slots) {
                    auto board = Pasteboard::pasteboardWithName(slotName(n), true);
                    board->setPersistent(true);
                    writer->setDict(dict, board);
                }

                const auto answer = runProcess(*reader);
                ASSERT_TRUE(answer) << reader->name;
                Outcome o{*answer, stored(), {}};
                for (const auto& name : slotNames())
                    o.slots.emplace_back(name, slotDict(std::stoi(name.substr(name.rfind('.') + 1))));
                outcomes.push_back(std::move(o));
            }
            EXPECT_TRUE(isIdentifier(outcomes[0].answer.udid)) << outcomes[0].answer.udid;
            EXPECT_EQ(outcomes[0].answer.udid, outcomes[1].answer.udid);
            EXPECT_EQ(outcomes[0].answer.code, outcomes[1].answer.code);
            EXPECT_EQ(outcomes[0].kept, outcomes[1].kept);
            EXPECT_EQ(outcomes[0].slots, outcomes[1].slots);
        }
    }
}

// Each copy's slot item reads back in the other as the same dictionary, and
// both write the same bytes.
TEST_F(SlotUDIDInteropTest, SlotItemsReadTheSameInBothCopies) {
    const Dict dict{{"SlotUDID", Value(kA)},
                    {"SlotUDID_appUID", Value("THIS-APP")},
                    {"SlotUDID_createdTS", Value(kNow)},
                    {"SlotUDID_slot", Value(slotName(0))},
                    {"SlotUDID_optOutTS", Value(kNow.addingTimeInterval(5))}};
    auto board = Pasteboard::pasteboardWithName(slotName(0), true);
    kAnalytics.setDict(dict, board);
    const auto fromAnalytics = board->dataForPasteboardType("org.SlotUDID");
    EXPECT_EQ(kPigeon.getDict(board), dict);
    kPigeon.setDict(dict, board);
    const auto fromPigeon = board->dataForPasteboardType("org.SlotUDID");
    EXPECT_EQ(kAnalytics.getDict(board), dict);
    ASSERT_TRUE(fromAnalytics && fromPigeon);
    EXPECT_EQ(*fromAnalytics, *fromPigeon);
}

}  // namespace
