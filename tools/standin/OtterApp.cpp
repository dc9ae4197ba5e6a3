/*
 * Receives the URLs a host app opens, splits and decodes them, reads what the host left on
 * pasteboards, and answers shares and sign-ons by opening a URL back in the caller. handleOpenURL
 * drives this: readOtterURL fills the request and marks it as share or sign-on, answerSignOn or
 * the share branch reads the payload and replies, and the finished request is appended to
 * received_. Incoming archives go through ArchiveReader, which needs no registered classes, while
 * outgoing ones use the platform archiver. mutex_ guards the mode, the scripted reply and the
 * record, and is not held while a URL is opened.
 */
#include "tools/standin/OtterApp.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>

#include "platform/core/KeyedArchive.h"
#include "platform/core/Log.h"
#include "platform/core/PropertyList.h"
#include "platform/core/Text.h"
#include "platform/device/Device.h"
#include "platform/device/Pasteboard.h"
#include "tools/standin/URLScheme.h"

namespace standin {

using platform::Data;
using platform::Pasteboard;
using platform::Value;

namespace {

constexpr const char* kAppScheme = "motter";
// Must stay lower case, because readOtterURL lowers the incoming scheme before comparing it with
// this.
constexpr const char* kShareScheme = "motterapi";
constexpr const char* kShareHost = "share";
// Compared exactly, leading slash included, so "/to_fri/" is not a share.
constexpr const char* kSharePath = "/to_fri";
constexpr const char* kAnswerHost = "response_from_otter";

// Query keys whose values are texts sent as Base64 of their UTF-8 bytes.
const std::set<std::string, std::less<>>& base64TextKeys() {
    // Allocated once and never destroyed, so the reference stays valid even while other statics
    // are torn down. Values under keys not listed here are percent-decoded only.
    static const auto& keys = *new std::set<std::string, std::less<>>{
        "file_data", "title", "description", "thirdAppDisplayName", "url", "previewimageUrl", "flashurl",
        "groupTribe_bid", "groupTribe_name", "displayName", "addfriend_remark", "addfriend_displayname"};
    return keys;
}

// --- Keyed archives ---------------------------------------------------------------------

// Reads a keyed archive in the platform archiver's layout into plain values,
// without any registered class: built-in classes become the values they stand
// for (NSNull and nil become null), an object of another class a dictionary
// of its fields with its class name under "$classname". Every reference is
// checked; nesting and the number of objects made are bounded, so shared
// references can't make it expand without end.
class ArchiveReader {
public:
    // The bytes must be a property list whose "$top" has a "root" reference into the "$objects"
    // array. Each call makes its own reader, so the object count starts afresh for every archive,
    // including those nested as bytes inside another.
    static std::optional<Value> root(const Data& bytes) {
        auto archive = platform::PropertyList::read(bytes);
        if (!archive) return std::nullopt;
        const Value* objects = archive->find("$objects");
        const Value* top = archive->find("$top");
        if (!objects || !objects->isArray() || !top || !top->isDictionary()) return std::nullopt;
        const Value* root = top->find("root");
        if (!root || !root->isUid()) return std::nullopt;
        // The reader only refers to the array inside the local archive, so it must not outlive
        // this function; the decoded value is returned by value.
        ArchiveReader reader(*objects->asArray());
        return reader.decode(*root, 0);
    }

private:
    // The root is at depth 0 and each nested reference adds one, which also stops an object that
    // refers to itself. Passing either limit fails the whole archive instead of cutting it short.
    static constexpr int kMaxDepth = 64;
    // Counts decodings, not distinct objects, since a shared object is decoded again at each
    // reference. With arrays that each refer twice to the next level, 16 levels make 65535 objects
    // and pass, while 17 would make 131071 and fail.
    static constexpr size_t kMaxObjects = 100000;

    explicit ArchiveReader(const Value::Array& objects) : objects_(objects) {}

