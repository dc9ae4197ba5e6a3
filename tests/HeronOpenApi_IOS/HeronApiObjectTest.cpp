/*
 * Checks the V1 message, request and response objects in four respects: their fields survive a
 * keyed archive round trip, the archive has the keys and classes a separate reader expects, the
 * validity checks switch exactly at their limits, and the combined message holds image data or a
 * video URL but not both. Requests are obtained by decoding a filled peer record, and responses
 * are then built from those requests. The tests share small helpers but no state, so they can run
 * in any order.
 */
#include "HeronOpenApi_IOS/HeronApiObject.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/HeronOpenApi_IOS/HeronV1Peer.h"
#include "tests/support/PythonPlist.h"
#include "tests/support/TestSupport.h"

using namespace otter;
using platform::Data;
using platform::KeyedArchiver;
using platform::KeyedUnarchiver;
using platform::Object;

namespace {

// Archives the object and decodes it again as class T, so a wrong root class fails here. The
// checks are non-fatal and the result may be null, which is why callers ASSERT on it before
// reading fields.
template <class T>
std::shared_ptr<T> roundTrip(const std::shared_ptr<T>& object) {
    auto bytes = KeyedArchiver::archivedDataWithRootObject(Object(object));
    EXPECT_TRUE(bytes);
    if (!bytes) return nullptr;
    platform::Error error;
    auto back = KeyedUnarchiver::unarchivedObjectOfClass<T>(*bytes, &error);
    EXPECT_TRUE(back) << error.localizedDescription();
    return back;
}

// Compares just the fields held by the base class; each caller checks what its subclass adds.
void expectBase(const HeronBaseMessageObj& a, const HeronBaseMessageObj& b) {
    EXPECT_EQ(a.nVersion, b.nVersion);
    EXPECT_EQ(a.sName, b.sName);
    EXPECT_EQ(a.dictExpandInfo, b.dictExpandInfo);
}

// The four numbers all differ (7, 1, 3, 42), so fields swapped during encoding or decoding would
// be noticed. The two messages have different classes, to show that a mixed array keeps its types
// and order.
heronpeer::PeerReq samplePeer() {
    heronpeer::PeerReq peer;
    peer.nMessageType = 7;
    peer.nPlatform = 1;
    peer.nSdkVersion = 3;
    peer.nSeq = 42;
    peer.sAppID = "100371282";
    peer.sDescription = "分享";
    auto text = std::make_shared<HeronTextMessageObjV1>("hello");
    text->sName = "t";
    text->dictExpandInfo = platform::Value::Dictionary{{"k", platform::Value(1)}};
    peer.arrMessage = {text, std::make_shared<HeronAudioMessageObjV1>("https://a.example/x.mp3")};
    return peer;
}

TEST(HeronApiObjectTest, MessageObjectsSurviveArchivingFieldByField) {
    auto text = std::make_shared<HeronTextMessageObjV1>("文字 text");
    text->sName = "name";
    text->dictExpandInfo = platform::Value::Dictionary{{"a", platform::Value("b")}};
    auto t = roundTrip(text);
    ASSERT_TRUE(t);
    expectBase(*t, *text);
    // The version is set by the class and not by the test: text 0, image 1, audio 2, video 3,
    // combined 4. The checks further down pin the other values.
    EXPECT_EQ(t->nVersion, 0);
    EXPECT_EQ(t->sText, text->sText);

    auto image = std::make_shared<HeronImageMessageObjV1>(int32_t(2));
    image->dataImage = heronpeer::tinyPng();
    image->sUrl = "https://i.example/p.png";
    image->dataThumbImage = Data{1, 2, 3};
    image->sDescription = "desc";
    image->szImage = {640, 480};
    auto i = roundTrip(image);
    ASSERT_TRUE(i);
    expectBase(*i, *image);
    EXPECT_EQ(i->nVersion, 1);
    EXPECT_EQ(i->nType(), 2);
    EXPECT_EQ(i->dataImage, image->dataImage);
    EXPECT_EQ(i->sUrl, image->sUrl);
    EXPECT_EQ(i->dataThumbImage, image->dataThumbImage);
    EXPECT_EQ(i->sDescription, image->sDescription);
    EXPECT_EQ(i->szImage.width, 640);
    EXPECT_EQ(i->szImage.height, 480);

    // The size travels as 32-bit floats.
    image->szImage = {0.1, 0.2};
    i = roundTrip(image);
    ASSERT_TRUE(i);
    // 640 and 480 fit a float exactly and would not reveal the narrowing. 0.1 does: it comes back
    // as 0.10000000149011612, which is unequal to the double 0.1.
    EXPECT_EQ(i->szImage.width, double(0.1f));
    EXPECT_EQ(i->szImage.height, double(0.2f));

    auto audio = std::make_shared<HeronAudioMessageObjV1>("https://a.example/s.mp3");
    audio->sImagePreviewUrl = "https://a.example/p.png";
    audio->dataImagePreview = Data{9};
    audio->sDescription = "song";
    auto a = roundTrip(audio);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->nVersion, 2);
    EXPECT_EQ(a->sUrl, audio->sUrl);
    EXPECT_EQ(a->sImagePreviewUrl, audio->sImagePreviewUrl);
    EXPECT_EQ(a->dataImagePreview, audio->dataImagePreview);
    EXPECT_EQ(a->sDescription, audio->sDescription);

