/*
 * Keeps each pasteboard as one property-list file holding a dictionary: the name, the persistent
 * flag, a change count and the array of items. Reads go through contents(), which turns a file
 * that is absent or holds no dictionary into an empty pasteboard, and mostly on through items().
 * Item changes go through write(), which alters the array and raises the count in a single locked
 * update. The accessors for text, URLs and images are built on these two paths and keep no state
 * of their own. Listing and clean-up work from the folder's files, not from a registry in memory.
 */
#include "platform/device/Pasteboard.h"

#include <algorithm>
#include <cstdio>

#include "platform/core/Crypto.h"
#include "platform/core/PropertyList.h"
#include "platform/core/Text.h"
#include "platform/core/URL.h"
#include "platform/device/Device.h"
#include "platform/files/FileManager.h"

namespace platform {

namespace {

// Keys of a pasteboard's file.
constexpr const char* kNameKey = "Name";
constexpr const char* kPersistentKey = "Persistent";
constexpr const char* kChangeCountKey = "ChangeCount";
constexpr const char* kItemsKey = "Items";

constexpr const char* kFileSuffix = ".plist";

bool isGeneral(const std::string& name) { return name == kGeneralPasteboardName; }

Value freshContents(const std::string& name) {
    return Value::dictionary({{kNameKey, Value(name)},
                              {kPersistentKey, Value(isGeneral(name))},
                              {kChangeCountKey, Value(0)},
                              {kItemsKey, Value::array()}});
}

// One value that can't be stored rules out the whole item. An item without entries passes, since
// all_of is true for an empty range.
bool storable(const Pasteboard::Item& item) {
    return std::all_of(item.begin(), item.end(), [](const auto& entry) { return PropertyList::isValid(entry.second); });
}

// Data and strings are tested first because the property-list writer would otherwise wrap them:
// the text "hi" gives its two bytes, not a binary property list containing it.
std::optional<Data> bytesOf(const Value& value) {
    if (const auto* data = value.asData()) return *data;
    if (const auto* text = value.asString()) return dataFromString(*text);
    return PropertyList::write(value, PropertyListFormat::Binary);
}

}  // namespace

// Members are set in the order the class declares them, so device_ and name_ are ready when file_
// is built. The path must be made from the members, as the parameters have been moved from by
// then.
Pasteboard::Pasteboard(std::shared_ptr<Device> device, std::string name)
    : device_(std::move(device)),
      name_(std::move(name)),
      file_(device_->pasteboardsFolder() + "/" + fileName(name_), PropertyListFormat::Binary, device_->folder()) {}

// Turns a name into a file name byte by byte: "a b/c" becomes "a%20b%2Fc.plist". "%" itself is
// escaped too, as "%25", so a name that already looks escaped can't meet another's file. A leading
// dot becomes "%2E", because the folder scans below skip entries that start with a dot.
std::string Pasteboard::fileName(const std::string& name) {
    std::string out;
    for (unsigned char c : name) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || (c == '.' && !out.empty());
        if (plain) {
            out += char(c);
        } else {
            // Room for "%", two hex digits and the closing null. The loop's char is unsigned, so a
            // byte above 127 can't widen to a negative number and print more digits.
            char escape[4];
            std::snprintf(escape, sizeof escape, "%%%02X", c);
            out += escape;
        }
    }
    // Escaping never makes "%%", so hashed names can't meet escaped ones.
    if (out.size() > 200) out = "%%" + Digest::sha1Hex(name);
    // The name is at most 200 characters here, or 42 when hashed ("%%" and 40 hex digits), before
    // the suffix adds six.
    return out + kFileSuffix;
}

std::shared_ptr<Device> Pasteboard::resolve(std::shared_ptr<Device> device) {
    return device ? std::move(device) : Device::current();
}

