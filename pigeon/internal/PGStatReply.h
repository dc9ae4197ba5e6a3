// The statistics service's reply to a report, as the dispatcher reads it: the
// body deciphered when the reply says "rc4", then read as a JSON object that
// may carry online configuration. For the dispatcher, its tests and the fuzz
// harness.
#pragma once

#include <optional>
#include <string>

#include "platform/core/Data.h"

namespace pigeon {

class PGStatReply {
public:
    // Whether a reply's Content-Encoding asks for deciphering: it contains
    // "rc4" in any letter case.
    static bool isEnciphered(const std::optional<std::string>& contentEncoding);
    // Reads a deciphered reply body: a JSON object goes to the online
    // configuration (when its holder exists); anything else is logged and
    // ignored. Never throws.
    static void handleBody(const platform::Data& body);
    // The whole of it for a reply body as it came: deciphered when `rc4`,
    // then handleBody.
    static void handleReply(const platform::Data& body, bool rc4);
};

}  // namespace pigeon
