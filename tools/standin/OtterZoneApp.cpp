#include "tools/standin/OtterZoneApp.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "platform/core/Crypto.h"
#include "platform/core/KeyedArchive.h"
#include "platform/core/Log.h"
#include "platform/core/Text.h"
#include "platform/device/Device.h"
#include "platform/device/Pasteboard.h"

namespace standin {

using platform::Data;
using platform::KeyedArchiver;
using platform::KeyedUnarchiver;
using platform::Object;
using platform::Pasteboard;
using platform::Value;

namespace {

// Also the third entry of otterZoneLevelSchemes(), so the app's bundle claims it from level 3
// upwards.
constexpr const char* kCommandScheme = "motterzoneopensdkapi";
constexpr const char* kCommandHost = "ozapp";
constexpr const char* kNamedPasteboardType = "ozappDataType";
// Requests going out and answers coming in share this host and the path tells them apart; the
// comparison is exact, spelling and letter case included.
constexpr const char* kV1Host = "kHeonReqContent";
constexpr const char* kV1ReqPath = "/kHeronReqContent";
constexpr const char* kV1RespPath = "/kHeronRespContent";

// --- The app's archive classes --------------------------------------------------------
//
// Registered under names of their own; each archive substitutes the V1 wire
// names (HeronApiReq, HeronApiResp, the message classes) for them.

constexpr const char* kMessageClass = "standin.OtterZoneMessage";
// Serves as the second name when ZoneMessage is registered, and archiveV1Request maps it to its
// own wire name.
constexpr const char* kMessageBaseClass = "standin.OtterZoneMessageBase";  // never registered
constexpr const char* kRequestClass = "standin.OtterZoneRequest";
constexpr const char* kResponseClass = "standin.OtterZoneResponse";

// Carries one V1 message through the archiver; ZoneRequest wraps each element of its list in one
// of these.
class ZoneMessage : public platform::Coding {
public:
    OtterZoneV1Message m;

    void encodeWithCoder(KeyedArchiver& coder) const override {
        coder.encodeInteger(m.nVersion, "nVersion");
        // Unset optionals are left out of the archive instead of being written as empty strings.
        if (m.sName) coder.encodeObject(*m.sName, "sName");
        if (m.sText) coder.encodeObject(*m.sText, "sText");
    }
    // Reads every kind of V1 message: the base fields and a text's "sText";
    // the other kinds' own fields are not looked at.
    static std::shared_ptr<ZoneMessage> createWithCoder(KeyedUnarchiver& coder) {
        auto object = std::make_shared<ZoneMessage>();
        object->m.nVersion = coder.decodeInt64ForKey("nVersion");
        object->m.sName = coder.decodeStringForKey("sName");
        object->m.sText = coder.decodeStringForKey("sText");
        // Errors gather in the coder while the fields are read, so one check at the end is enough,
        // and a failed read drops the whole object rather than returning it half filled.
        return coder.error() ? nullptr : object;
    }
    static bool supportsSecureCoding() { return true; }
};

class ZoneRequest : public platform::Coding {
public:
    OtterZoneV1Request r;

    void encodeWithCoder(KeyedArchiver& coder) const override {
        coder.encodeInteger(r.nMessageType, "nMessageType");
        coder.encodeInteger(r.nPlatform, "nPlatform");
        coder.encodeInteger(r.nSdkVersion, "nSdkVersion");
        coder.encodeInteger(r.nSeq, "nSeq");
        Object::Array items;
        // The archiver takes coding objects, not plain structs, so each message is copied into a
        // wrapper of its own, in list order.
        for (const auto& message : r.arrMessage) {
            auto object = std::make_shared<ZoneMessage>();
            object->m = message;
            items.emplace_back(object);
        }
        // Written even without messages, as an empty array, unlike the optional strings below.
        coder.encodeObject(Object(std::move(items)), "arrMessage");
        if (r.sAppID) coder.encodeObject(*r.sAppID, "sAppID");
        // The archive key is "description", not the field's name; createWithCoder has to use the
        // same one.
        if (r.sDescription) coder.encodeObject(*r.sDescription, "description");
    }
    static std::shared_ptr<ZoneRequest> createWithCoder(KeyedUnarchiver& coder) {
        auto object = std::make_shared<ZoneRequest>();
        object->r.nMessageType = coder.decodeInt64ForKey("nMessageType");
        object->r.nPlatform = coder.decodeInt64ForKey("nPlatform");
        object->r.nSdkVersion = coder.decodeInt64ForKey("nSdkVersion");
        object->r.nSeq = coder.decodeInt64ForKey("nSeq");
        // When nothing comes back for the key the list stays empty, and null elements are skipped,
        // so the result can be shorter than the archived array.
        if (auto messages = coder.decodeArrayOfObjectsOfClassForKey<ZoneMessage>("arrMessage"))
            for (const auto& message : *messages)
                if (message) object->r.arrMessage.push_back(message->m);
        object->r.sAppID = coder.decodeStringForKey("sAppID");
        object->r.sDescription = coder.decodeStringForKey("description");
        return coder.error() ? nullptr : object;
    }
    static bool supportsSecureCoding() { return true; }
};

// The root object of an answer archive; readV1Answer maps the wire name to it.
class ZoneResponse : public platform::Coding {
public:
    OtterZoneV1Answer a;

