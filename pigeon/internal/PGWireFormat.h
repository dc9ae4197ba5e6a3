// PGWireFormat: the names and numbers of the message dictionary shared with
// the Pigeon app (AppCommunicateData.h packs and reads it): its keys, command
// codes, media object types, limits and the SDK version it announces.
//
// Every value of the dictionary is a string or data: numbers travel as
// decimal text. Texts are UTF-8; their limits count characters in UTF-16
// units, the limits of data count bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pigeon {

// --- Keys ----------------------------------------------------------------------

// Every message.
inline constexpr const char kPGKeyCommand[] = "command";              // the command code
inline constexpr const char kPGKeyReturnFromApp[] = "returnFromApp";  // "1" on a reply, else "0"
inline constexpr const char kPGKeyResult[] = "result";                // a reply's result code
inline constexpr const char kPGKeyAccount[] = "account";              // Pigeon's conversation account
inline constexpr const char kPGKeySDKVersion[] = "sdkver";
// Requests to and from Pigeon, their answers.
inline constexpr const char kPGKeyScene[] = "scene";
inline constexpr const char kPGKeyOpenID[] = "openID";
inline constexpr const char kPGKeyLanguage[] = "language";
inline constexpr const char kPGKeyCountry[] = "country";
// Media messages ("title" is also a text message's text).
inline constexpr const char kPGKeyTitle[] = "title";
inline constexpr const char kPGKeyDescription[] = "description";
inline constexpr const char kPGKeyThumbData[] = "thumbData";
inline constexpr const char kPGKeyMediaTagName[] = "mediaTagName";
inline constexpr const char kPGKeyMessageExt[] = "messageExt";
inline constexpr const char kPGKeyMessageAction[] = "messageAction";
// The media object of a media message.
inline constexpr const char kPGKeyObjectType[] = "objectType";
inline constexpr const char kPGKeyMediaUrl[] = "mediaUrl";
inline constexpr const char kPGKeyMediaLowBandUrl[] = "mediaLowBandUrl";
inline constexpr const char kPGKeyMediaDataUrl[] = "mediaDataUrl";
inline constexpr const char kPGKeyMediaLowBandDataUrl[] = "mediaLowBandDataUrl";
inline constexpr const char kPGKeyExtInfo[] = "extInfo";
inline constexpr const char kPGKeyFileExt[] = "fileExt";
// The file bytes: in the dictionary on newer systems, on the file pasteboard
// on older ones (AppCommunicate.h).
inline constexpr const char kPGKeyFileData[] = "fileData";
// Sign-in.
inline constexpr const char kPGKeyScope[] = "scope";
inline constexpr const char kPGKeyState[] = "state";

// --- Command codes -------------------------------------------------------------

inline constexpr uint64_t kPGCommandMediaMessage = 1010;
inline constexpr uint64_t kPGCommandTextMessage = 1020;
inline constexpr uint64_t kPGCommandAuthRequest = 1030;
inline constexpr uint64_t kPGCommandShowMessageReply = 1070;
inline constexpr uint64_t kPGCommandGetMessage = 2000;
inline constexpr uint64_t kPGCommandSendMessageReplyWithLanguage = 2010;
inline constexpr uint64_t kPGCommandSendMessageReply = 2020;
inline constexpr uint64_t kPGCommandAuthReply = 2030;
inline constexpr uint64_t kPGCommandLaunchFromPG = 2040;

// --- Media object types --------------------------------------------------------

inline constexpr uint64_t kPGObjectTypeImage = 2;
inline constexpr uint64_t kPGObjectTypeMusic = 3;
inline constexpr uint64_t kPGObjectTypeVideo = 4;
inline constexpr uint64_t kPGObjectTypeWebpage = 5;
inline constexpr uint64_t kPGObjectTypeFile = 6;
inline constexpr uint64_t kPGObjectTypeAppExtend = 7;
inline constexpr uint64_t kPGObjectTypeEmoticon = 8;

// --- Limits: characters (UTF-16 units) for texts, bytes for data ---------------

inline constexpr size_t kPGMaxTitleLength = 512;
inline constexpr size_t kPGMaxDescriptionLength = 1024;
inline constexpr size_t kPGMaxThumbDataSize = 32768;
inline constexpr size_t kPGMaxMediaTagNameLength = 64;
inline constexpr size_t kPGMaxMessageExtLength = 2048;
inline constexpr size_t kPGMaxMessageActionLength = 2048;
inline constexpr size_t kPGMaxURLLength = 10240;
inline constexpr size_t kPGMaxExtInfoLength = 2048;
inline constexpr size_t kPGMaxFileExtLength = 64;
inline constexpr size_t kPGMaxFileDataSize = 10485760;
inline constexpr size_t kPGMaxTextLength = 10240;
inline constexpr size_t kPGMaxScopeLength = 1024;
inline constexpr size_t kPGMaxStateLength = 1024;

// The SDK version written under "sdkver".
inline constexpr const char* kPGSDKVersion = "1.5";

}  // namespace pigeon
