// The client program's console without a terminal: commands come from a
// pipe, every command answers, the end of the input quits, a share reaches
// the device's Pigeon app, and a kept device remembers the seller for the
// next run. Then what a person reads: every command says what happened (the
// app that took a URL, what was copied, what a crop did, what an answer
// carried), errors are one line, the screen summary names what shows over
// the screen and the command that answers it, and a terminal's prompt line
// is ended before the next output. Each run is a case of its own, so that no
// case waits for the others' programs.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "platform/core/Files.h"
#include "platform/graphics/Image.h"
#include "tests/support/Subprocess.h"
#include "tests/support/TestServer.h"
#include "tests/support/TestSupport.h"
#include "tools/devserver/DevServer.h"

#ifndef TOVARAN_PROGRAM
#error "TOVARAN_PROGRAM names the built client program"
#endif

using testsupport::runProcess;

namespace {

constexpr auto kConsoleTimeout = std::chrono::seconds(90);
constexpr const char* kPrompt = "tovaran> ";
constexpr const char* kSignIn = "tap 1\njs signIn('13800000001','tovaran1')\n";

// What the console printed for the command: from its echoed line to the
// next prompt.
std::string answerTo(const std::string& out, const std::string& command, size_t occurrence = 1) {
    size_t at = std::string::npos, from = 0;
    for (size_t i = 0; i < occurrence; ++i) {
        at = out.find(kPrompt + command + "\n", from);
        if (at == std::string::npos) return "(no '" + command + "' in the transcript)";
        from = at + 1;
    }
    const size_t begin = at + std::string(kPrompt).size() + command.size() + 1;
    const size_t end = out.find(kPrompt, begin);
    return out.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

testsupport::ProcessResult runConsole(const std::string& input, std::vector<std::string> arguments = {}) {
    arguments.insert(arguments.begin(), TOVARAN_PROGRAM);
    auto result = runProcess(arguments, input, kConsoleTimeout);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return result;
}

struct PipedCase {
    const char* name;
    const char* input;
    std::vector<std::string> expected;
    std::vector<std::string> absent;
};

// The case by its name in test listings.
void PrintTo(const PipedCase& c, std::ostream* out) { *out << c.name; }

class ConsolePipedTest : public testing::TestWithParam<PipedCase> {};

TEST_P(ConsolePipedTest, CommandsAreAnsweredUntilQuitOrEndOfInput) {
    const auto& c = GetParam();
    const auto result = runConsole(c.input);
    for (const auto& text : c.expected) EXPECT_NE(result.out.find(text), std::string::npos) << text << "\n" << result.out;
    for (const auto& text : c.absent) EXPECT_EQ(result.out.find(text), std::string::npos) << text << "\n" << result.out;
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, ConsolePipedTest,
    testing::Values(
        PipedCase{"TilesThenQuit",
                  "tiles\nquit\n",
                  {"screen  EntranceViewController", "tovaran> tiles", "1  sign in", "2  invite code", "tovaran> quit",
                   "bye"},
                  {"error"}},
        // The end of the input cuts the last line short: it was never
        // entered, so it does not run.
        PipedCase{"MistakesThenTheEndOfTheInput",
                  "bogus\ntap 9\nbar left\njs 1+1\nalert 1\ntap 1",
                  {"error: unknown command 'bogus'", "error: the entrance's buttons are 1-2",
                   "error: the bar is hidden", "error: the top screen shows no page",
                   "error: no alert or action sheet is visible",
                   "tovaran> \n  (the input ended in the middle of a line: 'tap 1' was not run)\nbye\n"},
                  {"tap sign in"}},
        // What a page says of itself shows where the bar says something
        // else: a refused sign-in, an unknown phone, a shop not made.
        PipedCase{"APagesOwnTitleShowsWhereTheBarsDiffers",
                  "tap 1\njs signIn('13800000001','wrong')\nback\ntap 1\njs signIn('13899999999','x')\nback\n"
                  "tap 1\njs signIn('13800000002','tovaran2')\njs createShop('')\n",
                  {"wrong\n          the page's own title: \"密码错误\"\n",
                   "x\n          the page's own title: \"账号不存在\"\n",
                   "shopName=\n          the page's own title: \"创建店铺失败\"\n"},
                  {"the page's own title: \"登录\"", "the page's own title: \"创建店铺\""}},
        // The client's own failure lines follow the command that caused
        // them: a fetch the server answered with an error, a refusal of the
        // bridge.
        PipedCase{"TheClientsFailureLinesFollowTheirCommand",
                  "tap 1\njs signIn('13800000001','tovaran1')\ntap 2\njs fetchMissing()\n"
                  "js tovaran.send([['function', 'bogus']])\n",
                  {"callbackJS%3DonOrders\n  the client logged: 发生错误！",
                   "tovaran> js tovaran.send([['function', 'bogus']])\n  = tovaranapp://function%3Dbogus\n"
                   "  the client logged: bridge: an unknown command ignored\n"},
                  {"the client logged: bridge: getUrl\n"}},
        // Piped lines keep the client's time as typed ones do: a timer due
        // at once runs before the next line, and the toast is gone once its
        // 1.5 s passed (here while a page script kept the client busy, as a
        // seller's pause would).
        PipedCase{"TheClientsTimersRunBetweenPipedLines",
                  "tap 1\njs signIn('13800000001','tovaran1')\ntap 2\n"
                  "js setTimeout(function () { tovaranLog.push('ran'); }, 0)\nlog\njs savePictures()\n"
                  "js for (var t = Date.now(); Date.now() - t < 1600;) {}\nalerts\n",
                  {"tovaran> log\n  1  ran\n", "tovaran> alerts\n  no alerts or action sheets\n"},
                  {}},
        // 'alerts' offers 'alert N' where the last one listed takes a tap
        // (a toast takes none: AlertsOfferNoTapForAToast).
        PipedCase{"AlertsOfferATapWhereOneIsTaken",
                  "tap 1\njs signIn('13800000001','tovaran1')\ntap 6\njs uploadAvatar()\nalerts\nalert 3\n",
                  {"tovaran> alerts\n  sheet  \"上传头像\"  buttons: 1 拍照, 2 从相册选择, 3 取消\n"
                   "  ('alert N' taps button N of the last one listed)\ntovaran> "},
                  {}},
        PipedCase{"AShareToPigeonFriendsFromTheOrdersPage",
                  "tap 1\njs signIn('13800000001','tovaran1')\ntap 2\nshare\ntarget 1\npigeon\ntargets\n",
                  {"share   \"分享到\" with 6 targets", "  1  鸽信好友", "tap 鸽信好友",
                   "opened pigeon://app/lo4q2j49i6z03r5b22/sendreq/? in com.pigeon.app", "the Pigeon app answered 0",
                   "scene        0", "browseShopProducts.html?way=1", "thumbnail    ",
                   "tovaran> targets\n  error: no share panel is visible", "bye"},
                  {"error: the", "error: share"}},
        PipedCase{"AShareToFinchThroughTheAppThenThroughTheSDKsPage",
                  "tap 1\njs signIn('13800000001','tovaran1')\ntap 2\nshare\ntarget 5\nfinch remove\nshare\ntarget 5\n",
                  {"tap 鸟舍雀博\n  opened finchsdk://request?id=",
                   "  the Finch app answered status 0 and opened fn3920175846://response?id=",
                   "the client's Finch token finch-access-token, user id finch-user",
                   "tap 鸟舍雀博\n  the SDK's share page opened over the client\n  the client took "
                   "fn3920175846://response?id=",
                   "the client's Finch token 2.00FnShar3Tok3nAbCdEf012345, user id 5820000001", "bye"},
                  {"error: "}},
        PipedCase{"TheAppsModesRemovedTwiceAndInstalledAgain",
                  "finch\nfinch cancel\nfinch remove\nfinch remove\nfinch\nfinch install\nfinch bogus\n"
                  "otter remove\notter remove\notter install\n",
                  {"the Finch app is installed\n  the Finch app has received nothing yet",
                   "the Finch app now answers status -1", "the Finch app is removed",
                   "tovaran> finch remove\n  error: the Finch app is not installed\n",
                   "tovaran> finch\n  the Finch app is not installed",
                   "error: finch success, cancel, unsupported, nothing, install or remove",
                   "tovaran> otter remove\n  error: the Otter app is not installed\n",
                   "tovaran> otter install\n  the Otter app is installed\n", "bye"},
                  // A bundle identifier is no word for a person.
                  {"was not removed"}}),
    [](const testing::TestParamInfo<PipedCase>& info) { return std::string(info.param.name); });

TEST(ConsoleTest, AKeptDeviceRemembersTheSellerForTheNextRun) {
    testsupport::TempDir folder;
    const std::string device = (folder.path() / "device").string();
    const auto first = runProcess({TOVARAN_PROGRAM, "--device", device},
                                  "tap 1\njs signIn('13800000001','tovaran1')\nquit\n", kConsoleTimeout);
    ASSERT_FALSE(first.timedOut);
    ASSERT_EQ(first.exitCode, 0) << first.err;
    EXPECT_NE(first.out.find("screen  CenterPageContentViewController"), std::string::npos) << first.out;

    const auto second = runProcess({TOVARAN_PROGRAM, "--device", device}, "tiles\n", kConsoleTimeout);
    ASSERT_FALSE(second.timedOut);
    ASSERT_EQ(second.exitCode, 0) << second.err;
    // The stored seller opens on the personal centre, with its six tiles.
    const size_t screen = second.out.find("screen  ");
    ASSERT_NE(screen, std::string::npos) << second.out;
    EXPECT_EQ(second.out.compare(screen, 39, "screen  CenterPageContentViewController"), 0) << second.out;
    EXPECT_NE(second.out.find("6  settings"), std::string::npos) << second.out;
}

// Help keeps each family's rows together and its usage column wider than
// the longest usage; a mistake is one error line and nothing more; alerts
// count their buttons from 1, as tiles and targets do; the banner names the
// four servers; the first screen and the sign-in page say how to sign in,
// with every account of the development server as a command to type.
TEST(ConsoleTest, HelpErrorsAndTheBannerReadAsAPersonExpects) {
    const auto result = runConsole("help\ntap 9\nalert 0\nrequests bogus\ntap 1\n");
    const std::string& out = result.out;
    for (const char* server : {"\n  server     http://127.0.0.1:", "\n  otter      http://127.0.0.1:",
                               "\n  finch      http://127.0.0.1:", "\n  analytics  http://127.0.0.1:"})
        EXPECT_NE(out.find(server), std::string::npos) << server << "\n" << out;

    const std::string first = out.substr(0, out.find(kPrompt));
    const std::string signInPage = answerTo(out, "tap 1");
    EXPECT_NE(first.find("\n  sign in 'tap 1', then one of the development accounts:\n"), std::string::npos) << first;
    EXPECT_NE(signInPage.find("\n  sign in one of the development accounts:\n"), std::string::npos) << signInPage;
    const auto accounts = devserver::DevServer::defaultAccounts();
    ASSERT_FALSE(accounts.empty());
    for (const auto& account : accounts) {
        const std::string typed = "\n          'js signIn('" + account.phone + "','" + account.password + "')'  (" +
                                  (account.hasShop ? "shop " + account.shopName : std::string("no shop yet")) + ")\n";
        EXPECT_NE(first.find(typed), std::string::npos) << typed << "\n" << first;
        EXPECT_NE(signInPage.find(typed), std::string::npos) << typed << "\n" << signInPage;
    }

    const std::string help = answerTo(out, "help");
    EXPECT_NE(help.find("  crop choose|cancel  tap the crop screen's \"选择\" or \"取消\""), std::string::npos) << help;
    EXPECT_NE(help.find("\n  picker cancel       tap the open image picker's cancel"), std::string::npos) << help;
    // A drag keeps the picture within its edges, not over the square: a
    // picture smaller than the square stays centred on that axis.
    EXPECT_NE(help.find("\n  crop move DX DY     move the crop screen's square over the picture by DX, DY points, so "
                        "the picture moves the other way (a drag: the square stops at the picture's edges, and the "
                        "picture stays centred where it is smaller than the square)\n"),
              std::string::npos)
        << help;
    // Each family's rows are consecutive.
    for (const char* family : {"  pigeon", "  otter", "  finch", "  picker", "  crop", "  alert"}) {
        std::vector<size_t> rows;
        size_t row = 0;
        for (size_t at = 0; at < help.size(); at = help.find('\n', at) + 1, ++row)
            if (help.compare(at, std::string(family).size() + 1, std::string(family) + " ") == 0 ||
                help.compare(at, std::string(family).size() + 1, std::string(family) + "s") == 0)
                rows.push_back(row);
        ASSERT_GE(rows.size(), 2u) << family << "\n" << help;
        EXPECT_EQ(rows.back() - rows.front() + 1, rows.size()) << family << " rows are apart\n" << help;
    }

    EXPECT_EQ(answerTo(out, "tap 9"), "  error: the entrance's buttons are 1-2\n");
    EXPECT_EQ(answerTo(out, "alert 0"), "  error: alert N, with a button number (1, 2, ...)\n");
    EXPECT_EQ(answerTo(out, "requests bogus"),
              "  error: requests alone, or requests platform, otter, finch or analytics\n");
}

// The photo road by hand: the picker's hint names real keystrokes, the
// summary shows the sheet and then the picker over the page, a file that is
// no picture is said in one line, a move springs back as a drag does and
// says where, and why the square reaches past the picture, and choosing says
// what was saved.
TEST(ConsoleTest, ThePhotoRoadSaysWhatIsOpenAndWhatEachStepDid) {
    testsupport::TempDir folder;
    const std::string picture = (folder.path() / "photo.png").string();
    const std::string text = (folder.path() / "notes.txt").string();
    std::vector<uint8_t> rgba(size_t(640) * 480 * 4, 200);
    auto png = platform::PNGRepresentation(platform::Image::create(640, 480, std::move(rgba)));
    ASSERT_TRUE(png);
    ASSERT_TRUE(platform::writeFileAtomically(picture, *png));
    ASSERT_TRUE(platform::writeFileAtomically(text, platform::Data{'h', 'i', '\n'}));

    const auto result = runConsole(std::string(kSignIn) + "tap 6\npicker " + picture +
                                   "\njs uploadAvatar()\nalert 2\npicker /nonexistent.png\npicker " + text +
                                   "\npicker " + picture + "\ncrop move 1e9 1e9\ncrop zoom 100\ncrop choose\n");
    const std::string& out = result.out;
    EXPECT_EQ(answerTo(out, "picker " + picture),
              "  error: no image picker is open (on the settings page: 'js uploadAvatar()', then 'alert 1' for "
              "the camera or 'alert 2' for the photo library)\n");
    EXPECT_NE(answerTo(out, "js uploadAvatar()").find("sheet   \"上传头像\"  buttons: 1 拍照, 2 从相册选择, 3 取消  "
                                                       "('alert N' taps one)"),
              std::string::npos)
        << out;
    EXPECT_NE(answerTo(out, "alert 2").find("tap 从相册选择\n"), std::string::npos) << out;
    EXPECT_NE(answerTo(out, "alert 2").find("over it ImagePickerController (the photo library): 'picker FILE' "
                                             "hands it a picture"),
              std::string::npos)
        << out;
    EXPECT_EQ(answerTo(out, "picker /nonexistent.png"), "  error: no such file: /nonexistent.png\n");
    EXPECT_EQ(answerTo(out, "picker " + text), "  error: not a picture: " + text + "\n");

    const std::string picked = answerTo(out, "picker " + picture, 2);
    EXPECT_NE(picked.find("the picker got 640x480 pixels"), std::string::npos) << picked;
    EXPECT_NE(picked.find("screen  ICKImageCropViewController"), std::string::npos) << picked;
    EXPECT_NE(picked.find("'crop choose|cancel'"), std::string::npos) << picked;
    EXPECT_EQ(picked.find("over it"), std::string::npos) << picked;

    // At the crop's zoom of 0.5 the picture is 320 x 240 points in a square
    // of 290: it moves 30 points across and none down.
    const std::string moved = answerTo(out, "crop move 1e9 1e9");
    EXPECT_NE(moved.find("the square stopped at the picture's edges: offset (30, 0)"), std::string::npos) << moved;
    EXPECT_NE(moved.find("at zoom 0.5 the picture is smaller than the square (240 of 290 points high): it stays "
                         "centred there, and the crop rectangle reaches past it\n"),
              std::string::npos)
        << moved;
    EXPECT_NE(moved.find(", not (1e+09, 1e+09)"), std::string::npos) << moved;
    EXPECT_EQ(moved.find("crop rectangle (1e+09"), std::string::npos) << moved;
    EXPECT_EQ(moved.find("-0)"), std::string::npos) << moved;
    EXPECT_NE(answerTo(out, "crop zoom 100").find(": zoom "), std::string::npos) << out;

    const std::string chosen = answerTo(out, "crop choose");
    EXPECT_NE(chosen.find("  saved 100x"), std::string::npos) << chosen;
    EXPECT_NE(chosen.find(".png; the page's previewImage2 got the path"), std::string::npos) << chosen;
    EXPECT_NE(chosen.find("screen  CommonViewController"), std::string::npos) << chosen;
}

// The crop screen's words match what it does: a move shifts the square over
// the picture by DX, DY (the offset, where the square lies on the picture,
// follows them), stopping at the picture's edges; a zoom held at its least
// is told in the digits that read apart from the scale asked for.
TEST(ConsoleTest, ACropMoveShiftsTheSquareAndAHeldZoomReadsApart) {
    testsupport::TempDir folder;
    const std::string picture = (folder.path() / "wide.png").string();
    // At zoom 0.5 the picture is 480 x 360 points under a square of 290; its
    // least zoom is 290 / 960, which six digits round.
    std::vector<uint8_t> rgba(size_t(960) * 720 * 4, 200);
    auto png = platform::PNGRepresentation(platform::Image::create(960, 720, std::move(rgba)));
    ASSERT_TRUE(png);
    ASSERT_TRUE(platform::writeFileAtomically(picture, *png));

    const auto result = runConsole(std::string(kSignIn) + "tap 6\njs uploadAvatar()\nalert 2\npicker " + picture +
                                   "\ncrop zoom 0.5\ncrop move 50 50\ncrop move -20 -20\ncrop zoom 0.302083\n");
    const std::string& out = result.out;
    EXPECT_NE(answerTo(out, "crop zoom 0.5").find("offset (95, 70)"), std::string::npos) << out;
    EXPECT_EQ(answerTo(out, "crop move 50 50"),
              "  the square stopped at the picture's edges: offset (145, 70), not (145, 120)\n"
              "  zoom 0.5 (0.302083 to 1.33333), offset (145, 70), crop rectangle (290, 140, 580, 580)\n");
    EXPECT_EQ(answerTo(out, "crop move -20 -20"),
              "  zoom 0.5 (0.302083 to 1.33333), offset (125, 50), crop rectangle (250, 100, 580, 580)\n");
    EXPECT_NE(answerTo(out, "crop zoom 0.302083")
                  .find("  the crop screen keeps the zoom from 0.3020833 to 1.333333: zoom 0.3020833, not 0.302083\n"),
              std::string::npos)
        << out;
}

// Shares and URLs: the panel's targets are listed once, copying the link
// says what was copied, an opened URL names the app that took it, the Otter
// app's listing keeps one value column, and the four servers' traffic shows.
TEST(ConsoleTest, SharesAndURLsSayWhereTheyWentAndTheServersShowTheirTraffic) {
    const auto result = runConsole(std::string(kSignIn) +
                                   "tap 2\nshare\ntarget 6\nopen http://127.0.0.1:1/x\nshare\ntarget 3\notter\n"
                                   "requests\nrequests otter\n");
    const std::string& out = result.out;
    const std::string shared = answerTo(out, "share");
    EXPECT_EQ(count(shared, "鸽信好友"), 1u) << shared;
    EXPECT_NE(shared.find("share   \"分享到\" with 6 targets: 'targets' lists them, 'target N' taps one"),
              std::string::npos)
        << shared;

    EXPECT_NE(answerTo(out, "target 6").find("tap 复制链接\n  copied to the pasteboard: http://127.0.0.1:"),
              std::string::npos)
        << out;
    EXPECT_EQ(answerTo(out, "open http://127.0.0.1:1/x"), "  opened http://127.0.0.1:1/x in com.standin.browser\n");

    // Every row of the Otter app's listing has its value in one column.
    const std::string listing = answerTo(out, "otter");
    const size_t begin = listing.find("    url ");
    ASSERT_NE(begin, std::string::npos) << listing;
    std::vector<size_t> columns;
    // The listing's rows are indented by four; a screen summary may follow them
    // when the screen changed meanwhile (the return from the Otter app is
    // asynchronous), and is not part of the listing.
    for (size_t at = begin; at < listing.size() && listing.compare(at, 4, "    ") == 0;
         at = listing.find('\n', at) + 1) {
        // Keys may hold one blank ("large data"); two or more end them.
        const size_t keyEnd = listing.find("  ", at + 4);
        columns.push_back(listing.find_first_not_of(' ', keyEnd) - at);
    }
    ASSERT_GE(columns.size(), 10u) << listing;
    EXPECT_EQ(std::count(columns.begin(), columns.end(), columns.front()), std::ptrdiff_t(columns.size())) << listing;
    EXPECT_NE(listing.find("    thirdAppDisplayName  Tovaran\n"), std::string::npos) << listing;

    const std::string all = answerTo(out, "requests");
    for (const char* heading : {"the platform server (", "the Otter server (", "the Finch server (",
                                "the analytics service ("})
        EXPECT_NE(all.find("  " + std::string(heading)), std::string::npos) << heading << "\n" << all;
    EXPECT_NE(all.find("GET /oauth2/getaid.json"), std::string::npos) << all;
    EXPECT_NE(all.find("POST /app_logs (primary): envelope 1, accepted"), std::string::npos) << all;
    const std::string otter = answerTo(out, "requests otter");
    EXPECT_NE(otter.find("the Otter server ("), std::string::npos) << otter;
    EXPECT_EQ(otter.find("the platform server"), std::string::npos) << otter;
    EXPECT_EQ(otter.find("the Finch server"), std::string::npos) << otter;
}

// A command waits for what it set going however long that takes, not for a
// quiet moment: the page's "getUrl" to a slow server has answered the page
// before the next command runs.
TEST(ConsoleTest, ACommandWaitsForTheWorkItSetGoing) {
    testsupport::TestServer slow;
    // Far slower than any quiet moment a busy machine could mistake for the end.
    slow.route("GET", "/notes", {.body = "late notes", .delay = 1.0});
    slow.start();
    const std::string address = slow.url("/notes").substr(std::string("http://").size());
    const auto result = runConsole(std::string(kSignIn) +
                                   "tap 2\njs onNotes = function (text) { tovaranLog.push('notes:' + text); }\n"
                                   "js tovaran.send([['function', 'getUrl'], ['url', '" + address +
                                   "'], ['callbackJS', 'onNotes']])\nlog\n");
    EXPECT_NE(answerTo(result.out, "log").find("  notes:late notes\n"), std::string::npos) << result.out;
}

// The Finch and Otter targets wait for their own app's answer: an alert left
// open from an earlier share (here the update prompt) does not end the wait.
// A Finch target tells the request URL it opened, as the others do.
TEST(ConsoleTest, ATargetWaitsForItsAppAndNotForAnAlertLeftOpen) {
    const auto result = runConsole(std::string(kSignIn) +
                                   "tap 2\nfinch unsupported\nshare\ntarget 5\nfinch nothing\nshare\ntarget 5\n"
                                   "share\ntarget 3\n");
    const std::string& out = result.out;
    const std::string prompted = answerTo(out, "target 5");
    EXPECT_NE(prompted.find("alert   \"\" \"雀博客户端版本过低"), std::string::npos) << prompted;
    const std::string unanswered = answerTo(out, "target 5", 2);
    EXPECT_NE(unanswered.find("tap 鸟舍雀博\n  opened finchsdk://request?id="), std::string::npos) << unanswered;
    EXPECT_NE(unanswered.find("the Finch app did not answer ('finch' shows what it received)"), std::string::npos)
        << unanswered;
    const std::string otter = answerTo(out, "target 3");
    EXPECT_NE(otter.find("the Otter app answered error 0 and opened "), std::string::npos) << otter;
}

// Whatever command copies to the pasteboard says what it copied, once.
TEST(ConsoleTest, EveryCopyToThePasteboardIsToldOnce) {
    const auto result =
        runConsole(std::string(kSignIn) + "tap 2\njs copyLink()\njs savePictures()\nshare\ntarget 6\n");
    const std::string& out = result.out;
    for (const char* command : {"js copyLink()", "js savePictures()", "target 6"})
        EXPECT_EQ(count(answerTo(out, command), "copied to the pasteboard: "), 1u) << command << "\n" << out;
    EXPECT_NE(answerTo(out, "js copyLink()").find("copied to the pasteboard: http://127.0.0.1:"), std::string::npos)
        << out;
    EXPECT_NE(answerTo(out, "js savePictures()").find("copied to the pasteboard: 新款商品图片已保存"),
              std::string::npos)
        << out;
}

// A page whose scripts the web view stopped (here: too much memory) says so
// for every command that needs them, why, and what brings the page back;
// going back and in again does.
TEST(ConsoleTest, APageWhoseScriptsWereStoppedSaysWhyAndWhatBringsItBack) {
    const auto result = runConsole(std::string(kSignIn) +
                                   "tap 2\njs for (var s = 'x'; ; s += s) {}\nlog\njs 1+1\nshare\n"
                                   "back\ntap 2\njs 1+1\n");
    const std::string& out = result.out;
    const std::string stopped =
        "the page's scripts were stopped (a script used more than 67108864 bytes): 'back' and opening the page "
        "again load it anew\n";
    EXPECT_EQ(answerTo(out, "js for (var s = 'x'; ; s += s) {}"), "  error: " + stopped);
    EXPECT_EQ(answerTo(out, "log"), "  error: " + stopped);
    EXPECT_EQ(answerTo(out, "js 1+1"), "  error: " + stopped);
    EXPECT_EQ(answerTo(out, "share"), "  error: share() failed: " + stopped);
    EXPECT_EQ(answerTo(out, "js 1+1", 2), "  = 2\n");
}

// The image picker has its cancel, as on a phone; while it is open, 'back'
// refuses (it would take the page away from under the picker), and choosing
// the other picker opens nothing over it, which is said.
TEST(ConsoleTest, TheImagePickerCancelsAndBackWaitsForIt) {
    const auto result = runConsole(std::string(kSignIn) +
                                   "tap 6\njs uploadAvatar()\nalert 1\njs uploadAvatar()\nalert 2\nback\n"
                                   "picker cancel\nback\n");
    const std::string& out = result.out;
    EXPECT_NE(answerTo(out, "alert 1").find("'picker FILE' hands it a picture, 'picker cancel' closes it"),
              std::string::npos)
        << out;
    EXPECT_NE(answerTo(out, "alert 2").find("tap 从相册选择\n  nothing changed: the camera picker stays open, and no "
                                             "screen opens over one already open ('picker cancel' closes it first)\n"),
              std::string::npos)
        << out;
    EXPECT_NE(answerTo(out, "alert 2").find("over it ImagePickerController (the camera)"), std::string::npos) << out;
    EXPECT_EQ(answerTo(out, "back"),
              "  error: the image picker is open over the page: 'picker FILE' hands it a picture, 'picker cancel' "
              "closes it\n");
    const std::string cancelled = answerTo(out, "picker cancel");
    EXPECT_NE(cancelled.find("the picker was cancelled: nothing picked\n  screen  CommonViewController"),
              std::string::npos)
        << cancelled;
    EXPECT_EQ(cancelled.find("over it"), std::string::npos) << cancelled;
    EXPECT_NE(answerTo(out, "back", 2).find("screen  CenterPageContentViewController"), std::string::npos) << out;
}

// A Finch answer says whether it carried a sign-in; the update prompt's
// two-line message keeps its continuation indented; its "现在更新" says
// which address went to which app.
TEST(ConsoleTest, AFinchAnswerSaysWhatItCarriedAndTheUpdatePromptWhereItWent) {
    const auto result =
        runConsole(std::string(kSignIn) + "tap 2\nshare\ntarget 5\nfinch unsupported\nshare\ntarget 5\nalert 2\n");
    const std::string& out = result.out;
    EXPECT_NE(answerTo(out, "target 5").find("the answer carried a sign-in: the client's Finch token "
                                              "finch-access-token, user id finch-user"),
              std::string::npos)
        << out;
    const std::string refused = answerTo(out, "target 5", 2);
    EXPECT_NE(refused.find("the Finch app answered status -99"), std::string::npos) << refused;
    EXPECT_NE(refused.find("the answer carried no sign-in (the client keeps its Finch token finch-access-token)"),
              std::string::npos)
        << refused;
    EXPECT_EQ(refused.find("the client's Finch token"), std::string::npos) << refused;
    // No line of the answer starts without the console's indentation.
    EXPECT_EQ(refused.find("\n是否"), std::string::npos) << refused;
    EXPECT_NE(refused.find("alert   \"\" \"雀博客户端版本过低不支持此功能，\n      是否现在去更新？\"  buttons: 1 以后再说, "
                           "2 现在更新"),
              std::string::npos)
        << refused;
    const std::string update = answerTo(out, "alert 2");
    EXPECT_NE(update.find("tap 现在更新\n  opened http://127.0.0.1:"), std::string::npos) << update;
    EXPECT_NE(update.find(" in com.standin.browser\n"), std::string::npos) << update;
}

// A server that cannot be reached is said once, before the first screen;
// a page it could not give says so with the error, and no sign-in hint.
TEST(ConsoleTest, AServerThatCannotBeReachedIsSaidAtTheCheckAndOnItsPages) {
    const auto result = runConsole("tiles\ntap 1\n", {"--server", "127.0.0.1:1"});
    EXPECT_EQ(count(result.out, "the client's login check failed: the server was not reached"), 1u) << result.out;
    EXPECT_LT(result.out.find("login check failed"), result.out.find("screen  EntranceViewController")) << result.out;
    const std::string page = answerTo(result.out, "tap 1");
    EXPECT_NE(page.find("/login.html  (its load failed: Could not connect to the server.)\n"), std::string::npos)
        << page;
    EXPECT_EQ(page.find("an account of the server"), std::string::npos) << page;
}

// A bad start option is one line on standard error and status 2, before
// anything starts.
TEST(ConsoleTest, ABadStartOptionIsOneErrorBeforeAnythingStarts) {
    testsupport::TempDir folder;
    const std::string file = (folder.path() / "notes.txt").string();
    ASSERT_TRUE(platform::writeFileAtomically(file, platform::Data{'h', 'i', '\n'}));
    const std::string wanted = "tovaran: --server wants HOST:PORT (a host name or address and a port from 1 to 65535)";
    const std::string folderWanted = "tovaran: --device wants a folder (made when missing), and " + file + " is a file\n";
    const struct {
        std::vector<std::string> arguments;
        std::string error;  // the line, or its start
    } cases[] = {
        {{"--server", "not a host"}, wanted + ", not 'not a host'\n"},
        {{"--server", "127.0.0.1"}, wanted + ", not '127.0.0.1'\n"},
        {{"--server", "127.0.0.1:65536"}, wanted + ", not '127.0.0.1:65536'\n"},
        // A host name's labels neither start nor end with a hyphen; one of
        // numbers alone is an IPv4 address; brackets hold an IPv6 one.
        {{"--server", "-x:80"}, wanted + ", not '-x:80'\n"},
        {{"--server", "x-.example:80"}, wanted + ", not 'x-.example:80'\n"},
        {{"--server", "1.2.3:80"}, wanted + ", not '1.2.3:80'\n"},
        {{"--server", "[::g]:80"}, wanted + ", not '[::g]:80'\n"},
        {{"--device", file}, folderWanted},
        {{"--device", file + "/device"}, folderWanted},
        // A folder no file can be made in (for root too: the file system
        // refuses what the permissions allow).
        {{"--device", "/proc/tovaran-device"}, "tovaran: --device: /proc"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments{TOVARAN_PROGRAM};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const auto result = runProcess(arguments, "tiles\n", kConsoleTimeout);
        EXPECT_EQ(result.exitCode, 2) << c.arguments.back();
        EXPECT_EQ(result.err.rfind(c.error, 0), 0u) << c.arguments.back() << ": " << result.err;
        EXPECT_EQ(count(result.err, "\n"), 1u) << c.arguments.back() << ": " << result.err;
        EXPECT_TRUE(result.err.ends_with("\n")) << c.arguments.back() << ": " << result.err;
        EXPECT_EQ(result.out, "") << c.arguments.back();
    }
}

// A toast goes by itself after 1.5 s of the client's time: 'alerts' lists it
// without buttons and offers no tap. The console runs on the real clock, so
// a machine slow enough to pass those 1.5 s between the two lines finds the
// toast gone; then it must be listed as gone, never with a tap.
TEST(ConsoleTest, AlertsOfferNoTapForAToast) {
    const auto result = runConsole("tap 1\njs signIn('13800000001','tovaran1')\ntap 2\njs savePictures()\nalerts\n");
    const std::string answer = answerTo(result.out, "alerts");
    EXPECT_TRUE(answer == "  alert  \"\" \"复制成功\"  no buttons (it goes by itself)\n" ||
                answer == "  no alerts or action sheets\n")
        << answer;
}

// On a terminal, Ctrl-D after some text only hands it over (Enter still
// runs it); a second one ends the input, which throws the half line away and
// says so on a line of its own before the goodbye.
TEST(ConsoleTest, CtrlDOnATerminalEndsThePromptsLineFirst) {
    int terminal = -1;
    const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0);
    if (child == 0) {
        execl(TOVARAN_PROGRAM, TOVARAN_PROGRAM, static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string out;
    bool ended = false;
    // Reads until the text has come (or the end), within the time-out.
    auto readUntil = [&](const std::string& text, size_t from) {
        const auto deadline = std::chrono::steady_clock::now() + kConsoleTimeout;
        while (out.find(text, from) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd descriptor{terminal, POLLIN, 0};
            if (::poll(&descriptor, 1, 100) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(terminal, buffer, sizeof buffer);
            if (n <= 0) {
                ended = true;
                break;
            }
            out.append(buffer, size_t(n));
        }
        return out.find(text, from) != std::string::npos;
    };
    EXPECT_TRUE(readUntil(kPrompt, 0)) << out;
    size_t typed = out.size();
    ASSERT_EQ(::write(terminal, "tiles\x04", 6), 6);
    ASSERT_TRUE(readUntil("tiles", typed)) << out;
    ASSERT_EQ(::write(terminal, "\n", 1), 1);
    ASSERT_TRUE(readUntil("2  invite code", typed)) << out;
    EXPECT_NE(out.find("tovaran> tiles\r\n  1  sign in"), std::string::npos) << out;
    ASSERT_TRUE(readUntil(kPrompt, typed)) << out;
    typed = out.size();
    ASSERT_EQ(::write(terminal, "tap 1\x04", 6), 6);
    ASSERT_TRUE(readUntil("tap 1", typed)) << out;
    ASSERT_EQ(::write(terminal, "\x04", 1), 1);
    EXPECT_TRUE(readUntil("tap 1\r\n  (the input ended in the middle of a line: 'tap 1' was not run)\r\nbye", typed))
        << out;
    EXPECT_EQ(out.find("tap sign in"), std::string::npos) << out;
    // The program ends by itself (its terminal then reads as ended).
    readUntil(std::string(1, '\0'), 0);
    if (!ended) ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(terminal);
    EXPECT_TRUE(ended) << out;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
}

// The demo: the Otter shares carry the seller's shop, the Otter SDK's
// refusal of a long title is told as the road tells every outcome (no raw
// log line), and the page views of the road's sessions carry the time each
// screen was shown, summed per session.
TEST(ConsoleTest, TheDemoTellsTheSDKsRefusalAndTimesItsPages) {
    const auto result = runConsole("", {"demo"});
    const std::string& out = result.out;
    EXPECT_NE(out.find("The road is complete."), std::string::npos) << out << result.err;
    // The banner calls the analytics service by the name the console and the README use.
    EXPECT_NE(out.find("\nanalytics  http://127.0.0.1:"), std::string::npos) << out;
    EXPECT_EQ(out.find("\ntally"), std::string::npos) << out;
    EXPECT_EQ(out.find("-OTTERAPI-"), std::string::npos) << out;
    // The road types no commands: its screens are told without the
    // console's (the sign-in hint, the share panel's and the alerts'
    // commands), though the panel is still told.
    for (const char* hint : {"'tap 1'", "'js signIn(", "development accounts", "'targets' lists them", "'target N'",
                             "'alert N'", "'alerts' lists", "'picker ", "'crop "})
        EXPECT_EQ(out.find(hint), std::string::npos) << hint << "\n" << out;
    EXPECT_NE(out.find("\n  share   \"分享到\" with 6 targets\n"), std::string::npos) << out;
    // The Otter shares carry the seller's shop as their title: the orders
    // page was opened as the personal centre's tile opens it.
    const size_t step10 = out.find("== 10/20"), step11 = out.find("== 11/20");
    const size_t step12 = out.find("== 12/20"), step13 = out.find("== 13/20");
    ASSERT_LT(step10, step11) << out;
    ASSERT_LT(step11, step12) << out;
    ASSERT_LT(step12, step13) << out;
    const std::regex shopTitle("\n +title +小林的店\n");
    EXPECT_TRUE(std::regex_search(out.substr(step10, step11 - step10), shopTitle)) << out.substr(step10, step11 - step10);
    EXPECT_TRUE(std::regex_search(out.substr(step11, step12 - step11), shopTitle)) << out.substr(step11, step12 - step11);
    const std::string longTitle = out.substr(step12, step13 - step12);
    EXPECT_NE(longTitle.find("\n  -> the Otter SDK refused the share: title is too long\n"), std::string::npos)
        << longTitle;

    const size_t step20 = out.find("== 20/20");
    ASSERT_NE(step20, std::string::npos) << out;
    const std::string sessions = out.substr(step20);
    EXPECT_EQ(sessions.find("page PageOne  0 ms"), std::string::npos) << sessions;
    size_t summaries = 0;
    for (size_t at = sessions.find(" view(s) of page PageOne, "); at != std::string::npos;
         at = sessions.find(" view(s) of page PageOne, ", at + 1)) {
        ++summaries;
        const long long total = std::atoll(sessions.c_str() + at + std::string(" view(s) of page PageOne, ").size());
        EXPECT_GT(total, 0) << sessions;
    }
    EXPECT_EQ(summaries, 2u) << sessions;
}

}  // namespace
