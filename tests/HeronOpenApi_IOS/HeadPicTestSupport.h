// What the tests of the window manager and the head-picture screen share: the
// client on a device with the SDK bundle in its resources and every report
// host pointing at a loopback server, a manual clock, and images whose pixels
// tell where they came from.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HeronOpenApi_IOS/Common/HRDataReport.h"
#include "HeronOpenApi_IOS/Common/SetHeadImageViewController.h"
#include "HeronOpenApi_IOS/HRSDKBundle.h"
#include "OtterApi/OtterHosts.h"
#include "platform/core/Clock.h"
#include "platform/device/Application.h"
#include "platform/device/Device.h"
#include "platform/files/Bundle.h"
#include "platform/files/Sandbox.h"
#include "platform/graphics/Image.h"
#include "platform/net/Reachability.h"
#include "platform/threads/RunLoop.h"
#include "platform/ui/View.h"
#include "tests/support/AppOnDevice.h"
#include "tests/support/TestServer.h"

namespace headpictest {

// An image of w × h pixels whose pixel (x, y) is (x mod 256, y mod 256,
// x / 256 + 16 × (y / 256), 255): a cut's first pixel tells its origin.
inline std::shared_ptr<const platform::Image> patternImage(int32_t w, int32_t h) {
    std::vector<uint8_t> rgba(size_t(w) * size_t(h) * 4);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            uint8_t* p = &rgba[(size_t(y) * size_t(w) + size_t(x)) * 4];
            p[0] = uint8_t(x & 0xFF), p[1] = uint8_t(y & 0xFF), p[2] = uint8_t((x >> 8) + 16 * (y >> 8)), p[3] = 255;
        }
    return platform::Image::create(w, h, std::move(rgba));
}

// The stored pixel at (x, y) of patternImage.
inline platform::PixelRGBA8 patternPixel(int32_t x, int32_t y) {
    return {uint8_t(x & 0xFF), uint8_t(y & 0xFF), uint8_t((x >> 8) + 16 * (y >> 8)), 255};
}

// The colour of each quarter of an upright picture: top left red, top right
// green, bottom left blue, bottom right yellow.
inline platform::PixelRGBA8 quarterColour(bool right, bool bottom) {
    if (!bottom) return right ? platform::PixelRGBA8{0, 255, 0, 255} : platform::PixelRGBA8{255, 0, 0, 255};
    return right ? platform::PixelRGBA8{255, 255, 0, 255} : platform::PixelRGBA8{0, 0, 255, 255};
}

// A picture that shows width × height points upright, in four quarters of
// quarterColour, stored with `scale` pixels per point and turned as
// `orientation` says (Up, Right or LeftMirrored): its stored bitmap is laid
// out here by hand, so what the user sees does not rest on the code under
// test.
inline std::shared_ptr<const platform::Image> quarteredPicture(int32_t width, int32_t height,
                                                               platform::ImageOrientation orientation,
                                                               int32_t scale) {
    const int32_t uw = width * scale, uh = height * scale;
    const bool turned = orientation != platform::ImageOrientation::Up;
    const int32_t sw = turned ? uh : uw, sh = turned ? uw : uh;
    std::vector<uint8_t> rgba(size_t(sw) * size_t(sh) * 4);
    uint8_t* out = rgba.data();
    for (int32_t sy = 0; sy < sh; ++sy)
        for (int32_t sx = 0; sx < sw; ++sx, out += 4) {
            // Where the stored pixel shows: Right turns the bitmap a quarter
            // clockwise, LeftMirrored mirrors it across its diagonal.
            int32_t ux = sx, uy = sy;
            if (orientation == platform::ImageOrientation::Right) ux = sh - 1 - sy, uy = sx;
            if (orientation == platform::ImageOrientation::LeftMirrored) ux = sy, uy = sx;
            const platform::PixelRGBA8 p = quarterColour(ux >= uw / 2, uy >= uh / 2);
            out[0] = p.r, out[1] = p.g, out[2] = p.b, out[3] = p.a;
        }
    return platform::Image::create(sw, sh, std::move(rgba), scale, orientation);
}

// How many pixels of `cut` differ from what the user saw of a quarteredPicture
// of width × height points at `scale`, when the cut is the square of `side`
// points from (x, y) points of the upright picture; -1 when its size is not
// side × scale pixels a side.
inline int64_t pixelsNotAsSeen(const std::shared_ptr<const platform::Image>& cut, int32_t width, int32_t height,
                               int32_t x, int32_t y, int32_t side, int32_t scale) {
    if (!cut || cut->pixelWidth() != side * scale || cut->pixelHeight() != side * scale) return -1;
    int64_t wrong = 0;
    const uint8_t* in = cut->rgba().data();
    for (int32_t cy = 0; cy < side * scale; ++cy)
        for (int32_t cx = 0; cx < side * scale; ++cx, in += 4) {
            const bool right = x * scale + cx >= width * scale / 2, bottom = y * scale + cy >= height * scale / 2;
            const platform::PixelRGBA8 p = quarterColour(right, bottom);
            if (in[0] != p.r || in[1] != p.g || in[2] != p.b || in[3] != p.a) ++wrong;
        }
    return wrong;
}

