// Streamed multipart bodies: the builder, the body stream and its parts, byte
// for byte, read back by Python's email parser, and sent over loopback.
#include "http/RLMultipartFormData.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <set>

#include "platform/core/Clock.h"
#include "platform/core/JSON.h"
#include "platform/core/TextConversion.h"
#include "platform/core/URL.h"
#include "platform/net/URLConnection.h"
#include "platform/net/URLSession.h"
#include "platform/threads/Dispatch.h"
#include "platform/threads/RunLoop.h"
#include "tests/http/HTTPTestSupport.h"
#include "tests/support/PythonPlist.h"
#include "tests/support/Subprocess.h"
#include "tests/support/TestServer.h"
#include "tests/support/TestSupport.h"

using namespace platform;
using relay::RLHTTPBodyPart;
using relay::RLMultipartBodyStream;
using relay::RLStreamingMultipartFormData;
using testsupport::runUntil;
using testsupport::TestServer;

namespace {

// Encoding passed to every builder in these tests; the copy test checks that a copied body stream
// keeps it.
constexpr uint64_t kUTF8 = StringEncoding::UTF8;
// Error domain expected both for refused parts and file URLs (code -1000) and for a body that ends
// before its declared length (code -1021).
constexpr const char* kDomain = "org.relaykit.error.serialization.request";

using httptest::bytesOf;

URLRequest postTo(const std::string& url) {
    URLRequest request(URL::create(url));
    request.HTTPMethod = "POST";
    return request;
}

// Everything a stream produces when read in chunks of `chunk` bytes (opening
// it first), and whether it ended in a failure.
struct ReadOut {
    std::string bytes;
    bool failed = false;
    // Result of the last read: 0 after a normal end, negative after a failure. A positive value
    // means the loop limit was reached first.
    int64_t lastResult = 0;
};
// Opens the stream itself and leaves it unclosed, so a caller can still look at its status and
// error afterwards. Bytes from reads before a failure are kept, which lets tests check how far the
// body got.
ReadOut readAll(InputStream& stream, size_t chunk) {
    ReadOut out;
    stream.open();
    std::vector<uint8_t> buffer(chunk);
    // The limit keeps a stream that does not end from hanging the test. The largest job here, the
    // full body of about 71,000 bytes read one byte at a time, stays far below it. Running into
    // the limit does not set the failure flag; it shows up as wrong bytes in the caller's
    // comparison.
    for (int i = 0; i < 1000000; ++i) {
        int64_t n = stream.read(buffer.data(), chunk);
        out.lastResult = n;
        if (n < 0) {
            out.failed = true;
            break;
        }
        if (n == 0) break;
        out.bytes.append(reinterpret_cast<const char*>(buffer.data()), size_t(n));
    }
    return out;
}

// One part as the layout puts it.
std::string partBytes(const std::string& boundary, bool first, bool last, const std::string& headerLines,
                      const std::string& body) {
    // The CR LF in front of a later boundary belongs to the boundary and not to the body before
    // it, so a body ends exactly at its last byte. The first part has nothing before it and starts
    // straight with the dashes.
    std::string out = first ? "--" + boundary + "\r\n" : "\r\n--" + boundary + "\r\n";
    // Each header line already ends in CR LF, so the one added here forms the empty line that
    // separates headers from body.
    out += headerLines + "\r\n" + body;
    // A part can be first and last at once; it then gets the opening boundary and the closing one,
    // which ends in two more dashes.
    if (last) out += "\r\n--" + boundary + "--\r\n";
    return out;
}

// The name goes in unescaped, so callers pass it the way it should appear in the body, for example
// with %22 in place of a quote.
std::string formField(const std::string& name) { return "Content-Disposition: form-data; name=\"" + name + "\"\r\n"; }
std::string fileField(const std::string& name, const std::string& file, const std::string& type) {
    return "Content-Disposition: form-data; name=\"" + name + "\"; filename=\"" + file + "\"\r\nContent-Type: " +
           type + "\r\n";
}

// The independent reader: Python's email package parses "Content-Type" and
// the body as a MIME message and prints every part as JSON.
const char* const kEmailReader = R"PY(
import sys, json
from email import policy
from email.parser import BytesParser
data = sys.stdin.buffer.read()
msg = BytesParser(policy=policy.HTTP).parsebytes(data)
out = {"multipart": msg.is_multipart(), "defects": [type(d).__name__ for d in msg.defects], "parts": []}
for p in (msg.iter_parts() if msg.is_multipart() else []):
    out["parts"].append({
        "keys": list(p.keys()),
        "name": p.get_param("name", header="content-disposition"),
        "filename": p.get_filename(),
        "type": p.get_content_type(),
        "body": p.get_payload(decode=True).hex(),
        "defects": [type(d).__name__ for d in p.defects],
    })
print(json.dumps(out))
)PY";

// Lower-case digits, because the result is compared with the output of Python's bytes.hex(). The
// loop variable is unsigned so that a byte such as 0x89 gives the indexes 8 and 9; as a signed
// char the shift would yield a negative index.
std::string hex(const std::string& s) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// One part as Python saw it. The header names keep their order and repetitions, so an extra header
// is noticed. The body travels as hexadecimal because JSON strings cannot carry arbitrary bytes.
struct ParsedPart {
    std::vector<std::string> keys;
    std::string name, filename, type, bodyHex;
    size_t defects = 0;
};
struct Parsed {
    // Stays false when the script's output was not readable JSON. Tests assert it before they
    // index into the parts.
    bool ok = false;
    bool multipart = false;
    size_t defects = 0;
    std::vector<ParsedPart> parts;
};

// Puts the content type and an empty line in front of the body, since the parser learns the
// boundary from that header. Passing a content type without the right boundary would leave the
// body as one undivided piece.
Parsed parseWithPython(const std::string& contentType, const std::string& body) {
    Parsed parsed;
    auto result = testsupport::runProcess({testsupport::kPython, "-c", kEmailReader},
                                          "Content-Type: " + contentType + "\r\n\r\n" + body);
    // An expectation and not an assertion, because an assertion that returns cannot be used in a
    // function with a result. The script's error output is shown with the failure.
    EXPECT_EQ(result.exitCode, 0) << result.err;
    auto json = JSON::read(std::string_view(result.out));
    if (!json) return parsed;
    parsed.ok = true;
    parsed.multipart = (*json)["multipart"].boolValue();
    parsed.defects = (*json)["defects"].count();
    if (auto* parts = (*json)["parts"].asArray())
        for (const auto& p : *parts) {
            ParsedPart part;
            if (auto* keys = p["keys"].asArray())
                for (const auto& k : *keys) part.keys.push_back(k.stringValue());
            part.name = p["name"].stringValue();
            // A form field has no filename and Python reports null for it; the tests expect that
            // to arrive here as an empty string.
            part.filename = p["filename"].stringValue();
            part.type = p["type"].stringValue();
            part.bodyHex = p["body"].stringValue();
            part.defects = p["defects"].count();
            parsed.parts.push_back(part);
        }
    return parsed;
}

