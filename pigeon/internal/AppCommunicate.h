// AppCommunicate: where a message to or from the Pigeon app lies and how it
// is written, read and cleared. Every item is of the type "content".
//
//   systems newer than 6.9  the general pasteboard: a binary property list of
//                           { app id: message dictionary }, the file bytes
//                           inside the message under "fileData"
//   6.9 and older           "pigeon_data" (named, persistent): a binary
//                           property list of { app id: message dictionary },
//                           one entry per app; "pigeon_file" (named,
//                           persistent): the message's file bytes, or empty
//
// Every read empties what it read, so a message is delivered once.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "pigeon/internal/AppCommunicateData.h"
#include "platform/core/Data.h"
#include "platform/core/Value.h"
#include "platform/device/Pasteboard.h"

namespace pigeon {

class AppCommunicate {
public:
    AppCommunicate() = delete;

    static std::string getDataPasteboardName();  // "pigeon_data"
    static std::string getFilePasteboardName();  // "pigeon_file"
    // The named pasteboards, made when missing and made persistent.
    static std::shared_ptr<platform::Pasteboard> getDataPasteboard();
    static std::shared_ptr<platform::Pasteboard> getFilePasteboard();
    // The general pasteboard.
    static std::shared_ptr<platform::Pasteboard> getDataPasteboardForiOS7Plus();

    // The { app id: message } dictionary of the data pasteboard (resp. the
    // general one); what was there is replaced by empty data. nullopt when it
    // holds no dictionary.
    static std::optional<platform::Value::Dictionary> propertyListForAllApp();
    static std::optional<platform::Value::Dictionary> propertyListForAllAppForiOS7Plus();
    // The app's entry. On the data pasteboard the other apps' entries are
    // written back, so that reading one app's message loses no other's.
    static std::optional<platform::Value::Dictionary> propertyListForAppID(const std::optional<std::string>& appid);
    static std::optional<platform::Value::Dictionary> propertyListForAppIDForiOS7Plus(
        const std::optional<std::string>& appid);

    // Older systems: sets the app's entry on the data pasteboard, keeping the
    // other apps' entries. False for nil arguments or when writing fails.
    static bool setPropertyList(const std::optional<platform::Value::Dictionary>& dict,
                                const std::optional<std::string>& forAppID);
    // Newer systems: writes a dictionary holding only the app's entry to the
    // general pasteboard.
    static bool setPropertyListForiOS7Plus(const std::optional<platform::Value::Dictionary>& dict,
                                           const std::optional<std::string>& forAppID);
    // Writes the bytes (empty when nil) to the file pasteboard; false for a
    // nil app id.
    static bool setFileData(const std::optional<platform::Data>& data, const std::optional<std::string>& forAppID);
    // The file pasteboard's bytes, replaced by empty data.
    static std::optional<platform::Data> fileDataForAppID(const std::optional<std::string>& appid);

    // Writes the message for the app, by the system version.
    static bool setAppCommunicateData(const std::shared_ptr<AppCommunicateData>& data,
                                      const std::optional<std::string>& forAppID);
    // Reads (and clears) the message for the app; nullptr when there is none.
    static std::shared_ptr<AppCommunicateData> appCommunicateDataForAppID(const std::optional<std::string>& appid);
};

}  // namespace pigeon
