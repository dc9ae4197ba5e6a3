/*
 * Checks the SDK's request, response, message, media and order objects through their public calls,
 * mostly as tables of cases run in one loop, with SCOPED_TRACE naming the failing row. An object
 * takes one of two paths here. On the validation path it is built, then its error text, or the
 * absence of one, is compared exactly. On the dictionary path it is stored, mapped back by its
 * "__class" entry and stored again, so that a lost field shows as a difference. The helper
 * factories give objects that already pass, so a case can change one thing at a time. The last
 * fixture makes a temporary app bundle the current sandbox, which is shared state that has to be
 * cleared before other tests run.
 */
#include "FinchSDK/FNDataTransferObject.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>

#include "FinchSDK/FNMessageObject.h"
#include "FinchSDK/FinchSDK.h"
#include "FinchSDK/FinchSDK3rdApp.h"
#include "platform/core/KeyedArchive.h"
#include "platform/files/Bundle.h"
#include "platform/files/Sandbox.h"
#include "platform/graphics/Image.h"
#include "tests/support/TestSupport.h"

using namespace finch;

using platform::Data;
using platform::Date;
using platform::Value;

namespace {

using Dictionary = Value::Dictionary;
using Message = std::optional<std::string>;

// Whether the two objects are of exactly one class.
template <class A, class B>
bool sameClass(const A& a, const B& b) {
    // For a polymorphic class, typeid looks at the object behind the reference and not at the
    // declared type. Two base references therefore compare by what they really refer to, and a
    // subclass does not count as its base.
    return typeid(a) == typeid(b);
}

// Whether the object is exactly of class T.
template <class T, class A>
bool isA(const A& a) {
    // A subclass of T gives false here, where a dynamic_cast would succeed. That strictness lets a
    // factory test notice an object that is of a related class but not the one asked for.
    return typeid(a) == typeid(T);
}

// The count is of units, not bytes or characters. repeated("文", 1024) gives 1024 characters in
// 3072 bytes of UTF-8, and repeated(" \t", 500) gives 1000 characters.
std::string repeated(const std::string& unit, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += unit;
    return out;
}

// A web page that passes every rule.
std::shared_ptr<FNWebpageObject> validWebpage() {
    // Just the three fields that the rules require are set. The description, thumbnail and scheme
    // stay empty, so a case that sets one of them tests that rule alone.
    auto page = FNWebpageObject::object();
    page->objectID = "identifier1";
    page->title = "标题";
    page->webpageUrl = "http://example.com/";
    return page;
}

// The message gets neither text nor picture, so the media is what satisfies the rule that a
// message must have some content. The parameter is the base pointer, which lets a page, music or
// video be passed alike.
std::shared_ptr<FNMessageObject> messageWithMedia(std::shared_ptr<FNBaseMediaObject> media) {
    auto message = FNMessageObject::message();
    message->mediaObject = std::move(media);
    return message;
}

// The bytes are filler and not a picture that could be decoded. That is enough for validation,
// which passes them on their size, and it gives a known pattern to compare after a round trip.
std::shared_ptr<FNImageObject> imageWithBytes(size_t size) {
    auto image = FNImageObject::object();
    image->imageData = Data(size, 0x5a);
    return image;
}

// Sets the three fields a successful sign-in answer must have and leaves refreshToken empty, since
// it is optional. The status stays 0, which matters: with another status the field rules would not
// run at all. The fixed date lets a stored value be compared exactly.
std::shared_ptr<FNAuthorizeResponse> validAuthorizeResponse() {
    auto response = FNAuthorizeResponse::response();
    response->userID = "1001";
    response->accessToken = "token";
    response->expirationDate = Date::fromUnixTime(1800000000);
    return response;
}

// --- Kinds, defaults and factories --------------------------------------------------------------

TEST(FNTransferObjectsTest, EveryKindHasItsDirectionAndAnsweringResponseClass) {
    // The name column does double duty: it is the expected className and also the tail of the
    // expected refusal text, so it must match the class exactly.
    const struct {
        const char* name;
        std::shared_ptr<FNDataTransferObject> object;
        bool sent;
        bool received;
        // The class of a response made to answer a request; none for responses.
        const char* answeredBy;
    } cases[] = {
        {"FNDataTransferObject", std::make_shared<FNDataTransferObject>(), false, false, nullptr},
        {"FNBaseRequest", FNBaseRequest::request(), false, false, "FNBaseResponse"},
        {"FNBaseResponse", FNBaseResponse::response(), false, false, nullptr},
        {"FNSDKNormalWebRequest", FNSDKNormalWebRequest::request(), false, false, "FNBaseResponse"},
        {"FNAuthorizeRequest", FNAuthorizeRequest::request(), true, false, "FNAuthorizeResponse"},
        {"FNAuthorizeResponse", FNAuthorizeResponse::response(), false, true, nullptr},
        {"FNSendMessageToFinchRequest", FNSendMessageToFinchRequest::request(), true, false,
         "FNSendMessageToFinchResponse"},
        {"FNSendMessageToFinchResponse", FNSendMessageToFinchResponse::response(), false, true, nullptr},
        {"FNProvideMessageForFinchRequest", FNProvideMessageForFinchRequest::request(), false, true,
         "FNProvideMessageForFinchResponse"},
        {"FNProvideMessageForFinchResponse", FNProvideMessageForFinchResponse::response(), true, false, nullptr},
        {"FNPaymentRequest", FNPaymentRequest::request(), true, false, "FNPaymentResponse"},
        {"FNPaymentResponse", FNPaymentResponse::response(), false, true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.object->className(), c.name);
        EXPECT_EQ(c.object->canBeSent(), c.sent);
        EXPECT_EQ(c.object->canBeReceived(), c.received);
        // A kind that may not be sent is refused with its class name whatever its fields hold.
        // Kinds that may be sent are skipped here, because their result depends on fields these
        // bare objects do not have. The base kinds are false in both columns and so go through
        // both checks.
        if (!c.sent) EXPECT_EQ(c.object->validateBeforeSend(), std::string("不允许发送此种类型的数据 ") + c.name);
        if (!c.received)
            EXPECT_EQ(c.object->validateAfterReceive(), std::string("不允许接收此种类型的数据 ") + c.name);
        // The cast picks out the requests, since responses and the root class give null. A request
        // row must therefore name its answering class, which the assertion inside enforces before
        // the name is compared.
        if (auto request = std::dynamic_pointer_cast<FNBaseRequest>(c.object)) {
            ASSERT_NE(c.answeredBy, nullptr);
            auto response = request->newAssociatedResponse();
            EXPECT_EQ(response->className(), c.answeredBy);
            // Association also compares the two app records, and a plain web request may start out
            // with the running app's record. Copying the app keeps this check about the classes
            // alone.
            response->app = request->app;
            EXPECT_TRUE(request->canAssociateWithResponse(response));
        }
    }
    // The same pairing asked of the class itself, without an object. These names must agree with
    // the answeredBy column above, which is checked through newAssociatedResponse.
    EXPECT_EQ(FNBaseRequest::associateResponseClass(), "FNBaseResponse");
    EXPECT_EQ(FNSDKNormalWebRequest::associateResponseClass(), "FNBaseResponse");
    EXPECT_EQ(FNAuthorizeRequest::associateResponseClass(), "FNAuthorizeResponse");
    EXPECT_EQ(FNSendMessageToFinchRequest::associateResponseClass(), "FNSendMessageToFinchResponse");
    EXPECT_EQ(FNProvideMessageForFinchRequest::associateResponseClass(), "FNProvideMessageForFinchResponse");
    EXPECT_EQ(FNPaymentRequest::associateResponseClass(), "FNPaymentResponse");
    // The root class belongs to neither direction and so has no transfer type, while the request
    // and response branches each have their own word.
    EXPECT_EQ(FNDataTransferObject::transferType(), std::nullopt);
    EXPECT_EQ(FNAuthorizeRequest::transferType(), "request");
    EXPECT_EQ(FNPaymentResponse::transferType(), "response");
}

TEST(FNTransferObjectsTest, NewObjectsHaveAFreshIdentityAndTheDefaults) {
    // The root class has no place to keep an identity, so setting one is silently ignored and it
    // still reads as none. Requests and responses keep theirs in requestID and responseID.
    auto root = std::make_shared<FNDataTransferObject>();
    EXPECT_EQ(root->objectID(), std::nullopt);
    root->setObjectID("ignored");
    EXPECT_EQ(root->objectID(), std::nullopt);
    EXPECT_EQ(root->sdkVersion, "003013000");
    EXPECT_TRUE(root->shouldOpenFinchAppInstallPageIfNotInstalled);
    EXPECT_EQ(root->app, nullptr);

    auto first = FNAuthorizeRequest::request();
    auto second = FNAuthorizeRequest::request();
    ASSERT_TRUE(first->requestID);
    // Only the length and the difference between two requests are checked, since the value is new
    // each time. 36 fits the form that transferCases uses for a requestID: groups of 8, 4, 4, 4
    // and 12 digits make 32, and four hyphens complete it.
    EXPECT_EQ(first->requestID->size(), 36u);
    EXPECT_EQ(first->objectID(), first->requestID);
    EXPECT_NE(first->requestID, second->requestID);
    EXPECT_TRUE(first->shouldShowWebViewForAuthIfCannotSSO);
    // objectID and requestID are two names for one value, so writing through the general setter
    // must show in the request's own field.
    first->setObjectID("other");
    EXPECT_EQ(first->requestID, "other");

    auto response = FNSendMessageToFinchResponse::response();
    ASSERT_TRUE(response->responseID);
    EXPECT_EQ(response->objectID(), response->responseID);
    // A new response has an identity of its own but names no request until one is filled in. Its
    // responseID must not be mistaken for the requestID it answers.
    EXPECT_EQ(response->requestID, std::nullopt);
    EXPECT_EQ(response->statusCode, 0);
    EXPECT_EQ(response->sdkVersion, "003013000");

    auto message = FNMessageObject::message();
    // The two factories differ in more than their arguments. The short one leaves the composer
    // fallback off, and the one that also takes a sign-in request and a token turns it on.
    auto plain = FNSendMessageToFinchRequest::requestWithMessage(message);
    EXPECT_EQ(plain->message, message);
    EXPECT_FALSE(plain->shouldShowComposerIfCannotShareInFNApp);
    auto auth = FNAuthorizeRequest::request();
    auto composed = FNSendMessageToFinchRequest::requestWithMessage(message, auth, "token");
    EXPECT_EQ(composed->message, message);
    EXPECT_EQ(composed->authRequest, auth);
    EXPECT_EQ(composed->access_token, "token");
    EXPECT_TRUE(composed->shouldShowComposerIfCannotShareInFNApp);

    auto order = FNOrderObject::order();
    EXPECT_EQ(FNPaymentRequest::requestWithOrder(order)->order, order);
    EXPECT_EQ(FNProvideMessageForFinchResponse::responseWithMessage(message)->message, message);

    // Each media class's factory makes its own kind.
    EXPECT_TRUE(isA<FNBaseMediaObject>(*FNBaseMediaObject::object()));
    EXPECT_TRUE(isA<FNWebpageObject>(*FNWebpageObject::object()));
    EXPECT_TRUE(isA<FNMusicObject>(*FNMusicObject::object()));
    EXPECT_TRUE(isA<FNVideoObject>(*FNVideoObject::object()));
}

// --- Validation -------------------------------------------------------------------------------

struct RuleCase {
    // The name is a bare pointer that the case does not own, so the string behind it has to live
    // until checkRules returns. Literals do; a composed name needs a container that keeps it alive
    // and in place.
    const char* name;
    // The object is made when its case runs and not when the table is built. The pictures of about
    // ten mebibytes therefore exist one at a time, and a case cannot disturb an object that
    // another one uses.
    std::function<std::shared_ptr<FNDataTransferObject>()> make;
    Message error;  // none: passes
};

// Each rule at its limit and one past it, checked as the SDK checks an
// object before sending it (or, for the kinds it takes, after receiving).
void checkRules(const std::vector<RuleCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto object = c.make();
        // validate looks at the object's own rules, with no regard to direction. The next check
        // must give the same result, as these objects carry no userInfo and are asked about a
        // direction they allow.
        EXPECT_EQ(object->validate(), c.error);
        // Asking about the wrong direction would return the "not allowed" text and hide the rule
        // under test. Kinds that can be sent are checked for sending, and the others, such as a
        // sign-in answer, for receiving.
        EXPECT_EQ(object->canBeSent() ? object->validateBeforeSend() : object->validateAfterReceive(), c.error);
    }
}

