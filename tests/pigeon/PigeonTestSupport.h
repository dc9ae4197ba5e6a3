// What the Pigeon SDK's tests share: images, texts of a given length, and the
// Pigeon app's side of the pasteboard exchange, written independently of the
// SDK's transport.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/core/Data.h"
#include "platform/core/PropertyList.h"
#include "platform/core/Value.h"
#include "platform/device/Pasteboard.h"
#include "platform/graphics/Image.h"
#include "platform/threads/Dispatch.h"
#include "pigeon/stat/PGStat.h"
#include "pigeon/stat/PGStatDispatcher.h"
#include "pigeon/stat/PGStatStore.h"

namespace pigeontest {

inline constexpr const char* kAppId = "lo4q2j49i6z03r5b22";

// Waits for the statistics work a test set off (a registration stores an
// event, whose record reads the device's facts) before the test's device and
// sandbox go: work still queued then would find no current device and make a
// temporary one as the process exits, which nobody removes.
inline void settleStatistics() {
    pigeon::PGStat::getTaskQueue()->sync([] {});
    pigeon::PGStatStore::getInstance()->taskQueue()->sync([] {});
    pigeon::PGStatDispatcher::getInstance()->taskQueue()->sync([] {});
    pigeon::PGStatStore::getInstance()->taskQueue()->sync([] {});
}

// A valid JPEG of exactly `size` bytes (padded with a comment segment).
inline platform::Data jpegOfSize(size_t size) {
    auto image = platform::Image::create(8, 8, std::vector<uint8_t>(8 * 8 * 4, 200));
    platform::Data jpeg = *platform::JPEGRepresentation(image, 0.6);
    size_t pad = size - jpeg.size() - 4;
    platform::Data out{0xFF, 0xD8, 0xFF, 0xFE, uint8_t((pad + 2) >> 8), uint8_t((pad + 2) & 0xFF)};
    out.insert(out.end(), pad, uint8_t('x'));
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

// n characters (UTF-16 units) of the given one-unit character.
inline std::string chars(size_t n, const std::string& character = "a") {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += character;
    return s;
}

inline platform::Data bytes(size_t n) { return platform::Data(n, uint8_t(7)); }

// The "content" item of a pasteboard read as a property list (nullopt when
// there is none or it is not one).
inline std::optional<platform::Value> content(const std::shared_ptr<platform::Pasteboard>& board) {
    if (!board) return std::nullopt;
    auto data = board->dataForPasteboardType("content");
    if (!data || data->empty()) return std::nullopt;
    return platform::PropertyList::read(*data);
}

// The raw "content" bytes (nullopt when there is no such item).
inline std::optional<platform::Data> contentBytes(const std::shared_ptr<platform::Pasteboard>& board) {
    if (!board) return std::nullopt;
    return board->dataForPasteboardType("content");
}

inline std::shared_ptr<platform::Pasteboard> named(const std::string& name) {
    return platform::Pasteboard::pasteboardWithName(name, false);
}

// Leaves a message for the app on the board as the Pigeon app does: a binary
// property list { app id: message } under "content".
inline void pigeonLeavesOn(const std::shared_ptr<platform::Pasteboard>& board, const std::string& appid,
                           const platform::Value::Dictionary& message = {{"command", platform::Value("2020")}}) {
    platform::Value::Dictionary all{{appid, platform::Value(message)}};
    board->setData(*platform::PropertyList::write(platform::Value(all), platform::PropertyListFormat::Binary),
                   "content");
}

}  // namespace pigeontest
