/*
 * Saves and restores an AppRegisterInfo through a keyed archive. One table, kFields, pairs each
 * key with a pointer to the member it stands for, and both encodeWithCoder and createWithCoder
 * walk it, so the two directions cannot drift apart in keys or order. The type of the member
 * pointer selects the coder call, and for 32-bit members the Coded value also selects the integer
 * width. Read errors gather in the coder and are examined once, after the last field.
 */
#include "pigeon/AppRegisterInfo.h"

#include <limits>
#include <variant>

namespace pigeon {

namespace {

// The constant exists for its initializer, which registers the class under this name during static
// initialization; nothing reads the value afterwards, hence the attribute.
[[maybe_unused]] const bool appRegisterInfoRegistered =
    platform::ClassRegistry::registerClass<AppRegisterInfo>("AppRegisterInfo");

using Text = std::optional<std::string> AppRegisterInfo::*;
using Flag = bool AppRegisterInfo::*;
using Word64 = uint64_t AppRegisterInfo::*;
using Word32 = uint32_t AppRegisterInfo::*;

// How a field goes into the archive.
enum class Coded {
    // Only the branches for 32-bit members look at this value. For flags, texts and 64-bit members
    // the type of the member pointer settles the coding, and changing the value in their rows has
    // no effect.
    Boolean,
    Object,
    Integer,         // 64-bit integer, read back as one
    Int32,           // 32-bit integer, read back as one
    Int32AsInteger,  // 32-bit integer, read back as a 64-bit one
};

// One row of the table. The variant takes its alternative from the member's type, so a new field
// of these four types needs just one more row. The key is what an archive stores: renaming it cuts
// the field off from archives written before.
struct ArchivedField {
    std::string_view key;
    std::variant<Flag, Text, Word64, Word32> member;
    Coded coded;
};

// Every archived field, in archive order.
constexpr ArchivedField kFields[] = {
    {"added", &AppRegisterInfo::appAddedByUser, Coded::Boolean},
    {"appID", &AppRegisterInfo::appID, Coded::Object},
    {"appIdentifier", &AppRegisterInfo::appIdentifier, Coded::Object},
    {"appName", &AppRegisterInfo::appName, Coded::Object},
    {"appName4ZhTw", &AppRegisterInfo::appName4ZhTw, Coded::Object},
    {"appName4EnUs", &AppRegisterInfo::appName4EnUs, Coded::Object},
    {"description", &AppRegisterInfo::appDescription, Coded::Object},
    {"description4EnUs", &AppRegisterInfo::appDescription4EnUs, Coded::Object},
    {"description4ZhTw", &AppRegisterInfo::appDescription4ZhTw, Coded::Object},
    {"appurl", &AppRegisterInfo::appInstallUrl, Coded::Object},
    {"needUpdateInfo", &AppRegisterInfo::needUpdateInfo, Coded::Boolean},
    {"needUpdateIcon", &AppRegisterInfo::needUpdateIcon, Coded::Boolean},
    {"needUpdateWaterMark", &AppRegisterInfo::needUpdateWatermark, Coded::Boolean},
    {"appInfoVer", &AppRegisterInfo::appInfoVer, Coded::Integer},
    {"appiconurl", &AppRegisterInfo::appIconUrl, Coded::Object},
    {"appwatermarkurl", &AppRegisterInfo::appWatermarkUrl, Coded::Object},
    {"lastUpdateInfoTime", &AppRegisterInfo::lastUpdateInfoTime, Coded::Integer},
    {"lastUpdateWatermarkTime", &AppRegisterInfo::lastUpdateWatermarkTime, Coded::Integer},
    {"lastUpdateIconTime", &AppRegisterInfo::lastUpdateIconTime, Coded::Integer},
    {"apptypelist", &AppRegisterInfo::appTypeList, Coded::Object},
    {"appdevinfo", &AppRegisterInfo::appDevInfo, Coded::Object},
    {"appinfoflag", &AppRegisterInfo::appInfoFlag, Coded::Int32},
    {"appupdateversion", &AppRegisterInfo::appUpdateVersion, Coded::Int32},
    {"appcanshownew", &AppRegisterInfo::appCanShowNew, Coded::Boolean},
    {"isnewapp", &AppRegisterInfo::isNewApp, Coded::Boolean},
    {"appdownloadurl", &AppRegisterInfo::appDownloadUrl, Coded::Object},
    {"appdownloadurlmd5", &AppRegisterInfo::appDownloadUrlMD5, Coded::Object},
    {"nextupdateinfotime", &AppRegisterInfo::nextUpdateInfoTime, Coded::Int32AsInteger},
};

// Joins several lambdas into one object by inheriting from them and exposing all their call
// operators, so std::visit can pick the one whose parameter matches the member pointer.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Lets the template arguments be deduced from the lambdas in braces; C++17 needs this guide for an
// aggregate.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// A 32-bit field read from a 64-bit integer: its unsigned value or, as a
// 32-bit integer writes it, its bit pattern taken as signed. Anything else
// cannot have come from the field and makes the archive corrupt.
uint32_t word32(platform::KeyedUnarchiver& coder, std::string_view key) {
    const int64_t v = coder.decodeInt64ForKey(key);
    // Accepts -2147483648 to 4294967295. A member holding 3000000000 arrives as that number if
    // written as 64 bits, or as -1294967296 if written as 32 bits, and the cast below turns both
    // into 3000000000. A value of 4294967296 is refused.
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<uint32_t>::max()) {
        coder.failWithError(platform::Error::make(platform::kFoundationErrorDomain,
                                                  platform::FoundationError::CoderReadCorrupt,
                                                  "the value for key '" + std::string(key) +
                                                      "' does not fit a 32-bit unsigned integer"));
        // Only a placeholder: createWithCoder asks for the coder's error at the end and then drops
        // the object.
        return 0;
    }
    return static_cast<uint32_t>(v);
}

}  // namespace