// Turns a small change to a valid page into a maker for a RuleCase. The change is captured by
// value because the maker outlives this call, and the page is built inside the maker so that each
// run starts from a valid one. The error expected from the request is the page's own text, passed
// up through the message unchanged.
std::function<std::shared_ptr<FNDataTransferObject>()> shareOf(std::function<void(FNWebpageObject&)> change) {
    return [change] {
        auto page = validWebpage();
        change(*page);
        return FNSendMessageToFinchRequest::requestWithMessage(messageWithMedia(page));
    };
}

TEST(FNTransferObjectsTest, MediaRulesHoldAtTheirLimitsAndFailOnePast) {
    // The limits of 255 use ASCII letters, where bytes and units agree. The limits of 1024 use a
    // character of three UTF-8 bytes, so a check that counted bytes would see 3072 and refuse a
    // title that must pass. Some makers below hold these strings by reference, which is fine as
    // checkRules runs before they go out of scope.
    const std::string k255 = repeated("x", 255), k256 = repeated("x", 256);
    const std::string k1024 = repeated("文", 1024), k1025 = repeated("文", 1025);
    // The limits include their own value: 255 letters, 1024 units and 32768 bytes (32 × 1024)
    // pass, and one more fails. A required field that is missing gives the same text as one that
    // is too long, while an optional one is checked just when present.
    checkRules({
        {"valid page", shareOf([](FNWebpageObject&) {}), std::nullopt},
        {"objectID missing", shareOf([](FNWebpageObject& p) { p.objectID.reset(); }),
         "多媒体对象ID不能为空且长度不能超过255"},
        {"objectID 255", shareOf([&](FNWebpageObject& p) { p.objectID = k255; }), std::nullopt},
        {"objectID 256", shareOf([&](FNWebpageObject& p) { p.objectID = k256; }),
         "多媒体对象ID不能为空且长度不能超过255"},
        {"title missing", shareOf([](FNWebpageObject& p) { p.title.reset(); }),
         "多媒体内容中标题不能为空且长度不能大于1K"},
        {"title 1024 units", shareOf([&](FNWebpageObject& p) { p.title = k1024; }), std::nullopt},
        {"title 1025 units", shareOf([&](FNWebpageObject& p) { p.title = k1025; }),
         "多媒体内容中标题不能为空且长度不能大于1K"},
        // Lengths are UTF-16 units: 512 characters outside the BMP are 1024.
        {"title 512 emoji", shareOf([](FNWebpageObject& p) { p.title = repeated("😀", 512); }), std::nullopt},
        {"title 512 emoji and one", shareOf([](FNWebpageObject& p) { p.title = repeated("😀", 512) + "a"; }),
         "多媒体内容中标题不能为空且长度不能大于1K"},
        {"description 1024", shareOf([&](FNWebpageObject& p) { p.description = k1024; }), std::nullopt},
        {"description 1025", shareOf([&](FNWebpageObject& p) { p.description = k1025; }),
         "多媒体内容中描述长度不能大于1K"},
        {"thumbnail 32768 bytes", shareOf([](FNWebpageObject& p) { p.thumbnailData = Data(32768, 1); }),
         std::nullopt},
        {"thumbnail 32769 bytes", shareOf([](FNWebpageObject& p) { p.thumbnailData = Data(32769, 1); }),
         "多媒体内容中缩略图大小不能大于32K"},
        {"scheme 255", shareOf([&](FNWebpageObject& p) { p.scheme = k255; }), std::nullopt},
        {"scheme 256", shareOf([&](FNWebpageObject& p) { p.scheme = k256; }),
         "多媒体点击打开第三方应用的scheme长度不能大于255"},
        {"webpageUrl missing", shareOf([](FNWebpageObject& p) { p.webpageUrl.reset(); }),
         "Webpage多媒体内容的webpageUrl不能为空并且长度不能超过255"},
        {"webpageUrl 255", shareOf([&](FNWebpageObject& p) { p.webpageUrl = k255; }), std::nullopt},
        {"webpageUrl 256", shareOf([&](FNWebpageObject& p) { p.webpageUrl = k256; }),
         "Webpage多媒体内容的webpageUrl不能为空并且长度不能超过255"},
        // The base rules come first.
        {"title and url both wrong",
         shareOf([](FNWebpageObject& p) {
             // Both resets are needed. With a single wrong field the case would still fail
             // validation but would not show which of the two rules is reported first.
             p.title.reset();
             p.webpageUrl.reset();
         }),
         "多媒体内容中标题不能为空且长度不能大于1K"},
    });
}

