/*
 * Carries V1 requests and responses between apps as keyed archives on the general pasteboard. On
 * the way out, a record is archived under the key "object" and the bytes are stored under a type
 * derived from the bundle identifier; a response for platform 1 also gets a URL naming that
 * pasteboard and type. On the way in, the URL's host, scheme and path are checked, then the named
 * data is taken off the pasteboard and decoded against a fixed list of classes. Packing and
 * parsing must agree on the archive key and the query keys.
 */
#include "HeronOpenApi_IOS/internal/HeronMessagePack.h"

#include <algorithm>
#include <typeinfo>

#include "HeronOpenApi_IOS/Common/HrApiTool.h"
#include "HeronOpenApi_IOS/HeronApiObject.h"
#include "OtterApi/OtterApiLog.h"
#include "platform/core/PropertyList.h"
#include "platform/device/Pasteboard.h"
#include "platform/files/Bundle.h"

namespace otter {

using platform::KeyedArchiver;
using platform::KeyedUnarchiver;
using platform::Object;
using platform::Pasteboard;
using platform::Value;

namespace {

bool isRecordName(const std::string& name) {
    const auto& names = heronV1RecordClassNames();
    return std::find(names.begin(), names.end(), name) != names.end();
}

// This app's V1 schemes, as strings.
std::vector<std::string> ownSchemes() {
    // Stays empty when Info.plist has no matching URL type or its schemes are not an array;
    // parseHeronMessage then refuses every URL.
    std::vector<std::string> out;
    auto schemes = HeronApiUtil::scheme(kHeronV1SchemeTypeName);
    if (schemes && schemes->isArray())
        for (const Value& s : *schemes->asArray())
            if (s.isString()) out.push_back(*s.asString());
    return out;
}

// Reads the item the decoder's query names from the general pasteboard,
// removes that type from every item there, and unarchives it.
std::shared_ptr<platform::Coding> readMessage(const HeronUrlDecoder& decoder) {
    const auto& query = decoder.queryItem();
    auto name = query.find(kHeronV1PastboardNameKey);
    OtterApiLog(__FILE__, __LINE__, "%s", name == query.end() ? "(null)" : name->second.c_str());
    auto typeIt = query.find(kHeronV1PastboardTypeKey);
    if (typeIt == query.end()) return nullptr;
    const std::string& type = typeIt->second;
    auto board = Pasteboard::general();
    if (!board) return nullptr;
    // The bytes must be fetched before the items are rewritten below, which removes them. When
    // there are none, the pasteboard is left as it was.
    std::optional<platform::Data> data = board->dataForPasteboardType(type);
    if (!data) return nullptr;
    // Read once: take the type out of the items, keeping what others put there.
    auto items = board->items();
    std::vector<Pasteboard::Item> kept;
    // An item that held only this type becomes empty and is dropped; an item with further types
    // keeps those.
    for (auto& item : items) {
        item.erase(type);
        if (!item.empty()) kept.push_back(std::move(item));
    }
    // The type is removed before decoding, so a message whose archive turns out to be unreadable
    // is used up too and a second call with the same URL finds nothing.
    board->setItems(kept);
    return HeronMessageParse::unarchive(*data);
}

}  // namespace

const std::vector<std::string>& heronV1RecordClassNames() {
    static const auto& names = *new std::vector<std::string>{
        "HeronApiReq",           "HeronApiResp",           "HeronBaseMessageObj", "HeronTextMessageObjV1",
        "HeronImageMessageObjV1", "HeronAudioMessageObjV1", "HeronVideoMessageV1", "HeronImageAndVideoMessageObjV1"};
    return names;
}

const platform::ClassList& heronV1ArchiveClasses() {
    // Built once, on first use: the property-list classes that the records' plain values need,
    // followed by the record classes.
    static const auto& classes = *new platform::ClassList([] {
        platform::ClassList list = platform::propertyListClasses();
        for (const auto& name : heronV1RecordClassNames()) list.push_back(name);
        return list;
    }());
    return classes;
}

// --- HeronUrlDecoder ----------------------------------------------------------

std::shared_ptr<HeronUrlDecoder> HeronUrlDecoder::decoderWithUrl(const std::shared_ptr<const platform::URL>& url) {
    if (!url) return nullptr;
    auto decoder = std::make_shared<HeronUrlDecoder>();
    decoder->scheme = url->scheme();
    decoder->host = url->host();
    // Drops the leading "/", so "/abc" gives "abc"; an empty path or a bare "/" leaves the member
    // unset, which matches no known path.
    if (auto path = url->path(); path && path->size() >= 2) decoder->path = path->substr(1);
    if (auto query = url->query()) {
        size_t start = 0;
        // For "a=1&b&c=x=y" this stores a as "1" and c as "x=y": only the first "=" splits, and a
        // piece without one is skipped. A repeated name keeps its last value. Names and values are
        // stored as they stand in the query, with no unescaping here. After the last piece, start
        // becomes size + 1, which ends the loop.
        while (start <= query->size()) {
            size_t end = query->find('&', start);
            if (end == std::string::npos) end = query->size();
            std::string_view piece(query->data() + start, end - start);
            if (size_t eq = piece.find('='); eq != std::string_view::npos)
                decoder->queryItem_[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
            start = end + 1;
        }
    }
    return decoder;
}

// --- HeronApiUtil ---------------------------------------------------------------

std::optional<std::string> HeronApiUtil::md5(const std::optional<std::string>& text) { return HrApiTool::md5(text); }

std::optional<std::string> HeronApiUtil::GetURLWithParam(const std::optional<std::string>& url,
                                                         const Value::Dictionary& withParam) {
    return HrApiTool::GetURLWithParam(url, withParam);
}

std::optional<Value> HeronApiUtil::scheme(const std::string& name) {
    auto bundle = platform::Bundle::main();
    if (!bundle) return std::nullopt;
    auto types = bundle->objectForInfoDictionaryKey("CFBundleURLTypes");
    if (!types || !types->isArray()) return std::nullopt;
    for (const Value& entry : *types->asArray()) {
        if (!entry.isDictionary()) continue;
        const Value* urlName = entry.find("CFBundleURLName");
        // The first entry with this name decides: if it has no schemes the answer is nullopt, even
        // when a later entry has the same name.
        if (!urlName || !urlName->isString() || *urlName->asString() != name) continue;
        const Value* schemes = entry.find("CFBundleURLSchemes");
        if (!schemes || schemes->isNull()) return std::nullopt;
        return *schemes;
    }
    return std::nullopt;
}

std::string HeronApiUtil::pasteboardType(const char* missingLog) {
    std::optional<std::string> identifier;
    if (auto bundle = platform::Bundle::main())
        if (auto value = bundle->objectForInfoDictionaryKey("CFBundleIdentifier"); value && value->isString())
            identifier = *value->asString();
    // Without a string identifier the default name is hashed instead, after logging the caller's
    // text, so packing still goes on.
    if (!identifier) {
        OtterApiLog(__FILE__, __LINE__, "%s", missingLog);
        identifier = kHeronV1DefaultPastboard;
    }
    return md5(identifier).value_or(std::string());
}

// --- HeronMessagePack -----------------------------------------------------------

std::shared_ptr<const platform::URL> HeronMessagePack::packHeronReqMessage(const platform::Data& data,
                                                                           const std::optional<std::string>&) {
    const std::string type = HeronApiUtil::pasteboardType("heronApi error: CFBundleIdentifier每填写");
    if (auto board = Pasteboard::general()) board->setData(data, type);
    return nullptr;
}

std::shared_ptr<const platform::URL> HeronMessagePack::packHeronRespMessage(const platform::Data& data,
                                                                            uint64_t platform) {
    const std::string type = HeronApiUtil::pasteboardType("heronApi error: CFBundleIdentifier没填写");
    auto board = Pasteboard::general();
    if (!board) return nullptr;
    board->setData(data, type);
    // The data is already on the pasteboard here, so a null result does not mean that nothing was
    // written; other platform values simply get no URL.
    if (platform != 1) return nullptr;
    // readMessage looks up these same two keys in the receiving app. It needs the type to find the
    // data and only logs the name.
    Value::Dictionary params{{kHeronV1PastboardNameKey, Value(board->name())}, {kHeronV1PastboardTypeKey, Value(type)}};
    const std::string base = std::string(kHeronV1OtterZoneScheme) + "://" + kHeronV1Host + "/" + kHeronV1RespPath;
    auto text = HeronApiUtil::GetURLWithParam(base, params);
    return text ? platform::URL::create(*text) : nullptr;
}

std::optional<platform::Data> HeronMessagePack::dataWithHeronReqMessage(
    const std::shared_ptr<platform::Coding>& message) {
    // Accepts requests, responses and classes derived from them; null fails both casts and is
    // refused too.
    if (!std::dynamic_pointer_cast<HeronApiReq>(message) && !std::dynamic_pointer_cast<HeronApiResp>(message))
        return std::nullopt;
    KeyedArchiver archiver;
    // unarchive decodes the root under this same key; changing one side alone makes messages
    // unreadable.
    archiver.encodeObject(Object(message), "object");
    return archiver.encodedData();
}

bool HeronMessagePack::messageVaild(const std::shared_ptr<platform::Coding>& message) {
    const std::optional<std::vector<std::shared_ptr<HeronBaseMessageObj>>>* messages = nullptr;
    std::shared_ptr<HeronApiReq> request;
    // A response is judged by the request it carries; one without a request has nothing to check
    // and passes below.
    if (auto response = std::dynamic_pointer_cast<HeronApiResp>(message))
        request = response->objReq;
    else
        request = std::dynamic_pointer_cast<HeronApiReq>(message);
    if (request) messages = &request->arrMessage;
    // The pointer is null when there is no request, and the optional is empty when the request has
    // no message list; both count as valid.
    if (!messages || !*messages) return true;
    for (const auto& element : **messages) {
        if (!element) continue;
        const HeronBaseMessageObj& object = *element;
        // typeid compares the object's exact run-time class, so isVaild is asked here only of
        // plain HeronBaseMessageObj objects; those of derived classes pass without it.
        if (typeid(object) == typeid(HeronBaseMessageObj) && !object.isVaild()) return false;
    }
    return true;
}

// --- HeronMessageParse ----------------------------------------------------------

std::shared_ptr<platform::Coding> HeronMessageParse::parseHeronMessage(const std::shared_ptr<const platform::URL>& url) {
    auto decoder = HeronUrlDecoder::decoderWithUrl(url);
    // A missing host compares unequal to the expected one, so it is refused without a check of its
    // own.
    if (!decoder || !decoder->scheme || decoder->host != std::optional<std::string>(kHeronV1Host)) return nullptr;
    const auto schemes = ownSchemes();
    // The scheme must equal one of this app's own exactly, case included. All these checks come
    // before readMessage because that call alters the pasteboard.
    if (std::find(schemes.begin(), schemes.end(), *decoder->scheme) == schemes.end()) return nullptr;
    // Both paths lead to the same reading steps, so the archive, not the path, decides which
    // record class comes back.
    if (decoder->path == std::optional<std::string>(kHeronV1ReqPath)) return getReqFromUrl(*decoder);
    if (decoder->path == std::optional<std::string>(kHeronV1RespPath)) return getRespFromUrl(*decoder);
    return nullptr;
}

std::shared_ptr<platform::Coding> HeronMessageParse::getReqFromUrl(const HeronUrlDecoder& decoder) {
    return readMessage(decoder);
}

std::shared_ptr<platform::Coding> HeronMessageParse::getRespFromUrl(const HeronUrlDecoder& decoder) {
    return readMessage(decoder);
}

std::shared_ptr<platform::Coding> HeronMessageParse::unarchive(const platform::Data& data) {
    // Must come before the class lookups below: an unregistered record class would look like one
    // this app lacks.
    registerHeronApiObjectClasses();
    platform::Error error;
    auto unarchiver = KeyedUnarchiver::createForReadingFromData(data, &error);
    if (unarchiver) {
        // Classes the archive names that this app lacks: ask the delegate for
        // a stand-in from the allow-list.
        HeronMessageParse delegate;
        // Reads the same bytes a second time as a plain property list, because the archive's
        // "$objects" table shows its class names before anything is decoded.
        auto plist = platform::PropertyList::read(data);
        const Value* objects = plist ? plist->find("$objects") : nullptr;
        if (objects && objects->isArray()) {
            for (const Value& entry : *objects->asArray()) {
                const Value* name = entry.isDictionary() ? entry.find("$classname") : nullptr;
                // Only class descriptions carry "$classname"; other entries are skipped, and so
                // are classes this app has, which decode as themselves.
                if (!name || !name->isString() || platform::ClassRegistry::classNamed(*name->asString())) continue;
                std::vector<std::string> chain;
                if (const Value* classes = entry.find("$classes"); classes && classes->isArray())
                    for (const Value& c : *classes->asArray())
                        if (c.isString()) chain.push_back(*c.asString());
                if (auto stand = delegate.cannotDecodeObjectOfClassName(*unarchiver, *name->asString(), chain))
                    unarchiver->setClass(*stand, *name->asString());
            }
        }
        Object root = unarchiver->decodeObjectOfClassesForKey(heronV1ArchiveClasses(), "object");
        // A decoding failure shows up in the unarchiver's error, not in the returned object, so it
        // is tested before the root is used.
        if (!unarchiver->error()) return root.object();
        error = *unarchiver->error();
    }
    OtterApiLog(__FILE__, __LINE__, "exception 序列化对象的时候出错 (%s)", error.localizedDescription().c_str());
    return nullptr;
}

std::optional<std::string> HeronMessageParse::cannotDecodeObjectOfClassName(
    platform::KeyedUnarchiver&, const std::string&, const std::vector<std::string>& originalClasses) {
    // Takes the first name in the chain that is both a record class and registered. For a chain of
    // "HeronTextMessageObjV9", "HeronTextMessageObjV1", "HeronBaseMessageObj", with the first
    // unknown, the answer is "HeronTextMessageObjV1", provided it is registered.
    for (const auto& candidate : originalClasses)
        if (isRecordName(candidate) && platform::ClassRegistry::classNamed(candidate)) return candidate;
    return std::nullopt;
}

}  // namespace otter