// Records what the screen hands over; answers the upload numbers it is given
// (7 when none is left, -1 for no image).
class ScreenDelegate : public otter::setHeadImageDelegate {
public:
    std::vector<std::shared_ptr<const platform::Image>> cuts;
    std::vector<std::optional<std::string>> fileNames;
    std::deque<int32_t> answers;
    std::vector<int32_t> cancels;

    int32_t didFinishedSetUserLocalPic(const std::shared_ptr<otter::SetHeadImageViewController>&,
                                       const std::shared_ptr<const platform::Image>& image,
                                       const std::optional<std::string>& fileName) override {
        cuts.push_back(image);
        fileNames.push_back(fileName);
        if (!image) return -1;
        if (answers.empty()) return 7;
        const int32_t answer = answers.front();
        answers.pop_front();
        return answer;
    }
    bool didCancelled(int32_t seq) override {
        cancels.push_back(seq);
        return true;
    }
    bool respondsToDidFinishedSetUserLocalPic() const override { return true; }
    bool respondsToDidCancelled() const override { return true; }
};

class HeadPicTest : public ::testing::Test {
protected:
    void SetUp() override {
        reportServer.route("*", "/*", testsupport::TestServer::Response{.body = "{}"});
        reportServer.start();
        clock = std::make_shared<platform::ManualClock>(platform::Date{1000});
        platform::Clock::setCurrent(clock);
        useBundle({});
        platform::View::setAnimationsEnabled(true);
    }
    void TearDown() override {
        platform::Reachability::setNetworkState(platform::Reachability::NetworkState::WiFi);
        platform::Clock::setCurrent(nullptr);
    }

    // The client's bundle: the SDK bundle in its resources, every report and
    // configuration host at the loopback server, and the further keys.
    void useBundle(const platform::Value::Dictionary& extraKeys) {
        auto info = testsupport::appBundleInfo("com.tovaran.seller", {"heron1187430265"});
        const std::string host = "127.0.0.1:" + std::to_string(reportServer.port());
        for (auto key : {otter::kOtterNumericReportHostInfoKey, otter::kOtterStatisticsReportHostInfoKey,
                         otter::kOtterCheckReportHostInfoKey, otter::kOtterConfigHostInfoKey})
            info.extraKeys[key] = platform::Value(host);
        for (const auto& [key, value] : extraKeys) info.extraKeys[key] = value;
        for (auto& [path, data] : otter::HRSDKBundleResources()) info.resources[path] = data;
        auto sandbox = platform::Sandbox::create((app.folder() / ("bundle-" + std::to_string(++bundles))).string());
        ASSERT_TRUE(sandbox);
        ASSERT_TRUE(platform::Bundle::writeAppBundle(sandbox->bundlePath(), info));
        platform::Sandbox::setCurrent(sandbox);
    }

    // The screen's size: W × H points.
    void useScreen(double width, double height) {
        app.device()->updateFacts([&](platform::DeviceFacts& facts) { facts.screenBounds = {width, height}; });
    }

    // Runs what is due now without letting time pass.
    static void drain() {
        auto loop = platform::RunLoop::current();
        while (loop->runMode(platform::kRunLoopDefaultMode, platform::Date::now())) {
        }
    }
    // Lets `seconds` of the manual clock pass and runs what fell due.
    void tick(double seconds) {
        clock->advance(seconds);
        drain();
    }

    // The numeric usage reports' actions received so far, in order.
    std::vector<std::string> reports() const {
        std::vector<std::string> actions;
        for (const auto& request : reportServer.requests())
            if (request.path == otter::kHRNumericReportPath) actions.push_back(request.queryValue("nValue"));
        return actions;
    }
    // Waits until `count` numeric reports arrived and answers them.
    std::vector<std::string> waitForReports(size_t count) {
        EXPECT_TRUE(testsupport::runUntil([&] { return reports().size() >= count; })) << "reports: " << reports().size();
        return reports();
    }

    testsupport::AppOnDevice app{"com.tovaran.seller", {"heron1187430265"}};
    testsupport::TestServer reportServer;
    std::shared_ptr<platform::ManualClock> clock;
    int bundles = 0;
};

}  // namespace headpictest
