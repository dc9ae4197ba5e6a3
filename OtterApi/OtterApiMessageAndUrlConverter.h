// Messages to Otter app URLs and back.
//
// Outgoing: urlWithMessage checks the message's object against the limits of
// its kind, builds a query of string keys and string values, puts any large
// binary content on the large-data pasteboard item (OtterApiDatastore's
// setApiLargeData) and assembles scheme, host, path and query with
// OtterApiURLEncoder. Texts travel as Base64 of their UTF-8 bytes, numbers in
// decimal, the rest raw. A refused message gives nullptr after at most one
// line "param error: ..." in the messaging log (OtterApiLog.h). Lengths of
// texts are counted in UTF-16 units, data in bytes. A raw value holding "&"
// would split into a further pair on the receiving side (the query is escaped
// once and split raw), so such a message is refused too.
//
// Incoming: messageWithUrl reads a URL the Otter app opens on the app's plugin
// scheme: host "request_from_otter" with path "/pick" (type 3, no object) or
// "/view" (type 1, the object of its "file_type"), host
// "response_from_otter" (type 6, an OtterApiResultObject). Anything else gives
// nullptr; nothing is logged. Base64 values are percent-decoded before they
// are read (they never hold "%" themselves), so a value whose "+", "/" or "="
// arrives escaped still reads as sent; a value that does not decode leaves
// its field empty. Binary content comes from the named large-data board.
//
// The share assembler reads the control flags of the object attached to the
// current thread (OtterApi/internal/OtterApiAttachedObject.h), so a
// conversion runs on the thread that attached it: the main thread, like the
// rest of the messaging half.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OtterApi/OtterApiObject.h"
#include "platform/core/Data.h"
#include "platform/core/URL.h"

namespace otter {

class OtterApiURLDecoder;

class OtterApiMessageAndUrlConverter {
public:
    OtterApiMessageAndUrlConverter() = delete;

    // Query pairs of an outgoing URL, key to value (both unescaped).
    using QueryItem = std::map<std::string, std::string>;

    // --- Message to URL ------------------------------------------------------

    // nullptr for no message, and when the message is refused: no object
    // ("param error: object is nil"); type 8 with a title not of 4 to 25 or a
    // description not of 10 to 700 characters (silent); any other type with a
    // title over 128 ("param error: title is too long") or a description over
    // 512 characters ("param error: description is too long"); an object of a
    // kind no conversion takes (silent); or its conversion's refusal. The
    // kind is chosen by exact class, except links, which may be any subclass
    // of OtterApiURLObject.
    static URLRef urlWithMessage(const std::shared_ptr<OtterApiMessage>& message);

    // One conversion per kind: the object and the message type; nullptr when
    // the object fails the kind's checks. The file-like kinds (text, extend,
    // image, web image, group tribe image, file, link, laid-out content) give
    // a share URL; those that carry binary content first replace the
    // large-data item, even when assembling then fails.
    static URLRef urlWithTextObject(const std::shared_ptr<OtterApiTextObject>& object, uint64_t type);
    static URLRef urlWithExtendObject(const std::shared_ptr<OtterApiExtendObject>& object, uint64_t type);
    static URLRef urlWithImageObject(const std::shared_ptr<OtterApiImageObject>& object, uint64_t type);
    static URLRef urlWithWebImageObject(const std::shared_ptr<OtterApiWebImageObject>& object, uint64_t type);
    static URLRef urlWithGroupTribeImageObject(const std::shared_ptr<OtterApiGroupTribeImageObject>& object,
                                               uint64_t type);
    static URLRef urlWithFileObject(const std::shared_ptr<OtterApiFileObject>& object, uint64_t type);
    static URLRef urlWithURLObject(const std::shared_ptr<OtterApiURLObject>& object, uint64_t type);
    static URLRef urlWithCommonContentObject(const std::shared_ptr<OtterApiCommonContentObject>& object,
                                             uint64_t type);
    static URLRef urlWithPayObject(const std::shared_ptr<OtterApiPayObject>& object, uint64_t type);
    static URLRef urlWithWPAObject(const std::shared_ptr<OtterApiWPAObject>& object, uint64_t type);
    static URLRef urlWithGroupChatObject(const std::shared_ptr<OtterApiGroupChatObject>& object, uint64_t type);
    static URLRef urlWithApiGameConsortiumBindingGroupObject(
        const std::shared_ptr<OtterApiGameConsortiumBindingGroupObject>& object, uint64_t type);
    static URLRef urlWithAddFriendObject(const std::shared_ptr<OtterApiAddFriendObject>& object, uint64_t type);

