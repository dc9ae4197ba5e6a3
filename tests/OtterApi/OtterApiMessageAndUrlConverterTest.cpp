// Messages to Otter app URLs: the URL of each object kind and assembler, the
// limits at their edges, the refusals and their log lines, and the large-data
// item, read back from the device's pasteboards as the Otter app reads them.
#include "OtterApi/OtterApiMessageAndUrlConverter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OtterApi/OtterApiLog.h"
#include "OtterApi/internal/OtterApiAttachedObject.h"
#include "OtterApi/internal/OtterApiDatastore.h"
#include "platform/core/KeyedArchive.h"
#include "platform/core/Text.h"
#include "platform/device/Pasteboard.h"
#include "platform/files/Bundle.h"
#include "platform/files/Sandbox.h"
#include "tests/support/AppOnDevice.h"

using namespace otter;

using platform::Data;
using platform::URL;
using platform::Value;

namespace {

// The same string serves as the item's pasteboard type and as the name of the named board, so
// namedBoardLargeData and clearBoards pass it as a board name while largeDataOn passes it as a
// type.
constexpr const char* kLargeDataType = "com.heron.motter.api.apiLargeData";
// Used in two places that have to agree: the app is set up on the device with this scheme, and
// SetUp stores it in the datastore. Registered cases then expect it back as "callback_name".
constexpr const char* kScheme = "OT46C6BF79";
constexpr size_t kMiB = 1048576;

using Pairs = std::map<std::string, std::string>;

// An Otter URL taken apart as the Otter app does it: scheme, host, path, and
// the query split at "&" and the first "=", each value unescaped once.
struct Parsed {
    // The path keeps its leading slash, so scheme + "://" + host + path rebuilds the address. It
    // stays empty when nothing follows the host.
    std::string scheme, host, path;
    // A map keeps one value per key, so when a query repeats a key the later value replaces the
    // earlier one and the repetition itself does not show.
    Pairs pairs;
};

Parsed parse(const std::shared_ptr<const URL>& url) {
    Parsed parsed;
    std::string text = url->absoluteString();
    const size_t colon = text.find("://");
    parsed.scheme = text.substr(0, colon);
    text = text.substr(colon + 3);
    // The query is cut off before the slash is looked for. Otherwise a "/" inside a query value
    // could be taken for the start of the path. Without a "?", question is npos and substr(0,
    // npos) takes the whole text.
    const size_t question = text.find('?');
    const std::string location = text.substr(0, question);
    const size_t slash = location.find('/');
    parsed.host = location.substr(0, slash);
    // The check is needed because substr throws when its start lies beyond the end of the string,
    // which npos does.
    if (slash != std::string::npos) parsed.path = location.substr(slash);
    if (question == std::string::npos) return parsed;
    std::string query = text.substr(question + 1);
    size_t start = 0;
    // The "<=" allows a pass over an empty last piece, as after a trailing "&". The loop still
    // ends: the last pass has end equal to query.size(), so start becomes size + 1.
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string piece = query.substr(start, end - start);
        const size_t eq = piece.find('=');
        // Cutting at the first "=" leaves later ones in the value: "app_info=app=1" gives "app=1",
        // and base64 padding survives. A piece without "=" is dropped. A value that cannot be
        // unescaped becomes "<bad escape>", so it shows up as a mismatch in the comparison instead
        // of ending the test.
        if (eq != std::string::npos)
            parsed.pairs[piece.substr(0, eq)] = platform::percentDecode(piece.substr(eq + 1)).value_or("<bad escape>");
        start = end + 1;
    }
    return parsed;
}

// The log's lines (its opening banner left out).
std::vector<std::string> logLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    // The condition finds the end of the current line, so text after the last newline is not
    // counted. A line is kept when the marker begins before that end. A marker on a later line
    // lies past end, and npos is larger than any end, so both cases are skipped.
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        if (text.find("-OTTERAPI- ", start) < end) lines.push_back(text.substr(start, end - start));
    return lines;
}

// Builds the expected side of a comparison. It adds no percent escapes, because parse has already
// removed them from the values it is compared with.
std::string b64(const std::string& text) { return platform::base64Encode(text); }

// The count is in units, not bytes or UTF-16 units: repeat("😀", 64) is 64 characters, 128 UTF-16
// units and 256 bytes of UTF-8. The limit cases depend on this difference.
std::string repeat(const std::string& unit, size_t count) {
    std::string s;
    for (size_t i = 0; i < count; ++i) s += unit;
    return s;
}

// Meant for size limits, where the content does not matter. The parentheses ask for count copies
// of fill, whereas braces, as in Data{1, 2, 3}, list the bytes themselves.
Data bytes(size_t count, uint8_t fill = 0x5a) { return Data(count, fill); }

// The large-data dictionary as the Otter app reads it: the item of the
// large-data type on a pasteboard, a keyed archive of a dictionary.
std::optional<Value::Dictionary> largeDataOn(const std::shared_ptr<platform::Pasteboard>& board) {
    // A missing board and a board without the item both give nullopt, which the tests read as
    // "nothing written". An item holding an empty dictionary gives a value instead, and the link
    // cases rely on that difference.
    if (!board) return std::nullopt;
    auto archive = board->dataForPasteboardType(kLargeDataType);
    if (!archive) return std::nullopt;
    auto value = platform::KeyedUnarchiver::unarchivedValue(*archive);
    // Undecodable data must not pass for a missing item. The failure is recorded here, so the test
    // fails even where the caller expects nullopt.
    if (!value || !value->isDictionary()) {
        ADD_FAILURE() << "the large-data item does not decode to a dictionary";
        return std::nullopt;
    }
    return *value->asDictionary();
}
std::optional<Value::Dictionary> namedBoardLargeData() {
    return largeDataOn(platform::Pasteboard::pasteboardWithName(kLargeDataType, false));
}
std::optional<Value::Dictionary> generalLargeData() { return largeDataOn(platform::Pasteboard::general()); }