    auto video = std::make_shared<HeronVideoMessageV1>("https://v.example/m.mp4", 5);
    video->sImagePreviewUrl = "https://v.example/p.png";
    video->dataImagePreview = Data{4, 5};
    video->sDescription = "movie";
    auto v = roundTrip(video);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->nVersion, 3);
    EXPECT_EQ(v->nType(), 5);
    EXPECT_EQ(v->sUrl, video->sUrl);
    EXPECT_EQ(v->sImagePreviewUrl, video->sImagePreviewUrl);
    EXPECT_EQ(v->dataImagePreview, video->dataImagePreview);
    EXPECT_EQ(v->sDescription, video->sDescription);

    auto both = std::make_shared<HeronImageAndVideoMessageObjV1>(heronpeer::tinyPng(), "https://v.example/m.mp4");
    auto b = roundTrip(both);
    ASSERT_TRUE(b && b->objImageMessage() && b->objVideoMessage());
    EXPECT_EQ(b->nVersion, 4);
    EXPECT_EQ(b->objImageMessage()->dataImage, heronpeer::tinyPng());
    // Both an image and a URL were passed in. The bytes are a real image, so the constructor kept
    // them and dropped the URL, and the decoded copy must show the same choice.
    EXPECT_FALSE(b->objVideoMessage()->sUrl);
}

TEST(HeronApiObjectTest, RequestAndResponseSurviveArchivingWithTheirMessages) {
    auto request = heronpeer::requestFrom(samplePeer());
    ASSERT_TRUE(request);
    EXPECT_EQ(request->nMessageType(), 7);
    EXPECT_EQ(request->nPlatform(), 1);
    EXPECT_EQ(request->nSdkVersion(), 3);
    EXPECT_EQ(request->nSeq(), 42);
    EXPECT_EQ(request->sAppID, "100371282");
    EXPECT_EQ(request->sDescription, "分享");
    ASSERT_TRUE(request->arrMessage);
    ASSERT_EQ(request->arrMessage->size(), 2u);
    auto text = std::dynamic_pointer_cast<HeronTextMessageObjV1>((*request->arrMessage)[0]);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->sText, "hello");
    EXPECT_EQ(text->sName, "t");
    EXPECT_TRUE(std::dynamic_pointer_cast<HeronAudioMessageObjV1>((*request->arrMessage)[1]));

    auto response = HeronApiResp::respFromReq(request);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->nRetCode, 0);
    // The response refers to the very request it was made from, not to a copy. After the round
    // trip below it holds a decoded one, so that is compared by its fields.
    EXPECT_EQ(response->objReq, request);
    response->nRetCode = -1;
    response->sRetMsg = "refused";
    auto back = roundTrip(response);
    ASSERT_TRUE(back && back->objReq);
    EXPECT_EQ(back->nRetCode, -1);
    EXPECT_EQ(back->sRetMsg, "refused");
    EXPECT_EQ(back->objReq->nSeq(), 42);
    EXPECT_EQ(back->objReq->sDescription, "分享");
    ASSERT_TRUE(back->objReq->arrMessage);
    EXPECT_EQ(back->objReq->arrMessage->size(), 2u);

    // Requests are only ever decoded; anything else is no request to answer.
    EXPECT_FALSE(HeronApiReq::createWithData(Data{1}, 0));
    EXPECT_FALSE(HeronApiReq::reqFromSeq(1, 0));
    EXPECT_FALSE(HeronApiResp::respFromReq(nullptr));
    // The argument may be any message object, and its actual class decides: a text message gives
    // null just as a null pointer does.
    EXPECT_FALSE(HeronApiResp::respFromReq(std::make_shared<HeronTextMessageObjV1>("x")));
}

