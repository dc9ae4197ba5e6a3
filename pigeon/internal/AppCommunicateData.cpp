/*
 * Converts between typed request or response objects and the flat wire dictionary. Constexpr
 * tables of rows describe which members travel, and small generic functions walk those rows to
 * pack, read and check. Writing starts with initCommonField, which replaces the dictionary, after
 * which the Make methods add their entries. Reading starts in the constructor, which keeps a copy
 * of the dictionary and the command code; the const readers then choose what to build from that
 * code. Media objects go through a second table that maps a type number to functions for one
 * class. The dictionary, the command and fileData are the state both directions share.
 */
#include "pigeon/internal/AppCommunicateData.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "pigeon/internal/PigeonApiUtil.h"
#include "platform/core/Text.h"
#include "platform/graphics/Image.h"

namespace pigeon {

using platform::Data;
using platform::Value;

namespace {

// --- Fields: one table per object type -------------------------------------------
//
// Each object type that travels in the message dictionary has one table of
// {wire key, limit, member}. Packing writes the members that are set under
// their keys, reading fills the members from the keys, and the limit checks of
// packing and of the readers of an app's messages go through the same rows.
// The file bytes (key "fileData") are the exception to where a value lies:
// they travel by the system version (putFileData) and are read from
// AppCommunicateData::fileData.

// What a field's value must meet.
enum class Rule {
    UpToMax,       // nil, or at most max
    OneToMax,      // there, not empty, and at most max
    ImageUpToMax,  // nil, or at most max bytes that decode as an image
};

struct Limit {
    size_t max;  // characters (UTF-16 units) of a text, bytes of data
    // The default lets a row give just a number, as {kPGMaxURLLength} does, and still accept a
    // member that is not set.
    Rule rule = Rule::UpToMax;
};

// For the fields that carry no limit of their own.
constexpr Limit kAnyLength{SIZE_MAX};

// A row names its member by pointer-to-member, and the type of that pointer picks the constructor.
// The other pointer keeps its nullptr initializer, so testing field.text or field.bytes tells the
// two sorts of row apart. A further member type would need its own pointer and constructor, and a
// branch in each function that tests them.
template <class Object>
struct Field {
    using Text = std::optional<std::string> Object::*;
    using Bytes = std::optional<Data> Object::*;

    constexpr Field(const char* key, Limit limit, Text text) : key(key), limit(limit), text(text) {}
    constexpr Field(const char* key, Limit limit, Bytes bytes) : key(key), limit(limit), bytes(bytes) {}