// Installs a manual clock for the test's length.
struct ManualClockScope {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    ManualClockScope() { Clock::setCurrent(clock); }
    // Runs also when a failed assertion leaves the test early, so the manual clock does not stay
    // installed for the tests that follow.
    ~ManualClockScope() { Clock::setCurrent(nullptr); }
};

// A stream that produces some bytes and then fails.
class BreakingStream final : public InputStream {
public:
    // Takes the bytes to hand out before the failure. An empty string makes the first read after
    // opening fail.
    explicit BreakingStream(std::string before) : before_(std::move(before)) {}
    void open() override {
        // Only a stream that was not opened yet can open; a closed or failed one keeps its state.
        if (status_ == StreamStatus::NotOpen) status_ = StreamStatus::Open;
    }
    void close() override {
        // Closing does not wipe out a failure, so the error can still be read after the reader has
        // cleaned up.
        if (status_ != StreamStatus::Error) status_ = StreamStatus::Closed;
    }
    StreamStatus streamStatus() const override { return status_; }
    std::optional<Error> streamError() const override { return error_; }
    int64_t read(uint8_t* buffer, uint64_t maxLength) override {
        // After the failure each further read reports -1 again. Before opening and after closing a
        // read gives 0, the same as a normal end.
        if (status_ != StreamStatus::Open) return status_ == StreamStatus::Error ? -1 : 0;
        if (offset_ < before_.size()) {
            // The failure gets a read of its own and is not mixed with data: with 5000 bytes and
            // reads of 4096 the results are 4096, 904 and then -1.
            size_t n = std::min<size_t>(maxLength, before_.size() - offset_);
            std::memcpy(buffer, before_.data() + offset_, n);
            offset_ += n;
            return int64_t(n);
        }
        error_ = Error(kPOSIXErrorDomain, EIO);
        status_ = StreamStatus::Error;
        return -1;
    }
    bool hasBytesAvailable() const override { return status_ == StreamStatus::Open || status_ == StreamStatus::NotOpen; }

private:
    std::string before_;
    size_t offset_ = 0;
    StreamStatus status_ = StreamStatus::NotOpen;
    std::optional<Error> error_;
};

// Gives each test a temporary folder with two files: one whose extension has a known type and one
// whose extension has none. The helpers build a request with every kind of part and, separately,
// the bytes it should turn into.
class RLMultipartFormDataTest : public ::testing::Test {
protected:
    void SetUp() override {
        photo = (tmp.path() / "photo.png").string();
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file. Its full size is therefore on disk before a builder measures it.
        std::ofstream(photo, std::ios::binary) << photoBytes;
        // The made-up extension leads to no MIME type, so the expected type is the general
        // application/octet-stream.
        odd = (tmp.path() / "notes.zzqx").string();
        std::ofstream(odd, std::ios::binary) << "unknown kind";
    }

    // Every kind of part: two form fields, file data, a stream and two file URLs.
    std::shared_ptr<RLStreamingMultipartFormData> fullBuilder() {
        // The stream part can be read only once, so a test that reads the body several times needs
        // a new builder for each round.
        auto builder = std::make_shared<RLStreamingMultipartFormData>(postTo("http://127.0.0.1/upload"), kUTF8);
        builder->appendPartWithFormData(bytesOf("1"), "a");
        builder->appendPartWithFormData(bytesOf("二"), "名字");
        builder->appendPartWithFileData(binaryBytes, "blob", "blob.bin", "application/octet-stream");
        builder->appendPartWithInputStream(InputStream::createWithData(bytesOf("streamed")), "s", "s.txt", 8,
                                           "text/plain");
        // This form gets only a field name; the tests expect the filename photo.png and the type
        // image/png to follow from the path.
        EXPECT_TRUE(builder->appendPartWithFileURL(URL::fileURL(photo), "photo"));
        EXPECT_TRUE(builder->appendPartWithFileURL(URL::fileURL(odd), "notes"));
        return builder;
    }
    // Must list the same parts in the same order as fullBuilder(). The boundary is a parameter
    // because each builder makes its own.
    std::string fullBody(const std::string& b) {
        return partBytes(b, true, false, formField("a"), "1") + partBytes(b, false, false, formField("名字"), "二") +
               partBytes(b, false, false, fileField("blob", "blob.bin", "application/octet-stream"),
                         std::string(binaryBytes.begin(), binaryBytes.end())) +
               partBytes(b, false, false, fileField("s", "s.txt", "text/plain"), "streamed") +
               partBytes(b, false, false, fileField("photo", "photo.png", "image/png"), photoBytes) +
               partBytes(b, false, true, fileField("notes", "notes.zzqx", "application/octet-stream"), "unknown kind");
    }

    testsupport::TempDir tmp;
    std::string photo, odd;
    // The length 8 is given explicitly for the signature bytes. With 70,008 bytes in total the
    // file is larger than a 65,536-byte buffer, so even that read size needs more than one read to
    // get through it. Members are initialised before SetUp() runs, so the text is ready when the
    // file is written.
    const std::string photoBytes = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(70000, 'p');
    // Every byte value, CR LF pairs and a text that looks like a boundary.
    const Data binaryBytes = [] {
        Data d;
        // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not
        // end.
        for (int i = 0; i < 256; ++i) d.push_back(uint8_t(i));
        // Adds 17 bytes, which makes 273 in all. A writer or reader that treats line ends or
        // dashes inside a body as structure would change or split this part.
        for (char c : std::string("\r\n--Boundary+\r\n\r\n")) d.push_back(uint8_t(c));
        return d;
    }();
};

