/*
 * Serves items from maps in memory and goes to disk just to load a sandbox's file and to save
 * changes. The item methods take mutex_ and reach their origin through itemsLocked(), which first
 * lets selectFileLocked() swap the maps if the current sandbox has changed. A change sets dirty_;
 * flush() or a sandbox switch then writes the whole file. The Locked helpers expect mutex_ to be
 * held, and as it is not recursive they must not call the public methods.
 */
#include "platform/web/internal/WebViewStorage.h"

#include <filesystem>

#include "platform/core/Log.h"
#include "platform/core/PropertyList.h"
#include "platform/core/Value.h"
#include "platform/files/Sandbox.h"

namespace platform::detail {

namespace {

size_t sizeOf(const std::map<std::string, std::string>& items) {
    size_t n = 0;
    for (const auto& [k, v] : items) n += k.size() + v.size();
    return n;
}

}  // namespace

WebViewStorage& WebViewStorage::shared() {
    static auto* storage = new WebViewStorage;  // used until the process ends
    return *storage;
}

void WebViewStorage::selectFileLocked() {
    const std::string path = Sandbox::current()->libraryDirectory() + "/WebStorage/LocalStorage.plist";
    if (path == path_) return;
    // Saves the old sandbox's changes while path_ still names its file; after the assignment below
    // they would go to the new one.
    if (!path_.empty()) flushLocked();
    path_ = path;
    origins_.clear();
    dirty_ = false;
    std::error_code ec;
    if (!std::filesystem::exists(path_, ec)) return;
    Error error;
    auto value = PropertyList::readFile(path_, nullptr, &error);
    const auto* dict = value ? value->asDictionary() : nullptr;
    if (!dict) {
        log("Local storage: cannot read " + path_ + ": " + error.localizedDescription());
        return;
    }
    for (const auto& [origin, items] : *dict) {
        const auto* itemDict = items.asDictionary();
        if (!itemDict) continue;
        auto& target = origins_[origin];
        for (const auto& [k, v] : *itemDict)
            if (const auto* s = v.asString()) target[k] = *s;
    }
}

WebViewStorage::Items& WebViewStorage::itemsLocked(const std::string& origin) {
    selectFileLocked();
    // The brackets add an empty map for an unknown origin, even on a read; flushLocked() leaves
    // such maps out of the file.
    return origins_[origin];
}

std::optional<std::string> WebViewStorage::getItem(const std::string& origin, const std::string& key) {
    std::lock_guard lock(mutex_);
    auto& items = itemsLocked(origin);
    auto it = items.find(key);
    if (it == items.end()) return std::nullopt;
    return it->second;
}

bool WebViewStorage::setItem(const std::string& origin, const std::string& key, const std::string& value) {
    std::lock_guard lock(mutex_);
    auto& items = itemsLocked(origin);
    auto it = items.find(key);
    const size_t before = sizeOf(items);
    const size_t old = it == items.end() ? 0 : key.size() + it->second.size();
    // The replaced item's bytes come off first. With 5242870 bytes held and key "k" at a 10-byte
    // value (old is 11), a 20-byte value gives 5242880, exactly the quota, and passes; 21 bytes
    // are refused.
    if (before - old + key.size() + value.size() > kWebStorageQuota) return false;
    // An equal value leaves dirty_ alone, so it gives flush() no cause to write.
    if (it != items.end() && it->second == value) return true;
    items[key] = value;
    dirty_ = true;
    return true;
}

void WebViewStorage::removeItem(const std::string& origin, const std::string& key) {
    std::lock_guard lock(mutex_);
    if (itemsLocked(origin).erase(key)) dirty_ = true;
}

void WebViewStorage::clear(const std::string& origin) {
    std::lock_guard lock(mutex_);
    auto& items = itemsLocked(origin);
    if (items.empty()) return;
    items.clear();
    dirty_ = true;
}

std::vector<std::string> WebViewStorage::keys(const std::string& origin) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [k, v] : itemsLocked(origin)) out.push_back(k);
    return out;
}

void WebViewStorage::flush() {
    std::lock_guard lock(mutex_);
    flushLocked();
}

void WebViewStorage::flushLocked() {
    if (!dirty_ || path_.empty()) return;
    Value::Dictionary root;
    for (const auto& [origin, items] : origins_) {
        if (items.empty()) continue;
        Value::Dictionary d;
        for (const auto& [k, v] : items) d[k] = Value(v);
        root[origin] = Value(std::move(d));
    }
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ec);
    Error error;
    if (!PropertyList::writeFile(Value(std::move(root)), path_, PropertyListFormat::Binary, &error)) {
        log("Local storage: cannot write " + path_ + ": " + error.localizedDescription());
        return;
    }
    // Reached after a successful write; after a failed one dirty_ stays set, so a later flush()
    // can try again.
    dirty_ = false;
}

}  // namespace platform::detail
