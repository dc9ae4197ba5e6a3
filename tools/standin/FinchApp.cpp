/*
 * Plays the Finch app in an exchange where a URL carries only an id and the objects themselves
 * travel on a pasteboard. handleOpenURL parses the URL, readObject fetches and unpacks the object
 * stored for that id, and answer sends back a response or a request of its own. Sending means
 * archiving the object, putting it on the pasteboard with writeObject and only then opening the
 * other app's "fn" scheme, since the receiver looks the object up as soon as its URL arrives. The
 * settings and the received list share mutex_, which is not held during pasteboard or URL work.
 */
#include "tools/standin/FinchApp.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "platform/core/Crypto.h"
#include "platform/core/KeyedArchive.h"
#include "platform/core/Log.h"
#include "platform/core/Text.h"
#include "platform/device/Device.h"
#include "platform/device/Pasteboard.h"
#include "tools/standin/URLScheme.h"

namespace standin {

using platform::Data;
using platform::Pasteboard;
using platform::Value;

namespace {

constexpr const char* kRequestType = "request";
constexpr const char* kResponseType = "response";
// The key in a transfer object that names its class. answer chooses the response by that name,
// compared exactly.
constexpr const char* kClassKey = "__class";

// Pasteboard item types.
constexpr const char* kTransferObjectItem = "transferObject";
constexpr const char* kUserInfoItem = "userInfo";
constexpr const char* kAppItem = "app";
constexpr const char* kSDKVersionItem = "sdkVersion";

constexpr const char* kAuthorizeRequest = "FNAuthorizeRequest";
constexpr const char* kAuthorizeResponse = "FNAuthorizeResponse";
constexpr const char* kShareRequest = "FNSendMessageToFinchRequest";
constexpr const char* kShareResponse = "FNSendMessageToFinchResponse";
constexpr const char* kProvideMessageRequest = "FNProvideMessageForFinchRequest";
constexpr const char* kProvideMessageResponse = "FNProvideMessageForFinchResponse";
constexpr const char* kPaymentRequest = "FNPaymentRequest";
constexpr const char* kPaymentResponse = "FNPaymentResponse";
constexpr const char* kBaseResponse = "FNBaseResponse";

// Below major version 7 each object has a named pasteboard of its own; from 7 on, all objects
// share the general one. Reading and writing both ask here, so the two directions stay on the same
// branch.
bool finchOlderSystem() { return platform::Device::current()->systemVersionMajor() < 7; }

// The pasteboard a transfer object of that name is on, by the system's branch.
std::shared_ptr<Pasteboard> transferPasteboard(const std::string& name, bool create) {
    if (finchOlderSystem()) return Pasteboard::pasteboardWithName(name, create);
    // Name and create have no effect here. As writeObject replaces the items, an answer then
    // overwrites the request it answers, which has been copied into the record by that time.
    return Pasteboard::general();
}

std::optional<std::string> textAt(const Value::Dictionary& d, const char* key) {
    auto it = d.find(key);
    // A missing key and a value that isn't text give the same result, so a malformed field reads
    // as absent.
    if (it == d.end()) return std::nullopt;
    if (const std::string* s = it->second.asString()) return *s;
    return std::nullopt;
}

// The root dictionary of a keyed archive of property-list values; none when
// the value is not such an archive.
std::optional<Value::Dictionary> archivedDictionary(const Value& value) {
    const Data* bytes = value.asData();
    if (!bytes) return std::nullopt;
    // Only property-list classes are accepted while decoding, so an archive of another kind of
    // object yields none instead of an instance of it.
    auto root = platform::KeyedUnarchiver::unarchivedObjectOfClasses(platform::propertyListClasses(), *bytes).toValue();
    if (!root || !root->isDictionary()) return std::nullopt;
    return *root->asDictionary();
}

std::optional<Data> archive(const Value::Dictionary& dictionary) {
    return platform::KeyedArchiver::archivedDataWithRootObject(platform::Object(Value(dictionary)));
}

// The response class that answers a request class.
const char* responseClassFor(const std::string& requestClass) {
    if (requestClass == kAuthorizeRequest) return kAuthorizeResponse;
    if (requestClass == kShareRequest) return kShareResponse;
    if (requestClass == kProvideMessageRequest) return kProvideMessageResponse;
    if (requestClass == kPaymentRequest) return kPaymentResponse;
    // Also the answer to an empty or unknown class name; answer gives those the unsupported
    // status.
    return kBaseResponse;
}

// Splits "scheme://host?query#fragment": the host and the first value of each
// query name, percent escapes decoded (a value that does not decode is left
// out).
void readFinchURL(FinchAppRequest& r) {
    std::string_view text = r.url;
    size_t colon = text.find("://");
    // Without "://" the host stays empty and the id unset, and handleOpenURL then only records the
    // URL.
    if (colon == std::string_view::npos) return;
    std::string_view rest = text.substr(colon + 3);
    // The fragment is cut off first, so a "?" behind a "#" starts no query.
    rest = rest.substr(0, rest.find('#'));
    size_t question = rest.find('?');
    std::string_view query = question == std::string_view::npos ? std::string_view() : rest.substr(question + 1);
    r.host = std::string(rest.substr(0, rest.find_first_of("/?")));
    for (const std::string& piece : platform::split(query, "&")) {
        size_t eq = piece.find('=');
        if (eq == std::string::npos) continue;
        std::string_view name = std::string_view(piece).substr(0, eq);
        auto value = platform::percentDecode(std::string_view(piece).substr(eq + 1));
        // For "?id=A%20B&id=C" the id is "A B" and the second one is ignored. A value that doesn't
        // decode leaves the id unset, so a later id can still fill it.
        if (name == "id" && !r.id) r.id = value;
        if (name == "sdkversion" && !r.urlSDKVersion) r.urlSDKVersion = value;
    }
}

// Reads the items of the object's pasteboard into the record.
void readObject(FinchAppRequest& r, const std::string& transferType) {
    r.olderSystem = finchOlderSystem();
    // The id must be set, as it is dereferenced here; handleOpenURL tests it before calling.
    r.pasteboardName = finchPasteboardName(transferType, *r.id);
    // Reading never creates a pasteboard, so a missing one shows up as pasteboardFound being
    // false.
    auto board = transferPasteboard(r.pasteboardName, false);
    r.pasteboardFound = board != nullptr;
    if (!board) return;
    for (const Pasteboard::Item& item : board->items()) {
        // An item counts for the first of the four types it holds, and items of other types are
        // ignored. If a type comes twice, the later readable item replaces the earlier. An
        // unreadable item is listed by its type and doesn't stop the rest from being read.
        if (auto it = item.find(kTransferObjectItem); it != item.end()) {
            if (auto d = archivedDictionary(it->second)) {
                r.transferObject = std::move(*d);
            } else {
                r.unreadableItems.push_back(kTransferObjectItem);
            }
        } else if (auto it = item.find(kUserInfoItem); it != item.end()) {
            if (auto d = archivedDictionary(it->second)) {
                r.userInfo = std::move(*d);
            } else {
                r.unreadableItems.push_back(kUserInfoItem);
            }
        } else if (auto it = item.find(kAppItem); it != item.end()) {
            if (auto d = archivedDictionary(it->second)) {
                r.app = FinchAppRecord::fromDictionary(*d);
            } else {
                r.unreadableItems.push_back(kAppItem);
            }
        } else if (auto it = item.find(kSDKVersionItem); it != item.end()) {
            // Written as text; bytes are read as UTF-8.
            std::optional<std::string> text;
            if (const std::string* s = it->second.asString()) text = *s;
            if (const Data* bytes = it->second.asData()) {
                std::string t(bytes->begin(), bytes->end());
                // Bytes that are not UTF-8 leave the text unset, which puts the item on the
                // unreadable list below.
                if (platform::isValidUTF8(t)) text = std::move(t);
            }
            if (text) {
                r.sdkVersion = std::move(text);
            } else {
                r.unreadableItems.push_back(kSDKVersionItem);
            }
        }
    }
    // The fields below come out of the transfer object, so without one they keep their defaults;
    // answer tests for the object before it relies on them.
    if (!r.transferObject) return;
    const Value::Dictionary& d = *r.transferObject;
    r.className = textAt(d, kClassKey).value_or("");
    r.requestID = textAt(d, "requestID");
    r.responseID = textAt(d, "responseID");
    // A status that is not a number is left out rather than read as 0.
    if (auto it = d.find("statusCode"); it != d.end() && it->second.isNumber())
        r.statusCode = it->second.integerValue();
    r.redirectURI = textAt(d, "redirectURI");
    r.scope = textAt(d, "scope");
    if (auto it = d.find("message"); it != d.end() && it->second.isDictionary()) r.message = *it->second.asDictionary();
    // A request is identified by its requestID. In a response that field names the request being
    // answered, so its own identity is the responseID.
    const std::optional<std::string>& identity = transferType == kRequestType ? r.requestID : r.responseID;
    // The general pasteboard may hold something other than what the URL announced. With id A in
    // the URL and B in the object this is false, and so it is when the object has no identity,
    // because r.id is set here.
    r.identityMatches = identity == r.id;
}

// This app's own record, sent with its objects.
FinchAppRecord finchRecord() {
    FinchAppRecord record;
    record.name = "Finch";
    record.bundleID = kFinchAppBundleIdentifier;
    return record;
}

// Writes the object on its pasteboard (persistent, items replaced) with this
// app's record and version; false when it cannot be archived or the
// pasteboard cannot be made.
bool writeObject(const std::string& pasteboardName, const Value::Dictionary& object,
                 const std::optional<Value::Dictionary>& userInfo) {
    // Everything is archived before the pasteboard is touched, so a failure to archive leaves its
    // previous items in place.
    auto objectBytes = archive(object);
    auto appBytes = archive(finchRecord().toDictionary());
    if (!objectBytes || !appBytes) return false;
    std::vector<Pasteboard::Item> items;
    // Each value goes into an item of its own with a single type, the layout readObject takes
    // apart: three items, or four with user info.
    items.push_back({{kTransferObjectItem, Value(std::move(*objectBytes))}});
    if (userInfo) {
        auto infoBytes = archive(*userInfo);
        if (!infoBytes) return false;
        items.push_back({{kUserInfoItem, Value(std::move(*infoBytes))}});
    }
    items.push_back({{kAppItem, Value(std::move(*appBytes))}});
    items.push_back({{kSDKVersionItem, Value(kFinchAppSDKVersion)}});
    auto board = transferPasteboard(pasteboardName, true);
    if (!board) return false;
    board->setPersistent(true);
    board->setItems(items);
    return true;
}

std::string appURL(const std::string& appKey, const char* transferType, const std::string& identity) {
    return "fn" + appKey + "://" + transferType + "?id=" + identity + "&sdkversion=" + kFinchAppSDKVersion;
}

}  // namespace

const std::vector<std::string>& finchAppProbeSchemes() {
    // The vector is allocated once and never destroyed, so the reference stays valid even while
    // static objects are torn down at exit.
    static const auto& schemes = *new std::vector<std::string>{"finchapp", "finchapphd", "finchsdk2.5"};
    return schemes;
}

std::string finchPasteboardName(const std::string& transferType, const std::string& identity) {
    // The name follows from the type and the id alone, so a receiver can work it out from the URL.
    // Hashing gives 32 hexadecimal digits whatever the id contains. On systems that use the
    // general pasteboard the name is only recorded.
    return "finchsdk_" + transferType + "_" + platform::Digest::hexString(platform::Digest::md5(identity), true);
}

FinchAppRecord FinchAppRecord::fromDictionary(const Value::Dictionary& dictionary) {
    // A field that is missing or of the wrong type stays unset; it doesn't spoil the rest of the
    // record.
    FinchAppRecord record;
    record.name = textAt(dictionary, "name");
    record.appKey = textAt(dictionary, "appKey");
    record.bundleID = textAt(dictionary, "bundleID");
    if (auto it = dictionary.find("iconData"); it != dictionary.end() && it->second.isData())
        record.iconData = *it->second.asData();
    record.aid = textAt(dictionary, "aid");
    return record;
}

Value::Dictionary FinchAppRecord::toDictionary() const {
    // Unset fields are left out instead of written empty, so fromDictionary reads back the same
    // record.
    Value::Dictionary d;
    if (name) d["name"] = Value(*name);
    if (appKey) d["appKey"] = Value(*appKey);
    if (bundleID) d["bundleID"] = Value(*bundleID);
    if (iconData) d["iconData"] = Value(*iconData);
    if (aid) d["aid"] = Value(*aid);
    return d;
}

std::optional<std::string> FinchAppRequest::text() const {
    if (!message) return std::nullopt;
    return textAt(*message, "text");
}

std::optional<int64_t> FinchAppRequest::answeredStatus() const {
    // None also when the answer was a provide-message request, as that object carries no
    // statusCode.
    if (!answer) return std::nullopt;
    auto it = answer->transferObject.find("statusCode");
    if (it == answer->transferObject.end()) return std::nullopt;
    return it->second.integerValue();
}

FinchApp::FinchApp(std::vector<std::string> probeSchemes)
    : ProbedApp(kFinchAppBundleIdentifier, "Finch", kFinchAppSDKScheme, std::move(probeSchemes)) {}

void FinchApp::setMode(Mode mode) {
    // answer copies the mode, the failure status and the authorisation together at its start, so a
    // change made here reaches only requests whose answer begins later.
    std::lock_guard lock(mutex_);
    mode_ = mode;
}

FinchApp::Mode FinchApp::mode() const {
    std::lock_guard lock(mutex_);
    return mode_;
}

void FinchApp::setFailureStatus(int64_t status) {
    std::lock_guard lock(mutex_);
    failureStatus_ = status;
}

void FinchApp::setAuthorization(std::optional<FinchAuthorization> authorization) {
    std::lock_guard lock(mutex_);
    authorization_ = std::move(authorization);
}

std::vector<FinchAppRequest> FinchApp::received() const {
    // Returns a copy, which the caller can go through while further URLs are being recorded.
    std::lock_guard lock(mutex_);
    return received_;
}

void FinchApp::clearReceived() {
    std::lock_guard lock(mutex_);
    received_.clear();
}

std::optional<FinchAppSent> FinchApp::sendProvideMessageRequest(const std::string& appKey,
                                                                const std::optional<Value::Dictionary>& userInfo) {
    // Tested before anything is written, so a bad key leaves the pasteboard as it was.
    if (!isURLScheme("fn" + appKey)) {
        platform::logFormat("FinchApp: \"fn%s\" is no URL scheme", appKey.c_str());
        return std::nullopt;
    }
    FinchAppSent sent;
    sent.identity = platform::UUID().UUIDString();
    // The same identity goes into the object, the pasteboard name and the URL; the receiver can
    // compare them as readObject does.
    sent.transferObject = {{kClassKey, Value(kProvideMessageRequest)}, {"requestID", Value(sent.identity)}};
    sent.pasteboardName = finchPasteboardName(kRequestType, sent.identity);
    if (!writeObject(sent.pasteboardName, sent.transferObject, userInfo)) return std::nullopt;
    sent.url = appURL(appKey, kRequestType, sent.identity);
    // The object is already on its pasteboard at this point. If no app takes the URL, the record
    // is still returned, with opened telling so.
    sent.opened = openURL(platform::URL::create(sent.url));
    return sent;
}

FinchRegisteredApps FinchApp::registeredApps() {
    FinchRegisteredApps found;
    // Looked up without creating it; when no app has registered, the result is empty.
    auto board = Pasteboard::pasteboardWithName(kFinchRegisteredAppsPasteboard, false);
    if (!board) return found;
    for (const Pasteboard::Item& item : board->items()) {
        std::optional<Value::Dictionary> record;
        // A registration is an item with exactly one entry, whose type is kept beside the decoded
        // record. An item with none or several, or one that doesn't decode, is counted as skipped.
        if (item.size() == 1) record = archivedDictionary(item.begin()->second);
        if (record) {
            found.apps.emplace_back(item.begin()->first, FinchAppRecord::fromDictionary(*record));
        } else {
            ++found.skipped;
            platform::logFormat("FinchApp: skipped an unreadable item on the registered-apps pasteboard");
        }
    }
    return found;
}

void FinchApp::answer(FinchAppRequest& r) {
    Mode mode;
    int64_t failureStatus;
    std::optional<FinchAuthorization> authorization;
    {
        // The settings are copied and the lock released before anything is opened. The other app
        // may reply within openURL, and handleOpenURL would then need this mutex on the same
        // thread.
        std::lock_guard lock(mutex_);
        mode = mode_;
        failureStatus = failureStatus_;
        authorization = authorization_;
    }
    if (mode == Mode::Nothing) return;
    // Without a matching object there is no telling what was asked or by whom, so nothing is sent
    // and r.answer stays unset.
    if (!r.transferObject || !r.identityMatches) {
        platform::logFormat("FinchApp: no answer: the pasteboard holds no request with the id \"%s\"", r.id->c_str());
        return;
    }
    const std::string appKey = r.app && r.app->appKey ? *r.app->appKey : std::string();
    // The empty key is tested separately because "fn" by itself has the form of a URL scheme.
    if (appKey.empty() || !isURLScheme("fn" + appKey)) {
        platform::logFormat("FinchApp: no answer: the request names no app key that makes a URL scheme");
        return;
    }
    if (mode == Mode::ProvideMessage) {
        // The new request takes the place of a response: the class of the request received plays
        // no part, and no status is sent.
        r.answer = sendProvideMessageRequest(appKey);
        return;
    }

    const bool taken = r.className == kAuthorizeRequest || r.className == kShareRequest;
    int64_t status = kStatusSuccess;
    // Unsupported comes before Failure. A payment request in Failure mode is answered with
    // kStatusUnsupported, not with the failure status, since only authorise and share requests are
    // taken.
    if (mode == Mode::Unsupported || !taken) {
        status = kStatusUnsupported;
    } else if (mode == Mode::Failure) {
        status = failureStatus;
    }

    FinchAppSent sent;
    sent.identity = platform::UUID().UUIDString();
    // A reference into sent, so the fields set below are what r.answer later shows as the object
    // sent.
    Value::Dictionary& d = sent.transferObject;
    d[kClassKey] = Value(responseClassFor(r.className));
    d["responseID"] = Value(sent.identity);
    // Ties the response to its request; the responseID above is a new id, under which the response
    // itself is stored and looked up.
    d["requestID"] = Value(*r.id);
    d["statusCode"] = Value(status);
    // A failed or unsupported answer carries no user fields, and neither does a successful one
    // when no authorisation is set.
    if (status == kStatusSuccess && authorization) {
        // An authorisation answer holds the user's fields, a share's answer
        // the same fields flat under "authResponse.".
        const std::string prefix = r.className == kShareRequest ? "authResponse." : "";
        // An authorise response gets "userID", a share response "authResponse.userID", and the
        // other fields follow the same pattern.
        d[prefix + "userID"] = Value(authorization->userID);
        d[prefix + "accessToken"] = Value(authorization->accessToken);
        d[prefix + "expirationDate"] = Value(authorization->expirationDate);
        if (authorization->refreshToken) d[prefix + "refreshToken"] = Value(*authorization->refreshToken);
    }
    sent.pasteboardName = finchPasteboardName(kResponseType, sent.identity);
    // If the write fails, no URL is opened, as it would announce an object that isn't there.
    if (!writeObject(sent.pasteboardName, d, std::nullopt)) {
        platform::logFormat("FinchApp: could not write the answer to \"%s\"", r.id->c_str());
        return;
    }
    sent.url = appURL(appKey, kResponseType, sent.identity);
    sent.opened = openURL(platform::URL::create(sent.url));
    r.answer = std::move(sent);
}

bool FinchApp::handleOpenURL(const std::shared_ptr<const platform::URL>& url, const std::string& sourceBundleId) {
    if (!url) return false;
    FinchAppRequest r;
    r.url = url->absoluteString();
    r.sourceApplication = sourceBundleId;
    readFinchURL(r);
    // The scheme is compared in lower case, while the host must match "request" or "response"
    // exactly. A URL opened through one of the probe schemes is recorded and goes no further.
    const bool sdkScheme =
        platform::lowercase(std::string_view(r.url).substr(0, r.url.find("://"))) == kFinchAppSDKScheme;
    if (sdkScheme && r.id && (r.host == kRequestType || r.host == kResponseType)) {
        readObject(r, r.host);
        // Responses are read but not answered, so the exchange ends with them.
        if (r.host == kRequestType) answer(r);
    }

    // Recorded last, with the answer already filled in. A URL that arrives while this one is being
    // answered can therefore stand before it in the list.
    std::lock_guard lock(mutex_);
    received_.push_back(std::move(r));
    return true;
}

std::shared_ptr<FinchApp> installFinchApp(std::vector<std::string> probeSchemes, platform::Error* error) {
    auto app = std::make_shared<FinchApp>(std::move(probeSchemes));
    // On failure the app object is dropped with its last reference, and the caller gets null with
    // the reason in error.
    if (!app->install(error)) return nullptr;
    return app;
}

}  // namespace standin