TEST(FNTransferObjectsTest, MusicAndVideoRulesHoldAtTheirLimitsAndFailOnePast) {
    using Field = std::optional<std::string> FNMusicObject::*;
    using VideoField = std::optional<std::string> FNVideoObject::*;
    // Each row pairs a music field with its video counterpart through pointers to members, so one
    // table drives both classes. The required column marks the one address that may not be
    // missing; it also changes the expected error text.
    const struct {
        const char* name;
        Field music;
        VideoField video;
        bool required;
    } fields[] = {
        {"Url", &FNMusicObject::musicUrl, &FNVideoObject::videoUrl, true},
        {"LowBandUrl", &FNMusicObject::musicLowBandUrl, &FNVideoObject::videoLowBandUrl, false},
        {"StreamUrl", &FNMusicObject::musicStreamUrl, &FNVideoObject::videoStreamUrl, false},
        {"LowBandStreamUrl", &FNMusicObject::musicLowBandStreamUrl, &FNVideoObject::videoLowBandStreamUrl, false},
    };
    auto music = [](Field field, Message value) {
        return [field, value] {
            auto media = FNMusicObject::object();
            media->objectID = "m";
            media->title = "t";
            media->musicUrl = "http://example.com/m";
            // This must follow the preset address. In the Url row the field is musicUrl itself,
            // and assigning no value over the preset is what makes it missing. In the other rows
            // the preset stays and keeps the required rule satisfied.
            media.get()->*field = value;
            return FNSendMessageToFinchRequest::requestWithMessage(messageWithMedia(media));
        };
    };
    // A separate maker is needed because a pointer to a member of the video class cannot be
    // applied to a music object. The order of the assignments matters here in the same way.
    auto video = [](VideoField field, Message value) {
        return [field, value] {
            auto media = FNVideoObject::object();
            media->objectID = "v";
            media->title = "t";
            media->videoUrl = "http://example.com/v";
            media.get()->*field = value;
            return FNSendMessageToFinchRequest::requestWithMessage(messageWithMedia(media));
        };
    };
    std::vector<RuleCase> cases;
    std::vector<std::string> names;
    // The cases keep c_str() pointers into these strings, so the vector must not reallocate:
    // moving a short string also moves its characters and would leave the pointers dangling. Four
    // fields add two names each, 8 in all, and the reserved 4 × 6 = 24 leaves ample room. Adding
    // names per field means checking this figure again.
    names.reserve(std::size(fields) * 6);
    for (const auto& f : fields) {
        // The error text is composed from the field's name. "Url" gives a text about musicUrl that
        // forbids both absence and excess length, and "LowBandUrl" gives one about musicLowBandUrl
        // that mentions the length alone.
        const std::string musicError = std::string("Music多媒体内容的music") + f.name +
                                       (f.required ? "不能为空并且长度不能超过255" : "长度不能超过255");
        const std::string videoError = std::string("Video多媒体内容的video") + f.name +
                                       (f.required ? "不能为空并且长度不能超过255" : "长度不能超过255");
        names.push_back(std::string("music") + f.name);
        // Each field gets three cases for music and three for video: 255 characters pass, 256
        // fail, and a missing value fails just for the required address. With four fields that
        // makes 24 cases.
        cases.push_back({names.back().c_str(), music(f.music, repeated("u", 255)), std::nullopt});
        cases.push_back({names.back().c_str(), music(f.music, repeated("u", 256)), musicError});
        cases.push_back({names.back().c_str(), music(f.music, std::nullopt),
                         f.required ? Message(musicError) : std::nullopt});
        names.push_back(std::string("video") + f.name);
        cases.push_back({names.back().c_str(), video(f.video, repeated("u", 255)), std::nullopt});
        cases.push_back({names.back().c_str(), video(f.video, repeated("u", 256)), videoError});
        cases.push_back({names.back().c_str(), video(f.video, std::nullopt),
                         f.required ? Message(videoError) : std::nullopt});
    }
    checkRules(cases);
}

TEST(FNTransferObjectsTest, TheBaseMediaClassItselfIsRefusedEvenWithEveryFieldValid) {
    // The fields required of media are filled in, so the refusal below can come from nothing but
    // the object's class.
    auto media = FNBaseMediaObject::object();
    media->objectID = "identifier1";
    media->title = "title";
    EXPECT_EQ(media->validate(), "不能直接发送 FNBaseMediaObject 类型的多媒体对象");
    auto request = FNSendMessageToFinchRequest::requestWithMessage(messageWithMedia(media));
    EXPECT_EQ(request->validateBeforeSend(), "不能直接发送 FNBaseMediaObject 类型的多媒体对象");

    // A class of the application's own, derived from it, is a subclass.
    struct OwnMedia : FNBaseMediaObject {};
    // Built with make_shared so that the object really is of the derived class. It passes with the
    // same two fields, which shows that the refusal compares the exact class and does not extend
    // to types derived from it.
    auto own = std::make_shared<OwnMedia>();
    own->objectID = "identifier1";
    own->title = "title";
    EXPECT_EQ(own->validate(), std::nullopt);
}

TEST(FNTransferObjectsTest, MessageRulesComeInOrderAndTheTextIsLimitedByItsWeight) {
    // The message holds the text and nothing else, so an empty string shows that the rule for some
    // content asks whether a text is present and not whether it has characters.
    auto text = [](std::string value) {
        return [value] {
            auto message = FNMessageObject::message();
            message->text = value;
            return FNSendMessageToFinchRequest::requestWithMessage(message);
        };
    };
    // In the weights, a character outside ASCII counts 1 per UTF-16 unit and an ASCII one counts
    // half, with the sum of the halves rounded up. 280 letters make 140 and pass; 281 make 140.5,
    // which rounds to 141 and fails. An emoji is two units, so 70 of them reach 140. A text of
    // nothing but blanks is exempt: the 1000 blanks here would otherwise weigh 500.
    checkRules({
        {"no message", [] { return FNSendMessageToFinchRequest::request(); }, "请求中的消息体不能为空"},
        {"empty message", [] { return FNSendMessageToFinchRequest::requestWithMessage(FNMessageObject::message()); },
         "消息中文本内容、图片内容和多媒体内容必须至少有一项不能为空"},
        {"image and media",
         [] {
             // The page and the picture are each valid alone, so what is wrong with this message
             // is the pairing and the text that is too long, and the expected error tells which of
             // the two is found first.
             auto message = messageWithMedia(validWebpage());
             message->imageObject = imageWithBytes(10);
             message->text = repeated("文", 200);  // the pairing is refused before the text is weighed
             return FNSendMessageToFinchRequest::requestWithMessage(message);
         },
         "消息中图片内容和多媒体内容不能共存"},
        {"empty text", text(""), std::nullopt},
        {"only blanks", text(repeated(" \t", 500)), std::nullopt},
        {"280 ASCII letters weigh 140", text(repeated("a", 280)), std::nullopt},
        {"281 ASCII letters weigh 141", text(repeated("a", 281)), "消息文本内容长度必须小于140个汉字"},
        {"140 Chinese characters", text(repeated("文", 140)), std::nullopt},
        {"141 Chinese characters", text(repeated("文", 141)), "消息文本内容长度必须小于140个汉字"},
        {"70 emoji weigh 140", text(repeated("😀", 70)), std::nullopt},
        {"71 emoji weigh 142", text(repeated("😀", 71)), "消息文本内容长度必须小于140个汉字"},
        // 139 + ceil(3 × 0.5) = 141: blanks count with the ASCII letters.
        {"139 Chinese, a blank and two letters", text(repeated("文", 139) + " ab"), "消息文本内容长度必须小于140个汉字"},
        {"139 Chinese and a blank and a letter", text(repeated("文", 139) + " a"), std::nullopt},
        {"text with a valid page", [] {
             auto message = messageWithMedia(validWebpage());
             // Text may go along with media, and it may use its full weight when it does. The
             // exclusion concerns pictures and media.
             message->text = repeated("文", 140);
             return FNSendMessageToFinchRequest::requestWithMessage(message);
         }, std::nullopt},
        {"image of 10485760 bytes",
         [] {
             auto message = FNMessageObject::message();
             // The limit is 10 × 1024 × 1024 = 10485760 bytes and includes that value, as the next
             // case, one byte larger, shows by failing.
             message->imageObject = imageWithBytes(10485760);
             return FNSendMessageToFinchRequest::requestWithMessage(message);
         },
         std::nullopt},
        {"image of 10485761 bytes",
         [] {
             auto message = FNMessageObject::message();
             message->imageObject = imageWithBytes(10485761);
             return FNSendMessageToFinchRequest::requestWithMessage(message);
         },
         "消息的图片内容中，图片数据不能为空并且大小不能超过10M"},
        {"image without data",
         [] {
             auto message = FNMessageObject::message();
             // A picture object without data still counts as content, so the message gets past the
             // rule against empty messages and fails on the picture's own rule instead.
             message->imageObject = FNImageObject::object();
             return FNSendMessageToFinchRequest::requestWithMessage(message);
         },
         "消息的图片内容中，图片数据不能为空并且大小不能超过10M"},
        {"provided message missing", [] { return FNProvideMessageForFinchResponse::response(); },
         "响应中的消息体不能为空"},
        {"provided message too long",
         [] {
             // A message provided as an answer is held to the same rules as a shared one, although
             // it hangs from a response. Only the text for a missing message differs, speaking of
             // the response and not of the request.
             auto message = FNMessageObject::message();
             message->text = repeated("文", 141);
             return FNProvideMessageForFinchResponse::responseWithMessage(message);
         },
         "消息文本内容长度必须小于140个汉字"},
        {"provided message valid", [] {
             return FNProvideMessageForFinchResponse::responseWithMessage(messageWithMedia(validWebpage()));
         }, std::nullopt},
    });
}

