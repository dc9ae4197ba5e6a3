// The messaging tasks: the preview download of a share against a loopback
// server (image, not an image, failure, over the preview limit, past the
// download bound, time-out), the task slot, the preview upload, the scaling
// of previews and the online-status query (its deadline and its reply
// bound, which free the slot for the shares waiting behind it).
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "HeronOpenApi_IOS/Common/HRDataReport.h"
#include "OtterApi/OtterApi.h"
#include "OtterApi/OtterHosts.h"
#include "OtterApi/internal/OtterApiDatastore.h"
#include "OtterApi/internal/OtterApiTask.h"
#include "platform/core/Clock.h"
#include "platform/core/KeyedArchive.h"
#include "platform/core/Text.h"
#include "platform/device/Application.h"
#include "platform/device/Pasteboard.h"
#include "platform/files/Bundle.h"
#include "platform/files/Sandbox.h"
#include "platform/graphics/Image.h"
#include "platform/threads/Timer.h"
#include "tests/support/AppOnDevice.h"
#include "tests/support/Subprocess.h"
#include "tests/support/TestServer.h"

using namespace otter;

using platform::Application;
using platform::Data;
using platform::Image;
using platform::ImageOrientation;
using platform::PixelRGBA8;
using platform::URL;
using platform::Value;
using testsupport::TestServer;

namespace {

// SetUp and the fixture's app member both use this scheme, so the bundle's info and the datastore
// name the same app.
constexpr const char* kTaskScheme = "OT46C6BF79";
// Serves twice in sharedPreview, as the name of the pasteboard and as the type of the data on it.
constexpr const char* kTaskLargeDataType = "com.heron.motter.api.apiLargeData";

// An image whose every pixel tells its place (x, y) apart.
std::shared_ptr<Image> patternImage(int32_t width, int32_t height,
                                    ImageOrientation orientation = ImageOrientation::Up) {
    std::vector<uint8_t> rgba;
    rgba.reserve(size_t(width) * height * 4);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            rgba.push_back(uint8_t(x));
            rgba.push_back(uint8_t(y));
            // Red and green hold only the low eight bits of x and y, so blue carries the rest:
            // (279, 5) gives 23, 5, 16 while (23, 5) gives 23, 5, 0. Places stay distinct for
            // sides up to 4096.
            rgba.push_back(uint8_t((x >> 8) * 16 + (y >> 8)));
            rgba.push_back(255);
        }
    // Width and height are those of the stored pixels, before the orientation is applied. A caller
    // that wants an upright 280 by 100 from a turned image passes 100 by 280.
    return Image::create(width, height, std::move(rgba), 1, orientation);
}

// Bands: the outer parts red and blue, the middle green over yellow (top
// half / bottom half), along the longer side.
std::shared_ptr<Image> bandImage(int32_t width, int32_t height) {
    const bool wide = width >= height;
    // Each outer band is a quarter of the longer side, which leaves half of it in the middle. At
    // 280 by 100 the band is 70, so the middle covers x from 70 to 209; at 300 by 600 it is 150,
    // so the middle covers y from 150 to 449.
    const int32_t length = wide ? width : height, band = length / 4;
    std::vector<uint8_t> rgba;
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            const int32_t along = wide ? x : y;
            const bool firstHalf = y < height / 2;
            // The outer bands are tested first, so green and yellow appear only between them. The
            // two halves go by y even in a wide image, so green is above yellow in both shapes.
            PixelRGBA8 p = along < band             ? PixelRGBA8{255, 0, 0, 255}
                           : along >= length - band ? PixelRGBA8{0, 0, 255, 255}
                           : firstHalf              ? PixelRGBA8{0, 255, 0, 255}
                                                    : PixelRGBA8{255, 255, 0, 255};
            rgba.insert(rgba.end(), {p.r, p.g, p.b, p.a});
        }
    return Image::create(width, height, std::move(rgba));
}