    // The assemblers: each fills the query further where it says so and
    // builds the URL of its scheme, host and path. nullptr when a raw value
    // holds "&" (logged) or the text makes no URL.
    //   share   "motterapi://share/to_fri": type 4 "messagetype"
    //           "responsefromapp"; "shareType" 0, 1, 2 for types 5, 7, 8; the
    //           datastore's "openId" and "uin" when set; "generalpastboard"
    //           "1" when the Otter app reads large data from the general
    //           pasteboard; "cflag" of the attached object, if any.
    //   pay     "motterapiwallet://wallet/pay": type 4 "messagetype".
    //   chat    "motterwpa://im/chat".
    //   friend  "motteropensdkfriend://friend/addfriend".
    //   game    "mottergamebindinggroup://game/bindinggroup".
    static URLRef urlWithQueryItem(QueryItem& queryItem, uint64_t type);
    static URLRef urlWithQueryItemForPay(QueryItem& queryItem, uint64_t type);
    static URLRef urlWithQueryItemForWPA(QueryItem& queryItem, uint64_t type);
    static URLRef urlWithQueryItemForAddFriend(QueryItem& queryItem, uint64_t type);
    static URLRef urlWithQueryItemForGameBindingGroup(QueryItem& queryItem, uint64_t type);

    // Query helpers. Each sets its keys to the Base64 of the value, and only
    // for values that are given: "title", "description" and
    // "thirdAppDisplayName"; "previewimageData" (of the bytes); any key (of a
    // text, or of a URL's absolute text).
    static void setTitle(const OptionalText& title, const OptionalText& description, const OptionalText& appName,
                         QueryItem& queryItem);
    static void setTitle(const OptionalText& title, const OptionalText& description, QueryItem& queryItem);
    static void setPreviewImageData(const OptionalData& previewImageData, QueryItem& queryItem);
    static void setString(const OptionalText& string, const std::string& key, QueryItem& queryItem);
    static void setURL(const URLRef& url, const std::string& key, QueryItem& queryItem);

    // Replaces the large-data item with a dictionary of the values given:
    // "previewimagedata", "file_data" (bytes) and "image_data_list" (a list
    // of bytes); an empty dictionary when none is.
    static void setPasteBoardPrevImageData(const OptionalData& prevImageData, const OptionalData& filedata,
                                           const std::optional<std::vector<platform::Data>>& dataArray);

    // The URL's absolute text; nullopt for no URL.
    static OptionalText smartURLString(const URLRef& url);

    // --- URL to message ------------------------------------------------------

    // The same as messageWithUrlNoClipboard.
    static std::shared_ptr<OtterApiMessage> messageWithUrl(const URLRef& url);
    // A result URL of the web share page gives its message; otherwise the URL
    // must have a host and at least one query pair, and its host chooses
    // messageWithRequestFromOtter or messageWithResponseFromOtter.
    static std::shared_ptr<OtterApiMessage> messageWithUrlNoClipboard(const URLRef& url);
    // A result URL of the web share page gives its message; a URL whose
    // "NeedToGetData" is "true" gives the message stored on the message
    // board; anything else nullptr.
    static std::shared_ptr<OtterApiMessage> messageWithUrlUsedClipboard(const URLRef& url);
    // Path "/pick": type 3 without object. "/view": type 1 with the object of
    // getObjectByUrl (none when it gives none). Any other path: nullptr.
    static std::shared_ptr<OtterApiMessage> messageWithRequestFromOtter(
        const std::shared_ptr<OtterApiURLDecoder>& decoder);
    // Type 6 with an OtterApiResultObject: "error" raw, "error_description"
    // and "error_extend_info" decoded from Base64.
    static std::shared_ptr<OtterApiMessage> messageWithResponseFromOtter(
        const std::shared_ptr<OtterApiURLDecoder>& decoder);
    // The object of the query's "file_type" ("text", "img" or "image",
    // "file", "audio", "video", "news", "url", "common"), with the decoded
    // "title", "description", "url" and, for text, "file_data"; nullptr for
    // any other or no "file_type".
    static std::shared_ptr<OtterApiObject> getObjectByUrl(const std::shared_ptr<OtterApiURLDecoder>& decoder);
};

}  // namespace otter
