// FNSDKSlotUDID: the Finch SDK's own copy of the shared device-identifier
// scheme, under names of its own so that it shares no state with the other
// copies in the app (the statistics clients' "SlotUDID"). It is where the
// SDK's device unique identifier comes from when the keychain holds none
// (finchsdk_openUniqueIdentifier, FNSDKHelpers.h).
//
// The identifier is 40 lower-case hexadecimal characters; an app that opted
// out answers 40 "0" characters instead. Each app keeps its copy in its
// settings store under "FNSDKSlotUDID" (a dictionary with the keys below) and
// publishes it on one of 100 persistent named pasteboards, the slots
// "org.FNSDKSlotUDID.slot.0" to "org.FNSDKSlotUDID.slot.99", as one item of
// type "org.FNSDKSlotUDID" holding the keyed archive of that dictionary. An
// app that has no identifier yet adopts the one most slots hold (among equal
// counts, the one found first), so that the first app that makes one hands it
// to the others.
//
// Slots are written by any app on the device: their items are decoded as
// property-list values only (no other class is made), within the archive
// decoder's budget; an item that is not a readable archive of a dictionary
// counts as a free slot, and values of the wrong type count as absent.
//
// Errors: valueWithError fills the error (domain "org.FNSDKSlotUDID", details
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

namespace finch {

inline constexpr const char* kFNSDKSlotUDIDErrorDomain = "org.FNSDKSlotUDID";
// The settings-store entry and the keys of its dictionary. The app's unique id
// is also read from the top level of the store under its key.
inline constexpr const char* kFNSDKSlotUDIDKey = "FNSDKSlotUDID";
inline constexpr const char* kFNSDKSlotUDIDAppUIDKey = "FNSDKSlotUDID_appUID";
inline constexpr const char* kFNSDKSlotUDIDCreatedTSKey = "FNSDKSlotUDID_createdTS";
inline constexpr const char* kFNSDKSlotUDIDSlotKey = "FNSDKSlotUDID_slot";
inline constexpr const char* kFNSDKSlotUDIDOptOutTSKey = "FNSDKSlotUDID_optOutTS";
// The slot pasteboards: the prefix followed by 0 to kFNSDKSlotUDIDSlotCount - 1.
inline constexpr const char* kFNSDKSlotUDIDSlotPrefix = "org.FNSDKSlotUDID.slot.";
inline constexpr int kFNSDKSlotUDIDSlotCount = 100;
// The type of a slot's item.
inline constexpr const char* kFNSDKSlotUDIDPasteboardType = "org.FNSDKSlotUDID";

class FNSDKSlotUDID {
public:
    FNSDKSlotUDID() = delete;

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
    // Replaces the pasteboard's items by one item holding the dictionary's
    // keyed archive under "org.FNSDKSlotUDID".
    static void _setDict(const platform::Value::Dictionary& dict,
                         const std::shared_ptr<platform::Pasteboard>& forPasteboard);
    // The slot's dictionary; empty when the pasteboard holds no readable one.
    static platform::Value::Dictionary _getDictFromPasteboard(const std::shared_ptr<platform::Pasteboard>& pasteboard);
};

}  // namespace finch
