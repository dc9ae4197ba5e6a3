// The head-picture setting of the sign-in object, end to end: the screen in
// the SDK's window, the user's choice, the upload to the open API over HTTPS
// and the close; and the encoding of the cut.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HeronOpenApi_IOS/APIResponse.h"
#include "HeronOpenApi_IOS/CGIParamsWrap.h"
#include "HeronOpenApi_IOS/Common/HRUiKit.h"
#include "HeronOpenApi_IOS/Common/UINotifyView.h"
#include "HeronOpenApi_IOS/HeronOAuth.h"
#include "platform/core/Log.h"
#include "platform/net/ServerTrust.h"
#include "tests/HeronOpenApi_IOS/HeadPicTestSupport.h"
#include "tests/support/Subprocess.h"
#include "tests/support/TestCertificates.h"

using namespace otter;
using headpictest::patternImage;
using platform::Value;
using testsupport::TestServer;

namespace {

constexpr const char* kHeadPicAppId = "1187430265";

// Records what the SDK reports, in order of arrival. The respondsTo methods return true so that a
// callback that doesn't come is the SDK's choice and not a missing implementation.
class Session : public HeronSessionDelegate {
public:
    std::vector<std::shared_ptr<APIResponse>> headpicAnswers;
    // An entry may be null: closing the SDK's own window passes no controller, while closing an
    // embedded screen passes the one the app was given.
    std::vector<std::shared_ptr<platform::ViewController>> closes;
    int userInfoAnswers = 0;

    void setUserHeadpicResponse(const std::shared_ptr<APIResponse>& response) override {
        headpicAnswers.push_back(response);
    }
    bool respondsToSetUserHeadpicResponse() const override { return true; }
    void getUserInfoResponse(const std::shared_ptr<APIResponse>&) override { ++userInfoAnswers; }
    bool respondsToGetUserInfoResponse() const override { return true; }
    void doCloseViewController(const std::shared_ptr<HeronOAuth>&,
                               const std::shared_ptr<platform::ViewController>& viewController) override {
        closes.push_back(viewController);
    }
    bool respondsToDoCloseViewController() const override { return true; }
};

// What PIL makes of an image file: "<format> <width> <height>".
std::string readWithPIL(const std::filesystem::path& folder, const std::string& bytes) {
    const auto path = folder / "uploaded";
    // The temporary stream is closed at the end of this statement, so the bytes are on disk before
    // the other process opens the file. The name is fixed, and a later call overwrites the earlier
    // picture.
    std::ofstream(path, std::ios::binary) << bytes;
    // load() makes PIL decode all the pixels; open() alone reads the header and would accept a
    // file cut short. print ends its line, hence the "\n" in the expected strings.
    const auto result = testsupport::runProcess(
        {"/usr/bin/python3", "-c",
         "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1]); im.load()\n"
         "print(im.format, im.width, im.height)",
         path.string()});
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value.
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return result.out;
}

// A null image or an absent name leaves the parameter out of the record altogether, which is how
// the tests ask for "no image" and for no file name.
std::shared_ptr<HRSetUserHeadpic> headpic(std::shared_ptr<const platform::Image> image, std::optional<std::string> name) {
    auto record = HRSetUserHeadpic::dictionary();
    if (image) record->setParamImage(image);
    if (name) record->setParamFileName(name);
    return record;
}

class HeronOAuthHeadPicTest : public headpictest::HeadPicTest {
protected:
    void SetUp() override {
        HeadPicTest::SetUp();
        platform::setLogSink([](std::string_view) {});
        const auto& certificates = testsupport::TestCertificates::shared();
        platform::ServerTrust::setAdditionalSystemAnchors(
            {platform::Certificate::createWithData(certificates.ca.certificateDER)});
        openApi = std::make_unique<TestServer>(TestServer::https(certificates));
        openApi->route("GET", "/user/get_simple_userinfo",
                       TestServer::Response{.body = R"({"ret":0,"nickname":"水獭"})"});
        openApi->route("POST", "/user/set_user_face", TestServer::Response{.body = R"({"ret":0,"msg":"ok"})"});
        openApi->start();
        // The bundle's host entry points the SDK at the local server. It contains the port, so the
        // server has to be running before the bundle is written, and the sign-in object is made
        // last, once both are in place.
        useBundle({{kOtterOpenApiHostInfoKey, Value("127.0.0.1:" + std::to_string(openApi->port()))}});
        appWindow = std::make_shared<platform::Window>(platform::Screen::mainScreen()->bounds());
        appWindow->makeKeyAndVisible();
        oauth = std::make_shared<HeronOAuth>(std::string(kHeadPicAppId), session);
    }
    void TearDown() override {
        // The sign-in object goes first, while the server and the windows still exist. The anchors
        // and the log sink are set through static or free functions and would otherwise carry over
        // into later tests.
        oauth.reset();
        platform::ServerTrust::setAdditionalSystemAnchors({});
        platform::setLogSink(nullptr);
        HeadPicTest::TearDown();
    }

