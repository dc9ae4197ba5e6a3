/*
 * Follows V1 messages on their way between apps: a request or response is archived to bytes, laid
 * on the general pasteboard under a type, and named by a URL that the parser splits, checks and
 * uses to fetch the item back. The fixture installs a bundle of its own before a test body runs,
 * because the schemes the parser accepts and the pasteboard type of an outgoing message come from
 * the current bundle. Later tests cover the length check on messages and hand the unarchiver
 * renamed, foreign and broken archives to show which classes may come out of the board.
 */
#include "HeronOpenApi_IOS/internal/HeronMessagePack.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "HeronOpenApi_IOS/APIResponse.h"
#include "HeronOpenApi_IOS/HeronApiObject.h"
#include "platform/device/Pasteboard.h"
#include "platform/files/Sandbox.h"
#include "tests/HeronOpenApi_IOS/HeronV1Peer.h"
#include "tests/support/AppOnDevice.h"

using namespace otter;
using platform::Data;
using platform::Object;
using platform::Pasteboard;
using platform::URL;

namespace {

constexpr const char* kMessagePackIdentifier = "com.tovaran.seller";

class HeronMessagePackTest : public ::testing::Test {
protected:
    void SetUp() override { useBundle(kMessagePackIdentifier); }

    // The current app's bundle: V1 scheme "heronv1app" under the URL type
    // "heronApiIdentifier", and "otherscheme" under another type.
    void useBundle(std::string identifier) {
        // The V1 type stands second in the list and has two schemes, so a lookup that took the
        // first URL type, or just the first scheme, would fail the tests below.
        auto info = testsupport::appBundleInfo(std::move(identifier), {});
        info.urlTypes = {{"other", {"otherscheme"}}, {kHeronV1SchemeTypeName, {"heronv1app", "heronv1b"}}};
        // The counter gives each call a fresh folder (app0, then app1), so a test that switches
        // bundles midway doesn't write over its first sandbox.
        auto sandbox = platform::Sandbox::create((app.folder() / ("app" + std::to_string(bundles_++))).string());
        // A fatal assertion leaves this helper alone. From SetUp, GoogleTest then skips the test
        // body; from a call inside a test, the body carries on.
        ASSERT_TRUE(sandbox);
        ASSERT_TRUE(platform::Bundle::writeAppBundle(sandbox->bundlePath(), info));
        platform::Sandbox::setCurrent(sandbox);
    }

    // Goes through the peer's record rather than building HeronApiReq directly. The values 9 and
    // "d" are what later tests look for after a round trip, so change them together.
    static std::shared_ptr<HeronApiReq> sampleRequest() {
        heronpeer::PeerReq peer;
        peer.nSeq = 9;
        peer.sDescription = "d";
        peer.arrMessage = {std::make_shared<HeronTextMessageObjV1>("hi")};
        return heronpeer::requestFrom(peer);
    }