Data pngOf(const std::shared_ptr<Image>& image) { return *platform::PNGRepresentation(image); }

// Noise, which PNG cannot make smaller: width × height × 4 bytes and more.
Data noisePNG(int32_t width, int32_t height) {
    std::vector<uint8_t> rgba(size_t(width) * height * 4);
    // A fixed start value gives the same bytes on each run, so the size of the resulting PNG does
    // not vary from run to run.
    uint32_t state = 12345;
    for (auto& byte : rgba) {
        state = state * 1103515245u + 12345u;
        // Takes bits 16 to 23, because the low bits of such a generator repeat after a short
        // period and could be compressed. The unsigned arithmetic wraps at 32 bits by definition.
        byte = uint8_t(state >> 16);
    }
    return pngOf(Image::create(width, height, std::move(rgba)));
}

// Gives each test an app whose hosts are the loopback server, with the Otter app installed beside
// it. The task slot, the opened URLs, the clock, the current sandbox and the datastore are shared
// by the whole process, so SetUp and TearDown bring the ones a test depends on to a known state.
class OtterApiTaskTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The catch-all takes the requests a test gives no route of its own, such as the
        // statistics report, so they still arrive and can be counted.
        server.route("*", "/*", TestServer::Response{.body = "{}"});
        server.start();
        auto info = testsupport::appBundleInfo("com.tovaran.seller", {kTaskScheme});
        // Built after start(), because the host strings must carry the port the server listens on.
        const std::string host = "127.0.0.1:" + std::to_string(server.port());
        for (auto key : {kOtterStatisticsReportHostInfoKey, kOtterCheckReportHostInfoKey, kOtterConfigHostInfoKey,
                         kOtterOnlineStatusHostInfoKey, kOtterUploadCGIHostInfoKey})
            info.extraKeys[key] = Value(host);
        // A second sandbox under the app's folder, needed because the host keys have to be in the
        // bundle's info. The bundle is written before the sandbox becomes current, so a reader of
        // the info finds the hosts there.
        auto sandbox = platform::Sandbox::create((app.folder() / "configured").string());
        ASSERT_TRUE(sandbox);
        ASSERT_TRUE(platform::Bundle::writeAppBundle(sandbox->bundlePath(), info));
        platform::Sandbox::setCurrent(sandbox);
        ASSERT_TRUE(app.installApp("com.heron.motter", {"motter", "motterapi"}));
        OtterApiDatastore::instance()->scheme = kTaskScheme;
        // The list of opened URLs outlives a single test, and the tests compare exact counts, so
        // it has to begin empty.
        Application::clearOpenedURLs();
    }
    void TearDown() override {
        // A task still holding the slot would run on into the next test and delay its tasks. The
        // wait comes before the clock is reset, so the task ends under the clock it was started
        // with.
        EXPECT_TRUE(testsupport::runUntil([] { return !OtterApiTask::runningTask(); }));
        platform::Clock::setCurrent(nullptr);
    }

    // The object gets only the address of a preview and no bytes. That makes share() answer
    // OtterApiSendResultDeferred: the message goes out later, from the download task.
    std::shared_ptr<OtterApiNewsObject> newsWithPreviewAt(const std::string& path, const std::string& title = "Title") {
        return OtterApiNewsObject::objectWithURL(URL::create("http://shop.example.com/item?id=7"), title, "Description",
                                                 URL::create(server.url(path)));
    }

    static int32_t share(const std::shared_ptr<OtterApiObject>& object) {
        return OtterApiInterface::sendReq(SendMessageToOtterReq::reqWithContent(object));
    }

    // Waits until the share was opened and its task has ended.
    static bool sent(size_t count = 1) {
        // An empty slot alone proves nothing, as it is also empty before the posted task has
        // begun. More URLs than asked for also pass here, so tests that care compare the exact
        // number afterwards.
        return testsupport::runUntil(
            [&] { return Application::openedURLs().size() >= count && !OtterApiTask::runningTask(); });
    }

    // The preview bytes the last share left for the Otter app.
    static std::optional<Data> sharedPreview() {
        // Each missing step gives an empty result: no pasteboard, no data of the type, an archive
        // that holds no dictionary, or no data under the preview key. A test that expects no
        // preview therefore does not learn which of these it was.
        auto board = platform::Pasteboard::pasteboardWithName(kTaskLargeDataType, false);
        if (!board) return std::nullopt;
        auto archive = board->dataForPasteboardType(kTaskLargeDataType);
        if (!archive) return std::nullopt;
        auto value = platform::KeyedUnarchiver::unarchivedValue(*archive);
        if (!value || !value->isDictionary()) return std::nullopt;
        auto it = value->asDictionary()->find("previewimagedata");
        if (it == value->asDictionary()->end() || !it->second.isData()) return std::nullopt;
        return *it->second.asData();
    }

    // Runs what is due on the main run loop now.
    static void drain() {
        bool done = false;
        // Puts a marker behind the work already queued and turns the run loop until the marker has
        // run. The call must not wait for the marker itself, since it is this thread that has to
        // run it.
        platform::performOnMainThread([&] { done = true; }, false);
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE(testsupport::runUntil([&] { return done; }));
    }

    // Constructed before SetUp runs, which needs app.folder() for its own sandbox.
    testsupport::AppOnDevice app{"com.tovaran.seller", {kTaskScheme}};
    TestServer server;
};

