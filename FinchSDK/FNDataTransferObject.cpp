/*
 * Carries requests and responses between two applications by way of a pasteboard and an app URL.
 * The sender turns an object into a dictionary through the storeToDictionary() chain, archives it
 * with its user info, app and SDK version, and writes these as separate items; the URL names only
 * the type and the ID. The receiver reads the items, picks the class by the stored name, refills
 * it through loadFromDictionary() and checks that ID and kind are those asked for. Answers made
 * inside the process skip the pasteboard through the map of answersInProcess(). Reading and
 * writing do not validate; callers use validateBeforeSend() and validateAfterReceive() for that.
 */
#include "FinchSDK/FNDataTransferObject.h"

#include <functional>
#include <map>
#include <utility>

#include "FinchSDK/FinchSDK.h"
#include "FinchSDK/internal/FNPasteboardItems.h"
#include "FinchSDK/internal/FNTransferDictionary.h"
#include "platform/core/ClassName.h"
#include "platform/core/Crypto.h"
#include "platform/core/Format.h"
#include "platform/core/KeyedArchive.h"
#include "platform/core/Text.h"

namespace finch {

using platform::Value;
using namespace finch::transfer;

namespace {

// 10 * 1024 * 1024 bytes, the "10M" of the messages below. The comparisons are strict, so an
// archive of exactly this size still passes.
constexpr size_t kMaxUserInfoArchiveBytes = 10485760;

using TransferFactory = std::function<std::shared_ptr<FNDataTransferObject>()>;

// The transfer classes by the name their dictionaries carry: a transfer
// dictionary maps back to these only.
const std::map<std::string, TransferFactory, std::less<>>& transferClasses() {
    static const std::map<std::string, TransferFactory, std::less<>> classes = {
        {"FNDataTransferObject", [] { return std::make_shared<FNDataTransferObject>(); }},
        {"FNBaseRequest", [] { return FNBaseRequest::request(); }},
        {"FNAuthorizeRequest", [] { return FNAuthorizeRequest::request(); }},
        {"FNSendMessageToFinchRequest", [] { return FNSendMessageToFinchRequest::request(); }},
        {"FNProvideMessageForFinchRequest", [] { return FNProvideMessageForFinchRequest::request(); }},
        {"FNPaymentRequest", [] { return FNPaymentRequest::request(); }},
        {"FNSDKNormalWebRequest", [] { return FNSDKNormalWebRequest::request(); }},
        {"FNBaseResponse", [] { return FNBaseResponse::response(); }},
        {"FNAuthorizeResponse", [] { return FNAuthorizeResponse::response(); }},
        {"FNSendMessageToFinchResponse", [] { return FNSendMessageToFinchResponse::response(); }},
        {"FNProvideMessageForFinchResponse", [] { return FNProvideMessageForFinchResponse::response(); }},
        {"FNPaymentResponse", [] { return FNPaymentResponse::response(); }},
        {"FNSDKNormalWebResponse", [] { return FNSDKNormalWebResponse::response(); }},
    };
    return classes;
}

// The answers the SDK made itself, by responseID (FNBaseResponse::keepInProcess).
std::map<std::string, std::shared_ptr<FNBaseResponse>, std::less<>>& answersInProcess() {
    // Allocated once and not freed, so it stays usable while the process exits. The map holds
    // strong references: an answer lives until it is erased by its ID or replaced. No lock guards
    // it, so calls that reach it must not run at the same time on different threads.
    static auto& answers = *new std::map<std::string, std::shared_ptr<FNBaseResponse>, std::less<>>;
    return answers;
}

// Writes a missing text the way Foundation's %@ prints nil. Names and URLs built without a type or
// ID therefore contain "(null)" rather than failing.
std::string typeText(const std::optional<std::string>& text) { return text ? *text : std::string("(null)"); }

// The dictionary form in a "transferObject" item; none when it does not decode.
std::optional<Value::Dictionary> transferDictionary(const Value& item) {
    auto value = transport::unarchivedPropertyList(item);
    if (!value || !value->isDictionary()) return std::nullopt;
    return *value->asDictionary();
}

// The "sdkVersion" item: a text, or its UTF-8 bytes.
std::optional<std::string> versionText(const Value& item) {
    if (const std::string* text = item.asString()) return *text;
    if (const platform::Data* bytes = item.asData()) {
        // Bytes that are not valid UTF-8 give no version at all instead of a damaged text.
        std::string text(bytes->begin(), bytes->end());
        if (platform::isValidUTF8(text)) return text;
    }
    return std::nullopt;
}

}  // namespace

namespace transport {

// Gives none for a value that is not bytes and for an archive whose root comes out nil. Decoding
// is limited to the property-list classes, so the result is plain data; transfer objects are built
// from it afterwards by mappedObjectWithDictionary().
std::optional<Value> unarchivedPropertyList(const Value& archive) {
    const platform::Data* bytes = archive.asData();
    if (!bytes) return std::nullopt;
    platform::Object root = platform::KeyedUnarchiver::unarchivedObjectOfClasses(platform::propertyListClasses(), *bytes);
    if (root.isNil()) return std::nullopt;
    return root.toValue();
}

std::optional<platform::Data> archivedPropertyList(const Value& value) {
    return platform::KeyedArchiver::archivedDataWithRootObject(platform::Object(value));
}

// Decodes each transfer item and lets the object work out its own pasteboard name from its type
// and ID. A match shows that the content belongs to that object even where several names lead to
// the same pasteboard.
bool pasteboardHoldsObjectNamed(const platform::Pasteboard& pasteboard, const std::string& pasteboardName) {
    for (const Value& item : pasteboard.valuesForPasteboardType(kTransferObjectType, std::nullopt)) {
        auto dictionary = transferDictionary(item);
        if (!dictionary) continue;
        auto object = FNDataTransferObject::mappedObjectWithDictionary(*dictionary);
        // The ID is tested separately because pasteboardName() yields a name even for an object
        // without one.
        if (object && object->objectID() && object->pasteboardName() == pasteboardName) return true;
    }
    return false;
}

}  // namespace transport

// ---------------------------------------------------------------------------
// FNDataTransferObject
// ---------------------------------------------------------------------------

FNDataTransferObject::FNDataTransferObject() : sdkVersion(FinchSDK::getSDKVersion()) {}

std::string FNDataTransferObject::UUID() { return platform::UUID().UUIDString(); }

// The base class has no type. Instance methods ask objectTransferType() instead, since a static
// function cannot be overridden.
std::optional<std::string> FNDataTransferObject::transferType() { return std::nullopt; }

std::string FNDataTransferObject::className() const { return platform::classNameOf(*this); }

std::optional<std::string> FNDataTransferObject::validate() const { return std::nullopt; }

std::optional<std::string> FNDataTransferObject::validateUserInfo() const {
    // This call has to come before the flag is tested: reading the user info is what sets
    // userInfoTooLarge_.
    auto info = userInfo();
    // An item too long to be decoded is refused by its length alone.
    if (userInfoTooLarge_) return "userInfo中的数据序列化后必须小于10M";
    if (!info) return std::nullopt;
    // Measures the archive rather than the dictionary, because the archive is what goes on the
    // pasteboard. User info that was set directly on the object gets its size check here.
    auto archive = platform::KeyedArchiver::archivedDataWithRootObject(platform::Object(Value(*info)));
    if (!archive || archive->empty()) return "userInfo中的数据必须是可序列化的";
    if (archive->size() > kMaxUserInfoArchiveBytes) return "userInfo中的数据序列化后必须小于10M";
    return std::nullopt;
}

// Refused in both directions by default: a class must override these two to pass the checks below.
bool FNDataTransferObject::canBeSent() const { return false; }

bool FNDataTransferObject::canBeReceived() const { return false; }

// Returns the first error text, or none when the object may go out. The direction is checked
// first, then the user info, and the class's own fields last.
std::optional<std::string> FNDataTransferObject::validateBeforeSend() const {
    if (!canBeSent()) return platform::stringWithFormat("不允许发送此种类型的数据 %@", className());
    if (auto error = validateUserInfo()) return error;
    return validate();
}

std::optional<std::string> FNDataTransferObject::validateAfterReceive() const {
    if (!canBeReceived()) return platform::stringWithFormat("不允许接收此种类型的数据 %@", className());
    if (auto error = validateUserInfo()) return error;
    return validate();
}

// Root of the store chain. Each override calls its parent first and then adds its own keys, so a
// key reused further down would replace the parent's value.
void FNDataTransferObject::storeToDictionary(Value::Dictionary& dictionary) const {
    dictionary[kClassKey] = Value(className());
}

// Root of the load chain. The class name is not read here, as mappedObjectWithDictionary() has
// already used it to choose the class.
void FNDataTransferObject::loadFromDictionary(const Value::Dictionary& dictionary) { (void)dictionary; }

Value::Dictionary FNDataTransferObject::dictionary() const {
    Value::Dictionary dictionary;
    storeToDictionary(dictionary);
    return dictionary;
}

// Loads the user info on first need and remembers it. An object read from a pasteboard uses the
// item that came with it; one made here looks on its own pasteboard. When that search finds
// nothing, nothing is remembered and the next call searches again.
std::optional<Value::Dictionary> FNDataTransferObject::userInfo() const {
    if (userInfo_ || userInfoTooLarge_) return userInfo_;
    if (readFrom_) {
        // The items read with the object are its own: the pasteboard is not
        // read (nor its objects decoded) again.
        if (auto item = std::exchange(readFrom_->userInfoItem, std::nullopt)) takeUserInfoItem(*item);
        return userInfo_;
    }
    if (!objectID()) return std::nullopt;
    const std::string name = pasteboardName();
    auto pasteboard = FinchSDK::pasteboardWithName(name, false);
    // From system 7 every name is the general pasteboard: only what this
    // object left there is its own.
    if (!pasteboard || !transport::pasteboardHoldsObjectNamed(*pasteboard, name)) return std::nullopt;
    auto stored = pasteboard->valuesForPasteboardType(transport::kUserInfoType, std::nullopt);
    if (stored.empty()) return std::nullopt;
    // The last item wins, as it does in the loop of readFromPasteboard().
    takeUserInfoItem(stored.back());
    return userInfo_;
}

void FNDataTransferObject::takeUserInfoItem(const Value& item) const {
    // Any application may have left the item: one longer than the archive
    // validateUserInfo() allows is refused by its length, before decoding.
    if (const platform::Data* bytes = item.asData(); bytes && bytes->size() > kMaxUserInfoArchiveBytes) {
        userInfoTooLarge_ = true;
        return;
    }
    // An item that decodes to something other than a dictionary leaves userInfo_ unset, which
    // reads as having no user info.
    auto value = transport::unarchivedPropertyList(item);
    if (value && value->isDictionary()) userInfo_ = *value->asDictionary();
}

// Both applications must arrive at the same name from type and ID alone, so any change here breaks
// the exchange with a partner still using the old form. The MD5 digest gives 32 hex digits
// whatever the length of the ID.
std::string FNDataTransferObject::pasteboardNameForType(const std::optional<std::string>& transferType,
                                                        const std::optional<std::string>& objectID) {
    const std::string digest =
        platform::Digest::hexString(platform::Digest::md5(objectID ? *objectID : std::string()), true);
    return platform::stringWithFormat("finchsdk_%@_%@", typeText(transferType), digest);
}

std::string FNDataTransferObject::finchAppSchemeForType(const std::optional<std::string>& transferType,
                                                        const std::optional<std::string>& objectID) {
    return platform::stringWithFormat("finchsdk://%@?id=%@&sdkversion=%@", typeText(transferType),
                                      typeText(objectID), FinchSDK::getSDKVersion());
}

std::string FNDataTransferObject::thirdAppSchemeForType(const std::optional<std::string>& transferType,
                                                        const std::optional<std::string>& objectID,
                                                        const std::optional<std::string>& appKey) {
    return platform::stringWithFormat("fn%@://%@?id=%@&sdkversion=%@", typeText(appKey), typeText(transferType),
                                      typeText(objectID), FinchSDK::getSDKVersion());
}

void FNDataTransferObject::removePasteboardForType(const std::optional<std::string>& transferType,
                                                   const std::optional<std::string>& objectID) {
    // The kept answer has to go too: readFromPasteboard() looks there first and would still find
    // an object whose pasteboard is gone.
    if (objectID) answersInProcess().erase(*objectID);
    FinchSDK::removePasteboardWithName(pasteboardNameForType(transferType, objectID));
}

std::string FNDataTransferObject::pasteboardName() const { return pasteboardNameForType(objectTransferType(), objectID()); }

// The static functions from here to removeFromPasteboardWithID() call this class's own
// transferType(), which is none. A class with a type needs versions of its own to get names and
// URLs that carry it.
std::string FNDataTransferObject::pasteboardNameWithID(const std::optional<std::string>& objectID) {
    return pasteboardNameForType(transferType(), objectID);
}

std::string FNDataTransferObject::openFinchAppSchemeWithID(const std::optional<std::string>& objectID) {
    return finchAppSchemeForType(transferType(), objectID);
}

std::string FNDataTransferObject::open3rdAppSchemeWithID(const std::optional<std::string>& objectID,
                                                         const std::optional<std::string>& appKey) {
    return thirdAppSchemeForType(transferType(), objectID, appKey);
}

void FNDataTransferObject::removeFromPasteboardWithID(const std::optional<std::string>& objectID) {
    removePasteboardForType(transferType(), objectID);
}

// The base object answers false to canBeReceived(), so validateAfterReceive() reports it as a kind
// that may not be received.
std::shared_ptr<FNDataTransferObject> FNDataTransferObject::unSupportedObjectFromPasteboard() {
    return std::make_shared<FNDataTransferObject>();
}

// Unlike the static versions, the instance methods take type and ID from the object itself.
std::string FNDataTransferObject::openFinchAppScheme() const {
    return finchAppSchemeForType(objectTransferType(), objectID());
}

std::string FNDataTransferObject::open3rdAppSchemeWithAppKey(const std::optional<std::string>& appKey) const {
    return thirdAppSchemeForType(objectTransferType(), objectID(), appKey);
}

// An object read from the general pasteboard clears that pasteboard if it can; otherwise removal
// goes by name. The first path does not pass through removePasteboardForType(), so it has to drop
// the kept answer itself.
void FNDataTransferObject::removeFromPasteboard() const {
    if (clearPasteboardReadFrom()) {
        if (auto id = objectID()) answersInProcess().erase(*id);
        return;
    }
    removePasteboardForType(objectTransferType(), objectID());
}

// Returns true only when it emptied the pasteboard. With a count of 7 at the read, a later copy by
// the user makes it 8, and the new content is left alone here.
bool FNDataTransferObject::clearPasteboardReadFrom() const {
    if (!readFrom_ || FinchSDK::canAccessPrivatePasteboard()) return false;
    auto general = platform::Pasteboard::general();
    // Unchanged since the read: what is there is what was read, whether or
    // not it decoded (content that names no object is cleared as well).
    if (general->changeCount() != readFrom_->changeCount) return false;
    general->setItems({});
    return true;
}

// Builds one item per part instead of one item with several types. Parts that are missing or
// cannot be archived are left out, while the version item is present in each case.
std::vector<platform::Pasteboard::Item> FNDataTransferObject::transferObjectsForPasteboard() const {
    std::vector<platform::Pasteboard::Item> items;
    if (auto archive = transport::archivedPropertyList(Value(dictionary())))
        items.push_back({{transport::kTransferObjectType, Value(std::move(*archive))}});
    if (auto info = userInfo())
        if (auto archive = transport::archivedPropertyList(Value(*info)))
            items.push_back({{transport::kUserInfoType, Value(std::move(*archive))}});
    if (app)
        if (auto archive = transport::archivedPropertyList(Value(FinchSDK3rdApp::dictionaryWithApp(app))))
            items.push_back({{transport::kAppType, Value(std::move(*archive))}});
    // Writes this SDK's version, not the sdkVersion member, which in an object that was read holds
    // the sender's.
    items.push_back({{transport::kSDKVersionType, Value(FinchSDK::getSDKVersion())}});
    return items;
}

void FNDataTransferObject::writeToPasteboard() const {
    auto pasteboard = FinchSDK::pasteboardWithName(pasteboardName(), true);
    if (!pasteboard) return;
    pasteboard->setPersistent(true);
    // The items are built before setItems() replaces the content, so user info not yet loaded can
    // still be read from the old content.
    pasteboard->setItems(transferObjectsForPasteboard());
}

std::shared_ptr<FNDataTransferObject> FNDataTransferObject::readFromPasteboard(
    const std::string& pasteboardName, const std::string& objectID,
    const std::function<bool(const FNDataTransferObject&)>& isWanted,
    const std::function<std::shared_ptr<FNDataTransferObject>()>& bare) {
    std::shared_ptr<FNDataTransferObject> object;
    // A kept answer is returned as the same shared object, not a copy, and no pasteboard is
    // opened. Its readFrom_ is not touched, but the ID and kind checks below still apply.
    if (auto kept = answersInProcess().find(objectID); kept != answersInProcess().end()) {
        object = kept->second;
    } else {
        auto pasteboard = FinchSDK::pasteboardWithName(pasteboardName, false);
        if (!pasteboard) return nullptr;
        // Taken before the items: a write in between makes the count newer
        // than what was read, never older.
        const int64_t changeCount = pasteboard->changeCount();
        std::shared_ptr<FinchSDK3rdApp> app;
        std::optional<std::string> version;
        std::optional<Value> userInfoItem;
        for (const auto& item : pasteboard->items()) {
            // Tested apart from the chain below, so user info is picked up even from an item that
            // also holds another part. The other three kinds exclude each other within one item,
            // and a later item replaces what an earlier one gave.
            if (auto info = item.find(transport::kUserInfoType); info != item.end()) userInfoItem = info->second;
            if (auto found = item.find(transport::kTransferObjectType); found != item.end()) {
                auto dictionary = transferDictionary(found->second);
                object = dictionary ? mappedObjectWithDictionary(*dictionary) : nullptr;
                // An item that cannot be decoded or names an unknown class still means that
                // something was sent. The caller gets a bare object under the requested ID and can
                // report it as unsupported, which a null would not allow.
                if (!object) {
                    object = bare();
                    object->setObjectID(objectID);
                }
            } else if (auto found = item.find(transport::kAppType); found != item.end()) {
                auto value = transport::unarchivedPropertyList(found->second);
                app = value && value->isDictionary() ? FinchSDK3rdApp::appWithDictionary(*value->asDictionary())
                                                     : nullptr;
            } else if (auto found = item.find(transport::kSDKVersionType); found != item.end()) {
                version = versionText(found->second);
            }
        }
        // Without a transfer item there is no object to attach the other parts to.
        if (!object) return nullptr;
        // Replaces what the constructor filled in, even with nothing: an object from a sender that
        // gave no app or version must not show this process's own.
        object->app = std::move(app);
        object->sdkVersion = std::move(version);
        object->readFrom_ = ReadFromPasteboard{changeCount, std::move(userInfoItem)};
    }
    // The pasteboard may hold a different exchange, or a dictionary without an ID; neither is what
    // the URL pointed to.
    if (object->objectID() != objectID) return nullptr;
    // The items name their class themselves; another kind under this
    // identity (a response under a "request" URL) is not what was asked for.
    if (!isWanted(*object)) {
        // The replacement takes over readFrom_ as well, so removeFromPasteboard() can still clear
        // the content that was read and userInfo() still has its item.
        auto unsupported = bare();
        unsupported->setObjectID(objectID);
        unsupported->app = object->app;
        unsupported->sdkVersion = object->sdkVersion;
        unsupported->readFrom_ = object->readFrom_;
        return unsupported;
    }
    // Done last because it may use up the cached user info of the request; an object rejected
    // above must leave that entry in place.
    if (auto response = std::dynamic_pointer_cast<FNBaseResponse>(object)) response->takeRequestUserInfo();
    return object;
}

// Gives null when the class name is missing or not in transferClasses(). Otherwise a default
// object is made and then refilled, which replaces the fresh ID its constructor generated.
std::shared_ptr<FNDataTransferObject> FNDataTransferObject::mappedObjectWithDictionary(
    const Value::Dictionary& dictionary) {
    auto name = textForKey(dictionary, kClassKey);
    if (!name) return nullptr;
    auto found = transferClasses().find(*name);
    if (found == transferClasses().end()) return nullptr;
    auto object = found->second();
    object->loadFromDictionary(dictionary);
    return object;
}

// ---------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------

FNBaseRequest::FNBaseRequest() : requestID(FNDataTransferObject::UUID()) {}

std::shared_ptr<FNBaseRequest> FNBaseRequest::request() { return std::make_shared<FNBaseRequest>(); }

bool FNBaseRequest::canAssociateWithResponse(const std::shared_ptr<const FNBaseResponse>& response) const {
    return associates<FNBaseResponse>(response);
}

// The new response has an ID of its own, but requestID is not filled in here. Linking the two is
// up to the caller, since takeRequestUserInfo() and removal go by that field.
std::shared_ptr<FNBaseResponse> FNBaseRequest::newAssociatedResponse() const { return FNBaseResponse::response(); }

void FNBaseRequest::storeToDictionary(Value::Dictionary& dictionary) const {
    FNDataTransferObject::storeToDictionary(dictionary);
    setIfPresent(dictionary, "requestID", requestID);
}

void FNBaseRequest::loadFromDictionary(const Value::Dictionary& dictionary) {
    FNDataTransferObject::loadFromDictionary(dictionary);
    // A dictionary without the key clears the generated ID, so the object then fails the ID
    // comparison in readFromPasteboard().
    requestID = textForKey(dictionary, "requestID");
}

std::shared_ptr<FNAuthorizeRequest> FNAuthorizeRequest::request() { return std::make_shared<FNAuthorizeRequest>(); }

// redirectURI is required and limited in length; scope may be missing, as only its length is
// looked at.
std::optional<std::string> FNAuthorizeRequest::validate() const {
    if (auto error = FNBaseRequest::validate()) return error;
    if (!redirectURI || longerThan(redirectURI, 1024)) return "认证请求中的redirectURI不能为空且长度不能大于1K";
    if (longerThan(scope, 1024)) return "认证请求中的scope长度不能大于1K";
    return std::nullopt;
}

bool FNAuthorizeRequest::canAssociateWithResponse(const std::shared_ptr<const FNBaseResponse>& response) const {
    return associates<FNAuthorizeResponse>(response);
}

std::shared_ptr<FNBaseResponse> FNAuthorizeRequest::newAssociatedResponse() const {
    return FNAuthorizeResponse::response();
}

void FNAuthorizeRequest::storeToDictionary(Value::Dictionary& dictionary) const {
    FNBaseRequest::storeToDictionary(dictionary);
    setIfPresent(dictionary, "redirectURI", redirectURI);
    setIfPresent(dictionary, "scope", scope);
}

void FNAuthorizeRequest::loadFromDictionary(const Value::Dictionary& dictionary) {
    FNBaseRequest::loadFromDictionary(dictionary);
    redirectURI = textForKey(dictionary, "redirectURI");
    scope = textForKey(dictionary, "scope");
}

std::shared_ptr<FNSendMessageToFinchRequest> FNSendMessageToFinchRequest::request() {
    return std::make_shared<FNSendMessageToFinchRequest>();
}

std::shared_ptr<FNSendMessageToFinchRequest> FNSendMessageToFinchRequest::requestWithMessage(
    std::shared_ptr<FNMessageObject> message) {
    auto request = FNSendMessageToFinchRequest::request();
    request->message = std::move(message);
    return request;
}

// Adds what is needed to share without the Finch app. The authorization request, the token and the
// flag are not written by storeToDictionary(), so they stay in this process and do not reach the
// receiver.
std::shared_ptr<FNSendMessageToFinchRequest> FNSendMessageToFinchRequest::requestWithMessage(
    std::shared_ptr<FNMessageObject> message, std::shared_ptr<FNAuthorizeRequest> authInfo,
    std::optional<std::string> access_token) {
    auto request = requestWithMessage(std::move(message));
    request->authRequest = std::move(authInfo);
    request->access_token = std::move(access_token);
    request->shouldShowComposerIfCannotShareInFNApp = true;
    return request;
}

// Presence is checked before the message is asked to validate itself, and its error text is passed
// on unchanged.
std::optional<std::string> FNSendMessageToFinchRequest::validate() const {
    if (auto error = FNBaseRequest::validate()) return error;
    if (!message) return "请求中的消息体不能为空";
    return message->validate();
}

bool FNSendMessageToFinchRequest::canAssociateWithResponse(
    const std::shared_ptr<const FNBaseResponse>& response) const {
    return associates<FNSendMessageToFinchResponse>(response);
}

std::shared_ptr<FNBaseResponse> FNSendMessageToFinchRequest::newAssociatedResponse() const {
    return FNSendMessageToFinchResponse::response();
}

void FNSendMessageToFinchRequest::storeToDictionary(Value::Dictionary& dictionary) const {
    FNBaseRequest::storeToDictionary(dictionary);
    if (message) dictionary["message"] = Value(FNMessageObject::dictionaryWithMessage(message));
}

void FNSendMessageToFinchRequest::loadFromDictionary(const Value::Dictionary& dictionary) {
    FNBaseRequest::loadFromDictionary(dictionary);
    const Value::Dictionary* stored = dictionaryForKey(dictionary, "message");
    // A missing or non-dictionary entry sets the message to null instead of keeping an old one;
    // validate() then reports it as empty.
    message = stored ? FNMessageObject::messageWithDictionary(*stored) : nullptr;
}

std::shared_ptr<FNProvideMessageForFinchRequest> FNProvideMessageForFinchRequest::request() {
    return std::make_shared<FNProvideMessageForFinchRequest>();
}

bool FNProvideMessageForFinchRequest::canAssociateWithResponse(
    const std::shared_ptr<const FNBaseResponse>& response) const {
    return associates<FNProvideMessageForFinchResponse>(response);
}

std::shared_ptr<FNBaseResponse> FNProvideMessageForFinchRequest::newAssociatedResponse() const {
    return FNProvideMessageForFinchResponse::response();
}

std::shared_ptr<FNPaymentRequest> FNPaymentRequest::request() { return std::make_shared<FNPaymentRequest>(); }

std::shared_ptr<FNPaymentRequest> FNPaymentRequest::requestWithOrder(std::shared_ptr<FNOrderObject> order) {
    auto request = FNPaymentRequest::request();
    request->order = std::move(order);
    return request;
}

// Follows the pattern of the message request: the order must exist, and its own check decides the
// rest.
std::optional<std::string> FNPaymentRequest::validate() const {
    if (auto error = FNBaseRequest::validate()) return error;
    if (!order) return "请求中的订单结构不能为空";
    return order->validate();
}

bool FNPaymentRequest::canAssociateWithResponse(const std::shared_ptr<const FNBaseResponse>& response) const {
    return associates<FNPaymentResponse>(response);
}

std::shared_ptr<FNBaseResponse> FNPaymentRequest::newAssociatedResponse() const { return FNPaymentResponse::response(); }

void FNPaymentRequest::storeToDictionary(Value::Dictionary& dictionary) const {
    FNBaseRequest::storeToDictionary(dictionary);
    if (order) dictionary["order"] = Value(FNOrderObject::dictionaryWithOrder(order));
}

void FNPaymentRequest::loadFromDictionary(const Value::Dictionary& dictionary) {
    FNBaseRequest::loadFromDictionary(dictionary);
    const Value::Dictionary* stored = dictionaryForKey(dictionary, "order");
    // Without a stored order the member becomes null, which validate() turns into an error.
    order = stored ? FNOrderObject::orderWithDictionary(*stored) : nullptr;
}

// Sets the app at construction so that it goes out as the app item without help from the caller.
// The constructor also runs when such a request is read, and there readFromPasteboard() replaces
// the value with the sender's app.
FNSDKNormalWebRequest::FNSDKNormalWebRequest() { app = FinchSDK3rdApp::currentApp(); }

std::shared_ptr<FNSDKNormalWebRequest> FNSDKNormalWebRequest::request() {
    return std::make_shared<FNSDKNormalWebRequest>();
}

// ---------------------------------------------------------------------------
// Responses
// ---------------------------------------------------------------------------

FNBaseResponse::FNBaseResponse() : responseID(FNDataTransferObject::UUID()) {}

std::shared_ptr<FNBaseResponse> FNBaseResponse::response() { return std::make_shared<FNBaseResponse>(); }

// Once an answer is dealt with, the request it belongs to is finished too, so both are removed.
// The request is found through requestID alone.
void FNBaseResponse::removeFromPasteboard() const {
    FNDataTransferObject::removeFromPasteboard();
    FNBaseRequest::removeFromPasteboardWithID(requestID);
}

// Makes an answer available to readFromPasteboard() without a pasteboard. A null response or one
// without an ID is ignored, and a second one under the same ID replaces the first.
void FNBaseResponse::keepInProcess(const std::shared_ptr<FNBaseResponse>& response) {
    if (response && response->responseID) answersInProcess()[*response->responseID] = response;
}

void FNBaseResponse::letGoInProcess(const std::string& responseID) { answersInProcess().erase(responseID); }

std::shared_ptr<FNBaseResponse> FNBaseResponse::keptInProcess(const std::string& responseID) {
    auto found = answersInProcess().find(responseID);
    return found == answersInProcess().end() ? nullptr : found->second;
}

// Gives the response the user info that went out with its request. The request's pasteboard is
// tried first. Where private pasteboards are out of reach, the response may have overwritten the
// request on the shared one, so the in-process cache is the fallback.
void FNBaseResponse::takeRequestUserInfo() {
    if (!requestID) return;
    if (auto request = FNDataTransferObject::objectFromPasteboardWithID<FNBaseRequest>(*requestID)) {
        requestUserInfo = request->userInfo();
        // A request that was found settles the matter even if it carried no user info; the cache
        // is not asked.
        return;
    }
    if (FinchSDK::canAccessPrivatePasteboard()) return;
    auto& cache = FinchSDK::requestUserInfoCache();
    auto cached = cache.find(*requestID);
    if (cached == cache.end()) return;
    // The pointer leads into the cache entry, so the dictionary has to be copied before the entry
    // is erased. The entry serves once and goes even when it holds no dictionary.
    if (const Value::Dictionary* info = cached->second.asDictionary()) requestUserInfo = *info;
    cache.erase(cached);
}

// A nonzero status means there is no result to check, so all checks are passed over. An authorize
// response with status -1 and no accessToken passes, while the same response with status 0 is
// refused.
std::optional<std::string> FNBaseResponse::validateBeforeSend() const {
    if (statusCode != 0) return std::nullopt;
    return FNDataTransferObject::validateBeforeSend();
}

std::optional<std::string> FNBaseResponse::validateAfterReceive() const {
    if (statusCode != 0) return std::nullopt;
    return FNDataTransferObject::validateAfterReceive();
}

void FNBaseResponse::storeToDictionary(Value::Dictionary& dictionary) const {
    FNDataTransferObject::storeToDictionary(dictionary);
    setIfPresent(dictionary, "responseID", responseID);
    setIfPresent(dictionary, "requestID", requestID);
    // Written in each case, unlike the optional IDs, so that the receiver need not rely on the
    // default for a missing status.
    dictionary["statusCode"] = Value(statusCode);
}

void FNBaseResponse::loadFromDictionary(const Value::Dictionary& dictionary) {
    FNDataTransferObject::loadFromDictionary(dictionary);
    responseID = textForKey(dictionary, "responseID");
    requestID = textForKey(dictionary, "requestID");
    // A number's integer value; anything else counts as absent.
    auto found = dictionary.find("statusCode");
    // An absent status becomes 0, the value under which the validate functions run in full, so a
    // reply without a status is not excused from them.
    statusCode = found != dictionary.end() && found->second.isNumber() ? found->second.integerValue() : 0;
}

std::shared_ptr<FNAuthorizeResponse> FNAuthorizeResponse::response() { return std::make_shared<FNAuthorizeResponse>(); }

// Only presence is checked: the expiration date is not compared with the current time, and
// refreshToken may be missing.
std::optional<std::string> FNAuthorizeResponse::validate() const {
    if (auto error = FNBaseResponse::validate()) return error;
    if (!userID) return "认证响应中的userID不能为空";
    if (!accessToken) return "认证响应中的accessToken不能为空";
    if (!expirationDate) return "认证响应中的expirationDate不能为空";
    return std::nullopt;
}

void FNAuthorizeResponse::storeToDictionary(Value::Dictionary& dictionary) const {
    FNBaseResponse::storeToDictionary(dictionary);
    setIfPresent(dictionary, "userID", userID);
    setIfPresent(dictionary, "accessToken", accessToken);
    setIfPresent(dictionary, "expirationDate", expirationDate);
    setIfPresent(dictionary, "refreshToken", refreshToken);
}

void FNAuthorizeResponse::loadFromDictionary(const Value::Dictionary& dictionary) {
    FNBaseResponse::loadFromDictionary(dictionary);
    userID = textForKey(dictionary, "userID");
    accessToken = textForKey(dictionary, "accessToken");
    expirationDate = dateForKey(dictionary, "expirationDate");
    refreshToken = textForKey(dictionary, "refreshToken");
}

std::shared_ptr<FNSendMessageToFinchResponse> FNSendMessageToFinchResponse::response() {
    return std::make_shared<FNSendMessageToFinchResponse>();
}

// The nested response is flattened into keys with a dot in their names; they are plain keys of the
// same dictionary, not a path. Only these four fields travel, without the nested response's own
// IDs and status.
void FNSendMessageToFinchResponse::storeToDictionary(Value::Dictionary& dictionary) const {
    FNBaseResponse::storeToDictionary(dictionary);
    if (!authResponse) return;
    setIfPresent(dictionary, "authResponse.userID", authResponse->userID);
    setIfPresent(dictionary, "authResponse.accessToken", authResponse->accessToken);
    setIfPresent(dictionary, "authResponse.expirationDate", authResponse->expirationDate);
    setIfPresent(dictionary, "authResponse.refreshToken", authResponse->refreshToken);
}

void FNSendMessageToFinchResponse::loadFromDictionary(const Value::Dictionary& dictionary) {
    FNBaseResponse::loadFromDictionary(dictionary);
    // An authResponse already set is kept and the dictionary's values are ignored.
    if (authResponse) return;
    auto userID = textForKey(dictionary, "authResponse.userID");
    // userID marks whether a nested response was sent: without it the other three fields are not
    // read. The object made below gets a new responseID, as the sender's is not transferred.
    if (!userID) return;
    authResponse = FNAuthorizeResponse::response();
    authResponse->userID = std::move(userID);
    authResponse->accessToken = textForKey(dictionary, "authResponse.accessToken");
    authResponse->expirationDate = dateForKey(dictionary, "authResponse.expirationDate");
    authResponse->refreshToken = textForKey(dictionary, "authResponse.refreshToken");
}

std::shared_ptr<FNProvideMessageForFinchResponse> FNProvideMessageForFinchResponse::response() {
    return std::make_shared<FNProvideMessageForFinchResponse>();
}

std::shared_ptr<FNProvideMessageForFinchResponse> FNProvideMessageForFinchResponse::responseWithMessage(
    std::shared_ptr<FNMessageObject> message) {
    auto response = FNProvideMessageForFinchResponse::response();
    response->message = std::move(message);
    return response;
}

// Here the response carries the content, so the message is required as it is in a send request,
// though only under status 0.
std::optional<std::string> FNProvideMessageForFinchResponse::validate() const {
    if (auto error = FNBaseResponse::validate()) return error;
    if (!message) return "响应中的消息体不能为空";
    return message->validate();
}

void FNProvideMessageForFinchResponse::storeToDictionary(Value::Dictionary& dictionary) const {
    FNBaseResponse::storeToDictionary(dictionary);
    if (message) dictionary["message"] = Value(FNMessageObject::dictionaryWithMessage(message));
}

void FNProvideMessageForFinchResponse::loadFromDictionary(const Value::Dictionary& dictionary) {
    FNBaseResponse::loadFromDictionary(dictionary);
    const Value::Dictionary* stored = dictionaryForKey(dictionary, "message");
    // As in the send request, a missing entry gives a null message, which validate() reports.
    message = stored ? FNMessageObject::messageWithDictionary(*stored) : nullptr;
}

std::shared_ptr<FNPaymentResponse> FNPaymentResponse::response() { return std::make_shared<FNPaymentResponse>(); }

std::shared_ptr<FNSDKNormalWebResponse> FNSDKNormalWebResponse::response() {
    return std::make_shared<FNSDKNormalWebResponse>();
}

// The payment status is text and stands beside the numeric statusCode of the base class. It plays
// no part in whether the checks are skipped.
void FNPaymentResponse::storeToDictionary(Value::Dictionary& dictionary) const {
    FNBaseResponse::storeToDictionary(dictionary);
    setIfPresent(dictionary, "payStatusCode", payStatusCode);
    setIfPresent(dictionary, "payStatusMessage", payStatusMessage);
}

void FNPaymentResponse::loadFromDictionary(const Value::Dictionary& dictionary) {
    FNBaseResponse::loadFromDictionary(dictionary);
    // Both fields are optional: a missing key, or one that does not hold a text, leaves the member
    // at none without an error.
    payStatusCode = textForKey(dictionary, "payStatusCode");
    payStatusMessage = textForKey(dictionary, "payStatusMessage");
}

}  // namespace finch
