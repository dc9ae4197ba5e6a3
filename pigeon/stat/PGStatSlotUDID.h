// PGStatSlotUDID: the device identifier that every app on the device following
// the SlotUDID scheme shares (the analytics SDK carries its own copy of the
// scheme in this same app; both read and write what is described here).
//
// The identifier is 40 lower-case hexadecimal characters; an app that opted
// out answers 40 "0" characters instead. Each app keeps its copy in its
// settings store under "SlotUDID" (a dictionary with the keys below) and
// publishes it on one of 100 persistent named pasteboards, the slots
// "org.SlotUDID.slot.0" to "org.SlotUDID.slot.99", as one item of type
// "org.SlotUDID" holding the keyed archive of that dictionary. An app that has
// no identifier yet adopts the one most slots hold, so that the first app
// that makes one hands it to the others.
//
// Errors: valueWithError fills the error (domain "org.SlotUDID", details
// under "description") with code 0 on success, 1 when the app opted out and
// 2 when the stored identifier differs from the one most slots hold (the
// stored one is still answered). Nothing fails otherwise: unreadable settings
// and slot items count as absent.
//
// Threads: any. The identifier is worked out once per process, under a lock,
// and then answered from a process-wide cache until setOptOut.
#pragma once

#include <memory>
#include <string>

#include "platform/core/Error.h"
#include "platform/core/Value.h"

namespace platform {
class Pasteboard;
}

namespace pigeon {

inline constexpr const char* kSlotUDIDErrorDomain = "org.SlotUDID";
// The settings-store entry and the keys of its dictionary.
inline constexpr const char* kSlotUDIDKey = "SlotUDID";
inline constexpr const char* kSlotUDIDAppUIDKey = "SlotUDID_appUID";
inline constexpr const char* kSlotUDIDCreatedTSKey = "SlotUDID_createdTS";
inline constexpr const char* kSlotUDIDSlotKey = "SlotUDID_slot";
inline constexpr const char* kSlotUDIDOptOutTSKey = "SlotUDID_optOutTS";
// The slot pasteboards: the prefix followed by 0 to kSlotUDIDSlotCount - 1.
inline constexpr const char* kSlotUDIDSlotPrefix = "org.SlotUDID.slot.";
inline constexpr int kSlotUDIDSlotCount = 100;
// The type of a slot's item.
inline constexpr const char* kSlotUDIDPasteboardType = "org.SlotUDID";

class PGStatSlotUDID {
public:
    // valueWithError without the error.
    static std::string value();
    // The identifier, or 40 "0" characters when the app opted out; the error,
    // when given, tells how it was found (codes above).
    static std::string valueWithError(platform::Error* error = nullptr);
    // Records (true) or clears (false) the app's opt-out; the next request
    // works the identifier out again.
    static void setOptOut(bool optOut);

    // A new identifier: the MD5 of a new UUID's text in hexadecimal, then a
    // 32-bit random number as 8 hexadecimal digits.
    static std::string _generateFreshSlotUDID();
    // The slot's dictionary; empty when the pasteboard holds no readable one.
    static platform::Value::Dictionary _getDictFromPasteboard(const std::shared_ptr<platform::Pasteboard>& pasteboard);
    // Replaces the pasteboard's items by one item holding the dictionary's
    // keyed archive under "org.SlotUDID".
    static void _setDict(const platform::Value::Dictionary& dict,
                         const std::shared_ptr<platform::Pasteboard>& forPasteboard);
};

}  // namespace pigeon
