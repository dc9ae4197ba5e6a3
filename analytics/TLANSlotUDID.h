// TLANSlotUDID: the device identifier that every app on the device following
// the SlotUDID scheme shares. The device facts read it as the analytics SDK's
// device identifier. Other statistics clients in the same app (and other
// apps) follow the same scheme under the same names: all read and write the
// stored dictionary and the slots described here, so the rules (which slot is
// free, which identifier is adopted, what the kept dictionary holds) must not
// drift from theirs.
//
// The identifier is 40 lower-case hexadecimal characters; an app that opted
// out answers 40 "0" characters instead. Each app keeps its copy in its
// settings store under "SlotUDID" (a dictionary with the keys below) and
// publishes it on one of 100 persistent named pasteboards, the slots
// "org.SlotUDID.slot.0" to "org.SlotUDID.slot.99", as one item of type
// "org.SlotUDID" holding the keyed archive of that dictionary. An app that has
// no identifier yet adopts the one most slots hold (among equal counts, the
// one found first), so that the first app that makes one hands it to the
// others.
//
// Slots are written by any app on the device: their items are decoded
// securely with dictionaries, strings, numbers, dates and data allowed and no
// other class (an array, a null or an app's own class anywhere in the item
// refuses it), within the archive decoder's budget; an item that is not such
// an archive of a dictionary counts as a free slot, and values of the wrong
// type count as absent.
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

namespace analytics {

inline constexpr const char* kTLANSlotUDIDErrorDomain = "org.SlotUDID";
// The settings-store entry and the keys of its dictionary. The app's unique id
// is also read from the top level of the store under its key.
inline constexpr const char* kTLANSlotUDIDKey = "SlotUDID";
inline constexpr const char* kTLANSlotUDIDAppUIDKey = "SlotUDID_appUID";
inline constexpr const char* kTLANSlotUDIDCreatedTSKey = "SlotUDID_createdTS";
inline constexpr const char* kTLANSlotUDIDSlotKey = "SlotUDID_slot";
inline constexpr const char* kTLANSlotUDIDOptOutTSKey = "SlotUDID_optOutTS";
// The slot pasteboards: the prefix followed by 0 to kTLANSlotUDIDSlotCount - 1.
inline constexpr const char* kTLANSlotUDIDSlotPrefix = "org.SlotUDID.slot.";
inline constexpr int kTLANSlotUDIDSlotCount = 100;
// The type of a slot's item.
inline constexpr const char* kTLANSlotUDIDPasteboardType = "org.SlotUDID";

class TLANSlotUDID {
public:
    TLANSlotUDID() = delete;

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
    // keyed archive under "org.SlotUDID".
    static void _setDict(const platform::Value::Dictionary& dict,
                         const std::shared_ptr<platform::Pasteboard>& forPasteboard);
    // The slot's dictionary; empty when the pasteboard holds no readable one.
    static platform::Value::Dictionary _getDictFromPasteboard(const std::shared_ptr<platform::Pasteboard>& pasteboard);
};

}  // namespace analytics