// The type selects the share keys the tests expect: 5 gives "shareType" 0, 7 gives 1 and 8 gives
// 2. Type 4 gives "messagetype" instead, and type 2 gives neither. Type 8 also brings its own
// title and description limits.
std::shared_ptr<OtterApiMessage> message(std::shared_ptr<OtterApiObject> object, uint64_t type = 5) {
    return OtterApiMessage::messageWithObject(std::move(object), type);
}

// Changes the object in place and returns the same pointer, so the call can wrap a factory call
// and keep its concrete type. Passing nullopt clears a field. The object must not be null.
template <class T>
std::shared_ptr<T> titled(std::shared_ptr<T> object, std::optional<std::string> title = "标题",
                          std::optional<std::string> description = "描述") {
    object->title = std::move(title);
    object->description = std::move(description);
    return object;
}

std::shared_ptr<OtterApiTextObject> text(std::string t) { return OtterApiTextObject::objectWithText(std::move(t)); }

// The content type picks the "file_type" expected in the URL: 0 is "url", 2 "video", 3 "news", and
// 7 "unknown". The title is filled in because a link with an empty title is refused unless its
// cflag is 8.
std::shared_ptr<OtterApiURLObject> link(std::string url, int32_t contentType = 0) {
    return OtterApiURLObject::objectWithURL(URL::create(url), "标题", "描述", std::optional<Data>(), contentType);
}

// T appears in no parameter, so callers have to name it. For the arguments, {} and std::nullopt
// mean no data at all, while Data{} is data that is present but zero bytes long. The limit cases
// use both forms.
template <class T>
std::shared_ptr<T> dataObject(std::optional<Data> data, std::optional<Data> preview = std::nullopt) {
    return T::objectWithData(std::move(data), std::move(preview), "标题", "描述");
}

// Each test gets a new fixture, but the datastore is a shared instance that outlives it. SetUp
// therefore assigns every field the tests depend on, so a scheme or uin changed by one test does
// not reach the next.
class OtterApiMessageToURLTest : public ::testing::Test {
protected:
    // A failed assertion here makes GoogleTest skip the test body, so no test runs without the
    // Otter app installed.
    void SetUp() override {
        ASSERT_TRUE(app.installApp("com.heron.motter", {"motter", "motterapi"}));
        auto store = OtterApiDatastore::instance();
        store->scheme = kScheme;
        store->appName = "卖家助手";
        store->openId = "0A1B2C3D";
        // Left unset so that share URLs carry no "uin" key. The assembler test sets it to see the
        // key appear.
        store->uin = std::nullopt;
        store->appId = "1104965427";
    }

