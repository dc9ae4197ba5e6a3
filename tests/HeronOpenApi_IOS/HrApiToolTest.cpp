/*
 * Exercises the static helpers of HrApiTool, and the delayed-call functions beside it, against a
 * simulated app and device. Most cases drive a table through one call and name the row in a trace.
 * Cases that depend on app state set it first, through useBundle for the Info.plist or updateFacts
 * for the device, and then expect the next call to see the new state. The counter test uses a
 * suite of its own without the fixture, because its expected numbers hold only for a counter
 * nobody has touched. Window and controller cases read frames and presentations back from live
 * platform objects.
 */
#include "HeronOpenApi_IOS/Common/HrApiTool.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "platform/core/Text.h"
#include "platform/device/Application.h"
#include "platform/device/Device.h"
#include "platform/files/Sandbox.h"
#include "platform/ui/View.h"
#include "platform/ui/ViewController.h"
#include "tests/support/AppOnDevice.h"
#include "tests/support/TestSupport.h"

using namespace otter;

using platform::Rect;
using platform::Value;

namespace {

// Googletest builds a new fixture object for each test, so the app and the bundle number start
// over every time. A test that never calls useBundle runs with what AppOnDevice set up.
class HrApiToolTest : public ::testing::Test {
protected:
    // Makes the current app's bundle from the standard one with these
    // Info.plist entries and bundle files.
    void useBundle(Value::Dictionary extraKeys, std::map<std::string, platform::Data> resources = {},
                   bool withURLTypes = true) {
        // Starts from two declared schemes. Passing withURLTypes as false drops both, which leaves
        // a case free to supply its own CFBundleURLTypes through extraKeys, or none.
        auto info = testsupport::appBundleInfo("com.tovaran.seller", {"heron1187430265", "OT46C6BF79"});
        if (!withURLTypes) info.urlTypes.clear();
        info.extraKeys = std::move(extraKeys);
        info.resources = std::move(resources);
        // The running number gives each call its own folder (app0, app1 and so on), so a test can
        // switch bundles several times without writing into an earlier one.
        auto sandbox = platform::Sandbox::create((app.folder() / ("app" + std::to_string(bundles_++))).string());
        // ASSERT macros return from the enclosing function, hence the void return type. On failure
        // only useBundle ends, and the sandbox that was current stays so.
        ASSERT_TRUE(sandbox);
        ASSERT_TRUE(platform::Bundle::writeAppBundle(sandbox->bundlePath(), info));
        // Comes last, so the new sandbox becomes current only once its bundle has been written.
        platform::Sandbox::setCurrent(sandbox);
    }

    testsupport::AppOnDevice app{"com.tovaran.seller", {"heron1187430265"}};
    int bundles_ = 0;
};

// The sequence counter is process-wide from the program's start, with no way
// back: each case of this suite runs in a process of its own, so it sees the
// counter untouched.
TOVARAN_EACH_CASE_APART(HrApiToolSeqTest);

// Three calls on one thread pin the start of the count, then eight threads take 500 numbers each.
// A lost update would hand out a number twice and shrink the set below 4000.
TEST(HrApiToolSeqTest, SeqCountsFromOneAndIncrementsAtomicallyAcrossThreads) {
    EXPECT_EQ(HrApiTool::seq(), "1");
    EXPECT_EQ(HrApiTool::seq(), "2");
    EXPECT_EQ(HrApiTool::seq(), "3");

    constexpr int kThreads = 8, kCalls = 500;
    // Sized before the threads start and not resized afterwards. Each thread appends only to its
    // own inner vector, so the recording needs no lock.
    std::vector<std::vector<std::string>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&seen, t] {
            for (int i = 0; i < kCalls; ++i) seen[t].push_back(HrApiTool::seq());
        });
    // The joins must come before the reading below, since they are what makes the threads' writes
    // visible here.
    for (auto& thread : threads) thread.join();
    // Holds numbers rather than text, so that first and last are numeric: as strings, "10" would
    // sort before "4".
    std::set<uint64_t> numbers;
    for (const auto& values : seen)
        for (const auto& value : values) numbers.insert(std::stoull(value));
    // Every number from 4 on handed out exactly once.
    ASSERT_EQ(numbers.size(), size_t(kThreads * kCalls));
    // With 4000 distinct values, a smallest of 4 and a largest of 3 + 8 * 500 = 4003 leave no room
    // for a gap.
    EXPECT_EQ(*numbers.begin(), 4u);
    EXPECT_EQ(*numbers.rbegin(), uint64_t(3 + kThreads * kCalls));
}