    // The object an entry's field refers to, or the plain value it holds.
    std::optional<Value> decode(const Value& v, int depth) {
        // Numbers, booleans and the like may stand directly in a field; only references are looked
        // up, and only they count towards the limits.
        if (!v.isUid()) return v;
        if (depth > kMaxDepth || ++made_ > kMaxObjects) return std::nullopt;
        const uint64_t index = v.asUid()->value;
        // Entry 0 is the archive format's nil marker. It gives a null value, which is a success;
        // an empty optional means the archive is bad.
        if (index == 0) return Value();  // nil
        if (index >= objects_.size()) return std::nullopt;
        const Value& entry = objects_[index];
        // An entry that is not a dictionary is itself the value, such as a string. A reference to
        // another reference is refused.
        if (!entry.isDictionary()) return entry.isUid() ? std::nullopt : std::optional<Value>(entry);
        // An instance names its class by a second reference, to an entry whose "$classname"
        // decides how the fields are read.
        const Value* classRef = entry.find("$class");
        if (!classRef || !classRef->isUid() || classRef->asUid()->value >= objects_.size()) return std::nullopt;
        const Value* className = objects_[classRef->asUid()->value].find("$classname");
        if (!className || !className->isString()) return std::nullopt;
        return decodeClassed(*className->asString(), *entry.asDictionary(), depth);
    }

    // Decodes every element or fails as a whole: dropping a bad element would shift the rest and
    // pair dictionary keys with the wrong values.
    std::optional<Value::Array> decodeList(const Value* refs, int depth) {
        if (!refs || !refs->isArray()) return std::nullopt;
        Value::Array items;
        for (const Value& ref : *refs->asArray()) {
            auto item = decode(ref, depth + 1);
            if (!item) return std::nullopt;
            items.push_back(std::move(*item));
        }
        return items;
    }

    std::optional<Value> decodeClassed(const std::string& name, const Value::Dictionary& entry, int depth) {
        auto field = [&](const char* key) -> const Value* {
            auto it = entry.find(key);
            return it == entry.end() ? nullptr : &it->second;
        };
        // The text must stand in the field itself; a reference there is not followed and fails the
        // archive.
        if (name == "NSString" || name == "NSMutableString") {
            const Value* text = field("NS.string");
            if (text && text->isString()) return *text;
            return std::nullopt;
        }
        if (name == "NSData" || name == "NSMutableData") {
            const Value* bytes = field("NS.data");
            if (!bytes) bytes = field("NS.bytes");
            if (bytes && bytes->isData()) return *bytes;
            return std::nullopt;
        }
        if (name == "NSArray" || name == "NSMutableArray") {
            auto items = decodeList(field("NS.objects"), depth);
            if (!items) return std::nullopt;
            return Value(std::move(*items));
        }
        if (name == "NSDictionary" || name == "NSMutableDictionary") {
            auto keys = decodeList(field("NS.keys"), depth);
            auto values = decodeList(field("NS.objects"), depth);
            // Keys and values are parallel lists joined by index, so their lengths must agree. A
            // key that is not a string fails the archive, and a repeated key keeps its last value.
            if (!keys || !values || keys->size() != values->size()) return std::nullopt;
            Value::Dictionary d;
            for (size_t i = 0; i < keys->size(); ++i) {
                const std::string* key = (*keys)[i].asString();
                if (!key) return std::nullopt;
                d.insert_or_assign(*key, std::move((*values)[i]));
            }
            return Value(std::move(d));
        }
        if (name == "NSNull") return Value();
        // An object of an app's class: its fields, references decoded.
        Value::Dictionary object;
        for (const auto& [key, value] : entry) {
            if (key == "$class") continue;
            auto decoded = decode(value, depth + 1);
            if (!decoded) return std::nullopt;
            // Keys starting with "$" were stored with one more "$".
            object.insert_or_assign(key.starts_with("$$") ? key.substr(1) : key, std::move(*decoded));
        }
        // Set last so that the class name wins over a field that was itself called "$classname"
        // and has just been unescaped to that key. Callers tell objects from plain dictionaries by
        // this key.
        object.insert_or_assign("$classname", Value(name));
        return Value(std::move(object));
    }

