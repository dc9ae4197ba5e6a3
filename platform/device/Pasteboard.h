// Pasteboards: the general one and named ones, shared by every app on the
// device (Device.h), which is how apps hand each other messages too large for
// a URL.
//
// A pasteboard holds an ordered list of items; each item is a dictionary from
// pasteboard type (a text the writer chooses: "content", "org.SlotUDID", the
// constants below) to a property-list value. Writers replace the items as a
// whole or append to them; every write raises the change count.
//
// Storage: one binary property-list file per pasteboard in the device's
// "Pasteboards" folder, replaced atomically under an exclusive lock and read
// under a shared one. Every access reads the file again (re-using the parsed
// contents while the file is unchanged), so a write by another process on the
// same device is seen at the next access, and concurrent writers never leave
// a damaged file. Each call is one locked step: a read-modify-write done as
// items() then setItems() may interleave with another writer.
//
// Lifetime: the general pasteboard always exists and is persistent. A named
// pasteboard lasts until it is removed or, when it is not persistent, until
// the device restarts (Device::restart()); other Device objects on the same
// folder, in this process or others, see it meanwhile. A Pasteboard object
// whose pasteboard was removed reads as empty; writing to it makes the
// pasteboard again (not persistent).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Data.h"
#include "platform/core/Value.h"
#include "platform/files/LockedFile.h"

namespace platform {

class Device;
class URL;

// The general pasteboard's name.
inline constexpr const char* kGeneralPasteboardName = "platform.pasteboard.general";

// Types written and read by the typed accessors.
inline constexpr const char* kPasteboardTypeText = "platform.text";  // UTF-8 text, a string value
inline constexpr const char* kPasteboardTypeURL = "platform.url";    // a URL's absolute text
inline constexpr const char* kPasteboardTypePNG = "platform.image.png";
inline constexpr const char* kPasteboardTypeJPEG = "platform.image.jpeg";

class Pasteboard {
public:
    using Item = Value::Dictionary;

    // The functions below work on the given device, or on Device::current()
    // when none is given.

    static std::shared_ptr<Pasteboard> general(std::shared_ptr<Device> device = nullptr);
    // The pasteboard of that name; made (empty, not persistent) when create is
    // true, else nullptr when there is none. nullptr for an empty name.
    static std::shared_ptr<Pasteboard> pasteboardWithName(const std::string& name, bool create,
                                                          std::shared_ptr<Device> device = nullptr);
    // A new pasteboard with a name no other has.
    static std::shared_ptr<Pasteboard> pasteboardWithUniqueName(std::shared_ptr<Device> device = nullptr);
    // Removes the named pasteboard (the general one cannot be removed).
    static void removePasteboardWithName(const std::string& name, std::shared_ptr<Device> device = nullptr);
    // The names of the device's pasteboards, the general one included, sorted.
    static std::vector<std::string> pasteboardNames(std::shared_ptr<Device> device = nullptr);

    // What Device::restart() does: removes the named pasteboards that are not
    // persistent.
    static void removeTransientPasteboards(const Device& device);

    const std::string& name() const { return name_; }

    // Whether the pasteboard outlives a restart of the device. Always true
    // for the general pasteboard; setting it there does nothing.
    bool persistent() const;
    void setPersistent(bool persistent);

    // Raised by every write, by any app on the device; 0 for a pasteboard
    // that was never written.
    int64_t changeCount() const;

    // --- Items --------------------------------------------------------------

    std::vector<Item> items() const;
    // Replaces all items (an empty list clears the pasteboard). Items holding
    // values that cannot be stored (null anywhere) are left out.
    void setItems(const std::vector<Item>& items);
    void addItems(const std::vector<Item>& items);
    int64_t numberOfItems() const;

    // The types of the first item, sorted; empty when there are no items.
    std::vector<std::string> pasteboardTypes() const;
    // Whether the first item has any of the types.
    bool containsPasteboardTypes(const std::vector<std::string>& types) const;

    // The first item's value of that type, as stored.
    std::optional<Value> valueForPasteboardType(const std::string& pasteboardType) const;
    // Replaces the items by one item holding the value under the type. False
    // (nothing changed) for a value a property list cannot hold.
    bool setValue(const Value& value, const std::string& forPasteboardType);

    // The first item's value of that type as bytes: data as it is, text as
    // UTF-8, other values as a binary property list.
    std::optional<Data> dataForPasteboardType(const std::string& pasteboardType) const;
    // Replaces the items by one item holding the bytes under the type.
    void setData(const Data& data, const std::string& forPasteboardType);

    // Of the items at the indexes (every item when none are given), in that
    // order, those that have the type: their values, or their bytes as
    // dataForPasteboardType makes them. Indexes past the end are skipped.
    std::vector<Value> valuesForPasteboardType(const std::string& pasteboardType,
                                               const std::optional<std::vector<size_t>>& inItemSet) const;
    std::vector<Data> dataForPasteboardType(const std::string& pasteboardType,
                                            const std::optional<std::vector<size_t>>& inItemSet) const;

    // Text: the first item's text (kPasteboardTypeText), every item's text,
    // and replacing the items by one item (or one per text).
    std::optional<std::string> string() const;
    std::vector<std::string> strings() const;
    void setString(const std::string& text);
    void setStrings(const std::vector<std::string>& texts);

    // URLs (kPasteboardTypeURL).
    std::shared_ptr<const platform::URL> URL() const;
    void setURL(const std::shared_ptr<const platform::URL>& url);

    // Encoded images (PNG or JPEG bytes): the first item's, either type.
    std::optional<Data> imageData() const;
    void setImageData(const Data& pngOrJPEG, bool isJPEG = false);

private:
    Pasteboard(std::shared_ptr<Device> device, std::string name);
    static std::string fileName(const std::string& name);
    static std::shared_ptr<Device> resolve(std::shared_ptr<Device> device);

    Value contents() const;
    std::vector<Item> itemsOf(const Value& contents) const;
    void write(const std::function<void(Value::Array& items)>& change);

    std::shared_ptr<Device> device_;
    std::string name_;
    mutable LockedPropertyListFile file_;
};

}  // namespace platform
