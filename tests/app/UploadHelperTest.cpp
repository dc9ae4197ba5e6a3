// The multipart upload helper against the development server: the body byte
// for byte as laid out, read again by Python's email parser; replies outside
// 2xx and failed loads; the refusals that keep a form from breaking; saving
// and scaling pictures; and the page web view's postData, whose picture
// reaches the server as the saved file's bytes.
#include "app/RequestPostUploadHelper.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/core/Crypto.h"
#include "platform/core/Files.h"
#include "platform/core/JSON.h"
#include "platform/files/FileManager.h"
#include "platform/graphics/Image.h"
#include "platform/net/URLConnection.h"
#include "platform/net/URLResponse.h"
#include "tests/app/ShellTestSupport.h"
#include "tests/support/Subprocess.h"

using namespace platform;

using namespace tovaran;
using namespace shelltest;

namespace {

// The expected bodies spell this boundary out again. A delimiter line is "--" plus it, and the
// close delimiter has "--" after it as well, so a change here has to be made in the literals of
// the tests too.
constexpr const char* kUploadFormType = "multipart/form-data; boundary=0xKhTmLbOuNdArY";
// The picture part carries this whole list as its Content-Type, and both the raw body and the type
// read back by the Python parser are compared with it character by character, uneven spacing
// included.
constexpr const char* kPictureType = "image/jpge,image/gif, image/jpeg, image/pjpeg, image/pjpeg";

// Reads a form with Python's email parser: argv[1] the Content-Type, stdin
// the body; prints a JSON object {"multipart", "defects", "parts": [{"name",
// "filename", "type", "size", "sha256", "text"}]}.
const char* const kEmailScript = R"PY(
import sys, json, hashlib, email.policy
from email.parser import BytesParser
body = sys.stdin.buffer.read()
msg = BytesParser(policy=email.policy.HTTP).parsebytes(
    b"Content-Type: " + sys.argv[1].encode() + b"\r\nMIME-Version: 1.0\r\n\r\n" + body)
out = {"multipart": msg.is_multipart(), "defects": [type(d).__name__ for d in msg.defects], "parts": []}
for part in (msg.iter_parts() if msg.is_multipart() else []):
    payload = part.get_payload(decode=True) or b""
    out["parts"].append({"name": part.get_param("name", header="content-disposition"),
                         "filename": part.get_filename() or "", "type": part.get("Content-Type") or "",
                         "size": len(payload), "sha256": hashlib.sha256(payload).hexdigest(),
                         "text": payload.decode("utf-8") if part.get_filename() is None else ""})
print(json.dumps(out))
)PY";

// The generator starts from a fixed seed, so the same size gives the same pixels on each call and
// each run. Bytes 3, 7, 11 and so on are alpha and stay 255; the others keep the low eight bits of
// a random number. Widening the width first makes the whole product a size_t: 40 by 30 gives 4800
// bytes.
std::shared_ptr<Image> uploadNoise(int32_t width, int32_t height) {
    std::mt19937 random(11);
    std::vector<uint8_t> rgba(size_t(width) * height * 4);
    for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = i % 4 == 3 ? 255 : uint8_t(random());
    return Image::create(width, height, std::move(rgba), 1, ImageOrientation::Up, false);
}

// Built from the range rather than from a C string, so zero bytes inside a PNG stay in the text
// and its length equals the data's.
std::string text(const Data& data) { return std::string(data.begin(), data.end()); }

class UploadHelperTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        // A fatal assertion in the base set-up returns from that function alone, so without this
        // check the lines below would go on with a half-made fixture.
        if (HasFatalFailure()) return;
        documents = Sandbox::current()->documentsDirectory();
        auto png = PNGRepresentation(uploadNoise(40, 30));
        ASSERT_TRUE(png);
        picturePath = documents + "/picture.png";
        ASSERT_TRUE(writeFileAtomically(picturePath, *png));
        // Taken from the same PNG that was just written, so the tests can compare an upload with
        // the file without reading it again.
        pictureBytes = text(*png);
    }

    std::string uploadURL() const { return server.url("/102/TovaranPellora/shopSellerAction!fitmentShopDouble.do"); }

    // The last upload the server kept, after checking it is a new one.
    std::optional<devserver::Upload> newUpload(size_t before) const {
        auto uploads = server.uploads();
        // A function that returns a value can't use the fatal ASSERT macros, so a wrong count is
        // recorded here and answered with none; callers assert on the result before they use it.
        // With 3 uploads before the call, exactly 4 are expected.
        EXPECT_EQ(uploads.size(), before + 1);
        if (uploads.size() != before + 1) return std::nullopt;
        return uploads.back();
    }

    // The body goes in on standard input and the content type as an argument. That type is the
    // constant, not the one the server received, so the caller compares the received one
    // separately. A failed run or output that isn't a JSON object is recorded and gives an empty
    // dictionary, on which the caller's own checks then fail.
    static Value::Dictionary readByEmailParser(const std::string& body) {
        auto result = testsupport::runProcess({"/usr/bin/python3", "-c", kEmailScript, kUploadFormType}, body);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        auto value = JSON::read(result.out);
        EXPECT_TRUE(value && value->isDictionary()) << result.out;
        return value && value->isDictionary() ? *value->asDictionary() : Value::Dictionary{};
    }

    // Filled by SetUp. Names given to saveImage are expected to land under this folder.
    std::string documents;
    std::string picturePath;
    std::string pictureBytes;
};

TEST_F(UploadHelperTest, TheBodyIsLaidOutByteForByte) {
    const std::string line = "--0xKhTmLbOuNdArY";
    // The CR LF in front belongs to the close delimiter. Picture bytes have no line break of their
    // own, so this one follows them directly; a field already ends with one, so a form ending in a
    // field has two before the close. With no parts at all, the body is this text alone.
    const std::string end = "\r\n" + line + "--";
    // Puts the name in as given, so a case that expects escapes writes them out: a quote becomes
    // %22, CR %0D and LF %0A. Values aren't escaped, which is why the last case expects v"1 and
    // its line break unchanged.
    auto field = [&](const std::string& name, const std::string& value) {
        return line + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    };
    // Ends with the blank line that closes the part's headers, so whatever is appended next is the
    // picture's content.
    auto pictureHead = [&](const std::string& fileName) {
        return line + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + fileName +
               "\"\r\nContent-Type: " + kPictureType + "\r\n\r\n";
    };
    struct Case {
        const char* name;
        // One case lists b before a and expects a first, since the body follows the dictionary's
        // order and not the order written here. The integer 42 is expected as the text 42.
        Value::Dictionary fields;
        bool picture;
        std::string fileName;
        std::string expected;  // the picture's bytes go where "<picture>" stands
    } cases[] = {
        {"nothing: CR LF and the end line", {}, false, "", end},
        {"one field", {{"userName", Value("13800000001")}}, false, "", field("userName", "13800000001") + end},
        {"fields in the dictionary's order, as their text",
         {{"b", Value("小林 的店")}, {"a", Value(int64_t(42))}},
         false,
         "",
         field("a", "42") + field("b", "小林 的店") + end},
        {"a field and the picture",
         {{"userName", Value("13800000001")}},
         true,
         "picture.png",
         field("userName", "13800000001") + pictureHead("picture.png") + "<picture>" + end},
        {"the picture only", {}, true, "头像 1.png", pictureHead("头像 1.png") + "<picture>" + end},
        {"quotes and line breaks in names are escaped",
         {{"a\"b\r\nc", Value("v\"1\r\n2")}},
         true,
         "p\"q\r\n.png",
         field("a%22b%0D%0Ac", "v\"1\r\n2") + pictureHead("p%22q%0D%0A.png") + "<picture>" + end},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Uploads add up over the cases, so each one counts from where the previous case left off.
        const size_t before = server.uploads().size();
        auto reply = RequestPostUploadHelper::postRequestWithURL(
            uploadURL(), c.fields, c.picture ? std::optional<std::string>(picturePath) : std::nullopt, c.fileName);
        EXPECT_EQ(reply, "ok");
        auto upload = newUpload(before);
        ASSERT_TRUE(upload);
        std::string expected = c.expected;
        // The marker is nine characters long. It is swapped here because the PNG exists only once
        // SetUp has run; cases without a picture have no marker and stay as written.
        if (const size_t at = expected.find("<picture>"); at != std::string::npos)
            expected.replace(at, 9, pictureBytes);
        EXPECT_EQ(upload->body, expected);
        EXPECT_EQ(upload->contentType, kUploadFormType);
        if (!c.picture) continue;

        // The picture is the file's PNG, and an independent reader finds
        // every part where the server did.
        EXPECT_EQ(upload->picture, pictureBytes);
        auto read = readByEmailParser(upload->body);
        EXPECT_EQ(read["multipart"], Value(true));
        EXPECT_EQ(read["defects"], Value(Value::Array{}));
        const Value::Array* parts = read["parts"].asArray();
        ASSERT_TRUE(parts);
        // Fatal, because the loop below uses one index for both lists.
        ASSERT_EQ(parts->size(), upload->parts.size());
        for (size_t i = 0; i < parts->size(); ++i) {
            const auto& ours = upload->parts[i];
            auto theirs = *(*parts)[i].asDictionary();
            EXPECT_EQ(theirs["name"].stringValue(), ours.name);
            // A part without a file name counts as an empty one on both sides: the script prints
            // "" for it and value_or does the same here.
            EXPECT_EQ(theirs["filename"].stringValue(), ours.filename.value_or(""));
            // Contents are compared by hash because the script's JSON carries no picture bytes; it
            // leaves "text" empty for a part that has a file name.
            EXPECT_EQ(theirs["sha256"].stringValue(),
                      Digest::hexString(Digest::sha256(ours.content)));
            if (ours.filename) EXPECT_EQ(theirs["type"].stringValue(), kPictureType);
            else EXPECT_EQ(theirs["text"].stringValue(), ours.content);
        }
        EXPECT_EQ(upload->pictureSHA256, Digest::hexString(Digest::sha256(pictureBytes)));
    }
}

