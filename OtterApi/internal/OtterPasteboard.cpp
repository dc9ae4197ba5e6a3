/*
 * Reads and writes Otter data as keyed archives held in pasteboard items, each stored under its
 * board's name as type. An object board archives one root object straight into its item. An array
 * board goes in two layers: the list is decoded first, and its elements stay as archived bytes
 * until a reader asks for them, so a change to the list rewrites the whole item without decoding
 * any element. Boards cache no content: each call opens the pasteboard, reads, changes its own
 * copy and writes back. The state kept in the process is the registry of boards, the memory of
 * undecodable elements and a decode counter.
 */
#include "OtterApi/internal/OtterPasteboard.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <set>
#include <typeinfo>

#include "OtterApi/OtterApiLog.h"
#include "OtterApi/internal/OtterDataArray.h"
#include "OtterApi/internal/OtterPluginMetadata.h"
#include "platform/core/Crypto.h"
#include "platform/device/Pasteboard.h"

namespace otter {

using platform::KeyedArchiver;
using platform::KeyedUnarchiver;
using platform::Object;
using platform::Pasteboard;

namespace {

// The boards whose archives may hold classes of ours, and those classes.
struct BoardClasses {
    const char* name;
    // Two slots, with nullptr for an unused one. The names are the archive class names, so they
    // must match what each class is registered under.
    const char* classes[2];
};
// A class missing from its board's row is not on the list handed to the unarchiver, so a new kind
// of element needs an entry here before it can be read back.
constexpr BoardClasses kBoardClasses[] = {
    {kOtterRegisterAppPluginBoard, {"OtterPluginMetadata", nullptr}},
    {kOtterAdItemsBoard, {"OtterApiAdItem", nullptr}},
    {kOtterApiMessageBoard, {"OtterApiMessage", "OtterApiObjectCoderImpl"}},
};

// Elements that failed to decode, by board name and the SHA-256 of their
// bytes; the oldest is forgotten first. Made once and never destroyed: boards
// may be read while the process exits.
class FailedElements {
public:
    static FailedElements& instance() {
        static FailedElements& memory = *new FailedElements();
        return memory;
    }

    // The digest goes in as 32 raw bytes at the end, so the key is unambiguous whatever the board
    // name contains, and zero bytes in it survive because the string is built from iterators. The
    // same bytes on two boards give two keys, since each board allows different classes.
    static std::string keyOf(const std::string& board, const platform::Data& bytes) {
        const platform::Data digest = platform::Digest::sha256(bytes);
        return board + '\n' + std::string(digest.begin(), digest.end());
    }

    bool contains(const std::string& key) {
        std::lock_guard lock(mutex_);
        return keys_.count(key) != 0;
    }

