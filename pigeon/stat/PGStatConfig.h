// PGStatConfig: the settings of the statistics client, one process-wide
// object. Its defaults are set when it is made and are not persisted. Only
// the settings the client's start reads are here so far.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace pigeon {

class PGStatConfig {
public:
    // The shared object, made on first use.
    static std::shared_ptr<PGStatConfig> getInstance();

    // Logging of the debug messages.
    bool debugEnable = false;
    // false stops all tracking, reporting and sending.
    bool statEnable = true;
    // The statistics app key; several keys are joined with "|".
    std::optional<std::string> appkey;
};

}  // namespace pigeon
