// Otter app URLs to messages: each request and answer form, malformed URLs,
// the objects of a "/view" request with their binary content from the
// large-data board (written here as the Otter app writes it), and the round
// trip of an outgoing share's values.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "OtterApi/OtterApiLog.h"
#include "OtterApi/OtterApiMessageAndUrlConverter.h"
#include "OtterApi/internal/OtterApiDatastore.h"
#include "OtterApi/internal/OtterApiURLDecoder.h"
#include "platform/core/KeyedArchive.h"
#include "platform/core/Text.h"
#include "platform/device/Pasteboard.h"
#include "platform/files/Sandbox.h"
#include "tests/support/AppOnDevice.h"

using namespace otter;

using platform::Data;
using platform::URL;
using platform::Value;

namespace {

// Serves both as the name of the board and as the type of the item on it.
constexpr const char* kIncomingLargeDataType = "com.heron.motter.api.apiLargeData";
constexpr const char* kIncomingScheme = "OT46C6BF79";

std::string base64Of(const std::string& text) { return platform::base64Encode(text); }

// A text that does not parse is reported here, but the converter is still called with the null
// URL, so the caller's own checks run as well.
std::shared_ptr<OtterApiMessage> messageFrom(const std::string& text) {
    auto url = URL::create(text);
    EXPECT_TRUE(url) << text;
    return OtterApiMessageAndUrlConverter::messageWithUrl(url);
}

// Leaves the dictionary where the Otter app leaves large data: a keyed
// archive as the one item of the named large-data board (or of the general
// pasteboard), under the board's name as type.
void putLargeData(const Value::Dictionary& dictionary, bool onGeneralPasteboard = false) {
    auto archive = platform::KeyedArchiver::archivedDataWithRootObject(Value(dictionary));
    // ASSERT leaves only this helper, not the calling test; a test would go on with the board
    // unfilled and fail at its own checks.
    ASSERT_TRUE(archive);
    auto board = onGeneralPasteboard ? platform::Pasteboard::general()
                                     : platform::Pasteboard::pasteboardWithName(kIncomingLargeDataType, true);
    ASSERT_TRUE(board);
    board->setData(*archive, kIncomingLargeDataType);
}

class OtterApiURLToMessageTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(app.installApp("com.heron.motter", {"motter", "motterapi"}));
        auto store = OtterApiDatastore::instance();
        // The values go straight into the shared datastore, without registering. The two optional
        // ids are cleared because an earlier test may have set them.
        store->scheme = kIncomingScheme;
        store->appName = "卖家助手";
        store->openId = std::nullopt;
        store->uin = std::nullopt;
    }

    // Returns "" when no log file exists, which is how a test can tell that nothing was logged.
    std::string log() const {
        std::ifstream in(std::filesystem::path(app.sandbox()->documentsDirectory()) / kOtterApiLogFileName,
                         std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    testsupport::AppOnDevice app{"com.tovaran.seller", {kIncomingScheme}};
};

TEST_F(OtterApiURLToMessageTest, RequestAndAnswerForms) {
    struct Case {
        const char* url;
        // A message and an object are separate results: a "/view" request with an unknown or
        // missing file type still gives a message, only without an object.
        bool gives;             // a message
        uint64_t type;
        bool hasObject;
    };
    // "/pick" gives type 3, "/view" type 1 and an answer type 6. Both request forms need at least
    // one key=value pair, so "?x" alone fails. The host decides between request and answer; the
    // scheme "any" is accepted for an answer, whatever its path.
    const std::vector<Case> cases = {
        {"OT46C6BF79://request_from_otter/pick?x=1", true, 3, false},
        {"OT46C6BF79://request_from_otter/pick", false, 0, false},
        {"OT46C6BF79://request_from_otter/pick?x", false, 0, false},  // no pair
        {"OT46C6BF79://request_from_otter/view?file_type=localFile", true, 1, false},
        {"OT46C6BF79://request_from_otter/view?file_type=unknown", true, 1, false},
        {"OT46C6BF79://request_from_otter/view?title=YQ==", true, 1, false},
        {"OT46C6BF79://request_from_otter/view?file_type=text&file_data=YQ==", true, 1, true},
        {"OT46C6BF79://request_from_otter/other?x=1", false, 0, false},
        {"OT46C6BF79://request_from_otter?x=1", false, 0, false},
        {"any://response_from_otter?error=-4", true, 6, true},
        {"any://response_from_otter/whatever?x=1", true, 6, true},
        {"OT46C6BF79://somewhere_else/pick?x=1", false, 0, false},
        {"OT46C6BF79:/request_from_otter/pick?x=1", false, 0, false},  // no host
        {"OT46C6BF79:?x=1", false, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto message = messageFrom(c.url);
        ASSERT_EQ(message != nullptr, c.gives);
        // A null message was the expected outcome for this row, and there is nothing further to
        // look at.
        if (!message) continue;
        EXPECT_EQ(message->type, c.type);
        EXPECT_EQ(message->object != nullptr, c.hasObject);
    }
    EXPECT_EQ(OtterApiMessageAndUrlConverter::messageWithUrl(nullptr), nullptr);
    // Rejected URLs are dropped silently, and so are accepted ones; the file must not even have a
    // banner.
    EXPECT_EQ(log(), "") << "nothing here logs";
}

TEST_F(OtterApiURLToMessageTest, AnswerCarriesTheResult) {
    struct Case {
        std::string url;
        std::optional<std::string> error, errorDescription, extendInfo;
    };
    // "error" is taken as it stands, while the description and the extend info are Base64. The "+"
    // and the braces inside the decoded texts must survive. In the last row an empty value reads
    // as absent, not as an empty string.
    const std::vector<Case> cases = {
        {"any://response_from_otter?error=-4", "-4", std::nullopt, std::nullopt},
        {"OT1://response_from_otter?error=0&error_description=" + base64Of("用户取消 +") +
             "&error_extend_info=" + base64Of("{\"k\":1}"),
         "0", "用户取消 +", "{\"k\":1}"},
        // Values that are no Base64 (five alphabet characters) stay empty.
        {"OT1://response_from_otter?error_description=ABCDE&error_extend_info=", std::nullopt, std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto message = messageFrom(c.url);
        ASSERT_TRUE(message);
        EXPECT_EQ(message->type, 6u);
        const auto result = std::dynamic_pointer_cast<OtterApiResultObject>(message->object);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->error, c.error);
        EXPECT_EQ(result->errorDescription, c.errorDescription);
        EXPECT_EQ(result->extendInfo, c.extendInfo);
    }
}

// Base64 values are read whether their "+", "/" and "=" arrive as they are or
// percent-escaped: "~~~" is "fn5+", "a" is "YQ==", "?" is "Pw==", "\xff\xfe"
// is no text.
TEST_F(OtterApiURLToMessageTest, Base64ValuesReadWithOrWithoutEscapes) {
    struct Case {
        const char* title;  // the raw value in the URL
        std::optional<std::string> read;
    };
    // Blanks inside a value are skipped, so "Y Q = =" reads like "YQ==". Escaped and plain padding
    // may be mixed, in either letter case. An empty title reads as absent.
    const std::vector<Case> cases = {
        {"fn5+", "~~~"},      {"fn5%2B", "~~~"}, {"YQ==", "a"},          {"YQ%3D%3D", "a"},
        {"Y Q = =", "a"},     {"YQ%3d=", "a"},   {"ABCDE", std::nullopt},
        {"//4=", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // A text request with valid file data always yields an object, so a title that cannot be
        // read leaves just the title empty and the object can still be checked.
        const auto message =
            messageFrom(std::string("OT1://request_from_otter/view?file_type=text&file_data=YQ==&title=") +
                        platform::percentEscape(c.title, "%").value());
        // Guards the dereference in the next line.
        ASSERT_TRUE(message && message->object);
        EXPECT_EQ(message->object->title, c.read);
    }
}

// Every "file_type" of a "/view" request, its object's exact class and
// content; binary content comes from the named board only.
TEST_F(OtterApiURLToMessageTest, ViewRequestObjects) {
    // The preview's key is all lower case here, while laid-out content uses "previewimageData"
    // with a capital D. The two spellings belong to different forms and must not be merged.
    putLargeData({{"file_data", Data{1, 2, 3}}, {"previewimagedata", Data{4, 5}}});
    // What the general pasteboard holds is not read here.
    putLargeData({{"file_data", Data{9}}, {"previewimagedata", Data{9}}}, /*onGeneralPasteboard=*/true);

    // The same tail goes to every file type, including those whose object has no URL, so an extra
    // parameter must do no harm.
    const std::string common = "&title=" + base64Of("标题") + "&description=" + base64Of("描述 +/=") + "&url=" +
                               base64Of("https://a.example/p?q=1");
    struct Case {
        const char* fileType;
        // A reference is enough, because type_info objects last for the whole program.
        const std::type_info& type;
        bool binary;  // file data and preview (extend family)
        bool link;    // URL and preview (link family)
        // Compared only for the link family; the zeros in the other rows are fillers.
        int32_t targetContentType;
    };
    // "img" and "image" are two names for one class. "file" gives the general extend class that
    // the image class derives from, so only an exact type comparison can tell these rows apart.
    const std::vector<Case> cases = {
        {"img", typeid(OtterApiImageObject), true, false, 0},
        {"image", typeid(OtterApiImageObject), true, false, 0},
        {"file", typeid(OtterApiExtendObject), true, false, 0},
        {"audio", typeid(OtterApiAudioObject), false, true, 1},
        {"video", typeid(OtterApiVideoObject), false, true, 2},
        {"news", typeid(OtterApiNewsObject), false, true, 3},
        {"url", typeid(OtterApiURLObject), false, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fileType);
        const auto message =
            messageFrom(std::string("OT46C6BF79://request_from_otter/view?file_type=") + c.fileType + common);
        ASSERT_TRUE(message && message->object);
        EXPECT_EQ(message->type, 1u);
        // typeid needs the object itself to see its real class; applied to the pointer it would
        // name the pointer's type.
        const OtterApiObject& object = *message->object;
        EXPECT_EQ(typeid(object), c.type);
        EXPECT_EQ(object.title, "标题");
        EXPECT_EQ(object.description, "描述 +/=");
        if (c.binary) {
            // A cast to a reference throws when the class does not fit, so a wrong family fails
            // the test instead of skipping the checks.
            const auto& extend = dynamic_cast<const OtterApiExtendObject&>(object);
            EXPECT_EQ(extend.data, (Data{1, 2, 3}));
            EXPECT_EQ(extend.previewImageData, (Data{4, 5}));
        }
        if (c.link) {
            const auto& link = dynamic_cast<const OtterApiURLObject&>(object);
            ASSERT_TRUE(link.url);
            EXPECT_EQ(link.url->absoluteString(), "https://a.example/p?q=1");
            EXPECT_EQ(link.previewImageData, (Data{4, 5}));
            EXPECT_EQ(link.targetContentType, c.targetContentType);
        }
    }

    // Text travels in the URL under "file_data" and not on the board, although the board still has
    // an entry with that same key.
    const auto text = messageFrom("OT46C6BF79://request_from_otter/view?file_type=text&file_data=" + base64Of("正文") +
                                  common);
    ASSERT_TRUE(text);
    const auto textObject = std::dynamic_pointer_cast<OtterApiTextObject>(text->object);
    ASSERT_TRUE(textObject);
    EXPECT_EQ(textObject->text, "正文");
    EXPECT_EQ(textObject->title, "标题");

    // Without large data the binary fields stay empty.
    platform::Pasteboard::removePasteboardWithName(kIncomingLargeDataType);
    const auto bare = messageFrom("OT46C6BF79://request_from_otter/view?file_type=img" + common);
    // The message and its image object still come back; lacking large data is no reason to refuse
    // the request.
    ASSERT_TRUE(bare);
    const auto image = std::dynamic_pointer_cast<OtterApiImageObject>(bare->object);
    ASSERT_TRUE(image);
    EXPECT_FALSE(image->data);
    EXPECT_FALSE(image->previewImageData);
}

// Laid-out content: from the large-data dictionary itself, and from the form
// this app sends (its entries archived under "file_data").
TEST_F(OtterApiURLToMessageTest, LaidOutContentInBothForms) {
    // One entry of each kind the form carries: a list of texts, a list of binary items, a number
    // and a preview.
    const Value::Dictionary entries = {{"textArray", Value::Array{"正文"}},
                                       {"pictureArray", Value::Array{Data{6}}},
                                       {"layoutType", 2},
                                       {"previewimageData", Data{5}}};
    // This is the inner archive of the second form. putLargeData archives the dictionary around it
    // once more, so the reader has to unpack twice there and once for the first form.
    auto archive = platform::KeyedArchiver::archivedDataWithRootObject(Value(entries));
    ASSERT_TRUE(archive);
    const std::vector<std::pair<const char*, Value::Dictionary>> forms = {
        {"the dictionary itself", entries},
        {"archived under file_data", {{"file_data", *archive}}},
    };
    for (const auto& [label, largeData] : forms) {
        SCOPED_TRACE(label);
        putLargeData(largeData);
        const auto message = messageFrom("OT1://request_from_otter/view?file_type=common&title=" + base64Of("标题"));
        ASSERT_TRUE(message);
        const auto object = std::dynamic_pointer_cast<OtterApiCommonContentObject>(message->object);
        ASSERT_TRUE(object);
        // Comparing whole dictionaries proves that nothing is lost, added or renamed, whichever
        // form the content came in. The title is checked apart because it comes from the URL.
        EXPECT_EQ(object->toDictionary(), entries);
        EXPECT_EQ(object->title, "标题");
    }

    // Two bytes are no archive, and the dictionary has none of the layout entries, so neither
    // reading succeeds. The message is still made, without an object.
    putLargeData({{"file_data", Data{1, 2}}});
    const auto message = messageFrom("OT1://request_from_otter/view?file_type=common");
    ASSERT_TRUE(message);
    EXPECT_EQ(message->object, nullptr) << "neither form";
}

// What a share sends is what a "/view" request with the same query reads.
TEST_F(OtterApiURLToMessageTest, OutgoingSharesReadBack) {
    // These characters have a meaning of their own in a query or in Base64, and the emoji takes
    // four bytes in UTF-8, so a missing escape or a cut character would change the text.
    auto text = OtterApiTextObject::objectWithText("正文 & more +/= 😀");
    text->title = "标题 ?#";
    text->description = "描述";
    auto news = OtterApiNewsObject::objectWithURL(URL::create("https://shop.example/item?id=7&ref=otter"), "新闻",
                                                  "描述 +", std::optional<Data>(Data{8, 9}));
    // The missing last value has to come back as missing; an empty string would not compare equal
    // to it.
    auto image = OtterApiImageObject::objectWithData(Data{1, 2}, Data{3}, "图", std::nullopt);
    const std::vector<std::shared_ptr<OtterApiObject>> objects = {text, news, image};
    for (const auto& sent : objects) {
        // The test never fills the board itself. The binary content compared below can only return
        // if building the URL has put it there, so each share is read back before the next one is
        // built.
        const auto url = OtterApiMessageAndUrlConverter::urlWithMessage(OtterApiMessage::messageWithObject(sent));
        ASSERT_TRUE(url);
        // Keeps everything from the "?" on and puts the request's host and path in front, since
        // outgoing and incoming URLs share just the query. A URL without a query would make substr
        // throw.
        const std::string query = url->absoluteString().substr(url->absoluteString().find('?'));
        const auto message = messageFrom("OT46C6BF79://request_from_otter/view" + query);
        ASSERT_TRUE(message && message->object);
        const OtterApiObject& back = *message->object;
        const OtterApiObject& original = *sent;
        // The class must be restored exactly from the file type in the query, because a base class
        // would pass the casts below but lose content.
        EXPECT_EQ(typeid(back), typeid(original));
        EXPECT_EQ(back.title, sent->title);
        EXPECT_EQ(back.description, sent->description);
        // Each sent object matches one of these three branches, chosen by the class that was sent;
        // the casts of the returned object then throw if it differs.
        if (auto t = std::dynamic_pointer_cast<OtterApiTextObject>(sent))
            EXPECT_EQ(dynamic_cast<const OtterApiTextObject&>(back).text, t->text);
        if (auto n = std::dynamic_pointer_cast<OtterApiNewsObject>(sent)) {
            const auto& link = dynamic_cast<const OtterApiNewsObject&>(back);
            ASSERT_TRUE(link.url);
            EXPECT_EQ(link.url->absoluteString(), n->url->absoluteString());
            EXPECT_EQ(link.previewImageData, n->previewImageData);
        }
        if (auto i = std::dynamic_pointer_cast<OtterApiImageObject>(sent)) {
            const auto& img = dynamic_cast<const OtterApiImageObject&>(back);
            EXPECT_EQ(img.data, i->data);
            EXPECT_EQ(img.previewImageData, i->previewImageData);
        }
    }
}

TEST_F(OtterApiURLToMessageTest, ClipboardFormReadsTheMessageBoard) {
    // Type 4 is chosen to differ from the 3 that a "/pick" URL gives by itself, so the check below
    // shows that the type comes from the stored message.
    auto stored = OtterApiMessage::messageWithObject(OtterApiTextObject::objectWithText("t"), 4);
    // The store reports success with 0, so this must be compared and not tested as true.
    ASSERT_EQ(OtterApiDatastore::instance()->setApiMessage(stored), 0);

    const auto message = OtterApiMessageAndUrlConverter::messageWithUrlUsedClipboard(
        URL::create("OT1://request_from_otter/pick?NeedToGetData=true"));
    ASSERT_TRUE(message);
    EXPECT_EQ(message->type, 4u);
    const auto object = std::dynamic_pointer_cast<OtterApiTextObject>(message->object);
    ASSERT_TRUE(object);
    EXPECT_EQ(object->text, "t");

    // The key must be "NeedToGetData" and its value exactly "true": "false", upper case and
    // another key with the right value all give no message.
    for (const char* other : {"OT1://x?NeedToGetData=false", "OT1://x?NeedToGetData=TRUE", "OT1://x?y=true"})
        EXPECT_EQ(OtterApiMessageAndUrlConverter::messageWithUrlUsedClipboard(URL::create(other)), nullptr) << other;
    EXPECT_EQ(OtterApiMessageAndUrlConverter::messageWithUrlUsedClipboard(nullptr), nullptr);
}

}  // namespace