    const Value::Array& objects_;
    size_t made_ = 0;
};

// A missing field and one of another type both read as empty text, so callers cannot tell these
// from a field that was stored empty.
std::string stringField(const Value& object, const char* key) {
    const Value* v = object.find(key);
    return v && v->isString() ? *v->asString() : std::string();
}

// An archived "OtterPluginMetadata" record; none when it is something else.
// A record whose version isn't positive carries no other field.
std::optional<OtterRegistration> readRegistration(const Data& bytes) {
    auto root = ArchiveReader::root(bytes);
    if (!root || !root->isDictionary() || stringField(*root, "$classname") != "OtterPluginMetadata") return std::nullopt;
    const Value* version = root->find("ApiVersion");
    if (!version || !version->integer()) return std::nullopt;
    OtterRegistration r;
    r.apiVersion = *version->integer();
    // This still counts as a readable record, so it appears in registrations(), unlike one with no
    // integer version, which is skipped.
    if (r.apiVersion <= 0) return r;
    r.scheme = stringField(*root, "scheme");
    r.displayName = stringField(*root, "displayName");
    r.bundleIdentifier = stringField(*root, "bundleIdentifier");
    r.version = stringField(*root, "version");
    if (const Value* icons = root->find("iconFiles"); icons && icons->isDictionary()) {
        // An icon entry that is not bytes is passed over without rejecting the record.
        for (const auto& [name, data] : *icons->asDictionary())
            if (data.isData()) r.iconFiles.emplace(name, *data.asData());
    }
    return r;
}

// The board holds archives within an archive: the outer list's elements are bytes, each the
// archive of one record. A missing board, or one without the item, gives an empty list.
std::vector<OtterRegistration> readRegistrationBoard() {
    std::vector<OtterRegistration> records;
    auto board = Pasteboard::pasteboardWithName(kOtterRegistrationBoard, false);
    if (!board) return records;
    auto bytes = board->dataForPasteboardType(kOtterRegistrationBoard);
    if (!bytes) return records;
    auto root = ArchiveReader::root(*bytes);
    if (!root || stringField(*root, "$classname") != "OtterDataArray") {
        platform::logFormat("OtterApp: the registration board does not hold a readable list");
        return records;
    }
    const Value* array = root->find("array");
    if (!array || !array->isArray()) return records;
    for (const Value& element : *array->asArray()) {
        // Each record is decoded on its own, so a damaged one is logged and skipped and the others
        // are still returned.
        auto record = element.isData() ? readRegistration(*element.asData()) : std::nullopt;
        if (record) {
            records.push_back(std::move(*record));
        } else {
            platform::logFormat("OtterApp: skipped an unreadable record on the registration board");
        }
    }
    return records;
}

// The item type is the same on both boards; the flag only chooses which board is looked at.
std::optional<Value::Dictionary> readLargeData(bool generalPasteboard) {
    auto board = generalPasteboard ? Pasteboard::general() : Pasteboard::pasteboardWithName(kOtterLargeDataBoard, false);
    if (!board) return std::nullopt;
    auto bytes = board->dataForPasteboardType(kOtterLargeDataBoard);
    if (!bytes) return std::nullopt;
    auto root = ArchiveReader::root(*bytes);
    // A "$classname" key marks a decoded object of some app's class, and only a plain dictionary
    // is accepted here.
    if (!root || !root->isDictionary() || root->find("$classname")) return std::nullopt;
    return *root->asDictionary();
}

// --- Sign-on ---------------------------------------------------------------------------

// The answer record as the app archives it; registered under a name of its
// own and written as "APIResponse" by the one archiver that writes it.
class ArchivedAnswer : public platform::Coding {
public:
    explicit ArchivedAnswer(OtterAnswerRecord record) : record_(std::move(record)) {}
    void encodeWithCoder(platform::KeyedArchiver& coder) const override {
        coder.encodeInt(record_.detailRetCode, "detailRetCode");
        coder.encodeInt(record_.retCode, "retCode");
        coder.encodeInt(record_.seq, "seq");
        // Absent texts and dictionaries are written as empty objects, so the archive has all six
        // keys whatever the record holds.
        coder.encodeObject(record_.errorMsg ? platform::Object(*record_.errorMsg) : platform::Object(), "errorMsg");
        coder.encodeObject(record_.jsonResponse ? platform::Object(Value(*record_.jsonResponse)) : platform::Object(),
                           "jsonResponse");
        coder.encodeObject(record_.message ? platform::Object(*record_.message) : platform::Object(), "message");
    }
    // The app never reads one back.
    static std::shared_ptr<ArchivedAnswer> createWithCoder(platform::KeyedUnarchiver&) { return nullptr; }

private:
    OtterAnswerRecord record_;
};

constexpr const char* kArchivedAnswerClass = "standin.OtterApp.ArchivedAnswer";

std::optional<Data> archiveDictionary(const Value::Dictionary& dictionary) {
    return platform::KeyedArchiver::archivedDataWithRootObject(platform::Object(Value(dictionary)));
}

// The request dictionary of a sign-on; none when missing or unreadable.
std::optional<Value::Dictionary> readSignOnRequest(const std::string& key, bool generalPasteboard) {
    // The key plays two parts: on the general pasteboard it is the item's type, otherwise it names
    // the pasteboard and the type is fixed. answerSignOn writes its reply by the same rule.
    auto board = generalPasteboard ? Pasteboard::general() : Pasteboard::pasteboardWithName(key, false);
    if (!board) return std::nullopt;
    auto bytes = board->dataForPasteboardType(generalPasteboard ? key : kOtterSignOnNamedType);
    if (!bytes) return std::nullopt;
    auto root = ArchiveReader::root(*bytes);
    if (!root || !root->isDictionary() || root->find("$classname")) return std::nullopt;
    return *root->asDictionary();
}

// --- URLs --------------------------------------------------------------------------------

// Splits "scheme://host/path?query" raw and decodes the query's values.
void readOtterURL(OtterAppRequest& r) {
    // The views below point into r.url, which must not change until parsing is done.
    std::string_view text = r.url;
    size_t colon = text.find("://");
    // Nothing further is filled in for such a URL, so it is neither share nor sign-on, but
    // handleOpenURL still records it.
    if (colon == std::string_view::npos) return;
    // URL schemes ignore case; host and path are kept and compared as written.
    r.scheme = platform::lowercase(text.substr(0, colon));
    std::string_view rest = text.substr(colon + 3);
    size_t question = rest.find('?');
    std::string_view query = question == std::string_view::npos ? std::string_view() : rest.substr(question + 1);
    rest = rest.substr(0, question);
    size_t slash = rest.find('/');
    r.host = std::string(rest.substr(0, slash));
    if (slash != std::string_view::npos) r.path = std::string(rest.substr(slash));

    for (std::string_view piece : platform::split(query, "&")) {
        // Splits at the first "=" only, so Base64 padding stays in the value: "title=SGk=" gives
        // "title" and "SGk=". A piece without "=" is ignored, and a repeated key keeps its last
        // value.
        size_t eq = piece.find('=');
        if (eq == std::string_view::npos) continue;
        r.query.insert_or_assign(std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1)));
    }
    for (const auto& [key, raw] : r.query) {
        // Percent escapes go first because the padding may itself be escaped: "SGk%3D" becomes
        // "SGk=", then "Hi". The raw form stays in r.query.
        std::optional<std::string> value = platform::percentDecode(raw);
        if (value && base64TextKeys().contains(key)) {
            auto bytes = platform::base64Decode(*value);
            // Cleared before the result is known, so bad Base64 or text that is not UTF-8 ends up
            // in r.undecodable and not as half-decoded text.
            value.reset();
            if (bytes) {
                std::string text(bytes->begin(), bytes->end());
                if (platform::isValidUTF8(text)) value = std::move(text);
            }
        }
        if (value) {
            r.values.emplace(key, std::move(*value));
        } else {
            r.undecodable.push_back(key);
        }
    }
    r.isShare = r.scheme == kShareScheme && r.host == kShareHost && r.path == kSharePath;

