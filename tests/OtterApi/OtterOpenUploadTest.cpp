/*
 * Tests run the shared uploader against a loopback HTTP server that plays both the upload service
 * and the usage-report service. The fixture writes a bundle naming that server, resets the
 * uploader, and posts through upload(), which waits until the recording delegate has a result. A
 * test then compares three traces of one upload: the form the server received, the dictionary the
 * delegate got, and the result value in the usage report. Other tests call the uploader's packing,
 * compression, timeout and endpoint methods directly and send nothing. Uploader state outlives a
 * single test, so it is cancelled on both sides of each one.
 */
#include "OtterApi/internal/OtterOpenUpload.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "OtterApi/OtterHosts.h"
#include "platform/core/JSON.h"
#include "platform/files/Bundle.h"
#include "platform/files/Sandbox.h"
#include "platform/graphics/Image.h"
#include "tests/support/AppOnDevice.h"
#include "tests/support/Subprocess.h"
#include "tests/support/TestServer.h"

using namespace otter;

using platform::Data;
using platform::Value;
using Request = testsupport::TestServer::Request;
using Response = testsupport::TestServer::Response;

namespace {

using testsupport::Gate;

// Serves as the server's route and as the tail of the default endpoint that EndpointOption
// expects, so the two cannot drift apart.
constexpr const char* kUploadPath = "/cgi-bin/oconn_share/upload_share_image";
constexpr const char* kReportPath = "/cgi-bin/appstage/mstats_report";

// For each JPEG file: "JPEG <width> <height> <first luminance quantizer>";
// for anything else its format (or "unreadable").
constexpr const char* kImageScript = R"PY(
import sys
from PIL import Image
for path in sys.argv[1:]:
    try:
        im = Image.open(path)
        im.load()
    except Exception:
        print("unreadable")
        continue
    if im.format == "JPEG":
        print("JPEG %d %d %d" % (im.width, im.height, im.quantization[0][0]))
    else:
        print(im.format)
)PY";

// Records what the uploader reports.
class UploadRecorder : public OtterOpenUploadDelegate {
public:
    // Kept in arrival order and not overwritten, so a second callback for one upload shows up as a
    // size of 2.
    std::vector<Value::Dictionary> results;
    void onOtterOpenUploadResult(const Value::Dictionary& result) override { results.push_back(result); }
    bool respondsToOnOtterOpenUploadResult() const override { return true; }
};


// Builds an opaque test picture whose red and green vary from pixel to pixel. If encoding fails it
// returns empty data, so the failure shows in the calling test's own checks.
Data pngImage(int width, int height) {
    std::vector<uint8_t> rgba(size_t(width) * size_t(height) * 4);
    for (size_t i = 0; i < rgba.size(); i += 4) {
        // The casts wrap modulo 256: pixel 10 starts at byte 40, so its red is 280 - 256 = 24 and
        // its green is 40 / 5 = 8.
        rgba[i] = uint8_t(i * 7), rgba[i + 1] = uint8_t(i / 5), rgba[i + 2] = 90, rgba[i + 3] = 255;
    }
    auto png = platform::PNGRepresentation(platform::Image::create(width, height, std::move(rgba)));
    return png.value_or(Data{});
}

class OtterOpenUploadTest : public ::testing::Test {
protected:
    // Order matters here: the bundle needs the server's port, so the server is started first, and
    // the uploader is set up last, once the sandbox naming the server is current.
    void SetUp() override {
        // The handler reads the reply at request time, so a test can change it between uploads
        // without registering the route again. It runs on a server thread, and the copy is made
        // while the lock is still held.
        server.route("POST", kUploadPath, [this](const Request&) {
            std::lock_guard lock(replyMutex);
            return reply;
        });
        server.route("POST", kReportPath, Response{.body = "{}"});
        server.start();

        // The client's bundle names the loopback server for the upload and
        // the reports.
        auto info = testsupport::appBundleInfo("com.tovaran.seller", {"heron1187430265"});
        const std::string host = "127.0.0.1:" + std::to_string(server.port());
        // Uploads and reports go to the same server and land in one request log; the helpers below
        // separate them by path.
        info.extraKeys[kOtterShareUploadHostInfoKey] = Value(host);
        info.extraKeys[kOtterStatisticsReportHostInfoKey] = Value(host);
        auto sandbox = platform::Sandbox::create((app.folder() / "uploading").string());
        ASSERT_TRUE(sandbox);
        ASSERT_TRUE(platform::Bundle::writeAppBundle(sandbox->bundlePath(), info));
        platform::Sandbox::setCurrent(sandbox);

        // The cancel has to come before the assignments, because cancelling drops the delegate,
        // the image and the options. It also ends whatever an earlier test left running in the
        // shared instance.
        uploader->cancelUpload();
        uploader->uploadImageUrl = nullptr;
        uploader->openId = "ABC";
        uploader->accessToken = "TOK";
        uploader->appId = "1187430265";
        // The uploader holds its delegate weakly, so it is the fixture's own shared pointer that
        // keeps the recorder alive.
        uploader->uploadDelegate = recorder;
    }
    void TearDown() override { uploader->cancelUpload(); }