    void encodeWithCoder(KeyedArchiver&) const override {}  // the app only reads answers
    static std::shared_ptr<ZoneResponse> createWithCoder(KeyedUnarchiver& coder) {
        auto object = std::make_shared<ZoneResponse>();
        object->a.nRetCode = coder.decodeInt64ForKey("nRetCode");
        object->a.sRetMsg = coder.decodeStringForKey("sRetMsg");
        // The request an answer refers to is nested as a full object, which is why reading an
        // answer needs the request and message names mapped too.
        if (auto request = coder.decodeObjectOfClassForKey<ZoneRequest>("objReq")) object->a.objReq = request->r;
        return coder.error() ? nullptr : object;
    }
    static bool supportsSecureCoding() { return true; }
};

void registerClasses() {
    // A function-local static is initialised exactly once, even with several threads arriving
    // together, so each entry point can call this without checking first.
    static const bool once = [] {
        platform::ClassRegistry::registerClass<ZoneMessage>(kMessageClass, kMessageBaseClass);
        platform::ClassRegistry::registerClass<ZoneRequest>(kRequestClass);
        platform::ClassRegistry::registerClass<ZoneResponse>(kResponseClass);
        return true;
    }();
    (void)once;
}

// The V1 wire names of the message classes.
const std::vector<std::string>& v1MessageClassNames() {
    // Allocated and deliberately not freed, so the list stays usable while other statics are
    // destroyed at exit.
    static const auto& names = *new std::vector<std::string>{
        "HeronBaseMessageObj",    "HeronTextMessageObjV1", "HeronImageMessageObjV1",
        "HeronAudioMessageObjV1", "HeronVideoMessageV1",   "HeronImageAndVideoMessageObjV1"};
    return names;
}

// --- URLs --------------------------------------------------------------------------------

struct SplitURL {
    std::string scheme, host, path;
    std::map<std::string, std::string> query;
};

// "scheme://host/path?query", split raw; the query cut at "&", each piece at
// its first "=" (pieces without one skipped, a later key replacing an
// earlier one).
SplitURL splitURL(std::string_view text) {
    SplitURL out;
    size_t colon = text.find("://");
    // Without "://" every field stays empty, so the URL matches neither kind in handleOpenURL and
    // is only recorded.
    if (colon == std::string_view::npos) return out;
    out.scheme = std::string(text.substr(0, colon));
    std::string_view rest = text.substr(colon + 3);
    size_t question = rest.find('?');
    std::string_view query = question == std::string_view::npos ? std::string_view() : rest.substr(question + 1);
    // With no "?" the length is npos and the whole rest is kept; the host below relies on the same
    // when there is no "/".
    rest = rest.substr(0, question);
    size_t slash = rest.find('/');
    out.host = std::string(rest.substr(0, slash));
    if (slash != std::string_view::npos) out.path = std::string(rest.substr(slash));
    // For example "a=1&b&a=2&c=x=y" gives a the value "2" and c the value "x=y", and drops b.
    for (std::string_view piece : platform::split(query, "&")) {
        size_t eq = piece.find('=');
        if (eq == std::string_view::npos) continue;
        out.query.insert_or_assign(std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1)));
    }
    return out;
}

// Falls back to the raw text when the escapes do not decode, so a malformed part is still
// recorded.
std::string decoded(std::string_view part) {
    auto text = platform::percentDecode(part);
    return text ? *text : std::string(part);
}

// The command's dictionary, decoded with property-list classes only.
std::optional<Value::Dictionary> readCommandDictionary(bool general, const std::string& key) {
    auto board = general ? Pasteboard::general() : Pasteboard::pasteboardWithName(key, false);
    if (!board) return std::nullopt;
    // The key plays two roles: on the general pasteboard it is the item type, otherwise it names
    // the board and the item type is fixed.
    auto bytes = board->dataForPasteboardType(general ? key : kNamedPasteboardType);
    if (!bytes) return std::nullopt;
    platform::Error error;
    auto root = KeyedUnarchiver::unarchivedObjectOfClasses(platform::propertyListClasses(), *bytes, &error).toValue();
    if (!root || !root->isDictionary()) {
        platform::logFormat("OtterZoneApp: the command's dictionary does not read: %s",
                            error.localizedDescription().c_str());
        return std::nullopt;
    }
    return *root->asDictionary();
}