    // r.scheme is already lower case, so the constant has to be lowered too for the two to match.
    if (r.scheme == platform::lowercase(kOtterSignOnScheme) && r.host == kOtterSignOnHost) {
        auto parts = platform::split(r.path, "/");
        // The leading slash makes the first part empty: "/app1/k9" splits into "", "app1" and
        // "k9". Parts are decoded only after the split, so an escaped slash inside a key does not
        // add a part.
        if (parts.size() == 3 && parts[0].empty()) {
            auto caller = platform::percentDecode(parts[1]);
            auto key = platform::percentDecode(parts[2]);
            // Both are needed for a reply: the caller becomes the scheme of the answer URL, and
            // the key says where the data goes.
            if (caller && key && !caller->empty() && !key->empty()) {
                r.isSignOn = true;
                r.callerScheme = std::move(*caller);
                r.signOnKey = std::move(*key);
            }
        }
    }
}

}  // namespace

const std::vector<std::string>& otterAppProbeSchemes() {
    static const auto& schemes = *new std::vector<std::string>{
        "motteropensdkapiV2",  "motterapi", "motterapiwallet",
        "motteropensdkfriend", "motterwpa", "mottergamebindinggroup",
        "motteropensdkdataline", "motteropensdkgrouptribeshare", kOtterSignOnScheme};
    return schemes;
}

