// The message dictionary: what each request and response packs to, what it
// reads back as, the limits checked when packing, and the bytes as an
// independent property-list reader sees them.
#include "pigeon/internal/AppCommunicateData.h"

#include <gtest/gtest.h>

#include <functional>

#include "pigeon/internal/AppCommunicate.h"
#include "platform/core/Files.h"
#include "platform/device/Device.h"
#include "tests/pigeon/PigeonTestSupport.h"
#include "tests/support/AppOnDevice.h"
#include "tests/support/PythonPlist.h"

using namespace pigeon;

using platform::Data;
using platform::Value;
using namespace pigeontest;

namespace {

// gtest builds a new fixture object for each test, so each test starts with its own app member. A
// system version set in one test is set on that test's app.device().
class AppCommunicateDataTest : public ::testing::Test {
protected:
    // Several tests never name this member but still depend on it: packing places file bytes by
    // the system version, and the round trips expect the 7.0 behaviour unless a test calls
    // setSystemVersion.
    testsupport::AppOnDevice app{"com.tovaran.seller", {kAppId}};

    // Changes the one fact in place through the callback and leaves the others as they were. Call
    // it before packing, because ReqToData decides by this version whether file bytes go into the
    // dictionary.
    void setSystemVersion(const std::string& version) {
        app.device()->updateFacts([&](platform::DeviceFacts& f) { f.systemVersion = version; });
    }
};

// Fills the text fields with values that differ from one another, so a value stored under another
// field's key shows up as a mismatch. The title is outside ASCII, so the text encoding is
// exercised as well. The object may be null; one limit case depends on packing refusing a message
// without one.
std::shared_ptr<PGMediaMessage> mediaMessage(std::shared_ptr<PGMediaObject> object) {
    auto message = PGMediaMessage::message();
    message->title = "店铺";
    message->description = "A shop's page";
    // Packing refuses a thumb that is not an image, so this has to be a JPEG and not plain bytes.
    // The size, 2000, is under the 32768 limit and is the length the Python reader is expected to
    // print.
    message->thumbData = jpegOfSize(2000);
    message->mediaTagName = "tag";
    message->messageExt = "ext";
    message->messageAction = "<action/>";
    message->mediaObject = std::move(object);
    return message;
}

// Within the packing limits as long as the object is, so a case that changes one thing has one
// possible reason for refusal. bText is left alone, which makes this a media share and not a text.
// openID is also left unset, and a test that wants it sets it afterwards.
std::shared_ptr<SendMessageToPGReq> mediaReq(std::shared_ptr<PGMediaObject> object) {
    auto req = std::make_shared<SendMessageToPGReq>();
    req->message = mediaMessage(std::move(object));
    req->scene = 1;
    return req;
}

// Passing std::nullopt gives a page without a URL, which packing refuses. The default URL is
// repeated as a literal where the page is checked, so change both together.
std::shared_ptr<PGWebpageObject> webpage(std::optional<std::string> url = "http://shop.example/p?id=1") {
    auto page = PGWebpageObject::object();
    page->webpageUrl = std::move(url);
    return page;
}

// The message as the other side reads it: the dictionary, with the file
// bytes handed over beside it.
AppCommunicateData readBack(const AppCommunicateData& packed) {
    // Built from the dictionary alone, so a member of packed that never reached the dictionary
    // cannot slip into the result and hide a packing error. propertList() is dereferenced without
    // a check: call this only after packing has succeeded.
    AppCommunicateData read(*packed.propertList());
    read.fileData = packed.fileData;
    // From 7.0 on the bytes sit in the dictionary and are lifted into the member here. On older
    // systems the key is absent and the copy made above already holds them. One helper thus serves
    // both ways of carrying bytes.
    if (auto it = packed.propertList()->find("fileData"); it != packed.propertList()->end())
        read.fileData = *it->second.asData();
    return read;
}

// Gives nullopt both when there is no dictionary and when the key is absent, so an absence check
// means something only after packing has succeeded. A value that is not a string comes back as its
// description, so comparing with "1010" does not prove that the value was stored as a string; the
// Python test checks the types.
std::optional<std::string> key(const AppCommunicateData& data, const char* name) {
    if (!data.propertList()) return std::nullopt;
    auto it = data.propertList()->find(name);
    if (it == data.propertList()->end()) return std::nullopt;
    return it->second.isString() ? *it->second.asString() : it->second.description();
}

// Each object goes through ReqToData, readBack and mediaMessage, and is then compared with the
// object it came from. The common message fields are checked in the loop, the fields of the kind
// in the case's own check.
TEST_F(AppCommunicateDataTest, EveryMediaObjectPacksAndReadsBack) {
    // Each of the seven kinds, filled; the message read back has the same
    // fields. File bytes travel under "fileData" on this (7.0) system.
    auto image = PGImageObject::object();
    image->imageData = bytes(300);
    image->imageUrl = "http://i.example/a.png";
    auto music = PGMusicObject::object();
    // The four music URLs differ only in their last digit, so swapping any two of their keys in
    // packing or reading fails the comparison.
    music->musicUrl = "http://m.example/1";
    music->musicLowBandUrl = "http://m.example/2";
    music->musicDataUrl = "http://m.example/3";
    music->musicLowBandDataUrl = "http://m.example/4";
    auto video = PGVideoObject::object();
    video->videoUrl = "http://v.example/1";
    video->videoLowBandUrl = "http://v.example/2";
    auto file = PGFileObject::object();
    file->fileExtension = "pdf";
    file->fileData = bytes(40);
    auto extend = PGAppExtendObject::object();
    extend->url = "http://x.example/";
    extend->extInfo = "info";
    extend->fileData = bytes(5);
    auto emoticon = PGEmoticonObject::object();
    emoticon->emoticonData = bytes(9);

    // objectType is the string expected in the dictionary, and it also labels the case in failure
    // output. check gets the object read back through its base pointer and has to find the
    // concrete type itself.
    struct Case {
        std::shared_ptr<PGMediaObject> object;
        const char* objectType;
        std::function<void(const std::shared_ptr<PGMediaObject>&)> check;
    };
    // The checks capture the objects above by reference. Those live to the end of the test, and
    // the loop below is the only user of the table.
    const Case cases[] = {
        {image, "2",
         [&](const auto& o) {
             auto read = std::dynamic_pointer_cast<PGImageObject>(o);
             // A fatal assertion returns from the function it stands in. Here that is the lambda,
             // so an object of the wrong type ends this check before the null pointer is used,
             // while the loop goes on to the next kind.
             ASSERT_TRUE(read);
             EXPECT_EQ(read->imageUrl, image->imageUrl);
             EXPECT_EQ(read->imageData, image->imageData);
         }},
        {music, "3",
         [&](const auto& o) {
             auto read = std::dynamic_pointer_cast<PGMusicObject>(o);
             ASSERT_TRUE(read);
             EXPECT_EQ(read->musicUrl, music->musicUrl);
             EXPECT_EQ(read->musicLowBandUrl, music->musicLowBandUrl);
             EXPECT_EQ(read->musicDataUrl, music->musicDataUrl);
             EXPECT_EQ(read->musicLowBandDataUrl, music->musicLowBandDataUrl);
         }},
        {video, "4",
         [&](const auto& o) {
             auto read = std::dynamic_pointer_cast<PGVideoObject>(o);
             ASSERT_TRUE(read);
             EXPECT_EQ(read->videoUrl, video->videoUrl);
             EXPECT_EQ(read->videoLowBandUrl, video->videoLowBandUrl);
         }},
        {webpage(), "5",
         [&](const auto& o) {
             auto read = std::dynamic_pointer_cast<PGWebpageObject>(o);
             ASSERT_TRUE(read);
             // This page was made inside the table and has no name to compare with, so webpage()'s
             // default URL is written out.
             EXPECT_EQ(read->webpageUrl, "http://shop.example/p?id=1");
         }},
        {file, "6",
         [&](const auto& o) {
             auto read = std::dynamic_pointer_cast<PGFileObject>(o);
             ASSERT_TRUE(read);
             EXPECT_EQ(read->fileExtension, "pdf");
             EXPECT_EQ(read->fileData, file->fileData);
         }},
        {extend, "7",
         [&](const auto& o) {
             auto read = std::dynamic_pointer_cast<PGAppExtendObject>(o);
             ASSERT_TRUE(read);
             EXPECT_EQ(read->url, extend->url);
             EXPECT_EQ(read->extInfo, "info");
             EXPECT_EQ(read->fileData, extend->fileData);
         }},
        {emoticon, "8",
         [&](const auto& o) {
             auto read = std::dynamic_pointer_cast<PGEmoticonObject>(o);
             ASSERT_TRUE(read);
             EXPECT_EQ(read->emoticonData, emoticon->emoticonData);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.objectType);
        auto req = mediaReq(c.object);
        req->openID = "open-1";
        AppCommunicateData packed;
        ASSERT_TRUE(packed.ReqToData(req));
        // The command is 1010 for each kind of media object; only objectType tells the kinds
        // apart.
        EXPECT_EQ(packed.command(), 1010u);
        EXPECT_EQ(key(packed, "command"), "1010");
        EXPECT_EQ(key(packed, "objectType"), c.objectType);
        // packed is new and nothing has set its result or returnFromApp, so "1" and "0" are what
        // untouched fields send. The reply loop in the next test sets both before packing.
        EXPECT_EQ(key(packed, "result"), "1") << "a request's result";
        EXPECT_EQ(key(packed, "returnFromApp"), "0");
        EXPECT_EQ(key(packed, "sdkver"), "1.5");
        EXPECT_EQ(key(packed, "scene"), "1");
        EXPECT_EQ(key(packed, "openID"), "open-1");
        // An unset conversationAccount leaves the key out altogether. When it is set, as in the
        // Python test, it travels under "account".
        EXPECT_FALSE(key(packed, "account"));
        EXPECT_FALSE(packed.fileData) << "newer systems carry the bytes in the dictionary";

        auto read = readBack(packed);
        auto message = read.mediaMessage();
        ASSERT_TRUE(message);
        EXPECT_EQ(message->title, "店铺");
        EXPECT_EQ(message->description, "A shop's page");
        EXPECT_EQ(message->thumbData, req->message->thumbData);
        EXPECT_EQ(message->mediaTagName, "tag");
        EXPECT_EQ(message->messageExt, "ext");
        EXPECT_EQ(message->messageAction, "<action/>");
        c.check(message->mediaObject);
        // Only an app-extend object is shown to the app as a request.
        auto req2 = read.DataToReq();
        EXPECT_EQ(bool(std::dynamic_pointer_cast<ShowMessageFromPGReq>(req2)), std::string(c.objectType) == "7");
    }
}

// Works in three steps: a table of which requests pack and to which command, round trips of single
// requests, then the same for responses. Types that do not travel in this dictionary must be
// refused by a false return.
TEST_F(AppCommunicateDataTest, RequestsAndResponsesPackToTheirCommands) {
    auto text = std::make_shared<SendMessageToPGReq>();
    text->bText = true;
    text->text = "hello";
    auto auth = std::make_shared<SendAuthReq>();
    auth->scope = "snsapi_userinfo";
    auth->state = "s1";
    auto get = std::make_shared<GetMessageFromPGReq>();
    get->openID = "o";
    get->lang = "zh_CN";
    get->country = "CN";
    auto show = std::make_shared<ShowMessageFromPGReq>();
    show->openID = "o";
    auto launch = std::make_shared<LaunchFromPGReq>();
    launch->lang = "en";

    // command is compared only when packs is true, so the 0 in the refused rows is just a filler.
    struct ReqCase {
        const char* name;
        std::shared_ptr<BaseReq> req;
        bool packs;
        uint64_t command;
    };
    // Text and media shares are the same class, and bText is what turns 1010 into 1020. A show
    // request also packs to 1010, since it carries a media message. The bare base request and the
    // null pointer make sure that an unrecognised request is turned down and not dereferenced.
    const ReqCase reqs[] = {
        {"text", text, true, 1020},
        {"auth", auth, true, 1030},
        {"get", get, true, 2000},
        {"show", show, true, 1010},
        {"launch", launch, true, 2040},
        {"pay", std::make_shared<PayReq>(), false, 0},
        {"profile", std::make_shared<JumpToBizProfileReq>(), false, 0},
        {"cards", std::make_shared<AddCardToPGCardPackageReq>(), false, 0},
        {"base", std::make_shared<BaseReq>(), false, 0},
        {"nothing", nullptr, false, 0},
    };
    // Passed as the second argument for each request, though the round trips below look for its
    // fields only in show and launch. The show request here is given no message of its own, so the
    // extInfo read back from it can only have come from this one.
    auto internal = PGMediaInternalMessage::message();
    // The type has to be 7, the app-extend kind, because DataToReq gives a show request for no
    // other kind.
    internal->objectType = 7;
    internal->extInfo = "ext-info";
    internal->messageExt = "m-ext";
    internal->messageAction = "m-action";
    for (const auto& c : reqs) {
        SCOPED_TRACE(c.name);
        AppCommunicateData packed;
        EXPECT_EQ(packed.ReqToData(c.req, internal), c.packs);
        if (c.packs) {
            EXPECT_EQ(packed.command(), c.command);
        }
    }

    // What the ones read back by this side carry.
    {
        AppCommunicateData packed;
        ASSERT_TRUE(packed.ReqToData(text));
        // The text travels under "title", the key that textMessage reads when the command is 1020.
        EXPECT_EQ(readBack(packed).textMessage(), "hello");
    }
    {
        AppCommunicateData packed;
        ASSERT_TRUE(packed.ReqToData(auth));
        auto read = readBack(packed).authRequest();
        ASSERT_TRUE(read);
        EXPECT_EQ(read->scope, "snsapi_userinfo");
        EXPECT_EQ(read->state, "s1");
        // The same 1030 dictionary can also be read as an answer. That reading does not ask for a
        // scope: the "answer state" cases further down are accepted without one.
        EXPECT_EQ(readBack(packed).authResp()->state, "s1");
    }
    {
        AppCommunicateData packed;
        ASSERT_TRUE(packed.ReqToData(get));
        auto read = std::dynamic_pointer_cast<GetMessageFromPGReq>(readBack(packed).DataToReq());
        ASSERT_TRUE(read);
        EXPECT_EQ(read->openID, "o");
        EXPECT_EQ(read->lang, "zh_CN");
        EXPECT_EQ(read->country, "CN");
    }
    {
        AppCommunicateData packed;
        ASSERT_TRUE(packed.ReqToData(show, internal));
        auto read = std::dynamic_pointer_cast<ShowMessageFromPGReq>(readBack(packed).DataToReq());
        ASSERT_TRUE(read);
        EXPECT_EQ(read->openID, "o");
        auto extend = std::dynamic_pointer_cast<PGAppExtendObject>(read->message->mediaObject);
        ASSERT_TRUE(extend);
        EXPECT_EQ(extend->extInfo, "ext-info");
        // Two readings of one dictionary. DataToReq builds a message holding a PGAppExtendObject,
        // while this one gives a flat message with the kind as a number, so the "7" in the
        // dictionary becomes 7 again.
        auto flat = readBack(packed).mediaInternalMessage();
        ASSERT_TRUE(flat);
        EXPECT_EQ(flat->objectType, 7u);
        EXPECT_EQ(flat->extInfo, "ext-info");
    }
    {
        AppCommunicateData packed;
        ASSERT_TRUE(packed.ReqToData(launch, internal));
        auto read = std::dynamic_pointer_cast<LaunchFromPGReq>(readBack(packed).DataToReq());
        ASSERT_TRUE(read);
        EXPECT_EQ(read->lang, "en");
        ASSERT_TRUE(read->message);
        EXPECT_EQ(read->message->messageExt, "m-ext");
        EXPECT_EQ(read->message->messageAction, "m-action");
        // internal had an object type and an extInfo, but a launch request hands on only
        // messageExt and messageAction, so no media object is built.
        EXPECT_FALSE(read->message->mediaObject);
    }

    // Responses: a reply carries returnFromApp "1" and its errCode as result.
    auto authResp = std::make_shared<SendAuthResp>();
    // Neither the 1 a request sends nor the 0 that an absent result reads as, so finding -2 again
    // proves that the code itself travelled.
    authResp->errCode = -2;
    authResp->state = "s1";
    auto sendResp = std::make_shared<SendMessageToPGResp>();
    sendResp->errCode = 0;
    sendResp->lang = "zh_CN";
    sendResp->country = "CN";
    auto getText = std::make_shared<GetMessageFromPGResp>();
    getText->bText = true;
    getText->text = "answer";
    auto getMedia = std::make_shared<GetMessageFromPGResp>();
    getMedia->message = mediaMessage(webpage());
    // As with the requests, command counts only where packs is true.
    struct RespCase {
        const char* name;
        std::shared_ptr<BaseResp> resp;
        bool packs;
        uint64_t command;
    };
    // An answer to a get request uses the commands of an app's own share, 1020 for text and 1010
    // for media, again chosen by bText. What marks it as an answer is returnFromApp, not the
    // command.
    const RespCase resps[] = {
        {"auth", authResp, true, 2030},
        {"send", sendResp, true, 2020},
        {"get text", getText, true, 1020},
        {"get media", getMedia, true, 1010},
        {"show", std::make_shared<ShowMessageFromPGResp>(), true, 1070},
        {"pay", std::make_shared<PayResp>(), false, 0},
        {"cards", std::make_shared<AddCardToPGCardPackageResp>(), false, 0},
        {"nothing", nullptr, false, 0},
    };
    for (const auto& c : resps) {
        SCOPED_TRACE(c.name);
        AppCommunicateData packed;
        packed.returnFromApp = true;
        // The result goes on the packer before RespToData, because the checks below look for it in
        // the dictionary that call fills. The guard is for the "nothing" row, whose response is
        // null.
        if (c.resp) packed.result = c.resp->errCode;
        EXPECT_EQ(packed.RespToData(c.resp), c.packs);
        // Refused rows have nothing more to check, and going on would dereference the null
        // response of the last one.
        if (!c.packs) continue;
        EXPECT_EQ(packed.command(), c.command);
        EXPECT_EQ(key(packed, "returnFromApp"), "1");
        EXPECT_EQ(key(packed, "result"), std::to_string(c.resp->errCode));
        EXPECT_FALSE(key(packed, "scene")) << "replies carry no scene";
    }
    {
        AppCommunicateData packed;
        packed.result = -2;
        ASSERT_TRUE(packed.RespToData(authResp));
        EXPECT_EQ(key(packed, "state"), "s1");
        auto read = std::dynamic_pointer_cast<SendAuthResp>(readBack(packed).DataToResp());
        ASSERT_TRUE(read);
        // errCode comes back from the "result" key: -2 was packed as the text "-2" and is read as
        // a signed number.
        EXPECT_EQ(read->errCode, -2);
        EXPECT_EQ(read->type, 0);
    }
    {
        AppCommunicateData packed;
        packed.result = 0;
        ASSERT_TRUE(packed.RespToData(sendResp));
        // The field is called lang but its key is "language".
        EXPECT_EQ(key(packed, "language"), "zh_CN");
        auto read = std::dynamic_pointer_cast<SendMessageToPGResp>(readBack(packed).DataToResp());
        ASSERT_TRUE(read);
        EXPECT_EQ(read->errCode, 0);
        // The key is present, as checked above, yet reading command 2020 leaves lang unset. A 2010
        // dictionary gives the same response class with lang and country filled, as a later test
        // shows.
        EXPECT_FALSE(read->lang) << "2020 is read without language";
    }
}

// Each limit is tried at N, which must pass, and mostly at N + 1, which must fail, so both a limit
// that moved and a comparison that became strict are caught.
TEST_F(AppCommunicateDataTest, EveryLimitIsCheckedWhenPacking) {
    // A valid web-page share, changed by each case. Characters are counted in
    // UTF-16 units: "中" is one, "😀" two.
    struct Case {
        const char* name;
        std::function<void(SendMessageToPGReq&)> change;
        bool packs;
    };
    auto setObject = [](SendMessageToPGReq& r, std::shared_ptr<PGMediaObject> o) { r.message->mediaObject = o; };
    // Starts from an object that would pack and lets f change one field, so a refusal can only
    // come from that field. The video helper works the same way.
    auto music = [](std::function<void(PGMusicObject&)> f) {
        auto m = PGMusicObject::object();
        m->musicUrl = "http://m.example/";
        f(*m);
        return m;
    };
    auto video = [](std::function<void(PGVideoObject&)> f) {
        auto v = PGVideoObject::object();
        v->videoUrl = "http://v.example/";
        f(*v);
        return v;
    };
    // Starts with nothing set, because the empty object is itself a case: it is refused, while
    // extInfo alone is enough to make it pack.
    auto extend = [](std::function<void(PGAppExtendObject&)> f) {
        auto e = PGAppExtendObject::object();
        f(*e);
        return e;
    };
    // One byte of content is there from the start, so the extension cases differ only in the
    // extension's length.
    auto file = [](std::function<void(PGFileObject&)> f) {
        auto e = PGFileObject::object();
        e->fileData = bytes(1);
        f(*e);
        return e;
    };
    // A media object of a kind that packing does not know. It must be refused, not sent without a
    // usable objectType.
    class OtherObject : public PGMediaObject {};
    // The title rows show the counting. 512 times "中" is 512 units, although it is 1536 bytes of
    // UTF-8, and packs. 256 times "😀" is 512 units and packs, but 257 of them make 514 and are
    // refused. Counting bytes or whole characters would get at least one of these rows wrong.
    const Case cases[] = {
        {"valid", [](auto&) {}, true},
        {"title 512", [](auto& r) { r.message->title = chars(512, "中"); }, true},
        {"title 513", [](auto& r) { r.message->title = chars(513); }, false},
        {"title 256 pairs", [](auto& r) { r.message->title = chars(256, "😀"); }, true},
        {"title 257 pairs", [](auto& r) { r.message->title = chars(257, "😀"); }, false},
        {"description 1024", [](auto& r) { r.message->description = chars(1024); }, true},
        {"description 1025", [](auto& r) { r.message->description = chars(1025); }, false},
        {"thumb 32768", [](auto& r) { r.message->thumbData = jpegOfSize(32768); }, true},
        {"thumb 32769", [](auto& r) { r.message->thumbData = jpegOfSize(32769); }, false},
        {"thumb not an image", [](auto& r) { r.message->thumbData = bytes(100); }, false},
        {"no thumb", [](auto& r) { r.message->thumbData.reset(); }, true},
        {"mediaTagName 64", [](auto& r) { r.message->mediaTagName = chars(64); }, true},
        {"mediaTagName 65", [](auto& r) { r.message->mediaTagName = chars(65); }, false},
        {"messageExt 2048", [](auto& r) { r.message->messageExt = chars(2048); }, true},
        {"messageExt 2049", [](auto& r) { r.message->messageExt = chars(2049); }, false},
        {"messageAction 2048", [](auto& r) { r.message->messageAction = chars(2048); }, true},
        {"messageAction 2049", [](auto& r) { r.message->messageAction = chars(2049); }, false},
        {"webpageUrl 10240", [&](auto& r) { setObject(r, webpage(chars(10240))); }, true},
        {"webpageUrl 10241", [&](auto& r) { setObject(r, webpage(chars(10241))); }, false},
        {"webpageUrl nil", [&](auto& r) { setObject(r, webpage(std::nullopt)); }, false},
        {"no media object", [&](auto& r) { setObject(r, nullptr); }, false},
        {"foreign media object", [&](auto& r) { setObject(r, std::make_shared<OtherObject>()); }, false},
        {"no message", [](auto& r) { r.message = nullptr; }, false},
        {"music without url", [&](auto& r) { setObject(r, music([](auto& m) { m.musicUrl.reset(); })); }, false},
        {"music low band 10241",
         [&](auto& r) { setObject(r, music([](auto& m) { m.musicLowBandUrl = chars(10241); })); }, false},
        {"music data url 10241",
         [&](auto& r) { setObject(r, music([](auto& m) { m.musicDataUrl = chars(10241); })); }, false},
        {"music low band data url 10241",
         [&](auto& r) { setObject(r, music([](auto& m) { m.musicLowBandDataUrl = chars(10241); })); }, false},
        {"music low band 10240",
         [&](auto& r) { setObject(r, music([](auto& m) { m.musicLowBandUrl = chars(10240); })); }, true},
        {"video without url", [&](auto& r) { setObject(r, video([](auto& v) { v.videoUrl.reset(); })); }, false},
        {"video low band 10241",
         [&](auto& r) { setObject(r, video([](auto& v) { v.videoLowBandUrl = chars(10241); })); }, false},
        {"extend with extInfo only", [&](auto& r) { setObject(r, extend([](auto& e) { e.extInfo = "i"; })); }, true},
        {"extend empty", [&](auto& r) { setObject(r, extend([](auto&) {})); }, false},
        {"extInfo 2049", [&](auto& r) { setObject(r, extend([](auto& e) { e.extInfo = chars(2049); })); }, false},
        {"fileExt 64", [&](auto& r) { setObject(r, file([](auto& f) { f.fileExtension = chars(64); })); }, true},
        {"fileExt 65", [&](auto& r) { setObject(r, file([](auto& f) { f.fileExtension = chars(65); })); }, false},
        {"fileData 10 MiB", [&](auto& r) { setObject(r, file([](auto& f) { f.fileData = bytes(10485760); })); }, true},
        {"fileData 10 MiB + 1",
         [&](auto& r) { setObject(r, file([](auto& f) { f.fileData = bytes(10485761); })); }, false},
        {"imageData 10 MiB + 1",
         [&](auto& r) {
             auto i = PGImageObject::object();
             // 10 × 1024 × 1024 is 10485760, so this is one byte over. Images and emoticons have
             // the same ceiling as files.
             i->imageData = bytes(10485761);
             setObject(r, i);
         },
         false},
        {"emoticon 10 MiB + 1",
         [&](auto& r) {
             auto e = PGEmoticonObject::object();
             e->emoticonData = bytes(10485761);
             setObject(r, e);
         },
         false},
        {"text 10240",
         [](auto& r) {
             // The valid web page is still attached to the request. Setting bText makes packing
             // judge the text instead, which is why the rows with a bad text fail in spite of a
             // good message.
             r.bText = true;
             r.text = chars(10240);
         },
         true},
        {"text 10241",
         [](auto& r) {
             r.bText = true;
             r.text = chars(10241);
         },
         false},
        {"text empty",
         [](auto& r) {
             r.bText = true;
             r.text = "";
         },
         false},
        {"text nil", [](auto& r) { r.bText = true; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new request for each case, so changes do not pile up from one row to the next.
        auto req = mediaReq(webpage());
        c.change(*req);
        AppCommunicateData packed;
        EXPECT_EQ(packed.ReqToData(req), c.packs);
        // A text reply is held to the same limits as a text request.
        if (req->bText) {
            auto resp = std::make_shared<GetMessageFromPGResp>();
            resp->bText = true;
            resp->text = req->text;
            AppCommunicateData reply;
            EXPECT_EQ(reply.RespToData(resp), c.packs);
        }
    }

    // The two fields are not equal: a request without state packs, one without scope does not. The
    // state rows therefore carry the short scope "s", which leaves the length of state as the only
    // thing that varies.
    struct AuthCase {
        const char* name;
        std::optional<std::string> scope, state;
        bool packs;
    };
    const AuthCase auths[] = {
        {"scope 1024", chars(1024), std::nullopt, true},
        {"scope 1025", chars(1025), std::nullopt, false},
        {"scope empty", "", std::nullopt, false},
        {"scope nil", std::nullopt, "s", false},
        {"state 1024", "s", chars(1024), true},
        {"state 1025", "s", chars(1025), false},
    };
    for (const auto& c : auths) {
        SCOPED_TRACE(c.name);
        auto req = std::make_shared<SendAuthReq>();
        req->scope = c.scope;
        req->state = c.state;
        AppCommunicateData packed;
        EXPECT_EQ(packed.ReqToData(req), c.packs);
    }
    // An answer's state has the same limit as a request's: 1024 units pack and 1025 do not.
    for (bool tooLong : {false, true}) {
        auto resp = std::make_shared<SendAuthResp>();
        resp->state = chars(tooLong ? 1025 : 1024);
        AppCommunicateData packed;
        EXPECT_EQ(packed.RespToData(resp), !tooLong);
    }
}

// File bytes go to one of two places, the dictionary from 7.0 on or the fileData member before
// that. Code that hands a packed message over has to look after both.
TEST_F(AppCommunicateDataTest, FileBytesTravelByTheSystemVersion) {
    struct Case {
        const char* version;
        bool inDictionary;
    };
    // "10.3" is here because versions must be compared as numbers. Compared as text it would sort
    // before "7.0", since '1' comes before '7', and the bytes would take the older route. "6.9" is
    // the near miss on the other side.
    for (const Case& c : {Case{"7.0", true}, Case{"10.3", true}, Case{"6.9", false}, Case{"6.1", false}}) {
        SCOPED_TRACE(c.version);
        setSystemVersion(c.version);
        auto image = PGImageObject::object();
        image->imageData = bytes(64);
        AppCommunicateData packed;
        ASSERT_TRUE(packed.ReqToData(mediaReq(image)));
        // Together with the next check this means exactly one place holds the bytes, never both
        // and never neither.
        EXPECT_EQ(packed.propertList()->count("fileData") == 1, c.inDictionary);
        EXPECT_EQ(packed.fileData.has_value(), !c.inDictionary);
        if (c.inDictionary) {
            EXPECT_EQ((*packed.propertList()).at("fileData"), Value(bytes(64)));
        } else {
            EXPECT_EQ(packed.fileData, bytes(64));
        }

        // A web page has no bytes: no key, and on older systems the field is
        // set to nothing.
        AppCommunicateData page;
        // Left-over bytes are put in first, so that a member that was cleared can be told from one
        // that was left alone.
        page.fileData = bytes(3);
        ASSERT_TRUE(page.ReqToData(mediaReq(webpage())));
        EXPECT_EQ(key(page, "objectType"), "5");
        EXPECT_TRUE(key(page, "mediaUrl"));
        EXPECT_EQ(page.propertList()->count("fileData"), 0u);
        // On 6.x packing overwrites the member with nothing, so the three old bytes are not sent
        // along with a page that has none. From 7.0 on packing does not touch the member and the
        // three bytes stay, which is why the expected value is inDictionary itself.
        EXPECT_EQ(page.fileData.has_value(), c.inDictionary);
    }
}

// The command decides what is read: without one nothing is, and with one only the keys belonging
// to it count.
TEST_F(AppCommunicateDataTest, ReadingTakesOnlyWhatTheCommandCarries) {
    auto dict = [](std::initializer_list<std::pair<const std::string, Value>> entries) {
        // The lambda returns by value, so the dictionary is copied out before the temporary Value
        // is gone.
        return *Value::dictionary(entries).asDictionary();
    };
    {
        AppCommunicateData read(dict({{"result", "0"}, {"openID", "o"}}));
        EXPECT_FALSE(read.propertList()) << "no command, nothing read";
        EXPECT_FALSE(read.DataToReq());
        EXPECT_FALSE(read.DataToResp());
        // openID is in the input but stays unset: the missing command stops the reading before the
        // other keys are taken.
        EXPECT_FALSE(read.openID);
    }
    {
        AppCommunicateData read(dict({{"command", "2010"}, {"result", "-3"}, {"language", "en"}, {"country", "US"},
                                      {"account", "acc"}, {"scene", "1"}, {"sdkver", "1.5"}}));
        // The default on reading is the opposite of what a request sends, so a request must write
        // "0" explicitly or it would be taken for a reply.
        EXPECT_TRUE(read.returnFromApp) << "true unless said otherwise";
        EXPECT_EQ(read.conversationAccount, "acc");
        EXPECT_EQ(read.scene, 1);
        EXPECT_EQ(read.sdkVer, "1.5");
        auto resp = std::dynamic_pointer_cast<SendMessageToPGResp>(read.DataToResp());
        ASSERT_TRUE(resp);
        EXPECT_EQ(resp->errCode, -3);
        EXPECT_EQ(resp->lang, "en");
        EXPECT_EQ(resp->country, "US");
        EXPECT_EQ(resp->type, 0);
    }
    {
        AppCommunicateData read(dict({{"command", "2020"}, {"returnFromApp", "0"}}));
        EXPECT_FALSE(read.returnFromApp);
        // Differs from a new packer, which sends "1": once a dictionary with a command has been
        // read, an absent result means 0.
        EXPECT_EQ(read.result, 0) << "no result reads as 0";
        EXPECT_FALSE(read.DataToReq());
    }
    struct MediaCase {
        const char* name;
        Value::Dictionary message;
        bool hasMessage;
    };
    // Only the first row gives a message. The type must be present and known, and the last row
    // shows that a valid objectType does not help when the command is 1020.
    const MediaCase media[] = {
        {"web page", dict({{"command", "1010"}, {"objectType", "5"}, {"mediaUrl", "http://a/"}}), true},
        {"unknown type", dict({{"command", "1010"}, {"objectType", "9"}, {"mediaUrl", "http://a/"}}), false},
        {"no type", dict({{"command", "1010"}, {"mediaUrl", "http://a/"}}), false},
        {"text command", dict({{"command", "1020"}, {"objectType", "5"}, {"title", "t"}}), false},
    };
    for (const auto& c : media) {
        SCOPED_TRACE(c.name);
        AppCommunicateData read(c.message);
        EXPECT_EQ(bool(read.mediaMessage()), c.hasMessage);
        EXPECT_FALSE(read.DataToReq()) << "only app-extend messages are shown";
    }
    // The readers of an app's messages apply the limits.
    EXPECT_FALSE(AppCommunicateData(dict({{"command", "1020"}, {"title", chars(10241)}})).textMessage());
    // An empty scope is refused just like an absent one.
    EXPECT_FALSE(AppCommunicateData(dict({{"command", "1030"}, {"scope", ""}})).authRequest());
    EXPECT_FALSE(AppCommunicateData(dict({{"command", "1030"}, {"state", chars(1025)}})).authResp());
    EXPECT_FALSE(AppCommunicateData(dict({{"command", "1010"}, {"objectType", "5"}})).mediaInternalMessage())
        << "neither URL, bytes nor extInfo";
    // With 10241 units the URL is one over the limit. The whole message is refused; the URL is
    // neither cut short nor dropped.
    EXPECT_FALSE(AppCommunicateData(dict({{"command", "1010"}, {"objectType", "5"}, {"mediaUrl", chars(10241)}}))
                     .mediaInternalMessage());
}

// The readers of an app's messages keep the limits that packing keeps, each at
// N and N + 1, and refuse what packing refuses outright (an empty text or
// scope, a media message with nothing to show).
TEST_F(AppCommunicateDataTest, TheReadersOfAnAppsMessagesKeepThePackingLimits) {
    using Reader = bool (*)(const AppCommunicateData&);
    // The readers return different types, so each is reduced to accepted or refused. The lambdas
    // capture nothing, which is what lets them convert to the plain function pointer held in the
    // table.
    const Reader text = [](const AppCommunicateData& d) { return d.textMessage().has_value(); };
    const Reader authRequest = [](const AppCommunicateData& d) { return d.authRequest() != nullptr; };
    const Reader authResp = [](const AppCommunicateData& d) { return d.authResp() != nullptr; };
    const Reader flat = [](const AppCommunicateData& d) { return d.mediaInternalMessage() != nullptr; };
    // A web-page message that every reader case changes one key of.
    const Value::Dictionary page{{"command", Value("1010")}, {"objectType", Value("5")}, {"mediaUrl", Value("http://a/")}};
    // Works on a copy, so page stays valid for the other rows. Assigning through the key adds a
    // field that is absent and replaces one that is there, as the mediaUrl rows need.
    auto pageWith = [&](const char* key, Value value) {
        auto message = page;
        message[key] = std::move(value);
        return message;
    };
    struct Case {
        const char* name;
        Value::Dictionary message;
        Reader read;
        bool accepted;
        // File bytes come beside the dictionary and not in it, so a row gives them separately. The
        // default lets rows without bytes leave the field out.
        std::optional<Data> fileData = std::nullopt;
    };
    // The limit on "title" depends on the command. Under 1020 it is the text, so 10240 units pass;
    // under 1010 it is a headline, and 513 are too many. Pairs count double here too: 5120 of them
    // make 10240 units and pass, 5121 make 10242 and fail. The last rows show that a URL, extInfo
    // or file bytes each suffice as content, but a title does not.
    const Case cases[] = {
        {"text 10240", {{"command", Value("1020")}, {"title", Value(chars(10240))}}, text, true},
        {"text 10241", {{"command", Value("1020")}, {"title", Value(chars(10241))}}, text, false},
        {"text 5120 pairs", {{"command", Value("1020")}, {"title", Value(chars(5120, "😀"))}}, text, true},
        {"text 5121 pairs", {{"command", Value("1020")}, {"title", Value(chars(5121, "😀"))}}, text, false},
        {"text empty", {{"command", Value("1020")}, {"title", Value("")}}, text, false},
        {"text missing", {{"command", Value("1020")}}, text, false},
        {"scope 1024", {{"command", Value("1030")}, {"scope", Value(chars(1024))}}, authRequest, true},
        {"scope 1025", {{"command", Value("1030")}, {"scope", Value(chars(1025))}}, authRequest, false},
        {"scope missing", {{"command", Value("1030")}, {"state", Value("s")}}, authRequest, false},
        {"request state 1024",
         {{"command", Value("1030")}, {"scope", Value("s")}, {"state", Value(chars(1024))}},
         authRequest,
         true},
        {"request state 1025",
         {{"command", Value("1030")}, {"scope", Value("s")}, {"state", Value(chars(1025))}},
         authRequest,
         false},
        {"answer state 1024", {{"command", Value("1030")}, {"state", Value(chars(1024))}}, authResp, true},
        {"answer state 1025", {{"command", Value("1030")}, {"state", Value(chars(1025))}}, authResp, false},
        {"page", page, flat, true},
        {"title 512", pageWith("title", Value(chars(512, "中"))), flat, true},
        {"title 513", pageWith("title", Value(chars(513))), flat, false},
        {"description 1024", pageWith("description", Value(chars(1024))), flat, true},
        {"description 1025", pageWith("description", Value(chars(1025))), flat, false},
        {"thumb 32768", pageWith("thumbData", Value(jpegOfSize(32768))), flat, true},
        {"thumb 32769", pageWith("thumbData", Value(jpegOfSize(32769))), flat, false},
        {"thumb not an image", pageWith("thumbData", Value(bytes(100))), flat, false},
        {"mediaTagName 64", pageWith("mediaTagName", Value(chars(64))), flat, true},
        {"mediaTagName 65", pageWith("mediaTagName", Value(chars(65))), flat, false},
        {"messageExt 2048", pageWith("messageExt", Value(chars(2048))), flat, true},
        {"messageExt 2049", pageWith("messageExt", Value(chars(2049))), flat, false},
        {"messageAction 2048", pageWith("messageAction", Value(chars(2048))), flat, true},
        {"messageAction 2049", pageWith("messageAction", Value(chars(2049))), flat, false},
        {"mediaUrl 10240", pageWith("mediaUrl", Value(chars(10240))), flat, true},
        {"mediaUrl 10241", pageWith("mediaUrl", Value(chars(10241))), flat, false},
        {"mediaLowBandUrl 10241", pageWith("mediaLowBandUrl", Value(chars(10241))), flat, false},
        {"mediaDataUrl 10241", pageWith("mediaDataUrl", Value(chars(10241))), flat, false},
        {"mediaLowBandDataUrl 10240", pageWith("mediaLowBandDataUrl", Value(chars(10240))), flat, true},
        {"mediaLowBandDataUrl 10241", pageWith("mediaLowBandDataUrl", Value(chars(10241))), flat, false},
        {"extInfo 2048", pageWith("extInfo", Value(chars(2048))), flat, true},
        {"extInfo 2049", pageWith("extInfo", Value(chars(2049))), flat, false},
        {"fileExt 64", pageWith("fileExt", Value(chars(64))), flat, true},
        {"fileExt 65", pageWith("fileExt", Value(chars(65))), flat, false},
        {"fileData 10 MiB", page, flat, true, bytes(10485760)},
        {"fileData 10 MiB + 1", page, flat, false, bytes(10485761)},
        {"only extInfo", {{"command", Value("1010")}, {"objectType", Value("7")}, {"extInfo", Value("i")}}, flat, true},
        {"only file bytes", {{"command", Value("1010")}, {"objectType", Value("6")}}, flat, true, bytes(1)},
        {"nothing to show", {{"command", Value("1010")}, {"objectType", Value("5")}, {"title", Value("t")}}, flat, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppCommunicateData read(c.message);
        // Set after construction, so a limit on the bytes can only be applied when the reader is
        // called, not while the dictionary is being read.
        read.fileData = c.fileData;
        EXPECT_EQ(c.read(read), c.accepted);
    }
}

TEST_F(AppCommunicateDataTest, TheThumbImageIsKeptAsJPEG) {
    auto message = PGMediaMessage::message();
    message->thumbData = bytes(3);
    // The bytes set above are not an image, and that is fine: nothing is decoded here, the test
    // only looks for them unchanged after a null image.
    message->setThumbImage(nullptr);
    EXPECT_EQ(message->thumbData, bytes(3)) << "nil leaves the earlier bytes";

    // 20 × 10 pixels at four bytes each make 800 bytes, all set to 90. The buffer has to match the
    // width and height given.
    message->setThumbImage(platform::Image::create(20, 10, std::vector<uint8_t>(20 * 10 * 4, 90)));
    ASSERT_TRUE(message->thumbData);
    auto image = platform::Image::imageWithData(*message->thumbData);
    ASSERT_TRUE(image);
    // FF D8 is the marker that opens a JPEG stream. Decoding alone would not prove the format,
    // since a PNG would decode as well.
    EXPECT_EQ((*message->thumbData)[0], 0xFF);
    EXPECT_EQ((*message->thumbData)[1], 0xD8);
}

// The bytes a share leaves on the pasteboard, read by an independent
// property-list reader: every value is where and what the Pigeon app expects.
TEST_F(AppCommunicateDataTest, TheIndependentReaderReadsTheSharedMessage) {
    // Checked first, so a machine without Python skips the test and does not fail halfway through
    // it.
    if (!testsupport::pythonPlistAvailable()) GTEST_SKIP() << "python3 with plistlib is not installed";
    // One version on each side of the change at 7.0, since both the pasteboard used and the place
    // of the file bytes depend on it.
    for (const char* version : {"7.0", "6.1"}) {
        SCOPED_TRACE(version);
        setSystemVersion(version);
        auto image = PGImageObject::object();
        image->imageData = bytes(1000);
        image->imageUrl = "http://i.example/a.png";
        auto req = mediaReq(image);
        auto packed = std::make_shared<AppCommunicateData>();
        // Has to be set before ReqToData, which writes it into the dictionary as "account".
        packed->conversationAccount = "conv";
        ASSERT_TRUE(packed->ReqToData(req));
        ASSERT_TRUE(AppCommunicate::setAppCommunicateData(packed, std::string(kAppId)));

        bool newer = std::string(version) == "7.0";
        // The version also selects the pasteboard: the general one on 7.0, the one named
        // "pigeon_data" on 6.1. Looking at the wrong board would find no message.
        auto board = newer ? platform::Pasteboard::general() : named("pigeon_data");
        auto bytesOnBoard = contentBytes(board);
        ASSERT_TRUE(bytesOnBoard);
        // Python runs as a separate process, so the raw pasteboard bytes are handed to it in a
        // file inside the app's folder.
        const std::string path = (app.folder() / "message.plist").string();
        ASSERT_TRUE(platform::writeFileAtomically(path, *bytesOnBoard));

        // The script uses sys, plistlib and canon without importing them, so runPython has to
        // supply them. It requires a binary property list whose only top-level key is the app id,
        // then prints each value with its type, because a number where a string belongs would
        // otherwise look the same. The output is compared as one text, so the print order must
        // match expected.
        const std::string script = R"PY(
with open(sys.argv[1], 'rb') as f:
    raw = f.read()
assert raw.startswith(b'bplist00'), raw[:8]
top = plistlib.loads(raw)
m = top[sys.argv[2]]
print(sorted(top.keys()) == [sys.argv[2]])
for k in ['command', 'returnFromApp', 'result', 'account', 'sdkver', 'scene', 'title', 'description',
          'mediaTagName', 'messageExt', 'messageAction', 'objectType', 'mediaUrl']:
    print(k, m[k], type(m[k]).__name__)
print('thumbData', type(m['thumbData']).__name__, len(m['thumbData']), m['thumbData'][:2].hex())
print('fileData', len(m['fileData']) if 'fileData' in m else 'absent')
print(canon(top))
)PY";
        // The path arrives as sys.argv[1] and the app id as sys.argv[2].
        auto result = testsupport::runPython(script, {path, kAppId});
        // A failed assert or an absent key in the script ends Python with a non-zero code, and its
        // error text is then shown here.
        ASSERT_EQ(result.exitCode, 0) << result.err;
        std::string expected = "True\n"
                               "command 1010 str\nreturnFromApp 0 str\nresult 1 str\naccount conv str\n"
                               "sdkver 1.5 str\nscene 1 str\ntitle 店铺 str\ndescription A shop's page str\n"
                               "mediaTagName tag str\nmessageExt ext str\nmessageAction <action/> str\n"
                               "objectType 2 str\nmediaUrl http://i.example/a.png str\n"
                               "thumbData bytes 2000 ffd8\n";
        // On 6.1 the property list has no file bytes at all, yet the image must still come back
        // whole at the end of the loop, so they have to be carried outside it.
        expected += newer ? "fileData 1000\n" : "fileData absent\n";
        Value::Dictionary all{{kAppId, Value(*packed->propertList())}};
        // canonical here and canon in the script must write the same form. Comparing the whole
        // tree also catches an extra key, which the lines printed key by key would not show.
        expected += testsupport::canonical(Value(all)) + "\n";
        EXPECT_EQ(result.out, expected);

        // Finally the message is read back from the pasteboard by the code under test. Since this
        // runs for both versions, it shows that the image bytes are found by either route.
        auto read = AppCommunicate::appCommunicateDataForAppID(std::string(kAppId));
        ASSERT_TRUE(read);
        auto readImage = std::dynamic_pointer_cast<PGImageObject>(read->mediaMessage()->mediaObject);
        ASSERT_TRUE(readImage);
        EXPECT_EQ(readImage->imageData, bytes(1000));
    }
}

}  // namespace