    void setReply(Response response) {
        std::lock_guard lock(replyMutex);
        reply = std::move(response);
    }

    // Posts and waits for the one result.
    Value::Dictionary upload(std::optional<Data> image, std::map<std::string, std::string> options = {}) {
        // Results of an earlier call would satisfy the wait below at once, so they are cleared
        // before posting.
        recorder->results.clear();
        // Set again for every upload, since a cancel in between leaves the uploader without a
        // delegate.
        uploader->uploadDelegate = recorder;
        uploader->uploadImageData = std::move(image);
        uploader->uploadDict = std::move(options);
        uploader->postUploadImage();
        // These are EXPECTs because an ASSERT cannot be used in a function that returns a value.
        // After a timeout the caller gets an empty dictionary.
        EXPECT_TRUE(testsupport::runUntil([&] { return !recorder->results.empty(); }));
        EXPECT_EQ(recorder->results.size(), 1u);
        return recorder->results.empty() ? Value::Dictionary{} : recorder->results.front();
    }

    // The "result" of the n-th usage report (waiting for it).
    std::string reportResult(size_t n) {
        // The count n starts at 1 and runs from the last clearLog(). Callers either keep a running
        // counter or clear the log and ask for report 1.
        EXPECT_TRUE(testsupport::runUntil([&] { return server.requestCount(kReportPath) >= n; }));
        std::vector<Request> reports;
        for (const auto& request : server.requests())
            if (request.path == kReportPath) reports.push_back(request);
        // The wait above may have timed out without stopping the function, so this keeps reports[n
        // - 1] inside the vector.
        if (reports.size() < n) return "(none)";
        EXPECT_EQ(reports[n - 1].queryValue("report_type"), "24");
        return reports[n - 1].queryValue("result");
    }

    // Returns copies of the logged requests in log order. Clearing the server's log later does not
    // affect a vector already returned.
    std::vector<Request> uploads() const {
        std::vector<Request> found;
        for (const auto& request : server.requests())
            if (request.path == kUploadPath) found.push_back(request);
        return found;
    }

    // The pointer refers into the request passed in, so callers keep that request in a named
    // variable while they use the part. It is null when no part has the name; with duplicates the
    // first one wins.
    static const Request::FormPart* part(const Request& request, const std::string& name) {
        for (const auto& p : request.formParts)
            if (p.name == name) return &p;
        return nullptr;
    }