TEST_F(HrApiToolTest, GetURLWithParamEscapesValuesOnly) {
    // The expected texts are whole URLs, so they pin the separators along with the escapes: '?'
    // before the first pair, '&' before the next. No result is expected only when the base is
    // absent; a base without parameters comes back with no '?' added. Escapes are per UTF-8 byte,
    // so U+2019 becomes the three groups %E2%80%99.
    const struct {
        const char* name;
        std::optional<std::string> base;
        Value::Dictionary params;
        std::optional<std::string> expected;
    } cases[] = {
        {"no base", std::nullopt, {{"a", "1"}}, std::nullopt},
        {"no parameters", "http://h/p", {}, "http://h/p"},
        {"two keys", "http://h/p", {{"a", "1"}, {"b", "2"}}, "http://h/p?a=1&b=2"},
        {"blank and ampersand in a value", "http://h/", {{"q", "a b&c"}}, "http://h/?q=a%20b%26c"},
        {"blank in a key stays", "http://h/", {{"my key", "v"}}, "http://h/?my key=v"},
        {"typographic apostrophe escaped, ASCII one not", "http://h/", {{"q", "it\u2019s it's"}},
         "http://h/?q=it%E2%80%99s%20it's"},
        {"at sign passes", "http://h/", {{"mail", "a@b.c"}}, "http://h/?mail=a@b.c"},
        {"reserved characters", "http://h/", {{"q", "!*();:&=+$,/?%#[]"}},
         "http://h/?q=%21%2A%28%29%3B%3A%26%3D%2B%24%2C%2F%3F%25%23%5B%5D"},
        {"unreserved characters pass", "http://h/", {{"q", "Az09-_.~"}}, "http://h/?q=Az09-_.~"},
        {"non-ASCII in UTF-8", "http://h/", {{"q", "卖"}}, "http://h/?q=%E5%8D%96"},
        {"a query in the base gets a second one", "http://h/?x=1", {{"a", "1"}}, "http://h/?x=1?a=1"},
        {"a value that is not text adds nothing", "http://h/", {{"n", int64_t(5)}, {"s", "t"}}, "http://h/?n=&s=t"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(HrApiTool::GetURLWithParam(c.base, c.params), c.expected);
    }
}

TEST_F(HrApiToolTest, DeclaredSchemesComeFromTheInfoPlist) {
    // The first two entries are malformed, and the third lists a number ahead of the scheme.
    // Finding heron1187430265 therefore requires the search to step over each of these instead of
    // giving up.
    const Value urlTypes = Value::array({
        Value("not a dictionary"),
        Value(Value::Dictionary{{"CFBundleURLSchemes", "heronX"}}),  // not an array
        Value(Value::Dictionary{{"CFBundleURLSchemes", Value::array({Value(int64_t(1)), Value("heron1187430265")})}}),
    });
    const struct {
        const char* name;
        std::optional<Value> types;
        std::optional<std::string> scheme;
        // The "heron1" row is a prefix of a listed scheme and still expects false, so the
        // comparison has to cover the whole text.
        bool expected;
    } cases[] = {
        {"listed after odd entries", urlTypes, "heron1187430265", true},
        {"case matters", urlTypes, "HERON1187430265", false},
        {"a scheme that is not in an array", urlTypes, "heronX", false},
        {"not listed", urlTypes, "heron1", false},
        {"no scheme", urlTypes, std::nullopt, false},
        {"no URL types", std::nullopt, "heron1187430265", false},
        {"URL types as a dictionary", Value(Value::Dictionary{{"CFBundleURLSchemes", Value::array({"heron1187430265"})}}),
         "heron1187430265", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Value::Dictionary extra;
        if (c.types) extra["CFBundleURLTypes"] = *c.types;
        // The standard schemes must be off here: they include heron1187430265, which the rows
        // without usable URL types expect not to be found.
        useBundle(extra, {}, false);
        EXPECT_EQ(HrApiTool::isRegistSchemeInfoPlistFile(c.scheme), c.expected);
    }
}

TEST_F(HrApiToolTest, AppDefinedResourcesAndDisplayName) {
    useBundle({{"heronSDKResource", Value::Dictionary{{"bundle", "Res"}}}, {"CFBundleDisplayName", "卖家"}},
              {{"en.lproj/InfoPlist.strings", platform::dataFromString("\"CFBundleDisplayName\" = \"Seller\";")}});
    EXPECT_EQ(HrApiTool::getAppDefinePath(), (Value::Dictionary{{"bundle", "Res"}}));
    EXPECT_EQ(HrApiTool::getAppDisplayName(), "Seller") << "the localized name first";

    // This bundle carries no strings file, so the display name falls back to the Info.plist entry.
    // The bundle after it lacks that entry too and falls through to the last choice.
    useBundle({{"heronSDKResource", "Res"}, {"CFBundleDisplayName", "卖家"}});
    EXPECT_EQ(HrApiTool::getAppDefinePath(), std::nullopt) << "not a dictionary";
    EXPECT_EQ(HrApiTool::getAppDisplayName(), "卖家");

    useBundle({});
    EXPECT_EQ(HrApiTool::getAppDefinePath(), std::nullopt);
    EXPECT_EQ(HrApiTool::getAppDisplayName(), "App") << "the bundle name last";
}

TEST_F(HrApiToolTest, SDKInfoDescribesTheSDKAndTheDevice) {
    app.device()->updateFacts([](platform::DeviceFacts& f) {
        f.systemVersion = "8.1.2";
        f.machine = "Phone7,2";
    });
    // status_os keeps the full version text while status_version holds only the part before the
    // first dot, "8" from "8.1.2".
    EXPECT_EQ(HrApiTool::SDKInfo(), (Value::Dictionary{{"sdkv", "2.9"},
                                                       {"sdkp", "i"},
                                                       {"status_os", "8.1.2"},
                                                       {"status_machine", "Phone7,2"},
                                                       {"status_version", "8"}}));
    EXPECT_EQ(HrApiTool::systemVersionString(), "8.1.2");
    // The expected value is a float widened to double, about 8.10000038. Comparing with the double
    // 8.1 would fail, as the two differ by far more than the few units in the last place this
    // macro allows.
    EXPECT_DOUBLE_EQ(HrApiTool::systemVersion(), double(8.1f));

    // A device that names no machine.
    app.device()->updateFacts([](platform::DeviceFacts& f) { f.machine.clear(); });
    EXPECT_EQ(HrApiTool::HROSDKdeviceMachine(app.device()), "i386");
    // The same call gave "Phone7,2" above, so the machine name has to be read afresh rather than
    // kept from the first call.
    EXPECT_EQ(HrApiTool::SDKInfo().at("status_machine"), Value("i386"));
}

TEST_F(HrApiToolTest, MD5HexDigest) {
    // Absent text and empty text are distinct: the first has no digest, the second has the digest
    // of zero bytes. The row with a zero byte passes its length, 7, because building the string
    // from the bare literal would already cut it at "abc".
    const struct {
        std::optional<std::string> text;
        std::optional<std::string> digest;
    } cases[] = {
        {std::nullopt, std::nullopt},
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"卖家", "71fda4eecaa5e98059bf384a4543eb98"},
        // The digest stops at a zero byte, as for a C string.
        {std::string("abc\0def", 7), "900150983cd24fb0d6963f7d28e17f72"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.value_or("(null)"));
        EXPECT_EQ(HrApiTool::md5(c.text), c.digest);
    }
}

TEST_F(HrApiToolTest, TokenScrambleRoundTrips) {
    // Each hex pair is a token character XORed with the key character at the same place, the key
    // starting over when it runs out. With key "k3y", '0' gives 30 ^ 6b = 5b, '1' gives 31 ^ 33 =
    // 02, and '3' meets 'k' again: 33 ^ 6b = 58.
    const struct {
        std::string token;
        std::string key;
        std::string hex;
    } cases[] = {
        {"AB", "\x01", "4043"},
        {"a", "a", "00"},               // a zero value is two digits
        {"b", "c", "01"},               // below 16: a leading zero
        {"", "key", ""},
        {"0123456789ABCDEF", "k3y", "5b024b58074c"},  // the key repeats
        {"caf\u00e9 \u00ff", "\u00e9", ""},            // Latin-1 characters survive
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        const auto hex = HrApiTool::encryAccessToken(c.token, c.key);
        ASSERT_TRUE(hex);
        // hex is compared as a prefix, so a long token needs only its first digits listed. An
        // empty hex skips this check and leaves the row to the length and round-trip checks.
        if (!c.hex.empty()) EXPECT_EQ(hex->substr(0, c.hex.size()), c.hex);
        // Counted in UTF-16 units, not bytes: the accented token has 6 units in 8 UTF-8 bytes and
        // must give 12 digits.
        EXPECT_EQ(platform::utf16Length(*hex), 2 * platform::utf16Length(c.token));
        EXPECT_EQ(HrApiTool::decodeAccessToken(hex, c.key), c.token);
    }
    // Upper-case digits read as well.
    EXPECT_EQ(HrApiTool::decodeAccessToken("4043", "\x01"), "AB");
    // The key is a zero character followed by 'x', built this way because a literal would end at
    // the zero. 4A ^ 00 is 'J' and 4b ^ 78 is 33, the character '3', so the zero counts as a key
    // character.
    EXPECT_EQ(HrApiTool::decodeAccessToken("4A4b", std::string(1, '\0') + "x"), "J3");
}

// Missing text, an empty key and an odd number of digits give no result, whereas empty text with a
// usable key is valid and decodes to empty text.
TEST_F(HrApiToolTest, TokenScrambleRefusesBadInput) {
    EXPECT_EQ(HrApiTool::encryAccessToken(std::nullopt, "k"), std::nullopt);
    EXPECT_EQ(HrApiTool::encryAccessToken("token", ""), std::nullopt);
    EXPECT_EQ(HrApiTool::decodeAccessToken(std::nullopt, "k"), std::nullopt);
    EXPECT_EQ(HrApiTool::decodeAccessToken("0a", ""), std::nullopt);
    EXPECT_EQ(HrApiTool::decodeAccessToken("0a1", "k"), std::nullopt) << "odd length";
    EXPECT_EQ(HrApiTool::decodeAccessToken("", "k"), "");

    // Two digits combine as high * 16 + low, so "a0" is 10 * 16 + 0 = 160. Text of any other
    // length gives 0, the same value as "00", so the number alone does not tell the two apart.
    const struct {
        const char* text;
        int32_t value;
    } pairs[] = {
        {"00", 0}, {"0f", 15}, {"ff", 255}, {"FF", 255}, {"a0", 160},
        {"f", 0}, {"fff", 0}, {"", 0},
        // Two UTF-16 units though six bytes; other characters give
        // meaningless nibbles, not an error.
        {"中文", 0x60},
    };
    for (const auto& p : pairs) {
        SCOPED_TRACE(p.text);
        EXPECT_EQ(HrApiTool::NSString16toNSNumber(p.text), p.value);
    }
}

TEST_F(HrApiToolTest, RandomStringsAreShortEvenRunsOfHexDigits) {
    std::set<size_t> lengths;
    for (int i = 0; i < 400; ++i) {
        const std::string text = HrApiTool::random16Str();
        ASSERT_GE(text.size(), 2u);
        ASSERT_LE(text.size(), 16u);
        ASSERT_EQ(text.size() % 2, 0u);
        ASSERT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
        lengths.insert(text.size());
    }
    // Even lengths from 2 to 16 allow eight values, and at least five of them must turn up in 400
    // draws.
    EXPECT_GT(lengths.size(), 4u) << "the length varies";
}

// A window that describes itself as one of the system's own.
class ToolSystemWindow : public platform::Window {
public:
    ToolSystemWindow(const Rect& frame, std::string prefix) : Window(frame), prefix_(std::move(prefix)) {}
    // Only this text sets the window apart from an ordinary one, so it must be what keeps the
    // window in place. The frame in the text is fixed and does not follow the real one.
    std::string description() const override { return prefix_ + ": 0x1; frame = (0 0; 320 480)>"; }

private:
    std::string prefix_;
};

TEST_F(HrApiToolTest, WindowMovesLeaveSystemAndExceptedWindowsAlone) {
    const Rect home{0, 0, 320, 480};
    auto main = std::make_shared<platform::Window>(home);
    auto other = std::make_shared<platform::Window>(Rect{10, 20, 100, 50});
    auto sdk = std::make_shared<platform::Window>(home);
    std::vector<std::shared_ptr<platform::Window>> system = {
        std::make_shared<ToolSystemWindow>(home, "<UITextEffectsWindow"),
        std::make_shared<ToolSystemWindow>(home, "<_UIAlertNormalizingOverlayWindow"),
        std::make_shared<ToolSystemWindow>(home, "<_UIAlertOverlayWindow"),
    };
    main->makeKeyAndVisible();
    other->setHidden(false);
    for (auto& w : system) w->setHidden(false);
    sdk->setHidden(false);

    // Each window that moves goes right by its own width: main from 0 to 320, other from 10 to
    // 110. The system windows start at home too, so a wrong move would show as x = 320.
    HrApiTool::MoveAllWindowOutOfScreen({sdk}, false);
    EXPECT_EQ(main->frame(), (Rect{320, 0, 320, 480}));
    EXPECT_EQ(other->frame(), (Rect{110, 20, 100, 50}));
    EXPECT_EQ(sdk->frame(), home);
    for (auto& w : system) EXPECT_EQ(w->frame(), home) << w->description();

    // Emptied first, so that the 0.3 second animation found below can only come from the move
    // back.
    platform::View::clearRecordedAnimations();
    HrApiTool::MoveAllWindowIntoScreen({sdk}, true);
    // Read straight after the animated call, without running the loop: the frame already holds its
    // end value while the animation is merely recorded.
    EXPECT_EQ(main->frame(), home);
    EXPECT_EQ(other->frame(), (Rect{10, 20, 100, 50}));
    const auto animations = platform::View::recordedAnimations();
    ASSERT_FALSE(animations.empty());
    EXPECT_DOUBLE_EQ(animations.back().duration, 0.3);
    for (auto& w : system) EXPECT_EQ(w->frame(), home);
}

TEST_F(HrApiToolTest, FrameMovesAndAnimationIds) {
    auto view = std::make_shared<platform::View>(Rect{5, 6, 100, 40});
    // Out means x plus the width, 5 + 100 = 105; zero means x minus the width, 5 - 100 = -95. The
    // call only computes: the view is still at 5, 6 when checked further down.
    EXPECT_EQ(HrApiTool::calcFrameByOrientation(1, view), (Rect{105, 6, 100, 40}));
    EXPECT_EQ(HrApiTool::calcFrameByOrientation(-3, view), (Rect{105, 6, 100, 40})) << "any non-zero is out";
    EXPECT_EQ(HrApiTool::calcFrameByOrientation(0, view), (Rect{-95, 6, 100, 40}));
    EXPECT_EQ(HrApiTool::calcFrameByOrientation(1, nullptr), Rect::zero());

    HrApiTool::MoveWindowAnimation(view, 1, Rect{0, 0, 1, 1}, 0.3, "move", nullptr);
    EXPECT_EQ(view->frame(), (Rect{5, 6, 100, 40})) << "only animation id 0 moves";
    HrApiTool::MoveWindowAnimation(view, 0, Rect{0, 0, 1, 1}, 0.3, "move", nullptr);
    EXPECT_EQ(view->frame(), (Rect{0, 0, 1, 1}));
    EXPECT_EQ(platform::View::recordedAnimations().back().name, "move");
}

TEST_F(HrApiToolTest, TopViewControllerFollowsPresentations) {
    EXPECT_EQ(HrApiTool::topViewController(nullptr), nullptr);
    auto window = std::make_shared<platform::Window>(Rect{0, 0, 320, 480});
    auto root = std::make_shared<platform::ViewController>();
    window->setRootViewController(root);
    window->makeKeyAndVisible();
    EXPECT_EQ(HrApiTool::topViewController(root), root);

    auto first = std::make_shared<platform::ViewController>();
    auto second = std::make_shared<platform::ViewController>();
    auto navigation = std::make_shared<platform::NavigationController>(first);
    navigation->pushViewController(second, false);
    root->presentViewController(navigation, false);
    // The run loop is given time until the presentation is registered; asking for the top
    // controller sooner could still find the old state.
    ASSERT_TRUE(testsupport::runUntil([&] { return root->presentedViewController() == navigation; }));
    EXPECT_EQ(HrApiTool::topViewController(root), second) << "the last of a presented navigation stack";

    auto modal = std::make_shared<platform::ViewController>();
    second->presentViewController(modal, false);
    // second presents, yet the wait looks at navigation, the container that ends up holding the
    // presentation. The search then goes from root to navigation and on to modal, ahead of the top
    // of the stack.
    ASSERT_TRUE(testsupport::runUntil([&] { return navigation->presentedViewController() == modal; }));
    EXPECT_EQ(HrApiTool::topViewController(root), modal);
}

TEST_F(HrApiToolTest, PerformBlockRunsOnTheRunLoopLater) {
    int calls = 0;
    performBlock([&] { ++calls; }, 0.01);
    EXPECT_EQ(calls, 0) << "not at once";
    // The closure refers to the local counter, so the test has to wait for it to run before that
    // variable goes out of scope.
    ASSERT_TRUE(testsupport::runUntil([&] { return calls == 1; }));
    fireBlockAfterDelay(nullptr);  // an empty closure is no call
}

}  // namespace
