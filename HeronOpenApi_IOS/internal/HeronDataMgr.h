// A process-wide keyed store of archivable objects, grouped by class name,
// that can also copy an entry onto the general pasteboard.
//
// Entry keys are "<class name>_<decimal number>": the number is the count of
// the class's entries when that key is free, else the next free number, so a
// key never names two live entries. Operations taking a key split it at its
// last "_"; a key without "_" or starting with it names nothing.
//
// Only registered Coding classes are stored (others cannot be archived).
// Pasteboard type of an entry: "com.heron.otterapi.data" followed by its key.
//
// Thread: main thread only; the singleton is never destroyed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/KeyedArchive.h"

namespace otter {

inline constexpr const char* kHeronDataMgrPasteboardPrefix = "com.heron.otterapi.data";

class HeronDataMgr {
public:
    static HeronDataMgr& getInstance();

    // Class name -> entry key -> object.
    std::map<std::string, std::map<std::string, std::shared_ptr<platform::Coding>>> dataDic;

    // The new entry's key; nullopt for nullptr or an unregistered class.
    std::optional<std::string> addObjectInDataMgr(const std::shared_ptr<platform::Coding>& object);
    std::shared_ptr<platform::Coding> objByKey(const std::string& key) const;
    // Removes the entry; true also when there was none, false for a key of
    // the wrong form.
    bool removeKeyFromDataMgr(const std::string& key);
    // Removes every entry holding this object (by identity). true.
    bool removeObjectFromDataMgr(const std::shared_ptr<platform::Coding>& object);
    // Removes every entry. true.
    bool removeAllObject();
    // The byte length of the entry archived as a root object; 0 when it is
    // missing or cannot be archived.
    uint64_t objSize(const std::string& key) const;
    // Puts the entry's archive on the general pasteboard and answers the type
    // used; nullopt (nothing written) when it is missing or cannot be archived.
    std::optional<std::string> addObjectInPastboard(const std::string& key);

private:
    HeronDataMgr() = default;
    std::optional<platform::Data> archive(const std::string& key) const;
};

}  // namespace otter