// Looks for no file: until the first write, contents() supplies empty ones. The constructor is
// private, so make_shared can't be used here.
std::shared_ptr<Pasteboard> Pasteboard::general(std::shared_ptr<Device> device) {
    return std::shared_ptr<Pasteboard>(new Pasteboard(resolve(std::move(device)), kGeneralPasteboardName));
}

std::shared_ptr<Pasteboard> Pasteboard::pasteboardWithName(const std::string& name, bool create,
                                                           std::shared_ptr<Device> device) {
    if (name.empty()) return nullptr;
    std::shared_ptr<Pasteboard> board(new Pasteboard(resolve(std::move(device)), name));
    // The general pasteboard exists even without a file, so neither the lookup nor the making
    // below applies to it.
    if (isGeneral(name)) return board;
    bool exists = false;
    if (create) {
        // Testing and making happen in one update, so a pasteboard that another process has just
        // made keeps its items. Returning false leaves the stored contents as they are.
        board->file_.update([&](Value& contents) {
            exists = contents.isDictionary();
            if (!exists) contents = freshContents(name);
            return !exists;
        });
        exists = true;
    } else {
        exists = board->file_.read().has_value();
    }
    return exists ? board : nullptr;
}

std::shared_ptr<Pasteboard> Pasteboard::pasteboardWithUniqueName(std::shared_ptr<Device> device) {
    return pasteboardWithName("platform.pasteboard." + UUID().UUIDString(), true, std::move(device));
}

// The temporary object serves only to work out the file's path, so removal and access can't
// disagree about it.
void Pasteboard::removePasteboardWithName(const std::string& name, std::shared_ptr<Device> device) {
    if (name.empty() || isGeneral(name)) return;
    Pasteboard(resolve(std::move(device)), name).file_.remove();
}