    // What PIL makes of each of the images, one line each.
    std::vector<std::string> readWithPIL(const std::vector<std::string>& images) {
        // With -c, Python puts "-c" in sys.argv[0], so the script's argv[1:] is exactly the file
        // list. It prints one line per path, which keeps line i matched to image i.
        std::vector<std::string> argv = {"/usr/bin/python3", "-c", kImageScript};
        for (size_t i = 0; i < images.size(); ++i) {
            const auto path = app.folder() / ("image-" + std::to_string(i));
            // The temporary stream is destroyed at the end of the statement, so the file is
            // flushed and closed before Python opens it.
            std::ofstream(path, std::ios::binary) << images[i];
            argv.push_back(path.string());
        }
        const auto result = testsupport::runProcess(argv);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        std::vector<std::string> lines;
        std::istringstream in(result.out);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    testsupport::AppOnDevice app{"com.tovaran.seller", {"heron1187430265"}};
    testsupport::TestServer server;
    std::mutex replyMutex;
    // Tests that don't call setReply() get this success reply.
    Response reply{.body = R"({"retcode":0})"};
    std::shared_ptr<OtterOpenUpload> uploader = OtterOpenUpload::instance();
    std::shared_ptr<UploadRecorder> recorder = std::make_shared<UploadRecorder>();
};

TEST_F(OtterOpenUploadTest, PostsTheImageAsAMultipartFormWithThePagesOptions) {
    const Data png = pngImage(24, 16);
    // Calling getUploadID() itself takes a number. If it returns 4 here, the upload that follows
    // uses 5 in its file name.
    const uint32_t next = uploader->getUploadID() + 1;
    setReply({.body = R"({"retcode":0,"msg":"ok","url":"http:\/\/x"})"});
    const auto result = upload(png, {{"quality", "1"}, {"timeout", "45"}, {"upload_opts", "wm=1&x"},
                                     {"context", "ctx-7"}, {"ignored", "x"}});

    ASSERT_EQ(uploads().size(), 1u);
    // A copy, because uploads() returns a temporary and the image pointer taken below refers into
    // this request.
    const Request sent = uploads()[0];
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.header("Content-Type"), "multipart/form-data; boundary=tR0874nJgD0xnXk");
    EXPECT_EQ(sent.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_FALSE(sent.header("Content-Length").empty());

    std::map<std::string, std::string> fields;
    for (const auto& p : sent.formParts)
        if (p.name != "share_image") fields[p.name] = p.content;
    EXPECT_EQ(fields["appid"], "1187430265");
    EXPECT_EQ(fields["openid"], "ABC");
    EXPECT_EQ(fields["accesstoken"], "TOK");
    EXPECT_EQ(fields["upload_opts"], "wm=1&x");
    // Looked up with count(), since operator[] would insert a missing key and so hide its absence
    // from the size check below.
    for (const char* key : {"sdkv", "sdkp", "status_os", "status_machine", "status_version"})
        EXPECT_EQ(fields.count(key), 1u) << key;
    // Nine is the four fields checked by value plus the five device fields. Of the page's options,
    // upload_opts alone becomes a field; quality, timeout, context and ignored do not.
    EXPECT_EQ(fields.size(), 9u) << "the page's other options are not form fields";

    const auto* image = part(sent, "share_image");
    ASSERT_TRUE(image);
    EXPECT_EQ(image->filename, "ABC_" + std::to_string(next) + "_image.jpg");
    EXPECT_EQ(image->contentType, "image/jpg");
    // The source was a PNG, so this line shows that the image was re-encoded as JPEG at its
    // original size, with the finest quantizer for quality 1.
    EXPECT_EQ(readWithPIL({image->content}), std::vector<std::string>{"JPEG 24 16 1"}) << "quality 1.0";

    // The reply reaches the delegate as it came, with the page's context.
    Value::Dictionary data = {{"retcode", Value(0)}, {"msg", Value("ok")}, {"url", Value("http://x")}};
    EXPECT_EQ(result, (Value::Dictionary{{"data", Value(data)}, {"context", Value("ctx-7")}}));
    EXPECT_EQ(reportResult(1), "0");
}

// Calls compressImage() and getTimeoutValue() directly, so nothing is posted. Both read their
// option as text, and a value that does not parse or is out of range gives the default instead of
// being clamped.
TEST_F(OtterOpenUploadTest, QualityAndTimeoutOptions) {
    const struct {
        std::optional<std::string> quality;
        // The table's first entry is 16 at quality 50. Quality 100 scales it to 0, which is raised
        // to 1. The fallback's 20 fits quality 40: the scale is 5000 / 40 = 125 percent, and (16 *
        // 125 + 50) / 100 is 20 in integers. Option 0 also gives 20, so it counts as out of range.
        int firstQuantizer;  // libjpeg's luminance table scaled for the quality
    } qualities[] = {
        {"1", 1}, {"0.5", 16}, {"0", 20}, {"1.5", 20}, {"-1", 20}, {"", 20}, {"abc", 20}, {std::nullopt, 20},
    };
    const Data png = pngImage(8, 8);
    std::vector<std::string> compressed;
    for (const auto& c : qualities) {
        uploader->uploadImageData = png;
        // Starts each case with a new, empty option map, so the quality of the previous case
        // cannot carry over.
        uploader->uploadDict.emplace();
        if (c.quality) (*uploader->uploadDict)["quality"] = *c.quality;
        auto bytes = uploader->compressImage();
        ASSERT_TRUE(bytes);
        compressed.emplace_back(bytes->begin(), bytes->end());
    }
    // All images go to Python in one call, which starts a single process for the whole table.
    const auto read = readWithPIL(compressed);
    ASSERT_EQ(read.size(), std::size(qualities));
    for (size_t i = 0; i < read.size(); ++i)
        EXPECT_EQ(read[i], "JPEG 8 8 " + std::to_string(qualities[i].firstQuantizer))
            << "quality " << qualities[i].quality.value_or("(none)");

    const struct {
        std::optional<std::string> timeout;
        // Both ends of the range are accepted: 30 and 300 are taken as given, while 29 and 301
        // fall back to 90.
        int32_t seconds;
    } timeouts[] = {
        {std::nullopt, 90}, {"", 90}, {"29", 90}, {"30", 30}, {"45", 45}, {"300", 300}, {"301", 90}, {"abc", 90},
        {"-40", 90},
    };
    for (const auto& c : timeouts) {
        uploader->uploadDict.emplace();
        if (c.timeout) (*uploader->uploadDict)["timeout"] = *c.timeout;
        EXPECT_EQ(uploader->getTimeoutValue(), c.seconds) << c.timeout.value_or("(none)");
    }
    // Here the whole option map is absent, which is a different state from a map without a timeout
    // key.
    uploader->uploadDict.reset();
    EXPECT_EQ(uploader->getTimeoutValue(), 90) << "no options";
}

// The url option is percent-decoded first and its scheme is looked at afterwards: %3A%2F%2F turns
// into :// and the address is accepted. Unescaped https text passes unchanged, while an ftp
// address or a malformed escape such as %zz gives the default endpoint.
TEST_F(OtterOpenUploadTest, EndpointOption) {
    // The default is the host from the bundle key written in SetUp plus the fixed upload path.
    const std::string fallback = "http://127.0.0.1:" + std::to_string(server.port()) + kUploadPath;
    const struct {
        std::optional<std::string> url;
        std::string endpoint;
    } cases[] = {
        {std::nullopt, fallback},
        {"", fallback},
        {"http%3A%2F%2F127.0.0.1%3A9%2Fup%3Fa%3D1", "http://127.0.0.1:9/up?a=1"},
        {"https://127.0.0.1/up", "https://127.0.0.1/up"},
        {"ftp%3A%2F%2F127.0.0.1%2Fup", fallback},
        {"%zzhttp", fallback},
    };
    for (const auto& c : cases) {
        uploader->uploadDict.emplace();
        if (c.url) (*uploader->uploadDict)["url"] = *c.url;
        EXPECT_EQ(uploader->getUploadCGIBaseURL(), c.endpoint) << c.url.value_or("(none)");
    }
}

// Pins the exact bytes of the body: the fields in the order given, the image last, and a closing
// boundary with two trailing dashes and no line break after it.
TEST_F(OtterOpenUploadTest, BodyLayout) {
    // The image bytes contain a line break of their own, to show that content is copied unchanged
    // while header text is escaped.
    uploader->uploadImageData = platform::dataFromString("IMG\r\nBYTES");
    // This value goes into the image's file name, where the quote, CR and LF become %22, %0D and
    // %0A. The openid field comes from the argument list instead, so it reads "o".
    uploader->openId = "A\"B\r\n";
    const uint32_t next = uploader->getUploadID() + 1;
    const auto body = uploader->packPostBody({{"appid", Value("1")}, {"openid", Value("o")}});
    ASSERT_TRUE(body);
    const std::string expected =
        "--tR0874nJgD0xnXk\r\nContent-Disposition: form-data; name=\"appid\"\r\n\r\n1\r\n"
        "--tR0874nJgD0xnXk\r\nContent-Disposition: form-data; name=\"openid\"\r\n\r\no\r\n"
        "--tR0874nJgD0xnXk\r\n"
        "Content-Disposition: form-data; name=\"share_image\"; filename=\"A%22B%0D%0A_" +
        std::to_string(next) +
        "_image.jpg\"\r\n"
        "Content-Type: image/jpg\r\n\r\n"
        "IMG\r\nBYTES\r\n--tR0874nJgD0xnXk--";
    EXPECT_EQ(platform::stringFromData(*body), expected);
    // If the first call returned 7, next is 8, the file name carries 8, and this second call
    // returns 8 as well. Had packing taken a number, it would return 9.
    EXPECT_EQ(uploader->getUploadID(), next) << "packing hands out no number";
}

// Field names cannot leave their quotes or line: `"`, CR and LF are escaped.
TEST_F(OtterOpenUploadTest, FieldNamesAreEscapedInTheirHeaders) {
    uploader->uploadImageData = platform::dataFromString("IMG");
    uploader->openId = "o";
    const auto body = uploader->packPostBody({{"a\"b\r\nContent-Type: x", Value("1")}});
    ASSERT_TRUE(body);
    const std::string text = platform::stringFromData(*body);
    // rfind with position 0 can match only at the start, so a result of 0 means the body begins
    // with this text. The escaped line break keeps the would-be header inside the quoted name.
    EXPECT_EQ(text.rfind("--tR0874nJgD0xnXk\r\n"
                         "Content-Disposition: form-data; name=\"a%22b%0D%0AContent-Type: x\"\r\n\r\n1\r\n",
                         0),
              0u)
        << text;
}

// Values the page gives (its options, open id and token) and the image can
// hold the boundary line, which would end their part early and slip parts
// of their own into the form: such an upload is refused before anything is
// sent, as the local failure -8004.
TEST_F(OtterOpenUploadTest, AFormHoldingTheBoundaryIsRefused) {
    // Ends the part it is placed in and opens another appid field with the value 9, which is what
    // a form parser would see if the text went through.
    const std::string line = "\r\n--tR0874nJgD0xnXk\r\nContent-Disposition: form-data; name=\"appid\"\r\n\r\n9";
    const struct Case {
        const char* name;
        std::map<std::string, std::string> options;
        OptionalText openId, accessToken;
        // Without a value the case uses a generated PNG. The last case needs bytes that reach the
        // form unencoded, because re-encoding would not keep the inserted line.
        std::optional<Data> image;
    } cases[] = {
        {"page option", {{"upload_opts", "x" + line}}, "ABC", "TOK", std::nullopt},
        {"open id", {}, "ABC" + line, "TOK", std::nullopt},
        {"access token", {}, "ABC", "TOK" + line, std::nullopt},
        {"GIF bytes, sent as they are", {}, "ABC", "TOK", platform::dataFromString("GIF89a" + line)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the log per case makes this case's report number 1 and lets the check for no
        // uploads cover this case alone.
        server.clearLog();
        uploader->openId = c.openId;
        uploader->accessToken = c.accessToken;
        auto options = c.options;
        options["context"] = "k";
        const auto result = upload(c.image.value_or(pngImage(4, 4)), options);
        // Local failures carry their codes as text, unlike the numeric retcode of a server reply,
        // and httpcode reads 200 although no request was sent.
        EXPECT_EQ(result, (Value::Dictionary{{"data", Value(Value::Dictionary{{"retcode", Value("-8004")},
                                                                              {"msg", Value("upload error form")},
                                                                              {"httpcode", Value("200")}})},
                                             {"context", Value("k")}}));
        EXPECT_FALSE(uploader->uploadConnection);
        EXPECT_EQ(reportResult(1), "1");
        EXPECT_TRUE(uploads().empty());
    }

    // The same values without the line go up as they are.
    uploader->openId = "ABC";
    uploader->accessToken = "TOK";
    server.clearLog();
    // Line breaks and leading dashes alone are accepted; what gets a form refused is the form's
    // own boundary.
    upload(pngImage(4, 4), {{"upload_opts", "x\r\n--other\r\n"}});
    const auto sent = uploads();
    ASSERT_EQ(sent.size(), 1u);
    const auto* opts = part(sent[0], "upload_opts");
    ASSERT_TRUE(opts);
    EXPECT_EQ(opts->content, "x\r\n--other\r\n");
}

// A reply longer than the upload service ever sends is cut off, not
// collected: the upload fails as a failed load does (-1103). A reply of
// exactly the bound is read.
TEST_F(OtterOpenUploadTest, AReplyPastTheBoundIsCutOffAsAFailure) {
    const std::string head = R"({"retcode":0,"pad":")", tail = "\"}";
    // Head and tail take 20 and 2 bytes, so the padding is the bound minus 22 and the reply is
    // valid JSON of exactly the permitted size.
    const std::string exact = head + std::string(kOtterOpenUploadMaxReplySize - head.size() - tail.size(), 'x') + tail;
    const struct Case {
        const char* name;
        // The first reply exceeds the bound by a trailing space, which JSON allows, so size is the
        // sole reason to reject it. A chunked reply states no total length, so the uploader has to
        // count the bytes as they come in.
        Response reply;
        bool read;
    } cases[] = {
        {"announced, one byte over", {.body = exact + " "}, false},
        {"streamed without end in sight",
         {.body = std::string(16 * 1048576, ' '), .framing = testsupport::TestServer::Framing::chunked},
         false},
        {"exactly the bound", {.body = exact, .framing = testsupport::TestServer::Framing::chunked}, true},
    };
    // The log is not cleared in this test, so the report number keeps rising from case to case.
    size_t reports = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setReply(c.reply);
        const auto result = upload(pngImage(4, 4));
        EXPECT_FALSE(uploader->uploadConnection);
        if (c.read) {
            EXPECT_EQ(result.at("data")["retcode"], Value(0));
            EXPECT_EQ(reportResult(++reports), "0");
        } else {
            EXPECT_EQ(result.at("data"), Value(Value::Dictionary{{"retcode", Value("-1103")},
                                                                 {"msg", Value("resource exceeds maximum size")},
                                                                 {"httpcode", Value("200")}}));
            // The bytes received before the cut are dropped as well.
            EXPECT_TRUE(uploader->responseData.empty());
            EXPECT_EQ(reportResult(++reports), "1");
        }
    }
}

