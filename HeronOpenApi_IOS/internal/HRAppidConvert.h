// App id conversion: an app registered on the Otter open platform has a
// numeric "connect" app id; the Otter app addresses the app's plug-in by a
// plug-in id, "OT" and the app's MOT id as eight upper-case hexadecimal
// digits. Most apps' MOT id is their connect id; a fixed table lists the
// older apps whose MOT id differs.
//
// The program keeps one converter; every HRAppidConvert works on it, so each
// conversion replaces the previous one. Main thread only (the sign-in
// object's construction is the caller).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace otter {

class CHRAppidConvert {
public:
    // One row of the table: the MOT app id, then the connect app id. The
    // table ends with a row of two zeros.
    struct AppIdRow {
        uint32_t motterAppId;
        uint32_t connectionAppId;
    };
    static const AppIdRow* GetAppIdTable();

    // A connect app id is at most 10 ASCII digits (the empty text included).
    static bool IsConnectionAppId(const char* appId);

    // Converts into this object; false (and the object then holds no
    // conversion) when the id is not valid or does not fit 32 bits.
    bool InitWithAppId(const char* appId);

    // The connect app id re-printed as a decimal number (leading zeros
    // dropped); empty when the converter holds no conversion.
    char szConnectionAppId[12] = {};
    // The plug-in id, "OT%08X" of the MOT app id.
    char szMOtterAppId[12] = {};
};

// The object face the sign-in object uses.
class HRAppidConvert {
public:
    // Converts the id on the process-wide converter; a missing id is invalid.
    bool InitWithAppId(const std::optional<std::string>& appId);
    // What the last conversion left; none when it failed (or none was made).
    std::optional<std::string> GetConnectionAppId() const;
    std::optional<std::string> GetMOtterAppId() const;
};

}  // namespace otter
