// Bytes found as the analytics cache file, read at a session start as the
// SDK reads it: no crash, only the four record classes come out (each in its
// own list), the file is gone afterwards, and what was read is written again
// at the session end and reads back the same. The same bytes read as a record
// journal give only record classes, and the records written again as a
// journal read back the same.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "analytics/internal/TLANBaseEvent.h"
#include "analytics/internal/TLANJournal.h"
#include "analytics/internal/TallyInternal.h"
#include "analytics/internal/TallyUtility.h"
#include "fuzz/SameValue.h"
#include "fuzz/TemporaryDevice.h"
#include "platform/core/Files.h"
#include "platform/core/KeyedArchive.h"

namespace {

template <class T>
bool allOf(const analytics::TLANRecordList& list) {
    for (const auto& r : list)
        if (!std::dynamic_pointer_cast<T>(r)) return false;
    return true;
}

// The records' archived form, for comparing two reads.
platform::Data archived(const analytics::TLANRecordList& list) {
    platform::Object::Array items(list.begin(), list.end());
    analytics::recordArchiveClasses();
    return platform::KeyedArchiver::archivedDataWithRootObject(platform::Object(items), true).value_or(platform::Data());
}

void clean() {
    std::filesystem::remove_all(analytics::TallyUtility::tallyDirectory());
    std::filesystem::create_directories(analytics::TallyUtility::tallyDirectory());
    std::filesystem::remove(analytics::TallyUtility::cacheFilePath());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzcheck::useTemporaryDevice();
    {
        const platform::Data bytes(data, data + size);
        auto decoded = analytics::TLANJournal::decode(bytes);
        fuzzcheck::check(decoded.validLength <= size);
        analytics::TLANRecordList records;
        for (const auto& entry : decoded.entries) {
            fuzzcheck::check(std::dynamic_pointer_cast<analytics::TLANTerminate>(entry.record) ||
                             std::dynamic_pointer_cast<analytics::TLANEvent>(entry.record) ||
                             std::dynamic_pointer_cast<analytics::TLANError>(entry.record) ||
                             std::dynamic_pointer_cast<analytics::TLANEkv>(entry.record));
            records.push_back(entry.record);
        }
        bool archivable = true;
        for (const auto& record : records)
            archivable = archivable && platform::KeyedArchiver::archivedDataWithRootObject(platform::Object(record), true);
        if (decoded.headerRead && archivable) {
            auto again = analytics::TLANJournal::decode(
                analytics::TLANJournal::encode(decoded.cacheDigest, decoded.sealed, decoded.entries));
            fuzzcheck::check(again.headerRead && again.cacheDigest == decoded.cacheDigest &&
                             again.sealed == decoded.sealed && again.entries.size() == decoded.entries.size());
            for (size_t i = 0; i < again.entries.size(); ++i)
                fuzzcheck::check(again.entries[i].waiting == decoded.entries[i].waiting);
            analytics::TLANRecordList recordsAgain;
            for (const auto& entry : again.entries) recordsAgain.push_back(entry.record);
            fuzzcheck::check(archived(records) == archived(recordsAgain));
        }
    }
    clean();
    const std::string path = analytics::TallyUtility::cacheFilePath();
    if (!platform::writeFileAtomically(path, platform::Data(data, data + size))) return 0;

    analytics::TallyInternal first;
    first.loadCache();
    fuzzcheck::check(!std::filesystem::exists(path));
    fuzzcheck::check(allOf<analytics::TLANTerminate>(first.terminates));
    fuzzcheck::check(allOf<analytics::TLANEvent>(first.events));
    fuzzcheck::check(allOf<analytics::TLANError>(first.errors));
    fuzzcheck::check(allOf<analytics::TLANEkv>(first.ekv));
    if (!first.hasJob()) return 0;

    // Round trip: written at the session end, read at the next start.
    const std::vector<platform::Data> before = {archived(first.terminates), archived(first.events),
                                                archived(first.errors), archived(first.ekv)};
    first.saveAndCleanCache();
    analytics::TallyInternal second;
    second.loadCache();
    const std::vector<platform::Data> after = {archived(second.terminates), archived(second.events),
                                               archived(second.errors), archived(second.ekv)};
    fuzzcheck::check(before == after);
    return 0;
}