TEST_F(RLMultipartFormDataTest, BuilderWithoutPartsLeavesTheRequestAlone) {
    auto request = postTo("http://127.0.0.1/upload");
    request.setValue("v", "X-Kept");
    RLStreamingMultipartFormData builder(request, kUTF8);
    auto finished = builder.requestByFinalizingMultipartFormData();
    EXPECT_EQ(finished.HTTPBodyStream(), nullptr);
    EXPECT_FALSE(finished.HTTPBody());
    // Comparing the whole set of headers shows that neither Content-Type nor Content-Length was
    // added, and that the caller's own header was kept.
    EXPECT_EQ(finished.allHTTPHeaderFields, (HTTPHeaderFields{{"X-Kept", "v"}}));
    EXPECT_EQ(finished.HTTPMethod, "POST");

    // "Boundary+" and two random 32-bit values in upper-case hexadecimal.
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        RLStreamingMultipartFormData b(request, kUTF8);
        EXPECT_TRUE(std::regex_match(b.boundary, std::regex("Boundary\\+[0-9A-F]{16}"))) << b.boundary;
        seen.insert(b.boundary);
    }
    // Twenty boundaries form 190 pairs. With 64 random bits the chance that two of them agree is
    // about 190 / 2^64, or 1 in 10^17, so a repeat points to poor randomness and not to bad luck.
    EXPECT_EQ(seen.size(), 20u);
}

// The expected text is spelled out here instead of coming from partBytes(), so the layout is also
// checked without that helper.
TEST_F(RLMultipartFormDataTest, OnePartGetsBothBoundaries) {
    RLStreamingMultipartFormData builder(postTo("http://127.0.0.1/upload"), kUTF8);
    builder.appendPartWithFormData(bytesOf("value"), "field");
    auto request = builder.requestByFinalizingMultipartFormData();
    const std::string& b = builder.boundary;
    const std::string expected = "--" + b + "\r\nContent-Disposition: form-data; name=\"field\"\r\n\r\nvalue\r\n--" + b +
                                 "--\r\n";
    ASSERT_TRUE(request.HTTPBodyStream());
    // The request carries the builder's own stream and not a copy. Other tests depend on this when
    // they read through the request and then look for the error or the length on the builder.
    EXPECT_EQ(request.HTTPBodyStream(), builder.bodyStream);
    EXPECT_EQ(request.valueForHTTPHeaderField("Content-Type"), "multipart/form-data; boundary=" + b);
    EXPECT_EQ(request.valueForHTTPHeaderField("Content-Length"), std::to_string(expected.size()));
    EXPECT_EQ(readAll(*request.HTTPBodyStream(), 4096).bytes, expected);
}

TEST_F(RLMultipartFormDataTest, EveryKindOfPartByteForByteInAnyReadSize) {
    // Reads shorter than a boundary (25 characters) resume it at the right offset.
    for (size_t chunk : {size_t(1), size_t(2), size_t(7), size_t(24), size_t(25), size_t(26), size_t(1000),
                         size_t(65536), size_t(1 << 20)}) {
        // A new builder for each read size, since reading uses up its stream part. The boundary
        // changes with it, so the expected body is built again too.
        auto builder = fullBuilder();
        auto request = builder->requestByFinalizingMultipartFormData();
        auto expected = fullBody(builder->boundary);
        auto out = readAll(*request.HTTPBodyStream(), chunk);
        EXPECT_FALSE(out.failed) << chunk;
        // Compared inside EXPECT_TRUE so that a mismatch prints the sizes and not two bodies of
        // some 71,000 bytes each.
        EXPECT_TRUE(out.bytes == expected) << "chunk " << chunk << ": " << out.bytes.size() << " of " << expected.size();
        EXPECT_EQ(request.valueForHTTPHeaderField("Content-Length"), std::to_string(out.bytes.size()));
        EXPECT_EQ(builder->bodyStream->contentLength(), out.bytes.size());
    }
}

// Checks the body with a reader that shares no code with the builder or with partBytes(). A
// mistake made in both of those would pass the byte comparison but not this one.
TEST_F(RLMultipartFormDataTest, PythonsEmailParserReadsTheParts) {
    auto builder = fullBuilder();
    auto request = builder->requestByFinalizingMultipartFormData();
    auto body = readAll(*request.HTTPBodyStream(), 4096).bytes;
    auto parsed = parseWithPython(*request.valueForHTTPHeaderField("Content-Type"), body);
    ASSERT_TRUE(parsed.ok);
    EXPECT_TRUE(parsed.multipart);
    EXPECT_EQ(parsed.defects, 0u);
    struct Want {
        std::string name, filename, type, body;
    };
    // The two form fields send no Content-Type; text/plain is the default that the parser reports
    // for such a part.
    const std::vector<Want> want = {
        {"a", "", "text/plain", "1"},
        {"名字", "", "text/plain", "二"},
        {"blob", "blob.bin", "application/octet-stream", std::string(binaryBytes.begin(), binaryBytes.end())},
        {"s", "s.txt", "text/plain", "streamed"},
        {"photo", "photo.png", "image/png", photoBytes},
        {"notes", "notes.zzqx", "application/octet-stream", "unknown kind"},
    };
    // An assertion, because the loop below indexes both lists with the same counter.
    ASSERT_EQ(parsed.parts.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(parsed.parts[i].name, want[i].name);
        EXPECT_EQ(parsed.parts[i].filename, want[i].filename);
        EXPECT_EQ(parsed.parts[i].type, want[i].type);
        EXPECT_TRUE(parsed.parts[i].bodyHex == hex(want[i].body));
        EXPECT_EQ(parsed.parts[i].defects, 0u);
    }
}

