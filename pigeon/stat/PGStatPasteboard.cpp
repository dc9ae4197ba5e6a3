/*
 * Reads and writes single text values on a named pasteboard whose name is derived from the main
 * bundle's identifier. Both directions find the board through getCompanyDomain, so apps whose
 * identifiers differ only in the last component meet on the same one.
 */
#include "pigeon/stat/PGStatPasteboard.h"

#include <vector>

#include "platform/core/Text.h"
#include "platform/device/Pasteboard.h"
#include "platform/files/Bundle.h"

namespace pigeon {

std::string PGStatPasteboard::getCompanyDomain() {
    auto bundle = platform::Bundle::main();
    auto identifier = bundle ? bundle->bundleIdentifier() : std::nullopt;
    if (!identifier) return {};
    // Only the last component goes, even when its text occurs earlier too.
    const auto dot = identifier->rfind('.');
    if (dot == std::string::npos) return *identifier;
    return identifier->substr(0, dot);
}

void PGStatPasteboard::set(const std::string& key, const std::string& value) {
    auto board = platform::Pasteboard::pasteboardWithName(getCompanyDomain(), true);
    if (!board) return;
    board->setPersistent(true);
    // The value joins the first item's other keys instead of replacing them.
    auto items = board->items();
    // A board without items gets an empty first one, since front() needs an element.
    if (items.empty()) items.emplace_back();
    items.front()[key] = platform::Value(platform::Data(value.begin(), value.end()));
    // The edits above were made to a local copy and reach the board only here.
    board->setItems(items);
}

std::optional<std::string> PGStatPasteboard::get(const std::string& key) {
    auto board = platform::Pasteboard::pasteboardWithName(getCompanyDomain(), true);
    if (!board) return std::nullopt;
    auto data = board->dataForPasteboardType(key);
    if (!data) return std::nullopt;
    std::string text(data->begin(), data->end());
    // Other apps can write to this board, so the bytes are checked before they count as text.
    if (!platform::isValidUTF8(text)) return std::nullopt;
    return text;
}

}  // namespace pigeon