void AppRegisterInfo::encodeWithCoder(platform::KeyedArchiver& coder) const {
    for (const ArchivedField& field : kFields) {
        std::visit(Overloaded{
                       [&](Flag m) { coder.encodeBool(this->*m, field.key); },
                       [&](Text m) {
                           const auto& text = this->*m;
                           // An absent text is still written, as an empty object under its key,
                           // which keeps it distinct from an empty string.
                           coder.encodeObject(text ? platform::Object(*text) : platform::Object(), field.key);
                       },
                       [&](Word64 m) { coder.encodeInt64(static_cast<int64_t>(this->*m), field.key); },
                       [&](Word32 m) {
                           // Integer widens the unsigned value, so it stays positive. The other
                           // codings keep the 32-bit pattern, which turns negative from 2147483648
                           // upwards.
                           if (field.coded == Coded::Integer)
                               coder.encodeInt64(this->*m, field.key);
                           else
                               coder.encodeInt32(static_cast<int32_t>(this->*m), field.key);
                       },
                   },
                   field.member);
    }
}

// Fills a default object field by field in table order, casting the signed integers back to the
// unsigned members; the casts undo those made in encodeWithCoder.
std::shared_ptr<AppRegisterInfo> AppRegisterInfo::createWithCoder(platform::KeyedUnarchiver& coder) {
    auto info = std::make_shared<AppRegisterInfo>();
    AppRegisterInfo& r = *info;
    for (const ArchivedField& field : kFields) {
        std::visit(Overloaded{
                       [&](Flag m) { r.*m = coder.decodeBoolForKey(field.key); },
                       [&](Text m) { r.*m = coder.decodeStringForKey(field.key); },
                       [&](Word64 m) { r.*m = static_cast<uint64_t>(coder.decodeInt64ForKey(field.key)); },
                       [&](Word32 m) {
                           // Int32AsInteger was written with 32 bits but is read with 64, so its
                           // value may be negative; word32 handles that as well as the plain
                           // 64-bit form.
                           r.*m = field.coded == Coded::Int32
                                      ? static_cast<uint32_t>(coder.decodeInt32ForKey(field.key))
                                      : word32(coder, field.key);
                       },
                   },
                   field.member);
    }
    // One failed field spoils the whole object, so a partly read one is never returned.
    if (coder.error()) return nullptr;
    return info;
}

std::string AppRegisterInfo::description() const {
    // A name of Maps with ID a1 gives "{ name:Maps appid:a1}". Only an absent text shows as
    // (null); an empty one shows as nothing.
    return "{ name:" + appName.value_or("(null)") + " appid:" + appID.value_or("(null)") + "}";
}

}  // namespace pigeon
