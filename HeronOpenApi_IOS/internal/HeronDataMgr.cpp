/*
 * Keeps archivable objects alive under generated string keys and turns an entry into archive bytes
 * on request. The class name inside a key selects the group to search, so lookup and removal by
 * key need no other index. Every change keeps the rule that a group in dataDic has at least one
 * entry. Size queries and pasteboard copies both go through archive, which builds the bytes anew
 * each time.
 */
#include "HeronOpenApi_IOS/internal/HeronDataMgr.h"

#include "platform/device/Pasteboard.h"

namespace otter {

namespace {

// The class-name part of an entry key; nullopt for a key of the wrong form.
std::optional<std::string> classOfKey(const std::string& key) {
    // Searches from the end because a class name may itself contain "_": "My_Class_12" gives
    // "My_Class".
    const size_t underscore = key.rfind('_');
    if (underscore == std::string::npos || underscore == 0) return std::nullopt;
    return key.substr(0, underscore);
}

}  // namespace

HeronDataMgr& HeronDataMgr::getInstance() {
    static auto& instance = *new HeronDataMgr();
    return instance;
}

std::optional<std::string> HeronDataMgr::addObjectInDataMgr(const std::shared_ptr<platform::Coding>& object) {
    if (!object) return std::nullopt;
    auto info = platform::ClassRegistry::classOf(*object);
    if (!info) return std::nullopt;
    // Creates the group when it is missing; nothing below returns without adding an entry, so no
    // empty group stays.
    auto& entries = dataDic[info->name];
    // Start at the entry count, as keys always have, but never take a key in use.
    uint64_t number = entries.size();
    std::string key;
    // With _0, _1 and _2 stored and _0 removed, the count is 2; _2 is taken, so the new key ends
    // in _3.
    do key = info->name + "_" + std::to_string(number++);
    while (entries.count(key));
    entries.emplace(key, object);
    return key;
}

std::shared_ptr<platform::Coding> HeronDataMgr::objByKey(const std::string& key) const {
    auto className = classOfKey(key);
    if (!className) return nullptr;
    auto group = dataDic.find(*className);
    if (group == dataDic.end()) return nullptr;
    auto entry = group->second.find(key);
    return entry == group->second.end() ? nullptr : entry->second;
}

bool HeronDataMgr::removeKeyFromDataMgr(const std::string& key) {
    auto className = classOfKey(key);
    if (!className) return false;
    if (auto group = dataDic.find(*className); group != dataDic.end()) {
        group->second.erase(key);
        // Erasing the group ends the use of its iterator, so this must stay the last step on it.
        if (group->second.empty()) dataDic.erase(group);
    }
    return true;
}

bool HeronDataMgr::removeObjectFromDataMgr(const std::shared_ptr<platform::Coding>& object) {
    for (auto group = dataDic.begin(); group != dataDic.end();) {
        std::erase_if(group->second, [&](const auto& entry) { return entry.second == object; });
        // Erasing from the map invalidates the current iterator; the loop goes on from the one
        // erase returns.
        group = group->second.empty() ? dataDic.erase(group) : std::next(group);
    }
    return true;
}

bool HeronDataMgr::removeAllObject() {
    dataDic.clear();
    return true;
}

std::optional<platform::Data> HeronDataMgr::archive(const std::string& key) const {
    auto object = objByKey(key);
    if (!object) return std::nullopt;
    return platform::KeyedArchiver::archivedDataWithRootObject(platform::Object(object));
}

uint64_t HeronDataMgr::objSize(const std::string& key) const {
    auto bytes = archive(key);
    return bytes ? bytes->size() : 0;
}

std::optional<std::string> HeronDataMgr::addObjectInPastboard(const std::string& key) {
    // Archiving comes first, so a missing or unarchivable entry leaves the pasteboard untouched.
    auto bytes = archive(key);
    if (!bytes) return std::nullopt;
    auto board = platform::Pasteboard::general();
    if (!board) return std::nullopt;
    const std::string type = std::string(kHeronDataMgrPasteboardPrefix) + key;
    board->setData(*bytes, type);
    return type;
}

}  // namespace otter
