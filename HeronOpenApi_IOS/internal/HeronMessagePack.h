// Packing and parsing of the older ("V1") app-to-app messages.
//
// A V1 message travels as a keyed archive on the general pasteboard, its
// root object (a HeronApiReq or HeronApiResp) under the key "object", in the
// item type made of the 32 lower-case hex digits of the MD5 of the sending
// app's "CFBundleIdentifier" ("kHeronApiPastBoard" when the identifier is
// missing). A URL names the item:
//
//   <scheme>://kHeonReqContent/kHeronReqContent?kPastboardName=..&kPastboardType=..
//   <scheme>://kHeonReqContent/kHeronRespContent?...
//
// where <scheme> is one of this app's V1 schemes (the "CFBundleURLSchemes" of
// the Info.plist URL type named "heronApiIdentifier") for incoming messages,
// and "heronapi.otterzone.reqContent" for this app's answers to OtterZone.
// Literal parts are case-sensitive; nothing in the query is percent-decoded.
//
// Incoming archives come from a pasteboard any app can write. They are
// decoded with an allow-list: property-list values and the V1 records only.
// A class the archive names but this app lacks is replaced by the first of
// its ancestors (as the archive lists them) that is a V1 record; anything
// else makes the archive unreadable, which is logged and gives nullptr. A
// message is read once: its pasteboard item type is removed as it is read.
//
// Thread: main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Data.h"
#include "platform/core/KeyedArchive.h"
#include "platform/core/URL.h"
#include "platform/core/Value.h"

namespace otter {

inline constexpr const char* kHeronV1Host = "kHeonReqContent";
inline constexpr const char* kHeronV1ReqPath = "kHeronReqContent";
inline constexpr const char* kHeronV1RespPath = "kHeronRespContent";
inline constexpr const char* kHeronV1OtterZoneScheme = "heronapi.otterzone.reqContent";
inline constexpr const char* kHeronV1PastboardNameKey = "kPastboardName";
inline constexpr const char* kHeronV1PastboardTypeKey = "kPastboardType";
inline constexpr const char* kHeronV1SchemeTypeName = "heronApiIdentifier";
inline constexpr const char* kHeronV1DefaultPastboard = "kHeronApiPastBoard";

// The class names a V1 archive may hold besides property-list values.
const std::vector<std::string>& heronV1RecordClassNames();
// Those and the property-list classes: the allow-list of V1 archives.
const platform::ClassList& heronV1ArchiveClasses();

// A URL split into scheme, host, path (without its leading "/"; nullopt when
// the path is shorter than two characters) and query pairs. Query pieces
// between "&" that hold "=" give key (before the first "=") and value (the
// rest); a later duplicate replaces an earlier one; others are skipped.
class HeronUrlDecoder {
public:
    static std::shared_ptr<HeronUrlDecoder> decoderWithUrl(const std::shared_ptr<const platform::URL>& url);

    std::optional<std::string> scheme;
    std::optional<std::string> host;
    std::optional<std::string> path;
    const std::map<std::string, std::string>& queryItem() const { return queryItem_; }

private:
    std::map<std::string, std::string> queryItem_;
};

class HeronApiUtil {
public:
    // As HrApiTool's operations of the same names.
    static std::optional<std::string> md5(const std::optional<std::string>& text);
    static std::optional<std::string> GetURLWithParam(const std::optional<std::string>& url,
                                                      const platform::Value::Dictionary& withParam);
    // The "CFBundleURLSchemes" value of the first Info.plist URL type that is
    // a dictionary whose "CFBundleURLName" is the name; nullopt when there is
    // none or "CFBundleURLTypes" is not an array.
    static std::optional<platform::Value> scheme(const std::string& name);
    // The general pasteboard type of this app's V1 messages. Logs
    // `missingLog` when the bundle identifier is missing.
    static std::string pasteboardType(const char* missingLog);
};

class HeronMessagePack {
public:
    // Puts the archive on the general pasteboard (replacing its items). nullptr.
    static std::shared_ptr<const platform::URL> packHeronReqMessage(const platform::Data& data,
                                                                    const std::optional<std::string>& appId);
    // Puts the archive there and, for platform 1 (OtterZone), answers the URL
    // naming it; nullptr for any other platform (the item stays written).
    static std::shared_ptr<const platform::URL> packHeronRespMessage(const platform::Data& data, uint64_t platform);
    // The keyed archive of a request or response ("object" at the top);
    // nullopt for anything else.
    static std::optional<platform::Data> dataWithHeronReqMessage(const std::shared_ptr<platform::Coding>& message);
    // NO when an element of the message array whose class is exactly
    // HeronBaseMessageObj fails isVaild; YES otherwise.
    static bool messageVaild(const std::shared_ptr<platform::Coding>& message);
};

class HeronMessageParse {
public:
    // The request or response the URL names, read from the general
    // pasteboard (and removed there); nullptr when the URL is no V1 message
    // of this app or the archive is unreadable.
    static std::shared_ptr<platform::Coding> parseHeronMessage(const std::shared_ptr<const platform::URL>& url);
    static std::shared_ptr<platform::Coding> getReqFromUrl(const HeronUrlDecoder& decoder);
    static std::shared_ptr<platform::Coding> getRespFromUrl(const HeronUrlDecoder& decoder);

    // The root object of a V1 archive, decoded with the allow-list and the
    // substitution below; nullptr (logged) when unreadable.
    static std::shared_ptr<platform::Coding> unarchive(const platform::Data& data);

    // The unarchiver's question for a class it lacks: the first name of the
    // class chain (the class first) that is a V1 record, else nullopt.
    std::optional<std::string> cannotDecodeObjectOfClassName(platform::KeyedUnarchiver& unarchiver,
                                                             const std::string& name,
                                                             const std::vector<std::string>& originalClasses);
};

}  // namespace otter
