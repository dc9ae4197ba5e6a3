// The Otter pasteboards: named, persistent pasteboards of the device shared
// with the Otter app, whose single item holds a keyed archive under the
// board's own name as pasteboard type. Every access opens the named
// pasteboard (made when missing, on Device::current()) and marks it
// persistent, so each call sees what any app on the device wrote last.
//
//   OtterObjectPasteboard  one archived object (a message, a dictionary)
//   OtterArrayPasteboard   one archived OtterDataArray (registration records,
//                          advertisement items)
//
// Any app on the device can write these boards, so their archives are read
// with a list of allowed classes per board (otterBoardAllowedClasses): property-list
// values everywhere; on the registration board OtterPluginMetadata records, on
// the advertisement board OtterApiAdItem, on the message board the message and
// its object coder. Unreadable content (bytes that are no archive, a class not
// allowed, a value of the wrong kind) reads as absent: nil from an object
// board, nil from an array board whose list does not decode, and the null
// placeholder for a list element that does not. An element that failed to
// decode stays on the board (indexes keep matching), so the array boards
// remember it by a digest of its bytes and do not decode it again in the
// process: every reader would otherwise pay for it anew.
//
// OtterPasteboardMgr gives out one board per name for the life of the process.
// Main thread (the registry alone is locked).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Data.h"
#include "platform/core/KeyedArchive.h"

namespace platform {
class Pasteboard;
}

namespace otter {

class OtterDataArray;

inline constexpr const char* kOtterRegisterAppPluginBoard = "com.heron.motter.api.registerAppPlugin";
inline constexpr const char* kOtterAdItemsBoard = "com.heron.motter.api.aditems";
inline constexpr const char* kOtterApiMessageBoard = "com.heron.motter.api.apiMessage";
inline constexpr const char* kOtterApiLargeDataBoard = "com.heron.motter.api.apiLargeData";

// How many failed elements the array boards remember, all boards together.
inline constexpr size_t kOtterFailedElementMemory = 256;

// The classes a board's archives may hold: for an object board its root, for
// an array board the list's elements (the list itself is an OtterDataArray).
// Property-list values plus the board's own classes; a board without classes
// of its own (the large-data board, any other name) holds property-list
// values only.
platform::ClassList otterBoardAllowedClasses(const std::string& boardName);

class OtterPasteboard {
public:
    // The board of that name, reading with otterBoardAllowedClasses(name).
    explicit OtterPasteboard(std::string name);
    virtual ~OtterPasteboard() = default;

    // The board's name and its item's type.
    const std::string name;
    // The classes its archives may hold (otterBoardAllowedClasses).
    const platform::ClassList allowedClasses;

    // Removes the item of this board's type from the named pasteboard and from
    // the general pasteboard (items of other types there stay).
    void clear() const;

protected:
    // The named pasteboard, made when missing and marked persistent.
    std::shared_ptr<platform::Pasteboard> namedBoard() const;
    static std::shared_ptr<platform::Pasteboard> generalBoard();
    std::optional<platform::Data> itemData(const platform::Pasteboard& board) const;
    void setItemData(platform::Pasteboard& board, const std::optional<platform::Data>& bytes) const;
    void removeItem(platform::Pasteboard& board) const;
};

class OtterObjectPasteboard : public OtterPasteboard {
public:
    using OtterPasteboard::OtterPasteboard;

    // Archives the object into the board's item; nil removes the item. False
    // (logged, nothing changed) when the object cannot be archived.
    bool setObject(const platform::Object& object) const;
    // The same on the general pasteboard, still under the board's type.
    bool setObjectByGeneralPastboard(const platform::Object& object) const;
    // The stored object; nil for no item or one that does not decode.
    platform::Object object() const;
    platform::Object objectFromGeneralPastboard() const;

    // How an item's bytes are read: the root object with the board's allowed
    // classes; nil when they do not decode.
    platform::Object decodeItem(const platform::Data& bytes) const;

private:
    bool store(platform::Pasteboard& board, const platform::Object& object) const;
    platform::Object load(const platform::Pasteboard& board) const;
};

class OtterArrayPasteboard : public OtterPasteboard {
public:
    using OtterPasteboard::OtterPasteboard;

    // Appends the object; nil does nothing. A stored list that does not decode
    // is logged and counts as empty.
    void addObject(const platform::Object& object) const;
    // False for no item or an index outside the list. A stored list that
    // does not decode is logged, the board cleared, and false answered.
    bool removeObjectAtIndex(int32_t index) const;
    // Does nothing for a nil object, no item, a list that does not decode, an
    // empty list or an index outside it.
    void replaceObjectAtIndex(int32_t index, const platform::Object& object) const;
    // The decoded elements (nil for an element that does not decode); nullopt
    // for no item or a list that does not decode.
    std::optional<std::vector<platform::Object>> objectArray() const;

    // How an item's bytes are read: an OtterDataArray root; nullptr with
    // *error filled when they hold none. Its elements are read with
    // decodeElement.
    std::shared_ptr<OtterDataArray> decodeList(const platform::Data& bytes, platform::Error* error) const;
    // An element's archive read with the board's allowed classes; nil when it
    // does not decode. Elements that failed on this board are remembered
    // process-wide by the SHA-256 of their bytes (the latest
    // kOtterFailedElementMemory of them) and read as nil without decoding.
    platform::Object decodeElement(const platform::Data& bytes) const;
    // How many element archives the array boards have decoded in the process.
    static uint64_t elementDecodeCount();

private:
    // The stored list; nullptr with *error filled when the item does not
    // decode, nullptr alone when there is no item.
    std::shared_ptr<OtterDataArray> storedList(platform::Error* error) const;
    void storeList(const OtterDataArray& list) const;
};

class OtterPasteboardMgr {
public:
    // The one registry, made on first use and never destroyed.
    static OtterPasteboardMgr& instance();

    // The board of that name, made on first request; nullptr for an empty
    // name, or when the name is taken by a board of the other kind.
    std::shared_ptr<OtterObjectPasteboard> getObjectPasteboardByName(const std::string& name);
    std::shared_ptr<OtterArrayPasteboard> getArrayPasteboardByName(const std::string& name);

private:
    OtterPasteboardMgr() { boards_.reserve(2); }
    template <class Board>
    std::shared_ptr<Board> boardNamed(const std::string& name);

    std::mutex mutex_;
    std::vector<std::shared_ptr<OtterPasteboard>> boards_;  // in creation order
};

}  // namespace otter