    // A token, an open ID and an expiry date one hour ahead together make the session count as
    // signed in; before this, setUserHeadpic returns false.
    void signIn() {
        oauth->setAccessToken("token");
        oauth->setOpenId("openid");
        oauth->expirationDate = platform::Date::now().addingTimeInterval(3600);
    }

    // The uploads the open API received.
    std::vector<TestServer::Request> uploads() const {
        std::vector<TestServer::Request> found;
        for (const auto& request : openApi->requests())
            if (request.path == "/user/set_user_face") found.push_back(request);
        return found;
    }
    // The marker text keeps an absent part apart from an empty one and shows up readably in a
    // failed comparison.
    static std::string part(const TestServer::Request& request, const std::string& name) {
        for (const auto& p : request.formParts)
            if (p.name == name) return p.content;
        return "(missing)";
    }

    // The file name the "picture" part carries (the "filename" parameter).
    static std::string pictureFileName(const TestServer::Request& request) {
        for (const auto& p : request.formParts)
            if (p.name == "picture") return p.filename;
        return "(missing)";
    }

    std::shared_ptr<Session> session = std::make_shared<Session>();
    std::unique_ptr<TestServer> openApi;
    std::shared_ptr<platform::Window> appWindow;
    std::shared_ptr<HeronOAuth> oauth;
};

TEST_F(HeronOAuthHeadPicTest, TheUserChoosesAPictureAndTheScreenClosesAfterTheUpload) {
    ASSERT_TRUE(session);
    EXPECT_FALSE(oauth->setUserHeadpic(headpic(patternImage(400, 300), "me.png"))) << "not signed in";
    EXPECT_FALSE(oauth->hrUiKit);

    signIn();
    ASSERT_TRUE(oauth->setUserHeadpic(headpic(patternImage(400, 300), "me.png")));
    ASSERT_TRUE(oauth->hrUiKit);
    auto screen = std::dynamic_pointer_cast<SetHeadImageViewController>(oauth->hrUiKit->window->rootViewController());
    ASSERT_TRUE(screen);
    EXPECT_EQ(screen->delegate.lock(), oauth);
    // Moved right by its own width, the app's window is out of sight but keeps its size; the end
    // of the test checks that it comes back.
    EXPECT_EQ(appWindow->frame().origin.x, appWindow->frame().size.width) << "moved off the screen";

    // The SDK asks for the nick name itself: it goes to the screen, not to
    // the session delegate.
    ASSERT_TRUE(testsupport::runUntil([&] { return screen->nick() == "水獭"; }));
    EXPECT_EQ(session->userInfoAnswers, 0);
    tick(0.01);
    ASSERT_TRUE(screen->image());

    // The user taps "选取": the square under the frame, rounded out to whole
    // pixels, goes up as a PNG under its file name.
    const double zoom = float(screen->scrollView()->zoomScale());
    const auto offset = screen->scrollView()->contentOffset();
    const double top = screen->topView()->frame().size.height, side = 318 / zoom;
    const double x = (offset.x + 1) / zoom, y = (offset.y + top + 1) / zoom;
    // Rounding outward can add a pixel: at zoom 1 with x = 41.5 the edges are 41 and 360, so the
    // width is 319. The picture also clips the square: with y = 0 the lower edge 318 is cut to
    // 300.
    const int width = int(std::min(400.0, std::ceil(x + side)) - std::max(0.0, std::floor(x)));
    const int height = int(std::min(300.0, std::ceil(y + side)) - std::max(0.0, std::floor(y)));
    ASSERT_TRUE(screen->selectButton()->tap());
    tick(0.01);
    // The answer arrives over a real connection, so the test waits for the delegate call instead
    // of counting on a fixed number of ticks.
    ASSERT_TRUE(testsupport::runUntil([&] { return !session->headpicAnswers.empty(); }));
    const auto uploaded = uploads();
    ASSERT_EQ(uploaded.size(), 1u);
    EXPECT_EQ(part(uploaded[0], "access_token"), "token");
    EXPECT_EQ(part(uploaded[0], "openid"), "openid");
    EXPECT_EQ(pictureFileName(uploaded[0]), "me.png");
    EXPECT_EQ(readWithPIL(app.folder(), part(uploaded[0], "picture")),
              "PNG " + std::to_string(width) + " " + std::to_string(height) + "\n");
    EXPECT_EQ(session->headpicAnswers[0]->retCode, 0);
    EXPECT_EQ(session->headpicAnswers[0]->detailRetCode, 0);
    // A finished request must have left the table of open requests.
    EXPECT_TRUE(oauth->apiRequests.empty());

    // "设置成功", then the window closes 1.1 + 0.1 s later.
    ASSERT_TRUE(screen->notifyView());
    EXPECT_EQ(screen->notifyView()->text(), "设置成功");
    tick(1.1);
    EXPECT_TRUE(oauth->hrUiKit->window);
    EXPECT_TRUE(session->closes.empty());
    // This makes 1.19 s, just short of the close; the next 0.02 s bring it to 1.21 s. The two
    // checks hold the delay between those values.
    tick(0.09);
    EXPECT_TRUE(oauth->hrUiKit->window);
    tick(0.02);
    EXPECT_FALSE(oauth->hrUiKit->window);
    EXPECT_EQ(session->closes, std::vector<std::shared_ptr<platform::ViewController>>{nullptr});
    EXPECT_TRUE(appWindow->isKeyWindow());
    EXPECT_EQ(appWindow->frame(), platform::Screen::mainScreen()->bounds());

    auto sent = waitForReports(4);
    // Sorted before the comparison, so the test doesn't depend on the order in which the reports
    // come in.
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, (std::vector<std::string>{"10653", "10655", "10658", "10659"}));
}