void readCommand(OtterZoneReceived& r, const SplitURL& url) {
    // "/<caller scheme>/<pasteboard key>/<command>"
    auto parts = platform::split(url.path, "/");
    // "/app/key/cmd" splits into "", "app", "key" and "cmd", hence four parts with the first
    // empty. A path with fewer or more parts leaves isCommand false and no pasteboard is read.
    if (parts.size() != 4 || !parts[0].empty()) return;
    r.isCommand = true;
    // Parts are decoded only after the split, so an escaped "/" inside one does not add a part.
    r.callerScheme = decoded(parts[1]);
    r.pasteboardKey = decoded(parts[2]);
    r.command = decoded(parts[3]);
    auto general = url.query.find("generalpastboard");
    // Only the exact value "1" selects the general pasteboard; a missing key or any other value
    // means the named one.
    r.generalPasteboard = general != url.query.end() && general->second == "1";
    r.dictionary = readCommandDictionary(r.generalPasteboard, r.pasteboardKey);
}

// Reads the answer the query names from the general pasteboard and takes its
// type away there, as a V1 message is read once.
void readAnswer(OtterZoneReceived& r, const SplitURL& url) {
    // Set before anything is looked up, so an answer whose type or data is missing is still
    // recorded as one, with no answer in it.
    r.isV1Answer = true;
    if (auto it = url.query.find("kPastboardName"); it != url.query.end()) r.pasteboardName = it->second;
    auto type = url.query.find("kPastboardType");
    if (type == url.query.end()) return;
    r.pasteboardType = type->second;
    auto board = Pasteboard::general();
    auto bytes = board->dataForPasteboardType(r.pasteboardType);
    if (!bytes) return;
    auto items = board->items();
    std::vector<Pasteboard::Item> kept;
    // The type is removed from every item and items left empty are dropped: with type T, the items
    // {T, text} and {T} become the single item {text}.
    for (auto& item : items) {
        item.erase(r.pasteboardType);
        if (!item.empty()) kept.push_back(std::move(item));
    }
    board->setItems(kept);
    // Parsed after the removal, from the bytes already fetched, so an archive that does not read
    // is gone from the pasteboard as well.
    r.answer = OtterZoneApp::readV1Answer(*bytes);
}

platform::AppBundleInfo zoneBundleInfo(int32_t level, bool takesV1Answers) {
    platform::AppBundleInfo info;
    info.identifier = kOtterZoneAppBundleIdentifier;
    info.name = "OtterZone";
    std::vector<std::string> schemes;
    const auto& levels = otterZoneLevelSchemes();
    // Level n claims the first n schemes: 2 gives "motterzone" and "motterzoneopensdk", 0 or less
    // gives none, and anything above the list's size gives the whole list.
    for (int32_t i = 0; i < level && i < static_cast<int32_t>(levels.size()); ++i) schemes.push_back(levels[i]);
    if (takesV1Answers) schemes.push_back(kOtterZoneV1AnswerScheme);
    info.urlTypes.push_back({"", std::move(schemes)});
    return info;
}

}  // namespace

// The order is the rule here: a scheme's position decides the level from which the app claims it,
// so inserting one shifts those after it.
const std::vector<std::string>& otterZoneLevelSchemes() {
    static const auto& schemes = *new std::vector<std::string>{
        "motterzone", "motterzoneopensdk", "motterzoneopensdkapi", "motterzoneopensdkapi19", "motterzoneopensdkapiV2"};
    return schemes;
}

OtterZoneApp::OtterZoneApp(int32_t level, bool takesV1Answers)
    : StandInApp(zoneBundleInfo(level, takesV1Answers)), level_(level), takesV1Answers_(takesV1Answers) {
    registerClasses();
}

// Takes the mutex itself, so callers must not be holding it.
platform::AppBundleInfo OtterZoneApp::currentBundleInfo() const {
    std::lock_guard lock(mutex_);
    return zoneBundleInfo(level_, takesV1Answers_);
}

// Launches first, then installs again with the present settings, since these may have changed
// after construction. An app made at level 1 and set to 3 before this call ends up with three
// level schemes.
bool OtterZoneApp::install(platform::Error* error) {
    if (!launch(error)) return false;
    // launch() installed the schemes the app was made with.
    return platform::Device::current()->installApp(currentBundleInfo(), error).has_value();
}

bool OtterZoneApp::uninstall(platform::Error* error) {
    terminate();
    return platform::Device::current()->uninstallApp(kOtterZoneAppBundleIdentifier, error);
}

int32_t OtterZoneApp::level() const {
    std::lock_guard lock(mutex_);
    return level_;
}

bool OtterZoneApp::takesV1Answers() const {
    std::lock_guard lock(mutex_);
    return takesV1Answers_;
}

