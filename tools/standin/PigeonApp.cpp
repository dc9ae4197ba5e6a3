/*
 * Plays the receiving end of a message exchange in which a URL announces a message and a
 * pasteboard carries it. handleOpenURL() drives the exchange and fills one PigeonMessage step by
 * step: parseMessageURL() finds the app id and action, readMessage() takes the property list,
 * decode() turns the app id's entry into fields, and writeReply() leaves an answer before a second
 * URL is opened. The pasteboards are chosen once per URL, in olderSystem, so a reply goes out on
 * the branch its request came in on. The mutex guards the mode and the record, not the
 * pasteboards.
 */
#include "tools/standin/PigeonApp.h"

#include <string_view>
#include <utility>

#include "platform/core/Log.h"
#include "platform/core/PropertyList.h"
#include "platform/device/Device.h"
#include "platform/device/Pasteboard.h"
#include "tools/standin/URLScheme.h"

namespace standin {

using platform::Data;
using platform::Pasteboard;
using platform::PropertyList;
using platform::PropertyListFormat;
using platform::Value;

namespace {

constexpr const char* kContentType = "content";
constexpr const char* kDataPasteboardName = "pigeon_data";
constexpr const char* kFilePasteboardName = "pigeon_file";
// Pasteboards are found by exact name, so the spelling "infomation" has to stay as it is.
constexpr const char* kSDKInformationPasteboardName = "pigeon_sdk_infomation";

// PigeonMessage::isText() repeats 1020 as a literal, so a change to the text command has to be
// made there too.
constexpr uint64_t kCommandMediaMessage = 1010;
constexpr uint64_t kCommandTextMessage = 1020;
constexpr uint64_t kCommandSendMessageReply = 2020;

platform::AppBundleInfo pigeonBundleInfo() {
    platform::AppBundleInfo info;
    info.identifier = kPigeonAppBundleIdentifier;
    info.name = "Pigeon";
    info.urlTypes.push_back({"", {"pigeon", "pigeonapp"}});
    return info;
}

// A version value of 6.1 selects the named pasteboards, 7.0 the general one.
bool pigeonOlderSystem() { return !(platform::Device::current()->systemVersionValue() > 6.9); }

// Splits "<scheme>://app/<app id>/<action>/..." into app id and action.
void parseMessageURL(const std::string& text, PigeonMessage& message) {
    size_t start = text.find("://");
    if (start == std::string::npos) return;
    std::string_view rest = std::string_view(text).substr(start + 3);
    if (!rest.starts_with("app/")) return;
    rest.remove_prefix(4);
    size_t end = rest.find_first_of("/?#");
    message.appId = std::string(rest.substr(0, end));
    if (end == std::string_view::npos || rest[end] != '/') return;
    rest.remove_prefix(end + 1);
    message.action = std::string(rest.substr(0, rest.find_first_of("/?#")));
}

// The pasteboard's "content" as a property list. When it held one, it is
// replaced by empty data: every message is read once.
std::optional<Value> takePropertyList(Pasteboard& pasteboard) {
    auto bytes = pasteboard.dataForPasteboardType(kContentType);
    if (!bytes) return std::nullopt;
    auto plist = PropertyList::read(*bytes);
    // Content that doesn't read as a property list is left where it is.
    if (plist) pasteboard.setData(Data(), kContentType);
    return plist;
}

std::optional<std::string> stringAt(const Value::Dictionary& d, const char* key) {
    auto it = d.find(key);
    if (it == d.end()) return std::nullopt;
    // A value of another type counts as missing, just like an absent key.
    if (auto s = it->second.asString()) return *s;
    return std::nullopt;
}

std::optional<Data> dataAt(const Value::Dictionary& d, const char* key) {
    auto it = d.find(key);
    if (it == d.end()) return std::nullopt;
    if (auto bytes = it->second.asData()) return *bytes;
    return std::nullopt;
}

// Leaves fileData alone, because where the file bytes come from depends on the system;
// readMessage() fills it.
void decode(const Value::Dictionary& d, PigeonMessage& m) {
    m.dictionary = d;
    const Value whole(d);
    m.command = whole["command"].unsignedIntegerValue();
    m.scene = whole["scene"].intValue();
    m.result = whole["result"].intValue();
    m.title = stringAt(d, "title");
    m.description = stringAt(d, "description");
    m.thumbData = dataAt(d, "thumbData");
    m.mediaTagName = stringAt(d, "mediaTagName");
    m.messageExt = stringAt(d, "messageExt");
    m.messageAction = stringAt(d, "messageAction");
    // Looked up first so that a message without the key keeps "none" instead of a type 0.
    if (whole.find("objectType")) m.objectType = whole["objectType"].unsignedIntegerValue();
    m.mediaUrl = stringAt(d, "mediaUrl");
    m.mediaLowBandUrl = stringAt(d, "mediaLowBandUrl");
    m.mediaDataUrl = stringAt(d, "mediaDataUrl");
    m.mediaLowBandDataUrl = stringAt(d, "mediaLowBandDataUrl");
    m.extInfo = stringAt(d, "extInfo");
    m.fileExt = stringAt(d, "fileExt");
    m.openID = stringAt(d, "openID");
    m.account = stringAt(d, "account");
    m.sdkVersion = stringAt(d, "sdkver");
    m.scope = stringAt(d, "scope");
    m.state = stringAt(d, "state");
}

// Reads (and takes away) the message for the app id from the pasteboards of
// the system's branch.
void readMessage(PigeonMessage& m) {
    std::optional<Value> all;
    if (m.olderSystem) {
        // Taken whole, before the app id is looked up: the content is gone even when it has no
        // entry for this app.
        if (auto pb = Pasteboard::pasteboardWithName(kDataPasteboardName, false)) all = takePropertyList(*pb);
        if (auto files = Pasteboard::pasteboardWithName(kFilePasteboardName, false)) {
            if (auto bytes = files->dataForPasteboardType(kContentType)) {
                files->setData(Data(), kContentType);
                // Empty data is what an earlier read or a reply leaves behind, so it means no
                // file. The bytes aren't tied to an app id: fileData can be set here while the
                // dictionary stays none.
                if (!bytes->empty()) m.fileData = std::move(*bytes);
            }
        }
    } else {
        all = takePropertyList(*Pasteboard::general());
    }
    // Returning here or below leaves the dictionary none, and handleOpenURL() then sends no reply.
    if (!all) return;
    const Value* entry = all->find(m.appId);
    if (!entry || !entry->isDictionary()) return;
    decode(*entry->asDictionary(), m);
    if (!m.olderSystem) m.fileData = dataAt(*entry->asDictionary(), "fileData");
}

// Leaves the reply for the app id where its request was found.
bool writeReply(const PigeonMessage& m, const Value& reply) {
    if (m.olderSystem) {
        auto pb = Pasteboard::pasteboardWithName(kDataPasteboardName, true);
        auto files = Pasteboard::pasteboardWithName(kFilePasteboardName, true);
        if (!pb || !files) return false;
        pb->setPersistent(true);
        files->setPersistent(true);
        // Other apps' entries written since the request was read stay.
        Value all = takePropertyList(*pb).value_or(Value());
        // Missing content, or a property list with another root, is replaced by an empty
        // dictionary to hold the reply.
        if (!all.isDictionary()) all = Value(Value::Dictionary());
        all.set(m.appId, reply);
        auto bytes = PropertyList::write(all, PropertyListFormat::Binary);
        if (!bytes) return false;
        pb->setData(*bytes, kContentType);
        files->setData(Data(), kContentType);
        return true;
    }
    // Nothing is merged on this branch: the new content holds this one reply and replaces what was
    // there.
    auto bytes = PropertyList::write(Value::dictionary({{m.appId, reply}}), PropertyListFormat::Binary);
    if (!bytes) return false;
    Pasteboard::general()->setData(*bytes, kContentType);
    return true;
}

}  // namespace

PigeonApp::PigeonApp() : StandInApp(pigeonBundleInfo()) {}

void PigeonApp::setMode(Mode mode) {
    std::lock_guard lock(mutex_);
    mode_ = mode;
}

PigeonApp::Mode PigeonApp::mode() const {
    std::lock_guard lock(mutex_);
    return mode_;
}

std::vector<PigeonMessage> PigeonApp::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

void PigeonApp::clearReceived() {
    std::lock_guard lock(mutex_);
    received_.clear();
}

// The version has a pasteboard of its own, which reading messages and writing replies never touch.
bool PigeonApp::publishSDKVersion(const std::string& version) {
    auto pb = Pasteboard::pasteboardWithName(kSDKInformationPasteboardName, true);
    if (!pb) return false;
    pb->setPersistent(true);
    auto bytes = PropertyList::write(Value::dictionary({{"version", version}}), PropertyListFormat::Binary);
    if (!bytes) return false;
    pb->setData(*bytes, kContentType);
    return true;
}

bool PigeonApp::handleOpenURL(const std::shared_ptr<const platform::URL>& url, const std::string& sourceBundleId) {
    if (!url) return false;
    PigeonMessage m;
    m.url = url->absoluteString();
    m.sourceApplication = sourceBundleId;
    m.olderSystem = pigeonOlderSystem();
    parseMessageURL(m.url, m);

    // A "sendresp" message is read and recorded too, but only "sendreq" can lead to an answer
    // below.
    if (!m.appId.empty() && (m.action == "sendreq" || m.action == "sendresp")) readMessage(m);

    const bool sendMessageRequest = m.dictionary && m.action == "sendreq" &&
                                    (m.command == kCommandMediaMessage || m.command == kCommandTextMessage);
    // Copied once, so a setMode() from another thread can't change the result between the check
    // and the reply.
    const Mode mode = this->mode();
    if (sendMessageRequest && mode != Mode::Nothing) {
        // The app id becomes the scheme of the answer URL, so it is checked before a reply is left
        // on the pasteboard.
        if (!isURLScheme(m.appId)) {
            platform::logFormat("PigeonApp: no answer for the app id \"%s\": not a URL scheme", m.appId.c_str());
        } else {
            int32_t result = mode == Mode::Success      ? kResultSuccess
                             : mode == Mode::UserCancel ? kResultUserCancel
                                                        : kResultFailure;
            // Numbers travel as decimal text: a user cancel is sent as "result": "-2".
            Value reply = Value::dictionary({{"command", std::to_string(kCommandSendMessageReply)},
                                             {"returnFromApp", "1"},
                                             {"result", std::to_string(result)},
                                             {"sdkver", kPigeonAppSDKVersion}});
            // The reply has to be in place before the URL opens, since that URL tells the
            // requester to look for it. answeredResult records the written reply and answerOpened
            // the opening, so the first can be set while the second is false.
            if (writeReply(m, reply)) {
                m.answeredResult = result;
                m.answerURL = m.appId + "://platformId=pigeon";
                m.answerOpened = openURL(platform::URL::create(m.answerURL));
            }
        }
    }

    // Locked only now, so code run by openURL() can call received() or setMode() without deadlock;
    // it won't find this message in the record yet.
    std::lock_guard lock(mutex_);
    received_.push_back(std::move(m));
    return true;
}

}  // namespace standin
