// The client program's console without a terminal: commands come from a
// pipe, every command answers, the end of the input quits, a share reaches
// the device's Pigeon app, and a kept device remembers the seller for the
// next run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/Subprocess.h"
#include "tests/support/TestSupport.h"

#ifndef TOVARAN_PROGRAM
#error "TOVARAN_PROGRAM names the built client program"
#endif

using testsupport::runProcess;

namespace {

constexpr auto kTimeout = std::chrono::seconds(90);

TEST(ConsoleTest, PipedCommandsAreAnsweredUntilQuitOrEndOfInput) {
    struct Case {
        const char* name;
        const char* input;
        std::vector<std::string> expected;
        std::vector<std::string> absent;
    } cases[] = {
        {"tiles then quit",
         "tiles\nquit\n",
         {"screen  EntranceViewController", "tovaran> tiles", "1  sign in", "2  invite code", "tovaran> quit", "bye"},
         {"error"}},
        {"mistakes, then the end of the input",
         "bogus\ntap 9\nbar left\njs 1+1\nalert 0",
         {"error: unknown command 'bogus'", "error: the entrance's buttons are 1-2", "error: the bar is hidden",
          "error: the top screen shows no page", "error: no alert or action sheet is visible", "bye"},
         {}},
        {"a share to Pigeon friends from the orders page",
         "tap 1\njs signIn('13800000001','tovaran1')\ntap 2\nshare\ntarget 1\npigeon\ntargets\n",
         {"share   \"分享到\": 1 鸽信好友, 2 鸽友圈", "  1  鸽信好友", "tap 鸽信好友",
          "opened pigeon://app/lo4q2j49i6z03r5b22/sendreq/? in com.pigeon.app", "the Pigeon app answered 0",
          "scene        0", "browseShopProducts.html?way=1", "thumbnail    ",
          "tovaran> targets\n  error: no share panel is visible", "bye"},
         {"error: the", "error: share"}},
        {"a share to Finch through the Finch app, then through the SDK's share page",
         "tap 1\njs signIn('13800000001','tovaran1')\ntap 2\nshare\ntarget 5\nfinch remove\nshare\ntarget 5\n",
         {"tap 鸟舍雀博\n  the Finch app answered status 0 and opened fn3920175846://response?id=",
          "the client's Finch token finch-access-token, user id finch-user",
          "tap 鸟舍雀博\n  the SDK's share page opened over the client\n  the client took fn3920175846://response?id=",
          "the client's Finch token 2.00FnShar3Tok3nAbCdEf012345, user id 5820000001", "bye"},
         {"error: "}},
        {"the Finch app's modes, removed and installed again",
         "finch\nfinch cancel\nfinch remove\nfinch\nfinch install\nfinch bogus\n",
         {"the Finch app is installed\n  the Finch app has received nothing yet",
          "the Finch app now answers status -1", "the Finch app is removed", "the Finch app is not installed",
          "error: finch success, cancel, unsupported, nothing, install or remove", "bye"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = runProcess({TOVARAN_PROGRAM}, c.input, kTimeout);
        ASSERT_FALSE(result.timedOut);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        for (const auto& text : c.expected) EXPECT_NE(result.out.find(text), std::string::npos) << text << "\n" << result.out;
        for (const auto& text : c.absent) EXPECT_EQ(result.out.find(text), std::string::npos) << text << "\n" << result.out;
    }
}

TEST(ConsoleTest, AKeptDeviceRemembersTheSellerForTheNextRun) {
    testsupport::TempDir folder;
    const std::string device = (folder.path() / "device").string();
    const auto first = runProcess({TOVARAN_PROGRAM, "--device", device},
                                  "tap 1\njs signIn('13800000001','tovaran1')\nquit\n", kTimeout);
    ASSERT_FALSE(first.timedOut);
    ASSERT_EQ(first.exitCode, 0) << first.err;
    EXPECT_NE(first.out.find("screen  CenterPageContentViewController"), std::string::npos) << first.out;

    const auto second = runProcess({TOVARAN_PROGRAM, "--device", device}, "tiles\n", kTimeout);
    ASSERT_FALSE(second.timedOut);
    ASSERT_EQ(second.exitCode, 0) << second.err;
    // The stored seller opens on the personal centre, with its six tiles.
    const size_t screen = second.out.find("screen  ");
    ASSERT_NE(screen, std::string::npos) << second.out;
    EXPECT_EQ(second.out.compare(screen, 39, "screen  CenterPageContentViewController"), 0) << second.out;
    EXPECT_NE(second.out.find("6  settings"), std::string::npos) << second.out;
}

}  // namespace