// The other app reads the keys, so check them with an independent reader.
TEST(HeronApiObjectTest, PythonReadsTheWireKeysAndClasses) {
    if (!testsupport::pythonPlistAvailable()) GTEST_SKIP() << "python3 with plistlib is not installed";
    auto request = heronpeer::requestFrom(samplePeer());
    ASSERT_TRUE(request);
    // Added after decoding, so it becomes the third message and the script finds it at msgs[2].
    // The width 0.1 shows the float narrowing in the raw file, and the height 480 prints as 480.0.
    auto image = std::make_shared<HeronImageMessageObjV1>(int32_t(1));
    image->sUrl = "https://i.example/p.png";
    image->szImage = {0.1, 480};
    request->arrMessage->push_back(image);
    auto response = HeronApiResp::respFromReq(request);
    ASSERT_TRUE(response);
    auto bytes = KeyedArchiver::archivedDataWithRootObject(Object(response));
    ASSERT_TRUE(bytes);
    testsupport::TempDir dir;
    const auto path = dir.path() / "resp.plist";
    // The temporary stream closes at the end of the statement, so the file is complete when Python
    // reads it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()), bytes->size());

    // Here the archiver is called directly and the root lies under "root", while an answer sent
    // through the pasteboard has it under "object". The request's sDescription is stored under the
    // key "description"; the final False on the first output line confirms that no "sDescription"
    // key is written.
    auto result = testsupport::runPython(R"PY(
a = plistlib.load(open(sys.argv[1], 'rb'))
objs = a['$objects']
def get(ref): return objs[ref.data]
def cls(o): return get(o['$class'])['$classname']
resp = get(a['$top']['root'])
req = get(resp['objReq'])
print(cls(resp), resp['nRetCode'], cls(req), req['nSeq'], get(req['description']), 'sDescription' in req)
msgs = [get(r) for r in get(req['arrMessage'])['NS.objects']]
print(' '.join(cls(m) for m in msgs))
img = msgs[2]
print(img['nVersion'], img['nType'], repr(img['imageWidth']), repr(img['imageHeight']), get(img['sUrl']))
)PY",
                                         {path.string()});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out,
              "HeronApiResp 0 HeronApiReq 42 分享 False\n"
              "HeronTextMessageObjV1 HeronAudioMessageObjV1 HeronImageMessageObjV1\n"
              "1 1 0.10000000149011612 480.0 https://i.example/p.png\n");
}

TEST(HeronApiObjectTest, ValidityChecksHoldTheLimitsAndTypes) {
    const std::string atLimit(kHeronMaxFieldLength, 'a');
    const std::string overLimit(kHeronMaxFieldLength + 1, 'a');
    // Counted in UTF-16 units, not bytes: two bytes each, one unit each.
    std::string wideAtLimit;
    for (size_t i = 0; i < kHeronMaxFieldLength; ++i) wideAtLimit += "é";

    // Builds a plain base object, so the name is the one thing that can make the check fail. A
    // missing name is valid.
    auto named = [](std::optional<std::string> name) {
        HeronBaseMessageObj base(0);
        base.sName = std::move(name);
        return base.isVaild();
    };
    EXPECT_TRUE(named(std::nullopt));
    EXPECT_TRUE(named(atLimit));
    EXPECT_TRUE(named(wideAtLimit));
    EXPECT_FALSE(named(overLimit));

    // Text: isValid checks the text, isVaild only the base.
    HeronTextMessageObjV1 text(overLimit);
    EXPECT_TRUE(text.isVaild());
    EXPECT_FALSE(text.isValid());
    text.sText = atLimit;
    EXPECT_TRUE(text.isValid());

    const Data png = heronpeer::tinyPng();
    const Data notImage{'n', 'o', 't'};
    // The type decides what is required: 0 asks for nothing, 1 needs a non-empty URL, and 2 needs
    // data that is an image. The size rows use type 0, so their zero-filled data is judged by
    // length alone and exactly 10 MiB still passes.
    struct Case {
        const char* what;
        int32_t type;
        std::optional<Data> data;
        std::optional<std::string> url;
        bool valid;
    } cases[] = {
        {"type 0, bytes that are no image", 0, notImage, std::nullopt, true},
        {"type 2, bytes that are no image", 2, notImage, std::nullopt, false},
        {"type 2, an image", 2, png, std::nullopt, true},
        {"type 2, no data", 2, std::nullopt, std::nullopt, false},
        {"type 1, no URL", 1, std::nullopt, std::nullopt, false},
        {"type 1, empty URL", 1, std::nullopt, "", false},
        {"type 1, a URL", 1, std::nullopt, "https://i.example/p.png", true},
        {"image data at 10 MiB", 0, Data(kHeronMaxImageDataLength), std::nullopt, true},
        {"image data over 10 MiB", 0, Data(kHeronMaxImageDataLength + 1), std::nullopt, false},
        {"URL over 1 MiB", 0, std::nullopt, overLimit, false},
    };
    for (const auto& c : cases) {
        HeronImageMessageObjV1 image(c.type);
        image.dataImage = c.data;
        image.sUrl = c.url;
        EXPECT_EQ(image.isVaild(), c.valid) << c.what;
    }
    HeronImageMessageObjV1 thumb(int32_t(0));
    // The thumbnail is held to the field limit, not to the larger one for image data, so one byte
    // over the field limit is enough to fail.
    thumb.dataThumbImage = Data(kHeronMaxFieldLength + 1);
    EXPECT_FALSE(thumb.isVaild());

    HeronAudioMessageObjV1 audio("u");
    audio.dataImagePreview = Data(kHeronMaxFieldLength);
    EXPECT_TRUE(audio.isVaild());
    audio.dataImagePreview = Data(kHeronMaxFieldLength + 1);
    EXPECT_FALSE(audio.isVaild());
    HeronVideoMessageV1 video("u", 0);
    video.sDescription = overLimit;
    EXPECT_FALSE(video.isVaild());

    // The bytes are no image, so the URL is the side that is kept. The combined message is then as
    // valid as its parts: an overlong URL in the video part makes the whole invalid.
    HeronImageAndVideoMessageObjV1 both(notImage, "https://v.example/m.mp4");
    EXPECT_TRUE(both.isVaild());
    both.setVideoUrl(overLimit);
    EXPECT_FALSE(both.isVaild());
    both.setObjImageMessage(nullptr);
    // Puts back a short URL first, so the failure that follows comes from the missing image part
    // and not from the overlong URL.
    both.setVideoUrl("u");
    EXPECT_FALSE(both.isVaild());
}

