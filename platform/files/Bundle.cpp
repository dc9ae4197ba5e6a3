/*
 * Opens a bundle folder, finds its resources and translated texts, and can write such a folder for
 * an app. Info.plist is read once on opening; strings tables are read at first use and then kept
 * by the bundle, while the .lproj folders are listed anew at each lookup. Localized lookups start
 * from preferredLocalizations(), which matches the process-wide language list against the folders
 * present. Texts and Info.plist values take a localized entry before the general one, whereas file
 * lookups try the plain folder first. The main bundle is shared and follows the current sandbox.
 */
#include "platform/files/Bundle.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "platform/core/Files.h"
#include "platform/core/OldStylePlist.h"
#include "platform/core/PropertyList.h"
#include "platform/files/FileManager.h"
#include "platform/files/Sandbox.h"

namespace platform {

namespace {

constexpr const char* kLocalizationSuffix = ".lproj";

// Makes the path absolute and resolves "." and ".." by text alone, without following links:
// "/a/b/../c/" becomes "/a/c". If no absolute path can be had, the given one is used. The trailing
// slashes go, but a lone "/" stays.
std::string normalizedPath(const std::string& path) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(path, ec);
    std::string out = ec ? path : abs.lexically_normal().string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

// An empty part adds no slash, so callers can pass an empty subfolder and get the folder itself.
std::string join(const std::string& dir, const std::string& name) {
    if (name.empty()) return dir;
    if (dir.empty()) return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Language tags compare without regard to case or to "_" against "-".
std::string canonicalTag(std::string_view tag) {
    std::string out;
    // The cast matters: tolower() is undefined for negative values, which a plain char can hold
    // for bytes above 127.
    for (char c : tag) out += c == '_' ? '-' : char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The tags a preferred language accepts, most specific first:
// "zh-Hans-CN" -> "zh-Hans-CN", "zh-Hans", "zh". A Chinese tag without a
// script takes the script its region writes ("zh-CN" -> "zh-Hans").
std::vector<std::string> fallbackTags(const std::string& language) {
    // The results are in canonical form, all lower case with "-", so a folder's name has to go
    // through canonicalTag() before it is compared with them.
    std::vector<std::string> tags;
    std::string tag = canonicalTag(language);
    // A bare "zh" doesn't start with "zh-", so it gets no script and yields only "zh".
    if (tag.rfind("zh-", 0) == 0 && tag.find("-hans") == std::string::npos && tag.find("-hant") == std::string::npos) {
        std::string region = tag.substr(3);
        bool traditional = region == "tw" || region == "hk" || region == "mo";
        // The tag as given goes in first, since the next line replaces it: "zh-TW" gives "zh-tw",
        // "zh-hant", "zh".
        tags.push_back(tag);
        tag = traditional ? "zh-hant" : "zh-hans";
    }
    for (;;) {
        tags.push_back(tag);
        size_t dash = tag.rfind('-');
        if (dash == std::string::npos) break;
        // Drops the last part and goes round again, so "en-us" is followed by "en".
        tag.resize(dash);
    }
    return tags;
}

// Guards languagesSlot(); hold it for as long as the reference from there is in use.
std::mutex& languagesMutex() {
    static std::mutex m;
    return m;
}

// Never destroyed: threads may look strings up until the process has ended.
std::vector<std::string>& languagesSlot() {
    static auto& languages = *new std::vector<std::string>{"en"};
    return languages;
}

bool isFolder(const std::string& path) {
    bool dir = false;
    return FileManager::defaultManager().fileExistsAtPath(path, &dir) && dir;
}

// No value means there is no usable table, because the file can't be read or its property list
// isn't a dictionary.
std::optional<Value::Dictionary> readStringsTable(const std::string& path) {
    auto bytes = readFile(path);
    if (!bytes) return std::nullopt;
    // Tables may also be XML or binary property lists.
    auto format = PropertyList::detectFormat(*bytes);
    if (format && *format != PropertyListFormat::OpenStep) {
        auto value = PropertyList::read(*bytes);
        if (value && value->isDictionary()) return *value->asDictionary();
        return std::nullopt;
    }
    // OpenStep text and text of no detected format are parsed as a strings file. The view points
    // into bytes, which must outlive the parsing.
    return parseStringsFile(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

}  // namespace

Bundle::Bundle(std::string path, Value::Dictionary info) : path_(std::move(path)), info_(std::move(info)) {}

std::shared_ptr<Bundle> Bundle::main() {
    // Never destroyed: threads may ask for it until the process has ended.
    struct MainBundle {
        std::mutex mutex;
        std::weak_ptr<Sandbox> sandbox;
        std::shared_ptr<Bundle> bundle;
    };
    static auto& state = *new MainBundle;
    // Fetched before the lock is taken, so the mutex here is never held while Sandbox works out
    // the current one.
    auto sandbox = Sandbox::current();
    std::lock_guard lock(state.mutex);
    // The bundle is made again when the current sandbox is a different object. The weak pointer
    // doesn't keep an old sandbox alive, and once that is gone it locks to null, so a new sandbox
    // at the same address isn't mistaken for it. Callers holding the earlier bundle keep it
    // through their own shared pointer.
    if (!state.bundle || state.sandbox.lock() != sandbox) {
        state.bundle = bundleWithPath(sandbox->bundlePath());
        // An app without a bundle folder still has a main bundle, empty.
        if (!state.bundle) state.bundle = std::shared_ptr<Bundle>(new Bundle(sandbox->bundlePath(), {}));
        state.sandbox = sandbox;
    }
    return state.bundle;
}

// Null only when the path is empty or isn't a folder. A missing or unreadable Info.plist still
// gives a bundle, with an empty dictionary.
std::shared_ptr<Bundle> Bundle::bundleWithPath(const std::string& path) {
    if (path.empty()) return nullptr;
    std::string folder = normalizedPath(path);
    if (!isFolder(folder)) return nullptr;
    Value::Dictionary info;
    if (auto plist = PropertyList::readFile(folder + "/Info.plist"); plist && plist->isDictionary())
        info = *plist->asDictionary();
    return std::shared_ptr<Bundle>(new Bundle(std::move(folder), std::move(info)));
}

// Works in order: the folder, Info.plist, then the resources. The first failure stops it, and what
// was written before that stays on disk.
bool Bundle::writeAppBundle(const std::string& path, const AppBundleInfo& app, Error* error) {
    auto& fm = FileManager::defaultManager();
    if (!fm.createDirectoryAtPath(path, true, error)) return false;
    Value::Dictionary info;
    // Empty texts leave their key out altogether, so readers see a missing key and not an empty
    // string.
    auto put = [&info](const char* key, const std::string& text) {
        if (!text.empty()) info[key] = Value(text);
    };
    put(kBundleIdentifierKey, app.identifier);
    put(kBundleNameKey, app.name);
    put(kBundleExecutableKey, app.name);
    put(kBundleDisplayNameKey, app.displayName);
    put(kBundleShortVersionStringKey, app.shortVersion);
    put(kBundleVersionKey, app.version);
    put(kBundleDevelopmentRegionKey, app.developmentRegion);
    if (!app.urlTypes.empty()) {
        Value::Array types;
        for (const auto& type : app.urlTypes) {
            Value entry = Value::dictionary();
            if (!type.name.empty()) entry.set(kBundleURLNameKey, type.name);
            Value::Array schemes(type.schemes.begin(), type.schemes.end());
            entry.set(kBundleURLSchemesKey, Value(std::move(schemes)));
            types.push_back(std::move(entry));
        }
        info[kBundleURLTypesKey] = Value(std::move(types));
    }
    // Comes after the standard keys, so an extra key of the same name replaces the value set
    // above.
    for (const auto& [key, value] : app.extraKeys) info[key] = value;
    if (!PropertyList::writeFile(Value(std::move(info)), join(path, "Info.plist"), PropertyListFormat::XML, error))
        return false;
    for (const auto& [relative, bytes] : app.resources) {
        std::string file = join(path, relative);
        // A resource may lie in a subfolder: for "fr.lproj/Localizable.strings" the folder
        // "fr.lproj" has to be there before the file is written.
        std::string parent = std::filesystem::path(file).parent_path().string();
        if (!fm.createDirectoryAtPath(parent, true, error) || !fm.writeData(bytes, file, true, error)) return false;
    }
    return true;
}

// Returns a copy, so the caller can go through the list without the lock while another thread
// replaces it.
std::vector<std::string> Bundle::preferredLanguages() {
    std::lock_guard lock(languagesMutex());
    return languagesSlot();
}

// Bundles need no reset afterwards: their tables are cached by localization, and the order of
// preference is worked out afresh at each lookup.
void Bundle::setPreferredLanguages(std::vector<std::string> languages) {
    std::lock_guard lock(languagesMutex());
    languagesSlot() = std::move(languages);
}

std::optional<std::string> Bundle::bundleIdentifier() const {
    auto it = info_.find(kBundleIdentifierKey);
    if (it == info_.end() || !it->second.isString()) return std::nullopt;
    return *it->second.asString();
}

Value::Dictionary Bundle::localizedInfoDictionary() const {
    // A copy, so the translations merged in below don't alter the bundle's own values.
    Value::Dictionary info = info_;
    auto localizations = preferredLocalizations();
    // Later (less preferred) tables first, so the best one's entries win.
    for (auto it = localizations.rbegin(); it != localizations.rend(); ++it) {
        if (const Value::Dictionary* table = stringsTable(*it, "InfoPlist"))
            for (const auto& [key, value] : *table) info[key] = value;
    }
    return info;
}

// The fallback is used when the value is missing, isn't a string or is empty. A localized
// InfoPlist entry counts as well, since the lookup goes through objectForInfoDictionaryKey().
std::string Bundle::mainInfoHost(std::string_view key, const std::string& fallback) {
    if (auto bundle = main()) {
        auto host = bundle->objectForInfoDictionaryKey(key);
        if (host && host->isString() && !host->asString()->empty()) return *host->asString();
    }
    return fallback;
}

// Gives the same answer as looking the key up in localizedInfoDictionary(), but stops at the first
// hit, without building the merged dictionary.
std::optional<Value> Bundle::objectForInfoDictionaryKey(std::string_view key) const {
    for (const std::string& localization : preferredLocalizations()) {
        if (const Value::Dictionary* table = stringsTable(localization, "InfoPlist"))
            if (auto it = table->find(key); it != table->end()) return it->second;
    }
    if (auto it = info_.find(key); it != info_.end()) return it->second;
    return std::nullopt;
}

std::vector<std::string> Bundle::localizations() const {
    std::vector<std::string> out;
    auto names = FileManager::defaultManager().contentsOfDirectoryAtPath(path_);
    if (!names) return out;
    for (const std::string& name : *names) {
        // The length test leaves out a folder named just ".lproj". Its localization would be the
        // empty string, which stringsTable() takes to mean the top of the bundle.
        if (endsWith(name, kLocalizationSuffix) && name.size() > std::string_view(kLocalizationSuffix).size() &&
            isFolder(join(path_, name)))
            out.push_back(name.substr(0, name.size() - std::string_view(kLocalizationSuffix).size()));
    }
    return out;
}

std::optional<std::string> Bundle::developmentLocalization() const {
    auto it = info_.find(kBundleDevelopmentRegionKey);
    if (it == info_.end() || !it->second.isString() || it->second.asString()->empty()) return std::nullopt;
    return *it->second.asString();
}

// Gives at most two names: the match for the first language that has one, then the development
// region's. With languages "fr-CA" and "de", folders "en", "fr" and "de", and region "en", the
// result is "fr", "en"; "de" isn't reached.
std::vector<std::string> Bundle::preferredLocalizations() const {
    const std::vector<std::string> available = localizations();
    auto findAvailable = [&available](const std::string& tag) -> std::optional<std::string> {
        for (const std::string& name : available)
            if (canonicalTag(name) == tag) return name;
        return std::nullopt;
    };
    std::vector<std::string> out;
    for (const std::string& language : preferredLanguages()) {
        for (const std::string& tag : fallbackTags(language)) {
            if (auto match = findAvailable(tag)) {
                out.push_back(*match);
                break;
            }
        }
        // Stops at the first language with a match, so later languages don't mix into the result.
        if (!out.empty()) break;
    }
    if (auto region = developmentLocalization()) {
        for (const std::string& tag : fallbackTags(*region)) {
            if (auto match = findAvailable(tag)) {
                // The region is often the language already chosen, and it should not be searched
                // twice.
                if (std::find(out.begin(), out.end(), *match) == out.end()) out.push_back(*match);
                break;
            }
        }
    }
    return out;
}

// The localized folders lie inside the subfolder: for "img" and "fr" the order is "img", then
// "img/fr.lproj".
std::vector<std::string> Bundle::searchFolders(const std::string& inDirectory) const {
    std::vector<std::string> folders{join(path_, inDirectory)};
    for (const std::string& localization : preferredLocalizations())
        folders.push_back(join(join(path_, inDirectory), localization + kLocalizationSuffix));
    return folders;
}

std::optional<std::string> Bundle::pathForResource(const std::string& name, const std::string& type,
                                                   const std::string& inDirectory) const {
    // The type may be given as "png" or ".png"; both mean the same.
    std::string ext = !type.empty() && type.front() == '.' ? type.substr(1) : type;
    if (name.empty()) {
        if (ext.empty()) return std::nullopt;
        auto all = pathsForResourcesOfType(ext, inDirectory);
        if (all.empty()) return std::nullopt;
        return all.front();
    }
    const std::string file = ext.empty() ? name : name + "." + ext;
    auto& fm = FileManager::defaultManager();
    // The first existing path wins, so a file in the plain folder hides a localized one of the
    // same name.
    for (const std::string& folder : searchFolders(inDirectory)) {
        std::string candidate = join(folder, file);
        if (fm.fileExistsAtPath(candidate)) return candidate;
    }
    return std::nullopt;
}

std::vector<std::string> Bundle::pathsForResourcesOfType(const std::string& type,
                                                         const std::string& inDirectory) const {
    std::string ext = !type.empty() && type.front() == '.' ? type.substr(1) : type;
    std::vector<std::string> out;
    auto& fm = FileManager::defaultManager();
    for (const std::string& folder : searchFolders(inDirectory)) {
        auto names = fm.contentsOfDirectoryAtPath(folder);
        if (!names) continue;
        for (const std::string& name : *names) {
            std::string path = join(folder, name);
            bool dir = false;
            // Localization folders aren't resources themselves. The preferred ones are searched in
            // their own turn, and the others must not show up.
            if (endsWith(name, kLocalizationSuffix) && fm.fileExistsAtPath(path, &dir) && dir) continue;
            // An empty type takes every remaining entry. Otherwise something must stand before the
            // dot, so a file named just ".png" isn't a match for "png".
            if (ext.empty() || (endsWith(name, "." + ext) && name.size() > ext.size() + 1)) out.push_back(path);
        }
    }
    return out;
}

// Finds a table by localization and name, where an empty localization means the top of the bundle.
// The pointer belongs to the bundle and must not be used after it is gone.
const Value::Dictionary* Bundle::stringsTable(const std::string& localization, const std::string& table) const {
    std::string cacheKey = localization + "/" + table;
    std::lock_guard lock(mutex_);
    auto it = tables_.find(cacheKey);
    // A missing table is cached too, as an entry without a value, so the disk is tried once per
    // table; a file added later isn't seen by this object. Reading under the lock keeps two
    // threads from loading the same table.
    if (it == tables_.end()) {
        std::string folder = localization.empty() ? path_ : join(path_, localization + kLocalizationSuffix);
        it = tables_.emplace(cacheKey, readStringsTable(join(folder, table + ".strings"))).first;
    }
    // Entries are never replaced once made, so the pointer stays valid.
    return it->second ? &*it->second : nullptr;
}

std::string Bundle::localizedStringForKey(const std::string& key, const std::string& value,
                                          const std::string& table) const {
    const std::string tableName = table.empty() ? "Localizable" : table;
    std::vector<std::string> places = preferredLocalizations();
    places.push_back("");  // the top of the bundle
    for (const std::string& localization : places) {
        if (const Value::Dictionary* strings = stringsTable(localization, tableName)) {
            // An entry that isn't a string counts as missing, and the search goes on to the next
            // place.
            if (auto it = strings->find(key); it != strings->end() && it->second.isString())
                return *it->second.asString();
        }
    }
    // With no translation the caller's default is returned, or the key when that is empty: the key
    // "OK" with an empty default shows as "OK".
    return value.empty() ? key : value;
}

// The shared pointer from main() lives until the call ends, and the text is returned by value, so
// a change of main bundle meanwhile does no harm.
std::string localizedString(const std::string& key) { return Bundle::main()->localizedStringForKey(key, ""); }

}  // namespace platform