// Whatever becomes of the download, the share must be sent exactly once; the cases differ only in
// the preview that goes with it.
TEST_F(OtterApiTaskTest, DownloadOutcomes) {
    const Data small = pngOf(patternImage(20, 10));
    const Data big = noisePNG(600, 600);
    // Without this the big image might fit the limit, and its case would no longer reach the
    // scaling.
    ASSERT_GT(big.size(), kOtterApiMaxPreviewImageDataSize);
    // One byte past the bound is the smallest body that must be refused.
    const std::string tooLong(kOtterApiMaxPreviewDownloadSize + 1, 'x');
    server.route("GET", "/small.png",
                 TestServer::Response{.headers = {{"Content-Type", "image/png"}},
                                      .body = std::string(small.begin(), small.end())});
    server.route("GET", "/big.png", TestServer::Response{.body = std::string(big.begin(), big.end())});
    server.route("GET", "/text", TestServer::Response{.body = "not an image"});
    server.route("GET", "/dropped", TestServer::Response{.closeWithoutAnswer = true});
    server.route("GET", "/announced", TestServer::Response{.body = tooLong});
    // A chunked reply carries no length up front, so here the bound can only be noticed while the
    // body is being read.
    server.route("GET", "/streamed", TestServer::Response{.body = tooLong, .framing = TestServer::Framing::chunked});

    enum class Expect { Same, ScaledJPEG, None };
    const struct Case {
        const char* path;
        Expect expect;
    } cases[] = {
        {"/small.png", Expect::Same}, {"/big.png", Expect::ScaledJPEG}, {"/text", Expect::None},
        {"/dropped", Expect::None},   {"/announced", Expect::None},     {"/streamed", Expect::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Cleared in each round, so that the count of one below belongs to this case alone.
        Application::clearOpenedURLs();
        auto object = newsWithPreviewAt(c.path);
        ASSERT_EQ(share(object), OtterApiSendResultDeferred);
        ASSERT_TRUE(sent());
        ASSERT_EQ(Application::openedURLs().size(), 1u) << "sent once, by the task";
        EXPECT_EQ(Application::openedURLs()[0].url->absoluteString().rfind("motterapi://share/to_fri?", 0), 0u);
        const auto preview = sharedPreview();
        // Compares two optionals, so it also covers the cases without a preview: the object and
        // the pasteboard must then both be empty.
        EXPECT_EQ(object->previewImageData, preview);
        switch (c.expect) {
            case Expect::Same:
                // An image within the limit is passed on byte for byte, still the PNG that was
                // served and not encoded anew.
                EXPECT_EQ(preview, small);
                break;
            case Expect::ScaledJPEG: {
                ASSERT_TRUE(preview);
                ASSERT_GE(preview->size(), 2u);
                // The bytes ff d8 open every JPEG stream. The size is asserted first because both
                // are read by index.
                EXPECT_EQ((*preview)[0], 0xff);
                EXPECT_EQ((*preview)[1], 0xd8);
                auto image = Image::imageWithData(*preview);
                ASSERT_TRUE(image);
                EXPECT_EQ(image->pixelWidth(), 140);
                EXPECT_EQ(image->pixelHeight(), 140);
                // An independent reader agrees.
                const auto file = app.folder() / "scaled-preview.jpg";
                // The stream is a temporary, closed at the end of this statement, so the file is
                // complete before the other process opens it.
                std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(preview->data()),
                                                            static_cast<std::streamsize>(preview->size()));
                // Pillow reads only the header on open; load() makes it decode all the pixels, so
                // a damaged body would raise an error and give a nonzero exit code. The test needs
                // Python with Pillow at this path.
                const auto pil = testsupport::runProcess(
                    {"/usr/bin/python3", "-c",
                     "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1]); im.load()\n"
                     "print(im.format, im.width, im.height)",
                     file.string()});
                EXPECT_EQ(pil.exitCode, 0) << pil.err;
                EXPECT_EQ(pil.out, "JPEG 140 140\n");
                break;
            }
            case Expect::None:
                EXPECT_FALSE(preview);
                break;
        }
    }
}