// Setting one side clears the other, but only if the new value is usable: a non-empty URL, or
// bytes that are an image. The steps build on each other, so each expectation depends on the side
// left by the previous call.
TEST(HeronApiObjectTest, CombinedMessageKeepsOneSide) {
    const Data png = heronpeer::tinyPng();
    // Data that is no image: the URL is kept instead.
    HeronImageAndVideoMessageObjV1 fromBytes(Data{'x'}, "https://v.example/m.mp4");
    EXPECT_FALSE(fromBytes.objImageMessage()->dataImage);
    EXPECT_EQ(fromBytes.objVideoMessage()->sUrl, "https://v.example/m.mp4");
    EXPECT_EQ(fromBytes.objVideoMessage()->nType(), 0);

    HeronImageAndVideoMessageObjV1 both(png, "https://v.example/m.mp4");
    EXPECT_EQ(both.objImageMessage()->dataImage, png);
    both.setVideoUrl("");
    EXPECT_EQ(both.objImageMessage()->dataImage, png) << "an empty URL clears nothing";
    both.setVideoUrl("https://v.example/n.mp4");
    // A usable URL replaces the image. The next call offers bytes that are no image, which must
    // leave this URL alone; the real image after it removes the URL.
    EXPECT_FALSE(both.objImageMessage()->dataImage);
    both.setDataImage(Data{'x'});
    EXPECT_EQ(both.objVideoMessage()->sUrl, "https://v.example/n.mp4") << "no image: the URL stays";
    both.setDataImage(png);
    EXPECT_FALSE(both.objVideoMessage()->sUrl);

    auto image = std::make_shared<HeronImageMessageObjV1>(std::optional<Data>(png));
    auto video = std::make_shared<HeronVideoMessageV1>("https://v.example/o.mp4", 1);
    both.setObjVideoMessage(video);
    EXPECT_FALSE(both.objImageMessage()->dataImage);
    both.setObjImageMessage(image);
    EXPECT_EQ(both.objImageMessage(), image);
    // The combined message keeps the objects it is given instead of copying them, so setting the
    // image cleared the URL inside the caller's own video object. Do not hand over a message that
    // is still needed unchanged elsewhere.
    EXPECT_FALSE(video->sUrl);

    // Setters make the part that is missing.
    HeronImageAndVideoMessageObjV1 empty(Data{'x'}, std::nullopt);
    empty.setObjImageMessage(nullptr);
    empty.setObjVideoMessage(nullptr);
    empty.setDataImage(png);
    empty.setVideoUrl("https://v.example/p.mp4");
    ASSERT_TRUE(empty.objImageMessage() && empty.objVideoMessage());
    // Both missing parts were created, but the URL was set last and so cleared the image data set
    // just before it. Swapping the two setter calls would keep the image instead.
    EXPECT_FALSE(empty.objImageMessage()->dataImage);
    EXPECT_EQ(empty.objVideoMessage()->sUrl, "https://v.example/p.mp4");
}

}  // namespace