    void add(std::string key) {
        std::lock_guard lock(mutex_);
        // A key already known keeps its place in the queue, so both containers hold the same keys,
        // each once.
        if (!keys_.insert(key).second) return;
        order_.push_back(std::move(key));
        if (order_.size() <= kOtterFailedElementMemory) return;
        // With a limit of 256, the 257th key pushes out the first and leaves 256. The set entry
        // goes first, because pop_front destroys the string used to find it.
        keys_.erase(order_.front());
        order_.pop_front();
    }

private:
    std::mutex mutex_;
    std::set<std::string> keys_;
    std::deque<std::string> order_;  // oldest first
};

// A plain tally that orders no other memory, hence the relaxed operations on it.
std::atomic<uint64_t> elementDecodes{0};

}  // namespace

// Starts from the property-list classes and adds those of the row whose name matches exactly.
platform::ClassList otterBoardAllowedClasses(const std::string& boardName) {
    platform::ClassList allowed = platform::propertyListClasses();
    for (const BoardClasses& board : kBoardClasses)
        if (boardName == board.name)
            for (const char* name : board.classes)
                if (name) allowed.emplace_back(name);
    return allowed;
}

// ---------------------------------------------------------------------------
// OtterPasteboard
// ---------------------------------------------------------------------------

OtterPasteboard::OtterPasteboard(std::string name)
    : name(std::move(name)), allowedClasses(otterBoardAllowedClasses(this->name)) {
    // The initializers above read this->name because the parameter has been moved from by then;
    // that works since name is declared before allowedClasses. Registering here makes the record
    // class known before this board reads an archive, even when the board is built during static
    // initialization.
    OtterPluginMetadata::registerArchiveClass();
}

std::shared_ptr<Pasteboard> OtterPasteboard::namedBoard() const {
    auto board = Pasteboard::pasteboardWithName(name, true);
    if (board) board->setPersistent(true);
    return board;
}

std::shared_ptr<Pasteboard> OtterPasteboard::generalBoard() { return Pasteboard::general(); }

std::optional<platform::Data> OtterPasteboard::itemData(const Pasteboard& board) const {
    return board.dataForPasteboardType(name);
}

// No bytes means no item: the old one is removed instead of being left in place.
void OtterPasteboard::setItemData(Pasteboard& board, const std::optional<platform::Data>& bytes) const {
    if (bytes)
        board.setData(*bytes, name);
    else
        removeItem(board);
}

// Drops whole items, not just one representation: of {A}, {name, B}, {C} the first and third
// remain and B goes with the second. When nothing matches, the pasteboard is not written at all.
void OtterPasteboard::removeItem(Pasteboard& board) const {
    auto items = board.items();
    const auto kept = std::remove_if(items.begin(), items.end(), [&](const Pasteboard::Item& item) {
        return item.find(name) != item.end();
    });
    if (kept == items.end()) return;
    items.erase(kept, items.end());
    board.setItems(items);
}

void OtterPasteboard::clear() const {
    if (auto board = namedBoard()) removeItem(*board);
    if (auto general = generalBoard()) removeItem(*general);
}

// ---------------------------------------------------------------------------
// OtterObjectPasteboard
// ---------------------------------------------------------------------------

bool OtterObjectPasteboard::store(Pasteboard& board, const Object& object) const {
    if (object.isNil()) {
        removeItem(board);
        return true;
    }
    platform::Error error;
    // Archiving comes before any write, so a failure leaves the stored item as it was.
    auto bytes = KeyedArchiver::archivedDataWithRootObject(object, false, &error);
    if (!bytes) {
        OtterApiLog(__FILE__, __LINE__, "OtterObjectPasteboard setObject failed: %s",
                    error.localizedDescription().c_str());
        return false;
    }
    board.setData(*bytes, name);
    return true;
}

// No error is collected, so callers cannot tell a failed decode from an absent item.
Object OtterObjectPasteboard::decodeItem(const platform::Data& bytes) const {
    return KeyedUnarchiver::unarchivedObjectOfClasses(allowedClasses, bytes);
}

Object OtterObjectPasteboard::load(const Pasteboard& board) const {
    auto bytes = itemData(board);
    return bytes ? decodeItem(*bytes) : Object();
}

bool OtterObjectPasteboard::setObject(const Object& object) const {
    auto board = namedBoard();
    return board && store(*board, object);
}

bool OtterObjectPasteboard::setObjectByGeneralPastboard(const Object& object) const {
    auto board = generalBoard();
    return board && store(*board, object);
}

Object OtterObjectPasteboard::object() const {
    auto board = namedBoard();
    return board ? load(*board) : Object();
}

Object OtterObjectPasteboard::objectFromGeneralPastboard() const {
    auto board = generalBoard();
    return board ? load(*board) : Object();
}

// ---------------------------------------------------------------------------
// OtterArrayPasteboard
// ---------------------------------------------------------------------------

std::shared_ptr<OtterDataArray> OtterArrayPasteboard::storedList(platform::Error* error) const {
    // A null result has two meanings that callers separate by the error's domain: empty when there
    // is no board or no item, filled when the bytes are there but are not a list.
    auto board = namedBoard();
    if (!board) return nullptr;
    auto bytes = itemData(*board);
    return bytes ? decodeList(*bytes, error) : nullptr;
}

std::shared_ptr<OtterDataArray> OtterArrayPasteboard::decodeList(const platform::Data& bytes,
                                                                  platform::Error* error) const {
    // The list itself must be an OtterDataArray; its elements are read with
    // the board's classes when they are taken out.
    platform::Error failure;
    auto list = KeyedUnarchiver::unarchivedObjectOfClass<OtterDataArray>(bytes, &failure);
    // The unarchiver may return nothing without naming an error. One is made up then, because
    // callers take an empty domain to mean that no item exists.
    if (!list && error) {
        *error = failure.domain.empty() ? platform::Error::make(platform::kFoundationErrorDomain,
                                                                platform::FoundationError::CoderReadCorrupt,
                                                                "the board's item is not a list")
                                        : failure;
    }
    return list;
}

void OtterArrayPasteboard::storeList(const OtterDataArray& list) const {
    auto board = namedBoard();
    if (!board) return;
    // The archiver takes a shared object, so the caller's list is copied into one.
    auto bytes = KeyedArchiver::archivedDataWithRootObject(Object(std::make_shared<OtterDataArray>(list)));
    setItemData(*board, bytes);
}

void OtterArrayPasteboard::addObject(const Object& object) const {
    if (object.isNil()) return;
    platform::Error error;
    auto list = storedList(&error);
    if (!list) {
        if (!error.domain.empty())
            OtterApiLog(__FILE__, __LINE__, "OtterArrayPasteboard addobject exception %s",
                        error.localizedDescription().c_str());
        list = std::make_shared<OtterDataArray>();
    }
    // The list must be read before this, since clearing removes the item it came from. From here
    // on it exists only in memory until storeList writes it back. An undecodable item is dropped
    // here too, and the new list starts with this object alone.
    clear();
    list->addObject(object);
    storeList(*list);
}

bool OtterArrayPasteboard::removeObjectAtIndex(int32_t index) const {
    platform::Error error;
    auto list = storedList(&error);
    if (!list) {
        if (error.domain.empty()) return false;  // no item
        OtterApiLog(__FILE__, __LINE__, "OtterArrayPasteboard addobject exception %s",
                    error.localizedDescription().c_str());
        clear();
        return false;
    }
    // Removing the last element stores an empty list and keeps the item, so objectArray then gives
    // an empty vector, not nullopt.
    if (!list->removeObjectAtIndex(index)) return false;
    storeList(*list);
    return true;
}

void OtterArrayPasteboard::replaceObjectAtIndex(int32_t index, const Object& object) const {
    if (object.isNil()) return;
    auto list = storedList(nullptr);
    if (!list || list->count() == 0) return;
    if (list->replaceObjectAtIndex(index, object)) storeList(*list);
}

// Hashes the bytes first and skips the decode when this board has already failed on them. The
// counter rises before decoding, so it includes failed attempts but not skipped ones.
Object OtterArrayPasteboard::decodeElement(const platform::Data& bytes) const {
    FailedElements& failed = FailedElements::instance();
    std::string key = FailedElements::keyOf(name, bytes);
    if (failed.contains(key)) return Object();
    elementDecodes.fetch_add(1, std::memory_order_relaxed);
    platform::Error error;
    Object element = KeyedUnarchiver::unarchivedObjectOfClasses(allowedClasses, bytes, &error);
    // Only a nil that comes with an error is remembered; a nil without one is decoded again next
    // time.
    if (element.isNil() && !error.domain.empty()) failed.add(std::move(key));
    return element;
}

uint64_t OtterArrayPasteboard::elementDecodeCount() { return elementDecodes.load(std::memory_order_relaxed); }

std::optional<std::vector<Object>> OtterArrayPasteboard::objectArray() const {
    auto list = storedList(nullptr);
    if (!list) return std::nullopt;
    std::vector<Object> elements;
    elements.reserve(list->dataArray.size());
    // Every stored element yields one entry, so positions match the stored list: good, bad, good
    // becomes object, nil, object, and the third is still index 2 for removal or replacement.
    for (const auto& bytes : list->dataArray) elements.push_back(bytes ? decodeElement(*bytes) : Object());
    return elements;
}

// ---------------------------------------------------------------------------
// OtterPasteboardMgr
// ---------------------------------------------------------------------------

OtterPasteboardMgr& OtterPasteboardMgr::instance() {
    // Never destroyed: the boards are the process's for its whole life.
    static OtterPasteboardMgr& manager = *new OtterPasteboardMgr();
    return manager;
}

// Search and creation happen under one lock, so two threads asking for a new name get the same
// board. A name belongs to the kind that asked first: after an object board "x" exists, asking for
// an array board "x" fails the cast and gives nullptr, and no second board is made.
template <class Board>
std::shared_ptr<Board> OtterPasteboardMgr::boardNamed(const std::string& name) {
    if (name.empty()) return nullptr;
    std::lock_guard lock(mutex_);
    for (const auto& board : boards_)
        if (board->name == name) return std::dynamic_pointer_cast<Board>(board);
    auto board = std::make_shared<Board>(name);
    boards_.push_back(board);
    return board;
}

std::shared_ptr<OtterObjectPasteboard> OtterPasteboardMgr::getObjectPasteboardByName(const std::string& name) {
    return boardNamed<OtterObjectPasteboard>(name);
}

std::shared_ptr<OtterArrayPasteboard> OtterPasteboardMgr::getArrayPasteboardByName(const std::string& name) {
    return boardNamed<OtterArrayPasteboard>(name);
}

}  // namespace otter