    const char* key;
    Limit limit;
    // Exactly one of the two is set.
    Text text = nullptr;
    Bytes bytes = nullptr;
};

// A media message's own fields; its flat form (PGMediaInternalMessage) has
// the same.
template <class Message>
constexpr Field<Message> kMessageFields[] = {
    {kPGKeyTitle, {kPGMaxTitleLength}, &Message::title},
    {kPGKeyDescription, {kPGMaxDescriptionLength}, &Message::description},
    {kPGKeyThumbData, {kPGMaxThumbDataSize, Rule::ImageUpToMax}, &Message::thumbData},
    {kPGKeyMediaTagName, {kPGMaxMediaTagNameLength}, &Message::mediaTagName},
    {kPGKeyMessageExt, {kPGMaxMessageExtLength}, &Message::messageExt},
    {kPGKeyMessageAction, {kPGMaxMessageActionLength}, &Message::messageAction},
};

// The seven media objects.
constexpr Field<PGImageObject> kImageFields[] = {
    {kPGKeyMediaUrl, {kPGMaxURLLength}, &PGImageObject::imageUrl},
    {kPGKeyFileData, {kPGMaxFileDataSize}, &PGImageObject::imageData},
};
// The low-band and data URLs are checked and packed but do not count as content: a music object
// with just musicLowBandUrl set is refused by carriesContent, since its key is not in
// kContentKeys.
constexpr Field<PGMusicObject> kMusicFields[] = {
    {kPGKeyMediaUrl, {kPGMaxURLLength}, &PGMusicObject::musicUrl},
    {kPGKeyMediaLowBandUrl, {kPGMaxURLLength}, &PGMusicObject::musicLowBandUrl},
    {kPGKeyMediaDataUrl, {kPGMaxURLLength}, &PGMusicObject::musicDataUrl},
    {kPGKeyMediaLowBandDataUrl, {kPGMaxURLLength}, &PGMusicObject::musicLowBandDataUrl},
};
constexpr Field<PGVideoObject> kVideoFields[] = {
    {kPGKeyMediaUrl, {kPGMaxURLLength}, &PGVideoObject::videoUrl},
    {kPGKeyMediaLowBandUrl, {kPGMaxURLLength}, &PGVideoObject::videoLowBandUrl},
};
constexpr Field<PGWebpageObject> kWebpageFields[] = {
    {kPGKeyMediaUrl, {kPGMaxURLLength}, &PGWebpageObject::webpageUrl},
};
constexpr Field<PGFileObject> kFileFields[] = {
    {kPGKeyFileExt, {kPGMaxFileExtLength}, &PGFileObject::fileExtension},
    {kPGKeyFileData, {kPGMaxFileDataSize}, &PGFileObject::fileData},
};
constexpr Field<PGAppExtendObject> kAppExtendFields[] = {
    {kPGKeyMediaUrl, {kPGMaxURLLength}, &PGAppExtendObject::url},
    {kPGKeyExtInfo, {kPGMaxExtInfoLength}, &PGAppExtendObject::extInfo},
    {kPGKeyFileData, {kPGMaxFileDataSize}, &PGAppExtendObject::fileData},
};
constexpr Field<PGEmoticonObject> kEmoticonFields[] = {
    {kPGKeyFileData, {kPGMaxFileDataSize}, &PGEmoticonObject::emoticonData},
};

// The flat media message's object fields: every key a media object may use.
constexpr Field<PGMediaInternalMessage> kInternalObjectFields[] = {
    {kPGKeyMediaUrl, {kPGMaxURLLength}, &PGMediaInternalMessage::mediaUrl},
    {kPGKeyMediaLowBandUrl, {kPGMaxURLLength}, &PGMediaInternalMessage::mediaLowBandUrl},
    {kPGKeyMediaDataUrl, {kPGMaxURLLength}, &PGMediaInternalMessage::mediaDataUrl},
    {kPGKeyMediaLowBandDataUrl, {kPGMaxURLLength}, &PGMediaInternalMessage::mediaLowBandDataUrl},
    {kPGKeyExtInfo, {kPGMaxExtInfoLength}, &PGMediaInternalMessage::extInfo},
    {kPGKeyFileExt, {kPGMaxFileExtLength}, &PGMediaInternalMessage::fileExt},
    {kPGKeyFileData, {kPGMaxFileDataSize}, &PGMediaInternalMessage::fileData},
};

// A text message: its text travels under "title".
struct TextMessage {
    // This wrapper exists so that a lone string can go through the same table functions as the
    // larger objects.
    std::optional<std::string> text;
};
constexpr Field<TextMessage> kTextFields[] = {
    {kPGKeyTitle, {kPGMaxTextLength, Rule::OneToMax}, &TextMessage::text},
};

// A sign-in request (SendAuthReq as sent, PGAuthInternal as read).
template <class Auth>
constexpr Field<Auth> kAuthRequestFields[] = {
    {kPGKeyScope, {kPGMaxScopeLength, Rule::OneToMax}, &Auth::scope},
    {kPGKeyState, {kPGMaxStateLength}, &Auth::state},
};
constexpr Field<SendAuthResp> kAuthRespFields[] = {
    {kPGKeyState, {kPGMaxStateLength}, &SendAuthResp::state},
};

// What Pigeon's requests (GetMessageFromPGReq, ShowMessageFromPGReq,
// LaunchFromPGReq) carry beside their message.
template <class Request>
constexpr Field<Request> kFromPigeonFields[] = {
    {kPGKeyOpenID, kAnyLength, &Request::openID},
    {kPGKeyLanguage, kAnyLength, &Request::lang},
    {kPGKeyCountry, kAnyLength, &Request::country},
};
constexpr Field<SendMessageToPGResp> kSendMessageRespFields[] = {
    {kPGKeyLanguage, kAnyLength, &SendMessageToPGResp::lang},
    {kPGKeyCountry, kAnyLength, &SendMessageToPGResp::country},
};

// --- What the tables drive -------------------------------------------------------

template <class Object>
bool isFileData(const Field<Object>& field) {
    // The bytes test comes first, so a text row never counts. The string_view makes this a
    // comparison of characters instead of pointer addresses.
    return field.bytes && std::string_view(field.key) == kPGKeyFileData;
}

// Tells whether the optional holds a value, not whether that value is empty: an empty string
// counts as set and is packed as an empty entry.
template <class Object>
bool isSet(const Field<Object>& field, const Object& object) {
    return field.text ? (object.*field.text).has_value() : (object.*field.bytes).has_value();
}

// Checks one member against its row. For a OneToMax row with max 10, a missing or empty text
// fails, 10 UTF-16 units pass and 11 fail; under UpToMax the missing and the empty one pass as
// well.
template <class Object>
bool fitsLimit(const Field<Object>& field, const Object& object) {
    const Limit& limit = field.limit;
    // This must come before the dereferences below, which need a member that holds a value.
    if (!isSet(field, object)) return limit.rule != Rule::OneToMax;
    if (field.text) {
        const std::string& text = *(object.*field.text);
        if (limit.rule == Rule::OneToMax && text.empty()) return false;
        // A row with kAnyLength passes here without its text being measured. Otherwise the length
        // is in UTF-16 units, not bytes: "é" is two bytes in UTF-8 but counts as one.
        return limit.max == SIZE_MAX || platform::utf16Length(text) <= limit.max;
    }
    const Data& bytes = *(object.*field.bytes);
    if (limit.rule == Rule::OneToMax && bytes.empty()) return false;
    // The size is tested before the image decode below, so data over the limit is refused without
    // being decoded.
    if (bytes.size() > limit.max) return false;
    return limit.rule != Rule::ImageUpToMax || platform::Image::imageWithData(bytes) != nullptr;
}

// Holds when every row of one table fits, and stops at the first that does not. Fields is deduced
// as an array type, so one function serves tables of different lengths and object types.
template <class Fields, class Object>
bool fitsLimits(const Fields& fields, const Object& object) {
    return std::ranges::all_of(fields, [&](const auto& field) { return fitsLimit(field, object); });
}

// A media object has to carry something: a URL, file bytes or extInfo.
constexpr std::string_view kContentKeys[] = {kPGKeyMediaUrl, kPGKeyFileData, kPGKeyExtInfo};

template <class Fields, class Object>
bool carriesContent(const Fields& fields, const Object& object) {
    // One row is enough, provided its key is in kContentKeys and its member is set. A file object
    // with just fileExtension set therefore fails, while one with fileData set passes.
    return std::ranges::any_of(fields, [&](const auto& field) {
        return std::ranges::find(kContentKeys, std::string_view(field.key)) != std::end(kContentKeys) &&
               isSet(field, object);
    });
}

// Writes the members that are set under their keys (nothing without a
// dictionary), all but the file bytes, which it answers.
template <class Fields, class Object>
std::optional<Data> packFields(const Fields& fields, const Object& object, Value::Dictionary* dictionary) {
    std::optional<Data> fileBytes;
    for (const auto& field : fields) {
        // Tested before the dictionary is, so the bytes are returned even when there is no
        // dictionary. The member is copied as it stands, so nil comes back as nil, just as for a
        // table without a fileData row.
        if (isFileData(field)) {
            fileBytes = object.*field.bytes;
        } else if (!dictionary || !isSet(field, object)) {
            // A member that is not set leaves its key alone instead of writing an empty value, so
            // the reader can tell missing from empty. An entry already under that key stays.
            continue;
        } else if (field.text) {
            (*dictionary)[field.key] = Value(*(object.*field.text));
        } else {
            (*dictionary)[field.key] = Value(*(object.*field.bytes));
        }
    }
    // The caller has to hand these bytes to putFileData; dropping the result loses them without an
    // error. Tables without a fileData row can ignore it.
    return fileBytes;
}

// Where a message is read from: its dictionary and the file bytes that came
// with it. A value of the wrong kind reads as nil.
struct Wire {
    // Both members are references, so a Wire must not outlive the dictionary and the optional it
    // was built from. The methods below build one on the stack and use it before they return. The
    // values text() and bytes() hand out are copies.
    const Value::Dictionary& dictionary;
    const std::optional<Data>& fileData;

