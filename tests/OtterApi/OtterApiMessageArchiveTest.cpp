/*
 * Archives messages and reads them back to pin down what survives the trip and which foreign or
 * damaged bytes are accepted. A message stores its object as a byte string that is itself an
 * archive, so the tests work on two levels: roundTrip uses the real encoders, while
 * messageArchiveCrafted writes chosen keys under a chosen class name for either level. Crafted
 * inner bytes are put into a crafted message by messageWith and read with decodeMessage. The
 * decoding helpers report a failure with EXPECT and still return, so callers test the pointer
 * before using it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <typeinfo>

#include "OtterApi/OtterApiObject.h"
#include "OtterApi/internal/OtterApiObjectCoderImpl.h"
#include "platform/core/KeyedArchive.h"

using namespace otter;

using platform::Data;
using platform::KeyedArchiver;
using platform::KeyedUnarchiver;
using platform::Object;
using platform::URL;
using platform::Value;

namespace {

// An archive whose root is written by the test under a class name it chooses.
class MessageArchiveCrafted : public platform::Coding {
public:
    explicit MessageArchiveCrafted(std::function<void(KeyedArchiver&)> body) : body(std::move(body)) {}
    // Writes the root's keys when encodeWithCoder runs. It is called without a check, so an empty
    // function would throw std::bad_function_call.
    std::function<void(KeyedArchiver&)> body;
    void encodeWithCoder(KeyedArchiver& coder) const override { body(coder); }
    static std::shared_ptr<MessageArchiveCrafted> createWithCoder(KeyedUnarchiver&) { return nullptr; }
};
[[maybe_unused]] const bool messageArchiveCraftedRegistered =
    platform::ClassRegistry::registerClass<MessageArchiveCrafted>("MessageArchiveTestCrafted");

// Archives a MessageArchiveCrafted but swaps its registered name for className. With
// "OtterApiMessage" the reader takes the bytes for a message and runs that class's decoding on
// whatever keys body wrote. The renaming has to be in place before the root is encoded.
Data messageArchiveCrafted(const std::string& className, std::function<void(KeyedArchiver&)> body) {
    KeyedArchiver archiver;
    archiver.setClassName(className, "MessageArchiveTestCrafted");
    archiver.encodeRootObject(Object(std::make_shared<MessageArchiveCrafted>(std::move(body))));
    return *archiver.encodedData();
}

// A failed archive is recorded and replaced by empty bytes, so the caller goes on without reading
// an empty optional.
Data archived(const std::shared_ptr<platform::Coding>& root) {
    auto bytes = KeyedArchiver::archivedDataWithRootObject(Object(root));
    EXPECT_TRUE(bytes);
    return bytes.value_or(Data{});
}

std::shared_ptr<OtterApiMessage> roundTrip(const std::shared_ptr<OtterApiMessage>& message) {
    platform::Error error;
    auto back = KeyedUnarchiver::unarchivedObjectOfClass<OtterApiMessage>(archived(message), &error);
    EXPECT_TRUE(back) << error.description();
    return back;
}

// A crafted message archive holding crafted object-coder bytes.
Data messageWith(int32_t apiVersion, int32_t type, const std::optional<Data>& objectBytes) {
    return messageArchiveCrafted("OtterApiMessage", [=](KeyedArchiver& coder) {
        coder.encodeInt32(apiVersion, "ApiVersion");
        coder.encodeInt32(type, "type");
        // The inner archive is stored as plain bytes, not as a nested object. With std::nullopt
        // the key is left out altogether.
        if (objectBytes) coder.encodeObject(Object(Value(*objectBytes)), "object");
    });
}

std::shared_ptr<OtterApiMessage> decodeMessage(const Data& bytes) {
    platform::Error error;
    auto message = KeyedUnarchiver::unarchivedObjectOfClass<OtterApiMessage>(bytes, &error);
    EXPECT_TRUE(message) << error.description();
    return message;
}

TEST(OtterApiMessageArchiveTest, EachObjectRowRoundTripsWithItsOwnFields) {
    const auto page = URL::create("http://shop.example.com/item?id=7&way=3");
    const auto picture = URL::create("http://img.example.com/a.jpg");
    // The zero in the middle would cut the data short if it were handled as a C string on the way.
    const Data bytes{0xff, 0xd8, 0x00, 0x01};
    const Data preview{0x89, 'P', 'N', 'G'};

    auto text = OtterApiTextObject::objectWithText("你好");
    // The extra image list is filled so that its absence after decoding proves that it was
    // dropped.
    auto image = OtterApiImageObject::objectWithData(bytes, preview, "img", "an image", std::vector<Data>{bytes});
    auto tribe = OtterApiGroupTribeImageObject::objectWithData(bytes, preview, "tribe", "d");
    tribe->bid = "b1";
    auto extend = OtterApiExtendObject::objectWithData(bytes, std::nullopt, "ext", std::nullopt);
    auto file = OtterApiFileObject::objectWithData(bytes, preview, "file", "d");
    file->fileName = "a.pdf";
    auto audio = OtterApiAudioObject::objectWithURL(page, "song", "d", preview);
    audio->flashURL = URL::create("http://play.example.com/a");
    auto video = OtterApiVideoObject::objectWithURL(page, "clip", "d", preview);
    auto news = OtterApiNewsObject::objectWithURL(page, "Title", "Description", picture);
    // Bytes and a URL are both set here; linkFields expects the bytes back and the URL gone.
    news->previewImageData = preview;
    // Non-zero, so that the loop's test for 0 after decoding has something to detect.
    news->cflag = 16;
    auto link = OtterApiURLObject::objectWithURL(page, "link", "d", preview, 0);
    auto result = std::make_shared<OtterApiResultObject>();
    result->title = "r";
    result->error = "-4";
    result->errorDescription = "cancelled";
    result->extendInfo = "ext";
    auto pay = OtterApiPayObject::objectWithOrderNo("42", "info");
    pay->title = "pay";
    auto webImage = OtterApiWebImageObject::objectWithPreviewImageURL(picture, "web", "d");

    using Check = std::function<void(const OtterApiObject&)>;
    auto extendFields = [&](const Data& data, const std::optional<Data>& previewData) -> Check {
        // Copying the captures is required: data and previewData can refer to temporaries, such as
        // the optional made from std::nullopt for the extend row, which are gone by the time the
        // loop runs the check.
        return [=](const OtterApiObject& o) {
            // A reference cast throws std::bad_cast on a wrong class and accepts subclasses, so
            // the image rows pass here too; the exact class is tested in the loop.
            const auto& e = dynamic_cast<const OtterApiExtendObject&>(o);
            EXPECT_EQ(e.data, data);
            EXPECT_EQ(e.previewImageData, previewData);
            EXPECT_FALSE(e.imageDataArray) << "extra images do not travel";
        };
    };
    auto linkFields = [&](int32_t type) -> Check {
        return [=](const OtterApiObject& o) {
            const auto& l = dynamic_cast<const OtterApiURLObject&>(o);
            EXPECT_EQ(l.targetContentType, type);
            // ASSERT_TRUE leaves just this lambda, which is enough to guard the dereference below.
            ASSERT_TRUE(l.url);
            EXPECT_EQ(l.url->absoluteString(), page->absoluteString());
            EXPECT_EQ(l.previewImageData, preview);
            EXPECT_FALSE(l.previewImageURL) << "the preview URL does not travel";
        };
    };
    const struct {
        const char* name;
        std::shared_ptr<OtterApiObject> object;
        const std::type_info& decodedClass;
        Check check;
    } cases[] = {
        {"text", text, typeid(OtterApiTextObject),
         [](const OtterApiObject& o) { EXPECT_EQ(dynamic_cast<const OtterApiTextObject&>(o).text, "你好"); }},
        {"image", image, typeid(OtterApiImageObject), extendFields(bytes, preview)},
        {"group tribe image as an image", tribe, typeid(OtterApiImageObject), extendFields(bytes, preview)},
        {"extend", extend, typeid(OtterApiExtendObject), extendFields(bytes, std::nullopt)},
        {"file as an extend object", file, typeid(OtterApiExtendObject), extendFields(bytes, preview)},
        {"audio", audio, typeid(OtterApiAudioObject),
         [&](const OtterApiObject& o) {
             linkFields(1)(o);
             EXPECT_FALSE(dynamic_cast<const OtterApiAudioObject&>(o).flashURL);
         }},
        {"video", video, typeid(OtterApiVideoObject), linkFields(2)},
        {"news", news, typeid(OtterApiNewsObject), linkFields(3)},
        {"link", link, typeid(OtterApiURLObject), linkFields(0)},
        {"result", result, typeid(OtterApiResultObject),
         [](const OtterApiObject& o) {
             const auto& r = dynamic_cast<const OtterApiResultObject&>(o);
             EXPECT_EQ(r.error, "-4");
             EXPECT_EQ(r.errorDescription, "cancelled");
             EXPECT_FALSE(r.extendInfo);
         }},
        {"pay as a base object", pay, typeid(OtterApiObject), nullptr},
        {"web image as a base object", webImage, typeid(OtterApiObject), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto back = roundTrip(OtterApiMessage::messageWithObject(c.object, 7));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->type, 7u);
        ASSERT_TRUE(back->object);
        // typeid needs the object itself: applied to a reference of a polymorphic type it gives
        // the runtime class, whereas on the shared_ptr it would give the pointer's type.
        const OtterApiObject& object = *back->object;
        // An exact match is needed, since a dynamic_cast to OtterApiImageObject would also accept
        // an object that came back as OtterApiGroupTribeImageObject.
        EXPECT_TRUE(typeid(object) == c.decodedClass) << typeid(object).name();
        EXPECT_EQ(object.title, c.object->title);
        EXPECT_EQ(object.description, c.object->description);
        EXPECT_EQ(object.cflag, 0u) << "control flags do not travel";
        // The pay and web image rows have no check, and calling an empty std::function would
        // throw.
        if (c.check) c.check(object);
    }

    auto empty = roundTrip(OtterApiMessage::messageWithObject(nullptr, 6));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->type, 6u);
    EXPECT_FALSE(empty->object);
}

// The archive carries the type in 32 bits, so the upper half of the 64-bit value is lost:
// 0x100000005 comes back as 5 and 0x100000000 as 0. The decoder must widen without sign extension,
// or 0xFFFFFFFF would return as ~0ull.
TEST(OtterApiMessageArchiveTest, TypeKeepsItsLowThirtyTwoBits) {
    const struct {
        uint64_t type;
        uint64_t decoded;
    } cases[] = {
        {5, 5},
        {0xFFFFFFFFull, 0xFFFFFFFFull},
        {0x100000000ull, 0},
        {0x100000005ull, 5},
        {~0ull, 0xFFFFFFFFull},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        auto back = roundTrip(OtterApiMessage::messageWithObject(OtterApiTextObject::objectWithText("t"), c.type));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->type, c.decoded);
    }
}

TEST(OtterApiMessageArchiveTest, VersionsAndObjectTypesDecideWhatIsMade) {
    // Makes the inner archive of a news object with the version left open; objectType is the class
    // name the decoder chooses by.
    auto newsCoder = [](int32_t apiVersion) {
        return messageArchiveCrafted("OtterApiObjectCoderImpl", [=](KeyedArchiver& coder) {
            coder.encodeObject(Object("OtterApiNewsObject"), "objectType");
            coder.encodeInt32(apiVersion, "ApiVersion");
            coder.encodeObject(Object("Title"), "title");
            coder.encodeInt32(3, "targetContentType");
            coder.encodeObject(Object("http://a.example/"), "url");
        });
    };
    const Data goodObject = newsCoder(1);

    // Message level.
    auto versionZero = decodeMessage(messageWith(0, 5, goodObject));
    ASSERT_TRUE(versionZero);
    // Version 0 still gives a message, but a blank one: neither type 5 nor the good object is
    // taken over.
    EXPECT_EQ(versionZero->type, 0u);
    EXPECT_FALSE(versionZero->object);

    auto good = decodeMessage(messageWith(1, 5, goodObject));
    ASSERT_TRUE(good);
    EXPECT_EQ(good->type, 5u);
    ASSERT_TRUE(std::dynamic_pointer_cast<OtterApiNewsObject>(good->object));
    EXPECT_EQ(good->object->title, "Title");

    // Object level.
    auto emptyNews = decodeMessage(messageWith(1, 5, newsCoder(0)));
    ASSERT_TRUE(emptyNews);
    auto news = std::dynamic_pointer_cast<OtterApiNewsObject>(emptyNews->object);
    ASSERT_TRUE(news);
    // The blank object has the class named by objectType but not the 3 stored in the archive,
    // because the fields are not taken over at version 0.
    EXPECT_EQ(news->targetContentType, 0);
    EXPECT_FALSE(news->title);
    EXPECT_FALSE(news->url);

    // Unlike the pay row of the round trip, which comes back as a base object, an archive that
    // names OtterApiPayObject as objectType gives no object at all.
    const Data payCoder = messageArchiveCrafted("OtterApiObjectCoderImpl", [](KeyedArchiver& coder) {
        coder.encodeObject(Object("OtterApiPayObject"), "objectType");
        coder.encodeInt32(1, "ApiVersion");
        coder.encodeObject(Object("pay"), "title");
    });
    auto coder = KeyedUnarchiver::unarchivedObjectOfClass<OtterApiObjectCoderImpl>(payCoder);
    ASSERT_TRUE(coder) << "an unknown object type still gives a coder";
    EXPECT_FALSE(coder->obj);
    auto payMessage = decodeMessage(messageWith(1, 5, payCoder));
    ASSERT_TRUE(payMessage);
    EXPECT_FALSE(payMessage->object);
}

TEST(OtterApiMessageArchiveTest, ForeignObjectBytesLeaveTheMessageWithoutObject) {
    // What another app may leave under "object": only an object coder may
    // come out of it.
    const Data messageAsObject = archived(OtterApiMessage::messageWithObject(OtterApiTextObject::objectWithText("x")));
    // The version is accepted and the class is known, so it is the kind of the title value that
    // spoils the object.
    const Data wrongTitleClass = messageArchiveCrafted("OtterApiObjectCoderImpl", [](KeyedArchiver& coder) {
        coder.encodeObject(Object("OtterApiTextObject"), "objectType");
        coder.encodeInt32(1, "ApiVersion");
        coder.encodeObject(Object(Value(Data{1, 2})), "title");
    });
    const Data urlNotText = messageArchiveCrafted("OtterApiObjectCoderImpl", [](KeyedArchiver& coder) {
        coder.encodeObject(Object("OtterApiURLObject"), "objectType");
        coder.encodeInt32(1, "ApiVersion");
        coder.encodeObject(Object(Value::array({1})), "url");
    });
    const Data plistRoot = *KeyedArchiver::archivedDataWithRootObject(Object(Value::dictionary({{"objectType", "x"}})));
    const struct {
        const char* name;
        Data bytes;
    } cases[] = {
        {"a message archive", messageAsObject},
        {"a title that is data", wrongTitleClass},
        {"a URL that is a list", urlNotText},
        {"a dictionary", plistRoot},
        {"no archive", platform::dataFromString("bplist00 not really")},
        {"empty", Data{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The surrounding message is well formed in each row, so a missing object can be put down
        // to the inner bytes; the type 6 must survive.
        auto message = decodeMessage(messageWith(1, 6, c.bytes));
        ASSERT_TRUE(message);
        EXPECT_EQ(message->type, 6u);
        EXPECT_FALSE(message->object);
    }

    // The message's own keys are checked: "object" that is not bytes fails it.
    platform::Error error;
    const Data objectIsText = messageArchiveCrafted("OtterApiMessage", [](KeyedArchiver& coder) {
        coder.encodeInt32(1, "ApiVersion");
        coder.encodeInt32(5, "type");
        coder.encodeObject(Object("not bytes"), "object");
    });
    // Inner bytes that fail to decode cost just the object, but a value of the wrong kind under
    // the message's own key costs the whole message.
    EXPECT_FALSE(KeyedUnarchiver::unarchivedObjectOfClass<OtterApiMessage>(objectIsText, &error));
    EXPECT_EQ(error.code, platform::FoundationError::CoderReadCorrupt);
}

}  // namespace
