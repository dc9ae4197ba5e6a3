// The image record of crash reports on any bytes as a mapped header (Mach-O,
// ELF or neither): the walk never reads past the bytes (the sanitizer sees a
// read past the input) and never runs long, and a record holds its texts in
// their forms.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "analytics/internal/TLCrashImage.h"
#include "platform/core/Log.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

bool isHex(const std::string& text, size_t from, bool upper) {
    for (size_t i = from; i < text.size(); ++i) {
        const char c = text[i];
        if (!std::isdigit(static_cast<unsigned char>(c)) && !(upper ? (c >= 'A' && c <= 'F') : (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The bad-magic line would be written for most inputs.
    static const bool quiet = [] {
        platform::setLogSink([](std::string_view) {});
        return true;
    }();
    (void)quiet;
    const std::span<const uint8_t> bytes(data, size);
    const auto record = analytics::TLImageRecordFromHeader(bytes, "/app/Shop.app/Shop", 0x1000);
    if (!record) return 0;
    check(record->at("image_name") == platform::Value("Shop"));
    check(record->at("image_base_address") == platform::Value("0x0000000000001000"));
    check(record->count("cpu_arch") == 1);
    for (const auto& [key, value] : *record) {
        check(key == "image_name" || key == "image_base_address" || key == "slide_address" || key == "binary_uuid" ||
              key == "cpu_arch");
        check(value.isString());
    }
    if (const auto slide = record->find("slide_address"); slide != record->end()) {
        const std::string& text = *slide->second.asString();
        check(text.size() >= 10 && text.size() <= 18 && text.starts_with("0x") && isHex(text, 2, false));
    }
    if (const auto uuid = record->find("binary_uuid"); uuid != record->end()) {
        std::string text = *uuid->second.asString();
        check(text.size() == 36 && text[8] == '-' && text[13] == '-' && text[18] == '-' && text[23] == '-');
        std::erase(text, '-');
        check(text.size() == 32 && isHex(text, 0, true));
    }
    // The same bytes give the same record.
    check(analytics::TLImageRecordFromHeader(bytes, "/app/Shop.app/Shop", 0x1000) == record);
    return 0;
}