TEST_F(OtterApiTaskTest, NoReplyWithinFiveSecondsSendsWithoutPreview) {
    auto clock = std::make_shared<platform::ManualClock>();
    // Set before the share, so that the task takes its deadline from this clock. The clock moves
    // only by advance(), which keeps the outcome independent of how fast the machine is.
    platform::Clock::setCurrent(clock);
    server.route("GET", "/slow.png", TestServer::Response{.body = "late", .delay = 30});
    auto object = newsWithPreviewAt("/slow.png");
    ASSERT_EQ(share(object), OtterApiSendResultDeferred);
    // The request at the server proves that the task has started. Advancing earlier would let its
    // deadline be counted from the later time, and the steps below would fall short of it.
    ASSERT_TRUE(testsupport::runUntil([&] { return server.requestCount("/slow.png") == 1; }));
    clock->advance(kOtterApiTaskTimeout - 0.01);
    // Runs anything that came due too early, so that the check for no opened URL means something.
    drain();
    EXPECT_TRUE(Application::openedURLs().empty());
    clock->advance(0.01);
    ASSERT_TRUE(sent());
    EXPECT_EQ(Application::openedURLs().size(), 1u);
    EXPECT_FALSE(object->previewImageData);
    EXPECT_FALSE(sharedPreview());
}

// Two shares in quick succession: the second task waits for the first and
// both shares reach the Otter app, in order.
TEST_F(OtterApiTaskTest, TasksWaitForTheSlot) {
    const Data small = pngOf(patternImage(20, 10));
    server.route("GET", "/a.png", TestServer::Response{.body = std::string(small.begin(), small.end())});
    // The second download fails while the first succeeds, so the two shares also show that neither
    // result reaches the other's object.
    server.route("GET", "/b.png", TestServer::Response{.body = "not an image"});
    auto first = newsWithPreviewAt("/a.png", "First");
    auto second = newsWithPreviewAt("/b.png", "Second");
    ASSERT_EQ(share(first), OtterApiSendResultDeferred);
    ASSERT_EQ(share(second), OtterApiSendResultDeferred);
    // Shows that the second task really queued behind the first and did not start beside it.
    ASSERT_TRUE(testsupport::runUntil([] { return OtterApiTask::waitingTaskCount() == 1; }));
    ASSERT_TRUE(sent(2));
    const auto opened = Application::openedURLs();
    ASSERT_EQ(opened.size(), 2u);
    // The title travels base64-encoded in the URL, which is how the test tells the two shares
    // apart and checks their order.
    EXPECT_NE(opened[0].url->absoluteString().find(platform::base64Encode(std::string("First"))), std::string::npos);
    EXPECT_NE(opened[1].url->absoluteString().find(platform::base64Encode(std::string("Second"))), std::string::npos);
    EXPECT_EQ(first->previewImageData, small);
    EXPECT_FALSE(second->previewImageData);
    EXPECT_EQ(OtterApiTask::waitingTaskCount(), 0u);
}

