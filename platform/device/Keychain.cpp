/*
 * Keeps keychain items as dictionaries in one array under the "Items" key of a property list, and
 * finds them by scanning that array from the front. The changing calls hand a callback to
 * file_.update: it copies the array out, edits the copy and puts it back only once the change is
 * accepted. A callback that refuses returns false and leaves its reason in a status variable
 * captured from the enclosing method. Lookups go through read, then matches picks the entries and
 * decode turns them back into structs. The methods keep no items between calls, so each call
 * starts from what the file object delivers.
 */
#include "platform/device/Keychain.h"

#include <algorithm>

#include "platform/core/PropertyList.h"
#include "platform/device/Device.h"

namespace platform {

namespace {

// Keys of an item in the keychain file.
constexpr const char* kKeychainItemsKey = "Items";
// These names are the stored format, shared by encode, decode and the matching helpers. Renaming
// one would make decode miss that field in entries already written.
constexpr const char* kServiceKey = "Service";
constexpr const char* kAccountKey = "Account";
constexpr const char* kDataKey = "Data";
constexpr const char* kLabelKey = "Label";
constexpr const char* kDescriptionKey = "Description";
constexpr const char* kCommentKey = "Comment";
constexpr const char* kAccessGroupKey = "AccessGroup";
constexpr const char* kAccessibleKey = "Accessible";
constexpr const char* kAttributesKey = "Attributes";
constexpr const char* kCreationDateKey = "CreationDate";
constexpr const char* kModificationDateKey = "ModificationDate";

Value encode(const KeychainItem& item) {
    Value v = Value::dictionary({{kServiceKey, Value(item.service)},
                                 {kAccountKey, Value(item.account)},
                                 {kLabelKey, Value(item.label)},
                                 {kDescriptionKey, Value(item.description)},
                                 {kCommentKey, Value(item.comment)},
                                 {kAccessGroupKey, Value(item.accessGroup)},
                                 {kAccessibleKey, Value(int64_t(item.accessible))},
                                 {kAttributesKey, Value(item.attributes)},
                                 {kCreationDateKey, Value(item.creationDate)},
                                 {kModificationDateKey, Value(item.modificationDate)}});
    // The data key is written only when there is a secret, so decode can tell an item without data
    // from one whose data is empty.
    if (item.data) v.set(kDataKey, Value(*item.data));
    return v;
}

// Parts that were not asked for keep their default values: with data alone, the result has an
// empty service and account even though the entry holds both.
KeychainItem decode(const Value& v, bool withData, bool withAttributes) {
    KeychainItem item;
    if (withData) {
        if (const auto* data = v[kDataKey].asData()) item.data = *data;
    }
    if (!withAttributes) return item;
    item.service = v[kServiceKey].stringValue();
    item.account = v[kAccountKey].stringValue();
    item.label = v[kLabelKey].stringValue();
    item.description = v[kDescriptionKey].stringValue();
    item.comment = v[kCommentKey].stringValue();
    item.accessGroup = v[kAccessGroupKey].stringValue();
    // The number is checked before the cast, because the file can hold any integer. The valid
    // range is 0 to 5; a stored 6 leaves the default WhenUnlocked. Reordering the enumerators
    // would change the meaning of stored items, and one added after AlwaysThisDeviceOnly would be
    // dropped here unless the bound moves too.
    const int64_t accessible = v[kAccessibleKey].integerValue();
    if (accessible >= 0 && accessible <= int64_t(KeychainAccessibility::AlwaysThisDeviceOnly))
        item.accessible = KeychainAccessibility(accessible);
    if (const auto* attributes = v[kAttributesKey].asDictionary()) item.attributes = *attributes;
    if (const auto* date = v[kCreationDateKey].asDate()) item.creationDate = *date;
    if (const auto* date = v[kModificationDateKey].asDate()) item.modificationDate = *date;
    return item;
}

// A field the query leaves unset passes for any entry, so a query with only service "auth" matches
// that service under every account.
bool matches(const Value& item, const KeychainQuery& q) {
    auto field = [&](const std::optional<std::string>& wanted, const char* key) {
        return !wanted || item[key].stringValue() == *wanted;
    };
    return field(q.service, kServiceKey) && field(q.account, kAccountKey) && field(q.accessGroup, kAccessGroupKey) &&
           field(q.label, kLabelKey);
}

// Compares the three fields that must be unique together; label and the other attributes play no
// part. Both add and update rely on it to keep the array free of duplicates.
bool sameIdentity(const Value& a, const Value& b) {
    return a[kServiceKey].stringValue() == b[kServiceKey].stringValue() &&
           a[kAccountKey].stringValue() == b[kAccountKey].stringValue() &&
           a[kAccessGroupKey].stringValue() == b[kAccessGroupKey].stringValue();
}

// A null gets through only with nullAllowed, which update uses because null there means removal
// and is never stored. An empty dictionary passes.
bool storableAttributes(const Value::Dictionary& attributes, bool nullAllowed) {
    return std::all_of(attributes.begin(), attributes.end(), [&](const auto& entry) {
        return (nullAllowed && entry.second.isNull()) || PropertyList::isValid(entry.second);
    });
}

// Returns a copy, so callers can edit it freely while contents stays as it was until they set the
// array back. Contents without an array under the key count as no items.
Value::Array itemsOf(const Value& contents) {
    if (const auto* items = contents[kKeychainItemsKey].asArray()) return *items;
    return {};
}

}  // namespace

// The file_ initializer reads device_, which works because device_ is declared first in the class
// and so is initialized first. Swapping the two declarations would dereference an empty pointer.
Keychain::Keychain(std::shared_ptr<Device> device)
    : device_(std::move(device)), file_(device_->keychainPath(), PropertyListFormat::Binary, device_->folder()) {}

std::shared_ptr<Keychain> Keychain::forDevice(std::shared_ptr<Device> device) {
    if (!device) device = Device::current();
    // The constructor is private, so std::make_shared could not call it.
    return std::shared_ptr<Keychain>(new Keychain(std::move(device)));
}

OSStatus Keychain::read(Value::Array& items) const {
    Error error;
    auto contents = file_.read(&error);
    if (!contents) {
        items.clear();
        // Failing to get contents is an error only if the file object filled in an error domain.
        // Otherwise the result is Success with no items, which the lookups then turn into
        // ItemNotFound.
        return error.domain.empty() ? KeychainStatus::Success : KeychainStatus::Decode;
    }
    items = itemsOf(*contents);
    return KeychainStatus::Success;
}

OSStatus Keychain::add(const KeychainItem& item) {
    if (!storableAttributes(item.attributes, false)) return KeychainStatus::Param;
    OSStatus status = KeychainStatus::Success;
    bool ok = file_.update([&](Value& contents) {
        Value::Array items = itemsOf(contents);
        KeychainItem stored = item;
        // The dates go into a copy, so the caller's item does not receive them. Both are the same
        // instant until the first update.
        stored.creationDate = stored.modificationDate = Date::now();
        Value entry = encode(stored);
        if (std::any_of(items.begin(), items.end(), [&](const Value& e) { return sameIdentity(e, entry); })) {
            status = KeychainStatus::DuplicateItem;
            return false;
        }
        // Appending at the end is what makes array order the order of adding, on which
        // copyMatching depends for its first match.
        items.push_back(std::move(entry));
        if (!contents.isDictionary()) contents = Value::dictionary();
        contents.set(kKeychainItemsKey, Value(std::move(items)));
        return true;
    });
    // A refusal by the callback has already set its own status, so a failure with status still
    // Success comes from the file update itself.
    if (!ok && status == KeychainStatus::Success) status = KeychainStatus::IO;
    return status;
}

OSStatus Keychain::copyMatching(const KeychainQuery& query, std::optional<KeychainItem>* result) const {
    // Cleared before any check, so an earlier result cannot be mistaken for a find when the call
    // fails.
    if (result) result->reset();
    if (!query.returnData && !query.returnAttributes) return KeychainStatus::Param;
    Value::Array items;
    if (OSStatus status = read(items); status != KeychainStatus::Success) return status;
    for (const Value& entry : items) {
        if (!matches(entry, query)) continue;
        if (result) *result = decode(entry, query.returnData, query.returnAttributes);
        return KeychainStatus::Success;
    }
    return KeychainStatus::ItemNotFound;
}

OSStatus Keychain::copyAllMatching(const KeychainQuery& query, std::vector<KeychainItem>* results) const {
    if (results) results->clear();
    if (!query.returnData && !query.returnAttributes) return KeychainStatus::Param;
    Value::Array items;
    if (OSStatus status = read(items); status != KeychainStatus::Success) return status;
    bool found = false;
    for (const Value& entry : items) {
        if (!matches(entry, query)) continue;
        // Tracked apart from results, so a caller passing null still learns whether anything
        // matches.
        found = true;
        if (results) results->push_back(decode(entry, query.returnData, query.returnAttributes));
    }
    return found ? KeychainStatus::Success : KeychainStatus::ItemNotFound;
}

OSStatus Keychain::update(const KeychainQuery& query, const KeychainChanges& changes) {
    if (!storableAttributes(changes.attributes, true)) return KeychainStatus::Param;
    OSStatus status = KeychainStatus::Success;
    bool ok = file_.update([&](Value& contents) {
        Value::Array items = itemsOf(contents);
        // Taken once, so all entries changed by one call carry the same modification date.
        const Date now = Date::now();
        bool found = false;
        for (Value& entry : items) {
            // Each entry is tested once, before its own changes, so changing the service that the
            // query selects on still works.
            if (!matches(entry, query)) continue;
            found = true;
            if (changes.data) entry.set(kDataKey, Value(*changes.data));
            // An unset value keeps the stored text, while a set but empty string overwrites it.
            auto text = [&](const std::optional<std::string>& value, const char* key) {
                if (value) entry.set(key, Value(*value));
            };
            text(changes.service, kServiceKey);
            text(changes.account, kAccountKey);
            text(changes.label, kLabelKey);
            text(changes.description, kDescriptionKey);
            text(changes.comment, kCommentKey);
            text(changes.accessGroup, kAccessGroupKey);
            if (changes.accessible) entry.set(kAccessibleKey, Value(int64_t(*changes.accessible)));
            // Changes are merged into the stored attributes rather than replacing them: {a: 1, b:
            // 2} changed by {a: null, c: 3} becomes {b: 2, c: 3}.
            if (!changes.attributes.empty()) {
                Value attributes = entry[kAttributesKey].isDictionary() ? entry[kAttributesKey] : Value::dictionary();
                for (const auto& [key, value] : changes.attributes) {
                    if (value.isNull())
                        attributes.remove(key);
                    else
                        attributes.set(key, value);
                }
                entry.set(kAttributesKey, std::move(attributes));
            }
            entry.set(kModificationDateKey, Value(now));
        }
        if (!found) {
            status = KeychainStatus::ItemNotFound;
            return false;
        }
        // Checked after all edits and over every pair, since two edited entries can collide with
        // each other as well as with an untouched one. With accounts "x" and "y" under one service
        // and group, a query by service that sets account "z" makes both alike and is refused. The
        // edits live in the local copy, so returning false discards them all.
        for (size_t i = 0; i < items.size(); ++i)
            for (size_t j = i + 1; j < items.size(); ++j)
                if (sameIdentity(items[i], items[j])) {
                    status = KeychainStatus::DuplicateItem;
                    return false;
                }
        if (!contents.isDictionary()) contents = Value::dictionary();
        contents.set(kKeychainItemsKey, Value(std::move(items)));
        return true;
    });
    if (!ok && status == KeychainStatus::Success) status = KeychainStatus::IO;
    return status;
}

OSStatus Keychain::remove(const KeychainQuery& query) {
    OSStatus status = KeychainStatus::Success;
    bool ok = file_.update([&](Value& contents) {
        Value::Array items = itemsOf(contents);
        auto it = std::remove_if(items.begin(), items.end(), [&](const Value& e) { return matches(e, query); });
        if (it == items.end()) {
            status = KeychainStatus::ItemNotFound;
            return false;
        }
        items.erase(it, items.end());
        // No dictionary check is needed here: a match means contents already held an items array.
        // Removing the last item stores an empty array, which reads back as no items.
        contents.set(kKeychainItemsKey, Value(std::move(items)));
        return true;
    });
    if (!ok && status == KeychainStatus::Success) status = KeychainStatus::IO;
    return status;
}

}  // namespace platform
