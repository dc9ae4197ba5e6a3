/*
 * Settles on one device identifier and keeps it in a process-wide cache, the app's settings store
 * and a slot pasteboard. A request that misses the cache reads the settings, surveys the slots,
 * takes the stored identifier, else the most frequent one, else a fresh one, then claims a slot if
 * the app has none and writes the changes back. The settings copy outranks the slots, which other
 * apps can write. One lock covers the cache and the whole computation; it is not recursive, so
 * code holding it must not call value, valueWithError or forgetCachedSlotUDID.
 */
#include "analytics/TLANSlotUDID.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "analytics/internal/TLANSlotItem.h"
#include "platform/core/Crypto.h"
#include "platform/core/Date.h"
#include "platform/core/Format.h"
#include "platform/core/KeyedArchive.h"
#include "platform/device/Pasteboard.h"
#include "platform/files/UserDefaults.h"

namespace analytics {

using platform::Value;

namespace {

// Held while the identifier is worked out or the opt-out changed, so that two
// threads asking at once neither race on the cache nor both take a slot.
std::mutex& slotUDIDLock() {
    // Allocated once and never freed, so a call made while static objects are being destroyed at
    // exit still finds a live mutex.
    static auto& m = *new std::mutex;
    return m;
}

// The identifier once worked out, for the rest of the process.
std::optional<std::string>& cachedSlotUDID() {
    static auto& c = *new std::optional<std::string>;
    return c;
}

// A non-empty text under the key; other values count as absent.
std::optional<std::string> textIn(const Value::Dictionary& dict, const char* key) {
    auto it = dict.find(key);
    if (it == dict.end() || !it->second.isString() || it->second.asString()->empty()) return std::nullopt;
    return *it->second.asString();
}

// Unlike textIn this accepts a value of any type except null, because the opt-out entry counts by
// being present, not by what it holds.
std::optional<Value> entryIn(const Value::Dictionary& dict, const char* key) {
    auto it = dict.find(key);
    if (it == dict.end() || it->second.isNull()) return std::nullopt;
    return it->second;
}

// Callers may pass a null error. Successes are reported here too, with code 0, so a filled error
// does not by itself mean a failure.
void report(platform::Error* error, int64_t code, std::string description) {
    if (error)
        *error = platform::Error(kTLANSlotUDIDErrorDomain, code, {{"description", Value(std::move(description))}});
}

}  // namespace

const platform::ClassList& slotItemClasses() {
    static const auto& classes = *new platform::ClassList{
        platform::ArchiveClass::Dictionary, platform::ArchiveClass::String, platform::ArchiveClass::Number,
        platform::ArchiveClass::Date, platform::ArchiveClass::Data};
    return classes;
}

// The result is a copy, as the decoded root lives only as long as this call. An empty dictionary
// stands for a missing item, a failed decode and a root of another type alike.
platform::Value::Dictionary slotDictionaryFromItemData(const std::optional<platform::Data>& data) {
    if (!data) return {};
    // Any app on the device writes the slots: only the classes a slot's
    // dictionary is made of are decoded, and a failure anywhere (another
    // class included) reads as no dictionary.
    const platform::Object root = platform::KeyedUnarchiver::unarchivedObjectOfClasses(slotItemClasses(), *data);
    const Value* value = root.value();
    if (!value || !value->isDictionary()) return {};
    return *value->asDictionary();
}

std::optional<platform::Data> slotItemDataForDictionary(const platform::Value::Dictionary& dict) {
    Value root(dict);
    root.setMutableContainer(true);
    return platform::KeyedArchiver::archivedDataWithRootObject(platform::Object(std::move(root)));
}

// Only the cache is dropped. The settings and slots stay, so the next request normally finds the
// same stored identifier again.
void forgetCachedSlotUDID() {
    std::lock_guard guard(slotUDIDLock());
    cachedSlotUDID().reset();
}

std::string TLANSlotUDID::value() { return valueWithError(nullptr); }

std::string TLANSlotUDID::valueWithError(platform::Error* error) {
    std::lock_guard guard(slotUDIDLock());
    // A cached answer carries code 0 whatever the first computation reported; codes 1 and 2 reach
    // only the call that worked the identifier out.
    if (cachedSlotUDID()) {
        report(error, 0, "SlotUDID in cache from first call");
        return *cachedSlotUDID();
    }
    auto defaults = platform::UserDefaults::standardUserDefaults();

    // The app's unique id: the store's top-level entry, else one for this
    // computation only.
    std::string appUID;
    if (auto stored = defaults->objectForKey(kTLANSlotUDIDAppUIDKey);
        stored && stored->isString() && !stored->asString()->empty())
        appUID = *stored->asString();
    else
        appUID = platform::UUID().UUIDString();

    // This is a copy that is edited below and written back whole, so keys this code does not know
    // survive the round trip.
    std::optional<Value::Dictionary> local;
    std::optional<std::string> storedUDID, mySlot;
    std::optional<Value> optOutTS;
    if (auto stored = defaults->objectForKey(kTLANSlotUDIDKey); stored && stored->isDictionary()) {
        local = *stored->asDictionary();
        storedUDID = textIn(*local, kTLANSlotUDIDKey);
        // The remembered slot name matters when the unique id was made up above: no slot will
        // carry that id, and without the name the app would claim another slot in each process.
        mySlot = textIn(*local, kTLANSlotUDIDSlotKey);
        optOutTS = entryIn(*local, kTLANSlotUDIDOptOutTSKey);
    }
    bool optedOut = optOutTS.has_value();

    // Survey the slots: the first free one, this app's own, and how often
    // each identifier occurs (in the order first seen, which breaks ties).
    std::optional<std::string> freeSlot;
    std::vector<std::pair<std::string, int>> frequency;
    for (int n = 0; n < kTLANSlotUDIDSlotCount; ++n) {
        const std::string name = platform::stringWithFormat("%@%d", kTLANSlotUDIDSlotPrefix, n);
        // The slot is looked up without creating it; a survey that created boards would leave up
        // to 100 behind. A missing board counts as free.
        auto board = platform::Pasteboard::pasteboardWithName(name, false);
        if (!board) {
            // The scan runs upwards, so the first hit is the lowest free number. It goes on
            // regardless, since the counts and the app's own slot need all slots.
            if (!freeSlot) freeSlot = name;
            continue;
        }
        const Value::Dictionary dict = _getDictFromPasteboard(board);
        if (auto udid = textIn(dict, kTLANSlotUDIDKey)) {
            // A linear search over a vector keeps the order of discovery, which a map sorted by
            // key would lose.
            auto it = std::find_if(frequency.begin(), frequency.end(), [&](const auto& f) { return f.first == *udid; });
            if (it == frequency.end())
                frequency.emplace_back(*udid, 1);
            else
                ++it->second;
        } else if (!freeSlot) {
            freeSlot = name;
        }
        // A slot carrying this app's id replaces the slot name remembered in the settings.
        if (textIn(dict, kTLANSlotUDIDAppUIDKey) == appUID) {
            mySlot = name;
            if (optedOut) {
                optOutTS = entryIn(dict, kTLANSlotUDIDOptOutTSKey);
                optedOut = optOutTS.has_value();
            }
        }
    }
    // The strict comparison lets the earlier identifier win a tie. With slots holding A, B, B, A
    // the list is (A, 2), (B, 2); A sets highest to 2 and B does not exceed it.
    std::optional<std::string> mostFrequent;
    int highest = 0;
    for (const auto& [udid, count] : frequency)
        if (count > highest) mostFrequent = udid, highest = count;

    std::string udid;
    bool compromised = false;
    bool save = false;
    if (!storedUDID) {
        udid = mostFrequent ? *mostFrequent : _generateFreshSlotUDID();
        if (!local) {
            local = Value::Dictionary{{kTLANSlotUDIDKey, Value(udid)},
                                      {kTLANSlotUDIDAppUIDKey, Value(appUID)},
                                      {kTLANSlotUDIDCreatedTSKey, Value(platform::Date::now())}};
        } else {
            // A kept dictionary without an identifier gets this one, or the
            // next process would make another and its slot would hold none.
            (*local)[kTLANSlotUDIDKey] = Value(udid);
        }
        save = true;
    } else {
        udid = *storedUDID;
        // With A stored and slots holding A, B, B, the most frequent is B, so this is set, yet A
        // is still answered. With no identifier in any slot there is nothing to disagree with.
        compromised = mostFrequent && *mostFrequent != udid;
    }

    // An app with a slot elsewhere takes no second one. If its own slot turned out to be the first
    // free one, for example because its item no longer decodes, it is filled again.
    if (freeSlot && (!mySlot || *mySlot == *freeSlot)) {
        if (auto board = platform::Pasteboard::pasteboardWithName(*freeSlot, true)) {
            board->setPersistent(true);
            // The slot name goes in before publishing, so that the slot's copy and the settings'
            // copy both name the slot.
            if (local) {
                (*local)[kTLANSlotUDIDSlotKey] = Value(*freeSlot);
                save = true;
                _setDict(*local, board);
            }
        }
    }
    if (save && local) {
        defaults->setObject(Value(*local), kTLANSlotUDIDKey);
        defaults->synchronize();
    }

    // This comes after saving, so the stored dictionary keeps the real identifier and only the
    // answer is replaced. optedOut always matches optOutTS having a value, which makes the
    // dereference below valid.
    if (optedOut) {
        report(error, 1,
               platform::stringWithFormat("Application with unique id %@ is opted-out from SlotUDID as of %@", appUID,
                                          *optOutTS));
        cachedSlotUDID() = platform::stringWithFormat("%040x", 0);
        return *cachedSlotUDID();
    }
    if (compromised)
        report(error, 2,
               "Found a discrepancy between stored SlotUDID (reliable) and redundant copies; one of the apps on the "
               "device is most likely corrupting the SlotUDID protocol");
    else
        report(error, 0, "SlotUDID succesfully retrieved");
    cachedSlotUDID() = udid;
    return udid;
}

// The request comes first so that the stored dictionary already has an identifier when the opt-out
// is edited. It must also come before the guard, because it takes the same lock.
void TLANSlotUDID::setOptOut(bool optOut) {
    (void)value();
    std::lock_guard guard(slotUDIDLock());
    auto defaults = platform::UserDefaults::standardUserDefaults();
    Value::Dictionary dict;
    if (auto stored = defaults->objectForKey(kTLANSlotUDIDKey); stored && stored->isDictionary())
        dict = *stored->asDictionary();
    // Opting out again replaces the earlier time; clearing an opt-out that was not set changes
    // nothing.
    if (optOut)
        dict[kTLANSlotUDIDOptOutTSKey] = Value(platform::Date::now());
    else
        dict.erase(kTLANSlotUDIDOptOutTSKey);
    defaults->setObject(Value(dict), kTLANSlotUDIDKey);
    defaults->synchronize();
    // Dropped under the same lock as the write, so no thread can get the old cached answer once
    // the new setting is stored.
    cachedSlotUDID().reset();
}

// The 16 bytes of the MD5 give 32 digits and the random number always gives 8, since it is padded
// with zeros (255 becomes "000000ff"), which makes 40.
std::string TLANSlotUDID::_generateFreshSlotUDID() {
    const std::string uuid = platform::UUID().UUIDString();
    return platform::Digest::hexString(platform::Digest::md5(uuid)) +
           platform::stringWithFormat("%08x", platform::SecureRandom::uint32());
}

// If the dictionary can't be archived, the pasteboard keeps what it had.
void TLANSlotUDID::_setDict(const platform::Value::Dictionary& dict,
                             const std::shared_ptr<platform::Pasteboard>& forPasteboard) {
    if (!forPasteboard) return;
    if (auto data = slotItemDataForDictionary(dict)) forPasteboard->setData(*data, kTLANSlotUDIDPasteboardType);
}

platform::Value::Dictionary TLANSlotUDID::_getDictFromPasteboard(
    const std::shared_ptr<platform::Pasteboard>& pasteboard) {
    if (!pasteboard) return {};
    return slotDictionaryFromItemData(pasteboard->dataForPasteboardType(kTLANSlotUDIDPasteboardType));
}

}  // namespace analytics