    std::optional<std::string> text(const char* key) const {
        auto it = dictionary.find(key);
        if (it == dictionary.end() || !it->second.isString()) return std::nullopt;
        return *it->second.asString();
    }
    std::optional<Data> bytes(const char* key) const {
        auto it = dictionary.find(key);
        if (it == dictionary.end() || !it->second.isData()) return std::nullopt;
        return *it->second.asData();
    }
    // The media object type; nullopt when the key is missing.
    std::optional<uint64_t> objectType() const {
        auto it = dictionary.find(kPGKeyObjectType);
        // A missing key and a type of 0 stay distinct: the first gives nullopt, the second an
        // optional holding 0.
        if (it == dictionary.end()) return std::nullopt;
        // The writers store the type as decimal text, so the kind is not tested for data or string
        // here; the conversion is left to integerValue.
        return uint64_t(it->second.integerValue());
    }
};

// The counterpart of packFields. It assigns every member named in the table, so a missing key
// resets that member to nil, and members outside the table keep their values. File bytes come from
// wire.fileData and not from a dictionary entry, so fileData has to be filled before a reader is
// called. No limits are applied here; readers that need them call fitsLimits afterwards.
template <class Fields, class Object>
void readFields(const Fields& fields, const Wire& wire, Object& object) {
    for (const auto& field : fields) {
        if (field.text)
            object.*field.text = wire.text(field.key);
        else
            object.*field.bytes = isFileData(field) ? wire.fileData : wire.bytes(field.key);
    }
}

// --- Media objects: one entry per object type --------------------------------------

struct MediaKind {
    // The number that stands for this kind on the wire; the second kindOf searches by it, so it
    // must be unique in kMediaKinds.
    uint64_t objectType;
    // Whether the object is of this kind (or a subclass of it).
    bool (*is)(const PGMediaObject& object);
    // Whether an object of this kind carries something and keeps its limits.
    bool (*fits)(const PGMediaObject& object);
    // packFields for an object of this kind.
    std::optional<Data> (*pack)(const PGMediaObject& object, Value::Dictionary* dictionary);
    // Builds a new object of this kind from the wire. It checks neither content nor limits.
    std::shared_ptr<PGMediaObject> (*read)(const Wire& wire);
};

// Builds the entry for one class. The field table is a template argument and not a parameter, so
// the lambdas need no captures and can convert to the plain function pointers of MediaKind.
template <class Object, const auto& fields>
constexpr MediaKind mediaKind(uint64_t objectType) {
    return {
        objectType,
        [](const PGMediaObject& object) { return dynamic_cast<const Object*>(&object) != nullptr; },
        [](const PGMediaObject& object) {
            // The static_cast is valid only for an object that passed the is test of the same
            // entry. MakeLinkObject meets this by taking the entry from kindOf before it calls
            // fits and pack.
            const auto& o = static_cast<const Object&>(object);
            return carriesContent(fields, o) && fitsLimits(fields, o);
        },
        [](const PGMediaObject& object, Value::Dictionary* dictionary) {
            // The file bytes are passed on as the result, so that storing them stays with the
            // caller.
            return packFields(fields, static_cast<const Object&>(object), dictionary);
        },
        [](const Wire& wire) -> std::shared_ptr<PGMediaObject> {
            auto object = Object::object();
            readFields(fields, wire, *object);
            return object;
        },
    };
}

// In this order an object is matched to its kind.
constexpr MediaKind kMediaKinds[] = {
    mediaKind<PGImageObject, kImageFields>(kPGObjectTypeImage),
    mediaKind<PGMusicObject, kMusicFields>(kPGObjectTypeMusic),
    mediaKind<PGVideoObject, kVideoFields>(kPGObjectTypeVideo),
    mediaKind<PGWebpageObject, kWebpageFields>(kPGObjectTypeWebpage),
    mediaKind<PGFileObject, kFileFields>(kPGObjectTypeFile),
    mediaKind<PGAppExtendObject, kAppExtendFields>(kPGObjectTypeAppExtend),
    mediaKind<PGEmoticonObject, kEmoticonFields>(kPGObjectTypeEmoticon),
};

// The kind of the object; nullptr for nil or a foreign object.
const MediaKind* kindOf(const std::shared_ptr<PGMediaObject>& object) {
    if (!object) return nullptr;
    // The test is a dynamic_cast, so an object of a subclass takes the first entry whose class it
    // derives from. If one listed class were ever derived from another, the derived one would have
    // to stand first.
    auto it = std::ranges::find_if(kMediaKinds, [&](const MediaKind& kind) { return kind.is(*object); });
    return it == std::end(kMediaKinds) ? nullptr : &*it;
}

// Finds the kind for a number read from the wire; a number outside the table gives nullptr, which
// mediaMessage turns into no message.
const MediaKind* kindOf(uint64_t objectType) {
    auto it = std::ranges::find(kMediaKinds, objectType, &MediaKind::objectType);
    return it == std::end(kMediaKinds) ? nullptr : &*it;
}

// One of Pigeon's requests with what it carries beside its message.
template <class Request>
std::shared_ptr<Request> fromPigeon(const Wire& wire) {
    // Fills openID, lang and country. The message is left for DataToReq to set, because its source
    // differs by command.
    auto req = std::make_shared<Request>();
    readFields(kFromPigeonFields<Request>, wire, *req);
    return req;
}

}  // namespace

// --- Writing -------------------------------------------------------------------

Value::Dictionary* AppCommunicateData::dictionary() { return propertList_ ? &*propertList_ : nullptr; }

// Does nothing without a dictionary, and a nil value does not erase an entry that is already
// there. Callers can thus pass optional members without testing them, but cannot remove a key this
// way.
void AppCommunicateData::setString(const char* key, const std::optional<std::string>& value) {
    if (value && propertList_) (*propertList_)[key] = Value(*value);
}

void AppCommunicateData::setData(const char* key, const std::optional<Data>& value) {
    if (value && propertList_) (*propertList_)[key] = Value(*value);
}

// The two branches treat nil differently: setData skips it, so the dictionary stays as it was,
// while the plain assignment clears fileData. On newer systems the fileData member is not touched.
void AppCommunicateData::putFileData(const std::optional<Data>& data) {
    if (PigeonApiUtil::isiOS7plus())
        setData(kPGKeyFileData, data);
    else
        fileData = data;
}

// Discards whatever was packed before, so it has to run before the other writing steps. It copies
// returnFromApp, result and conversationAccount as they are now; setting them later does not
// change the dictionary. With the defaults it writes "0" for returnFromApp and "1" for result.
// Numbers are stored as decimal text.
bool AppCommunicateData::initCommonField(uint64_t command) {
    command_ = command;
    // The dictionary has to exist before the calls below, since setString writes nothing without
    // one.
    propertList_ = Value::Dictionary{};
    setString(kPGKeyCommand, std::to_string(command));
    setString(kPGKeyReturnFromApp, std::string(returnFromApp ? "1" : "0"));
    setString(kPGKeyResult, std::to_string(result));
    setString(kPGKeyAccount, conversationAccount);
    setString(kPGKeySDKVersion, std::string(kPGSDKVersion));
    return true;
}

// For a message that consists of the common fields alone.
bool AppCommunicateData::MakeCommand(uint64_t command) { return initCommonField(command); }

// Tries the request classes one after another. Each branch calls initCommonField before packing,
// because that call empties the dictionary. A nil request or an unlisted class falls through to
// false, leaving the earlier command and dictionary in place.
bool AppCommunicateData::ReqToData(const std::shared_ptr<BaseReq>& req,
                                   const std::shared_ptr<PGMediaInternalMessage>& withMediaInternalMessage) {
    if (auto auth = std::dynamic_pointer_cast<SendAuthReq>(req)) {
        initCommonField(kPGCommandAuthRequest);
        return MakeAuthRequest(auth);
    }
    if (auto send = std::dynamic_pointer_cast<SendMessageToPGReq>(req)) {
        // The outcome is held back so that scene and openID are added in one place for both forms;
        // they are written even when the message was refused. The scene comes from the request,
        // not from this object's scene member.
        bool made;
        if (send->bText) {
            initCommonField(kPGCommandTextMessage);
            made = MakeTextMessage(send->text);
        } else {
            initCommonField(kPGCommandMediaMessage);
            made = MakeMediaMessage(send->message);
        }
        setString(kPGKeyScene, std::to_string(send->scene));
        setString(kPGKeyOpenID, send->openID);
        return made;
    }
    if (auto get = std::dynamic_pointer_cast<GetMessageFromPGReq>(req)) {
        initCommonField(kPGCommandGetMessage);
        // These rows have no fileData key, so the result of packFields can be ignored. They have
        // no limits to break either, hence the plain true.
        packFields(kFromPigeonFields<GetMessageFromPGReq>, *get, dictionary());
        return true;
    }
    // Shares its command code with an app's media message; DataToReq recognises it by the
    // PGAppExtendObject inside.
    if (auto show = std::dynamic_pointer_cast<ShowMessageFromPGReq>(req)) {
        initCommonField(kPGCommandMediaMessage);
        // A nil flat message adds nothing here, and the request still goes out with the common
        // fields and Pigeon's own.
        MakeMediaInternalMessage(withMediaInternalMessage);
        packFields(kFromPigeonFields<ShowMessageFromPGReq>, *show, dictionary());
        return true;
    }
    if (auto launch = std::dynamic_pointer_cast<LaunchFromPGReq>(req)) {
        initCommonField(kPGCommandLaunchFromPG);
        MakeMediaInternalMessage(withMediaInternalMessage);
        packFields(kFromPigeonFields<LaunchFromPGReq>, *launch, dictionary());
        return true;
    }
    return false;
}

// Works like ReqToData, for responses. The errCode of the response is not read here: the code that
// travels is the result member, so it must be set before this call, as must returnFromApp.
bool AppCommunicateData::RespToData(const std::shared_ptr<BaseResp>& resp) {
    if (auto auth = std::dynamic_pointer_cast<SendAuthResp>(resp)) {
        initCommonField(kPGCommandAuthReply);
        return MakeAuthResp(auth);
    }
    if (auto get = std::dynamic_pointer_cast<GetMessageFromPGResp>(resp)) {
        // The answer to a get request is itself a text or media message, so it uses the same
        // commands and Make methods as a message an app sends unasked.
        if (get->bText) {
            initCommonField(kPGCommandTextMessage);
            return MakeTextMessage(get->text);
        }
        initCommonField(kPGCommandMediaMessage);
        return MakeMediaMessage(get->message);
    }
    if (std::dynamic_pointer_cast<ShowMessageFromPGResp>(resp)) {
        // Carries no fields of its own; the common fields with the result code are the whole
        // reply.
        initCommonField(kPGCommandShowMessageReply);
        return true;
    }
    if (auto send = std::dynamic_pointer_cast<SendMessageToPGResp>(resp)) {
        initCommonField(kPGCommandSendMessageReply);
        packFields(kSendMessageRespFields, *send, dictionary());
        return true;
    }
    return false;
}

// The limits are checked before anything is packed, so a refused request leaves just the fields
// that were there before. MakeAuthResp and MakeTextMessage keep the same order.
bool AppCommunicateData::MakeAuthRequest(const std::shared_ptr<SendAuthReq>& req) {
    if (!req || !fitsLimits(kAuthRequestFields<SendAuthReq>, *req)) return false;
    packFields(kAuthRequestFields<SendAuthReq>, *req, dictionary());
    return true;
}

bool AppCommunicateData::MakeAuthResp(const std::shared_ptr<SendAuthResp>& resp) {
    if (!resp || !fitsLimits(kAuthRespFields, *resp)) return false;
    packFields(kAuthRespFields, *resp, dictionary());
    return true;
}

bool AppCommunicateData::MakeTextMessage(const std::optional<std::string>& text) {
    const TextMessage message{text};
    if (!fitsLimits(kTextFields, message)) return false;
    packFields(kTextFields, message, dictionary());
    return true;
}

// The message's own fields go in before its object is examined. If MakeLinkObject then refuses,
// the title and the other fields remain in the dictionary although the result is false.
bool AppCommunicateData::MakeMediaMessage(const std::shared_ptr<PGMediaMessage>& message) {
    if (!message || !fitsLimits(kMessageFields<PGMediaMessage>, *message)) return false;
    packFields(kMessageFields<PGMediaMessage>, *message, dictionary());
    return MakeLinkObject(message->mediaObject);
}

// Adds the type number and the object's fields. A PGWebpageObject with webpageUrl set matches its
// entry, passes because mediaUrl is a content key, and writes objectType and mediaUrl; pack then
// returns nil, as that table has no file row.
bool AppCommunicateData::MakeLinkObject(const std::shared_ptr<PGMediaObject>& object) {
    const MediaKind* kind = kindOf(object);
    if (!kind || !kind->fits(*object)) return false;
    setString(kPGKeyObjectType, std::to_string(kind->objectType));
    // Every media object puts its file bytes, nil when it has none: on older
    // systems that clears what fileData held.
    putFileData(kind->pack(*object, dictionary()));
    return true;
}

// Packs the flat form without looking up its type or checking limits; the type number is written
// as it is.
bool AppCommunicateData::MakeMediaInternalMessage(const std::shared_ptr<PGMediaInternalMessage>& message) {
    if (!message) return false;
    // Unlike the other Make methods, this one can be called on its own. When ReqToData calls it,
    // the dictionary already exists and keeps its command.
    if (!propertList_) initCommonField(kPGCommandMediaMessage);
    packFields(kMessageFields<PGMediaInternalMessage>, *message, dictionary());
    setString(kPGKeyObjectType, std::to_string(message->objectType));
    putFileData(packFields(kInternalObjectFields, *message, dictionary()));
    return true;
}

// --- Reading -------------------------------------------------------------------

AppCommunicateData::AppCommunicateData(const Value::Dictionary& propertList) {
    auto command = propertList.find(kPGKeyCommand);
    // Leaves the command at 0 and the dictionary nil, which is how the readers recognise that
    // nothing was read.
    if (command == propertList.end()) return;
    command_ = uint64_t(command->second.integerValue());
    propertList_ = propertList;
    // Must follow the assignment above, since the Wire refers to the member copy. File bytes have
    // not arrived yet at this point; just text() is used here.
    const Wire wire{*propertList_, fileData};
    conversationAccount = wire.text(kPGKeyAccount);
    auto fromApp = propertList.find(kPGKeyReturnFromApp);
    // Absent counts as a reply, so the member's default of false does not survive: missing gives
    // true, "1" gives true and "0" gives false.
    returnFromApp = fromApp == propertList.end() || fromApp->second.stringValue() == "1";
    openID = wire.text(kPGKeyOpenID);
    sdkVer = wire.text(kPGKeySDKVersion);
    lang = wire.text(kPGKeyLanguage);
    country = wire.text(kPGKeyCountry);
    // The branch for a missing key is needed because the member starts at 1, not 0.
    if (auto r = propertList.find(kPGKeyResult); r != propertList.end()) result = r->second.intValue();
    else result = 0;
    if (auto s = propertList.find(kPGKeyScene); s != propertList.end()) scene = s->second.intValue();
}

// Hands an app what Pigeon sent it. Commands other than the three below give nullptr, so a caller
// can try DataToResp on the same object.
std::shared_ptr<BaseReq> AppCommunicateData::DataToReq() const {
    if (!propertList_) return nullptr;
    const Wire wire{*propertList_, fileData};
    switch (command_) {
        case kPGCommandLaunchFromPG: {
            auto req = fromPigeon<LaunchFromPGReq>(wire);
            req->message = mediaMessage();
            return req;
        }
        case kPGCommandGetMessage:
            return fromPigeon<GetMessageFromPGReq>(wire);
        case kPGCommandMediaMessage: {
            auto message = mediaMessage();
            // Other media kinds under this command are not requests to show something, so they
            // give nullptr here; mediaMessage and mediaInternalMessage still read them.
            if (!message || !std::dynamic_pointer_cast<PGAppExtendObject>(message->mediaObject)) return nullptr;
            auto req = fromPigeon<ShowMessageFromPGReq>(wire);
            req->message = message;
            return req;
        }
        default:
            return nullptr;
    }
}

// The error code comes from the result member that the constructor filled, so the first two
// replies need no dictionary access.
std::shared_ptr<BaseResp> AppCommunicateData::DataToResp() const {
    switch (command_) {
        case kPGCommandAuthReply: {
            auto resp = std::make_shared<SendAuthResp>();
            resp->errCode = result;
            return resp;
        }
        case kPGCommandSendMessageReply: {
            auto resp = std::make_shared<SendMessageToPGResp>();
            resp->errCode = result;
            return resp;
        }
        case kPGCommandSendMessageReplyWithLanguage: {
            auto resp = std::make_shared<SendMessageToPGResp>();
            resp->errCode = result;
            // Here lang and country are read as well; keys that are missing leave them nil.
            if (propertList_) readFields(kSendMessageRespFields, Wire{*propertList_, fileData}, *resp);
            return resp;
        }
        default:
            return nullptr;
    }
}

// Reads without checking limits or content, so a message that packing would refuse can still come
// out of here.
std::shared_ptr<PGMediaMessage> AppCommunicateData::mediaMessage() const {
    if (!propertList_) return nullptr;
    const Wire wire{*propertList_, fileData};
    // Handled before the type lookup below, because a launch needs no objectType to be readable.
    if (command_ == kPGCommandLaunchFromPG) {
        // Pigeon's launch carries only the message's ext and action.
        auto message = PGMediaMessage::message();
        message->messageExt = wire.text(kPGKeyMessageExt);
        message->messageAction = wire.text(kPGKeyMessageAction);
        return message;
    }
    if (command_ != kPGCommandMediaMessage) return nullptr;
    auto type = wire.objectType();
    // A missing type and an unlisted one end alike, in a nil kind and no message. For a listed
    // type the kind decides which keys are read and into which class.
    const MediaKind* kind = type ? kindOf(*type) : nullptr;
    if (!kind) return nullptr;
    auto message = PGMediaMessage::message();
    readFields(kMessageFields<PGMediaMessage>, wire, *message);
    message->mediaObject = kind->read(wire);
    return message;
}

std::optional<std::string> AppCommunicateData::textMessage() const {
    if (command_ != kPGCommandTextMessage || !propertList_) return std::nullopt;
    TextMessage message;
    readFields(kTextFields, Wire{*propertList_, fileData}, message);
    // The row is OneToMax, so a missing, empty or overlong title gives nullopt, and a returned
    // text holds at least one character.
    if (!fitsLimits(kTextFields, message)) return std::nullopt;
    return message.text;
}

// Uses the same rows as MakeAuthRequest, instantiated for PGAuthInternal. A missing or empty scope
// gives nullptr, while a missing state is accepted.
std::shared_ptr<PGAuthInternal> AppCommunicateData::authRequest() const {
    if (command_ != kPGCommandAuthRequest || !propertList_) return nullptr;
    auto auth = std::make_shared<PGAuthInternal>();
    readFields(kAuthRequestFields<PGAuthInternal>, Wire{*propertList_, fileData}, *auth);
    if (!fitsLimits(kAuthRequestFields<PGAuthInternal>, *auth)) return nullptr;
    return auth;
}

std::shared_ptr<SendAuthResp> AppCommunicateData::authResp() const {
    if (command_ != kPGCommandAuthRequest || !propertList_) return nullptr;
    auto resp = std::make_shared<SendAuthResp>();
    readFields(kAuthRespFields, Wire{*propertList_, fileData}, *resp);
    if (!fitsLimits(kAuthRespFields, *resp)) return nullptr;
    return resp;
}

// Reads an app's media message into the flat form, so one set of object rows covers every type and
// no class is chosen.
std::shared_ptr<PGMediaInternalMessage> AppCommunicateData::mediaInternalMessage() const {
    if (command_ != kPGCommandMediaMessage || !propertList_) return nullptr;
    const Wire wire{*propertList_, fileData};
    auto type = wire.objectType();
    if (!type) return nullptr;
    auto m = PGMediaInternalMessage::message();
    readFields(kMessageFields<PGMediaInternalMessage>, wire, *m);
    // The number is kept without a lookup in kMediaKinds, so unlike mediaMessage this reader also
    // accepts a type that has no entry there.
    m->objectType = *type;
    readFields(kInternalObjectFields, wire, *m);
    // Content is judged over all object keys together, whatever the type: a message with just a
    // title is refused, one with extInfo set passes this test. File bytes count only if fileData
    // was filled beforehand.
    if (!carriesContent(kInternalObjectFields, *m) || !fitsLimits(kMessageFields<PGMediaInternalMessage>, *m) ||
        !fitsLimits(kInternalObjectFields, *m))
        return nullptr;
    return m;
}

}  // namespace pigeon
