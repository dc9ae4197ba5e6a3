/*
 * Exchanges messages between applications through pasteboards, as a binary property list keyed by
 * app id. The system version picks one of two paths, and a message must be read by the same path
 * that wrote it, since each uses its own board and its own place for the file bytes. Both paths
 * share the helpers that take and write the whole dictionary. Taking is destructive, so a caller
 * that wants to keep other entries has to write them back itself.
 */
#include "pigeon/internal/AppCommunicate.h"

#include "pigeon/internal/PigeonApiUtil.h"

namespace pigeon {

using platform::Data;
using platform::Pasteboard;
using platform::Value;

namespace {

// The result may be null; the callers pass that on as nullopt or false rather than using the
// board.
std::shared_ptr<Pasteboard> namedPasteboard(const std::string& name) {
    auto board = Pasteboard::pasteboardWithName(name, true);
    if (board) board->setPersistent(true);
    return board;
}

// Reads the "content" item of the board as a property list; when that yields
// anything, the item is replaced by empty data.
std::optional<Value::Dictionary> takeAllApps(const std::shared_ptr<Pasteboard>& board) {
    if (!board) return std::nullopt;
    auto bytes = board->dataForPasteboardType(kPGPasteboardContentType);
    auto plist = PigeonApiUtil::propertyListFromData(bytes);
    // Bytes that do not parse stay on the board, because clearing happens only after this check.
    if (!plist) return std::nullopt;
    // Clearing comes before the type check, so a property list whose root is not a dictionary is
    // consumed as well, although the caller gets nullopt.
    board->setData(Data{}, kPGPasteboardContentType);
    if (auto* dict = plist->asDictionary()) return *dict;
    return std::nullopt;
}

bool writeAllApps(const std::shared_ptr<Pasteboard>& board, const Value::Dictionary& all) {
    if (!board) return false;
    auto bytes = PigeonApiUtil::dataFromPropertyList(Value(all));
    // When encoding fails, setData is not reached and the board keeps its current content.
    if (!bytes) return false;
    board->setData(*bytes, kPGPasteboardContentType);
    return true;
}

std::optional<Value::Dictionary> entry(const std::optional<Value::Dictionary>& all, const std::string& appid) {
    if (!all) return std::nullopt;
    auto it = all->find(appid);
    // An entry that is not a dictionary is treated as if it were absent.
    if (it == all->end() || !it->second.isDictionary()) return std::nullopt;
    return *it->second.asDictionary();
}

}  // namespace

std::string AppCommunicate::getDataPasteboardName() { return "pigeon_data"; }
std::string AppCommunicate::getFilePasteboardName() { return "pigeon_file"; }

std::shared_ptr<Pasteboard> AppCommunicate::getDataPasteboard() { return namedPasteboard(getDataPasteboardName()); }
std::shared_ptr<Pasteboard> AppCommunicate::getFilePasteboard() { return namedPasteboard(getFilePasteboardName()); }
std::shared_ptr<Pasteboard> AppCommunicate::getDataPasteboardForiOS7Plus() { return Pasteboard::general(); }

std::optional<Value::Dictionary> AppCommunicate::propertyListForAllApp() { return takeAllApps(getDataPasteboard()); }

std::optional<Value::Dictionary> AppCommunicate::propertyListForAllAppForiOS7Plus() {
    return takeAllApps(getDataPasteboardForiOS7Plus());
}

std::optional<Value::Dictionary> AppCommunicate::propertyListForAppID(const std::optional<std::string>& appid) {
    if (!appid) return std::nullopt;
    auto all = propertyListForAllApp();
    // The entry is copied out before the erase below, so removing it from the dictionary does not
    // affect the result. With entries A and B, reading A returns A and writes back B alone; with A
    // alone nothing is written and the board keeps the empty data.
    auto found = entry(all, *appid);
    // The board is shared by every app that talks to Pigeon: put back what
    // belongs to the others.
    if (all && all->erase(*appid) && !all->empty()) writeAllApps(getDataPasteboard(), *all);
    return found;
}

std::optional<Value::Dictionary> AppCommunicate::propertyListForAppIDForiOS7Plus(
    const std::optional<std::string>& appid) {
    if (!appid) return std::nullopt;
    return entry(propertyListForAllAppForiOS7Plus(), *appid);
}

bool AppCommunicate::setPropertyList(const std::optional<Value::Dictionary>& dict,
                                     const std::optional<std::string>& forAppID) {
    if (!dict || !forAppID) return false;
    // Taking the dictionary empties the board, and the write below puts the merged result back.
    // With {A: m1, B: m2}, setting A to m3 leaves {A: m3, B: m2}. A board without a readable
    // dictionary starts from an empty one.
    auto all = propertyListForAllApp().value_or(Value::Dictionary{});
    all[*forAppID] = Value(*dict);
    return writeAllApps(getDataPasteboard(), all);
}

bool AppCommunicate::setPropertyListForiOS7Plus(const std::optional<Value::Dictionary>& dict,
                                                const std::optional<std::string>& forAppID) {
    if (!dict || !forAppID) return false;
    // Starts empty instead of merging, so entries already in the board's content item are
    // replaced, unlike in setPropertyList.
    Value::Dictionary all;
    all[*forAppID] = Value(*dict);
    return writeAllApps(getDataPasteboardForiOS7Plus(), all);
}

bool AppCommunicate::setFileData(const std::optional<Data>& data, const std::optional<std::string>& forAppID) {
    if (!forAppID) return false;
    auto board = getFilePasteboard();
    if (!board) return false;
    // The file board has a single slot that is not keyed by app id. Writing empty bytes for nil
    // removes the file of an earlier message, which would otherwise be read as part of this one.
    board->setData(data.value_or(Data{}), kPGPasteboardContentType);
    return true;
}

std::optional<Data> AppCommunicate::fileDataForAppID(const std::optional<std::string>& appid) {
    (void)appid;
    auto board = getFilePasteboard();
    if (!board) return std::nullopt;
    // The bytes have to be fetched before the next line overwrites them.
    auto bytes = board->dataForPasteboardType(kPGPasteboardContentType);
    board->setData(Data{}, kPGPasteboardContentType);
    return bytes;
}

bool AppCommunicate::setAppCommunicateData(const std::shared_ptr<AppCommunicateData>& data,
                                           const std::optional<std::string>& forAppID) {
    if (!data || !forAppID) return false;
    // The file pasteboard is not used on this path; the reader looks for the bytes under
    // kPGKeyFileData in the message dictionary.
    if (PigeonApiUtil::isiOS7plus()) return setPropertyListForiOS7Plus(data->propertList(), forAppID);
    // Both results are stored before they are combined, so the file board is updated even when the
    // property list could not be written. Joining the calls directly with && would skip the second
    // one and leave old file bytes behind.
    bool written = setPropertyList(data->propertList(), forAppID);
    bool fileWritten = setFileData(data->fileData, forAppID);
    return written && fileWritten;
}

std::shared_ptr<AppCommunicateData> AppCommunicate::appCommunicateDataForAppID(
    const std::optional<std::string>& appid) {
    if (!appid) return nullptr;
    if (PigeonApiUtil::isiOS7plus()) {
        auto dict = propertyListForAppIDForiOS7Plus(appid);
        if (!dict) return nullptr;
        // The file bytes are assigned separately after construction, and only when the entry holds
        // data; otherwise fileData stays as the constructor left it.
        auto data = std::make_shared<AppCommunicateData>(*dict);
        if (auto file = dict->find(kPGKeyFileData); file != dict->end() && file->second.isData())
            data->fileData = *file->second.asData();
        return data;
    }
    auto dict = propertyListForAppID(appid);
    // Returning here leaves the file pasteboard unread, so its bytes are not consumed when no
    // message was found for the app.
    if (!dict) return nullptr;
    auto data = std::make_shared<AppCommunicateData>(*dict);
    // Empty bytes on the file pasteboard mean the message has none.
    auto file = fileDataForAppID(appid);
    if (file && !file->empty()) data->fileData = std::move(file);
    return data;
}

}  // namespace pigeon
