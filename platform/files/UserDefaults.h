// The settings store: the app's settings as one binary property-list file,
// "Library/Preferences/<bundle identifier>.plist" in its sandbox, kept in
// memory and written back as a whole. Safe to use from any thread.
//
// Lookups answer from the stored settings, then from the registered defaults,
// which are never written. synchronize() writes what this store changed and
// takes in what other stores on the same file wrote meanwhile: the file is read
// afresh (unless it is still as this store last read or wrote it), this
// store's changes (sets and removals since its last synchronization) go on
// top, and the result is written atomically when it differs from the file. A
// store writes its changes when it goes away, too.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Data.h"
#include "platform/core/Files.h"
#include "platform/core/Value.h"

namespace platform {

class Sandbox;

class UserDefaults {
public:
    // The store of the current sandbox's app. When the current sandbox has
    // changed since the last call, the old store writes its changes and a
    // store on the new sandbox takes its place.
    static std::shared_ptr<UserDefaults> standardUserDefaults();
    // Writes the standard store's changes and drops it; the next
    // standardUserDefaults() reads the file afresh.
    static void resetStandardUserDefaults();

    // A store on the sandbox's settings file (named by its app's identifier);
    // the current sandbox's when none is given.
    explicit UserDefaults(std::shared_ptr<Sandbox> sandbox);
    // A store on the given file.
    explicit UserDefaults(std::string path);
    ~UserDefaults();
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    // The settings file of a sandbox's app.
    static std::string preferencesPath(const Sandbox& sandbox);
    const std::string& path() const { return path_; }

    std::optional<Value> objectForKey(std::string_view key) const;
    // A string, or a number's text ("42", "0.5", "1" for YES); nullopt for
    // anything else.
    std::optional<std::string> stringForKey(std::string_view key) const;
    // An array whose elements are all strings.
    std::optional<std::vector<std::string>> stringArrayForKey(std::string_view key) const;
    std::optional<Value::Array> arrayForKey(std::string_view key) const;
    std::optional<Value::Dictionary> dictionaryForKey(std::string_view key) const;
    std::optional<Data> dataForKey(std::string_view key) const;
    // Numbers, and strings read as numbers from their start; 0 otherwise.
    int64_t integerForKey(std::string_view key) const;
    double doubleForKey(std::string_view key) const;
    float floatForKey(std::string_view key) const;
    // Numbers: non-zero. Strings: "YES" and "true" (any case) are true, "NO"
    // and "false" false, anything else by its integer value ("1", "0", " 2").
    // Anything else, or nothing: false.
    bool boolForKey(std::string_view key) const;

    // Stores a value (a null value removes the key). A container holding a
    // null cannot be stored in a property list: false, nothing changes.
    bool setObject(const Value& value, std::string_view key);
    void setInteger(int64_t value, std::string_view key);
    void setBool(bool value, std::string_view key);
    void setDouble(double value, std::string_view key);
    void setFloat(float value, std::string_view key);
    void removeObjectForKey(std::string_view key);

    // Adds the entries to the registration domain (a later registration of a
    // key replaces the earlier one). They are answered when nothing is stored
    // under the key, and never written.
    void registerDefaults(const Value::Dictionary& defaults);

    // The registered defaults with the stored settings over them.
    Value::Dictionary dictionaryRepresentation() const;

    // Writes this store's changes and reads other stores' (see above); false
    // when the file could not be written (the changes are kept for the next
    // try). A sandbox's store never makes the sandbox's home again: once that
    // folder is gone, writes fail.
    bool synchronize();

private:
    void load();
    const Value* find(std::string_view key) const;  // under the lock
    void change(std::string_view key, std::optional<Value> value);
    // Writes the settings to the file (under both locks); on success the
    // changes are done with and the written bytes are kept.
    bool writeSettings(const Value& settings);

    std::string path_;
    std::shared_ptr<Sandbox> sandbox_;  // keeps the sandbox's folder while the store lives
    mutable std::mutex mutex_;
    Value::Dictionary values_;
    Value::Dictionary registered_;
    // The keys set or removed since the last write, each with the value it had
    // before its first change (none: it was absent).
    std::map<std::string, std::optional<Value>, std::less<>> changed_;
    // The file's bytes as this store last read or wrote them, when values_
    // holds that file's settings with this store's changes over them: while
    // the file holds these bytes, synchronize() needs not parse it again.
    std::optional<Data> fileBytes_;
};

}  // namespace platform
