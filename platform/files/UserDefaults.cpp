#include "platform/files/UserDefaults.h"

#include <errno.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <map>
#include <utility>

#include "platform/core/ProcessExit.h"
#include "platform/core/PropertyList.h"
#include "platform/files/Bundle.h"
#include "platform/files/FileManager.h"
#include "platform/files/Sandbox.h"

namespace platform {

namespace {

// Stores on the same file read, merge and write it one at a time. The table
// outlives every store (it is never destroyed), so a store that writes while
// the process exits still finds it.
std::mutex& fileMutex(const std::string& path) {
    static auto* guard = new std::mutex;
    static auto* mutexes = new std::map<std::string, std::unique_ptr<std::mutex>>;
    std::lock_guard lock(*guard);
    auto& slot = (*mutexes)[path];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

enum class ReadResult { Read, Missing, Unreadable };

// The settings in bytes read from the file (nullopt: it could not be read);
// *bytes keeps those bytes when they were read.
ReadResult settingsOf(const std::string& path, std::optional<Data> read, Value::Dictionary* out,
                      std::optional<Data>* bytes) {
    std::optional<Value> value;
    if (read) value = PropertyList::read(*read);
    if (value && value->isDictionary()) {
        // The only owner of the dictionary it holds: taken, not copied.
        *out = std::move(*value->mutableDictionary());
        if (bytes) *bytes = std::move(read);
        return ReadResult::Read;
    }
    if (!value && !FileManager::defaultManager().fileExistsAtPath(path)) return ReadResult::Missing;
    return ReadResult::Unreadable;
}

// Whether two values make the same property list: of the same type, with the
// same contents. (Value's == answers true for numbers of other types, and for
// 0.0 and -0.0, which are written differently.)
bool sameStored(const Value& a, const Value& b) {
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case Value::Type::Null: return true;
        case Value::Type::Boolean: return a.boolean() == b.boolean();
        case Value::Type::Integer:
        case Value::Type::UnsignedInteger: return a.unsignedInteger() == b.unsignedInteger() && a.integer() == b.integer();
        case Value::Type::Real: {
            const double x = *a.real(), y = *b.real();
            return std::memcmp(&x, &y, sizeof x) == 0;
        }
        case Value::Type::String: return *a.asString() == *b.asString();
        case Value::Type::Data: return *a.asData() == *b.asData();
        case Value::Type::Date: {
            const double x = a.asDate()->timeIntervalSinceReferenceDate, y = b.asDate()->timeIntervalSinceReferenceDate;
            return std::memcmp(&x, &y, sizeof x) == 0;
        }
        case Value::Type::Uid: return *a.asUid() == *b.asUid();
        case Value::Type::Array: {
            const Value::Array &x = *a.asArray(), &y = *b.asArray();
            if (&x == &y) return true;
            if (x.size() != y.size()) return false;
            for (size_t i = 0; i < x.size(); ++i)
                if (!sameStored(x[i], y[i])) return false;
            return true;
        }
        case Value::Type::Dictionary: {
            const Value::Dictionary &x = *a.asDictionary(), &y = *b.asDictionary();
            if (&x == &y) return true;
            if (x.size() != y.size()) return false;
            for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
                if (i->first != j->first || !sameStored(i->second, j->second)) return false;
            return true;
        }
    }
    return false;
}

// Whether a key's entry, present or not, is the same in both.
bool sameEntry(const Value* a, const Value* b) { return a && b ? sameStored(*a, *b) : a == b; }

const Value* entry(const Value::Dictionary& values, std::string_view key) {
    auto it = values.find(key);
    return it == values.end() ? nullptr : &it->second;
}

std::string trimmedLower(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    std::string out;
    for (size_t i = b; i < e; ++i) out += char(std::tolower(static_cast<unsigned char>(s[i])));
    return out;
}

std::mutex& standardMutex() {
    static std::mutex m;
    return m;
}

void writeStandardAtExit();

// The standard store is never destroyed: threads may use it until the process
// has ended. Its pending changes are written at the exit all the same, as a
// store does when it goes away.
std::shared_ptr<UserDefaults>& standardSlot() {
    static auto& slot = *new std::shared_ptr<UserDefaults>;
    static const bool writtenAtExit = (runAtExit(ExitStep::WriteStandardSettings, writeStandardAtExit), true);
    (void)writtenAtExit;
    return slot;
}

void writeStandardAtExit() {
    std::shared_ptr<UserDefaults> store;
    {
        std::lock_guard lock(standardMutex());
        store = standardSlot();
    }
    if (store) store->synchronize();
}

}  // namespace

std::shared_ptr<UserDefaults> UserDefaults::standardUserDefaults() {
    auto sandbox = Sandbox::current();
    std::shared_ptr<UserDefaults> previous;
    std::shared_ptr<UserDefaults> result;
    {
        std::lock_guard lock(standardMutex());
        auto& slot = standardSlot();
        if (!slot || slot->sandbox_ != sandbox) {
            previous = std::exchange(slot, std::make_shared<UserDefaults>(sandbox));
        }
        result = slot;
    }
    // The previous store writes its changes as it goes (unless someone still
    // holds it, in which case it does so when they let go).
    if (previous) previous->synchronize();
    return result;
}

void UserDefaults::resetStandardUserDefaults() {
    std::shared_ptr<UserDefaults> previous;
    {
        std::lock_guard lock(standardMutex());
        previous = std::exchange(standardSlot(), nullptr);
    }
    if (previous) previous->synchronize();
}

std::string UserDefaults::preferencesPath(const Sandbox& sandbox) {
    std::string name;
    if (auto bundle = Bundle::bundleWithPath(sandbox.bundlePath()))
        if (auto identifier = bundle->bundleIdentifier(); identifier && !identifier->empty()) name = *identifier;
    // An app without an identifier keeps its settings under its program name.
    if (name.empty()) name = program_invocation_short_name;
    return sandbox.preferencesDirectory() + "/" + name + ".plist";
}

UserDefaults::UserDefaults(std::shared_ptr<Sandbox> sandbox) : sandbox_(std::move(sandbox)) {
    if (!sandbox_) sandbox_ = Sandbox::current();
    path_ = preferencesPath(*sandbox_);
    load();
}

UserDefaults::UserDefaults(std::string path) : path_(std::move(path)) { load(); }

UserDefaults::~UserDefaults() {
    bool pending = false;
    {
        std::lock_guard lock(mutex_);
        pending = !changed_.empty();
    }
    if (pending) synchronize();
}

void UserDefaults::load() {
    std::lock_guard lock(fileMutex(path_));
    settingsOf(path_, readFile(path_), &values_, &fileBytes_);  // a missing or unreadable file leaves it empty
}

const Value* UserDefaults::find(std::string_view key) const {
    if (auto it = values_.find(key); it != values_.end()) return &it->second;
    if (auto it = registered_.find(key); it != registered_.end()) return &it->second;
    return nullptr;
}

std::optional<Value> UserDefaults::objectForKey(std::string_view key) const {
    std::lock_guard lock(mutex_);
    const Value* v = find(key);
    return v ? std::optional<Value>(*v) : std::nullopt;
}

std::optional<std::string> UserDefaults::stringForKey(std::string_view key) const {
    std::lock_guard lock(mutex_);
    const Value* v = find(key);
    if (!v || !(v->isString() || v->isNumber())) return std::nullopt;
    return v->stringValue();
}

std::optional<std::vector<std::string>> UserDefaults::stringArrayForKey(std::string_view key) const {
    std::lock_guard lock(mutex_);
    const Value* v = find(key);
    if (!v || !v->isArray()) return std::nullopt;
    std::vector<std::string> out;
    for (const Value& item : *v->asArray()) {
        if (!item.isString()) return std::nullopt;
        out.push_back(*item.asString());
    }
    return out;
}

std::optional<Value::Array> UserDefaults::arrayForKey(std::string_view key) const {
    std::lock_guard lock(mutex_);
    const Value* v = find(key);
    if (!v || !v->isArray()) return std::nullopt;
    return *v->asArray();
}

std::optional<Value::Dictionary> UserDefaults::dictionaryForKey(std::string_view key) const {
    std::lock_guard lock(mutex_);
    const Value* v = find(key);
    if (!v || !v->isDictionary()) return std::nullopt;
    return *v->asDictionary();
}

std::optional<Data> UserDefaults::dataForKey(std::string_view key) const {
    std::lock_guard lock(mutex_);
    const Value* v = find(key);
    if (!v || !v->isData()) return std::nullopt;
    return *v->asData();
}

int64_t UserDefaults::integerForKey(std::string_view key) const {
    std::lock_guard lock(mutex_);
    const Value* v = find(key);
    return v ? v->integerValue() : 0;
}

double UserDefaults::doubleForKey(std::string_view key) const {
    std::lock_guard lock(mutex_);
    const Value* v = find(key);
    return v ? v->doubleValue() : 0.0;
}

float UserDefaults::floatForKey(std::string_view key) const { return float(doubleForKey(key)); }

bool UserDefaults::boolForKey(std::string_view key) const {
    std::lock_guard lock(mutex_);
    const Value* v = find(key);
    if (!v) return false;
    if (v->isNumber()) return v->doubleValue() != 0.0;
    if (!v->isString()) return false;
    const std::string word = trimmedLower(*v->asString());
    if (word == "yes" || word == "true") return true;
    if (word == "no" || word == "false") return false;
    return v->integerValue() != 0;
}

void UserDefaults::change(std::string_view key, std::optional<Value> value) {
    std::lock_guard lock(mutex_);
    if (auto it = changed_.find(key); it == changed_.end()) {
        const Value* before = entry(values_, key);
        changed_.emplace(std::string(key), before ? std::optional<Value>(*before) : std::nullopt);
    }
    if (value) {
        auto it = values_.find(key);
        if (it != values_.end())
            it->second = std::move(*value);
        else
            values_.emplace(std::string(key), std::move(*value));
    } else {
        if (auto it = values_.find(key); it != values_.end()) values_.erase(it);
    }
}

bool UserDefaults::setObject(const Value& value, std::string_view key) {
    if (value.isNull()) {
        change(key, std::nullopt);
        return true;
    }
    if (!PropertyList::isValid(value)) return false;
    change(key, value);
    return true;
}

void UserDefaults::setInteger(int64_t value, std::string_view key) { change(key, Value(value)); }
void UserDefaults::setBool(bool value, std::string_view key) { change(key, Value(value)); }
void UserDefaults::setDouble(double value, std::string_view key) { change(key, Value(value)); }
void UserDefaults::setFloat(float value, std::string_view key) { change(key, Value(value)); }
void UserDefaults::removeObjectForKey(std::string_view key) { change(key, std::nullopt); }

void UserDefaults::registerDefaults(const Value::Dictionary& defaults) {
    std::lock_guard lock(mutex_);
    for (const auto& [key, value] : defaults) registered_[key] = value;
}

Value::Dictionary UserDefaults::dictionaryRepresentation() const {
    std::lock_guard lock(mutex_);
    Value::Dictionary all = registered_;
    for (const auto& [key, value] : values_) all[key] = value;
    return all;
}

bool UserDefaults::synchronize() {
    std::lock_guard lock(mutex_);
    std::lock_guard fileLock(fileMutex(path_));
    // Reading a settings file costs little; parsing it and merging are what
    // is spared when it holds the very bytes this store last read or wrote.
    // (The file's times and inode can't tell: a rewrite within one tick of
    // the file system's clock, or into a reused inode, leaves them alike.)
    std::optional<Data> current = readFile(path_);
    if (fileBytes_ && current && *current == *fileBytes_) {
        // The file is as this store last read or wrote it, so its settings
        // with this store's changes over them are values_ already; they are
        // written when a change made an entry differ from the file's.
        bool differs = false;
        for (const auto& [key, before] : changed_)
            differs = differs || !sameEntry(entry(values_, key), before ? &*before : nullptr);
        if (!differs) {
            changed_.clear();
            return true;
        }
        Value settings(std::move(values_));
        const bool written = writeSettings(settings);
        values_ = std::move(*settings.mutableDictionary());  // its only owner: taken back, not copied
        return written;
    }
    Value::Dictionary merged;
    std::optional<Data> bytes;
    // A file that is there but can't be read adds nothing to what this store
    // knows; a missing one was removed, so only this store's changes remain.
    // Either is written when this store has changes.
    const ReadResult read = settingsOf(path_, std::move(current), &merged, &bytes);
    if (read == ReadResult::Unreadable) merged = values_;
    bool differs = read != ReadResult::Read && !changed_.empty();
    for (const auto& [key, before] : changed_) {
        const Value* ours = entry(values_, key);
        differs = differs || !sameEntry(ours, entry(merged, key));
        if (ours)
            merged[key] = *ours;
        else
            merged.erase(key);
    }
    if (differs) {
        Value settings(std::move(merged));
        if (!writeSettings(settings)) return false;
        values_ = std::move(*settings.mutableDictionary());
        return true;
    }
    changed_.clear();
    values_ = std::move(merged);
    fileBytes_ = std::move(bytes);
    return true;
}

bool UserDefaults::writeSettings(const Value& settings) {
    // A sandbox's store has its folder made by the sandbox, which never makes
    // a removed home again: a write after the sandbox's folder was removed
    // (its app gone, a test's folder cleared before the exit's write) fails
    // and leaves nothing behind. A store on a plain path makes the folders.
    bool folderMade = true;
    if (sandbox_) {
        sandbox_->preferencesDirectory();
    } else if (const std::string folder = std::filesystem::path(path_).parent_path().string(); !folder.empty()) {
        folderMade = FileManager::defaultManager().createDirectoryAtPath(folder, true);
    }
    std::optional<Data> bytes;
    if (!folderMade ||
        !(bytes = PropertyList::write(settings, PropertyListFormat::Binary)) || !writeFileAtomically(path_, *bytes)) {
        fileBytes_.reset();
        return false;
    }
    fileBytes_ = std::move(bytes);
    changed_.clear();
    return true;
}

}  // namespace platform
