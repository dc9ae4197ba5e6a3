/*
 * Packs Pigeon requests and responses into a flat dictionary and rebuilds objects from one.
 * Packing starts in ReqToData or RespToData, which pick a command code by the object's dynamic
 * type, have initCommonField start the dictionary and then call the Make method for the content.
 * Reading starts in the constructor, which keeps the dictionary and copies the common fields into
 * members; the readers then decide by command_ what to build. Both directions share command_,
 * propertList_ and fileData, so the dictionary must exist before content is written or looked up.
 */
#include "pigeon/AppCommunicateData.h"

#include "pigeon/PigeonApiUtil.h"
#include "platform/core/Text.h"
#include "platform/graphics/Image.h"

namespace pigeon {

using platform::Data;
using platform::Value;

namespace {

// Whether an optional text is within max characters (a nil text always is).
bool fits(const std::optional<std::string>& text, size_t max) {
    // The count is in UTF-16 units, so a character above U+FFFF takes two: 256 such emoji fill a
    // title of 512.
    return !text || platform::utf16Length(*text) <= max;
}
// Counts bytes and, like the text overload, lets an absent value pass, so a required field needs a
// presence check of its own.
bool fits(const std::optional<Data>& data, size_t max) { return !data || data->size() <= max; }
// Whether a text is there and has 1 to max characters.
bool fitsNonEmpty(const std::optional<std::string>& text, size_t max) {
    // Presence is tested before the dereference. An empty string is refused here, although fits
    // would accept it.
    return text && !text->empty() && platform::utf16Length(*text) <= max;
}
// Absent data passes because a thumbnail is optional; data that is present must yield an image
// object.
bool decodesAsImage(const std::optional<Data>& data) {
    return !data || platform::Image::imageWithData(*data) != nullptr;
}
// The size test comes first, so a thumbnail above 32768 bytes is refused without being decoded.
bool thumbFits(const std::optional<Data>& thumb) {
    return fits(thumb, kPGMaxThumbDataSize) && decodesAsImage(thumb);
}

// The fields of a media object as the wire carries them.
struct LinkFields {
    // Each kind of object fills its own subset of these; a field left at nullopt gets no key in
    // the dictionary.
    uint64_t objectType = 0;
    std::optional<std::string> mediaUrl, mediaLowBandUrl, mediaDataUrl, mediaLowBandDataUrl, extInfo, fileExt;
    std::optional<Data> fileData;
};

// Flattens a media object by trying the known types in turn and copying their members to shared
// wire names. One name therefore serves several types: mediaUrl holds imageUrl for an image but
// webpageUrl for a page, and objectType tells the reader which it is. A null object fails each
// cast and, like an unknown type, gives nullopt.
std::optional<LinkFields> linkFields(const std::shared_ptr<PGMediaObject>& object) {
    LinkFields f;
    if (auto image = std::dynamic_pointer_cast<PGImageObject>(object)) {
        f.objectType = kPGObjectTypeImage;
        f.mediaUrl = image->imageUrl;
        f.fileData = image->imageData;
    } else if (auto music = std::dynamic_pointer_cast<PGMusicObject>(object)) {
        f.objectType = kPGObjectTypeMusic;
        f.mediaUrl = music->musicUrl;
        f.mediaLowBandUrl = music->musicLowBandUrl;
        f.mediaDataUrl = music->musicDataUrl;
        f.mediaLowBandDataUrl = music->musicLowBandDataUrl;
    } else if (auto video = std::dynamic_pointer_cast<PGVideoObject>(object)) {
        f.objectType = kPGObjectTypeVideo;
        f.mediaUrl = video->videoUrl;
        f.mediaLowBandUrl = video->videoLowBandUrl;
    } else if (auto page = std::dynamic_pointer_cast<PGWebpageObject>(object)) {
        f.objectType = kPGObjectTypeWebpage;
        f.mediaUrl = page->webpageUrl;
    } else if (auto file = std::dynamic_pointer_cast<PGFileObject>(object)) {
        f.objectType = kPGObjectTypeFile;
        f.fileExt = file->fileExtension;
        f.fileData = file->fileData;
    } else if (auto extend = std::dynamic_pointer_cast<PGAppExtendObject>(object)) {
        f.objectType = kPGObjectTypeAppExtend;
        f.mediaUrl = extend->url;
        f.extInfo = extend->extInfo;
        f.fileData = extend->fileData;
    } else if (auto emoticon = std::dynamic_pointer_cast<PGEmoticonObject>(object)) {
        f.objectType = kPGObjectTypeEmoticon;
        f.fileData = emoticon->emoticonData;
    } else {
        return std::nullopt;
    }
    return f;
}

bool linkFieldsFit(const LinkFields& f) {
    // At least one of these three must be set. The low-band and data links and the file extension
    // do not count: a music object with only musicDataUrl is refused.
    if (!f.mediaUrl && !f.fileData && !f.extInfo) return false;
    // Each link is measured by itself, not the four together, and absent fields pass. Limits are
    // inclusive: file data of exactly 10485760 bytes fits, one byte more does not.
    return fits(f.mediaUrl, kPGMaxURLLength) && fits(f.mediaLowBandUrl, kPGMaxURLLength) &&
           fits(f.mediaDataUrl, kPGMaxURLLength) && fits(f.mediaLowBandDataUrl, kPGMaxURLLength) &&
           fits(f.extInfo, kPGMaxExtInfoLength) && fits(f.fileExt, kPGMaxFileExtLength) &&
           fits(f.fileData, kPGMaxFileDataSize);
}

}  // namespace

// --- Writing -------------------------------------------------------------------

void AppCommunicateData::setString(const char* key, const std::optional<std::string>& value) {
    // An absent value writes no key, so string() later gives nullopt for it again, and a value
    // already stored under the key stays. Without a dictionary the write is silently dropped,
    // which is why initCommonField has to run first.
    if (value && propertList_) (*propertList_)[key] = Value(*value);
}

void AppCommunicateData::setData(const char* key, const std::optional<Data>& value) {
    // Follows the rules of setString, but stores a data value, the only kind that data() accepts
    // on reading.
    if (value && propertList_) (*propertList_)[key] = Value(*value);
}

void AppCommunicateData::putFileData(const std::optional<Data>& data) {
    // With nullopt the two branches differ: the newer one just writes no key, while the older one
    // clears bytes left in the member by an earlier message.
    if (PigeonApiUtil::isiOS7plus())
        setData("fileData", data);
    else
        fileData = data;
}

// The parameters hide the members openID, lang and country: the values written are those of the
// request passed in, and the members stay as they are.
void AppCommunicateData::setOpenIDLanguageCountry(const std::optional<std::string>& openID,
                                                  const std::optional<std::string>& lang,
                                                  const std::optional<std::string>& country) {
    setString("openID", openID);
    setString("language", lang);
    setString("country", country);
}

// Copies returnFromApp, result and conversationAccount as they are at this moment, so they must be
// set before the call; later changes to them do not reach the dictionary.
bool AppCommunicateData::initCommonField(uint64_t command) {
    command_ = command;
    // Discards all that an earlier message wrote, so content fields have to be added after this
    // point. The fileData member is not reset.
    propertList_ = Value::Dictionary{};
    // Numbers and flags travel as text: command 1010 becomes "1010" and returnFromApp becomes "1"
    // or "0".
    setString("command", std::to_string(command));
    setString("returnFromApp", std::string(returnFromApp ? "1" : "0"));
    setString("result", std::to_string(result));
    setString("account", conversationAccount);
    setString("sdkver", std::string(kPGSDKVersion));
    return true;
}

// Enough for a message that needs nothing beyond the common fields.
bool AppCommunicateData::MakeCommand(uint64_t command) { return initCommonField(command); }

// Finds the request type by trying casts in turn; a null request fails them all and reaches the
// final false without touching the dictionary. Each branch calls initCommonField before adding
// content, because that call starts a fresh dictionary.
bool AppCommunicateData::ReqToData(const std::shared_ptr<BaseReq>& req,
                                   const std::shared_ptr<PGMediaInternalMessage>& withMediaInternalMessage) {
    if (auto auth = std::dynamic_pointer_cast<SendAuthReq>(req)) {
        initCommonField(kPGCommandAuthRequest);
        return MakeAuthRequest(auth);
    }
    if (auto send = std::dynamic_pointer_cast<SendMessageToPGReq>(req)) {
        bool made;
        // bText alone picks the form: when it is set, message is ignored, and otherwise text is.
        if (send->bText) {
            initCommonField(kPGCommandTextMessage);
            made = MakeTextMessage(send->text);
        } else {
            initCommonField(kPGCommandMediaMessage);
            made = MakeMediaMessage(send->message);
        }
        // The result is held in made because scene and openID follow the content. They are written
        // even if the content was refused, so only the returned value tells whether the dictionary
        // is usable.
        setString("scene", std::to_string(send->scene));
        setString("openID", send->openID);
        return made;
    }
    if (auto get = std::dynamic_pointer_cast<GetMessageFromPGReq>(req)) {
        initCommonField(kPGCommandGetMessage);
        setOpenIDLanguageCountry(get->openID, get->lang, get->country);
        return true;
    }
    if (auto show = std::dynamic_pointer_cast<ShowMessageFromPGReq>(req)) {
        initCommonField(kPGCommandMediaMessage);
        // The content comes from the flat message, not from show->message. A null flat message
        // adds no fields, and the request is still packed with the common ones.
        MakeMediaInternalMessage(withMediaInternalMessage);
        setOpenIDLanguageCountry(show->openID, show->lang, show->country);
        return true;
    }
    if (auto launch = std::dynamic_pointer_cast<LaunchFromPGReq>(req)) {
        initCommonField(kPGCommandLaunchFromPG);
        // The dictionary already carries the launch command, so this call only adds fields and
        // leaves the command at 2040.
        MakeMediaInternalMessage(withMediaInternalMessage);
        setOpenIDLanguageCountry(launch->openID, launch->lang, launch->country);
        return true;
    }
    return false;
}

// The response's errCode is not read here: the "result" key is filled from this object's result
// member by initCommonField. The caller therefore sets result, and returnFromApp for a reply,
// before calling.
bool AppCommunicateData::RespToData(const std::shared_ptr<BaseResp>& resp) {
    if (auto auth = std::dynamic_pointer_cast<SendAuthResp>(resp)) {
        initCommonField(kPGCommandAuthReply);
        return MakeAuthResp(auth);
    }
    if (auto get = std::dynamic_pointer_cast<GetMessageFromPGResp>(resp)) {
        // A reply with content uses the same command codes as a message sent by request, 1020 or
        // 1010, and the same Make methods with their limits.
        if (get->bText) {
            initCommonField(kPGCommandTextMessage);
            return MakeTextMessage(get->text);
        }
        initCommonField(kPGCommandMediaMessage);
        return MakeMediaMessage(get->message);
    }
    if (std::dynamic_pointer_cast<ShowMessageFromPGResp>(resp)) {
        initCommonField(kPGCommandShowMessageReply);
        return true;
    }
    if (auto send = std::dynamic_pointer_cast<SendMessageToPGResp>(resp)) {
        initCommonField(kPGCommandSendMessageReply);
        setString("language", send->lang);
        setString("country", send->country);
        return true;
    }
    return false;
}

bool AppCommunicateData::MakeAuthRequest(const std::shared_ptr<SendAuthReq>& req) {
    // Scope is required, with 1 to 1024 units, while state may be absent. Everything is checked
    // before the first write, so a refusal adds neither key.
    if (!req || !fitsNonEmpty(req->scope, kPGMaxScopeLength) || !fits(req->state, kPGMaxStateLength)) return false;
    setString("scope", req->scope);
    setString("state", req->state);
    return true;
}

bool AppCommunicateData::MakeAuthResp(const std::shared_ptr<SendAuthResp>& resp) {
    if (!resp || !fits(resp->state, kPGMaxStateLength)) return false;
    setString("state", resp->state);
    return true;
}

bool AppCommunicateData::MakeTextMessage(const std::optional<std::string>& text) {
    // Text is required and may not be empty. It travels under "title", the key that textMessage
    // reads back.
    if (!fitsNonEmpty(text, kPGMaxTextLength)) return false;
    setString("title", text);
    return true;
}

bool AppCommunicateData::MakeMediaMessage(const std::shared_ptr<PGMediaMessage>& message) {
    if (!message) return false;
    // The message's own fields are all checked before any is written.
    if (!fits(message->title, kPGMaxTitleLength) || !fits(message->description, kPGMaxDescriptionLength) ||
        !thumbFits(message->thumbData) || !fits(message->mediaTagName, kPGMaxMediaTagNameLength) ||
        !fits(message->messageExt, kPGMaxMessageExtLength) || !fits(message->messageAction, kPGMaxMessageActionLength))
        return false;
    setString("title", message->title);
    setString("description", message->description);
    setData("thumbData", message->thumbData);
    setString("mediaTagName", message->mediaTagName);
    setString("messageExt", message->messageExt);
    setString("messageAction", message->messageAction);
    // The media object is judged last, so when it is refused the title, thumbnail and other fields
    // above are already in the dictionary.
    return MakeLinkObject(message->mediaObject);
}

bool AppCommunicateData::MakeLinkObject(const std::shared_ptr<PGMediaObject>& object) {
    // A null or unknown object gives no fields and is refused here, so a media message cannot be
    // packed without a media object.
    auto fields = linkFields(object);
    if (!fields || !linkFieldsFit(*fields)) return false;
    setString("objectType", std::to_string(fields->objectType));
    setString("mediaUrl", fields->mediaUrl);
    setString("mediaLowBandUrl", fields->mediaLowBandUrl);
    setString("mediaDataUrl", fields->mediaDataUrl);
    setString("mediaLowBandDataUrl", fields->mediaLowBandDataUrl);
    setString("extInfo", fields->extInfo);
    setString("fileExt", fields->fileExt);
    putFileData(fields->fileData);
    return true;
}

// Copies an already flat message key by key and applies no limits; only a null message is refused.
bool AppCommunicateData::MakeMediaInternalMessage(const std::shared_ptr<PGMediaInternalMessage>& message) {
    if (!message) return false;
    // Starts a media message only when called on its own. Doing it every time would wipe the
    // common fields that ReqToData has just written and turn a launch command (2040) into 1010.
    if (!propertList_) initCommonField(kPGCommandMediaMessage);
    setString("title", message->title);
    setString("description", message->description);
    setData("thumbData", message->thumbData);
    setString("mediaTagName", message->mediaTagName);
    setString("messageExt", message->messageExt);
    setString("messageAction", message->messageAction);
    setString("objectType", std::to_string(message->objectType));
    setString("mediaUrl", message->mediaUrl);
    setString("mediaLowBandUrl", message->mediaLowBandUrl);
    setString("mediaDataUrl", message->mediaDataUrl);
    setString("mediaLowBandDataUrl", message->mediaLowBandDataUrl);
    setString("extInfo", message->extInfo);
    setString("fileExt", message->fileExt);
    putFileData(message->fileData);
    return true;
}

// --- Reading -------------------------------------------------------------------

AppCommunicateData::AppCommunicateData(const Value::Dictionary& propertList) {
    auto command = propertList.find("command");
    // The members keep their initial values here, so result stays 1, not the 0 used below for a
    // dictionary that has a command but no result.
    if (command == propertList.end()) return;
    command_ = uint64_t(command->second.integerValue());
    // Must come before the string() calls below, which search the member and not the argument.
    propertList_ = propertList;
    conversationAccount = string("account");
    auto fromApp = propertList.find("returnFromApp");
    // A missing key counts as a reply: absent gives true, "1" gives true and "0" gives false.
    returnFromApp = fromApp == propertList.end() || fromApp->second.stringValue() == "1";
    openID = string("openID");
    sdkVer = string("sdkver");
    lang = string("language");
    country = string("country");
    if (auto r = propertList.find("result"); r != propertList.end()) result = r->second.intValue();
    else result = 0;
    if (auto s = propertList.find("scene"); s != propertList.end()) scene = s->second.intValue();
}

std::optional<std::string> AppCommunicateData::string(const char* key) const {
    if (!propertList_) return std::nullopt;
    auto it = propertList_->find(key);
    // A value of another kind is treated as absent and not converted, so a number stored under
    // "title" reads as nullopt.
    if (it == propertList_->end() || !it->second.isString()) return std::nullopt;
    return *it->second.asString();
}

std::optional<Data> AppCommunicateData::data(const char* key) const {
    if (!propertList_) return std::nullopt;
    auto it = propertList_->find(key);
    // Text stored under a data key likewise reads as absent.
    if (it == propertList_->end() || !it->second.isData()) return std::nullopt;
    return *it->second.asData();
}

std::shared_ptr<BaseReq> AppCommunicateData::DataToReq() const {
    // openID, lang and country come from the members that the constructor filled; packing a
    // request does not set them.
    switch (command_) {
        case kPGCommandLaunchFromPG: {
            auto req = std::make_shared<LaunchFromPGReq>();
            req->openID = openID;
            req->lang = lang;
            req->country = country;
            req->message = mediaMessage();
            return req;
        }
        case kPGCommandGetMessage: {
            auto req = std::make_shared<GetMessageFromPGReq>();
            req->openID = openID;
            req->lang = lang;
            req->country = country;
            return req;
        }
        case kPGCommandMediaMessage: {
            auto message = mediaMessage();
            // Only an app-extend object makes a show request. With "objectType" 7 the request is
            // built; with 2 mediaMessage returns an image message, the cast fails and the result
            // is nullptr.
            if (!message || !std::dynamic_pointer_cast<PGAppExtendObject>(message->mediaObject)) return nullptr;
            auto req = std::make_shared<ShowMessageFromPGReq>();
            req->openID = openID;
            req->message = message;
            req->lang = lang;
            req->country = country;
            return req;
        }
        default:
            return nullptr;
    }
}

std::shared_ptr<BaseResp> AppCommunicateData::DataToResp() const {
    // A reply takes its errCode from result, which is 0 when the dictionary had no "result".
    switch (command_) {
        case kPGCommandAuthReply: {
            auto resp = std::make_shared<SendAuthResp>();
            resp->errCode = result;
            return resp;
        }
        // Under this code lang and country are not handed on, even if the dictionary holds them;
        // the next case does that.
        case kPGCommandSendMessageReply: {
            auto resp = std::make_shared<SendMessageToPGResp>();
            resp->errCode = result;
            return resp;
        }
        case kPGCommandSendMessageReplyWithLanguage: {
            auto resp = std::make_shared<SendMessageToPGResp>();
            resp->errCode = result;
            resp->lang = lang;
            resp->country = country;
            return resp;
        }
        default:
            return nullptr;
    }
}

std::shared_ptr<PGMediaMessage> AppCommunicateData::mediaMessage() const {
    if (!propertList_) return nullptr;
    // A launch carries only the two message texts; its mediaObject is not set here.
    if (command_ == kPGCommandLaunchFromPG) {
        auto message = PGMediaMessage::message();
        message->messageExt = string("messageExt");
        message->messageAction = string("messageAction");
        return message;
    }
    if (command_ != kPGCommandMediaMessage) return nullptr;
    auto type = propertList_->find("objectType");
    // Without a type there is no telling which object the shared keys belong to.
    if (type == propertList_->end()) return nullptr;

    std::shared_ptr<PGMediaObject> object;
    // Reverses linkFields: the type decides which members the shared keys fill. Type 4 with
    // "mediaUrl" and "mediaLowBandUrl" gives a PGVideoObject with videoUrl and videoLowBandUrl. A
    // new object type needs a branch in both places.
    switch (uint64_t(type->second.integerValue())) {
        case kPGObjectTypeImage: {
            auto image = PGImageObject::object();
            image->imageUrl = string("mediaUrl");
            // File bytes come from the fileData member, which the constructor does not fill. It
            // has to be set before this call, or the object has no bytes; the file, app-extend and
            // emoticon cases depend on it too.
            image->imageData = fileData;
            object = image;
            break;
        }
        case kPGObjectTypeMusic: {
            auto music = PGMusicObject::object();
            music->musicUrl = string("mediaUrl");
            music->musicLowBandUrl = string("mediaLowBandUrl");
            music->musicDataUrl = string("mediaDataUrl");
            music->musicLowBandDataUrl = string("mediaLowBandDataUrl");
            object = music;
            break;
        }
        case kPGObjectTypeVideo: {
            auto video = PGVideoObject::object();
            video->videoUrl = string("mediaUrl");
            video->videoLowBandUrl = string("mediaLowBandUrl");
            object = video;
            break;
        }
        case kPGObjectTypeWebpage: {
            auto page = PGWebpageObject::object();
            page->webpageUrl = string("mediaUrl");
            object = page;
            break;
        }
        case kPGObjectTypeFile: {
            auto file = PGFileObject::object();
            file->fileExtension = string("fileExt");
            file->fileData = fileData;
            object = file;
            break;
        }
        case kPGObjectTypeAppExtend: {
            auto extend = PGAppExtendObject::object();
            extend->url = string("mediaUrl");
            extend->extInfo = string("extInfo");
            extend->fileData = fileData;
            object = extend;
            break;
        }
        case kPGObjectTypeEmoticon: {
            auto emoticon = PGEmoticonObject::object();
            emoticon->emoticonData = fileData;
            object = emoticon;
            break;
        }
        default:
            // An unknown type yields no message at all, rather than one without its object.
            return nullptr;
    }
    auto message = PGMediaMessage::message();
    message->title = string("title");
    message->description = string("description");
    message->thumbData = data("thumbData");
    message->mediaTagName = string("mediaTagName");
    message->messageExt = string("messageExt");
    message->messageAction = string("messageAction");
    message->mediaObject = object;
    return message;
}

std::optional<std::string> AppCommunicateData::textMessage() const {
    if (command_ != kPGCommandTextMessage) return std::nullopt;
    auto title = string("title");
    // The separate test for a missing title is needed because fits accepts nullopt.
    if (!title || !fits(title, kPGMaxTextLength)) return std::nullopt;
    return title;
}

std::shared_ptr<PGAuthInternal> AppCommunicateData::authRequest() const {
    if (command_ != kPGCommandAuthRequest) return nullptr;
    auto scope = string("scope");
    auto state = string("state");
    // Applies the same limits as MakeAuthRequest, so a missing or empty scope gives nullptr while
    // a missing state is accepted.
    if (!fitsNonEmpty(scope, kPGMaxScopeLength) || !fits(state, kPGMaxStateLength)) return nullptr;
    auto auth = std::make_shared<PGAuthInternal>();
    auth->scope = scope;
    auth->state = state;
    return auth;
}

std::shared_ptr<SendAuthResp> AppCommunicateData::authResp() const {
    if (command_ != kPGCommandAuthRequest) return nullptr;
    auto state = string("state");
    if (!fits(state, kPGMaxStateLength)) return nullptr;
    auto resp = std::make_shared<SendAuthResp>();
    resp->state = state;
    return resp;
}

// Reads the same dictionary as mediaMessage but keeps it flat, building no media object, and
// enforces the limits that mediaMessage leaves out.
std::shared_ptr<PGMediaInternalMessage> AppCommunicateData::mediaInternalMessage() const {
    if (command_ != kPGCommandMediaMessage || !propertList_) return nullptr;
    auto type = propertList_->find("objectType");
    if (type == propertList_->end()) return nullptr;
    auto m = PGMediaInternalMessage::message();
    m->title = string("title");
    m->description = string("description");
    m->thumbData = data("thumbData");
    m->mediaTagName = string("mediaTagName");
    m->messageExt = string("messageExt");
    m->messageAction = string("messageAction");
    // The type is copied unchecked, so a code unknown to mediaMessage still passes through here.
    m->objectType = uint64_t(type->second.integerValue());
    m->mediaUrl = string("mediaUrl");
    m->mediaLowBandUrl = string("mediaLowBandUrl");
    m->mediaDataUrl = string("mediaDataUrl");
    m->mediaLowBandDataUrl = string("mediaLowBandDataUrl");
    m->extInfo = string("extInfo");
    m->fileExt = string("fileExt");
    m->fileData = fileData;
    // The same minimum content that linkFieldsFit demands when packing.
    if (!m->mediaUrl && !m->fileData && !m->extInfo) return nullptr;
    // Checked after everything is copied; a single field over its limit, or a thumbnail that does
    // not decode, rejects the whole message.
    if (!fits(m->title, kPGMaxTitleLength) || !fits(m->description, kPGMaxDescriptionLength) ||
        !thumbFits(m->thumbData) || !fits(m->mediaTagName, kPGMaxMediaTagNameLength) ||
        !fits(m->messageExt, kPGMaxMessageExtLength) || !fits(m->messageAction, kPGMaxMessageActionLength) ||
        !fits(m->mediaUrl, kPGMaxURLLength) || !fits(m->mediaLowBandUrl, kPGMaxURLLength) ||
        !fits(m->mediaDataUrl, kPGMaxURLLength) || !fits(m->mediaLowBandDataUrl, kPGMaxURLLength) ||
        !fits(m->extInfo, kPGMaxExtInfoLength) || !fits(m->fileExt, kPGMaxFileExtLength) ||
        !fits(m->fileData, kPGMaxFileDataSize))
        return nullptr;
    return m;
}

}  // namespace pigeon
