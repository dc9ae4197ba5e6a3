// The report scheduling's operations of TallyInternal: checking the envelope
// files, sealing a new envelope and queuing the upload worker (main thread).
#include <algorithm>
#include <cstdint>

#include "analytics/internal/TLANWorker.h"
#include "analytics/internal/TallyApp.h"
#include "analytics/internal/TallyConfig.h"
#include "analytics/internal/TallyEnvelope.h"
#include "analytics/internal/TallyInternal.h"
#include "analytics/internal/TallyJob.h"
#include "analytics/internal/TallyUtility.h"
#include "platform/core/Date.h"
#include "platform/files/FileManager.h"

namespace analytics {

namespace {

// A worker gets at most this many files; older ones are given up.
constexpr size_t kMaxEnvelopeFilesPerJob = 10;
// Envelope files of this size or more are given up.
constexpr uint64_t kMaxEnvelopeFileBytes = 262144;
// Envelope files below this size hold no envelope.
constexpr uint64_t kMinEnvelopeFileBytes = 11;
// Envelope files older than this (whole seconds, 14 days) are given up.
constexpr int32_t kMaxEnvelopeFileAge = 1209600;

}  // namespace

void TallyInternal::beginPerformJob() {
    std::vector<std::string> files = TallyUtility::envelopeFiles();
    validateEnvelopeFiles(files);
    if (files.empty() && (hasJob() || !TallyConfig::configureWithKey(kTallyActivateMsgKey))) {
        generateEnvelopeFile();
        files = TallyUtility::envelopeFiles();
        validateEnvelopeFiles(files);
    }
    if (files.empty()) return;
    while (files.size() > kMaxEnvelopeFilesPerJob) {
        TallyUtility::removeFile(files.front());
        files.erase(files.begin());
    }
    TLANLogLine("prepare to post log data");
    auto worker = std::make_shared<TLANWorker>();
    worker->envelopeFilePaths = std::move(files);
    TallyJob::sharedInstance()->jobRunning = true;
    if (!sendLogQueue) {
        sendLogQueue = std::make_shared<platform::OperationQueue>();
        sendLogQueue->setMaxConcurrentOperationCount(1);
    }
    sendLogQueue->addOperation(worker);
}

void TallyInternal::validateEnvelopeFiles(std::vector<std::string>& files) {
    const platform::Date now = platform::Date::now();
    auto& manager = platform::FileManager::defaultManager();
    std::erase_if(files, [&](const std::string& path) {
        if (!TallyUtility::isExistAtPath(path)) return true;
        const auto attributes = manager.attributesOfItemAtPath(path);
        if (!attributes) return true;
        if (attributes->size >= kMaxEnvelopeFileBytes) {
            TallyUtility::removeFile(path);
            return true;
        }
        // Whole seconds, truncated to 32 bits as the age always was.
        const double seconds = std::clamp(now.timeIntervalSinceDate(attributes->creationDate), -9.0e18, 9.0e18);
        const auto age = static_cast<int32_t>(static_cast<int64_t>(seconds));
        if (attributes->size < kMinEnvelopeFileBytes || age > kMaxEnvelopeFileAge) {
            TallyUtility::removeFile(path);
            return true;
        }
        return false;
    });
    TallyUtility::sortFileWithCreatedTime(files);
}

void TallyInternal::generateEnvelopeFile() {
    // A sealing that wrote no file answers nothing: the records stay.
    if (TallyEnvelope::sharedInstance()->makeEnvelopeData()) removeCacheData();
}

}  // namespace analytics