// A preview task with nothing to fetch or upload still sends its message:
// the share was answered 7 and must not be lost.
TEST_F(OtterApiTaskTest, TasksWithoutWorkStillSend) {
    // The typed empty optional selects the overload that takes preview bytes, so the object has
    // neither bytes nor an address.
    auto plain = OtterApiNewsObject::objectWithURL(URL::create("http://shop.example.com/item?id=7"), "Title",
                                                   "Description", std::optional<Data>());
    // The test keeps no pointer to the task; once posted, it has to be kept alive by the posting
    // until it has run.
    std::make_shared<OtterApiTaskDownloadURLObjectPreviewData>(OtterApiMessage::messageWithObject(plain, 5))
        ->postOnMainThread();
    ASSERT_TRUE(sent(1));
    std::make_shared<OtterApiTaskUploadURLObjectPreviewData>(OtterApiMessage::messageWithObject(plain, 5))
        ->postOnMainThread();
    // The URLs are not cleared in between, so the count runs on from the first send to two.
    ASSERT_TRUE(sent(2));
    // A message without a link is not sent by a preview task.
    std::make_shared<OtterApiTaskDownloadURLObjectPreviewData>(
        OtterApiMessage::messageWithObject(OtterApiTextObject::objectWithText("hi"), 5))
        ->postOnMainThread();
    // No URL will be opened to wait for, so the queue is drained to give the task its turn before
    // the count is checked.
    drain();
    EXPECT_FALSE(OtterApiTask::runningTask());
    EXPECT_EQ(Application::openedURLs().size(), 2u);
}

TEST_F(OtterApiTaskTest, UploadGivesThePreviewAnAddress) {
    server.route("POST", kOtterApiUploadPath,
                 TestServer::Response{.body = R"({"ret":0,"result":{"url":"http://img.example.com/up.jpg"}})"});
    // The preview is 560 by 280, so the upload must hold the scaled picture, checked below as 140
    // by 140, and not these bytes.
    auto object = OtterApiNewsObject::objectWithURL(URL::create("http://shop.example.com/item?id=7"), "Title",
                                                    "Description", pngOf(bandImage(560, 280)));
    auto message = OtterApiMessage::messageWithObject(object, 5);
    std::make_shared<OtterApiTaskUploadURLObjectPreviewData>(message)->postOnMainThread();
    ASSERT_TRUE(sent());
    // The task writes the address from the reply into the very object the test holds, not into a
    // copy inside the message.
    ASSERT_TRUE(object->previewImageURL);
    EXPECT_EQ(object->previewImageURL->absoluteString(), "http://img.example.com/up.jpg");
    // The message stays marked as belonging to a task even after that task has ended.
    EXPECT_TRUE(isAssociatedWithTask(message));
    std::optional<TestServer::Request> upload;
    // The server has other requests too, so the upload is picked out by its path; if there were
    // several, the last would be kept.
    for (const auto& r : server.requests())
        if (r.path == kOtterApiUploadPath) upload = r;
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->method, "POST");
    ASSERT_EQ(upload->formParts.size(), 1u);
    auto image = Image::imageWithData(Data(upload->formParts[0].content.begin(), upload->formParts[0].content.end()));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->pixelWidth(), 140);
    EXPECT_EQ(image->pixelHeight(), 140);

    // Preview bytes that are not an image are dropped; the share goes on.
    Application::clearOpenedURLs();
    // The object still has the address from the first upload. Only its bytes are replaced, and
    // only they are expected to go.
    object->previewImageData = Data{1, 2, 3};
    message = OtterApiMessage::messageWithObject(object, 5);
    std::make_shared<OtterApiTaskUploadURLObjectPreviewData>(message)->postOnMainThread();
    ASSERT_TRUE(sent());
    EXPECT_FALSE(object->previewImageData);
}