// A camera picture stored turned and at two pixels a point: what goes up is
// the square the user saw, upright, read back from the uploaded bytes.
TEST_F(HeronOAuthHeadPicTest, ATurnedScaledPictureUploadsTheSquareTheUserSaw) {
    signIn();
    // With the nick name already set, the SDK has no need to ask the server for it.
    oauth->userNick = "水獭";
    const auto picture = headpictest::quarteredPicture(800, 600, platform::ImageOrientation::Right, 2);
    ASSERT_TRUE(oauth->setUserHeadpic(headpic(picture, "me.png")));
    auto screen = std::dynamic_pointer_cast<SetHeadImageViewController>(oauth->hrUiKit->window->rootViewController());
    ASSERT_TRUE(screen);
    tick(0.01);
    ASSERT_TRUE(screen->image());

    // The square from (250, 150) points of the upright picture, 318 a side.
    const double top = screen->topView()->frame().size.height;
    // At zoom 1 a screen point equals a picture point, so the square is exactly 318 points a side.
    // The assertion makes sure the scroll view hasn't clamped the value.
    screen->scrollView()->setZoomScale(1);
    ASSERT_EQ(screen->scrollView()->zoomScale(), 1);
    // Solves the frame's geometry for the offset: x is 249 + 1 = 250, and y is (150 - top - 1) +
    // top + 1 = 150. The square ends at 568 and 468, inside the 800 by 600 points of the picture,
    // so nothing is clipped.
    screen->scrollView()->setContentOffset({249, 150 - top - 1});
    ASSERT_TRUE(screen->selectButton()->tap());
    tick(0.01);
    ASSERT_TRUE(testsupport::runUntil([&] { return !session->headpicAnswers.empty(); }));
    const auto uploaded = uploads();
    ASSERT_EQ(uploaded.size(), 1u);
    const std::string bytes = part(uploaded[0], "picture");
    // 318 points at two pixels a point give 636 pixels a side.
    EXPECT_EQ(readWithPIL(app.folder(), bytes), "PNG 636 636\n");
    const auto read = platform::Image::imageWithData(platform::Data(bytes.begin(), bytes.end()));
    ASSERT_TRUE(read);
    // The turn has to be worked into the pixels themselves, as the upload carries no orientation
    // other than upright. The count below then compares the pixels with the view the user had.
    EXPECT_EQ(read->orientation(), platform::ImageOrientation::Up);
    EXPECT_EQ(headpictest::pixelsNotAsSeen(read, 800, 600, 250, 150, 318, 2), 0);
}