std::vector<std::string> Pasteboard::pasteboardNames(std::shared_ptr<Device> device) {
    device = resolve(std::move(device));
    // The general name is put in by hand, as its file may not exist yet; the loop passes over that
    // file so the name doesn't appear twice.
    std::vector<std::string> names{kGeneralPasteboardName};
    auto entries = FileManager::defaultManager().contentsOfDirectoryAtPath(device->pasteboardsFolder());
    for (const auto& entry : entries.value_or(std::vector<std::string>())) {
        if (entry.empty() || entry[0] == '.' || !hasSuffix(entry, kFileSuffix)) continue;
        auto contents = LockedPropertyListFile(device->pasteboardsFolder() + "/" + entry).read();
        if (!contents) continue;
        // The name comes from the contents, not from the file name, because a hashed file name
        // can't be turned back.
        const std::string name = (*contents)[kNameKey].stringValue();
        if (!name.empty() && !isGeneral(name)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

void Pasteboard::removeTransientPasteboards(const Device& device) {
    auto entries = FileManager::defaultManager().contentsOfDirectoryAtPath(device.pasteboardsFolder());
    for (const auto& entry : entries.value_or(std::vector<std::string>())) {
        if (entry.empty() || entry[0] == '.' || !hasSuffix(entry, kFileSuffix)) continue;
        LockedPropertyListFile file(device.pasteboardsFolder() + "/" + entry);
        // Decided under the lock, so a board made persistent meanwhile stays.
        file.update([](Value& contents) {
            // The general pasteboard is kept by its name, whatever its stored flag says.
            if (isGeneral(contents[kNameKey].stringValue()) || contents[kPersistentKey].boolValue()) return false;
            // Name, flag, items and count go together. A Pasteboard object still in use finds no
            // dictionary at its next write and starts again from freshContents(), with the count
            // back at 0.
            contents = Value();
            return true;
        });
    }
}

// Each call takes its own snapshot, so two getters called in a row may see the states before and
// after another writer.
Value Pasteboard::contents() const {
    auto value = file_.read();
    return value && value->isDictionary() ? *value : freshContents(name_);
}

// The one path by which items change. The callback gets a copy of the stored array, empty if there
// was none, and edits it in place while the update is under way.
void Pasteboard::write(const std::function<void(Value::Array& items)>& change) {
    file_.update([&](Value& contents) {
        if (!contents.isDictionary()) contents = freshContents(name_);
        Value::Array items;
        if (const auto* list = contents[kItemsKey].asArray()) items = *list;
        change(items);
        contents.set(kItemsKey, Value(std::move(items)));
        // One step per call, not per item: setting three items raises the count by 1. It rises
        // even when the callback leaves the array as it was.
        contents.set(kChangeCountKey, Value(contents[kChangeCountKey].integerValue() + 1));
        return true;
    });
}

bool Pasteboard::persistent() const { return isGeneral(name_) || contents()[kPersistentKey].boolValue(); }

// Changes only the flag; the change count stays, since no items changed. Returning false when the
// flag already matches avoids a needless rewrite, so clearing it on a removed pasteboard doesn't
// make the pasteboard again.
void Pasteboard::setPersistent(bool persistent) {
    if (isGeneral(name_)) return;
    file_.update([&](Value& contents) {
        if (!contents.isDictionary()) contents = freshContents(name_);
        if (contents[kPersistentKey].boolValue() == persistent) return false;
        contents.set(kPersistentKey, Value(persistent));
        return true;
    });
}

int64_t Pasteboard::changeCount() const { return contents()[kChangeCountKey].integerValue(); }

// Array entries that aren't dictionaries are left out, so the indexes other methods use count only
// real items.
std::vector<Pasteboard::Item> Pasteboard::itemsOf(const Value& contents) const {
    std::vector<Item> items;
    if (const auto* list = contents[kItemsKey].asArray())
        for (const Value& item : *list)
            if (const auto* dict = item.asDictionary()) items.push_back(*dict);
    return items;
}

std::vector<Pasteboard::Item> Pasteboard::items() const { return itemsOf(contents()); }

// The old items go even if none of the new ones can be stored; the pasteboard is then empty and
// the count still rises.
void Pasteboard::setItems(const std::vector<Item>& newItems) {
    write([&](Value::Array& items) {
        items.clear();
        for (const auto& item : newItems)
            if (storable(item)) items.emplace_back(item);
    });
}

// Appends inside the update, to the array as it is stored at that moment, so items another process
// added earlier are kept.
void Pasteboard::addItems(const std::vector<Item>& newItems) {
    write([&](Value::Array& items) {
        for (const auto& item : newItems)
            if (storable(item)) items.emplace_back(item);
    });
}

int64_t Pasteboard::numberOfItems() const { return int64_t(items().size()); }

std::vector<std::string> Pasteboard::pasteboardTypes() const {
    std::vector<std::string> types;
    auto all = items();
    if (!all.empty())
        for (const auto& entry : all.front()) types.push_back(entry.first);
    return types;
}

// Only the front item counts, and an empty list of types gives false.
bool Pasteboard::containsPasteboardTypes(const std::vector<std::string>& types) const {
    auto all = items();
    if (all.empty()) return false;
    return std::any_of(types.begin(), types.end(), [&](const std::string& t) { return all.front().contains(t); });
}

std::optional<Value> Pasteboard::valueForPasteboardType(const std::string& pasteboardType) const {
    auto all = items();
    if (all.empty()) return std::nullopt;
    auto it = all.front().find(pasteboardType);
    if (it == all.front().end()) return std::nullopt;
    return it->second;
}

bool Pasteboard::setValue(const Value& value, const std::string& forPasteboardType) {
    // Checked before setItems(), which would leave the bad value out but still clear the old
    // items.
    if (!PropertyList::isValid(value)) return false;
    setItems({Item{{forPasteboardType, value}}});
    return true;
}

std::optional<Data> Pasteboard::dataForPasteboardType(const std::string& pasteboardType) const {
    auto stored = valueForPasteboardType(pasteboardType);
    if (!stored) return std::nullopt;
    return bytesOf(*stored);
}

void Pasteboard::setData(const Data& data, const std::string& forPasteboardType) {
    setItems({Item{{forPasteboardType, Value(data)}}});
}

// No item set means all items, while an empty one means none. With three items and the set {2, 0,
// 9}, the value of item 2 comes first, then that of item 0, and 9 is skipped. An index given twice
// yields its value twice.
std::vector<Value> Pasteboard::valuesForPasteboardType(const std::string& pasteboardType,
                                                       const std::optional<std::vector<size_t>>& inItemSet) const {
    auto all = items();
    std::vector<size_t> indexes;
    if (inItemSet) {
        indexes = *inItemSet;
    } else {
        for (size_t i = 0; i < all.size(); ++i) indexes.push_back(i);
    }
    std::vector<Value> out;
    for (size_t i : indexes) {
        if (i >= all.size()) continue;
        auto it = all[i].find(pasteboardType);
        if (it != all[i].end()) out.push_back(it->second);
    }
    return out;
}

// Values that can't be turned into bytes are dropped, so positions here need not match those of
// valuesForPasteboardType().
std::vector<Data> Pasteboard::dataForPasteboardType(const std::string& pasteboardType,
                                                    const std::optional<std::vector<size_t>>& inItemSet) const {
    std::vector<Data> out;
    for (const Value& value : valuesForPasteboardType(pasteboardType, inItemSet))
        if (auto bytes = bytesOf(value)) out.push_back(std::move(*bytes));
    return out;
}

// Takes the first text found in any item, so items without text in front of it are passed over.
std::optional<std::string> Pasteboard::string() const {
    auto all = strings();
    if (all.empty()) return std::nullopt;
    return all.front();
}

// Text may also be stored as raw bytes; these are decoded and put through validUTF8(). Values of
// other kinds are skipped.
std::vector<std::string> Pasteboard::strings() const {
    std::vector<std::string> out;
    for (const auto& item : items()) {
        auto it = item.find(kPasteboardTypeText);
        if (it == item.end()) continue;
        if (const auto* text = it->second.asString())
            out.push_back(*text);
        else if (const auto* data = it->second.asData())
            out.push_back(validUTF8(stringFromData(*data)));
    }
    return out;
}

void Pasteboard::setString(const std::string& text) { setStrings({text}); }

void Pasteboard::setStrings(const std::vector<std::string>& texts) {
    std::vector<Item> items;
    for (const auto& text : texts) items.push_back(Item{{kPasteboardTypeText, Value(text)}});
    setItems(items);
}

// The class is written platform::URL because inside Pasteboard the plain name means this method.
std::shared_ptr<const platform::URL> Pasteboard::URL() const {
    auto stored = valueForPasteboardType(kPasteboardTypeURL);
    if (!stored || !stored->isString()) return nullptr;
    return platform::URL::create(*stored->asString());
}

void Pasteboard::setURL(const std::shared_ptr<const platform::URL>& url) {
    // A null URL clears the pasteboard, which is a write like any other and raises the count.
    if (!url) {
        setItems({});
        return;
    }
    setItems({Item{{kPasteboardTypeURL, Value(url->absoluteString())}}});
}

std::optional<Data> Pasteboard::imageData() const {
    auto all = items();
    if (all.empty()) return std::nullopt;
    // PNG is tried first, so it wins when the front item holds both. A value stored as something
    // other than data is passed over.
    for (const char* type : {kPasteboardTypePNG, kPasteboardTypeJPEG}) {
        auto it = all.front().find(type);
        if (it != all.front().end() && it->second.isData()) return *it->second.asData();
    }
    return std::nullopt;
}

// The flag alone picks the type; the bytes are stored as given.
void Pasteboard::setImageData(const Data& pngOrJPEG, bool isJPEG) {
    setData(pngOrJPEG, isJPEG ? kPasteboardTypeJPEG : kPasteboardTypePNG);
}

}  // namespace platform
