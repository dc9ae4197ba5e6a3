// The pages' local storage: string items per origin ("http://host:port"),
// kept in memory and persisted as a binary property list in the app's
// Library folder (Library/WebStorage/LocalStorage.plist of the current
// sandbox), dictionary of origins to dictionaries of items. Every web view of
// the process shares it; a change of the current sandbox switches to that
// sandbox's file. Writes are coalesced: flush() writes when something changed.
// Each origin holds at most kWebStorageQuota bytes of keys and values.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform::detail {

inline constexpr size_t kWebStorageQuota = 5 * 1024 * 1024;

class WebViewStorage {
public:
    static WebViewStorage& shared();

    std::optional<std::string> getItem(const std::string& origin, const std::string& key);
    // False when the item would take the origin past its quota.
    bool setItem(const std::string& origin, const std::string& key, const std::string& value);
    void removeItem(const std::string& origin, const std::string& key);
    void clear(const std::string& origin);
    // In a fixed order (sorted).
    std::vector<std::string> keys(const std::string& origin);
    // Writes the file when anything changed since the last write.
    void flush();

private:
    using Items = std::map<std::string, std::string>;
    Items& itemsLocked(const std::string& origin);
    void selectFileLocked();
    void flushLocked();

    std::mutex mutex_;
    std::string path_;
    std::map<std::string, Items> origins_;
    bool dirty_ = false;
};

}  // namespace platform::detail
