/*
 * Turns a connect app id into two printed forms, the id itself and its plug-in id, and keeps the
 * result in one converter that every HRAppidConvert object shares. InitWithAppId must run before
 * the getters, which read only what the last conversion left. A lock guards each call on its own,
 * so a second InitWithAppId between a conversion and its getter changes what the getter returns.
 */
#include "HeronOpenApi_IOS/internal/HRAppidConvert.h"

#include <cstdio>
#include <cstring>
#include <mutex>

namespace otter {

namespace {

// Apps whose MOT app id differs from their connect app id.
const CHRAppidConvert::AppIdRow arAppIdTable[] = {
    {624521252u, 100393032u},
    {2307959860u, 100393033u},
    {2385541168u, 100393034u},
    {0u, 0u},
};

// The process-wide converter and its lock live for the whole process.
std::mutex& converterMutex() {
    // Allocated and never deleted, so calls made during process exit still find a live mutex.
    static auto& mutex = *new std::mutex;
    return mutex;
}

CHRAppidConvert& converter() {
    static auto& instance = *new CHRAppidConvert;
    return instance;
}

}  // namespace

const CHRAppidConvert::AppIdRow* CHRAppidConvert::GetAppIdTable() { return arAppIdTable; }

bool CHRAppidConvert::IsConnectionAppId(const char* appId) {
    if (!appId) return false;
    size_t length = std::strlen(appId);
    if (length > 10) return false;
    for (size_t i = 0; i < length; ++i)
        if (appId[i] < '0' || appId[i] > '9') return false;
    return true;
}

bool CHRAppidConvert::InitWithAppId(const char* appId) {
    // Clearing both buffers before the check makes a refused id wipe the earlier conversion as
    // well; the getters rely on this to report none.
    std::memset(szConnectionAppId, 0, sizeof szConnectionAppId);
    std::memset(szMOtterAppId, 0, sizeof szMOtterAppId);
    if (!IsConnectionAppId(appId)) return false;

    // 64 bits hold the largest ten-digit number, 9999999999, so the sum cannot wrap before the
    // range check.
    uint64_t number = 0;
    for (const char* p = appId; *p; ++p) number = number * 10 + uint64_t(*p - '0');
    // Ten digits may exceed 32 bits; such an id belongs to no app.
    if (number > UINT32_MAX) return false;
    auto connectionAppId = uint32_t(number);

    uint32_t motterAppId = connectionAppId;
    // The zero row ends the scan. 100393032 is listed and gives 624521252, printed as
    // "OT25397024"; an unlisted 222222 keeps its own value and gives "OT0003640E".
    for (const AppIdRow* row = GetAppIdTable(); row->connectionAppId != 0; ++row) {
        if (row->connectionAppId == connectionAppId) {
            motterAppId = row->motterAppId;
            break;
        }
    }
    std::snprintf(szConnectionAppId, sizeof szConnectionAppId, "%u", connectionAppId);
    std::snprintf(szMOtterAppId, sizeof szMOtterAppId, "OT%08X", motterAppId);
    return true;
}

bool HRAppidConvert::InitWithAppId(const std::optional<std::string>& appId) {
    std::lock_guard lock(converterMutex());
    // A text with an embedded NUL is not a run of digits.
    if (appId && appId->find('\0') != std::string::npos) {
        // Passing null clears the shared buffers, so this refusal also leaves no conversion
        // behind.
        converter().InitWithAppId(nullptr);
        return false;
    }
    return converter().InitWithAppId(appId ? appId->c_str() : nullptr);
}

std::optional<std::string> HRAppidConvert::GetConnectionAppId() const {
    std::lock_guard lock(converterMutex());
    if (converter().szConnectionAppId[0] == '\0') return std::nullopt;
    return std::string(converter().szConnectionAppId);
}

std::optional<std::string> HRAppidConvert::GetMOtterAppId() const {
    std::lock_guard lock(converterMutex());
    // Tests the connect id's buffer, since both buffers are cleared and filled together.
    if (converter().szConnectionAppId[0] == '\0') return std::nullopt;
    return std::string(converter().szMOtterAppId);
}

}  // namespace otter