std::optional<Data> archiveAnswerRecord(const OtterAnswerRecord& record) {
    // Runs once per process, on first use, and before any record is encoded.
    [[maybe_unused]] static const bool registered =
        platform::ClassRegistry::registerClass<ArchivedAnswer>(kArchivedAnswerClass);
    platform::KeyedArchiver archiver;
    // Set before encoding, because the class name is written into the archive along with the
    // object.
    archiver.setClassName("APIResponse", kArchivedAnswerClass);
    archiver.encodeRootObject(platform::Object(std::make_shared<ArchivedAnswer>(record)));
    return archiver.encodedData();
}

// The lifetime is a Value so that a test can send it as a number or as text, or leave it out.
OtterSignOnReply OtterSignOnReply::token(std::string accessToken, std::string openId, std::optional<Value> expiresIn,
                                         std::optional<std::string> encryToken) {
    OtterSignOnReply reply;
    reply.values["access_token"] = Value(std::move(accessToken));
    reply.values["openid"] = Value(std::move(openId));
    if (expiresIn) reply.values["expires_in"] = std::move(*expiresIn);
    if (encryToken) reply.values["encrytoken"] = Value(std::move(*encryToken));
    return reply;
}

OtterSignOnReply OtterSignOnReply::cancelled() {
    OtterSignOnReply reply;
    // Sent as the text "YES", not as a boolean.
    reply.values["user_cancelled"] = Value("YES");
    return reply;
}

// The answer becomes part of the reply URL's path, while the record is archived separately and
// travels as "response_data" in the pasteboard dictionary.
OtterSignOnReply OtterSignOnReply::named(std::string answer, OtterAnswerRecord record) {
    OtterSignOnReply reply;
    reply.answer = std::move(answer);
    reply.responseData = std::move(record);
    return reply;
}

// None both for a key that was absent and for one that did not decode; r.undecodable tells the two
// apart.
std::optional<std::string> OtterAppRequest::value(const std::string& key) const {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
}

OtterApp::OtterApp(std::vector<std::string> probeSchemes)
    : ProbedApp(kOtterAppBundleIdentifier, "Otter", kAppScheme, std::move(probeSchemes)) {}

// Affects shares only; sign-ons follow the reply given to setSignOnReply.
void OtterApp::setMode(Mode mode) {
    std::lock_guard lock(mutex_);
    mode_ = mode;
}

OtterApp::Mode OtterApp::mode() const {
    std::lock_guard lock(mutex_);
    return mode_;
}

// The reply is not used up: it serves every later sign-on until it is replaced.
void OtterApp::setSignOnReply(OtterSignOnReply reply) {
    std::lock_guard lock(mutex_);
    signOnReply_ = std::move(reply);
}