    // Reads the whole file anew on each call. If the file cannot be opened the iterators meet at
    // once and the result is empty, so comparing with "" also holds when nothing has been logged.
    // Binary mode keeps sizes in bytes, which LimitsAndRefusals uses as offsets.
    std::string log() const {
        std::ifstream in(std::filesystem::path(app.sandbox()->documentsDirectory()) / kOtterApiLogFileName,
                         std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    // With this second app installed the large data is expected on the general pasteboard and
    // "generalpastboard" in the URL. It has to run before the conversion. A failed assertion here
    // returns from this helper, not from the calling test.
    void installGeneralPasteboardSupport() {
        ASSERT_TRUE(app.installApp("com.heron.motter.v2", {"motteropensdkapiV2"}));
    }

    // Boards keep their items between conversions. Without clearing them, a kind that writes
    // nothing, such as text, would appear to have written the previous case's dictionary.
    static void clearBoards() {
        platform::Pasteboard::removePasteboardWithName(kLargeDataType);
        platform::Pasteboard::general()->setItems({});
    }

    testsupport::AppOnDevice app{"com.tovaran.seller", {kScheme}};
};

// The news link of the app's own road, as the design's example gives it.
TEST_F(OtterApiMessageToURLTest, NewsLinkToAFriendCarriesTheShareKeysAndItsPreviewOnTheGeneralPasteboard) {
    // Without this call the preview would be expected on the named board, as the next test shows.
    installGeneralPasteboardSupport();
    auto news = OtterApiNewsObject::objectWithURL(URL::create("https://shop.example/item?id=7&ref=otter"),
                                                  "中文标题 + /", "描述 &=?", URL::create("https://img.example/p.png"));
    // The bytes should travel on the pasteboard, not in the URL: the expected pairs below have no
    // key for them, and comparing the whole map would reveal one.
    news->previewImageData = Data{0x89, 'P', 'N', 'G'};
    // While this object lives, the URL is expected to carry "cflag" with the object's value, here
    // 0. The next test attaches nothing and expects the key to be absent.
    OtterApiAttachedObject attached(news);

    const auto url = OtterApiMessageAndUrlConverter::urlWithMessage(message(news, 5));
    ASSERT_TRUE(url);
    const Parsed parsed = parse(url);
    EXPECT_EQ(parsed.scheme, "motterapi");
    EXPECT_EQ(parsed.host, "share");
    EXPECT_EQ(parsed.path, "/to_fri");
    const Pairs expected = {
        {"src_type", "app"},
        {"version", "1"},
        {"file_type", "news"},
        {"callback_type", "scheme"},
        {"url", b64("https://shop.example/item?id=7&ref=otter")},
        {"objectlocation", "pasteboard"},
        {"callback_name", kScheme},
        {"title", b64("中文标题 + /")},
        {"description", b64("描述 &=?")},
        {"thirdAppDisplayName", b64("卖家助手")},
        {"previewimageUrl", b64("https://img.example/p.png")},
        {"shareType", "0"},
        {"openId", "0A1B2C3D"},
        {"generalpastboard", "1"},
        {"cflag", "0"},
    };
    EXPECT_EQ(parsed.pairs, expected) << url->absoluteString();

    const auto general = generalLargeData();
    ASSERT_TRUE(general);
    EXPECT_EQ(*general, (Value::Dictionary{{"previewimagedata", Data{0x89, 'P', 'N', 'G'}}}));
    EXPECT_FALSE(namedBoardLargeData()) << "the named board is left alone";
    EXPECT_EQ(log(), "");
}

TEST_F(OtterApiMessageToURLTest, LargeDataGoesToTheNamedBoardWithoutGeneralPasteboardSupport) {
    // The preview, the data and the image list all hold different bytes, so swapping any two of
    // them would change the dictionary compared below.
    auto image = dataObject<OtterApiImageObject>(Data{1, 2, 3}, Data{4});
    image->imageDataArray = std::vector<Data>{Data{7}, Data{8, 9}};
    const auto url = OtterApiMessageAndUrlConverter::urlWithMessage(message(image, 7));
    ASSERT_TRUE(url);
    const Parsed parsed = parse(url);
    EXPECT_EQ(parsed.pairs.count("generalpastboard"), 0u);
    EXPECT_EQ(parsed.pairs.count("cflag"), 0u) << "no object is attached to the thread";
    EXPECT_EQ(parsed.pairs.at("shareType"), "1");

    const auto named = namedBoardLargeData();
    ASSERT_TRUE(named);
    EXPECT_EQ(*named, (Value::Dictionary{{"previewimagedata", Data{4}},
                                         {"file_data", Data{1, 2, 3}},
                                         {"image_data_list", Value::Array{Data{7}, Data{8, 9}}}}));
    EXPECT_FALSE(generalLargeData());

    // A link without preview bytes replaces the item with an empty dictionary.
    ASSERT_TRUE(OtterApiMessageAndUrlConverter::urlWithMessage(message(link("https://a.example/"))));
    // An empty optional is not equal to a dictionary, so this also proves that an item was
    // written. The three entries the image left on the board must be gone.
    EXPECT_EQ(namedBoardLargeData(), Value::Dictionary{});
}

// "file_type", the pasteboard marker and the large data written, per kind.
TEST_F(OtterApiMessageToURLTest, EachFileLikeKindHasItsFileTypeAndLargeData) {
    auto audio = OtterApiAudioObject::objectWithURL(URL::create("https://a.example/song"), "歌", "描述",
                                                    std::optional<Data>(Data{3}));
    audio->flashURL = URL::create("https://a.example/player");
    auto webImage =
        OtterApiWebImageObject::objectWithPreviewImageURL(URL::create("https://img.example/w.jpg"), "图", "描述");
    auto tribe = dataObject<OtterApiGroupTribeImageObject>(Data{1}, Data{2});
    // The id has to be a number other than 0; "abc" and "0" are refused in LimitsAndRefusals.
    tribe->bid = "12";
    tribe->bname = "群&名";
    auto file = dataObject<OtterApiFileObject>(Data{1}, Data{2});
    // The file name is expected in the URL as it stands, not in base64 like the titles. The space
    // and the Chinese characters check that escaping and unescaping give back the same text.
    file->fileName = "报告 v1.pdf";
    auto common = OtterApiCommonContentObject::objectWithLayoutType(2, Value::Array{"正文"}, Value::Array{Data{6}},
                                                                    Data{5});
    auto extend = dataObject<OtterApiExtendObject>(Data{1}, Data{2});
    extend->imageDataArray = std::vector<Data>{Data{9}};

    struct Case {
        const char* label;
        std::shared_ptr<OtterApiObject> object;
        const char* fileType;
        Pairs extraPairs;                            // besides the common ones
        std::optional<Value::Dictionary> largeData;  // nullopt: none written
    };
    const std::vector<Case> cases = {
        {"text", text("正文 +/="), "text", {{"file_data", b64("正文 +/=")}}, std::nullopt},
        {"extend", extend, "file", {}, Value::Dictionary{{"previewimagedata", Data{2}}, {"file_data", Data{1}},
                                                         {"image_data_list", Value::Array{Data{9}}}}},
        {"image", dataObject<OtterApiImageObject>(Data{1}), "img", {}, Value::Dictionary{{"file_data", Data{1}}}},
        {"web image", webImage, "img", {{"previewimageUrl", b64("https://img.example/w.jpg")}}, std::nullopt},
        {"group tribe image", tribe, "img", {{"groupTribe_bid", b64("12")}, {"groupTribe_name", b64("群&名")}},
         Value::Dictionary{{"previewimagedata", Data{2}}, {"file_data", Data{1}}}},
        {"file", file, "localFile", {{"fileName", "报告 v1.pdf"}},
         Value::Dictionary{{"previewimagedata", Data{2}}, {"file_data", Data{1}}}},
        {"link", link("https://a.example/", 0), "url", {{"url", b64("https://a.example/")}}, Value::Dictionary{}},
        {"audio", audio, "audio",
         {{"url", b64("https://a.example/song")}, {"flashurl", b64("https://a.example/player")}},
         Value::Dictionary{{"previewimagedata", Data{3}}}},
        {"video link", link("https://a.example/v", 2), "video", {{"url", b64("https://a.example/v")}},
         Value::Dictionary{}},
        {"news link", link("https://a.example/n", 3), "news", {{"url", b64("https://a.example/n")}},
         Value::Dictionary{}},
        {"unknown content type", link("https://a.example/u", 7), "unknown", {{"url", b64("https://a.example/u")}},
         Value::Dictionary{}},
        {"laid-out content", common, "common", {}, std::nullopt /* checked below */},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Must come before the conversion, so that whatever is on the named board afterwards
        // belongs to this case. It also leaves the last case's item in place for the checks after
        // the loop.
        clearBoards();
        const auto url = OtterApiMessageAndUrlConverter::urlWithMessage(message(c.object));
        ASSERT_TRUE(url);
        const Parsed parsed = parse(url);
        EXPECT_EQ(parsed.scheme + "://" + parsed.host + parsed.path, "motterapi://share/to_fri");
        Pairs expected = {{"src_type", "app"},
                          {"version", "1"},
                          {"callback_type", "scheme"},
                          {"callback_name", kScheme},
                          {"file_type", c.fileType},
                          {"thirdAppDisplayName", b64("卖家助手")},
                          {"shareType", "0"},
                          {"openId", "0A1B2C3D"}};
        // Title and description are expected exactly when the object has them, because the cases
        // mix titled and untitled objects.
        if (c.object->title) expected["title"] = b64(*c.object->title);
        if (c.object->description) expected["description"] = b64(*c.object->description);
        // The marker does not prove that data was written: the web image carries it although its
        // expected large data is nullopt. Text has no marker because its content travels in the
        // URL as base64 under "file_data".
        if (std::string(c.fileType) != "text") expected["objectlocation"] = "pasteboard";
        for (const auto& [key, value] : c.extraPairs) expected[key] = value;
        EXPECT_EQ(parsed.pairs, expected);
        // Laid-out content is left out because its item holds a nested archive, which has to be
        // decoded before it can be compared.
        if (std::string(c.label) != "laid-out content") EXPECT_EQ(namedBoardLargeData(), c.largeData);
    }

    // Laid-out content sends its entries as a keyed archive under "file_data".
    const auto stored = namedBoardLargeData();
    // This reads the item of the laid-out content because that case is last in the list. A case
    // added after it would have its boards cleared and filled by its own conversion.
    ASSERT_TRUE(stored);
    // One entry means that the preview bytes, Data{5}, have no "previewimagedata" entry of their
    // own here, unlike those of the other kinds.
    ASSERT_EQ(stored->size(), 1u);
    ASSERT_TRUE(stored->at("file_data").isData());
    // There are two layers of archive: largeDataOn has decoded the outer dictionary, and this
    // decodes the data stored inside it.
    const auto entries = platform::KeyedUnarchiver::unarchivedValue(*stored->at("file_data").asData());
    ASSERT_TRUE(entries && entries->isDictionary());
    EXPECT_EQ(*entries->asDictionary(), common->toDictionary());
}

// Each limit at its edge and one past it; each refusal with its log line (or
// none).
TEST_F(OtterApiMessageToURLTest, LimitsAndRefusals) {
    // These subclasses add nothing, so a different result can come only from how the converter
    // recognises an object's class.
    class OtherImage : public OtterApiImageObject {};
    class OtherNews : public OtterApiNewsObject {};
    const std::string url1024 = "https://a.example/" + repeat("x", 1024 - 18);
    ASSERT_EQ(url1024.size(), 1024u);

    struct Case {
        const char* label;
        // A function, not a finished message, so that each case builds its object when its turn
        // comes and the buffers of 5 MiB do not all exist at once.
        std::function<std::shared_ptr<OtterApiMessage>()> make;
        // Independent of logText: some refusals, such as those of the group tribe limits, are
        // expected to log nothing.
        bool converts;
        const char* logText;  // the one line logged, "" for none
    };
    // Lengths are chosen where characters and UTF-16 units differ. 511 "a" and one "😀" are 512
    // characters but 513 units, so that description is refused; 768 "😀" are 1536 units and pass as
    // text. For message type 8 a title must have 4 to 25 units and a description 10 to 700, so 700
    // passes there although other shares stop at 512.
    const std::vector<Case> cases = {
        {"no message", [] { return std::shared_ptr<OtterApiMessage>(); }, false, ""},
        {"no object", [] { return message(nullptr); }, false, "param error: object is nil"},
        // Titles and descriptions count UTF-16 units: "😀" is two.
        {"title of 128", [] { return message(titled(text("t"), repeat("😀", 64))); }, true, ""},
        {"title of 129", [] { return message(titled(text("t"), repeat("中", 129))); }, false,
         "param error: title is too long"},
        {"description of 512", [] { return message(titled(text("t"), "t", repeat("中", 512))); }, true, ""},
        {"description of 513", [] { return message(titled(text("t"), "t", repeat("a", 511) + "😀")); }, false,
         "param error: description is too long"},
        {"group tribe: title of 3", [] { return message(titled(text("t"), "abc", repeat("d", 10)), 8); }, false, ""},
        {"the same as a friend share", [] { return message(titled(text("t"), "abc", repeat("d", 10)), 5); }, true,
         ""},
        {"group tribe: title of 4", [] { return message(titled(text("t"), "abcd", repeat("d", 10)), 8); }, true, ""},
        {"group tribe: title of 25", [] { return message(titled(text("t"), repeat("中", 25), repeat("d", 10)), 8); },
         true, ""},
        {"group tribe: title of 26", [] { return message(titled(text("t"), repeat("中", 26), repeat("d", 10)), 8); },
         false, ""},
        {"group tribe: description of 9", [] { return message(titled(text("t"), "abcd", repeat("d", 9)), 8); },
         false, ""},
        {"group tribe: description of 700", [] { return message(titled(text("t"), "abcd", repeat("d", 700)), 8); },
         true, ""},
        {"group tribe: description of 701", [] { return message(titled(text("t"), "abcd", repeat("d", 701)), 8); },
         false, ""},
        {"text of 1536", [] { return message(text(repeat("😀", 768))); }, true, ""},
        {"text of 1537", [] { return message(text(repeat("中", 1537))); }, false, "param error: text is too long"},
        {"empty text", [] { return message(text("")); }, false, "param error: text is nil"},
        {"no text", [] { return message(std::make_shared<OtterApiTextObject>()); }, false,
         "param error: text is nil"},
        {"extend data of 5 MiB", [] { return message(dataObject<OtterApiExtendObject>(bytes(5 * kMiB))); }, true, ""},
        {"extend data of 5 MiB + 1", [] { return message(dataObject<OtterApiExtendObject>(bytes(5 * kMiB + 1))); },
         false, "param error: data is too big"},
        {"extend without data", [] { return message(dataObject<OtterApiExtendObject>(Data{})); }, false,
         "param error: data is nil"},
        {"extend preview of 1 MiB", [] { return message(dataObject<OtterApiExtendObject>(Data{1}, bytes(kMiB))); },
         true, ""},
        {"extend preview of 1 MiB + 1",
         [] { return message(dataObject<OtterApiExtendObject>(Data{1}, bytes(kMiB + 1))); }, false,
         "param error: preview image data is too big"},
        {"image without data", [] { return message(dataObject<OtterApiImageObject>(std::nullopt)); }, false,
         "param error: image data is nil"},
        {"image data of 5 MiB + 1", [] { return message(dataObject<OtterApiImageObject>(bytes(5 * kMiB + 1))); },
         false, "param error: image data is too big"},
        {"image preview of 1 MiB + 1",
         [] { return message(dataObject<OtterApiImageObject>(Data{1}, bytes(kMiB + 1))); },
         false, "param error: preview image data is too big"},
        {"file without data", [] { return message(dataObject<OtterApiFileObject>(Data{})); }, false,
         "param error: image data is nil"},
        {"file data of 5 MiB + 1", [] { return message(dataObject<OtterApiFileObject>(bytes(5 * kMiB + 1))); }, false,
         "param error: image data is too big"},
        {"file name holding \"&\"",
         [] {
             auto file = dataObject<OtterApiFileObject>(Data{1});
             // The name is not base64, so an "&" in it could end the value early. Read by parse,
             // "fileName=a&callback_name=OT00000000" would be two pairs, the second replacing the
             // real callback name.
             file->fileName = "a&callback_name=OT00000000";
             return message(file);
         },
         false, "param error: fileName holds \"&\""},
        {"group tribe image without data", [] { return message(dataObject<OtterApiGroupTribeImageObject>({})); },
         true, ""},
        {"group tribe image data of 5 MiB + 1",
         [] { return message(dataObject<OtterApiGroupTribeImageObject>(bytes(5 * kMiB + 1))); }, false,
         "param error: image data is too big"},
        {"group tribe image preview of 1 MiB + 1",
         [] { return message(dataObject<OtterApiGroupTribeImageObject>({}, bytes(kMiB + 1))); }, false,
         "param error: preview image data is too big"},
        {"group tribe id that is no number",
         [] {
             auto tribe = dataObject<OtterApiGroupTribeImageObject>({});
             // This kind converts without any image data, as an earlier case shows, so the refusal
             // here comes from the id alone.
             tribe->bid = "abc";
             return message(tribe);
         },
         false, ""},
        {"group tribe id 0",
         [] {
             auto tribe = dataObject<OtterApiGroupTribeImageObject>({});
             tribe->bid = "0";
             return message(tribe);
         },
         false, ""},
        {"web image without address",
         [] { return message(OtterApiWebImageObject::objectWithPreviewImageURL(nullptr, "t", "d")); }, false,
         "param error: preview image url is nil"},
        {"link of 1024", [&] { return message(link(url1024)); }, true, ""},
        {"link of 1025", [&] { return message(link(url1024 + "y")); }, false, "param error: url is too long"},
        {"link without URL", [] { return message(OtterApiURLObject::objectWithURL(nullptr)); }, false,
         "param error: title is nil"},
        {"titled link without URL", [] { return message(titled(OtterApiURLObject::objectWithURL(nullptr))); }, false,
         "param error: url is nil"},
        {"link with an empty title",
         [] {
             auto l = link("https://a.example/");
             l->title = "";
             return message(l);
         },
         false, "param error: title is nil"},
        {"link with an empty title and flag 8",
         [] {
             auto l = link("https://a.example/");
             l->title = "";
             // Flag 8 is the sole difference from the case before it, and it lifts the demand for
             // a title.
             l->cflag = 8;
             return message(l);
         },
         true, ""},
        {"link preview of 1 MiB",
         [] {
             auto l = link("https://a.example/");
             l->previewImageData = bytes(kMiB);
             return message(l);
         },
         true, ""},
        {"link preview of 1 MiB + 1",
         [] {
             auto l = link("https://a.example/");
             l->previewImageData = bytes(kMiB + 1);
             return message(l);
         },
         false, "param error: preview image data is too big"},
        {"laid-out content without preview",
         [] {
             return message(
                 OtterApiCommonContentObject::objectWithLayoutType(1, Value::Array{"t"}, std::nullopt, std::nullopt));
         },
         false, "param error: image data is nil"},
        {"laid-out content without texts and pictures",
         [] {
             // An empty array counts as no texts. With no pictures either there is nothing to lay
             // out, and the refusal logs the same line as a missing preview.
             return message(OtterApiCommonContentObject::objectWithLayoutType(1, Value::Array{}, std::nullopt,
                                                                              Data{1}));
         },
         false, "param error: image data is nil"},
        {"laid-out content preview of 1 MiB + 1",
         [] {
             return message(OtterApiCommonContentObject::objectWithLayoutType(1, Value::Array{"t"}, std::nullopt,
                                                                              bytes(kMiB + 1)));
         },
         false, "param error: preview image data is too big"},
        {"laid-out content with two texts",
         [] {
             // One text converts in the per-kind test, while two are refused without a log line.
             return message(OtterApiCommonContentObject::objectWithLayoutType(1, Value::Array{"a", "b"},
                                                                              std::nullopt, Data{1}));
         },
         false, ""},
        {"laid-out content with a text of 1537",
         [] {
             // One unit past the 1536 that a text object may hold. Here the refusal is silent,
             // whereas the text object logs "text is too long".
             return message(OtterApiCommonContentObject::objectWithLayoutType(
                 1, Value::Array{repeat("a", 1537)}, std::nullopt, Data{1}));
         },
         false, ""},
        {"laid-out content with a picture of 5 MiB",
         [] {
             // Pictures have the same 5 MiB edge as image data. The array holds one picture, and
             // the texts may be missing when a picture is there.
             return message(OtterApiCommonContentObject::objectWithLayoutType(
                 1, std::nullopt, Value::Array{bytes(5 * kMiB)}, Data{1}));
         },
         true, ""},
        {"laid-out content with a picture of 5 MiB + 1",
         [] {
             return message(OtterApiCommonContentObject::objectWithLayoutType(
                 1, std::nullopt, Value::Array{bytes(5 * kMiB + 1)}, Data{1}));
         },
         false, ""},
        {"pay without order", [] { return message(OtterApiPayObject::objectWithOrderNo("", "info")); }, false,
         "param error: PayID is nil"},
        {"pay without app info", [] { return message(OtterApiPayObject::objectWithOrderNo("42", std::nullopt)); },
         false, "param error: PayAppInfo is nil"},
        {"chat without number", [] { return message(OtterApiWPAObject::objectWithUin("")); }, false,
         "param error: uin is nil"},
        {"group chat without id", [] { return message(OtterApiGroupChatObject::objectWithGroup(std::nullopt)); },
         false, "param error: groupID is nil"},
        {"add friend without open id", [] { return message(OtterApiAddFriendObject::objecWithOpenID("")); }, false,
         "urlWithAddFriendObject param error: openID is nil"},
        {"game binding with nothing set",
         [] { return message(std::make_shared<OtterApiGameConsortiumBindingGroupObject>()); }, true, ""},
        {"an image subclass",
         [] {
             auto image = std::make_shared<OtherImage>();
             // Data is set, so the refusal is not the "image data is nil" one. The news subclass
             // in the next case is accepted, so the two kinds treat subclasses differently.
             image->data = Data{1};
             return message(image);
         },
         false, ""},
        {"a news subclass",
         [] {
             auto news = std::make_shared<OtherNews>();
             news->url = URL::create("https://a.example/");
             news->title = "t";
             return message(news);
         },
         true, ""},
        {"the base class", [] { return message(titled(std::make_shared<OtterApiObject>())); }, false, ""},
        {"a result object", [] { return message(std::make_shared<OtterApiResultObject>()); }, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The log grows from case to case. Remembering its size lets the check below look at just
        // the text this conversion added.
        const size_t before = log().size();
        const auto url = OtterApiMessageAndUrlConverter::urlWithMessage(c.make());
        EXPECT_EQ(url != nullptr, c.converts);
        const auto lines = logLines(log().substr(before));
        if (*c.logText == '\0') {
            // The message after << is evaluated only when the check fails, and then there is at
            // least one line, so front() is valid.
            EXPECT_TRUE(lines.empty()) << lines.front();
        } else {
            // Has to be fatal because lines[0] is read next. A failure ends the whole test, so
            // later cases are not run.
            ASSERT_EQ(lines.size(), 1u) << "one line";
            EXPECT_NE(lines[0].find("-OTTERAPI- OtterApiMessageAndUrlConverter.cpp:"), std::string::npos) << lines[0];
            // Matching from "param error:" to the end keeps similar messages apart: a line about
            // "preview image data is too big" does not pass for "image data is too big".
            EXPECT_TRUE(lines[0].ends_with(std::string(" ") + c.logText)) << lines[0];
        }
    }
}

// The assemblers other than the share, and the keys that hang on the
// datastore's values and the message type.
TEST_F(OtterApiMessageToURLTest, AssemblersAndTheirKeys) {
    auto store = OtterApiDatastore::instance();
    // Share URLs are expected to carry this number as "uin". The chat URLs use the same key for
    // the chat's target, 20002 or G77, so the two values must differ for a mix-up to show.
    store->uin = "10001";
    auto pay = titled(OtterApiPayObject::objectWithOrderNo("NO-42", "app=1"));
    auto wpa = titled(OtterApiWPAObject::objectWithUin("20002"), "t", std::nullopt);
    auto group = OtterApiGroupChatObject::objectWithGroup("G77");
    auto game = OtterApiGameConsortiumBindingGroupObject::objectWithGameConsortium("sig+/=", "U1", "Z9", std::nullopt);
    auto friendObject = OtterApiAddFriendObject::objecWithOpenID("F00D");
    friendObject->subID = "S1";
    friendObject->remark = "你好";
    auto flagged = titled(text("t"));
    // The largest 64-bit unsigned value. Written out through a signed type it would appear as -1
    // instead of 18446744073709551615.
    flagged->cflag = 18446744073709551615ull;

    struct Case {
        const char* label;
        bool registered;  // the datastore has a scheme
        std::shared_ptr<OtterApiMessage> message;
        // Attached for the duration of this case's conversion. Where it is null, no "cflag" is
        // expected.
        std::shared_ptr<OtterApiObject> attached;
        const char* address;
        Pairs pairs;
    };
    // Two names appear here. Share and pay URLs show the datastore's appName, while chat, game
    // binding and add friend show "App", the name from the app's bundle. An unset scheme also acts
    // differently: chat and game binding drop both callback keys, but the share keeps
    // "callback_type" and loses just "callback_name".
    const std::vector<Case> cases = {
        {"pay answering a get request", true, message(pay, 4), nullptr, "motterapiwallet://wallet/pay",
         {{"src_type", "app"}, {"version", "1"}, {"callback_type", "scheme"}, {"callback_name", kScheme},
          {"order_no", "NO-42"}, {"app_info", "app=1"}, {"title", b64("标题")}, {"description", b64("描述")},
          {"thirdAppDisplayName", b64("卖家助手")}, {"messagetype", "responsefromapp"}}},
        {"pay", true, message(pay, 5), nullptr, "motterapiwallet://wallet/pay",
         {{"src_type", "app"}, {"version", "1"}, {"callback_type", "scheme"}, {"callback_name", kScheme},
          {"order_no", "NO-42"}, {"app_info", "app=1"}, {"title", b64("标题")}, {"description", b64("描述")},
          {"thirdAppDisplayName", b64("卖家助手")}}},
        {"chat", true, message(wpa), nullptr, "motterwpa://im/chat",
         {{"chat_type", "wpa"}, {"src_type", "app"}, {"version", "1"}, {"uin", "20002"},
          {"callback_type", "scheme"}, {"callback_name", kScheme}, {"thirdAppDisplayName", b64("App")},
          {"title", b64("t")}}},
        {"group chat unregistered", false, message(group), nullptr, "motterwpa://im/chat",
         {{"chat_type", "group"}, {"src_type", "app"}, {"version", "1"}, {"uin", "G77"},
          {"thirdAppDisplayName", b64("App")}}},
        {"game binding", true, message(game), nullptr, "mottergamebindinggroup://game/bindinggroup",
         {{"openId", "0A1B2C3D"}, {"appid", "1104965427"}, {"signature", "sig+/="}, {"unionid", "U1"},
          {"zoneid", "Z9"}, {"displayName", b64("App")}, {"callback_type", "scheme"},
          {"callback_name", kScheme}, {"src_type", "app"}, {"version", "1"}}},
        {"game binding unregistered", false, message(game), nullptr, "mottergamebindinggroup://game/bindinggroup",
         {{"openId", "0A1B2C3D"}, {"appid", "1104965427"}, {"signature", "sig+/="}, {"unionid", "U1"},
          {"zoneid", "Z9"}, {"displayName", b64("App")}}},
        {"add friend", true, message(friendObject), nullptr, "motteropensdkfriend://friend/addfriend",
         {{"addfriend_to_openid", "F00D"}, {"addfriend_sourceid", "S1"}, {"addfriend_remark", b64("你好")},
          {"openId", "0A1B2C3D"}, {"callback_type", "scheme"}, {"callback_name", kScheme}, {"src_type", "app"},
          {"version", "1"}, {"addfriend_displayname", b64("App")}}},
        {"text unregistered, to a group tribe", false,
         message(titled(text("t"), "abcd", "0123456789"), 8), nullptr, "motterapi://share/to_fri",
         {{"src_type", "app"}, {"version", "1"}, {"callback_type", "scheme"}, {"file_type", "text"},
          {"file_data", b64("t")}, {"title", b64("abcd")}, {"description", b64("0123456789")},
          {"thirdAppDisplayName", b64("卖家助手")}, {"shareType", "2"}, {"openId", "0A1B2C3D"}, {"uin", "10001"}}},
        {"text answering a get request, flags attached", true, message(flagged, 4), flagged,
         "motterapi://share/to_fri",
         {{"src_type", "app"}, {"version", "1"}, {"callback_type", "scheme"}, {"callback_name", kScheme},
          {"file_type", "text"}, {"file_data", b64("t")}, {"title", b64("标题")}, {"description", b64("描述")},
          {"thirdAppDisplayName", b64("卖家助手")}, {"messagetype", "responsefromapp"}, {"openId", "0A1B2C3D"},
          {"uin", "10001"}, {"cflag", "18446744073709551615"}}},
        {"text of another type", true, message(titled(text("t")), 2), nullptr, "motterapi://share/to_fri",
         {{"src_type", "app"}, {"version", "1"}, {"callback_type", "scheme"}, {"callback_name", kScheme},
          {"file_type", "text"}, {"file_data", b64("t")}, {"title", b64("标题")}, {"description", b64("描述")},
          {"thirdAppDisplayName", b64("卖家助手")}, {"openId", "0A1B2C3D"}, {"uin", "10001"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The messages were built before the loop, so setting the scheme here works because the
        // converter reads it while converting.
        store->scheme = c.registered ? std::optional<std::string>(kScheme) : std::nullopt;
        // Scoped to the loop body, so the object is detached before the next case starts.
        OtterApiAttachedObject attached(c.attached);
        const auto url = OtterApiMessageAndUrlConverter::urlWithMessage(c.message);
        ASSERT_TRUE(url);
        const Parsed parsed = parse(url);
        EXPECT_EQ(parsed.scheme + "://" + parsed.host + parsed.path, c.address);
        EXPECT_EQ(parsed.pairs, c.pairs) << url->absoluteString();
    }
    EXPECT_EQ(log(), "");
}

// Without a display name the chat shows "返回"; game binding and add friend
// leave their name out.
TEST_F(OtterApiMessageToURLTest, AnAppWithoutDisplayName) {
    // A second sandbox whose bundle has an empty name. The fixture's own sandbox stays unchanged,
    // so it can be made current again afterwards.
    auto nameless = platform::Sandbox::createTemporary();
    ASSERT_TRUE(nameless);
    auto info = testsupport::appBundleInfo("com.tovaran.seller", {kScheme});
    info.name.clear();
    ASSERT_TRUE(platform::Bundle::writeAppBundle(nameless->bundlePath(), info));
    // The current sandbox is global state, so all three conversions are made between this call and
    // the one that restores the fixture's sandbox. The results are checked after the restore, so a
    // fatal assertion cannot leave the nameless app current.
    platform::Sandbox::setCurrent(nameless);
    const auto chat = OtterApiMessageAndUrlConverter::urlWithMessage(message(OtterApiWPAObject::objectWithUin("1")));
    const auto game = OtterApiMessageAndUrlConverter::urlWithMessage(
        message(std::make_shared<OtterApiGameConsortiumBindingGroupObject>()));
    const auto friendURL =
        OtterApiMessageAndUrlConverter::urlWithMessage(message(OtterApiAddFriendObject::objecWithOpenID("F")));
    platform::Sandbox::setCurrent(app.sandbox());

    // parse dereferences its argument, so all three URLs must exist before they are taken apart.
    ASSERT_TRUE(chat && game && friendURL);
    EXPECT_EQ(parse(chat).pairs.at("thirdAppDisplayName"), b64("返回"));
    EXPECT_EQ(parse(game).pairs.count("displayName"), 0u);
    EXPECT_EQ(parse(friendURL).pairs.count("addfriend_displayname"), 0u);
}

TEST_F(OtterApiMessageToURLTest, QueryHelpers) {
    OtterApiMessageAndUrlConverter::QueryItem query;
    // A missing title adds no key, but an empty description adds one with an empty value: absent
    // and empty are not the same here.
    OtterApiMessageAndUrlConverter::setTitle(std::nullopt, "", std::nullopt, query);
    // The bits 11111011 11111111 split into 62, 63 and 60, which base64 writes as "+", "/" and
    // "8", with one "=" as padding. The query thus holds the plain base64 text, not yet
    // percent-escaped.
    OtterApiMessageAndUrlConverter::setPreviewImageData(Data{0xfb, 0xff}, query);
    OtterApiMessageAndUrlConverter::setString(std::nullopt, "k", query);
    OtterApiMessageAndUrlConverter::setURL(URL::create("a://b/c"), "u", query);
    // A null URL adds no key, just as the missing string above adds none.
    OtterApiMessageAndUrlConverter::setURL(nullptr, "v", query);
    EXPECT_EQ(query, (Pairs{{"description", ""}, {"previewimageData", "+/8="}, {"u", b64("a://b/c")}}));
    // Returns the address as plain text, where setURL stores it in base64.
    EXPECT_EQ(OtterApiMessageAndUrlConverter::smartURLString(URL::create("https://a.example/x?y=1")),
              "https://a.example/x?y=1");
    EXPECT_EQ(OtterApiMessageAndUrlConverter::smartURLString(nullptr), std::nullopt);
}

}  // namespace