// While the app is not running this does nothing and reports success; the changed settings take
// effect at the next install().
bool OtterZoneApp::reinstallIfRunning(platform::Error* error) {
    if (!isRunning()) return true;
    return platform::Device::current()->installApp(currentBundleInfo(), error).has_value();
}

// The lock ends before the reinstall because currentBundleInfo() takes it again. The new level is
// kept even when the reinstall fails.
bool OtterZoneApp::setLevel(int32_t level, platform::Error* error) {
    {
        std::lock_guard lock(mutex_);
        level_ = level;
    }
    return reinstallIfRunning(error);
}

bool OtterZoneApp::setTakesV1Answers(bool takes, platform::Error* error) {
    {
        std::lock_guard lock(mutex_);
        takesV1Answers_ = takes;
    }
    return reinstallIfRunning(error);
}

// Derived from the bundle identifier alone, so the type is the same on every call.
std::string OtterZoneApp::v1PasteboardType() {
    return platform::Digest::md5Hex(kOtterZoneAppBundleIdentifier);
}

std::optional<Data> OtterZoneApp::archiveV1Request(const OtterZoneV1Request& request) {
    registerClasses();
    auto root = std::make_shared<ZoneRequest>();
    root->r = request;
    KeyedArchiver archiver;
    // Swaps the registered names for the wire names in this archive only; readV1Answer does the
    // reverse.
    archiver.setClassName("HeronApiReq", kRequestClass);
    archiver.setClassName("HeronTextMessageObjV1", kMessageClass);
    archiver.setClassName("HeronBaseMessageObj", kMessageBaseClass);
    archiver.encodeObject(Object(root), "object");
    return archiver.encodedData();
}

std::optional<OtterZoneV1Answer> OtterZoneApp::readV1Answer(const Data& archive) {
    registerClasses();
    platform::Error error;
    auto unarchiver = KeyedUnarchiver::createForReadingFromData(archive, &error);
    if (!unarchiver) return std::nullopt;
    unarchiver->setClass(kResponseClass, "HeronApiResp");
    unarchiver->setClass(kRequestClass, "HeronApiReq");
    // All the message names lead to one class, which reads just the fields it knows, so an answer
    // quoting any of these kinds can be read.
    for (const auto& name : v1MessageClassNames()) unarchiver->setClass(kMessageClass, name);
    auto response = unarchiver->decodeObjectOfClassForKey<ZoneResponse>("object");
    // A root that is absent without an error also gives none, but only an actual error is logged.
    if (!response || unarchiver->error()) {
        if (unarchiver->error())
            platform::logFormat("OtterZoneApp: an answer does not read: %s",
                                unarchiver->error()->localizedDescription().c_str());
        return std::nullopt;
    }
    return response->a;
}

bool OtterZoneApp::sendV1Request(const OtterZoneV1Request& request, const std::string& scheme) {
    auto data = archiveV1Request(request);
    if (!data) return false;
    const std::string type = v1PasteboardType();
    auto board = Pasteboard::general();
    // The data has to be on the pasteboard before the URL opens, as the URL carries only the
    // board's name and the type under which to find it.
    board->setData(*data, type);
    return openURL(platform::URL::create(scheme + "://" + kV1Host + kV1ReqPath + "?kPastboardName=" + board->name() +
                                         "&kPastboardType=" + type));
}

std::vector<OtterZoneReceived> OtterZoneApp::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

void OtterZoneApp::clearReceived() {
    std::lock_guard lock(mutex_);
    received_.clear();
}

// Returns false only for a null URL; one that is unknown or whose data does not read is still
// recorded and reported as handled.
bool OtterZoneApp::handleOpenURL(const std::shared_ptr<const platform::URL>& url, const std::string& sourceBundleId) {
    if (!url) return false;
    OtterZoneReceived r;
    r.url = url->absoluteString();
    r.sourceApplication = sourceBundleId;
    const SplitURL split = splitURL(r.url);
    r.scheme = split.scheme;
    r.host = split.host;
    if (split.scheme == kCommandScheme && split.host == kCommandHost) {
        readCommand(r, split);
    } else if (split.scheme == kOtterZoneV1AnswerScheme && split.host == kV1Host && split.path == kV1RespPath) {
        readAnswer(r, split);
    }
    // Locked only for the append, so the pasteboard reading above does not hold up threads that
    // query the app.
    std::lock_guard lock(mutex_);
    received_.push_back(std::move(r));
    return true;
}

std::shared_ptr<OtterZoneApp> installOtterZoneApp(int32_t level, bool takesV1Answers, platform::Error* error) {
    auto app = std::make_shared<OtterZoneApp>(level, takesV1Answers);
    if (!app->install(error)) return nullptr;
    return app;
}

}  // namespace standin
