// The process-wide values the Otter messaging half needs on every send, set
// by the registrations of OtterApi (OtterApi.h). Kept in memory only; the
// sign-in object sets them anew at each start. Main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace otter {

class OtterApiDatastore {
public:
    // The one store, made on first use.
    static std::shared_ptr<OtterApiDatastore> instance();

    // The app's plug-in scheme ("OT" and eight upper-case hexadecimal
    // digits), on which the Otter app answers. No scheme: the app is not
    // registered.
    std::optional<std::string> scheme;
    // The app's Otter connect app id.
    std::optional<std::string> appId;
};

}  // namespace otter