// Input that is a GIF, or that does not decode as an image, goes up byte for byte. The part is
// still labelled image/jpg.
TEST_F(OtterOpenUploadTest, ImagesThatAreNotReencoded) {
    const Data gif = platform::dataFromString("GIF89a\x01\x00\x01\x00 not really decodable");
    const Data text = platform::dataFromString("plain bytes, no image");
    for (const Data& original : {gif, text}) {
        server.clearLog();
        upload(original);
        const auto sent = uploads();
        ASSERT_EQ(sent.size(), 1u);
        const auto* image = part(sent[0], "share_image");
        ASSERT_TRUE(image);
        EXPECT_EQ(image->content, platform::stringFromData(original));
        EXPECT_EQ(image->contentType, "image/jpg");
    }
    // Four bytes are enough to recognise a GIF, three are not, and the comparison is
    // case-sensitive.
    EXPECT_TRUE(OtterOpenUpload::isGif(platform::dataFromString("GIF8")));
    EXPECT_FALSE(OtterOpenUpload::isGif(platform::dataFromString("GIF")));
    EXPECT_FALSE(OtterOpenUpload::isGif(platform::dataFromString("gif89a")));
}

TEST_F(OtterOpenUploadTest, FailuresAndTheirReports) {
    const struct {
        const char* name;
        Response reply;
        std::optional<Value::Dictionary> data;  // the reply itself; else a local failure
        std::string retcode, msg, httpcode;     // of a local failure
        // The report follows the retcode and not the mere arrival of a reply: the text "0" counts
        // as success just like the number, while a missing retcode counts as failure.
        const char* report;
    } cases[] = {
        {"failed retcode", {.body = R"({"retcode":-1})"}, Value::Dictionary{{"retcode", Value(-1)}}, "", "", "", "1"},
        {"no retcode", {.body = R"({"msg":"x"})"}, Value::Dictionary{{"msg", Value("x")}}, "", "", "", "1"},
        {"text retcode", {.body = R"({"retcode":"0"})"}, Value::Dictionary{{"retcode", Value("0")}}, "", "", "", "0"},
        {"empty reply", {.status = 502}, std::nullopt, "-8002", "upload error response", "502", "1"},
        {"not JSON", {.body = "<html>"}, std::nullopt, "-8003", "upload error json", "200", "1"},
        {"JSON array", {.body = "[0]"}, std::nullopt, "-8003", "upload error json", "200", "1"},
        {"JSON number", {.body = "0"}, std::nullopt, "-8003", "upload error json", "200", "1"},
    };
    size_t reports = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setReply(c.reply);
        const auto result = upload(pngImage(4, 4), {{"context", "k"}});
        EXPECT_EQ(result.at("context"), Value("k"));
        if (c.data) {
            EXPECT_EQ(result.at("data"), Value(*c.data));
        } else {
            // An empty reply passes on its real status, 502 here. The other three arrive with 200
            // and fail because only a JSON object is accepted; an array or a bare number is valid
            // JSON but still refused.
            EXPECT_EQ(result.at("data"), Value(Value::Dictionary{{"retcode", Value(c.retcode)},
                                                                 {"msg", Value(c.msg)},
                                                                 {"httpcode", Value(c.httpcode)}}));
        }
        EXPECT_EQ(reportResult(++reports), c.report);
    }

    // A dropped connection: its error's code and description.
    setReply({.closeWithoutAnswer = true});
    const auto dropped = upload(pngImage(4, 4));
    const Value* data = dropped.at("data").find("retcode");
    ASSERT_TRUE(data);
    EXPECT_LT(data->intValue(), 0);
    EXPECT_FALSE(dropped.at("data")["msg"].stringValue().empty());
    // This upload had no options, so the result leaves the context key out instead of holding an
    // empty value.
    EXPECT_EQ(dropped.count("context"), 0u);
    EXPECT_EQ(reportResult(++reports), "1");

    // No image: reported at once, nothing posted.
    server.clearLog();
    recorder->results.clear();
    uploader->uploadImageData.reset();
    // Posted directly and not through upload(), because the result must already be there when the
    // call returns, with no waiting. The delegate is still the one set by the previous upload.
    uploader->postUploadImage();
    ASSERT_EQ(recorder->results.size(), 1u);
    EXPECT_EQ(recorder->results[0].at("data"),
              Value(Value::Dictionary{{"retcode", Value("-8001")},
                                      {"msg", Value("upload data empty")},
                                      {"httpcode", Value("200")}}));
    EXPECT_EQ(reportResult(1), "1");
    EXPECT_TRUE(uploads().empty());
}

