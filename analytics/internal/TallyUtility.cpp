/*
 * Builds the paths of the SDK's files and works on those files through the platform's file
 * manager. The path builders all start from the caches directory. Envelope files sit one level
 * deeper, in a directory made on first use, and their shared name ending is what later picks them
 * out of a listing. The cipher pair takes optional bytes, as the save operation does, so an absent
 * result can be passed from step to step and ends as a plain false.
 */
#include "analytics/internal/TallyUtility.h"

#include <algorithm>
#include <mutex>

#include "analytics/internal/TLANProtocolData.h"
#include "platform/core/Crypto.h"
#include "platform/core/Date.h"
#include "platform/core/Format.h"
#include "platform/core/Text.h"
#include "platform/files/FileManager.h"
#include "platform/files/Sandbox.h"

namespace analytics {

namespace {

constexpr const char* kTallyDirectoryName = ".tally";
// Used both to build envelope names and to recognise them, so changing it would leave files
// already on disk out of the listing.
constexpr const char* kEnvelopeSuffix = "_envelope.log";

// The fixed initialisation vector of the envelope cipher.
const platform::Data& envelopeIV() {
    // Encryption and decryption must share these 16 bytes. In CBC mode a different vector on
    // decryption garbles the first block only, so for longer text the padding still checks and no
    // error shows.
    static const platform::Data iv = {0x5e, 0x2b, 0x7d, 0x90, 0xc4, 0xa1, 0x3f, 0x68,
                                      0xb1, 0xd0, 0x7e, 0x5a, 0x92, 0xc6, 0xf8, 0x34};
    return iv;
}

// The path with one more component, as the platform joins them.
std::string appendingPathComponent(const std::string& path, const std::string& component) {
    // An empty path yields the bare component, so without a caches directory the result is a
    // relative name such as ".tally".
    if (path.empty()) return component;
    if (path.back() == '/') return path + component;
    return path + "/" + component;
}

}  // namespace

std::string TallyUtility::cacheDirectory() {
    const auto folders = platform::searchPathForDirectoriesInDomains(platform::SearchPathDirectory::Caches,
                                                                     platform::UserDomainMask, true);
    return folders.empty() ? std::string() : folders.front();
}

std::string TallyUtility::tallyDirectory() {
    static std::once_flag once;
    // Never destroyed: the upload worker may ask while the process exits.
    static std::string* directory = nullptr;
    // Callers on two threads may arrive together: one runs the block and the others wait, so none
    // sees a null pointer. Later calls return the path without looking at the disk.
    std::call_once(once, [] {
        directory = new std::string(appendingPathComponent(cacheDirectory(), kTallyDirectoryName));
        if (!isExistAtPath(*directory)) makeAbsDir(*directory);
    });
    return *directory;
}

std::string TallyUtility::cacheFilePath() {
    return appendingPathComponent(
        cacheDirectory(), platform::stringWithFormat(".%@_tallyCache.plist", TLANProtocolData::appPackageNameString()));
}

std::string TallyUtility::bgCacheFilePath() {
    return appendingPathComponent(
        cacheDirectory(),
        platform::stringWithFormat(".%@_tallybgCache.plist", TLANProtocolData::appPackageNameString()));
}

std::string TallyUtility::envelopeFilePath() {
    return appendingPathComponent(
        cacheDirectory(),
        platform::stringWithFormat(".%@_tally_envelope.log", TLANProtocolData::appPackageNameString()));
}

std::string TallyUtility::generateEnvelopeFileNameWithTS(const std::string& ts) {
    // For example, ts "1700" gives "<caches>/.tally/1700_envelope.log".
    return appendingPathComponent(tallyDirectory(), platform::stringWithFormat("%@%@", ts, kEnvelopeSuffix));
}

std::vector<std::string> TallyUtility::envelopeFiles() {
    std::vector<std::string> files;
    for (auto& path : itemsInAbsDir(tallyDirectory())) {
        if (platform::hasSuffix(path, kEnvelopeSuffix)) files.push_back(std::move(path));
    }
    return files;
}

std::vector<std::string> TallyUtility::itemsInAbsDir(const std::string& dir) {
    std::vector<std::string> items;
    auto names = platform::FileManager::defaultManager().contentsOfDirectoryAtPath(dir);
    if (!names) return items;
    for (const auto& name : *names) {
        // The empty check must come first, since front() on an empty string is undefined.
        if (name.empty() || name.front() == '.') continue;
        items.push_back(appendingPathComponent(dir, name));
    }
    return items;
}

void TallyUtility::sortFileWithCreatedTime(std::vector<std::string>& paths) {
    // Ages against one moment: the older (larger age) first.
    const platform::Date now = platform::Date::now();
    // Each age is read once, before sorting, so the comparison stays consistent and never touches
    // the disk. Files made 10 and 300 seconds ago and one with unreadable attributes get ages 10,
    // 300 and 0, and come out as 300, 10, 0.
    std::vector<std::pair<double, std::string>> aged;
    aged.reserve(paths.size());
    for (auto& path : paths) {
        auto attributes = platform::FileManager::defaultManager().attributesOfItemAtPath(path);
        const double age = attributes ? now.timeIntervalSinceDate(attributes->creationDate) : 0.0;
        // The move leaves the entry in paths unspecified until the last loop refills it, so the
        // attributes are read beforehand.
        aged.emplace_back(age, std::move(path));
    }
    // Stable, so files of equal age keep the order they came in.
    std::stable_sort(aged.begin(), aged.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (size_t i = 0; i < paths.size(); ++i) paths[i] = std::move(aged[i].second);
}

bool TallyUtility::isExistAtPath(const std::string& path) {
    return platform::FileManager::defaultManager().fileExistsAtPath(path);
}

bool TallyUtility::makeAbsDir(const std::string& path) {
    return platform::FileManager::defaultManager().createDirectoryAtPath(path, true);
}

bool TallyUtility::saveData(const std::optional<platform::Data>& data, const std::string& inPath) {
    if (!data) return false;
    // The caller gets the same false for an existing file as for a failed write.
    if (isExistAtPath(inPath)) return false;
    // Atomically: the bytes go to a hidden file beside the target (never
    // listed among the envelope files), which is renamed into place only
    // once all of them are written and synced; a failed write removes it.
    return platform::FileManager::defaultManager().writeData(*data, inPath, true);
}

void TallyUtility::removeFile(const std::string& path) {
    if (isExistAtPath(path)) platform::FileManager::defaultManager().removeItemAtPath(path);
}

double TallyUtility::durationNowWith1970TimeInterval(double seconds) {
    // Negative when the moment lies in the future: at 1000, 940 gives 60 and 1010 gives -10.
    return platform::Date::now().timeIntervalSince1970() - seconds;
}

std::optional<platform::Data> TallyUtility::AES128EncryptData(const std::optional<platform::Data>& data,
                                                              const platform::Data& withKey) {
    if (!data) return std::nullopt;
    // PKCS#7 always adds padding: 20 bytes become 32, and 32 become 48. Present but empty data is
    // still encrypted, to one block of 16.
    return platform::Cipher::aes128CBCEncrypt(*data, withKey, envelopeIV());
}

std::optional<platform::Data> TallyUtility::AES128DecryptData(const std::optional<platform::Data>& data,
                                                              const platform::Data& withKey) {
    if (!data) return std::nullopt;
    return platform::Cipher::aes128CBCDecrypt(*data, withKey, envelopeIV());
}

}  // namespace analytics