// Scaling into the 140 by 140 box, read back pixel by pixel.
TEST_F(OtterApiTaskTest, ScalingTable) {
    const PixelRGBA8 green{0, 255, 0, 255}, yellow{255, 255, 0, 255};
    const struct Case {
        int32_t width, height;
        // 280 by 100 fits in height, so only its width is cut. 560 by 280 comes out as if halved
        // to 280 by 140 and then cut by 70 on each side. 300 by 600 does the same along its
        // height, and 100 by 100 already fits.
        int32_t outWidth, outHeight;
    } cases[] = {{280, 100, 140, 100}, {560, 280, 140, 140}, {300, 600, 140, 140}, {100, 100, 100, 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        auto source = bandImage(c.width, c.height);
        auto scaled = OtterApiScalePreviewImage(source, 140, 140);
        ASSERT_TRUE(scaled);
        EXPECT_EQ(scaled->pixelWidth(), c.outWidth);
        EXPECT_EQ(scaled->pixelHeight(), c.outHeight);
        if (c.width <= 140 && c.height <= 140) {
            // Compares the pointers: an image that fits comes back as the same object, not as an
            // equal copy.
            EXPECT_EQ(scaled, source) << "returned unchanged";
            continue;
        }
        // Only the middle band is left, green over yellow: the outer bands
        // are cut off evenly.
        for (int32_t x : {1, c.outWidth / 2, c.outWidth - 2}) {
            EXPECT_EQ(scaled->pixel(x, 1), green) << x;
            EXPECT_EQ(scaled->pixel(x, c.outHeight - 2), yellow) << x;
        }
        // Three pixels away from the middle on either side, clear of the line where scaling may
        // mix green and yellow.
        EXPECT_EQ(scaled->pixel(c.outWidth / 2, c.outHeight / 2 - 3), green);
        EXPECT_EQ(scaled->pixel(c.outWidth / 2, c.outHeight / 2 + 3), yellow);
    }
    // A missing image or a negative box side gives no image at all.
    EXPECT_FALSE(OtterApiScalePreviewImage(nullptr, 140, 140));
    EXPECT_FALSE(OtterApiScalePreviewImage(bandImage(280, 100), -1, 140));
    EXPECT_FALSE(OtterApiScalePreviewImage(bandImage(280, 100), 140, -1));
}

// Every orientation comes out upright and unstretched: the middle of the
// upright image, pixel for pixel.
TEST_F(OtterApiTaskTest, ScalingTurnsImagesUpright) {
    const ImageOrientation orientations[] = {
        ImageOrientation::Up,           ImageOrientation::Down,          ImageOrientation::Left,
        ImageOrientation::Right,        ImageOrientation::UpMirrored,    ImageOrientation::DownMirrored,
        ImageOrientation::LeftMirrored, ImageOrientation::RightMirrored,
    };
    for (auto orientation : orientations) {
        SCOPED_TRACE(int(orientation));
        const bool turned = platform::orientationSwapsSides(orientation);
        // Orientations that swap the sides get a 100 by 280 source, so that each one is 280 by 100
        // once upright and the same checks fit all of them.
        auto source = patternImage(turned ? 100 : 280, turned ? 280 : 100, orientation);
        auto upright = source->uprightImage();
        ASSERT_EQ(upright->pixelWidth(), 280);
        ASSERT_EQ(upright->pixelHeight(), 100);
        auto scaled = OtterApiScalePreviewImage(source, 140, 140);
        ASSERT_TRUE(scaled);
        ASSERT_EQ(scaled->pixelWidth(), 140);
        ASSERT_EQ(scaled->pixelHeight(), 100);
        // The turn has to be in the pixels themselves. If the old orientation were kept as well, a
        // viewer would turn the image a second time.
        EXPECT_EQ(scaled->orientation(), ImageOrientation::Up);
        // Counts over all 14000 pixels and checks once, so a wrong turn gives one failure and not
        // thousands.
        int mismatches = 0;
        for (int32_t y = 0; y < 100; ++y)
            for (int32_t x = 0; x < 140; ++x)
                if (!(scaled->pixel(x, y) == upright->pixel(x + 70, y))) ++mismatches;
        EXPECT_EQ(mismatches, 0);
    }
}

// Keeps every answer and not just the last, so a test can tell silence from one answer and notice
// a second.
class OnlineDelegate : public OtterApiInterfaceDelegate {
public:
    void isOnlineResponse(const Value::Dictionary& response) override { answers.push_back(response); }
    bool respondsToIsOnlineResponse() const override { return true; }
    std::vector<Value::Dictionary> answers;
};

TEST_F(OtterApiTaskTest, OnlineStatusEndToEnd) {
    // The names in the reply do not contain the numbers asked for, so the answers can only be
    // matched by position: the first entry belongs to 10001, the second to 20002.
    server.route("GET", "/getonline", TestServer::Response{.body = "online_aa=1;online_bb=0;"});
    auto delegate = std::make_shared<OnlineDelegate>();
    OtterApiInterface::getOtterUinOnlineStatues({"10001", "20002"}, delegate);
    ASSERT_TRUE(testsupport::runUntil([&] { return !delegate->answers.empty() && !OtterApiTask::runningTask(); }));
    ASSERT_EQ(delegate->answers.size(), 1u);
    EXPECT_EQ(delegate->answers[0], (Value::Dictionary{{"10001", Value("YES")}, {"20002", Value("NO")}}));
    auto query = server.requests();
    bool asked = false;
    for (const auto& r : query)
        if (r.path == "/getonline") {
            asked = true;
            // Each number is followed by a colon, the last one included.
            EXPECT_EQ(r.query, "Type=1&10001:20002:");
        }
    EXPECT_TRUE(asked);
    // The report is a request of its own and may arrive after the delegate has its answer, so it
    // is waited for separately.
    ASSERT_TRUE(testsupport::runUntil([&] { return server.requestCount(kHRStatisticsReportPath) == 1; }));
    for (const auto& r : server.requests())
        if (r.path == kHRStatisticsReportPath) EXPECT_EQ(r.queryValue("report_type"), "15");

    // A failed query tells the delegate nothing, and frees the slot.
    server.stop();
    OtterApi::getOtterUinOnlineStatues({"10001"}, delegate);
    drain();
    // Makes sure the query has taken the slot. Otherwise the next wait could succeed at once on a
    // slot that was never used.
    ASSERT_TRUE(OtterApiTask::runningTask());
    ASSERT_TRUE(testsupport::runUntil([] { return !OtterApiTask::runningTask(); }));
    // Still the single answer from the first query.
    EXPECT_EQ(delegate->answers.size(), 1u);
}

// A status service that sends its reply a byte at a time, seconds apart: the
// query ends at its deadline (by the replaceable clock, however many bytes
// came meanwhile) as a failed one, and the share waiting behind it goes out.
TEST_F(OtterApiTaskTest, OnlineStatusQueryEndsAtItsDeadlineAndFreesTheSlot) {
    auto clock = std::make_shared<platform::ManualClock>();
    platform::Clock::setCurrent(clock);
    // The answer is complete after 24 bytes, but 200 spaces follow one by one, so the reply goes
    // on far longer than the test does. Bytes that keep coming must not push the deadline back.
    server.route("GET", "/getonline",
                 TestServer::Response{.body = "online_aa=1;online_bb=0;" + std::string(200, ' '),
                                      .framing = TestServer::Framing::chunked,
                                      .chunkSize = 1,
                                      .chunkDelay = 2});
    const Data small = pngOf(patternImage(20, 10));
    server.route("GET", "/p.png", TestServer::Response{.body = std::string(small.begin(), small.end())});

    auto delegate = std::make_shared<OnlineDelegate>();
    OtterApiInterface::getOtterUinOnlineStatues({"10001", "20002"}, delegate);
    // The query must hold the slot before the share is posted, or the share would have nothing to
    // wait for.
    ASSERT_TRUE(testsupport::runUntil([&] { return server.requestCount("/getonline") == 1; }));
    auto object = newsWithPreviewAt("/p.png");
    ASSERT_EQ(share(object), OtterApiSendResultDeferred);
    drain();
    EXPECT_EQ(OtterApiTask::waitingTaskCount(), 1u) << "the share waits behind the query";

    clock->advance(kOtterApiOnlineStatusTimeout - 0.01);
    drain();
    EXPECT_TRUE(Application::openedURLs().empty());
    EXPECT_EQ(OtterApiTask::waitingTaskCount(), 1u);

    clock->advance(0.01);
    ASSERT_TRUE(sent());
    EXPECT_EQ(Application::openedURLs().size(), 1u);
    // The preview arrived whole, so the share's task did its own download after the query had
    // given up the slot.
    EXPECT_EQ(object->previewImageData, small);
    EXPECT_TRUE(delegate->answers.empty()) << "a query that ran out tells nothing";
}

// A reply longer than the bound is not read on: the query fails and the
// slot goes to the next share. A reply of exactly the bound is read.
TEST_F(OtterApiTaskTest, OnlineStatusReplyPastTheBoundFailsTheQuery) {
    const Data small = pngOf(patternImage(20, 10));
    server.route("GET", "/p.png", TestServer::Response{.body = std::string(small.begin(), small.end())});
    const std::string answer = "online_aa=1;";
    // Pads the answer to exactly the bound, so that a single added byte is over it.
    const std::string exact = answer + std::string(kOtterApiOnlineStatusMaxReplySize - answer.size(), 'x');
    // The three replies cover a body one byte too long, a chunked one of 16 MiB whose size is not
    // known beforehand, and one that just fits. Only the last may reach the delegate.
    const struct Case {
        const char* name;
        TestServer::Response reply;
        bool answered;
    } cases[] = {
        {"announced, one byte over", {.body = exact + "x"}, false},
        {"streamed without end in sight",
         {.body = std::string(16 * 1048576, 'x'), .framing = TestServer::Framing::chunked},
         false},
        {"exactly the bound", {.body = exact, .framing = TestServer::Framing::chunked}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Application::clearOpenedURLs();
        // Registered anew for the same path in each round; the new reply has to take the place of
        // the one before.
        server.route("GET", "/getonline", c.reply);
        auto delegate = std::make_shared<OnlineDelegate>();
        OtterApiInterface::getOtterUinOnlineStatues({"10001"}, delegate);
        auto object = newsWithPreviewAt("/p.png");
        ASSERT_EQ(share(object), OtterApiSendResultDeferred);
        ASSERT_TRUE(sent());
        EXPECT_EQ(object->previewImageData, small);
        // The share ran after the query, so once it has been sent the query is over and the number
        // of answers is final.
        if (c.answered) {
            ASSERT_EQ(delegate->answers.size(), 1u);
            EXPECT_EQ(delegate->answers[0], (Value::Dictionary{{"10001", Value("YES")}}));
        } else {
            EXPECT_TRUE(delegate->answers.empty());
        }
    }
}

}  // namespace
