// The registration record of an app that shares to the Otter app, one per
// app on the registration pasteboard (OtterPasteboard.h), keyed by bundle
// identifier. Registered for keyed archiving as "OtterPluginMetadata".
//
// Archive: "ApiVersion" (32-bit integer), "scheme", "displayName",
// "bundleIdentifier", "version" (texts) and "iconFiles" (dictionary from file
// name to image bytes). The five fields are read only when "ApiVersion" is
// above 0. A field of the wrong class fails the archive (CoderReadCorrupt).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/Data.h"
#include "platform/core/KeyedArchive.h"

namespace otter {

class OtterPluginMetadata : public platform::Coding {
public:
    using IconFiles = std::map<std::string, platform::Data>;

    // Registers the archive class name (once; any thread). Every pasteboard
    // calls it, so a program that uses the boards can read the records.
    static void registerArchiveClass();

    int32_t ApiVersion = 1;
    std::optional<std::string> scheme;
    std::optional<std::string> displayName;
    std::optional<std::string> bundleIdentifier;
    std::optional<std::string> version;
    std::optional<IconFiles> iconFiles;

    // "ApiVersion: 1\nscheme: ...\n...iconFiles:\n{\niconname: a.png\niconsize: 3\n}"
    // (an absent text prints "(null)").
    std::string description() const;

    void encodeWithCoder(platform::KeyedArchiver& coder) const override;
    static std::shared_ptr<OtterPluginMetadata> createWithCoder(platform::KeyedUnarchiver& coder);
    static bool supportsSecureCoding() { return true; }
};

}  // namespace otter