TEST(FNTransferObjectsTest, SignInAndPaymentRulesHoldAtTheirLimitsAndFailOnePast) {
    auto authorize = [](Message redirectURI, Message scope) {
        return [redirectURI, scope] {
            auto request = FNAuthorizeRequest::request();
            request->redirectURI = redirectURI;
            request->scope = scope;
            return request;
        };
    };
    // Starts from an answer that passes and lets the case take one field away, so the error names
    // that field and no other.
    auto authorized = [](std::function<void(FNAuthorizeResponse&)> change) {
        return [change] {
            auto response = validAuthorizeResponse();
            change(*response);
            return response;
        };
    };
    const std::string k1024 = "http://a/" + repeated("p", 1015);
    checkRules({
        {"redirect 1024", authorize(k1024, std::nullopt), std::nullopt},
        {"redirect 1025", authorize(k1024 + "p", std::nullopt), "认证请求中的redirectURI不能为空且长度不能大于1K"},
        {"redirect missing", authorize(std::nullopt, "all"), "认证请求中的redirectURI不能为空且长度不能大于1K"},
        {"scope 1024", authorize("http://a/", repeated("s", 1024)), std::nullopt},
        {"scope 1025", authorize("http://a/", repeated("s", 1025)), "认证请求中的scope长度不能大于1K"},
        {"sign-in answer valid", authorized([](FNAuthorizeResponse&) {}), std::nullopt},
        {"sign-in answer without refresh token", authorized([](FNAuthorizeResponse& r) { r.refreshToken.reset(); }),
         std::nullopt},
        {"no userID", authorized([](FNAuthorizeResponse& r) { r.userID.reset(); }), "认证响应中的userID不能为空"},
        {"no accessToken", authorized([](FNAuthorizeResponse& r) { r.accessToken.reset(); }),
         "认证响应中的accessToken不能为空"},
        {"no expirationDate", authorized([](FNAuthorizeResponse& r) { r.expirationDate.reset(); }),
         "认证响应中的expirationDate不能为空"},
        {"no order", [] { return FNPaymentRequest::request(); }, "请求中的订单结构不能为空"},
        {"order without string", [] { return FNPaymentRequest::requestWithOrder(FNOrderObject::order()); },
         "必须传递订单参数串"},
        {"order",
         [] {
             auto order = FNOrderObject::order();
             // An empty order string passes, unlike a missing one: the rule asks whether the
             // string was given and leaves its contents alone.
             order->orderString = "";
             return FNPaymentRequest::requestWithOrder(order);
         },
         std::nullopt},
        {"payment answer", [] { return FNPaymentResponse::response(); }, std::nullopt},
        {"message request of the Finch app", [] { return FNProvideMessageForFinchRequest::request(); }, std::nullopt},
    });
}

TEST(FNTransferObjectsTest, AResponseReportingAFailurePassesWithoutAnyOtherCheck) {
    // -99 and -4 answers are made by the SDK itself with no fields.
    for (int64_t status : {-99, -4, -3, 1}) {
        SCOPED_TRACE(status);
        auto base = FNBaseResponse::response();
        base->statusCode = status;
        // The base response may be neither sent nor received, yet with a nonzero status both
        // checks pass. The status is therefore looked at before the direction, and a positive one
        // such as 1 counts as much as a negative one.
        EXPECT_EQ(base->validateBeforeSend(), std::nullopt);
        EXPECT_EQ(base->validateAfterReceive(), std::nullopt);
        auto authorize = FNAuthorizeResponse::response();
        authorize->statusCode = status;
        // This userInfo cannot be archived and would be refused in a successful object. Passing
        // with it, and with no user, token or date, shows that a reported failure skips the
        // userInfo check as well as the field rules.
        authorize->setUserInfo(Dictionary{{"uid", Value(platform::Uid{3})}});
        EXPECT_EQ(authorize->validateAfterReceive(), std::nullopt);
    }
    // The counterpart with status 0: the same empty answer now fails on its first required field,
    // and trying to send it is refused because of its direction.
    auto authorize = FNAuthorizeResponse::response();
    EXPECT_EQ(authorize->validateAfterReceive(), "认证响应中的userID不能为空");
    EXPECT_EQ(authorize->validateBeforeSend(), "不允许发送此种类型的数据 FNAuthorizeResponse");
}

// A userInfo whose keyed archive is exactly `size` bytes long: one data value
// grown until the archive has that size.
Dictionary userInfoArchivedTo(size_t size) {
    Dictionary info{{"blob", Value(Data())}};
    // Captures info by reference, so each call measures the dictionary as it stands after the
    // latest change.
    auto archivedSize = [&] {
        return platform::KeyedArchiver::archivedDataWithRootObject(platform::Object(Value(info)))->size();
    };
    // The archive adds bytes of its own around the blob, and their number can change as the blob
    // grows, so one correction may miss by a little. A few rounds let it settle, and the check
    // after the loop reports a size that was not reached.
    for (int round = 0; round < 4; ++round) {
        size_t now = archivedSize();
        if (now == size) break;
        size_t blob = info["blob"].asData()->size();
        // Moves the blob by the difference between the target and the present size, in either
        // direction. With a blob of 100, a target of 500 and an archive of 540, the new blob has
        // 100 + 500 - 540 = 60 bytes.
        info["blob"] = Value(Data(blob + size - now, 7));
    }
    EXPECT_EQ(archivedSize(), size);
    return info;
}