// Each bad URL goes through the short and the long form of the call, with and without a place for
// the error. The body must stay empty after all of them, so a refused file leaves no half-added
// part behind.
TEST_F(RLMultipartFormDataTest, FileURLsThatCannotBeSentAreRefused) {
    std::filesystem::create_directory(tmp.path() / "folder");
    struct Case {
        const char* what;
        std::shared_ptr<const URL> url;
        std::string reason;
    };
    const Case cases[] = {
        {"web URL", URL::create("http://127.0.0.1/photo.png"), "Expected URL to be a file URL"},
        {"no URL", nullptr, "Expected URL to be a file URL"},
        {"missing file", URL::fileURL((tmp.path() / "missing.png").string(), false), "File URL not reachable."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RLStreamingMultipartFormData builder(postTo("http://127.0.0.1/upload"), kUTF8);
        Error error;
        EXPECT_FALSE(builder.appendPartWithFileURL(c.url, "file", &error));
        EXPECT_EQ(error.domain, kDomain);
        EXPECT_EQ(error.code, -1000);
        EXPECT_EQ(error.localizedFailureReason(), c.reason);
        // The error still holds the values from the call before, so here only the return value
        // says anything.
        EXPECT_FALSE(builder.appendPartWithFileURL(c.url, "file", "f.png", "image/png", &error));
        EXPECT_FALSE(builder.appendPartWithFileURL(c.url, "file"));  // without an error out
        EXPECT_TRUE(builder.bodyStream->isEmpty());
    }
}

// The size of a symbolic link itself is the length of the path it holds, far less than the 70,008
// bytes of the file. Taking that as the body length would cut the upload short. The filename sent
// is that of the link, not of its target.
TEST_F(RLMultipartFormDataTest, FileThroughASymbolicLinkSendsTheFilesLength) {
    auto link = tmp.path() / "link.png";
    std::filesystem::create_symlink(photo, link);
    RLStreamingMultipartFormData builder(postTo("http://127.0.0.1/upload"), kUTF8);
    ASSERT_TRUE(builder.appendPartWithFileURL(URL::fileURL(link.string()), "photo"));
    auto request = builder.requestByFinalizingMultipartFormData();
    auto out = readAll(*request.HTTPBodyStream(), 4096);
    EXPECT_FALSE(out.failed);
    EXPECT_TRUE(out.bytes == partBytes(builder.boundary, true, true, fileField("photo", "link.png", "image/png"),
                                       photoBytes));
    EXPECT_EQ(request.valueForHTTPHeaderField("Content-Length"), std::to_string(out.bytes.size()));
}

// The packet size is a threshold and not a cap: a read goes on to another part while its count is
// below it, and the part in progress is not cut there. The delay is counted for each read from a
// part, so one call on the stream can sleep several times.
TEST_F(RLMultipartFormDataTest, ThrottleStopsAtThePacketSizeAndSleepsOnTheClockAfterEachPartRead) {
    // Sleeps advance this clock instead of real time, so the test can measure them exactly and
    // does not wait.
    ManualClockScope time;
    RLStreamingMultipartFormData builder(postTo("http://127.0.0.1/upload"), kUTF8);
    // Each part is 10,000 bytes of one digit plus its boundary and headers. The first comes to 29
    // + 45 + 10,000 = 10,074 bytes and the second, with CR LF before its boundary, to 10,076.
    for (int i = 0; i < 4; ++i) builder.appendPartWithFormData(Data(10000, uint8_t('0' + i)), "f" + std::to_string(i));
    builder.throttleBandwidthWithPacketSize(16384, 0.2);
    auto request = builder.requestByFinalizingMultipartFormData();
    auto& stream = *builder.bodyStream;
    std::vector<uint64_t> partLengths;
    for (auto& part : stream.HTTPBodyParts) partLengths.push_back(part->contentLength());

    stream.open();
    std::vector<uint8_t> buffer(1 << 20);
    // Two whole parts: the first leaves the count below 16384, the second
    // passes it, and no further part is started.
    EXPECT_EQ(stream.read(buffer.data(), buffer.size()), int64_t(partLengths[0] + partLengths[1]));
    // Two part reads of 0.2 seconds each. The tolerance is there because sums of 0.2 are not exact
    // in floating point.
    EXPECT_NEAR(time.clock->monotonic(), 0.4, 1e-9);
    // A buffer smaller than the packet: one part read per buffer-full.
    EXPECT_EQ(stream.read(buffer.data(), 3000), 3000);
    EXPECT_NEAR(time.clock->monotonic(), 0.6, 1e-9);
    // The rest of the third part is 10,076 - 3,000 = 7,076 bytes, still below 16,384, so the
    // fourth part follows in the same call. That makes two more sleeps and brings the clock from
    // 0.6 to 1.0.
    EXPECT_EQ(stream.read(buffer.data(), buffer.size()), int64_t(partLengths[2] + partLengths[3] - 3000));
    EXPECT_NEAR(time.clock->monotonic(), 1.0, 1e-9);
    // At the end no part is read, so the clock must not move.
    EXPECT_EQ(stream.read(buffer.data(), buffer.size()), 0);
    EXPECT_NEAR(time.clock->monotonic(), 1.0, 1e-9);

    // Without a delay nothing sleeps.
    builder.throttleBandwidthWithPacketSize(RLMultipartBodyStream::kDefaultNumberOfBytesInPacket, 0);
    // The original is at its end by now. A copy begins at the first part again, and as these parts
    // all hold plain data it can deliver everything a second time.
    auto copy = stream.copy();
    EXPECT_EQ(readAll(*copy, 100).bytes.size(), partLengths[0] + partLengths[1] + partLengths[2] + partLengths[3]);
    EXPECT_NEAR(time.clock->monotonic(), 1.0, 1e-9);
}

// A read outside the open state returns 0, which looks just like the end of the body. Only the
// status tells a caller which of the two it is.
TEST_F(RLMultipartFormDataTest, StreamStatesAndReadsOutsideTheOpenState) {
    RLStreamingMultipartFormData builder(postTo("http://127.0.0.1/upload"), kUTF8);
    builder.appendPartWithFormData(bytesOf("x"), "x");
    builder.requestByFinalizingMultipartFormData();
    auto& stream = *builder.bodyStream;
    uint8_t buffer[64];
    EXPECT_EQ(stream.streamStatus(), StreamStatus::NotOpen);
    EXPECT_FALSE(stream.hasBytesAvailable());
    EXPECT_EQ(stream.read(buffer, sizeof buffer), 0);
    stream.open();
    EXPECT_EQ(stream.streamStatus(), StreamStatus::Open);
    EXPECT_TRUE(stream.hasBytesAvailable());
    // Leaves most of the body unread, so the 0 after closing comes from the closed state and not
    // from running out of bytes.
    EXPECT_GT(stream.read(buffer, 5), 0);
    stream.close();
    EXPECT_EQ(stream.streamStatus(), StreamStatus::Closed);
    EXPECT_EQ(stream.read(buffer, sizeof buffer), 0);
    stream.open();  // a closed stream stays closed
    EXPECT_EQ(stream.read(buffer, sizeof buffer), 0);
    uint8_t* internal = nullptr;
    uint64_t length = 0;
    // The stream offers no direct view of its bytes and accepts no file offset, so read() is the
    // way to get at the data.
    EXPECT_FALSE(stream.getBuffer(&internal, &length));
    EXPECT_TRUE(stream.propertyForKey(kStreamFileCurrentOffsetKey).isNull());
    EXPECT_FALSE(stream.setProperty(Value(int64_t(1)), kStreamFileCurrentOffsetKey));
}

TEST_F(RLMultipartFormDataTest, AFailingPartFailsTheWholeBodyStream) {
    std::filesystem::create_directory(tmp.path() / "folder");
    struct Case {
        const char* what;
        // A function and not a stream, because every case runs twice and a stream that was read or
        // has failed cannot serve the second run.
        std::function<std::shared_ptr<InputStream>()> stream;
        // The length declared to the builder. In the cases that deliver something it is larger
        // than what the stream holds, such as 9000 for 5000 bytes, so the part cannot count as
        // complete.
        uint64_t length;
        std::string domain;
        int64_t code;
    };
    const Case cases[] = {
        // Opening fails (a folder), reading fails midway, the body is shorter
        // than declared, and a stream that was read out before.
        {"folder", [&] { return InputStream::createWithFileAtPath((tmp.path() / "folder").string()); }, 10,
         kPOSIXErrorDomain, EISDIR},
        {"breaks", [] { return std::make_shared<BreakingStream>(std::string(5000, 'b')); }, 9000, kPOSIXErrorDomain,
         EIO},
        {"short", [] { return InputStream::createWithData(bytesOf("only this")); }, 100, kDomain, -1021},
        {"used up",
         [] {
             // The buffer of 8 takes all 4 bytes at once. The part then declares a length of 4 for
             // a stream with nothing left to give.
             auto s = InputStream::createWithData(bytesOf("gone"));
             s->open();
             uint8_t b[8];
             s->read(b, sizeof b);
             s->close();
             return s;
         },
         4, kDomain, -1021},
    };
    for (const auto& c : cases) {
        // With reads of 3 the failure usually meets a read that has gathered nothing else. With
        // 4096 the part before it fits into the same read, and the failure must still come
        // through.
        for (size_t chunk : {size_t(3), size_t(4096)}) {
            SCOPED_TRACE(std::string(c.what) + " in reads of " + std::to_string(chunk));
            RLStreamingMultipartFormData builder(postTo("http://127.0.0.1/upload"), kUTF8);
            builder.appendPartWithFormData(bytesOf("before"), "before");
            builder.appendPartWithInputStream(c.stream(), "bad", "bad.bin", c.length, "application/octet-stream");
            builder.appendPartWithFormData(bytesOf("after"), "after");
            auto request = builder.requestByFinalizingMultipartFormData();
            auto& stream = *request.HTTPBodyStream();
            auto out = readAll(stream, chunk);
            EXPECT_TRUE(out.failed);
            EXPECT_EQ(out.lastResult, -1);
            // Only an upper bound is checked: bytes already gathered by the read that fails need
            // not be handed out, so the exact count depends on the read size.
            EXPECT_LT(out.bytes.size(), builder.bodyStream->contentLength());
            // Going on to the next part would give the server a well-formed body with a damaged
            // part in it.
            EXPECT_EQ(out.bytes.find("name=\"after\""), std::string::npos) << "went on to the next part";
            EXPECT_EQ(stream.streamStatus(), StreamStatus::Error);
            ASSERT_TRUE(stream.streamError());
            EXPECT_EQ(stream.streamError()->domain, c.domain);
            EXPECT_EQ(stream.streamError()->code, c.code);
            // The reason is required only for errors the body stream makes itself. Errors from a
            // part's own stream are expected to pass through with their domain and code.
            if (c.domain == kDomain) EXPECT_FALSE(stream.streamError()->localizedFailureReason().empty());
            EXPECT_FALSE(stream.hasBytesAvailable());
            uint8_t b[16];
            EXPECT_EQ(stream.read(b, sizeof b), -1);  // and stays failed
            stream.close();
            // Closing must not turn the failure into a plain end, because 0 here would make a
            // broken body look finished.
            EXPECT_EQ(stream.read(b, sizeof b), -1);
        }
    }
}

TEST_F(RLMultipartFormDataTest, ABodyIsSentAsExactlyItsDeclaredLength) {
    // A longer stream is cut at the declared length; a file that grew after it
    // was added is sent as long as it was then.
    RLStreamingMultipartFormData builder(postTo("http://127.0.0.1/upload"), kUTF8);
    // Of the ten bytes only the four declared ones, "0123", may go out. More would push the body
    // past the Content-Length already announced.
    builder.appendPartWithInputStream(InputStream::createWithData(bytesOf("0123456789")), "s", "s.txt", 4,
                                      "text/plain");
    ASSERT_TRUE(builder.appendPartWithFileURL(URL::fileURL(odd), "notes"));
    // The file had 12 bytes when it was added and has 21 now. The length is fixed when the part is
    // added, so 12 are sent.
    std::ofstream(odd, std::ios::app) << " and more";
    auto request = builder.requestByFinalizingMultipartFormData();
    auto out = readAll(*request.HTTPBodyStream(), 3);
    EXPECT_FALSE(out.failed);
    const auto& b = builder.boundary;
    EXPECT_EQ(out.bytes, partBytes(b, true, false, fileField("s", "s.txt", "text/plain"), "0123") +
                             partBytes(b, false, true, fileField("notes", "notes.zzqx", "application/octet-stream"),
                                       "unknown kind"));
    EXPECT_EQ(request.valueForHTTPHeaderField("Content-Length"), std::to_string(out.bytes.size()));

    // A file that shrank fails the stream.
    RLStreamingMultipartFormData shrunk(postTo("http://127.0.0.1/upload"), kUTF8);
    // This builder records the grown size of 21 bytes. Only one byte is left when the body is
    // read, which gives the same error as a stream that ends early.
    ASSERT_TRUE(shrunk.appendPartWithFileURL(URL::fileURL(odd), "notes"));
    std::ofstream(odd, std::ios::trunc) << "x";
    auto failed = readAll(*shrunk.requestByFinalizingMultipartFormData().HTTPBodyStream(), 4096);
    EXPECT_TRUE(failed.failed);
    ASSERT_TRUE(shrunk.bodyStream->streamError());
    EXPECT_EQ(shrunk.bodyStream->streamError()->code, -1021);
}

TEST_F(RLMultipartFormDataTest, QuotesAndLineBreaksInNamesAreEscaped) {
    // Pairs the text given to the builder with the text expected in the body. CR, LF and the
    // double quote each become a percent code: a line break followed by X-Injected turns into
    // %0D%0AX-Injected and stays inside the quoted name.
    struct Case {
        std::string name, fileName;     // as given
        std::string wireName, wireFile;  // as written
    };
    const Case cases[] = {
        {"plain", "a.txt", "plain", "a.txt"},
        {"say \"hi\"", "x\".txt", "say %22hi%22", "x%22.txt"},
        {"a\r\nX-Injected: 1", "b\nContent-Type: text/html", "a%0D%0AX-Injected: 1", "b%0AContent-Type: text/html"},
        {"lone\rcr", "100%22.txt", "lone%0Dcr", "100%22.txt"},  // other text, "%" included, stays as it is
        {"名字", "照片.png", "名字", "照片.png"},
    };
    RLStreamingMultipartFormData builder(postTo("http://127.0.0.1/upload"), kUTF8);
    std::string expected;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        // Each case adds a file part and then a form field, so case i ends up at positions 2 * i
        // and 2 * i + 1. The checks on the parsed parts depend on this order.
        builder.appendPartWithFileData(bytesOf("data" + std::to_string(i)), c.name, c.fileName, "text/plain");
        builder.appendPartWithFormData(bytesOf("field" + std::to_string(i)), c.name);
    }
    auto request = builder.requestByFinalizingMultipartFormData();
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        expected += partBytes(builder.boundary, i == 0, false, fileField(c.wireName, c.wireFile, "text/plain"),
                              "data" + std::to_string(i));
        // Only the form field of the last case closes the body, just as only the file part of the
        // first case opens it.
        expected += partBytes(builder.boundary, false, i + 1 == std::size(cases), formField(c.wireName),
                              "field" + std::to_string(i));
    }
    auto body = readAll(*request.HTTPBodyStream(), 4096).bytes;
    EXPECT_EQ(body, expected);

    // The parser sees every part with only its own headers.
    auto parsed = parseWithPython(*request.valueForHTTPHeaderField("Content-Type"), body);
    ASSERT_TRUE(parsed.ok);
    ASSERT_EQ(parsed.parts.size(), 2 * std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        const auto& file = parsed.parts[2 * i];
        const auto& field = parsed.parts[2 * i + 1];
        // A line break that got through would show up here as a third header name, even if the
        // name and the body still looked right.
        EXPECT_THAT(file.keys, ::testing::ElementsAre("Content-Disposition", "Content-Type"));
        EXPECT_THAT(field.keys, ::testing::ElementsAre("Content-Disposition"));
        // The parser does not undo the percent codes, so the names are compared in their written
        // form.
        EXPECT_EQ(file.name, cases[i].wireName);
        EXPECT_EQ(file.filename, cases[i].wireFile);
        EXPECT_EQ(file.type, "text/plain");
        EXPECT_EQ(field.name, cases[i].wireName);
        EXPECT_EQ(file.bodyHex, hex("data" + std::to_string(i)));
        EXPECT_EQ(field.bodyHex, hex("field" + std::to_string(i)));
    }
}