TEST_F(HeronOAuthHeadPicTest, AMissingOrOversizedImageIsAnsweredWithoutAScreen) {
    signIn();
    oauth->userNick = "水獭";
    // The size limit is inclusive: 3264 x 2448 opens the screen, and a single column more is
    // refused.
    const struct {
        const char* name;
        std::shared_ptr<const platform::Image> image;
        bool opens;
    } cases[] = {
        {"no image", nullptr, false},
        {"3265 x 2448", patternImage(3265, 2448), false},
        {"3264 x 2448", patternImage(3264, 2448), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        session->headpicAnswers.clear();
        // The call returns true even for a refused image; the refusal reaches the app through the
        // delegate instead. The return value therefore doesn't tell whether a screen was opened.
        EXPECT_TRUE(oauth->setUserHeadpic(headpic(c.image, "x")));
        // hrUiKit may still be null when no screen has been opened, so it is tested before its
        // window is read.
        EXPECT_EQ(oauth->hrUiKit && oauth->hrUiKit->window, c.opens);
        if (c.opens) {
            EXPECT_TRUE(session->headpicAnswers.empty());
            oauth->hrUiKit->doClose();
            continue;
        }
        ASSERT_EQ(session->headpicAnswers.size(), 1u);
        EXPECT_EQ(session->headpicAnswers[0]->retCode, 1);
        EXPECT_EQ(session->headpicAnswers[0]->detailRetCode, 65536);
        // A missing image gets the same codes and the same "too large" text as an oversized one.
        EXPECT_EQ(session->headpicAnswers[0]->errorMsg, "设置头像图片过大, 需要小于(3264 * 2448)");
    }
    EXPECT_TRUE(openApi->requests().empty()) << "the nick name was known";
}

TEST_F(HeronOAuthHeadPicTest, TheEmbeddedScreenIsHandedToTheAppAndClosedThroughTheDelegate) {
    signIn();
    oauth->userNick = "水獭";
    std::shared_ptr<platform::ViewController> controller;
    // Passing a place for the controller switches to the embedded form: no window is made, and the
    // app has to show the screen itself. The absent file name doesn't prevent this.
    ASSERT_TRUE(oauth->setUserHeadpic(headpic(patternImage(200, 200), std::nullopt), &controller));
    ASSERT_TRUE(controller);
    EXPECT_FALSE(oauth->hrUiKit->window);
    EXPECT_EQ(oauth->hrUiKit->headImageViewController, controller);

    // Cancelling doesn't close at once. The delegate is told after the tick, and by then the SDK
    // has let go of its own reference to the controller.
    EXPECT_TRUE(oauth->didCancelled(-1));
    tick(0.1);
    EXPECT_EQ(session->closes, std::vector<std::shared_ptr<platform::ViewController>>{controller});
    EXPECT_FALSE(oauth->hrUiKit->headImageViewController);
}

// An image of w × h whose first `noisy` bytes are noise (the rest black):
// its PNG grows with `noisy`.
std::shared_ptr<const platform::Image> noiseImage(int32_t w, int32_t h, size_t noisy) {
    // The factors are widened before the multiplication, so a large picture can't overflow the
    // 32-bit product.
    std::vector<uint8_t> rgba(size_t(w) * size_t(h) * 4, 0);
    uint32_t state = 12345;
    for (size_t i = 0; i < std::min(noisy, rgba.size()); ++i) {
        // A linear congruential generator with a fixed seed: equal arguments give equal pixels,
        // and a larger `noisy` just extends the same sequence. Unsigned overflow wraps as
        // intended, and the upper bits are used because the lowest ones repeat after short
        // periods.
        state = state * 1103515245u + 12345u;
        rgba[i] = uint8_t(state >> 16);
    }
    return platform::Image::create(w, h, std::move(rgba));
}

// A noise image whose PNG is exactly `bytes` long; nullptr when none is found.
std::shared_ptr<const platform::Image> imageWithPNGSize(size_t bytes) {
    const auto pngSize = [](size_t noisy) { return platform::PNGRepresentation(noiseImage(200, 200, noisy))->size(); };
    // 160000 is 200 * 200 * 4, the point at which the whole picture is noise. Halving this range
    // takes at most 18 rounds, each of which encodes one PNG.
    size_t low = 0, high = 160000;  // pngSize(low) < bytes <= pngSize(high)
    while (high - low > 1) {
        const size_t mid = (low + high) / 2;
        (pngSize(mid) < bytes ? low : high) = mid;
    }
    // The size of a PNG doesn't grow evenly by one byte for each byte of noise, so the exact size
    // may lie beside the point the bisection found. The scan covers 40 values below it and 39
    // above; the condition keeps the unsigned subtraction from wrapping below zero.
    for (size_t noisy = high > 40 ? high - 40 : 0; noisy < high + 40; ++noisy)
        if (pngSize(noisy) == bytes) return noiseImage(200, 200, noisy);
    return nullptr;
}

TEST_F(HeronOAuthHeadPicTest, ACutWhosePNGIsOver102400BytesGoesAsJPEG) {
    signIn();
    // The two sizes sit on either side of the limit: 102400 bytes still go up as PNG, one byte
    // more as JPEG. The strings are the opening bytes of the two formats.
    const struct {
        size_t pngBytes;
        const char* signature;
    } cases[] = {
        {102400, "\x89PNG"},
        {102401, "\xFF\xD8\xFF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pngBytes);
        const auto image = imageWithPNGSize(c.pngBytes);
        ASSERT_TRUE(image) << "no noise image has a PNG of that size";
        // Empties the server's log, so that uploads() counts the current round alone.
        openApi->clearLog();
        // Calls the completion step directly, with no screen. The empty file name makes the upload
        // carry "otterPic" instead.
        const int32_t seq = oauth->didFinishedSetUserLocalPic(nullptr, image, "");
        EXPECT_GT(seq, 0);
        // The returned number, written out in decimal, is the key under which the open request is
        // held.
        EXPECT_TRUE(oauth->apiRequests.count(std::to_string(seq)));
        ASSERT_TRUE(testsupport::runUntil([&] { return uploads().size() == 1; }));
        const std::string picture = part(uploads()[0], "picture");
        EXPECT_TRUE(picture.starts_with(c.signature));
        EXPECT_EQ(pictureFileName(uploads()[0]), "otterPic");
        const auto read = readWithPIL(app.folder(), picture);
        EXPECT_EQ(read, std::string(c.pngBytes > 102400 ? "JPEG" : "PNG") + " 200 200\n");
        // Waits until the answer has been handled, so that it can't fall into the next round.
        ASSERT_TRUE(testsupport::runUntil([&] { return oauth->apiRequests.empty(); }));
    }
    // Without an image there is nothing to send, and -1 takes the place of a sequence number.
    EXPECT_EQ(oauth->didFinishedSetUserLocalPic(nullptr, nullptr, "x"), -1);
}

}  // namespace
