/*
 * Checks the object and record classes by themselves: which class and field values the factories
 * produce, what OtterApiCommonContentObject reads from a dictionary and refuses, and how
 * OtterApiAdItem behaves in an archive. isExactly tests the runtime class, which the tests set
 * against dynamic_pointer_cast where subclasses count too. For archives with a different version
 * or a wrong kind of value, objectCrafted writes chosen keys under a chosen class name.
 */
#include "OtterApi/OtterApiObject.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <typeinfo>

#include "platform/core/KeyedArchive.h"

using namespace otter;

using platform::Data;
using platform::KeyedArchiver;
using platform::KeyedUnarchiver;
using platform::Object;
using platform::URL;
using platform::Value;

namespace {

// True for T itself but not for a class derived from it. The pointer is dereferenced without a
// check, so it must not be null; the table test asserts that first.
template <class T>
bool isExactly(const std::shared_ptr<OtterApiObject>& object) {
    const OtterApiObject& o = *object;
    return typeid(o) == typeid(T);
}

TEST(OtterApiObjectTest, LinkFactoriesMakeTheirOwnClassWithTheirType) {
    const auto page = URL::create("http://shop.example.com/item?id=7");
    const auto picture = URL::create("http://img.example.com/a.jpg");
    const Data bytes{1, 2, 3};
    const struct {
        const char* name;
        std::shared_ptr<OtterApiURLObject> object;
        bool (*exactClass)(const std::shared_ptr<OtterApiObject>&);
        int32_t type;
        // Tells which overload ran: a URL as fourth argument fills previewImageURL, bytes leave it
        // null. The last row passes a typed null, URLRef(), which picks the URL overload and still
        // leaves the field null.
        bool hasPreviewURL;
    } cases[] = {
        {"link", OtterApiURLObject::objectWithURL(page), isExactly<OtterApiURLObject>, 0, false},
        {"audio with bytes", OtterApiAudioObject::objectWithURL(page, "t", "d", bytes), isExactly<OtterApiAudioObject>, 1, false},
        {"video with URL", OtterApiVideoObject::objectWithURL(page, "t", "d", picture), isExactly<OtterApiVideoObject>, 2, true},
        {"news with bytes", OtterApiNewsObject::objectWithURL(page, "t", "d", bytes), isExactly<OtterApiNewsObject>, 3, false},
        {"news with URL", OtterApiNewsObject::objectWithURL(page, "t", "d", picture), isExactly<OtterApiNewsObject>, 3, true},
        {"news with no preview URL", OtterApiNewsObject::objectWithURL(page, "t", "d", URLRef()), isExactly<OtterApiNewsObject>, 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.object);
        EXPECT_EQ(c.object->targetContentType, c.type);
        EXPECT_EQ(c.object->url, page);
        EXPECT_EQ(c.object->cflag, 0u);
        EXPECT_EQ(c.object->previewImageURL != nullptr, c.hasPreviewURL);
        EXPECT_TRUE(c.exactClass(c.object));
    }
    // Rows are addressed by position: 1 is audio with bytes, 4 is news with a URL, 0 is the link
    // made from the page alone. A row inserted before them shifts these numbers.
    EXPECT_EQ(cases[1].object->previewImageData, bytes);
    EXPECT_FALSE(cases[4].object->previewImageData);
    EXPECT_FALSE(cases[0].object->title);

    // With an explicit type the class stays OtterApiURLObject even for 2, the number
    // OtterApiVideoObject gets, so targetContentType does not tell the class.
    auto typed = OtterApiURLObject::objectWithURL(page, "t", std::nullopt, bytes, 2);
    EXPECT_TRUE(isExactly<OtterApiURLObject>(typed));
    EXPECT_EQ(typed->targetContentType, 2);
    EXPECT_FALSE(typed->description);
}

TEST(OtterApiObjectTest, ExactClassAndClassOrSubclassAreBothAnswerable) {
    std::shared_ptr<OtterApiObject> tribe =
        OtterApiGroupTribeImageObject::objectWithData(Data{1}, Data{2}, "t", "d", std::vector<Data>{{3}, {4}});
    EXPECT_TRUE(isExactly<OtterApiGroupTribeImageObject>(tribe));
    EXPECT_TRUE(std::dynamic_pointer_cast<OtterApiImageObject>(tribe));
    EXPECT_TRUE(std::dynamic_pointer_cast<OtterApiExtendObject>(tribe));
    EXPECT_FALSE(isExactly<OtterApiImageObject>(tribe));
    EXPECT_FALSE(isExactly<OtterApiExtendObject>(tribe));
    auto extend = std::dynamic_pointer_cast<OtterApiExtendObject>(tribe);
    EXPECT_EQ(extend->data, Data{1});
    EXPECT_EQ(extend->previewImageData, Data{2});
    EXPECT_EQ(extend->imageDataArray->size(), 2u);
    EXPECT_EQ(tribe->title, "t");

    std::shared_ptr<OtterApiObject> file = OtterApiFileObject::objectWithData(Data{9}, std::nullopt, "f", "g");
    EXPECT_TRUE(isExactly<OtterApiFileObject>(file));
    EXPECT_FALSE(std::dynamic_pointer_cast<OtterApiImageObject>(file));
    // The static cast relies on the class that isExactly tested above. The image list exists on a
    // file object too, but the factory leaves it empty.
    EXPECT_FALSE(std::static_pointer_cast<OtterApiFileObject>(file)->imageDataArray);

    auto friendObject = OtterApiAddFriendObject::objecWithOpenID("OPEN");
    EXPECT_EQ(friendObject->openID, "OPEN");
    EXPECT_FALSE(friendObject->subID);
    auto game = OtterApiGameConsortiumBindingGroupObject::objectWithGameConsortium("sig", "union", "zone", "App");
    EXPECT_EQ(game->signature, "sig");
    EXPECT_EQ(game->appDisplayName, "App");
}

// A dictionary needs at least one of the two arrays; a layout type alone makes no object. If
// textArray, layoutType or previewimageData is present with the wrong kind of value, the whole
// dictionary is refused, so "abc" under textArray fails even beside valid pictures.
TEST(OtterApiObjectTest, CommonContentDictionaryReadsAndRefuses) {
    const Value texts = Value::array({"a", "b"});
    const Value pictures = Value::array({Value(Data{1, 2})});
    const struct {
        const char* name;
        Value::Dictionary dictionary;
        bool made;
        // A missing layoutType reads as 0 and the text "7" as 7, while a list is refused.
        uint32_t layoutType;
        bool hasTexts;
        bool hasPictures;
    } cases[] = {
        {"both arrays", {{"textArray", texts}, {"pictureArray", pictures}, {"layoutType", 4}}, true, 4, true, true},
        {"texts only, no layout", {{"textArray", texts}}, true, 0, true, false},
        {"pictures only, layout as text", {{"pictureArray", pictures}, {"layoutType", "7"}}, true, 7, false, true},
        {"layout type alone", {{"layoutType", 2}}, false, 0, false, false},
        {"texts not an array", {{"textArray", "abc"}, {"pictureArray", pictures}}, false, 0, false, false},
        {"layout type a list", {{"textArray", texts}, {"layoutType", Value::array()}}, false, 0, false, false},
        {"preview bytes not data", {{"textArray", texts}, {"previewimageData", "xyz"}}, false, 0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto object = OtterApiCommonContentObject::objectWithDictionary(c.dictionary);
        ASSERT_EQ(object != nullptr, c.made);
        // For refused dictionaries the remaining columns are placeholders, and there is no object
        // to read them from.
        if (!object) continue;
        EXPECT_EQ(object->layoutType, c.layoutType);
        EXPECT_EQ(object->textArray.has_value(), c.hasTexts);
        EXPECT_EQ(object->pictureDataArray.has_value(), c.hasPictures);
    }

    // No preview bytes: three entries, and they read back the same.
    auto object = OtterApiCommonContentObject::objectWithLayoutType(3, *texts.asArray(), *pictures.asArray(),
                                                                    std::nullopt);
    // The count is three because previewimageData is left out when there are no bytes; reading the
    // result back then shows that both directions agree on the key names.
    const auto dictionary = object->toDictionary();
    EXPECT_EQ(dictionary.size(), 3u);
    auto again = OtterApiCommonContentObject::objectWithDictionary(dictionary);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->layoutType, 3u);
    EXPECT_EQ(Value(*again->textArray), texts);
    EXPECT_EQ(Value(*again->pictureDataArray), pictures);
    EXPECT_FALSE(again->previewImageData);

    object->previewImageData = Data{5};
    // The key is written with a lower-case i, unlike the member. at() throws if it is missing.
    EXPECT_EQ(object->toDictionary().at("previewimageData"), Value(Data{5}));
}

// Requests and responses are numbered separately: 1 is a SendMessageToOtterReq but also a
// GetMessageFromOtterResp, and 0 is a GetMessageFromOtterReq but also a ShowMessageFromOtterResp.
// A type therefore has a meaning only together with the kind of record.
TEST(OtterApiObjectTest, RecordFactoriesSetTheirTypes) {
    auto object = OtterApiTextObject::objectWithText("hi");
    EXPECT_EQ(GetMessageFromOtterReq::req()->type, 0);
    auto send = SendMessageToOtterReq::reqWithContent(nullptr);
    EXPECT_EQ(send->type, 1);
    EXPECT_FALSE(send->message);
    auto show = ShowMessageFromOtterReq::reqWithContent(object);
    EXPECT_EQ(show->type, 2);
    EXPECT_EQ(show->message, object);
    auto get = GetMessageFromOtterResp::respWithContent(object);
    EXPECT_EQ(get->type, 1);
    EXPECT_EQ(get->message, object);
    auto sent = SendMessageToOtterResp::respWithResult("0", "ok", "ext");
    EXPECT_EQ(sent->type, 2);
    EXPECT_EQ(sent->result, "0");
    EXPECT_EQ(sent->errorDescription, "ok");
    EXPECT_EQ(sent->extendInfo, "ext");
    auto shown = ShowMessageFromOtterResp::respWithResult("1", std::nullopt);
    EXPECT_EQ(shown->type, 0);
    EXPECT_EQ(shown->result, "1");
    EXPECT_FALSE(shown->extendInfo);

    auto message = OtterApiMessage::messageWithObject(object);
    EXPECT_EQ(message->type, 5u);
    EXPECT_EQ(OtterApiMessage::messageWithObject(object, 7)->type, 7u);
}

// An archive whose root is written by the test under a class name it chooses.
class ObjectTestCrafted : public platform::Coding {
public:
    explicit ObjectTestCrafted(std::function<void(KeyedArchiver&)> body) : body(std::move(body)) {}
    std::function<void(KeyedArchiver&)> body;
    void encodeWithCoder(KeyedArchiver& coder) const override { body(coder); }
    static std::shared_ptr<ObjectTestCrafted> createWithCoder(KeyedUnarchiver&) { return nullptr; }
};
// The initializer registers the class before the tests run. The registry goes by this string,
// which the anonymous namespace does not keep apart, so it differs from the name used by the
// message archive test.
[[maybe_unused]] const bool objectCraftedRegistered = platform::ClassRegistry::registerClass<ObjectTestCrafted>("ObjectTestCrafted");

Data objectCrafted(const std::string& className, std::function<void(KeyedArchiver&)> body) {
    KeyedArchiver archiver;
    // Has to precede encodeRootObject, so that the root is written as className and not as
    // ObjectTestCrafted.
    archiver.setClassName(className, "ObjectTestCrafted");
    archiver.encodeRootObject(Object(std::make_shared<ObjectTestCrafted>(std::move(body))));
    return *archiver.encodedData();
}

// The version gates the fields: 1 is read, while 2 yields an item with nothing filled in. A wrong
// kind of value in a version 1 archive fails the decoding instead.
TEST(OtterApiObjectTest, AdItemArchivesOnlyItsOwnVersion) {
    auto item = std::make_shared<OtterApiAdItem>();
    item->title = "Sale";
    item->description = "Half price";
    item->imageData = Data{0x89, 0x50};
    item->target = URL::create("https://ads.example.com/x?y=1");
    auto bytes = KeyedArchiver::archivedDataWithRootObject(Object(item));
    ASSERT_TRUE(bytes);
    auto back = KeyedUnarchiver::unarchivedObjectOfClass<OtterApiAdItem>(*bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->title, "Sale");
    EXPECT_EQ(back->description, "Half price");
    EXPECT_EQ(back->imageData, item->imageData);
    EXPECT_EQ(back->target->absoluteString(), "https://ads.example.com/x?y=1");

    auto version2 = objectCrafted("OtterApiAdItem", [](KeyedArchiver& coder) {
        coder.encodeInt32(2, "version");
        coder.encodeObject(Object("Sale"), "title");
        // This is the archive key for imageData; the bytes are of the right kind, so their absence
        // afterwards comes from the version.
        coder.encodeObject(Object(Value(Data{1})), "imgdata");
    });
    auto empty = KeyedUnarchiver::unarchivedObjectOfClass<OtterApiAdItem>(version2);
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->title);
    EXPECT_FALSE(empty->imageData);
    EXPECT_FALSE(empty->target);

    auto wrongKind = objectCrafted("OtterApiAdItem", [](KeyedArchiver& coder) {
        // Version 1 is needed here, since under version 2 the title would be skipped and its wrong
        // kind would go unnoticed.
        coder.encodeInt32(1, "version");
        coder.encodeObject(Object(Value(Data{1})), "title");
    });
    platform::Error error;
    EXPECT_FALSE(KeyedUnarchiver::unarchivedObjectOfClass<OtterApiAdItem>(wrongKind, &error));
    EXPECT_EQ(error.code, platform::FoundationError::CoderReadCorrupt);
}

}  // namespace