// Needs callerScheme and signOnKey as set by readOtterURL. An unreadable request is logged but
// still answered, since the reply is scripted and does not depend on it.
void OtterApp::answerSignOn(OtterAppRequest& r) {
    auto general = r.query.find("generalpastboard");
    r.signOnOnGeneralPasteboard = general != r.query.end() && general->second == "1";
    r.signOnRequest = readSignOnRequest(r.signOnKey, r.signOnOnGeneralPasteboard);
    if (!r.signOnRequest) platform::logFormat("OtterApp: the sign-on request under \"%s\" is unreadable", r.signOnKey.c_str());

    OtterSignOnReply reply;
    {
        // Copied so that the lock is free while the reply is archived and the URL opened; the
        // mutex is not recursive, so code reached from there could not otherwise use this app's
        // setters.
        std::lock_guard lock(mutex_);
        reply = signOnReply_;
    }
    if (!reply.answers) return;
    Value::Dictionary values = reply.values;
    // The record is an archive inside the archived dictionary, and it replaces any "response_data"
    // among the scripted values.
    if (reply.responseData) {
        auto record = archiveAnswerRecord(*reply.responseData);
        if (record) values["response_data"] = Value(std::move(*record));
    }
    // The reply may force a board other than the one the request used. The flag in the answer URL
    // follows this choice, so it tells the caller where to look.
    const bool onGeneral = reply.onGeneralPasteboard.value_or(r.signOnOnGeneralPasteboard);
    auto bytes = archiveDictionary(values);
    if (!bytes) return;
    if (onGeneral) {
        Pasteboard::general()->setData(*bytes, r.signOnKey);
    } else if (auto board = Pasteboard::pasteboardWithName(r.signOnKey, true)) {
        board->setData(*bytes, kOtterSignOnNamedType);
    }
    r.answerURL = r.callerScheme + "://ozapp/" + reply.source + "/" + reply.answer +
                  "?generalpastboard=" + (onGeneral ? "1" : "0");
    r.answerOpened = openURL(platform::URL::create(r.answerURL));
}

std::vector<OtterAppRequest> OtterApp::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

void OtterApp::clearReceived() {
    std::lock_guard lock(mutex_);
    received_.clear();
}

std::vector<OtterRegistration> OtterApp::registrations() { return readRegistrationBoard(); }

// Only a null URL is refused and left unrecorded; a URL of no known kind is recorded and reported
// as handled.
bool OtterApp::handleOpenURL(const std::shared_ptr<const platform::URL>& url, const std::string& sourceBundleId) {
    if (!url) return false;
    OtterAppRequest r;
    r.url = url->absoluteString();
    r.sourceApplication = sourceBundleId;
    readOtterURL(r);

    if (r.isSignOn) answerSignOn(r);

    if (r.isShare) {
        auto general = r.query.find("generalpastboard");
        r.largeDataOnGeneralPasteboard = general != r.query.end() && general->second == "1";
        r.largeData = readLargeData(r.largeDataOnGeneralPasteboard);
        const std::optional<std::string> callbackName = r.value("callback_name");
        if (callbackName && !callbackName->empty()) {
            // The first record whose scheme equals the callback name exactly, case included, is
            // taken as the caller.
            for (auto& record : readRegistrationBoard()) {
                if (record.scheme == *callbackName) {
                    r.caller = std::move(record);
                    break;
                }
            }
        }

        // Read once, so a change from another thread cannot affect an answer halfway. The payload
        // and the caller are recorded by now, even when the mode is Nothing.
        const Mode mode = this->mode();
        if (mode == Mode::Nothing) {
            // Reads and records only.
        } else if (!callbackName) {
            platform::logFormat("OtterApp: no answer: the share names no callback");
        } else if (!isURLScheme(*callbackName)) {
            platform::logFormat("OtterApp: no answer: the callback name \"%s\" is no URL scheme", callbackName->c_str());
        } else if (!r.caller) {
            platform::logFormat("OtterApp: no answer: \"%s\" is not on the registration board", callbackName->c_str());
        } else {
            const int32_t error = mode == Mode::Success      ? kErrorSuccess
                                  : mode == Mode::UserCancel ? kErrorUserCancel
                                                             : kErrorFailure;
            r.answeredError = error;
            r.answerURL = *callbackName + "://" + kAnswerHost + "?error=" + std::to_string(error);
            r.answerOpened = openURL(platform::URL::create(r.answerURL));
        }
    }

    // Recorded last, so that an entry seen through received() already has its answer URL and
    // whether it opened.
    std::lock_guard lock(mutex_);
    received_.push_back(std::move(r));
    return true;
}

std::shared_ptr<OtterApp> installOtterApp(std::vector<std::string> probeSchemes, platform::Error* error) {
    auto app = std::make_shared<OtterApp>(std::move(probeSchemes));
    // On failure the new app is dropped, and install() is what reports through the error pointer.
    if (!app->install(error)) return nullptr;
    return app;
}

}  // namespace standin