// Other header text (a MIME type, a custom header) is written as given, so a
// part header that would end early (CR, LF, NUL, or a colon in its name) is
// refused: the builder reports it, and a body holding such a part fails when
// it is opened, before any byte of it is read. A file part is not added.
TEST_F(RLMultipartFormDataTest, PartHeadersThatWouldBreakTheBodyAreRefused) {
    struct Case {
        const char* what;
        std::function<void(RLStreamingMultipartFormData&)> add;
    };
    // Covers MIME types and custom headers, through data parts as well as stream parts. The value
    // with a NUL is built with an explicit length of 3, since a plain literal would end at the NUL
    // and leave only a harmless "a".
    const Case cases[] = {
        {"CR LF in the MIME type of file data",
         [](auto& b) { b.appendPartWithFileData(bytesOf("x"), "f", "f.txt", "text/plain\r\nX-Injected: 1"); }},
        {"LF in the MIME type of a stream",
         [](auto& b) {
             b.appendPartWithInputStream(InputStream::createWithData(bytesOf("x")), "s", "s.txt", 1,
                                         "text/plain\nX-Injected: 1");
         }},
        {"an empty line in a custom value",
         [](auto& b) { b.appendPartWithHeaders({{"X-Note", "a\r\n\r\nsmuggled"}}, bytesOf("x")); }},
        {"CR alone in a custom value", [](auto& b) { b.appendPartWithHeaders({{"X-Note", "a\rb"}}, bytesOf("x")); }},
        {"NUL in a custom value",
         [](auto& b) { b.appendPartWithHeaders({{"X-Note", std::string("a\0b", 3)}}, bytesOf("x")); }},
        {"a colon in a custom name",
         [](auto& b) { b.appendPartWithHeaders({{"X-Note:X-Injected", "1"}}, bytesOf("x")); }},
        {"CR LF in a custom name",
         [](auto& b) { b.appendPartWithHeaders({{"X-Injected: 1\r\nX-Note", "a"}}, bytesOf("x")); }},
        {"an empty custom name", [](auto& b) { b.appendPartWithHeaders({{"", "a"}}, bytesOf("x")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RLStreamingMultipartFormData builder(postTo("http://127.0.0.1/upload"), kUTF8);
        // A valid part comes first, so an empty result shows that the whole body was held back and
        // not just cut off at the bad part.
        builder.appendPartWithFormData(bytesOf("fine"), "first");
        EXPECT_FALSE(builder.refusedPartError());
        c.add(builder);
        ASSERT_TRUE(builder.refusedPartError());
        EXPECT_EQ(builder.refusedPartError()->domain, kDomain);
        EXPECT_EQ(builder.refusedPartError()->code, -1000);
        // Finalized all the same, the body gives nothing.
        auto request = builder.requestByFinalizingMultipartFormData();
        auto out = readAll(*request.HTTPBodyStream(), 4096);
        EXPECT_TRUE(out.failed);
        EXPECT_EQ(out.bytes, "");
        ASSERT_TRUE(request.HTTPBodyStream()->streamError());
        EXPECT_EQ(request.HTTPBodyStream()->streamError()->code, -1000);
    }

    RLStreamingMultipartFormData builder(postTo("http://127.0.0.1/upload"), kUTF8);
    Error error;
    EXPECT_FALSE(builder.appendPartWithFileURL(URL::fileURL(photo), "photo", "photo.png", "image/png\r\nX-Injected: 1",
                                               &error));
    EXPECT_EQ(error.domain, kDomain);
    EXPECT_EQ(error.code, -1000);
    // Unlike the other forms, the one for files has a return value, so it can refuse at once and
    // keep the body empty. The builder still remembers the refusal.
    EXPECT_TRUE(builder.bodyStream->isEmpty());
    EXPECT_TRUE(builder.refusedPartError());

    // Colons and semicolons in a value are plain text.
    RLStreamingMultipartFormData fine(postTo("http://127.0.0.1/upload"), kUTF8);
    // The value holds a colon, a semicolon and quotes. It must appear in the body exactly as
    // given, with none of the escaping that field names and filenames get.
    fine.appendPartWithHeaders({{"X-Note", "a: b; c=\"d\""}}, bytesOf("x"));
    EXPECT_FALSE(fine.refusedPartError());
    auto out = readAll(*fine.requestByFinalizingMultipartFormData().HTTPBodyStream(), 4096);
    EXPECT_FALSE(out.failed);
    EXPECT_EQ(out.bytes, partBytes(fine.boundary, true, true, "X-Note: a: b; c=\"d\"\r\n", "x"));
}

TEST_F(RLMultipartFormDataTest, CopiesStartAfreshWithoutTheThrottle) {
    auto builder = fullBuilder();
    builder->throttleBandwidthWithPacketSize(100, 0.5);
    auto request = builder->requestByFinalizingMultipartFormData();
    auto& original = *builder->bodyStream;
    // Installed before the first read. The body has six parts and at least one sleep of 0.5
    // seconds for each, so on the real clock this test would wait three seconds or more.
    ManualClockScope time;
    auto firstRead = readAll(original, 4096);
    ASSERT_FALSE(firstRead.failed);
    EXPECT_GT(time.clock->monotonic(), 0);

    // Data and file parts are sent again in full; the copy has no throttle.
    auto copy = std::dynamic_pointer_cast<RLMultipartBodyStream>(original.copy());
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->stringEncoding, kUTF8);
    EXPECT_EQ(copy->numberOfBytesInPacket, RLMultipartBodyStream::kDefaultNumberOfBytesInPacket);
    EXPECT_EQ(copy->delay, 0);
    EXPECT_EQ(copy->contentLength(), original.contentLength());
    ASSERT_EQ(copy->HTTPBodyParts.size(), original.HTTPBodyParts.size());
    for (size_t i = 0; i < copy->HTTPBodyParts.size(); ++i) {
        const auto& a = *original.HTTPBodyParts[i];
        const auto& c = *copy->HTTPBodyParts[i];
        // The original has been read to its end, yet each copied part must stand at its first
        // phase, or the copy would start somewhere in the middle.
        EXPECT_EQ(c.phase(), RLHTTPBodyPart::EncapsulationBoundaryPhase);
        EXPECT_EQ(c.headers, a.headers);
        EXPECT_EQ(c.boundary, a.boundary);
        EXPECT_EQ(c.bodyContentLength, a.bodyContentLength);
        EXPECT_EQ(c.body, a.body);
        // The opening and closing boundaries must sit on the first and last part of the copy as
        // well. Otherwise its length would no longer match the original's.
        EXPECT_EQ(c.hasInitialBoundary, i == 0);
        EXPECT_EQ(c.hasFinalBoundary, i + 1 == copy->HTTPBodyParts.size());
    }
    double slept = time.clock->monotonic();
    // The stream part shares its (now used-up) stream: the copy fails in that
    // part instead of leaving it out of a body whose length counted it.
    auto again = readAll(*copy, 4096);
    EXPECT_EQ(time.clock->monotonic(), slept);
    EXPECT_TRUE(again.failed);
    auto intact = fullBody(builder->boundary);
    auto streamPart = intact.find("streamed");
    ASSERT_NE(streamPart, std::string::npos);
    // The copy may deliver at most what comes before the body of the stream part. Fewer bytes are
    // accepted, because the read that fails need not hand over what it had gathered.
    EXPECT_LE(again.bytes.size(), streamPart);
    EXPECT_EQ(again.bytes, intact.substr(0, again.bytes.size()));
    EXPECT_EQ(copy->streamError()->code, -1021);

    // Without a stream part the copy is the whole body again.
    RLStreamingMultipartFormData files(postTo("http://127.0.0.1/upload"), kUTF8);
    files.appendPartWithFormData(bytesOf("1"), "a");
    ASSERT_TRUE(files.appendPartWithFileURL(URL::fileURL(photo), "photo"));
    auto filesRequest = files.requestByFinalizingMultipartFormData();
    auto once = readAll(*filesRequest.HTTPBodyStream(), 4096);
    // The copy is taken after the original was read to its end. File and data parts do not depend
    // on that position, and the different read size must make no difference either.
    auto twice = readAll(*filesRequest.HTTPBodyStream()->copy(), 777);
    EXPECT_FALSE(twice.failed);
    EXPECT_TRUE(once.bytes == twice.bytes);
    EXPECT_EQ(twice.bytes.size(), files.bodyStream->contentLength());
}

// Over loopback: a server that takes the upload apart.
class RLMultipartUploadTest : public RLMultipartFormDataTest {
protected:
    void SetUp() override {
        // The base fixture writes the files that the uploads send, so it has to run as well.
        RLMultipartFormDataTest::SetUp();
        server.route("POST", "/upload", [this](const TestServer::Request& request) {
            // The handler and the test body both use the list of requests, so each of them takes
            // the mutex first.
            std::lock_guard lock(mutex);
            received.push_back(request);
            return TestServer::Response{.status = 200, .body = "ok"};
        });
        server.start();
    }
    // Members are destroyed in reverse order, so the request list and the mutex go before the
    // server. Stopping here ends the handler's use of them while they still exist.
    void TearDown() override { server.stop(); }

    TestServer server;
    std::mutex mutex;
    std::vector<TestServer::Request> received;
};

TEST_F(RLMultipartUploadTest, UploadAndDataTasksSendTheWholeBody) {
    auto session = URLSession::sharedSession();
    // The same body goes through both kinds of task. Each round builds it again, because its
    // stream part is used up once it has been sent.
    for (bool upload : {true, false}) {
        SCOPED_TRACE(upload ? "upload task" : "data task");
        auto builder = std::make_shared<RLStreamingMultipartFormData>(postTo(server.url("/upload")), kUTF8);
        builder->appendPartWithFormData(bytesOf("1"), "a");
        builder->appendPartWithFileData(binaryBytes, "blob", "blob.bin", "application/octet-stream");
        builder->appendPartWithInputStream(InputStream::createWithData(Data(300000, 's')), "s", "s.bin", 300000,
                                           "application/octet-stream");
        ASSERT_TRUE(builder->appendPartWithFileURL(URL::fileURL(photo), "photo"));
        auto request = builder->requestByFinalizingMultipartFormData();
        const auto& b = builder->boundary;
        const std::string expected =
            partBytes(b, true, false, formField("a"), "1") +
            partBytes(b, false, false, fileField("blob", "blob.bin", "application/octet-stream"),
                      std::string(binaryBytes.begin(), binaryBytes.end())) +
            partBytes(b, false, false, fileField("s", "s.bin", "application/octet-stream"), std::string(300000, 's')) +
            partBytes(b, false, true, fileField("photo", "photo.png", "image/png"), photoBytes);

        std::optional<Error> failure;
        int64_t status = 0;
        // The explicit pointer type gives both branches a common type, as the two calls return
        // different kinds of task.
        auto task = upload ? std::shared_ptr<URLSessionTask>(session->uploadTaskWithStreamedRequest(request))
                           : session->dataTaskWithRequest(request);
        ASSERT_TRUE(task);
        task->resume();
        ASSERT_TRUE(runUntil([&] { return task->state() == URLSessionTaskState::Completed; }));
        failure = task->error();
        if (auto http = std::dynamic_pointer_cast<const HTTPURLResponse>(task->response())) status = http->statusCode();
        // The text after << is evaluated only when the expectation fails, that is when there is an
        // error, so the optional is not read while empty.
        EXPECT_FALSE(failure) << failure->description();
        EXPECT_EQ(status, 200);
        // Every byte the stream produced went out, and that is what "Content-Length" said.
        EXPECT_EQ(task->countOfBytesSent(), int64_t(expected.size()));

        std::vector<TestServer::Request> got;
        {
            std::lock_guard lock(mutex);
            // Empties the shared list while taking it over, so the second round also finds exactly
            // one request.
            got.swap(received);
        }
        ASSERT_EQ(got.size(), 1u);
        const auto& r = got[0];
        EXPECT_EQ(r.header("Content-Type"), "multipart/form-data; boundary=" + b);
        EXPECT_EQ(r.header("Content-Length"), std::to_string(expected.size()));
        // With its length declared up front the body needs no chunked transfer, even though it
        // comes from a stream.
        EXPECT_FALSE(r.hasHeader("Transfer-Encoding"));
        // The server's own multipart reader took the body apart (parts by name).
        struct Want {
            std::string name, filename, contentType, content;
        };
        // In order of name, as the server's reader returns the parts: "photo" stands before "s"
        // although it was sent after it.
        const std::vector<Want> want = {
            {"a", "", "", "1"},
            {"blob", "blob.bin", "application/octet-stream", std::string(binaryBytes.begin(), binaryBytes.end())},
            {"photo", "photo.png", "image/png", photoBytes},
            {"s", "s.bin", "application/octet-stream", std::string(300000, 's')},
        };
        ASSERT_EQ(r.formParts.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            SCOPED_TRACE(want[i].name);
            EXPECT_EQ(r.formParts[i].name, want[i].name);
            EXPECT_EQ(r.formParts[i].filename, want[i].filename);
            EXPECT_EQ(r.formParts[i].contentType, want[i].contentType);
            EXPECT_TRUE(r.formParts[i].content == want[i].content) << r.formParts[i].content.size();
        }
    }
}

// The body's parts change phase on the thread that reads them, so the main
// thread may wait for its own upload.
TEST_F(RLMultipartUploadTest, TheMainThreadCanWaitForItsOwnUpload) {
    // The test means something only on the main thread. The synchronous call blocks that thread,
    // so a phase change that had to run there would wait for ever.
    ASSERT_TRUE(RunLoop::isMainThread());
    auto builder = std::make_shared<RLStreamingMultipartFormData>(postTo(server.url("/upload")), kUTF8);
    builder->appendPartWithFormData(bytesOf("1"), "a");
    builder->appendPartWithInputStream(InputStream::createWithData(Data(70000, 's')), "s", "s.bin", 70000,
                                       "application/octet-stream");
    std::shared_ptr<const URLResponse> response;
    Error error;
    auto body = URLConnection::sendSynchronousRequest(builder->requestByFinalizingMultipartFormData(), &response, &error);
    ASSERT_TRUE(body) << error.description();
    EXPECT_EQ(stringFromData(*body), "ok");
    std::lock_guard lock(mutex);
    ASSERT_EQ(received.size(), 1u);
    // Asserted before the second part is accessed by index.
    ASSERT_EQ(received[0].formParts.size(), 2u);
    EXPECT_EQ(received[0].formParts[1].content, std::string(70000, 's'));
}

// The stream breaks after 70,000 of its 200,000 declared bytes, when the request is already under
// way with a Content-Length above 300,000. The task must end in an error and not send a body that
// merely stops.
TEST_F(RLMultipartUploadTest, AFailingPartFailsTheUploadWithItsError) {
    auto builder = std::make_shared<RLStreamingMultipartFormData>(postTo(server.url("/upload")), kUTF8);
    builder->appendPartWithFormData(Data(100000, 'a'), "a");
    builder->appendPartWithInputStream(std::make_shared<BreakingStream>(std::string(70000, 'b')), "s", "s.bin", 200000,
                                       "application/octet-stream");
    builder->appendPartWithFormData(bytesOf("after"), "after");
    auto request = builder->requestByFinalizingMultipartFormData();

    // The callback writes the error first and sets this flag last. As the flag is atomic, a test
    // that sees it set also sees the error.
    std::atomic<bool> done{false};
    std::optional<Error> failure;
    auto task = URLSession::sharedSession()->dataTaskWithRequest(
        request, [&](std::optional<Data>, std::shared_ptr<const URLResponse>, std::optional<Error> error) {
            failure = error;
            done = true;
        });
    task->resume();
    ASSERT_TRUE(runUntil([&] { return done.load(); }));
    ASSERT_TRUE(failure);
    // The session reports an error of its own domain and keeps the stream's error inside it, so
    // the real cause, EIO, stays available to the caller.
    EXPECT_EQ(failure->domain, kURLErrorDomain);
    ASSERT_TRUE(failure->underlyingError);
    EXPECT_TRUE(failure->underlyingError->is(kPOSIXErrorDomain, EIO)) << failure->description();
    std::lock_guard lock(mutex);
    // The server got fewer bytes than the header announced, so the handler must not have been
    // called for this request.
    EXPECT_TRUE(received.empty()) << "the server took a short body as a whole request";
}

}  // namespace