TEST(FNTransferObjectsTest, UserInfoMustArchiveToAtMostTenMebibytes) {
    auto request = [] {
        // The redirect address makes the request valid in itself, so an error from
        // validateBeforeSend in the table can come from the userInfo alone.
        auto r = FNAuthorizeRequest::request();
        r->redirectURI = "http://a/";
        return r;
    };
    Value deep = Value(Dictionary{});
    // Each pass wraps the previous value in another array, giving 600 levels around an empty
    // dictionary. The contents are harmless; the depth is what the archive cannot take, and it
    // must come back as an error text.
    for (int i = 0; i < 600; ++i) deep = Value(Value::Array{deep});
    // No userInfo and an empty one both pass. The size limit applies to the archived form, not to
    // the raw data, which is why the two large rows are built to an exact archive length: 10485760
    // bytes pass and one more fails.
    const struct {
        const char* name;
        std::optional<Dictionary> userInfo;
        Message error;
    } cases[] = {
        {"none", std::nullopt, std::nullopt},
        {"empty", Dictionary{}, std::nullopt},
        {"values", Dictionary{{"ShareMessageFrom", Value("tovaranseller")}, {"n", Value(3)}}, std::nullopt},
        {"exactly 10485760 bytes", userInfoArchivedTo(10485760), std::nullopt},
        {"10485761 bytes", userInfoArchivedTo(10485761), "userInfo中的数据序列化后必须小于10M"},
        {"a value that cannot be archived", Dictionary{{"ref", Value(platform::Uid{1})}},
         "userInfo中的数据必须是可序列化的"},
        {"nesting deeper than an archive holds", Dictionary{{"deep", deep}}, "userInfo中的数据必须是可序列化的"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = request();
        r->setUserInfo(c.userInfo);
        EXPECT_EQ(r->validateUserInfo(), c.error);
        EXPECT_EQ(r->validateBeforeSend(), c.error);
    }
    // The userInfo is checked before the object's own rules.
    auto invalid = FNAuthorizeRequest::request();
    // This request breaks two rules, as its redirect address is missing too. validateBeforeSend
    // reports the userInfo, while validate, which does not look at the userInfo, reports the
    // address.
    invalid->setUserInfo(Dictionary{{"ref", Value(platform::Uid{1})}});
    EXPECT_EQ(invalid->validateBeforeSend(), "userInfo中的数据必须是可序列化的");
    EXPECT_EQ(invalid->validate(), "认证请求中的redirectURI不能为空且长度不能大于1K");
}

// --- Responses that answer requests ------------------------------------------------------------

TEST(FNTransferObjectsTest, AResponseAnswersARequestOfItsKindFromTheSameApp) {
    // Builds an app record from a key and a bundle identifier, either of which may be absent.
    // Passing {} for both gives a record with neither, and two such records count as equal.
    auto appRecord = [](Message key, Message bundle) {
        auto app = std::make_shared<FinchSDK3rdApp>();
        app->appKey = key;
        app->bundleID = bundle;
        app->name = "any";  // not compared
        return app;
    };
    // One share request serves many rows. That works because the loop sets its app anew for each
    // row, also when the row has none.
    auto share = FNSendMessageToFinchRequest::request();
    // Two conditions must hold. The response must be of the request's answering class or derived
    // from it, so a base request takes any of the SDK's answers while a share refuses a plain base
    // one. The apps must also match: both absent, or both present with equal key and bundle.
    const struct {
        const char* name;
        std::shared_ptr<FNBaseRequest> request;
        std::shared_ptr<FNBaseResponse> response;
        std::shared_ptr<FinchSDK3rdApp> requestApp;
        std::shared_ptr<FinchSDK3rdApp> responseApp;
        bool answers;
    } cases[] = {
        {"share, no apps", share, FNSendMessageToFinchResponse::response(), nullptr, nullptr, true},
        {"share, sign-in answer", share, FNAuthorizeResponse::response(), nullptr, nullptr, false},
        {"share, base answer", share, FNBaseResponse::response(), nullptr, nullptr, false},
        {"base request, any answer", FNBaseRequest::request(), FNPaymentResponse::response(), nullptr, nullptr, true},
        {"plain web, any answer", FNSDKNormalWebRequest::request(), FNAuthorizeResponse::response(), nullptr, nullptr, true},
        {"sign-in", FNAuthorizeRequest::request(), FNAuthorizeResponse::response(), nullptr, nullptr, true},
        {"payment", FNPaymentRequest::request(), FNPaymentResponse::response(), nullptr, nullptr, true},
        {"payment, share answer", FNPaymentRequest::request(), FNSendMessageToFinchResponse::response(), nullptr,
         nullptr, false},
        {"message", FNProvideMessageForFinchRequest::request(), FNProvideMessageForFinchResponse::response(), nullptr,
         nullptr, true},
        {"equal apps", share, FNSendMessageToFinchResponse::response(), appRecord("k", "b"), appRecord("k", "b"),
         true},
        {"apps without fields", share, FNSendMessageToFinchResponse::response(), appRecord({}, {}), appRecord({}, {}),
         true},
        {"other key", share, FNSendMessageToFinchResponse::response(), appRecord("k", "b"), appRecord("j", "b"),
         false},
        {"other bundle", share, FNSendMessageToFinchResponse::response(), appRecord("k", "b"), appRecord("k", "c"),
         false},
        {"only the request's app", share, FNSendMessageToFinchResponse::response(), appRecord("k", "b"), nullptr,
         false},
        {"only the response's app", share, FNSendMessageToFinchResponse::response(), nullptr, appRecord("k", "b"),
         false},
        {"none", share, nullptr, nullptr, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Assigned even when null. It clears the app left by an earlier row and also the one a
        // plain web request may have been given when it was made.
        c.request->app = c.requestApp;
        // One row has no response at all. There the assignment is skipped, and
        // canAssociateWithResponse itself must answer false for null.
        if (c.response) c.response->app = c.responseApp;
        EXPECT_EQ(c.request->canAssociateWithResponse(c.response), c.answers);
    }
}

// --- Dictionary form ---------------------------------------------------------------------------

std::shared_ptr<FNMessageObject> fullMessage() {
    // Fills in the page's optional fields as well, so that a round trip covers them. There is no
    // picture, because a message may not hold a picture and media together.
    auto page = validWebpage();
    page->description = "描述";
    page->thumbnailData = Data{1, 2, 3};
    page->scheme = "lo4q2j49i6z03r5b22";
    auto message = messageWithMedia(page);
    message->text = "分享";
    return message;
}

struct TransferCase {
    const char* name;
    std::shared_ptr<FNDataTransferObject> object;
    // The exact set is compared, so it must list a key for each field that has a value and none
    // for an empty one. A new stored field needs its key added here.
    std::set<std::string> keys;  // what storeToDictionary writes
};

// Covers twelve transfer classes, from the root to the payment answer. Each call makes new objects
// with new identifiers, so stored dictionaries can be compared with the objects of the same call
// but not across calls.
std::vector<TransferCase> transferCases() {
    std::vector<TransferCase> cases;
    cases.push_back({"FNDataTransferObject", std::make_shared<FNDataTransferObject>(), {"__class"}});
    cases.push_back({"FNBaseRequest", FNBaseRequest::request(), {"__class", "requestID"}});

    auto authorize = FNAuthorizeRequest::request();
    authorize->redirectURI = "https://api.example.com/oauth2/default.html";
    authorize->scope = "all";
    cases.push_back({"FNAuthorizeRequest", authorize, {"__class", "requestID", "redirectURI", "scope"}});

    auto share = FNSendMessageToFinchRequest::requestWithMessage(fullMessage());
    cases.push_back({"FNSendMessageToFinchRequest", share, {"__class", "requestID", "message"}});

    cases.push_back({"FNProvideMessageForFinchRequest", FNProvideMessageForFinchRequest::request(),
                     {"__class", "requestID"}});

    auto order = FNOrderObject::order();
    order->orderString = "partner=1&amount=5";
    cases.push_back({"FNPaymentRequest", FNPaymentRequest::requestWithOrder(order), {"__class", "requestID", "order"}});

    cases.push_back({"FNSDKNormalWebRequest", FNSDKNormalWebRequest::request(), {"__class", "requestID"}});

    auto base = FNBaseResponse::response();
    // This row sets a requestID and so expects that key. The rows for other responses that leave
    // it empty expect the key to be missing, not to hold an empty value.
    base->requestID = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
    base->statusCode = -99;
    cases.push_back({"FNBaseResponse", base, {"__class", "responseID", "requestID", "statusCode"}});

    auto signedIn = validAuthorizeResponse();
    signedIn->refreshToken = "refresh";
    signedIn->requestID = "r1";
    cases.push_back({"FNAuthorizeResponse",
                     signedIn,
                     {"__class", "responseID", "requestID", "statusCode", "userID", "accessToken", "expirationDate",
                      "refreshToken"}});

    auto shared = FNSendMessageToFinchResponse::response();
    // The sign-in inside a share answer is not stored as a nested dictionary. Its fields are
    // written flat into the outer one under keys that begin with "authResponse.", and just four of
    // them: its own responseID and status are left out.
    shared->authResponse = validAuthorizeResponse();
    shared->authResponse->refreshToken = "refresh";
    cases.push_back({"FNSendMessageToFinchResponse",
                     shared,
                     {"__class", "responseID", "statusCode", "authResponse.userID", "authResponse.accessToken",
                      "authResponse.expirationDate", "authResponse.refreshToken"}});

    cases.push_back({"FNProvideMessageForFinchResponse",
                     FNProvideMessageForFinchResponse::responseWithMessage(fullMessage()),
                     {"__class", "responseID", "statusCode", "message"}});

    auto paid = FNPaymentResponse::response();
    paid->payStatusCode = "9000";
    paid->payStatusMessage = "成功";
    // A nonzero status lets validation pass early, but it has no such effect on storing: the
    // payment fields are written along with it.
    paid->statusCode = 7;
    cases.push_back({"FNPaymentResponse", paid,
                     {"__class", "responseID", "statusCode", "payStatusCode", "payStatusMessage"}});
    return cases;
}

std::set<std::string> keysOf(const Dictionary& dictionary) {
    std::set<std::string> keys;
    for (const auto& [key, value] : dictionary) keys.insert(key);
    return keys;
}

TEST(FNTransferObjectsTest, EachTransferClassMapsBackToTheSameClassIdentityAndFields) {
    for (const auto& c : transferCases()) {
        SCOPED_TRACE(c.name);
        Dictionary stored = c.object->dictionary();
        EXPECT_EQ(keysOf(stored), c.keys);
        EXPECT_EQ(stored.at("__class"), Value(c.name));

        auto mapped = FNDataTransferObject::mappedObjectWithDictionary(stored);
        ASSERT_NE(mapped, nullptr);
        // The mapper returns a base pointer, so the class has to be compared at run time. Equal
        // dictionaries alone would not check the type of the object in hand.
        EXPECT_TRUE(sameClass(*mapped, *c.object));
        EXPECT_EQ(mapped->objectID(), c.object->objectID());
        // Storing the mapped object again compares its stored fields at once. A field that is
        // written but not read back would be missing here.
        EXPECT_EQ(mapped->dictionary(), stored);
        // Made with its defaults, then loaded.
        EXPECT_EQ(mapped->sdkVersion, "003013000");
    }
}

TEST(FNTransferObjectsTest, TheStoredValuesHaveTheirKindsAndNestedForms) {
    auto share = FNSendMessageToFinchRequest::requestWithMessage(fullMessage());
    Dictionary stored = share->dictionary();
    const Value& message = stored.at("message");
    EXPECT_EQ(message["__class"], Value("FNMessageObject"));
    EXPECT_EQ(message["text"], Value("分享"));
    // A picture that is not set leaves no entry at all, so a reader does not have to tell an empty
    // value from an absent one.
    EXPECT_EQ(message.find("imageObject"), nullptr);
    const Value& media = message["mediaObject"];
    EXPECT_EQ(media["__class"], Value("FNWebpageObject"));
    EXPECT_EQ(media["webpageUrl"], Value("http://example.com/"));
    EXPECT_EQ(media["thumbnailData"], Value(Data{1, 2, 3}));
    EXPECT_EQ(media["scheme"], Value("lo4q2j49i6z03r5b22"));

    auto response = validAuthorizeResponse();
    Dictionary answered = response->dictionary();
    // The status is written even when it is 0, and as an integer. The kind is checked apart from
    // the value because readers accept other numbers too.
    EXPECT_TRUE(answered.at("statusCode").isInteger());
    EXPECT_EQ(answered.at("statusCode"), Value(0));
    EXPECT_EQ(answered.at("expirationDate"), Value(Date::fromUnixTime(1800000000)));

    auto order = FNOrderObject::order();
    order->orderString = "o";
    EXPECT_EQ(FNPaymentRequest::requestWithOrder(order)->dictionary().at("order"),
              Value(Dictionary{{"orderString", Value("o")}, {"__class", Value("FNOrderObject")}}));
}

TEST(FNTransferObjectsTest, FieldsThatTravelBesideTheDictionaryAreNotCarried) {
    auto auth = FNAuthorizeRequest::request();
    // This factory fills in the sign-in request, the token and the composer flag. With the
    // userInfo and the app set below, five things are present on the object that its dictionary
    // must leave out.
    auto share = FNSendMessageToFinchRequest::requestWithMessage(fullMessage(), auth, "token");
    share->setUserInfo(Dictionary{{"k", Value("v")}});
    share->app = std::make_shared<FinchSDK3rdApp>();
    auto mapped = FNDataTransferObject::mappedObjectOfClassWithDictionary<FNSendMessageToFinchRequest>(
        share->dictionary());
    ASSERT_NE(mapped, nullptr);
    EXPECT_EQ(mapped->requestID, share->requestID);
    EXPECT_EQ(mapped->authRequest, nullptr);
    EXPECT_EQ(mapped->access_token, std::nullopt);
    // Not being stored, the flag falls back to its default of false, although it was true on the
    // object that was written.
    EXPECT_FALSE(mapped->shouldShowComposerIfCannotShareInFNApp);
    EXPECT_EQ(mapped->userInfo(), std::nullopt);
    EXPECT_EQ(mapped->app, nullptr);
    ASSERT_NE(mapped->message, nullptr);
    // The mapped message is a different object, so the two are compared by their dictionary forms
    // and not by pointer.
    EXPECT_EQ(FNMessageObject::dictionaryWithMessage(mapped->message),
              FNMessageObject::dictionaryWithMessage(share->message));

    auto web = FNSDKNormalWebRequest::request();
    web->url = "http://example.com/relationship/followsdk.php";
    auto back = FNDataTransferObject::mappedObjectOfClassWithDictionary<FNSDKNormalWebRequest>(web->dictionary());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->requestID, web->requestID);
    // The address of a web request is not part of its dictionary either: the identity survives the
    // round trip and the address does not.
    EXPECT_EQ(back->url, std::nullopt);
}

TEST(FNTransferObjectsTest, AShareAnswerCarriesItsSignInOnlyWithAUserID) {
    // Holds three of the four flat sign-in keys. The user identifier is the one that decides:
    // without it no sign-in object is made, even though a token is present.
    Dictionary withoutUser{{"__class", Value("FNSendMessageToFinchResponse")},
                           {"responseID", Value("r")},
                           {"authResponse.accessToken", Value("token")},
                           {"authResponse.expirationDate", Value(Date::fromUnixTime(1))},
                           {"authResponse.refreshToken", Value("refresh")}};
    auto mapped = FNDataTransferObject::mappedObjectOfClassWithDictionary<FNSendMessageToFinchResponse>(withoutUser);
    ASSERT_NE(mapped, nullptr);
    EXPECT_EQ(mapped->authResponse, nullptr);
    EXPECT_EQ(mapped->statusCode, 0);

    Dictionary withUser = withoutUser;
    // Adding this one key to an otherwise equal dictionary makes the sign-in appear, together with
    // the three fields that were passed over before.
    withUser["authResponse.userID"] = Value("1001");
    mapped = FNDataTransferObject::mappedObjectOfClassWithDictionary<FNSendMessageToFinchResponse>(withUser);
    ASSERT_NE(mapped, nullptr);
    ASSERT_NE(mapped->authResponse, nullptr);
    EXPECT_EQ(mapped->authResponse->userID, "1001");
    EXPECT_EQ(mapped->authResponse->accessToken, "token");
    EXPECT_EQ(mapped->authResponse->expirationDate, Date::fromUnixTime(1));
    EXPECT_EQ(mapped->authResponse->refreshToken, "refresh");
    EXPECT_EQ(mapped->authResponse->statusCode, 0);

    // A response that already has its sign-in keeps it.
    auto kept = FNSendMessageToFinchResponse::response();
    auto own = FNAuthorizeResponse::response();
    own->userID = "own";
    kept->authResponse = own;
    // Loading neither replaces the sign-in that is already there nor merges into it. The
    // dictionary offers another user and a token, yet the user stays "own" and the token stays
    // empty.
    kept->loadFromDictionary(withUser);
    EXPECT_EQ(kept->authResponse, own);
    EXPECT_EQ(own->userID, "own");
    EXPECT_EQ(own->accessToken, std::nullopt);
}

TEST(FNTransferObjectsTest, ADictionaryNamingNoTransferClassMapsToNothing) {
    // A class name must match a transfer class exactly and be stored as text. Media, message,
    // order and app record names are refused although the SDK has such classes, and so are a
    // prefix and a name with its namespace.
    const struct {
        const char* name;
        Dictionary dictionary;
    } cases[] = {
        {"no class", {{"requestID", Value("r")}}},
        {"class not a text", {{"__class", Value(3)}, {"requestID", Value("r")}}},
        {"class as data", {{"__class", Value(Data{'F', 'N'})}}},
        {"unknown class", {{"__class", Value("NSString")}}},
        {"empty class", {{"__class", Value("")}}},
        {"a media class", {{"__class", Value("FNWebpageObject")}, {"webpageUrl", Value("http://a/")}}},
        {"the message class", {{"__class", Value("FNMessageObject")}, {"text", Value("t")}}},
        {"the order class", {{"__class", Value("FNOrderObject")}, {"orderString", Value("o")}}},
        {"the app record", {{"__class", Value("FinchSDK3rdApp")}}},
        {"a prefix of a class", {{"__class", Value("FNAuthorize")}}},
        {"a class with a namespace", {{"__class", Value("finch::FNAuthorizeRequest")}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FNDataTransferObject::mappedObjectWithDictionary(c.dictionary), nullptr);
    }
    EXPECT_EQ(FNDataTransferObject::mappedObjectWithDictionary({}), nullptr);
}

TEST(FNTransferObjectsTest, AReaderAskingForOneKindGetsNothingForAnother) {
    Dictionary response = FNSendMessageToFinchResponse::response()->dictionary();
    // The design maps any transfer class ...
    EXPECT_NE(FNDataTransferObject::mappedObjectWithDictionary(response), nullptr);
    // ... a reader that asks for a kind keeps only that kind or a subclass.
    EXPECT_EQ(FNDataTransferObject::mappedObjectOfClassWithDictionary<FNBaseRequest>(response), nullptr);
    // The "__class" entry decides which object is made, and the template argument just filters the
    // result. Asking for the base of the stored class succeeds, while asking for a sibling such as
    // the sign-in answer gives null.
    EXPECT_NE(FNDataTransferObject::mappedObjectOfClassWithDictionary<FNBaseResponse>(response), nullptr);
    EXPECT_EQ(FNDataTransferObject::mappedObjectOfClassWithDictionary<FNAuthorizeResponse>(response), nullptr);
    Dictionary request = FNAuthorizeRequest::request()->dictionary();
    EXPECT_NE(FNDataTransferObject::mappedObjectOfClassWithDictionary<FNBaseRequest>(request), nullptr);
    EXPECT_EQ(FNDataTransferObject::mappedObjectOfClassWithDictionary<FNBaseResponse>(request), nullptr);
}

// A value of every kind, for putting the wrong one under a key.
std::vector<Value> valuesOfEveryKind() {
    // One sample for each kind that a stored value may take, with an integer and a fraction for
    // the numbers. A kind missing from this list would go untested as a wrong value.
    return {Value(),
            Value(true),
            Value(int64_t(-3)),
            Value(2.5),
            Value("text"),
            Value(Data{0, 1}),
            Value(Date::fromUnixTime(5)),
            Value(Value::Array{Value("a")}),
            Value(Dictionary{{"__class", Value("FNMessageObject")}}),
            Value(platform::Uid{2})};
}

// Whether two values are of one kind as the readers see it (every number
// is a number; a dictionary may be one of another shape).
bool sameKind(const Value& a, const Value& b) {
    // Numbers must count as one kind here. Otherwise a status replaced by 2.5 would be expected to
    // read as 0, while the reader drops the fraction and gives 2.
    if (a.isNumber() && b.isNumber()) return true;
    return a.type() == b.type();
}

TEST(FNTransferObjectsTest, AValueOfAnotherKindReadsAsAbsentWithoutFailing) {
    for (const auto& c : transferCases()) {
        Dictionary stored = c.object->dictionary();
        for (const auto& [key, original] : stored) {
            // Each stored key of each class is replaced in turn by values of the other kinds. The
            // copy made below keeps it to one wrong key at a time, so a difference can be traced
            // to that key.
            for (const Value& wrong : valuesOfEveryKind()) {
                if (sameKind(wrong, original)) continue;
                SCOPED_TRACE(std::string(c.name) + " " + key + " = " + wrong.description());
                Dictionary changed = stored;
                changed[key] = wrong;
                auto mapped = FNDataTransferObject::mappedObjectWithDictionary(changed);
                // Without a readable class name nothing can be made, so this key is the one whose
                // wrong value costs the whole object.
                if (key == "__class") {
                    EXPECT_EQ(mapped, nullptr);
                    continue;
                }
                ASSERT_NE(mapped, nullptr);
                EXPECT_TRUE(sameClass(*mapped, *c.object));
                // Stored again: the same dictionary without that key (a
                // status reads as 0; without a user id, no sign-in at all).
                Dictionary expected = stored;
                // The status is written whatever its value, so its key remains with the default 0
                // and is not dropped like the others.
                if (key == "statusCode") {
                    expected[key] = Value(0);
                } else if (key == "authResponse.userID") {
                    // Losing the user identifier means that no sign-in is made, so the other flat
                    // keys vanish with it. A wrong token, in contrast, removes just its own key.
                    std::erase_if(expected, [](const auto& entry) { return entry.first.starts_with("authResponse."); });
                } else {
                    // This covers the identifiers too. An object gets a fresh one when it is made,
                    // yet a stored identifier of the wrong kind leaves it with none: the generated
                    // value does not survive loading and must not appear here.
                    expected.erase(key);
                }
                EXPECT_EQ(mapped->dictionary(), expected);
            }
        }
    }
}

TEST(FNTransferObjectsTest, AStatusIsReadAsTheIntegerValueOfANumber) {
    // Fractions are cut towards zero, so -8.9 gives -8 and not -9, and true gives 1. A text is not
    // parsed, so "-99" reads as 0, the same as a null.
    const struct {
        Value stored;
        int64_t status;
    } cases[] = {
        {Value(-99), -99}, {Value(-4.0), -4}, {Value(-8.9), -8}, {Value(true), 1}, {Value("-99"), 0}, {Value(), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.description());
        auto mapped = FNDataTransferObject::mappedObjectOfClassWithDictionary<FNBaseResponse>(
            {{"__class", Value("FNBaseResponse")}, {"statusCode", c.stored}});
        ASSERT_NE(mapped, nullptr);
        EXPECT_EQ(mapped->statusCode, c.status);
    }
}

// --- Message, media and order dictionaries --------------------------------------------------------

TEST(FNTransferObjectsTest, EachMediaClassMapsBackToItself) {
    auto music = FNMusicObject::object();
    music->objectID = "m";
    music->title = "歌";
    music->musicUrl = "http://a/m";
    music->musicLowBandUrl = "http://a/l";
    music->musicStreamUrl = "http://a/s";
    music->musicLowBandStreamUrl = "http://a/ls";
    auto video = FNVideoObject::object();
    video->objectID = "v";
    // The video has no title, which validation would refuse. Mapping does not validate, so
    // incomplete media must still come back as it was; the plain base class below, which cannot be
    // sent, maps as well.
    video->description = "d";
    video->videoUrl = "http://a/v";
    video->videoLowBandUrl = "http://a/l";
    video->videoStreamUrl = "http://a/s";
    video->videoLowBandStreamUrl = "http://a/ls";
    auto base = FNBaseMediaObject::object();
    base->thumbnailData = Data{9};
    const struct {
        const char* name;
        std::shared_ptr<FNBaseMediaObject> media;
        std::set<std::string> keys;
    } cases[] = {
        {"FNWebpageObject", fullMessage()->mediaObject,
         {"__class", "objectID", "title", "description", "thumbnailData", "scheme", "webpageUrl"}},
        {"FNMusicObject", music,
         {"__class", "objectID", "title", "musicUrl", "musicLowBandUrl", "musicStreamUrl", "musicLowBandStreamUrl"}},
        {"FNVideoObject", video,
         {"__class", "objectID", "description", "videoUrl", "videoLowBandUrl", "videoStreamUrl",
          "videoLowBandStreamUrl"}},
        {"FNBaseMediaObject", base, {"__class", "thumbnailData"}},
        {"FNWebpageObject without fields", FNWebpageObject::object(), {"__class"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dictionary stored = FNBaseMediaObject::dictionaryWithMediaObject(c.media);
        EXPECT_EQ(keysOf(stored), c.keys);
        auto mapped = FNBaseMediaObject::mappedMediaObjectWithDictionary(stored);
        ASSERT_NE(mapped, nullptr);
        EXPECT_TRUE(sameClass(*mapped, *c.media));
        EXPECT_EQ(FNBaseMediaObject::dictionaryWithMediaObject(mapped), stored);

        // Wrong kinds read as absent here too.
        for (const auto& [key, original] : stored) {
            // The class entry is left alone, since a wrong value there would stop the object from
            // being made and leave nothing to compare.
            if (key == "__class") continue;
            Dictionary changed = stored;
            // A number is wrong for each remaining field, as these hold texts or data. The
            // identifier is no exception: it reads as absent like the rest.
            changed[key] = Value(42);
            auto loaded = FNBaseMediaObject::mappedMediaObjectWithDictionary(changed);
            ASSERT_NE(loaded, nullptr);
            Dictionary expected = stored;
            expected.erase(key);
            EXPECT_EQ(FNBaseMediaObject::dictionaryWithMediaObject(loaded), expected) << key;
        }
    }
    // No media gives a dictionary without even a class entry, so it cannot be mapped back by
    // mistake.
    EXPECT_TRUE(FNBaseMediaObject::dictionaryWithMediaObject(nullptr).empty());
}

TEST(FNTransferObjectsTest, MessageMediaAndOrderDictionariesResolveOnlyWithinTheirFamily) {
    // Each dictionary goes to all three readers, and at most one may accept it. A message needs
    // its class and some content, so a text of the wrong kind leaves nothing and gives null. An
    // order needs its string. Media needs its class alone, and keys that belong to another family
    // are ignored.
    const struct {
        const char* name;
        Dictionary dictionary;
        bool message, media, order;
    } cases[] = {
        {"message", {{"__class", Value("FNMessageObject")}, {"text", Value("t")}}, true, false, false},
        {"message without contents", {{"__class", Value("FNMessageObject")}}, false, false, false},
        {"message with a wrong-kind text", {{"__class", Value("FNMessageObject")}, {"text", Value(5)}}, false, false,
         false},
        {"message without class", {{"text", Value("t")}}, false, false, false},
        {"media", {{"__class", Value("FNVideoObject")}, {"text", Value("t")}, {"orderString", Value("o")}}, false,
         true, false},
        {"order", {{"__class", Value("FNOrderObject")}, {"orderString", Value("o")}, {"text", Value("t")}}, false,
         false, true},
        {"order without string", {{"__class", Value("FNOrderObject")}}, false, false, false},
        {"order with a wrong-kind string", {{"__class", Value("FNOrderObject")}, {"orderString", Value(1)}}, false,
         false, false},
        {"transfer class",
         {{"__class", Value("FNAuthorizeRequest")}, {"text", Value("t")}, {"orderString", Value("o")}}, false, false,
         false},
        {"unknown class", {{"__class", Value("UIImage")}, {"text", Value("t")}, {"orderString", Value("o")}}, false,
         false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FNMessageObject::messageWithDictionary(c.dictionary) != nullptr, c.message);
        EXPECT_EQ(FNBaseMediaObject::mappedMediaObjectWithDictionary(c.dictionary) != nullptr, c.media);
        EXPECT_EQ(FNOrderObject::orderWithDictionary(c.dictionary) != nullptr, c.order);
    }
}

TEST(FNTransferObjectsTest, AMessageMapsBackWithItsTextPictureAndMedia) {
    auto pictured = FNMessageObject::message();
    pictured->imageObject = imageWithBytes(16);
    pictured->text = "看图";
    Dictionary stored = FNMessageObject::dictionaryWithMessage(pictured);
    EXPECT_EQ(keysOf(stored), (std::set<std::string>{"__class", "text", "imageObject"}));
    // The picture is stored as a small dictionary with its data and, unlike messages, media and
    // orders, no class entry, since just one class can stand there.
    EXPECT_EQ(stored.at("imageObject"), Value(Dictionary{{"imageData", Value(Data(16, 0x5a))}}));
    auto back = FNMessageObject::messageWithDictionary(stored);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->text, "看图");
    ASSERT_NE(back->imageObject, nullptr);
    EXPECT_EQ(back->imageObject->imageData, Data(16, 0x5a));
    EXPECT_EQ(back->mediaObject, nullptr);

    // A picture without data is stored as an empty dictionary and read as none.
    auto empty = FNMessageObject::message();
    empty->imageObject = FNImageObject::object();
    stored = FNMessageObject::dictionaryWithMessage(empty);
    EXPECT_EQ(stored.at("imageObject"), Value(Dictionary{}));
    // The message still maps, although one without contents maps to nothing: the picture's entry
    // is enough to keep it, even if that entry yields no picture.
    back = FNMessageObject::messageWithDictionary(stored);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->imageObject, nullptr);

    // Media of a class outside the family is dropped; the message stays.
    back = FNMessageObject::messageWithDictionary(
        {{"__class", Value("FNMessageObject")},
         {"text", Value("t")},
         {"mediaObject", Value(Dictionary{{"__class", Value("FNAuthorizeRequest")}})}});
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->mediaObject, nullptr);
    EXPECT_EQ(back->text, "t");

    EXPECT_TRUE(FNMessageObject::dictionaryWithMessage(nullptr).empty());
    EXPECT_TRUE(FNMessageObject::dictionaryWithImageObject(nullptr).empty());
    EXPECT_TRUE(FNOrderObject::dictionaryWithOrder(nullptr).empty());
    // An order without a string still writes its class, whereas a null order writes nothing.
    // Neither form can be read back as an order, as the string is required for that.
    EXPECT_EQ(FNOrderObject::dictionaryWithOrder(FNOrderObject::order()),
              (Dictionary{{"__class", Value("FNOrderObject")}}));
}

TEST(FNTransferObjectsTest, AnImageObjectDecodesItsPicture) {
    // The pixels take four bytes each, so 3 × 2 × 4 = 24 in all. Unequal sides make a swap of
    // width and height show in the checks below.
    auto pixels = platform::Image::create(3, 2, std::vector<uint8_t>(3 * 2 * 4, 0xff));
    ASSERT_NE(pixels, nullptr);
    auto png = platform::PNGRepresentation(pixels);
    ASSERT_TRUE(png);
    auto image = FNImageObject::object();
    EXPECT_EQ(image->image(), nullptr);
    image->imageData = *png;
    auto decoded = image->image();
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(decoded->size().width, 3);
    EXPECT_EQ(decoded->size().height, 2);
    // Replacing the data after a successful decode also shows that the picture comes from the
    // present bytes: one kept from the earlier call would be returned here in place of null.
    image->imageData = Data{'n', 'o', 't'};
    EXPECT_EQ(image->image(), nullptr);
}

// --- The running application's record ------------------------------------------------------------

class CurrentAppTest : public ::testing::Test {
protected:
    // Makes the sandbox of an app with this bundle current.
    void install(const platform::AppBundleInfo& info) {
        sandbox = platform::Sandbox::create((dir.path() / "home").string(), (dir.path() / "App.app").string());
        ASSERT_NE(sandbox, nullptr);
        // The bundle is written before the sandbox becomes current, so the application record is
        // not read from a place that is still empty.
        ASSERT_TRUE(platform::Bundle::writeAppBundle(sandbox->bundlePath(), info));
        platform::Sandbox::setCurrent(sandbox);
    }
    // Also runs when an assertion ends a test in the middle of its loop, so the current sandbox
    // does not leak into the tests that follow.
    void TearDown() override { platform::Sandbox::setCurrent(nullptr); }

    // Declared before the sandbox, so it is destroyed after it: the directory object outlives the
    // sandbox whose paths lie in it.
    testsupport::TempDir dir;
    std::shared_ptr<platform::Sandbox> sandbox;
};

TEST_F(CurrentAppTest, TheRecordDescribesTheRunningAppAndItsIcon) {
    // One distinct byte stands for each icon file. The record returns the file's bytes without
    // decoding them, so they need not be pictures and the byte tells which file was chosen.
    const Data first{1}, second{2}, fallback{3};
    const struct {
        const char* name;
        Value::Dictionary extraKeys;
        std::map<std::string, Data> resources;
        std::optional<Data> icon;
    } cases[] = {
        {"second of two listed", {{"CFBundleIconFiles", Value(Value::Array{Value("a.png"), Value("b.png")})}},
         {{"a.png", first}, {"b.png", second}, {"icon.png", fallback}}, second},
        {"the one listed", {{"CFBundleIconFiles", Value(Value::Array{Value("a.png")})}},
         {{"a.png", first}, {"icon.png", fallback}}, first},
        {"listed under the primary icon",
         {{"CFBundleIcons",
           Value(Dictionary{{"CFBundlePrimaryIcon",
                             Value(Dictionary{{"CFBundleIconFiles", Value(Value::Array{Value("a"), Value("b.png")})}})}})}},
         {{"b.png", second}}, second},
        {"listed but missing", {{"CFBundleIconFiles", Value(Value::Array{Value("gone.png")})}},
         {{"Icon.png", fallback}}, fallback},
        {"the fallback names in order", {}, {{"Icon@2x.png", first}, {"icon.png", fallback}}, first},
        {"no icon", {}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::AppBundleInfo info;
        info.identifier = "com.tovaran.seller";
        info.name = "App";
        info.displayName = "微店";
        info.extraKeys = c.extraKeys;
        info.resources = c.resources;
        install(info);
        auto app = FinchSDK3rdApp::currentApp();
        // The bundle has both a name, "App", and a display name, and the record takes the display
        // name.
        EXPECT_EQ(app->name, "微店");
        EXPECT_EQ(app->bundleID, "com.tovaran.seller");
        EXPECT_EQ(app->iconData, c.icon);
        EXPECT_EQ(app->aid, std::nullopt);
        // A plain web request goes with the running app.
        auto web = FNSDKNormalWebRequest::request();
        // The app is taken when the request is made, so the request must be created after install.
        // The pointer is asserted because the next checks read through it.
        ASSERT_NE(web->app, nullptr);
        EXPECT_TRUE(web->app->isEqual(app));
        EXPECT_EQ(web->app->bundleID, "com.tovaran.seller");
        platform::Sandbox::setCurrent(nullptr);
        std::filesystem::remove_all(dir.path() / "App.app");
    }
}

}  // namespace
