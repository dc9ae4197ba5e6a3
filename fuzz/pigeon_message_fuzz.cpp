// A message another app left on the general pasteboard, as the Pigeon SDK
// reads it: the input is the pasteboard item's bytes, a property list of
// { app id: message } whose entry for the app id "pgfuzz" is read. What reads
// as one of Pigeon's requests or replies is packed again by the SDK's own
// packer, written to the pasteboard and read back: it must read as the same
// object, field for field. The readers of an app's messages (text, sign-in,
// flat media message) must answer only what keeps the limits of the wire
// format, and what they answer packs and reads back the same; a media
// message the packer takes or refuses must keep or break those limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "pigeon/PGApiObject.h"
#include "pigeon/internal/AppCommunicate.h"
#include "pigeon/internal/AppCommunicateData.h"
#include "pigeon/internal/PGMediaInternalMessage.h"
#include "platform/core/Log.h"
#include "platform/core/Text.h"
#include "platform/device/Device.h"
#include "platform/device/Pasteboard.h"
#include "platform/graphics/Image.h"

using namespace pigeon;
using platform::Data;
using platform::Value;

namespace {

constexpr const char* kAppId = "pgfuzz";

void check(bool condition) {
    if (!condition) __builtin_trap();
}

using Text = std::optional<std::string>;
using Bytes = std::optional<Data>;

// --- The limits of the wire format, as the format states them -----------------------

bool textUpTo(const Text& text, size_t max) { return !text || platform::utf16Length(*text) <= max; }
bool textOneTo(const Text& text, size_t max) { return text && !text->empty() && textUpTo(text, max); }
bool bytesUpTo(const Bytes& bytes, size_t max) { return !bytes || bytes->size() <= max; }
bool thumbnail(const Bytes& bytes) {
    return !bytes || (bytes->size() <= 32768 && platform::Image::imageWithData(*bytes) != nullptr);
}

template <class Message>
bool messageKeepsLimits(const Message& m) {
    return textUpTo(m.title, 512) && textUpTo(m.description, 1024) && thumbnail(m.thumbData) &&
           textUpTo(m.mediaTagName, 64) && textUpTo(m.messageExt, 2048) && textUpTo(m.messageAction, 2048);
}

bool internalKeepsLimits(const PGMediaInternalMessage& m) {
    return messageKeepsLimits(m) && textUpTo(m.mediaUrl, 10240) && textUpTo(m.mediaLowBandUrl, 10240) &&
           textUpTo(m.mediaDataUrl, 10240) && textUpTo(m.mediaLowBandDataUrl, 10240) && textUpTo(m.extInfo, 2048) &&
           textUpTo(m.fileExt, 64) && bytesUpTo(m.fileData, 10485760) && (m.mediaUrl || m.fileData || m.extInfo);
}

// Whether a media object carries something and keeps its limits; false for
// nil or an object of no known kind.
bool objectKeepsLimits(const std::shared_ptr<PGMediaObject>& object) {
    auto url = [](const Text& u) { return textUpTo(u, 10240); };
    auto file = [](const Bytes& b) { return bytesUpTo(b, 10485760); };
    if (auto o = std::dynamic_pointer_cast<PGImageObject>(object))
        return (o->imageUrl || o->imageData) && url(o->imageUrl) && file(o->imageData);
    if (auto o = std::dynamic_pointer_cast<PGMusicObject>(object))
        return o->musicUrl && url(o->musicUrl) && url(o->musicLowBandUrl) && url(o->musicDataUrl) &&
               url(o->musicLowBandDataUrl);
    if (auto o = std::dynamic_pointer_cast<PGVideoObject>(object))
        return o->videoUrl && url(o->videoUrl) && url(o->videoLowBandUrl);
    if (auto o = std::dynamic_pointer_cast<PGWebpageObject>(object)) return o->webpageUrl && url(o->webpageUrl);
    if (auto o = std::dynamic_pointer_cast<PGFileObject>(object))
        return o->fileData && textUpTo(o->fileExtension, 64) && file(o->fileData);
    if (auto o = std::dynamic_pointer_cast<PGAppExtendObject>(object))
        return (o->url || o->extInfo || o->fileData) && url(o->url) && textUpTo(o->extInfo, 2048) &&
               file(o->fileData);
    if (auto o = std::dynamic_pointer_cast<PGEmoticonObject>(object)) return o->emoticonData && file(o->emoticonData);
    return false;
}

// --- Equality, field for field ------------------------------------------------------

// Objects of the very same class.
template <class T>
bool sameClass(const T& x, const T& y) {
    return typeid(x) == typeid(y);
}

template <class T>
std::shared_ptr<T> as(const std::shared_ptr<PGMediaObject>& o) {
    return std::dynamic_pointer_cast<T>(o);
}

bool sameObject(const std::shared_ptr<PGMediaObject>& a, const std::shared_ptr<PGMediaObject>& b) {
    if (!a || !b) return !a && !b;
    if (!sameClass(*a, *b)) return false;
    if (auto x = as<PGImageObject>(a)) {
        auto y = as<PGImageObject>(b);
        return x->imageData == y->imageData && x->imageUrl == y->imageUrl;
    }
    if (auto x = as<PGMusicObject>(a)) {
        auto y = as<PGMusicObject>(b);
        return x->musicUrl == y->musicUrl && x->musicLowBandUrl == y->musicLowBandUrl &&
               x->musicDataUrl == y->musicDataUrl && x->musicLowBandDataUrl == y->musicLowBandDataUrl;
    }
    if (auto x = as<PGVideoObject>(a)) {
        auto y = as<PGVideoObject>(b);
        return x->videoUrl == y->videoUrl && x->videoLowBandUrl == y->videoLowBandUrl;
    }
    if (auto x = as<PGWebpageObject>(a)) return x->webpageUrl == as<PGWebpageObject>(b)->webpageUrl;
    if (auto x = as<PGFileObject>(a)) {
        auto y = as<PGFileObject>(b);
        return x->fileExtension == y->fileExtension && x->fileData == y->fileData;
    }
    if (auto x = as<PGAppExtendObject>(a)) {
        auto y = as<PGAppExtendObject>(b);
        return x->url == y->url && x->extInfo == y->extInfo && x->fileData == y->fileData;
    }
    if (auto x = as<PGEmoticonObject>(a)) return x->emoticonData == as<PGEmoticonObject>(b)->emoticonData;
    return false;
}

template <class Message>
bool sameTexts(const Message& a, const Message& b) {
    return a.title == b.title && a.description == b.description && a.thumbData == b.thumbData &&
           a.mediaTagName == b.mediaTagName && a.messageExt == b.messageExt && a.messageAction == b.messageAction;
}

bool sameMessage(const std::shared_ptr<PGMediaMessage>& a, const std::shared_ptr<PGMediaMessage>& b) {
    if (!a || !b) return !a && !b;
    return sameTexts(*a, *b) && sameObject(a->mediaObject, b->mediaObject);
}

bool sameInternal(const PGMediaInternalMessage& a, const PGMediaInternalMessage& b) {
    return sameTexts(a, b) && a.objectType == b.objectType && a.mediaUrl == b.mediaUrl &&
           a.mediaLowBandUrl == b.mediaLowBandUrl && a.mediaDataUrl == b.mediaDataUrl &&
           a.mediaLowBandDataUrl == b.mediaLowBandDataUrl && a.extInfo == b.extInfo && a.fileExt == b.fileExt &&
           a.fileData == b.fileData;
}

// Pigeon's requests carry the same three fields beside their message.
template <class Request>
bool sameFromPigeon(const Request& a, const Request& b) {
    return a.type == b.type && a.openID == b.openID && a.lang == b.lang && a.country == b.country;
}

bool sameRequest(const std::shared_ptr<BaseReq>& a, const std::shared_ptr<BaseReq>& b) {
    if (!a || !b || !sameClass(*a, *b)) return false;
    if (auto x = std::dynamic_pointer_cast<GetMessageFromPGReq>(a))
        return sameFromPigeon(*x, *std::dynamic_pointer_cast<GetMessageFromPGReq>(b));
    if (auto x = std::dynamic_pointer_cast<ShowMessageFromPGReq>(a)) {
        auto y = std::dynamic_pointer_cast<ShowMessageFromPGReq>(b);
        return sameFromPigeon(*x, *y) && sameMessage(x->message, y->message);
    }
    if (auto x = std::dynamic_pointer_cast<LaunchFromPGReq>(a)) {
        auto y = std::dynamic_pointer_cast<LaunchFromPGReq>(b);
        return sameFromPigeon(*x, *y) && sameMessage(x->message, y->message);
    }
    return false;
}

bool sameResponse(const std::shared_ptr<BaseResp>& a, const std::shared_ptr<BaseResp>& b) {
    if (!a || !b || !sameClass(*a, *b)) return false;
    if (a->errCode != b->errCode || a->errStr != b->errStr || a->type != b->type) return false;
    if (auto x = std::dynamic_pointer_cast<SendAuthResp>(a)) {
        auto y = std::dynamic_pointer_cast<SendAuthResp>(b);
        return x->code == y->code && x->state == y->state && x->lang == y->lang && x->country == y->country;
    }
    if (auto x = std::dynamic_pointer_cast<SendMessageToPGResp>(a)) {
        auto y = std::dynamic_pointer_cast<SendMessageToPGResp>(b);
        return x->lang == y->lang && x->country == y->country;
    }
    return false;
}

// The flat form of a media message, for the packer of Pigeon's requests.
std::shared_ptr<PGMediaInternalMessage> flatten(const std::shared_ptr<PGMediaMessage>& message) {
    if (!message) return nullptr;
    auto m = PGMediaInternalMessage::message();
    m->title = message->title;
    m->description = message->description;
    m->thumbData = message->thumbData;
    m->mediaTagName = message->mediaTagName;
    m->messageExt = message->messageExt;
    m->messageAction = message->messageAction;
    const auto& object = message->mediaObject;
    if (auto o = as<PGImageObject>(object)) {
        m->objectType = kPGObjectTypeImage;
        m->mediaUrl = o->imageUrl;
        m->fileData = o->imageData;
    } else if (auto o = as<PGMusicObject>(object)) {
        m->objectType = kPGObjectTypeMusic;
        m->mediaUrl = o->musicUrl;
        m->mediaLowBandUrl = o->musicLowBandUrl;
        m->mediaDataUrl = o->musicDataUrl;
        m->mediaLowBandDataUrl = o->musicLowBandDataUrl;
    } else if (auto o = as<PGVideoObject>(object)) {
        m->objectType = kPGObjectTypeVideo;
        m->mediaUrl = o->videoUrl;
        m->mediaLowBandUrl = o->videoLowBandUrl;
    } else if (auto o = as<PGWebpageObject>(object)) {
        m->objectType = kPGObjectTypeWebpage;
        m->mediaUrl = o->webpageUrl;
    } else if (auto o = as<PGFileObject>(object)) {
        m->objectType = kPGObjectTypeFile;
        m->fileExt = o->fileExtension;
        m->fileData = o->fileData;
    } else if (auto o = as<PGAppExtendObject>(object)) {
        m->objectType = kPGObjectTypeAppExtend;
        m->mediaUrl = o->url;
        m->extInfo = o->extInfo;
        m->fileData = o->fileData;
    } else if (auto o = as<PGEmoticonObject>(object)) {
        m->objectType = kPGObjectTypeEmoticon;
        m->fileData = o->emoticonData;
    }
    return m;
}

// --- The pasteboard ------------------------------------------------------------------

bool holdsNul(const Value& v) {
    if (const auto* s = v.asString()) return s->find('\0') != std::string::npos;
    if (const auto* d = v.asDictionary()) {
        for (const auto& [key, item] : *d)
            if (key.find('\0') != std::string::npos || holdsNul(item)) return true;
    }
    if (const auto* a = v.asArray()) {
        for (const auto& item : *a)
            if (holdsNul(item)) return true;
    }
    return false;
}

// Writes what was packed for the app and reads it back as the SDK does;
// nullptr when the message cannot be written, which only a string holding a
// NUL character (a property list cannot hold one) may cause.
std::shared_ptr<AppCommunicateData> writeAndRead(const std::shared_ptr<AppCommunicateData>& packed) {
    if (!AppCommunicate::setAppCommunicateData(packed, std::string(kAppId))) {
        check(packed->propertList() && holdsNul(Value(*packed->propertList())));
        return nullptr;
    }
    auto read = AppCommunicate::appCommunicateDataForAppID(std::string(kAppId));
    check(read != nullptr);
    // What every message carries.
    check(read->command() == packed->command() && read->conversationAccount == packed->conversationAccount &&
          read->returnFromApp == packed->returnFromApp && read->result == packed->result &&
          read->fileData == (packed->propertList()->count(kPGKeyFileData)
                                 ? std::optional(*packed->propertList()->at(kPGKeyFileData).asData())
                                 : std::nullopt));
    return read;
}

std::shared_ptr<AppCommunicateData> packer(const AppCommunicateData& read) {
    auto packed = std::make_shared<AppCommunicateData>();
    packed->conversationAccount = read.conversationAccount;
    return packed;
}

// --- The round trips -------------------------------------------------------------------

void requestRoundTrip(const AppCommunicateData& read) {
    const auto req = read.DataToReq();
    if (!req) return;
    std::shared_ptr<PGMediaMessage> message;
    if (auto show = std::dynamic_pointer_cast<ShowMessageFromPGReq>(req)) message = show->message;
    if (auto launch = std::dynamic_pointer_cast<LaunchFromPGReq>(req)) message = launch->message;
    auto packed = packer(read);
    check(packed->ReqToData(req, flatten(message)));
    auto again = writeAndRead(packed);
    if (!again) return;
    check(again->openID == req->openID && sameRequest(req, again->DataToReq()));
}

void responseRoundTrip(const AppCommunicateData& read) {
    const auto resp = read.DataToResp();
    if (!resp) return;
    auto packed = packer(read);
    packed->returnFromApp = true;
    packed->result = resp->errCode;
    check(packed->RespToData(resp));
    auto again = writeAndRead(packed);
    if (!again) return;
    // A send-message reply is packed as 2020 with its language, which only a
    // 2010 reply carries into the object; the message holds it all the same.
    auto back = again->DataToResp();
    if (auto send = std::dynamic_pointer_cast<SendMessageToPGResp>(resp)) {
        check(again->lang == send->lang && again->country == send->country);
        if (read.command() == kPGCommandSendMessageReplyWithLanguage) {
            auto withLanguage = std::dynamic_pointer_cast<SendMessageToPGResp>(back);
            check(withLanguage != nullptr);
            withLanguage->lang = again->lang;
            withLanguage->country = again->country;
        }
    }
    check(sameResponse(resp, back));
}

// The readers of an app's messages answer what keeps the limits; packed
// again, it reads back the same.
void appMessageRoundTrips(const AppCommunicateData& read) {
    if (const auto text = read.textMessage()) {
        check(textOneTo(text, 10240));
        auto req = std::make_shared<SendMessageToPGReq>();
        req->bText = true;
        req->text = text;
        auto packed = packer(read);
        check(packed->ReqToData(req));
        if (auto again = writeAndRead(packed)) check(again->textMessage() == text);
    }
    if (const auto auth = read.authRequest()) {
        check(textOneTo(auth->scope, 1024) && textUpTo(auth->state, 1024));
        auto req = std::make_shared<SendAuthReq>();
        req->scope = auth->scope;
        req->state = auth->state;
        auto packed = packer(read);
        check(packed->ReqToData(req));
        if (auto again = writeAndRead(packed)) {
            auto back = again->authRequest();
            check(back && back->scope == auth->scope && back->state == auth->state);
        }
    }
    if (const auto resp = read.authResp()) check(textUpTo(resp->state, 1024));
    if (const auto flat = read.mediaInternalMessage()) {
        check(internalKeepsLimits(*flat));
        auto packed = packer(read);
        check(packed->MakeMediaInternalMessage(flat));
        if (auto again = writeAndRead(packed)) {
            auto back = again->mediaInternalMessage();
            check(back && sameInternal(*flat, *back));
        }
    }
    // A media message as read (no limits apply) is sent on only when it
    // keeps them all.
    if (read.command() == kPGCommandMediaMessage) {
        if (const auto message = read.mediaMessage()) {
            auto req = std::make_shared<SendMessageToPGReq>();
            req->message = message;
            req->openID = read.openID;
            auto packed = packer(read);
            const bool taken = packed->ReqToData(req);
            check(taken == (messageKeepsLimits(*message) && objectKeepsLimits(message->mediaObject)));
            if (!taken) return;
            if (auto again = writeAndRead(packed))
                check(again->openID == read.openID && sameMessage(message, again->mediaMessage()));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    platform::setLogSink([](std::string_view) {});
    // Every pasteboard write is a file written and synced: the harness's
    // device lives in memory where the system has a folder there.
    struct stat folder {};
    if (!std::getenv("TMPDIR") && ::stat("/dev/shm", &folder) == 0 && S_ISDIR(folder.st_mode) &&
        ::access("/dev/shm", W_OK) == 0)
        ::setenv("TMPDIR", "/dev/shm", 0);
    platform::Device::setCurrent(platform::Device::createTemporary());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    platform::Pasteboard::general()->setData(Data(data, data + size), "content");
    const auto read = AppCommunicate::appCommunicateDataForAppID(std::string(kAppId));
    if (!read) return 0;
    // A message without a command is no message.
    check(read->propertList() || (!read->DataToReq() && !read->DataToResp()));
    requestRoundTrip(*read);
    responseRoundTrip(*read);
    appMessageRoundTrips(*read);
    return 0;
}
