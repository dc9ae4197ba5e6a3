// Placeholder bodies: the image record is not read yet.
#include "analytics/internal/TLCrashImage.h"

namespace analytics {

std::optional<platform::Value::Dictionary> TLImageRecordFromHeader(std::span<const uint8_t>, const std::string&,
                                                                    uint64_t) {
    return std::nullopt;
}

std::span<const uint8_t> TLMappedImageBytes(const platform::LoadedImage&) { return {}; }

bool TLIsApplicationImage(const platform::LoadedImage&) { return false; }

}  // namespace analytics