// Each case spoils one thing in an otherwise good call and expects none as the answer. The request
// count then tells a form refused before sending (0) from a reply that was received and turned
// down (1).
TEST_F(UploadHelperTest, ARefusedOrFailedUploadGivesNone) {
    const std::string notAPicture = documents + "/notes.png";
    // The name ends in .png but the content is five letters, so a check that looked at the
    // extension alone would let it through.
    ASSERT_TRUE(writeFileAtomically(notAPicture, Data{'n', 'o', 't', 'e', 's'}));
    const Value::Dictionary user{{"userName", Value("13800000001")}};
    struct Case {
        const char* name;
        std::string url;
        Value::Dictionary fields;
        std::optional<std::string> path;
        std::string fileName;
        // True for the 404 alone. The case with no server listening does try to connect, but to
        // another port, so this server counts nothing.
        bool reachesTheServer;
    } cases[] = {
        {"a 404", server.url("/102/TovaranPellora/nosuchAction.do"), user, picturePath, "a.png", true},
        {"no server listening", "http://127.0.0.1:1/upload", user, picturePath, "a.png", false},
        {"not a URL", "http://[bad", user, picturePath, "a.png", false},
        {"a picture path that isn't an image", uploadURL(), user, notAPicture, "a.png", false},
        {"a picture path with no file", uploadURL(), user, documents + "/missing.png", "a.png", false},
        {"a value holding the boundary line", uploadURL(), {{"userName", Value("x\r\n--0xKhTmLbOuNdArY\r\ny")}},
         std::nullopt, "", false},
        {"a value holding it anywhere", uploadURL(), {{"userName", Value("--0xKhTmLbOuNdArY--")}}, std::nullopt, "",
         false},
        {"a file name holding the boundary line", uploadURL(), user, picturePath, "--0xKhTmLbOuNdArY.png", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Resets the count for each case. Uploads aren't cleared here, so the check after the loop
        // covers all the cases together.
        server.clearRequests();
        EXPECT_EQ(RequestPostUploadHelper::postRequestWithURL(c.url, c.fields, c.path, c.fileName), std::nullopt);
        EXPECT_EQ(server.requests().size(), c.reachesTheServer ? 1u : 0u);
    }
    EXPECT_TRUE(server.uploads().empty());
}

// The development server reads forms as the client and RFC 2046 write them
// and refuses others without keeping them.
TEST_F(UploadHelperTest, TheServerReadsFormsAndRefusesBrokenOnes) {
    // Stops right after the value u1 with no line break, so each case supplies its own ending;
    // used by itself it is the form that isn't closed.
    const std::string head = "--0xKhTmLbOuNdArY\r\nContent-Disposition: form-data; name=\"userName\"\r\n\r\nu1";
    struct Case {
        const char* name;
        std::string contentType;
        std::string body;
        int64_t status;
        // Compared for accepted forms alone, as the loop moves on before that check when nothing
        // was kept.
        size_t parts;
    } cases[] = {
        {"no line break after the close delimiter", kUploadFormType, head + "\r\n--0xKhTmLbOuNdArY--", 200, 1},
        {"a line break and an epilogue after it", kUploadFormType, head + "\r\n--0xKhTmLbOuNdArY--\r\nbye", 200, 1},
        {"a quoted boundary and a preamble", "multipart/form-data; boundary=\"0xKhTmLbOuNdArY\"",
         "preamble\r\n" + head + "\r\n--0xKhTmLbOuNdArY--", 200, 1},
        {"not closed", kUploadFormType, head, 400, 0},
        {"no boundary named", "multipart/form-data", head + "\r\n--0xKhTmLbOuNdArY--", 400, 0},
        {"a part without a name", kUploadFormType,
         "--0xKhTmLbOuNdArY\r\nContent-Disposition: form-data\r\n\r\nx\r\n--0xKhTmLbOuNdArY--", 400, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.clearUploads();
        // Sent as a plain request and not through the helper, so that broken bodies and other
        // content types can reach the server.
        URLRequest request(URL::create(uploadURL()), URLRequestCachePolicy::ReloadIgnoringLocalCacheData, 10);
        request.HTTPMethod = "POST";
        request.setValue(c.contentType, "Content-Type");
        request.setHTTPBody(Data(c.body.begin(), c.body.end()));
        std::shared_ptr<const URLResponse> response;
        // A 400 is still a completed load with a response, so this has to succeed for the refused
        // forms too; the status is what tells them apart.
        ASSERT_TRUE(URLConnection::sendSynchronousRequest(request, &response));
        auto http = std::dynamic_pointer_cast<const HTTPURLResponse>(response);
        ASSERT_TRUE(http);
        EXPECT_EQ(http->statusCode(), c.status);
        auto uploads = server.uploads();
        ASSERT_EQ(uploads.size(), c.status == 200 ? 1u : 0u);
        if (uploads.empty()) continue;
        // The body is kept whole, with any preamble or epilogue, while the value below is u1
        // without the CR LF that belongs to the delimiter after it.
        EXPECT_EQ(uploads[0].body, c.body);
        EXPECT_EQ(uploads[0].parts.size(), c.parts);
        EXPECT_EQ(uploads[0].fields.at("userName"), "u1");
        EXPECT_FALSE(uploads[0].fileName);
    }
}

TEST_F(UploadHelperTest, SavesAndScalesPictures) {
    auto image = uploadNoise(30, 20);
    const std::string name = RequestPostUploadHelper::generateUuidString() + ".png";
    // A UUID's text is 36 characters, 32 hex digits and 4 hyphens, so this cuts off the ".png"
    // again.
    EXPECT_TRUE(UUID::fromString(name.substr(0, 36)));
    EXPECT_NE(RequestPostUploadHelper::generateUuidString(), RequestPostUploadHelper::generateUuidString());

    auto path = RequestPostUploadHelper::saveImage(image, name);
    // Fatal, because the path is dereferenced next.
    ASSERT_EQ(path, documents + "/" + name);
    auto saved = readFile(*path);
    ASSERT_TRUE(saved);
    auto back = Image::imageWithData(*saved);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->rgba(), image->rgba());  // a PNG: the pixels come back exactly

    // A write that fails answers none rather than a path to nothing.
    EXPECT_EQ(RequestPostUploadHelper::saveImage(image, "no/such/folder.png"), std::nullopt);
    // The folders in the name don't exist and saveImage isn't expected to make them; a caller that
    // wants a subfolder creates it first, as the next test does.
    EXPECT_FALSE(FileManager::defaultManager().fileExistsAtPath(documents + "/no/such/folder.png"));
    EXPECT_EQ(RequestPostUploadHelper::saveImage(nullptr, "none.png"), std::nullopt);

    // Scaled to exactly the size asked, proportions not kept.
    auto scaled = RequestPostUploadHelper::imageWithImageSimple(image, {50, 10});
    ASSERT_TRUE(scaled);
    // The source is 30 by 20, a ratio of 3 to 2, while 50 by 10 is 5 to 1, so a scaler that kept
    // the proportions would fail here. A zero width gives no image.
    EXPECT_EQ(scaled->pixelWidth(), 50);
    EXPECT_EQ(scaled->pixelHeight(), 10);
    EXPECT_FALSE(RequestPostUploadHelper::imageWithImageSimple(image, {0, 10}));
}

// Runs the page's own path: postData takes the picture from lastSavedImagePath and the user name
// from the launched shop. The uploads are read straight after the call with no waiting, so the
// test relies on the upload being finished when postData returns.
TEST_F(UploadHelperTest, PostDataSendsTheSavedPictureWithTheUserName) {
    launchWithShop();
    auto page = openServerPage(kSetUpPath);
    ASSERT_TRUE(page && page->webView);
    auto webView = page->webView;

    // Without a saved picture nothing goes.
    webView->postData();
    EXPECT_EQ(server.hitCount("shopSellerAction!fitmentShopDouble.do"), 0u);

    // A picture saved as the photo road saves one, in a folder with a space.
    ASSERT_TRUE(FileManager::defaultManager().createDirectoryAtPath(documents + "/my photos", true));
    const std::string name = RequestPostUploadHelper::generateUuidString() + ".png";
    // The name may hold a subfolder, which becomes part of the returned path. The upload is
    // expected to carry just the last component as its file name, without "my photos/".
    auto path = RequestPostUploadHelper::saveImage(uploadNoise(100, 100), "my photos/" + name);
    ASSERT_TRUE(path);
    webView->lastSavedImagePath = *path;
    webView->postData();

    auto uploads = server.uploads();
    ASSERT_EQ(uploads.size(), 1u);
    const auto& upload = uploads[0];
    EXPECT_EQ(upload.version, delegate->serverVersion());
    EXPECT_EQ(upload.fields, (std::map<std::string, std::string>{{"userName", "13800000001"}}));
    EXPECT_EQ(upload.fileName, name);
    // Read back from disk, so the upload is compared with the saved file itself and not with a
    // second encoding of the image.
    auto saved = readFile(*path);
    ASSERT_TRUE(saved);
    EXPECT_EQ(upload.picture, text(*saved));
    EXPECT_EQ(upload.pictureSHA256, Digest::hexString(Digest::sha256(*saved)));
    // One hit in total also shows that the first postData, made before a picture was saved, sent
    // nothing later on.
    EXPECT_EQ(server.hitCount("/102/TovaranPellora/shopSellerAction!fitmentShopDouble.do"), 1u);
}

}  // namespace
