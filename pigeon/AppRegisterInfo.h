// AppRegisterInfo: what Pigeon knows of an app registered with it (id, names
// and descriptions in three languages, addresses of its install page, icon,
// watermark and download, and the times and flags of its updates). A plain
// value that archives itself in keyed archives under the class name
// "AppRegisterInfo" (secure coding); nothing in the client makes one. Not
// synchronised: one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/KeyedArchive.h"

namespace pigeon {

class AppRegisterInfo : public platform::Coding {
public:
    bool appAddedByUser = false;
    std::optional<std::string> appID;
    std::optional<std::string> appIdentifier;
    std::optional<std::string> appName;
    std::optional<std::string> appName4ZhTw;
    std::optional<std::string> appName4EnUs;
    std::optional<std::string> appDescription;
    std::optional<std::string> appDescription4EnUs;
    std::optional<std::string> appDescription4ZhTw;
    std::optional<std::string> appInstallUrl;
    bool needUpdateInfo = false;
    bool needUpdateIcon = false;
    bool needUpdateWatermark = false;
    uint64_t appInfoVer = 0;
    std::optional<std::string> appIconUrl;
    std::optional<std::string> appWatermarkUrl;
    uint32_t lastUpdateInfoTime = 0;
    uint32_t lastUpdateWatermarkTime = 0;
    uint32_t lastUpdateIconTime = 0;
    std::optional<std::string> appTypeList;
    std::optional<std::string> appDevInfo;
    uint32_t appInfoFlag = 0;
    uint32_t appUpdateVersion = 0;
    bool appCanShowNew = false;
    bool isNewApp = false;
    std::optional<std::string> appDownloadUrl;
    std::optional<std::string> appDownloadUrlMD5;
    uint32_t nextUpdateInfoTime = 0;
    // Kept in memory only: not archived, 0 after unarchiving.
    uint32_t rankWeight = 0;

    // Writes every field but rankWeight, in the order above, under its
    // archive key ("added", "appID", ..., "description", "appurl", ...):
    // booleans as booleans, texts as objects (nil as nil), appInfoVer and the
    // three last-update times as 64-bit integers, appInfoFlag,
    // appUpdateVersion and nextUpdateInfoTime as 32-bit integers (unsigned
    // values keep their bit pattern).
    void encodeWithCoder(platform::KeyedArchiver& coder) const override;
    // The record from those keys (a missing key leaves its field empty);
    // nullptr when a value has the wrong type, does not fit its field, or
    // the archive is corrupt.
    static std::shared_ptr<AppRegisterInfo> createWithCoder(platform::KeyedUnarchiver& coder);
    static bool supportsSecureCoding() { return true; }

    // "{ name:<appName> appid:<appID>}", "(null)" for a missing text.
    std::string description() const;
};

}  // namespace pigeon
