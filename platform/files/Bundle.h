// Bundles: a folder holding an Info.plist and resources, some of them in
// per-language folders ("en.lproj", "zh-Hans.lproj"). The main bundle is the
// current sandbox's app.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Data.h"
#include "platform/core/Error.h"
#include "platform/core/Value.h"

namespace platform {

class Sandbox;

// Keys of the info dictionary that the app and its kits read.
inline constexpr const char* kBundleIdentifierKey = "CFBundleIdentifier";
inline constexpr const char* kBundleNameKey = "CFBundleName";
inline constexpr const char* kBundleDisplayNameKey = "CFBundleDisplayName";
inline constexpr const char* kBundleExecutableKey = "CFBundleExecutable";
inline constexpr const char* kBundleShortVersionStringKey = "CFBundleShortVersionString";
inline constexpr const char* kBundleVersionKey = "CFBundleVersion";
inline constexpr const char* kBundleDevelopmentRegionKey = "CFBundleDevelopmentRegion";
inline constexpr const char* kBundleURLTypesKey = "CFBundleURLTypes";
inline constexpr const char* kBundleURLNameKey = "CFBundleURLName";
inline constexpr const char* kBundleURLSchemesKey = "CFBundleURLSchemes";

// What an app's bundle is made of, for writeAppBundle. Empty texts leave
// their key out of the Info.plist.
struct AppBundleInfo {
    struct URLType {
        std::string name;  // CFBundleURLName, left out when empty
        std::vector<std::string> schemes;
    };

    std::string identifier;         // CFBundleIdentifier
    std::string name;               // CFBundleName and CFBundleExecutable
    std::string displayName;        // CFBundleDisplayName
    std::string shortVersion;       // CFBundleShortVersionString
    std::string version;            // CFBundleVersion
    std::string developmentRegion;  // CFBundleDevelopmentRegion
    std::vector<URLType> urlTypes;  // CFBundleURLTypes, left out when empty
    // Further Info.plist entries; they win over the fields above.
    Value::Dictionary extraKeys;
    // Files by path relative to the bundle ("en.lproj/Localizable.strings").
    std::map<std::string, Data> resources;
};

class Bundle {
public:
    // The current sandbox's app bundle; a new object once the current sandbox
    // changes.
    static std::shared_ptr<Bundle> main();
    // The bundle in that folder, or nullptr when there is no such folder. A
    // missing or unreadable Info.plist gives an empty info dictionary.
    static std::shared_ptr<Bundle> bundleWithPath(const std::string& path);

    // Writes an app bundle (the folder, its Info.plist and resources).
    static bool writeAppBundle(const std::string& path, const AppBundleInfo& info, Error* error = nullptr);

    // The user's preferred languages, most wanted first ("zh-Hans-CN", "en").
    // Process-wide; "en" unless set.
    static std::vector<std::string> preferredLanguages();
    static void setPreferredLanguages(std::vector<std::string> languages);

    const std::string& bundlePath() const { return path_; }
    // Resources lie at the top of the bundle folder.
    const std::string& resourcePath() const { return path_; }

    std::optional<std::string> bundleIdentifier() const;
    // The Info.plist as read when the bundle object was made.
    const Value::Dictionary& infoDictionary() const { return info_; }
    // The info dictionary with the entries of the preferred localization's
    // InfoPlist.strings in place of their keys.
    Value::Dictionary localizedInfoDictionary() const;
    // The localized entry when there is one, else the Info.plist's.
    std::optional<Value> objectForInfoDictionaryKey(std::string_view key) const;

    // A host ("name" or "name:port") configured under an Info.plist key of
    // the main bundle: its non-empty text, else `fallback`.
    static std::string mainInfoHost(std::string_view key, const std::string& fallback);

    // The names of the bundle's language folders, without ".lproj", sorted.
    std::vector<std::string> localizations() const;
    // CFBundleDevelopmentRegion, when set.
    std::optional<std::string> developmentLocalization() const;
    // The localizations to look in, best first: the first of the bundle's
    // localizations that a preferred language asks for ("zh-Hans-CN" takes
    // "zh-Hans", then "zh"; "zh-CN" takes "zh-Hans"), then the development
    // region's.
    std::vector<std::string> preferredLocalizations() const;

    // The path of "<name>.<type>" (type without or with its dot; an empty type
    // takes the name as it is; an empty name takes the first file of that
    // type) in the resource folder or the given sub-folder of it, then in the
    // preferred localizations' folders there. nullopt when there is none.
    std::optional<std::string> pathForResource(const std::string& name, const std::string& type,
                                               const std::string& inDirectory = {}) const;
    // All files of that type (every file for an empty type) in the folder,
    // sorted by name, then those of the preferred localizations.
    std::vector<std::string> pathsForResourcesOfType(const std::string& type, const std::string& inDirectory = {}) const;

    // The text for the key in "<table>.strings" ("Localizable" for an empty
    // table name), looked up in the preferred localizations' folders, then at
    // the top. A missing key gives the value when it isn't empty, else the key.
    std::string localizedStringForKey(const std::string& key, const std::string& value,
                                      const std::string& table = {}) const;

private:
    Bundle(std::string path, Value::Dictionary info);
    const Value::Dictionary* stringsTable(const std::string& localization, const std::string& table) const;
    std::vector<std::string> searchFolders(const std::string& inDirectory) const;

    std::string path_;
    Value::Dictionary info_;
    mutable std::mutex mutex_;
    // Parsed .strings tables by "<localization>/<table>" ("" for the top);
    // nullopt for a table that isn't there or can't be read.
    mutable std::map<std::string, std::optional<Value::Dictionary>> tables_;
};

// The main bundle's text for the key in the default table (the key itself
// when there is none).
std::string localizedString(const std::string& key);

}  // namespace platform