    // Reads the log of whichever sandbox is current, so after useBundle it shows the new bundle's
    // log. A file that can't be opened yields an empty string, and a search in it then fails the
    // test.
    static std::string logText() {
        std::ifstream in(platform::Sandbox::current()->documentsDirectory() + "/OtterApi.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    testsupport::AppOnDevice app{kMessagePackIdentifier, {}};
    int bundles_ = 0;
};

TEST_F(HeronMessagePackTest, DecoderSplitsUrlsByTheGrammar) {
    using Query = std::map<std::string, std::string>;
    struct Case {
        const char* url;
        std::optional<std::string> scheme, host, path;
        Query query;
    } cases[] = {
        {"heronv1app://kHeonReqContent/kHeronReqContent?kPastboardType=abc&word", "heronv1app", "kHeonReqContent",
         "kHeronReqContent", Query{{"kPastboardType", "abc"}}},
        {"a://h/p?k=a%20b", "a", "h", "p", Query{{"k", "a%20b"}}},
        {"a://h/p?k=1&k=2&e=&x=y=z", "a", "h", "p", Query{{"k", "2"}, {"e", ""}, {"x", "y=z"}}},
        {"a://h/", "a", "h", std::nullopt, Query{}},
        {"a://h", "a", "h", std::nullopt, Query{}},
        {"a://h/pp/q?&&", "a", "h", "pp/q", Query{}},
    };
    for (const auto& c : cases) {
        auto decoder = HeronUrlDecoder::decoderWithUrl(URL::create(c.url));
        ASSERT_TRUE(decoder) << c.url;
        EXPECT_EQ(decoder->scheme, c.scheme) << c.url;
        EXPECT_EQ(decoder->host, c.host) << c.url;
        EXPECT_EQ(decoder->path, c.path) << c.url;
        EXPECT_EQ(decoder->queryItem(), c.query) << c.url;
    }
    EXPECT_FALSE(HeronUrlDecoder::decoderWithUrl(nullptr));
}

TEST_F(HeronMessagePackTest, ParsesOnlyOwnV1UrlsAndReadsTheItemOnce) {
    auto request = sampleRequest();
    ASSERT_TRUE(request);
    const Data archive = HeronMessagePack::dataWithHeronReqMessage(request).value();
    auto board = Pasteboard::general();

    // The host must be spelled kHeonReqContent, letter for letter: both the kHeron spelling and
    // the lower-case form are refused. The second row names a response while the board holds a
    // request and still parses, since the class of the result comes from the archive and not from
    // the path.
    struct Case {
        const char* url;
        bool parses;
    } cases[] = {
        {"heronv1app://kHeonReqContent/kHeronReqContent?kPastboardName=g&kPastboardType=abc&word", true},
        {"heronv1b://kHeonReqContent/kHeronRespContent?kPastboardType=abc", true},
        {"otherscheme://kHeonReqContent/kHeronReqContent?kPastboardType=abc", false},
        {"heronv1app://kHeronReqContent/kHeronReqContent?kPastboardType=abc", false},
        {"heronv1app://kheonreqcontent/kHeronReqContent?kPastboardType=abc", false},
        {"heronv1app://kHeonReqContent/?kPastboardType=abc", false},
        {"heronv1app://kHeonReqContent/kHeronOther?kPastboardType=abc", false},
        {"heronv1app://kHeonReqContent/kHeronReqContent?kPastboardType=abd", false},
        {"heronv1app://kHeonReqContent/kHeronReqContent", false},
    };
    for (const auto& c : cases) {
        // The archive is laid out anew in each round because a successful parse takes it away.
        // This also has to replace the former contents, or the count of "other.type" below would
        // grow from round to round.
        board->setData(archive, "abc");
        board->addItems({{{"other.type", platform::Value("kept")}}});
        auto parsed = HeronMessageParse::parseHeronMessage(URL::create(c.url));
        EXPECT_EQ(parsed != nullptr, c.parses) << c.url;
        // A refused URL leaves the item in place: in the "abd" row the archive under "abc" is
        // still there afterwards. The unrelated second item survives in both outcomes.
        EXPECT_EQ(board->dataForPasteboardType("abc").has_value(), !c.parses) << c.url;
        EXPECT_EQ(board->valuesForPasteboardType("other.type", std::nullopt).size(), 1u) << c.url;
        // The cast gives null for a refused URL, so the fields are compared just for the rows that
        // parse.
        if (auto got = std::dynamic_pointer_cast<HeronApiReq>(parsed)) {
            EXPECT_EQ(got->nSeq(), 9);
            EXPECT_EQ(got->sDescription, "d");
        }
    }
    // Read once: the same URL again finds nothing.
    board->setData(archive, "abc");
    const char* url = "heronv1app://kHeonReqContent/kHeronReqContent?kPastboardType=abc";
    EXPECT_TRUE(HeronMessageParse::parseHeronMessage(URL::create(url)));
    EXPECT_FALSE(HeronMessageParse::parseHeronMessage(URL::create(url)));
    EXPECT_FALSE(HeronMessageParse::parseHeronMessage(nullptr));
    // A query value is looked up as it stands, escapes included.
    board->setData(archive, "a%20b");
    EXPECT_TRUE(HeronMessageParse::parseHeronMessage(
        URL::create("heronv1app://kHeonReqContent/kHeronReqContent?kPastboardType=a%20b")));
}

TEST_F(HeronMessagePackTest, AnswerIsPackedAndReadsBack) {
    auto response = HeronApiResp::respFromReq(sampleRequest());
    ASSERT_TRUE(response);
    response->sRetMsg = "ok";
    const Data archive = HeronMessagePack::dataWithHeronReqMessage(response).value();
    // The pasteboard type is the MD5 of the bundle identifier as 32 hex characters, so sender and
    // reader must derive it from the same identifier.
    const std::string type = HeronApiUtil::md5(std::string(kMessagePackIdentifier)).value();
    ASSERT_EQ(type.size(), 32u);

    // The second argument selects the platform: with 1 the call writes the item and returns a URL,
    // with 0 further down it writes and returns none.
    auto url = HeronMessagePack::packHeronRespMessage(archive, 1);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->absoluteString(),
              std::string("heronapi.otterzone.reqContent://kHeonReqContent/kHeronRespContent?kPastboardName=") +
                  platform::kGeneralPasteboardName + "&kPastboardType=" + type);
    EXPECT_EQ(Pasteboard::general()->dataForPasteboardType(type), archive);

    // The same item named by a URL on this app's own scheme reads back.
    auto decoder = HeronUrlDecoder::decoderWithUrl(url);
    // Hands the split URL straight to getRespFromUrl, without the checks of parseHeronMessage. The
    // response carries its request inside the same archive, which is why nSeq 9 can be read from
    // objReq.
    auto back = std::dynamic_pointer_cast<HeronApiResp>(HeronMessageParse::getRespFromUrl(*decoder));
    ASSERT_TRUE(back && back->objReq);
    EXPECT_EQ(back->sRetMsg, "ok");
    EXPECT_EQ(back->objReq->nSeq(), 9);

    // Other platforms: written, no URL.
    EXPECT_FALSE(HeronMessagePack::packHeronRespMessage(archive, 0));
    EXPECT_EQ(Pasteboard::general()->dataForPasteboardType(type), archive);
    // Two bytes that form no archive are stored as given: packing doesn't look into the data, and
    // a bad archive shows up when it is read.
    EXPECT_FALSE(HeronMessagePack::packHeronReqMessage(Data{1, 2}, "appid"));
    EXPECT_EQ(Pasteboard::general()->dataForPasteboardType(type), (Data{1, 2}));

    // No bundle identifier: the fallback type, and a log line.
    useBundle("");
    const std::string fallback = HeronApiUtil::md5(std::string("kHeronApiPastBoard")).value();
    url = HeronMessagePack::packHeronRespMessage(archive, 1);
    ASSERT_TRUE(url);
    EXPECT_NE(url->absoluteString().find("kPastboardType=" + fallback), std::string::npos);
    EXPECT_EQ(Pasteboard::general()->dataForPasteboardType(fallback), archive);
    EXPECT_NE(logText().find("heronApi error: CFBundleIdentifier没填写"), std::string::npos);

    EXPECT_FALSE(HeronMessagePack::dataWithHeronReqMessage(nullptr));
    // A text message can travel inside a request but is no root for an archive, so it is turned
    // down like null.
    EXPECT_FALSE(HeronMessagePack::dataWithHeronReqMessage(std::make_shared<HeronTextMessageObjV1>("x")));
}

TEST_F(HeronMessagePackTest, SchemeLookupReadsTheNamedUrlType) {
    auto schemes = HeronApiUtil::scheme(kHeronV1SchemeTypeName);
    ASSERT_TRUE(schemes && schemes->isArray());
    EXPECT_EQ(schemes->count(), 2u);
    EXPECT_EQ(*(*schemes)[0].asString(), "heronv1app");
    EXPECT_FALSE(HeronApiUtil::scheme("missing"));
}

TEST_F(HeronMessagePackTest, OnlyPlainBaseMessagesAreChecked) {
    // One character past the limit, the shortest name that has to be refused.
    const std::string tooLong(kHeronMaxFieldLength + 1, 'x');
    auto base = std::make_shared<HeronBaseMessageObj>(0);
    base->sName = tooLong;
    auto text = std::make_shared<HeronTextMessageObjV1>("t");
    text->sName = tooLong;
    struct Case {
        const char* what;
        // In the failing row the plain base message comes second, after a subclass that is just as
        // long, so the check must neither stop at the first element nor judge subclasses.
        std::vector<std::shared_ptr<HeronBaseMessageObj>> messages;
        bool valid;
    } cases[] = {
        {"empty", {}, true},
        {"a plain base message over the limit", {text, base}, false},
        {"a subclass over the limit", {text}, true},
    };
    for (const auto& c : cases) {
        heronpeer::PeerReq peer;
        peer.arrMessage = c.messages;
        auto request = heronpeer::requestFrom(peer);
        ASSERT_TRUE(request) << c.what;
        EXPECT_EQ(HeronMessagePack::messageVaild(request), c.valid) << c.what;
        // A response is judged by the messages of the request it answers, so both calls must
        // agree.
        EXPECT_EQ(HeronMessagePack::messageVaild(HeronApiResp::respFromReq(request)), c.valid) << c.what;
    }
    // Whatever is neither request nor response counts as valid, null included.
    EXPECT_TRUE(HeronMessagePack::messageVaild(text));
    EXPECT_TRUE(HeronMessagePack::messageVaild(nullptr));
}

// The general pasteboard is open to every app: only property-list values and
// the V1 records may come out of it.
TEST_F(HeronMessagePackTest, ArchivesOutsideTheAllowListAreUnreadable) {
    heronpeer::PeerReq peer;
    peer.nSeq = 3;
    peer.arrMessage = {std::make_shared<HeronTextMessageObjV1>("hi")};
    const Data good = heronpeer::archiveAsPeer(Object(std::make_shared<heronpeer::PeerReq>(peer)));
    const std::vector<std::string> textChain{"HeronTextMessageObjV1", "HeronBaseMessageObj", "RootObject"};

    auto apiResponse = std::make_shared<APIResponse>();
    platform::KeyedArchiver other;
    other.encodeObject(Object(apiResponse), "object");

    // The renamed rows differ in the class chain the archive carries. PeerTextV9 is unknown, yet
    // its chain also names HeronTextMessageObjV1, which is decoded in its place; with APIResponse
    // as the fallback the whole archive is refused, although the app has that class.
    struct Case {
        const char* what;
        Data archive;
        bool readable;
    } cases[] = {
        {"the other app's request", good, true},
        {"a class of the app's own chain stands in for an unknown one",
         heronpeer::renameClass(good, "HeronTextMessageObjV1", "PeerTextV9", {"PeerTextV9", "HeronTextMessageObjV1"}),
         true},
        {"an unknown class with no V1 record in its chain",
         heronpeer::renameClass(good, "HeronTextMessageObjV1", "PeerTextV9", {"PeerTextV9", "APIResponse"}), false},
        {"a class of this app that is no V1 record",
         heronpeer::renameClass(good, "HeronTextMessageObjV1", "APIResponse", {"APIResponse"}), false},
        {"a root of another class of this app", other.encodedData().value(), false},
        {"bytes that are no archive", Data{'b', 'p', 'l', 'i', 's', 't', '0', '0', 1, 2}, false},
        {"a truncated archive", Data(good.begin(), good.begin() + good.size() / 2), false},
    };
    for (const auto& c : cases) {
        auto decoded = HeronMessageParse::unarchive(c.archive);
        EXPECT_EQ(decoded != nullptr, c.readable) << c.what;
        // A readable row must yield the text message with its content, so decoding the renamed
        // class as a bare base message would fail here.
        if (auto request = std::dynamic_pointer_cast<HeronApiReq>(decoded)) {
            ASSERT_TRUE(request->arrMessage && request->arrMessage->size() == 1) << c.what;
            auto text = std::dynamic_pointer_cast<HeronTextMessageObjV1>((*request->arrMessage)[0]);
            ASSERT_TRUE(text) << c.what;
            EXPECT_EQ(text->sText, "hi");
        }
        // Through the URL as well: nothing parsed, and the item is consumed.
        Pasteboard::general()->setData(c.archive, "t1");
        auto parsed = HeronMessageParse::parseHeronMessage(
            URL::create("heronv1app://kHeonReqContent/kHeronReqContent?kPastboardType=t1"));
        EXPECT_EQ(parsed != nullptr, c.readable) << c.what;
    }
    EXPECT_NE(logText().find("exception 序列化对象的时候出错"), std::string::npos);

    HeronMessageParse delegate;
    auto u = platform::KeyedUnarchiver::createForReadingFromData(good);
    ASSERT_TRUE(u);
    // The delegate walks the chain past "X" and APIResponse to the first V1 record. Without one it
    // returns nothing, and the object stays undecoded.
    EXPECT_EQ(delegate.cannotDecodeObjectOfClassName(*u, "X", {"X", "APIResponse", "HeronVideoMessageV1"}),
              "HeronVideoMessageV1");
    EXPECT_EQ(delegate.cannotDecodeObjectOfClassName(*u, "X", {"X", "APIResponse"}), std::nullopt);
}

}  // namespace
