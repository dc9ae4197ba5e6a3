/*
 * Keeps the app's registration, advertisement items, current message and large data on four named
 * pasteboards. Each operation fetches its board from the pasteboard registry again and gives up
 * when there is none. Registrations and advertisements are lists of elements, while the message
 * and the large data are single objects that a new value replaces. Large data has a second route
 * over the general pasteboard, chosen at each store by asking whether the probe URL can be opened.
 */
#include "OtterApi/internal/OtterApiDatastore.h"

#include "OtterApi/OtterOpenApiUtility.h"
#include "OtterApi/internal/OtterPasteboard.h"

namespace otter {

using platform::Object;
using platform::Value;

namespace {

std::shared_ptr<OtterArrayPasteboard> arrayBoard(const char* name) {
    return OtterPasteboardMgr::instance().getArrayPasteboardByName(name);
}

std::shared_ptr<OtterObjectPasteboard> objectBoard(const char* name) {
    return OtterPasteboardMgr::instance().getObjectPasteboardByName(name);
}

// Turns a board's content into a copy of its dictionary; an empty object and a value of another
// type both come out as nullopt.
std::optional<Value::Dictionary> dictionaryOf(const Object& object) {
    if (const Value* v = object.value(); v && v->isDictionary()) return *v->asDictionary();
    return std::nullopt;
}

}  // namespace

// The store's own pointer holds one reference for good, so callers may drop their copies freely.
std::shared_ptr<OtterApiDatastore> OtterApiDatastore::instance() {
    // Never destroyed: other threads may use it while the process exits.
    static const auto& store = *new std::shared_ptr<OtterApiDatastore>(std::make_shared<OtterApiDatastore>());
    return store;
}

int32_t OtterApiDatastore::registerWithMetadata(const std::shared_ptr<OtterPluginMetadata>& metadata) {
    if (!metadata) return -1;
    auto board = arrayBoard(kOtterRegisterAppPluginBoard);
    if (!board) return -1;
    if (auto stored = board->objectArray()) {
        for (size_t i = 0; i < stored->size(); ++i) {
            auto record = (*stored)[i].as<OtterPluginMetadata>();
            // A missing identifier on either side counts as no match, so a record without one is
            // appended at each registration instead of replacing an earlier one.
            if (!record || !record->bundleIdentifier || !metadata->bundleIdentifier ||
                *record->bundleIdentifier != *metadata->bundleIdentifier)
                continue;
            board->replaceObjectAtIndex(static_cast<int32_t>(i), Object(metadata));
            return 0;
        }
    }
    board->addObject(Object(metadata));
    return 0;
}

int32_t OtterApiDatastore::setAdItemArray(const std::optional<std::vector<std::shared_ptr<OtterApiAdItem>>>& items) {
    auto board = arrayBoard(kOtterAdItemsBoard);
    if (!board) return -1;
    // addObject appends, so without this the new items would follow the old ones.
    board->clear();
    if (items)
        for (const auto& item : *items) board->addObject(Object(item));
    return 0;
}

std::optional<std::vector<std::shared_ptr<OtterApiAdItem>>> OtterApiDatastore::getAdItemArray() {
    auto board = arrayBoard(kOtterAdItemsBoard);
    if (!board) return std::nullopt;
    auto stored = board->objectArray();
    if (!stored) return std::nullopt;
    std::vector<std::shared_ptr<OtterApiAdItem>> items;
    items.reserve(stored->size());
    // Skipping foreign elements closes the gaps: an index in the result need not be the index on
    // the board. A list without a single item gives an empty vector, not nullopt.
    for (const Object& element : *stored)
        if (auto item = element.as<OtterApiAdItem>()) items.push_back(std::move(item));
    return items;
}

int32_t OtterApiDatastore::setApiMessage(const std::shared_ptr<OtterApiMessage>& message) {
    auto board = objectBoard(kOtterApiMessageBoard);
    if (!board) return -1;
    if (!message) {
        board->clear();
        return 0;
    }
    return board->setObject(Object(message)) ? 0 : -1;
}

std::shared_ptr<OtterApiMessage> OtterApiDatastore::getApiMessage() {
    auto board = objectBoard(kOtterApiMessageBoard);
    return board ? board->object().as<OtterApiMessage>() : nullptr;
}

void OtterApiDatastore::clearApiMessage() {
    if (auto board = objectBoard(kOtterApiMessageBoard)) board->clear();
}

int32_t OtterApiDatastore::setApiLargeData(const std::optional<Value::Dictionary>& data) {
    auto board = objectBoard(kOtterApiLargeDataBoard);
    if (!board) return -1;
    if (!data) {
        board->clear();
        return 0;
    }
    // The braces matter: in parentheses, Value(*data) would be read as a parameter named data of
    // type Value*, and the line would declare a function.
    const Object object{Value(*data)};
    // The reader has to use the getter for the route taken here, since neither getter falls back
    // to the other.
    const bool stored = isOtterSupportApiGeneralPastboard() ? board->setObjectByGeneralPastboard(object)
                                                            : board->setObject(object);
    return stored ? 0 : -1;
}

std::optional<Value::Dictionary> OtterApiDatastore::getApiLargeData() {
    auto board = objectBoard(kOtterApiLargeDataBoard);
    return board ? dictionaryOf(board->object()) : std::nullopt;
}

std::optional<Value::Dictionary> OtterApiDatastore::getApiLargeDataByGeneralPastboard() {
    auto board = objectBoard(kOtterApiLargeDataBoard);
    return board ? dictionaryOf(board->objectFromGeneralPastboard()) : std::nullopt;
}

void OtterApiDatastore::clearApiLargeData() {
    if (auto board = objectBoard(kOtterApiLargeDataBoard)) board->clear();
}

bool OtterApiDatastore::isOtterSupportApiGeneralPastboard() {
    // canOpenURL answers false for a null URL, so a failed create would simply select the
    // large-data board.
    return OtterOpenApiUtility::canOpenURL(platform::URL::create(kOtterGeneralPasteboardProbeURL));
}

}  // namespace otter