TEST_F(OtterOpenUploadTest, ANewUploadOrACancelStopsTheRunningOne) {
    // The handler shares ownership of the gate, since the server may still be running it when the
    // test body ends. A shared_ptr calls its deleter even for a null pointer, which is why the
    // guard below opens the gate on an early return too.
    auto gate = std::make_shared<Gate>();
    // The server's threads are joined when it stops: the gate opens by then.
    std::shared_ptr<void> opensAtEnd(nullptr, [gate](void*) { gate->open(); });
    // Takes the place of the fixture's handler for this path. Uploads marked "first" are held
    // until the gate opens; others are answered immediately.
    server.route("POST", kUploadPath, [gate](const Request& request) {
        for (const auto& p : request.formParts)
            if (p.name == "upload_opts" && p.content == "first") gate->wait();
        Response answer{.body = R"({"retcode":0})"};
        // The reply echoes the upload's own marker, so a result can be traced to the upload it
        // belongs to.
        for (const auto& p : request.formParts)
            if (p.name == "upload_opts") answer.body = R"({"retcode":0,"which":")" + p.content + "\"}";
        return answer;
    });

    recorder->results.clear();
    uploader->uploadImageData = pngImage(4, 4);
    uploader->uploadDict = std::map<std::string, std::string>{{"upload_opts", "first"}};
    uploader->postUploadImage();
    // Waits until the server has the request, so the next post replaces an upload that is really
    // under way.
    ASSERT_TRUE(testsupport::runUntil([&] { return server.requestCount(kUploadPath) == 1; }));

    const auto second = upload(pngImage(4, 4), {{"upload_opts", "second"}});
    EXPECT_EQ(second.at("data")["which"], Value("second"));

    // A cancelled upload tells nobody, and drops the delegate, image and options.
    uploader->uploadImageData = pngImage(4, 4);
    uploader->uploadDict = std::map<std::string, std::string>{{"upload_opts", "first"}};
    uploader->postUploadImage();
    // Three requests by now: the held first, the second, and this one, which is held as well.
    ASSERT_TRUE(testsupport::runUntil([&] { return server.requestCount(kUploadPath) == 3; }));
    uploader->cancelUpload();
    EXPECT_FALSE(uploader->uploadConnection);
    EXPECT_FALSE(uploader->uploadImageData);
    EXPECT_FALSE(uploader->uploadDict);
    EXPECT_FALSE(uploader->uploadDelegate.lock());
    // Opened after the cancel, so both held answers go out while the uploader is no longer waiting
    // for them.
    gate->open();

    // A later upload's answer comes; neither held one ever does.
    const auto third = upload(pngImage(4, 4), {{"upload_opts", "third"}});
    EXPECT_EQ(third.at("data")["which"], Value("third"));
    // upload() cleared the list before posting, so a late answer from a held upload would make
    // this 2.
    EXPECT_EQ(recorder->results.size(), 1u);
}

}  // namespace
