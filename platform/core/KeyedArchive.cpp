/*
 * Stores object graphs as a property list of numbered entries and rebuilds them from it. The
 * archiver appends objects to one flat $objects list and refers to them by UID, an index into that
 * list; equal strings and numbers, class descriptions and shared Coding objects reuse one entry.
 * The unarchiver follows the UIDs from $top, checks classes against the caller's list if there is
 * one, and counts what it produces against limits taken from the input size. On both sides a stack
 * of dictionaries directs an object's own coding calls to its own fields, and the first error is
 * kept while later coding calls yield nothing. A process-wide registry and name maps, each behind
 * a shared mutex, tie class names to types and to the names in archives.
 */
#include "platform/core/KeyedArchive.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "platform/core/Text.h"
#include "platform/core/internal/ReadFailedText.h"

namespace platform {

namespace {

// Written under $archiver; decoding does not look at it.
constexpr const char* kArchiverName = "KeyedArchiver";
// Written under $version. Decoding accepts an archive with no version or with any integer there.
constexpr int64_t kArchiveVersion = 100000;

// The built-in classes as the wire format names them. Encoding writes the
// first row of a kind (or its mutable row); decoding accepts every row.
// Numbers have no row: they stand in $objects as plain values.
struct BuiltinClass {
    const char* kind;  // ArchiveClass name
    const char* wireName;
    bool mutableForm;
    // The class itself first, the root class last; written as it stands into the $classes list.
    std::vector<std::string> hierarchy;
};

// The tables and registries here are made once and never destroyed: archives
// may be read and written on other threads while the process exits.
const std::vector<BuiltinClass>& builtinClasses() {
    static const std::vector<BuiltinClass>& table = *new std::vector<BuiltinClass>{
        {ArchiveClass::Array, "NSArray", false, {"NSArray", "NSObject"}},
        {ArchiveClass::Array, "NSMutableArray", true, {"NSMutableArray", "NSArray", "NSObject"}},
        {ArchiveClass::Dictionary, "NSDictionary", false, {"NSDictionary", "NSObject"}},
        {ArchiveClass::Dictionary, "NSMutableDictionary", true, {"NSMutableDictionary", "NSDictionary", "NSObject"}},
        {ArchiveClass::String, "NSString", false, {"NSString", "NSObject"}},
        {ArchiveClass::String, "NSMutableString", true, {"NSMutableString", "NSString", "NSObject"}},
        {ArchiveClass::Data, "NSData", false, {"NSData", "NSObject"}},
        {ArchiveClass::Data, "NSMutableData", true, {"NSMutableData", "NSData", "NSObject"}},
        {ArchiveClass::Date, "NSDate", false, {"NSDate", "NSObject"}},
        {ArchiveClass::Null, "NSNull", false, {"NSNull", "NSObject"}},
    };
    return table;
}

// The root class that ends every registered class's $classes list.
constexpr const char* kRootClassName = "NSObject";

// Keys of the built-in classes' contents.
constexpr const char* kObjectsKey = "NS.objects";
// Runs parallel to NS.objects: the key at position i belongs to the object at position i.
constexpr const char* kKeysKey = "NS.keys";
constexpr const char* kStringKey = "NS.string";
constexpr const char* kDataKey = "NS.data";
// A second place where decoding looks for the contents of strings and data. Encoding does not
// write it.
constexpr const char* kBytesKey = "NS.bytes";
constexpr const char* kTimeKey = "NS.time";

// The result points into the table, which is never destroyed, so it may be kept for as long as the
// process runs.
const BuiltinClass* builtinByWireName(std::string_view wireName) {
    for (const auto& c : builtinClasses())
        if (wireName == c.wireName) return &c;
    return nullptr;
}

// Falls back to the first row when no row has this kind and form, as for a mutable date. The
// callers here pass Array and Dictionary, which have a row for each form.
const BuiltinClass& builtinByKind(const char* kind, bool mutableForm) {
    for (const auto& c : builtinClasses())
        if (std::strcmp(c.kind, kind) == 0 && c.mutableForm == mutableForm) return c;
    return builtinClasses().front();
}

bool isReservedName(std::string_view name) {
    // Covers three sorts of names: those on the wire, the root class and the kinds used in
    // allowed-class lists. Number is tested apart because it has no row in the table. If such a
    // name could be registered, a custom class would pass a list that means the built-in one.
    if (builtinByWireName(name) || name == kRootClassName) return true;
    for (const auto& c : builtinClasses())
        if (name == c.kind) return true;
    return name == ArchiveClass::Number;
}

// Keys the caller gives that start with "$" get one more, so that they never
// meet the layout's own keys.
std::string escapeKey(std::string_view key) {
    // "name" stays as it is and "$class" becomes "$$class". KeyedArchiver::put and
    // KeyedUnarchiver::lookup both apply this, so callers get their value back under the key they
    // gave.
    return key.starts_with('$') ? "$" + std::string(key) : std::string(key);
}

Error coderError(int64_t code, std::string what) {
    Error e = Error::make(kFoundationErrorDomain, code, std::move(what));
    // For corrupt input the description carries the particular problem and the failure reason the
    // general text.
    if (code == FoundationError::CoderReadCorrupt)
        e.userInfo[kLocalizedFailureReasonErrorKey] = Value(detail::kReadFailedText);
    return e;
}

// Process-wide class-name substitutions.
struct NameMaps {
    std::shared_mutex mutex;
    // Keyed by the name of the class, while the map below is keyed by the name found in the
    // archive.
    std::unordered_map<std::string, std::string> codedNameForClass;  // encoding
    std::unordered_map<std::string, std::string> classForCodedName;  // decoding
    // Whether classForCodedName has ever held anything: decoding skips the
    // lock and the look-up while it has not.
    std::atomic<bool> decodingSubstitutions{false};
};

NameMaps& nameMaps() {
    static NameMaps& maps = *new NameMaps;
    return maps;
}

// Returns a copy, so callers can let go of the lock that guards a map and still use the result.
std::optional<std::string> findIn(const std::unordered_map<std::string, std::string>& map, std::string_view key) {
    auto it = map.find(std::string(key));
    if (it == map.end()) return std::nullopt;
    return it->second;
}

struct Registry {
    std::shared_mutex mutex;
    // std::less<> allows a look-up by string_view without building a string. Both maps share the
    // same ClassInfo.
    std::map<std::string, std::shared_ptr<const ClassInfo>, std::less<>> byName;
    std::unordered_map<std::type_index, std::shared_ptr<const ClassInfo>> byType;
};

Registry& registry() {
    static Registry& r = *new Registry;
    return r;
}

}  // namespace

const ClassList& propertyListClasses() {
    static const ClassList& list =
        *new ClassList{ArchiveClass::String, ArchiveClass::Number, ArchiveClass::Data, ArchiveClass::Date,
                       ArchiveClass::Array, ArchiveClass::Dictionary, ArchiveClass::Null};
    return list;
}

// ---------------------------------------------------------------------------
// Object
// ---------------------------------------------------------------------------

Object::Object(Value v) {
    // A null Value is not stored: the object keeps its default state, so null and nil are one
    // thing here.
    if (!v.isNull()) v_ = std::move(v);
}

// The elements sit behind a shared pointer to const, so copies of an Object share them and copying
// a large collection is cheap.
Object::Object(Array items) : v_(std::make_shared<const Array>(std::move(items))) {}
Object::Object(Dictionary entries) : v_(std::make_shared<const Dictionary>(std::move(entries))) {}

Value Object::takeValue() && {
    // Moves the value out, which is why it can be called on an expiring object only. Anything that
    // holds no Value gives a null Value; collect() relies on this to turn nil members into nulls.
    Value* v = std::get_if<Value>(&v_);
    return v ? std::move(*v) : Value();
}

std::shared_ptr<Coding> Object::object() const {
    const auto* p = std::get_if<std::shared_ptr<Coding>>(&v_);
    return p ? *p : nullptr;
}

const Object::Array* Object::array() const {
    const auto* p = std::get_if<std::shared_ptr<const Array>>(&v_);
    return p ? p->get() : nullptr;
}

const Object::Dictionary* Object::dictionary() const {
    const auto* p = std::get_if<std::shared_ptr<const Dictionary>>(&v_);
    return p ? p->get() : nullptr;
}

std::optional<Value> Object::toValue() const {
    if (const Value* v = value()) return *v;
    // A nil member becomes a null Value, while nil as the whole object gives nullopt at the end of
    // this function. One Coding object at any depth makes the whole conversion fail, as it has no
    // property-list form.
    auto element = [](const Object& o) -> std::optional<Value> { return o.isNil() ? Value() : o.toValue(); };
    if (const Array* items = array()) {
        Value::Array out;
        out.reserve(items->size());
        for (const Object& item : *items) {
            auto v = element(item);
            if (!v) return std::nullopt;
            out.push_back(std::move(*v));
        }
        return Value(std::move(out));
    }
    if (const Dictionary* entries = dictionary()) {
        Value::Dictionary out;
        for (const auto& [key, item] : *entries) {
            auto v = element(item);
            if (!v) return std::nullopt;
            out.emplace(key, std::move(*v));
        }
        return Value(std::move(out));
    }
    return std::nullopt;
}

bool Object::operator==(const Object& other) const {
    // Once the alternatives are known to be equal, the pointers taken from the other side below
    // cannot be null. Collections compare member by member; Coding objects are equal only when
    // they are the same instance.
    if (v_.index() != other.v_.index()) return false;
    if (const Value* v = value()) return *v == *other.value();
    if (const Array* a = array()) return *a == *other.array();
    if (const Dictionary* d = dictionary()) return *d == *other.dictionary();
    return object() == other.object();
}

// ---------------------------------------------------------------------------
// ClassRegistry
// ---------------------------------------------------------------------------

bool ClassRegistry::add(ClassInfo info) {
    // Refusing reserved names keeps the built-in classes from being replaced.
    if (info.name.empty() || isReservedName(info.name)) return false;
    auto shared = std::make_shared<const ClassInfo>(std::move(info));
    Registry& r = registry();
    std::unique_lock lock(r.mutex);
    // A later registration with the same name or type takes the place of the earlier one; whoever
    // still holds the old ClassInfo keeps it alive.
    r.byName[shared->name] = shared;
    r.byType[shared->type] = shared;
    return true;
}

std::shared_ptr<const ClassInfo> ClassRegistry::classNamed(std::string_view name) {
    Registry& r = registry();
    std::shared_lock lock(r.mutex);
    auto it = r.byName.find(name);
    // The shared pointer is copied under the lock, so the class stays valid for the caller even if
    // it is registered anew meanwhile.
    return it == r.byName.end() ? nullptr : it->second;
}

std::shared_ptr<const ClassInfo> ClassRegistry::classOfType(std::type_index type) {
    Registry& r = registry();
    std::shared_lock lock(r.mutex);
    auto it = r.byType.find(type);
    return it == r.byType.end() ? nullptr : it->second;
}

// The look-up is by exact type: an unregistered subclass is not found through its registered base.
std::shared_ptr<const ClassInfo> ClassRegistry::classOf(const Coding& object) { return classOfType(typeid(object)); }

// Lists the registered classes from this one up through its superclasses, nearest first. It ends
// at a class without a superclass or with one that is not registered, and is empty when the class
// itself is not registered.
std::vector<std::shared_ptr<const ClassInfo>> ClassRegistry::lineage(const ClassInfo& info) {
    std::vector<std::shared_ptr<const ClassInfo>> out;
    auto current = classNamed(info.name);
    if (!current) return out;
    // A bounded walk: a superclass named after a descendant must not loop.
    while (current && out.size() < 64) {
        // If A names B as its superclass and B names A, the walk gives A, B and stops when A comes
        // up again.
        if (std::any_of(out.begin(), out.end(), [&](const auto& c) { return c->name == current->name; })) break;
        out.push_back(current);
        if (current->superclassName.empty()) break;
        current = classNamed(current->superclassName);
    }
    return out;
}

namespace {

// The names of a registered class and its ancestors as they stand in
// $classes: registered ones first, then a named superclass that is not
// registered, then the root class.
std::vector<std::string> classHierarchy(const ClassInfo& info) {
    // For a registered "Circle" whose superclass "Shape" is not registered, the result is Circle,
    // Shape, NSObject.
    std::vector<std::string> names;
    auto line = ClassRegistry::lineage(info);
    for (const auto& c : line) names.push_back(c->name);
    if (names.empty()) names.push_back(info.name);
    const std::string& last = line.empty() ? info.superclassName : line.back()->superclassName;
    // If the last superclass is registered after all, the walk ended at a loop or at its bound,
    // and the name is not added once more.
    if (!last.empty() && !ClassRegistry::classNamed(last)) names.push_back(last);
    // A class that names the root as its superclass already has it at the end, so it is not
    // repeated.
    if (names.back() != kRootClassName) names.push_back(kRootClassName);
    return names;
}

}  // namespace

// ---------------------------------------------------------------------------
// KeyedArchiver
// ---------------------------------------------------------------------------

struct KeyedArchiver::State {
    // Index 0 is taken by the "$null" string from the start, so UID 0 can stand for nil and real
    // objects begin at 1.
    Value objects = Value::array({Value("$null")});
    // [0] is $top; the others are the objects being encoded, innermost last.
    std::vector<Value::Dictionary> stack = std::vector<Value::Dictionary>(1);
    // Maps an object's address to its entry. An address identifies an object only while that
    // object lives: if one were freed during encoding, the next could get the same address and be
    // written as a reference to the wrong entry. The list below holds them until the archiver
    // goes.
    std::unordered_map<const Coding*, uint64_t> identities;
    std::vector<std::shared_ptr<Coding>> retained;  // keeps identities unique
    std::unordered_map<std::string, uint64_t> strings;
    // The key is a tag for the kind of number and its 64 bits; see referenceToValue.
    std::map<std::pair<int, uint64_t>, uint64_t> numbers;
    // Keyed by the signature that classReference builds, not by the class name alone.
    std::map<std::string, uint64_t, std::less<>> classes;
    std::optional<uint64_t> null;
    std::unordered_map<std::string, std::string> classNames;
    int depth = 0;

    // Appending can move the elements, so code that encodes further objects keeps an index across
    // those calls and not a reference.
    Value::Array& list() { return *objects.mutableArray(); }
    uint64_t append(Value v) {
        list().push_back(std::move(v));
        return list().size() - 1;
    }
};

KeyedArchiver::KeyedArchiver(bool requiringSecureCoding)
    : requiresSecureCoding_(requiringSecureCoding), s_(std::make_unique<State>()) {}

KeyedArchiver::~KeyedArchiver() = default;

void KeyedArchiver::fail(int64_t code, std::string what) {
    // Later errors tend to follow from the first, so the first one is reported.
    if (!error_) error_ = coderError(code, std::move(what));
}

// Writes into the innermost dictionary: $top at the outer level, or the fields of the object whose
// encodeWithCoder is running. A key used twice keeps its last value.
void KeyedArchiver::put(std::string_view key, Value value) {
    if (error_) return;
    s_->stack.back().insert_or_assign(escapeKey(key), std::move(value));
}

void KeyedArchiver::encodeObject(const Object& object, std::string_view key) {
    if (error_) return;
    // Outside a collection nil is written as UID 0, so the key is present in the archive even for
    // nil. An empty result means an error has been recorded.
    auto ref = reference(object, false);
    if (ref) put(key, std::move(*ref));
}

// Scalars stand directly under their key and get no entry in $objects. Smaller types are widened:
// 32-bit integers to 64 bits, floats to doubles.
void KeyedArchiver::encodeBool(bool value, std::string_view key) { put(key, Value(value)); }
void KeyedArchiver::encodeInt32(int32_t value, std::string_view key) { put(key, Value(int64_t(value))); }
void KeyedArchiver::encodeInt64(int64_t value, std::string_view key) { put(key, Value(value)); }
void KeyedArchiver::encodeFloat(float value, std::string_view key) { put(key, Value(double(value))); }
void KeyedArchiver::encodeDouble(double value, std::string_view key) { put(key, Value(value)); }

// A null pointer or a zero length stores empty data, so the key is still present when decoding.
void KeyedArchiver::encodeBytes(const uint8_t* bytes, size_t length, std::string_view key) {
    put(key, Value(bytes && length ? Data(bytes, bytes + length) : Data()));
}

void KeyedArchiver::setClassName(std::string codedName, std::string_view forClass) {
    s_->classNames[std::string(forClass)] = std::move(codedName);
}

std::optional<std::string> KeyedArchiver::classNameForClass(std::string_view forClass) const {
    // This archiver's own names take precedence over the process-wide ones.
    if (auto own = findIn(s_->classNames, forClass)) return own;
    return classNameForClassProcessWide(forClass);
}

void KeyedArchiver::setClassNameForClass(std::string codedName, std::string_view forClass) {
    NameMaps& m = nameMaps();
    std::unique_lock lock(m.mutex);
    m.codedNameForClass[std::string(forClass)] = std::move(codedName);
}

std::optional<std::string> KeyedArchiver::classNameForClassProcessWide(std::string_view forClass) {
    NameMaps& m = nameMaps();
    std::shared_lock lock(m.mutex);
    return findIn(m.codedNameForClass, forClass);
}

uint64_t KeyedArchiver::classReference(const std::string& codedName, const std::vector<std::string>& hierarchy) {
    // The zero byte between names keeps different lists apart: "AB", "C" and "A", "BC" would
    // otherwise join to the same text. The same coded name with another hierarchy gets a class
    // description of its own.
    std::string signature = codedName;
    for (const auto& name : hierarchy) signature += '\0' + name;
    if (auto it = s_->classes.find(signature); it != s_->classes.end()) return it->second;
    Value::Array names;
    for (const auto& name : hierarchy) names.emplace_back(name);
    const uint64_t index =
        s_->append(Value::dictionary({{"$classname", Value(codedName)}, {"$classes", Value(std::move(names))}}));
    s_->classes.emplace(std::move(signature), index);
    return index;
}

// The name must be one from the built-in table, as the row found is used directly.
uint64_t KeyedArchiver::builtinClassReference(const char* wireName) {
    const BuiltinClass* c = builtinByWireName(wireName);
    return classReference(c->wireName, c->hierarchy);
}

// Gives the UID under which an object is stored, adding its entry first if needed. inCollection
// makes a difference for nil alone. Collections of Objects carry no mutable mark, so they are
// written in the immutable form.
std::optional<Value> KeyedArchiver::reference(const Object& object, bool inCollection) {
    if (error_) return std::nullopt;
    if (const Value* v = object.value()) return referenceToValue(*v, inCollection);
    if (auto coding = object.object()) return referenceToCoding(coding);
    if (const Object::Array* items = object.array()) return arrayReference(*items, "NSArray");
    if (const Object::Dictionary* entries = object.dictionary()) return dictionaryReference(*entries, "NSDictionary");
    return referenceToValue(Value(), inCollection);
}

namespace {

// A collection element as the archiver's reference functions take it.
Object asObject(const Value& v) { return v.isNull() ? Object() : Object(v); }
const Object& asObject(const Object& o) { return o; }

}  // namespace

// Serves arrays of Values and of Objects alike. For ["a", "a"] as the first thing encoded, the
// array takes index 1, "a" takes 2 and is referred to twice, and the class description takes 3.
// Arrays are not compared with earlier ones, so two equal arrays get two entries.
template <class Items>
std::optional<Value> KeyedArchiver::arrayReference(const Items& items, const char* wireName) {
    if (s_->depth >= kKeyedArchiveMaxDepth) return fail(FoundationError::CoderInvalidValue, "objects are nested too deeply"), std::nullopt;
    ++s_->depth;
    // Takes the array's place in the list before its members are added; the null is replaced once
    // their UIDs are known.
    const uint64_t index = s_->append(Value());
    Value::Array refs;
    refs.reserve(items.size());
    for (const auto& item : items) {
        auto ref = reference(asObject(item), true);
        // The placeholder stays in the list, but the recorded error keeps encodedData() from
        // writing it.
        if (!ref) return --s_->depth, std::nullopt;
        refs.push_back(std::move(*ref));
    }
    --s_->depth;
    Value::Dictionary entry;
    entry.emplace(kObjectsKey, Value(std::move(refs)));
    entry.emplace("$class", Value(Uid{builtinClassReference(wireName)}));
    // The slot is looked up after the members and the class description have been appended, since
    // each append can move the list.
    s_->list()[index] = Value(std::move(entry));
    return Value(Uid{index});
}

template <class Entries>
std::optional<Value> KeyedArchiver::dictionaryReference(const Entries& entries, const char* wireName) {
    if (s_->depth >= kKeyedArchiveMaxDepth) return fail(FoundationError::CoderInvalidValue, "objects are nested too deeply"), std::nullopt;
    ++s_->depth;
    const uint64_t index = s_->append(Value());
    Value::Array keys, values;
    keys.reserve(entries.size());
    values.reserve(entries.size());
    for (const auto& [key, item] : entries) {
        // Keys go through the same string table as other strings, so a key and an equal string
        // value share one entry.
        auto keyRef = referenceToValue(Value(key), false);
        auto valueRef = keyRef ? reference(asObject(item), true) : std::nullopt;
        if (!valueRef) return --s_->depth, std::nullopt;
        keys.push_back(std::move(*keyRef));
        values.push_back(std::move(*valueRef));
    }
    --s_->depth;
    Value::Dictionary entry;
    entry.emplace(kKeysKey, Value(std::move(keys)));
    entry.emplace(kObjectsKey, Value(std::move(values)));
    entry.emplace("$class", Value(Uid{builtinClassReference(wireName)}));
    s_->list()[index] = Value(std::move(entry));
    return Value(Uid{index});
}

std::optional<Value> KeyedArchiver::referenceToValue(const Value& value, bool inCollection) {
    // The kind is part of the key because equal bits can mean different numbers: true and the
    // integer 1 both give 1, and the integer -1 has the same 64 bits as the largest unsigned
    // integer. Sharing an entry between them would change a value's kind when it is decoded.
    auto number = [&](int kind, uint64_t bits) {
        auto [it, fresh] = s_->numbers.try_emplace({kind, bits}, 0);
        if (fresh) it->second = s_->append(value);
        return Value(Uid{it->second});
    };
    switch (value.type()) {
        case Value::Type::Null:
            // nil is UID 0; collections cannot hold nil and get the null object.
            if (!inCollection) return Value(Uid{0});
            if (!s_->null) {
                s_->null = s_->append(Value());
                // The right side of the assignment is evaluated first, so the list element is
                // looked up after the class description has been appended and not before, when the
                // append could still move it.
                s_->list()[*s_->null] =
                    Value::dictionary({{"$class", Value(Uid{builtinClassReference("NSNull")})}});
            }
            return Value(Uid{*s_->null});
        case Value::Type::Boolean:
            return number(0, *value.boolean());
        case Value::Type::Integer:
            return number(1, uint64_t(*value.integer()));
        case Value::Type::UnsignedInteger:
            return number(2, *value.unsignedInteger());
        case Value::Type::Real: {
            // Reals are told apart by their bits, not by ==. So 0.0 and -0.0 keep separate
            // entries, and NaN, which equals nothing, still works as a key.
            uint64_t bits = 0;
            const double d = *value.real();
            std::memcpy(&bits, &d, sizeof bits);
            return number(3, bits);
        }
        case Value::Type::String: {
            auto [it, fresh] = s_->strings.try_emplace(*value.asString(), 0);
            if (fresh) it->second = s_->append(value);
            return Value(Uid{it->second});
        }
        case Value::Type::Data:
            // Data is not compared with earlier data: each occurrence gets its own entry. Dates
            // are handled the same way.
            return Value(Uid{s_->append(value)});
        case Value::Type::Date: {
            Value::Dictionary entry;
            entry.emplace(kTimeKey, Value(value.asDate()->timeIntervalSinceReferenceDate));
            entry.emplace("$class", Value(Uid{builtinClassReference("NSDate")}));
            return Value(Uid{s_->append(Value(std::move(entry)))});
        }
        case Value::Type::Array:
            return arrayReference(*value.asArray(), builtinByKind(ArchiveClass::Array, value.isMutableContainer()).wireName);
        case Value::Type::Dictionary:
            return dictionaryReference(*value.asDictionary(),
                                       builtinByKind(ArchiveClass::Dictionary, value.isMutableContainer()).wireName);
        case Value::Type::Uid:
            // A UID inside $objects would look like one of the archive's own references, so it is
            // refused.
            break;
    }
    fail(FoundationError::CoderInvalidValue, "a UID cannot be archived as an object");
    return std::nullopt;
}

std::optional<Value> KeyedArchiver::referenceToCoding(const std::shared_ptr<Coding>& object) {
    // An object met again, even while it is still being encoded, becomes a reference to its entry.
    // That keeps sharing intact and ends the recursion for objects that refer to each other; note
    // that decoding refuses such cycles.
    if (auto it = s_->identities.find(object.get()); it != s_->identities.end()) return Value(Uid{it->second});
    const Coding& instance = *object;
    auto info = ClassRegistry::classOf(instance);
    if (!info) {
        fail(FoundationError::CoderInvalidValue,
             std::string("the class of an encoded object (") + typeid(instance).name() + ") is not registered");
        return std::nullopt;
    }
    if (requiresSecureCoding_ && !info->supportsSecureCoding) {
        fail(FoundationError::CoderInvalidValue, "class " + info->name + " does not support secure coding");
        return std::nullopt;
    }
    if (s_->depth >= kKeyedArchiveMaxDepth) {
        fail(FoundationError::CoderInvalidValue, "objects are nested too deeply");
        return std::nullopt;
    }
    // The index must be reserved and recorded before encodeWithCoder runs, because the object's
    // contents may lead back to it.
    const uint64_t index = s_->append(Value());
    s_->identities.emplace(object.get(), index);
    s_->retained.push_back(object);
    ++s_->depth;
    // Opens a fresh dictionary for this object. What encodeWithCoder encodes lands there through
    // put(), and nested objects push and pop their own, so the dictionary is on top again when the
    // call returns.
    s_->stack.emplace_back();
    object->encodeWithCoder(*this);
    Value::Dictionary entry = std::move(s_->stack.back());
    s_->stack.pop_back();
    --s_->depth;
    std::vector<std::string> hierarchy = classHierarchy(*info);
    // Renaming applies to the ancestors as well as to the class itself. The first name after
    // renaming becomes $classname.
    for (auto& name : hierarchy)
        if (auto coded = classNameForClass(name)) name = *coded;
    // Cannot overwrite a field of the object, since a key "$class" given by the caller was stored
    // as "$$class".
    entry.insert_or_assign("$class", Value(Uid{classReference(hierarchy.front(), hierarchy)}));
    s_->list()[index] = Value(std::move(entry));
    return Value(Uid{index});
}

std::optional<Data> KeyedArchiver::encodedData(Error* error) const {
    // An error from any earlier encode call surfaces here; the encode methods themselves report
    // nothing.
    if (error_) {
        if (error) *error = *error_;
        return std::nullopt;
    }
    Value::Dictionary archive;
    archive.emplace("$archiver", Value(kArchiverName));
    archive.emplace("$version", Value(kArchiveVersion));
    // The entries are copied, not moved, so this const method leaves the archiver as it was and
    // more can be encoded afterwards.
    archive.emplace("$objects", s_->objects);
    archive.emplace("$top", Value(s_->stack.front()));
    Error writeError;
    auto data = PropertyList::write(Value(std::move(archive)), outputFormat, &writeError);
    if (!data && error) {
        *error = coderError(FoundationError::CoderInvalidValue,
                            "the archive could not be written: " + writeError.localizedDescription());
        error->underlyingError = std::make_shared<Error>(std::move(writeError));
    }
    return data;
}

std::optional<Data> KeyedArchiver::archivedDataWithRootObject(const Object& object, bool requiringSecureCoding,
                                                             Error* error) {
    KeyedArchiver archiver(requiringSecureCoding);
    archiver.encodeRootObject(object);
    return archiver.encodedData(error);
}

// ---------------------------------------------------------------------------
// KeyedUnarchiver
// ---------------------------------------------------------------------------

struct KeyedUnarchiver::State {
    // Owns the whole parsed archive. The list and the dictionaries below are pointers into it, so
    // it must not be changed or replaced while decoding goes on.
    Value archive;
    const Value::Array* objects = nullptr;
    // [0] is $top; the others are the objects being decoded, innermost last.
    std::vector<const Value::Dictionary*> context;
    std::vector<uint8_t> active;  // objects being decoded: a reference back is a cycle
    // Identity of Coding objects: each is made once, with what decoding it
    // cost (the objects and bytes its contents reached).
    struct Decoded {
        std::shared_ptr<Coding> object;
        uint64_t nodes = 0, bytes = 0;
    };
    std::unordered_map<uint64_t, Decoded> decoded;
    std::unordered_map<std::string, std::string> classes;          // own substitutions
    std::string key;  // the key of the outermost decode in progress, for messages
    // What has been decoded so far, and the limits set in createForReadingFromData. The counts
    // only grow.
    uint64_t nodes = 0, bytes = 0, maxNodes = 0, maxBytes = 0;
    int depth = 0;

    // Kept out of decodeClassed, whose frame every nesting level pays for.
    // The object made of entry `index` since the counts were `nodesBefore`
    // and `bytesBefore`.
    [[gnu::noinline]] void remember(uint64_t index, const std::shared_ptr<Coding>& object, uint64_t nodesBefore,
                                    uint64_t bytesBefore) {
        decoded.emplace(index, Decoded{object, nodes - nodesBefore, bytes - bytesBefore});
    }
    // The object made of entry `index` before, counted again; nullptr when
    // there is none. *over is set when the counts pass their limits.
    [[gnu::noinline]] const std::shared_ptr<Coding>* again(uint64_t index, const char** over) {
        const auto it = decoded.find(index);
        if (it == decoded.end()) return nullptr;
        // Take objects that each hold the next one twice, down to an empty one. Each reference
        // counts 1 plus the contents behind it, so the contents of successive levels cost 2, 6 and
        // 14: the count roughly doubles per level, though each level adds just one entry to the
        // archive.
        nodes += it->second.nodes;
        bytes += it->second.bytes;
        if (nodes > maxNodes) *over = "the archive expands to too many objects";
        else if (bytes > maxBytes) *over = "the archive expands to too much data";
        return &it->second.object;
    }
};

KeyedUnarchiver::KeyedUnarchiver() : s_(std::make_unique<State>()) {}
KeyedUnarchiver::~KeyedUnarchiver() = default;

std::unique_ptr<KeyedUnarchiver> KeyedUnarchiver::createForReadingFromData(const Data& data, Error* error) {
    // Fills the error if one is wanted and gives the null result that each refusal returns.
    auto refuse = [&](std::string what, std::optional<Error> underlying = std::nullopt) {
        if (error) {
            *error = coderError(FoundationError::CoderReadCorrupt, std::move(what));
            if (underlying) error->underlyingError = std::make_shared<Error>(std::move(*underlying));
        }
        return nullptr;
    };
    Error plistError;
    auto archive = PropertyList::read(data, nullptr, &plistError);
    if (!archive) {
        std::string what = "the archive is not a readable property list: " + plistError.localizedDescription();
        return refuse(std::move(what), std::move(plistError));
    }
    const Value* objects = archive->find("$objects");
    const Value* top = archive->find("$top");
    // $objects has to have at least its entry 0, which stands for nil.
    if (!archive->isDictionary() || !objects || !objects->isArray() || objects->count() == 0 || !top ||
        !top->isDictionary())
        return refuse("the data is not a keyed archive (no $objects or $top)");
    if (const Value* version = archive->find("$version"); version && !version->isInteger())
        return refuse("the keyed archive's $version is not a number");

    std::unique_ptr<KeyedUnarchiver> u(new KeyedUnarchiver());
    State& s = *u->s_;
    s.archive = std::move(*archive);
    // Looked up again because the pointers taken above belong to the value that has since been
    // moved from.
    s.objects = s.archive.find("$objects")->asArray();
    s.context.push_back(s.archive.find("$top")->asDictionary());
    // One flag per entry, which decodeClassed sets while it works on that entry.
    s.active.assign(s.objects->size(), 0);
    // Decoding work stays within a small multiple of the input (reference()
    // and decodeClassed() count it). Honest archives reach well under one
    // object per byte (a reference takes at least one) and copy their text
    // and data a few times at most; as equal strings are stored once, the
    // constant leaves room for small archives that repeat one text often.
    s.maxNodes = uint64_t(data.size()) + 4096;
    // For an archive of 1000 bytes the limits are 1000 + 4096 = 5096 objects and 8000 + 1048576 =
    // 1056576 bytes.
    s.maxBytes = 8 * uint64_t(data.size()) + (1u << 20);
    return u;
}

void KeyedUnarchiver::fail(int64_t code, std::string what) {
    if (!error_) error_ = coderError(code, std::move(what));
}

void KeyedUnarchiver::failWithError(Error error) {
    // As with fail(), an error recorded earlier is kept.
    if (!error_) error_ = std::move(error);
}

void KeyedUnarchiver::unregistered(std::string_view key) {
    fail(FoundationError::CoderReadCorrupt,
         "the class asked for under key '" + std::string(key) + "' is not registered for archiving");
}

void KeyedUnarchiver::wrongType(std::string_view key, const std::string& expected) {
    fail(FoundationError::CoderReadCorrupt,
         "the value for key '" + std::string(key) + "' is not of the expected class " + expected);
}

void KeyedUnarchiver::setClass(std::string_view registeredClassName, std::string codedName) {
    // The map runs from the archive's name to the registered one, the reverse of the argument
    // order.
    s_->classes[std::move(codedName)] = std::string(registeredClassName);
}

std::optional<std::string> KeyedUnarchiver::classForClassName(std::string_view codedName) const {
    // The test spares building a string for the look-up on each decoded object when there are no
    // substitutions.
    if (!s_->classes.empty())
        if (auto own = findIn(s_->classes, codedName)) return own;
    return classForClassNameProcessWide(codedName);
}

void KeyedUnarchiver::setClassForClassName(std::string_view registeredClassName, std::string codedName) {
    NameMaps& m = nameMaps();
    std::unique_lock lock(m.mutex);
    m.classForCodedName[std::move(codedName)] = std::string(registeredClassName);
    // Set after the entry is in the map and never cleared. The release store pairs with the
    // acquire load in classForClassNameProcessWide; a thread that still sees false behaves as if
    // it had asked before this call.
    m.decodingSubstitutions.store(true, std::memory_order_release);
}

std::optional<std::string> KeyedUnarchiver::classForClassNameProcessWide(std::string_view codedName) {
    NameMaps& m = nameMaps();
    if (!m.decodingSubstitutions.load(std::memory_order_acquire)) return std::nullopt;
    std::shared_lock lock(m.mutex);
    return findIn(m.classForCodedName, codedName);
}

// Searches the innermost dictionary alone, so an object being made sees its own fields and not
// those of the object that holds it. Null means the key is absent.
const Value* KeyedUnarchiver::lookup(std::string_view key) const {
    const Value::Dictionary* current = s_->context.back();
    auto it = current->find(escapeKey(key));
    return it == current->end() ? nullptr : &it->second;
}

bool KeyedUnarchiver::containsValueForKey(std::string_view key) const { return lookup(key) != nullptr; }

namespace {

bool allows(const ClassList* classes, std::string_view name) {
    // A null list places no restriction.
    return !classes || std::find(classes->begin(), classes->end(), name) != classes->end();
}

std::string describeClasses(const ClassList& classes) {
    std::string out;
    for (const auto& c : classes) out += (out.empty() ? "" : ", ") + c;
    return out;
}

// A decoded collection: a Value when it holds property-list values only.
bool plain(const Object& o) { return o.isNil() || o.value(); }

// One member that is not a plain value decides the form: [1, nil] becomes a single Value holding 1
// and null, while an array with a Coding object stays an array of Objects, where the mutable mark
// has no place.
Object collect(std::vector<Object> items, bool mutableForm) {
    if (!std::all_of(items.begin(), items.end(), plain)) return Object(Object::Array(std::move(items)));
    Value::Array values;
    values.reserve(items.size());
    for (auto& o : items) values.push_back(std::move(o).takeValue());
    Value v(std::move(values));
    v.setMutableContainer(mutableForm);
    return Object(std::move(v));
}

// Entries in the order decoded; a later duplicate key wins.
Object collect(std::vector<std::pair<std::string, Object>> entries, bool mutableForm) {
    if (!std::all_of(entries.begin(), entries.end(), [](const auto& e) { return plain(e.second); })) {
        Object::Dictionary objects;
        for (auto& [key, o] : entries) objects.insert_or_assign(std::move(key), std::move(o));
        return Object(std::move(objects));
    }
    Value::Dictionary values;
    for (auto& [key, o] : entries) {
        // Archives written from a sorted map bring their keys in ascending order, and inserting at
        // the end with a hint then takes constant time. The comparison also proves that the key is
        // new; an equal or smaller key takes the slower way, which replaces an earlier value.
        if (values.empty() || values.rbegin()->first < key)
            values.emplace_hint(values.end(), std::move(key), std::move(o).takeValue());
        else
            values.insert_or_assign(std::move(key), std::move(o).takeValue());
    }
    Value v(std::move(values));
    v.setMutableContainer(mutableForm);
    return Object(std::move(v));
}

}  // namespace

// Follows one UID to its object. nullopt means failure, with error_ set; a successful nil is an
// empty Object. Callers must keep the two apart.
std::optional<Object> KeyedUnarchiver::reference(const Value& ref, const ClassList* classes) {
    if (error_) return std::nullopt;
    const Uid* uid = ref.asUid();
    if (!uid) {
        fail(FoundationError::CoderReadCorrupt, "the value for key '" + s_->key + "' is not an object reference");
        return std::nullopt;
    }
    if (uid->value == 0) return Object();
    if (uid->value >= s_->objects->size()) {
        fail(FoundationError::CoderReadCorrupt, "reference to object " + std::to_string(uid->value) +
                                                    " but the archive has " + std::to_string(s_->objects->size()));
        return std::nullopt;
    }
    // Counts references followed, not distinct entries: an array that names one string 1000 times
    // counts 1000, since each gives the caller an Object.
    if (++s_->nodes > s_->maxNodes) {
        fail(FoundationError::CoderReadCorrupt, "the archive expands to too many objects");
        return std::nullopt;
    }
    const uint64_t index = uid->value;
    const Value& entry = (*s_->objects)[index];
    const char* kind = nullptr;
    switch (entry.type()) {
        case Value::Type::String:
            kind = ArchiveClass::String;
            // The text is copied out on each reference, so its size is added each time.
            s_->bytes += entry.asString()->size();
            break;
        case Value::Type::Data:
            kind = ArchiveClass::Data;
            s_->bytes += entry.asData()->size();
            break;
        case Value::Type::Boolean:
        case Value::Type::Integer:
        case Value::Type::UnsignedInteger:
        case Value::Type::Real:
            kind = ArchiveClass::Number;
            break;
        case Value::Type::Dictionary:
            return decodeClassed(index, *entry.asDictionary(), classes);
        // Arrays, dates, UIDs and nulls do not stand directly in $objects; the archiver wraps
        // arrays and dates in a dictionary with a $class.
        default:
            fail(FoundationError::CoderReadCorrupt, "object " + std::to_string(index) + " has an unexpected type");
            return std::nullopt;
    }
    if (s_->bytes > s_->maxBytes) {
        fail(FoundationError::CoderReadCorrupt, "the archive expands to too much data");
        return std::nullopt;
    }
    // allows() can fail only when there is a list, so the message may use *classes.
    if (!allows(classes, kind)) {
        fail(FoundationError::CoderReadCorrupt, "the value for key '" + s_->key + "' was of unexpected class " + kind +
                                                    "; allowed classes are " + describeClasses(*classes));
        return std::nullopt;
    }
    return Object(entry);
}

// Decodes an entry that names its class. The coded name, after substitution, is looked for among
// the registered classes, whose create function builds the object; otherwise the built-in table
// decides how the contents are read. A nullopt result goes with a recorded error.
std::optional<Object> KeyedUnarchiver::decodeClassed(uint64_t index, const Value::Dictionary& entry,
                                                     const ClassList* classes) {
    auto corrupt = [&](const std::string& what) -> std::optional<Object> {
        fail(FoundationError::CoderReadCorrupt, "object " + std::to_string(index) + ": " + what);
        return std::nullopt;
    };
    auto classRef = entry.find("$class");
    if (classRef == entry.end() || !classRef->second.isUid()) return corrupt("no $class reference");
    const uint64_t classIndex = classRef->second.asUid()->value;
    // Index 0 is the "$null" string and cannot describe a class.
    if (classIndex == 0 || classIndex >= s_->objects->size()) return corrupt("$class refers to nothing");
    const Value& description = (*s_->objects)[classIndex];
    const Value* classname = description.find("$classname");
    if (!classname || !classname->isString()) return corrupt("the class description has no $classname");
    const std::string& codedName = *classname->asString();

    // Meeting an entry that is still being decoded means it contains itself. An entry that is
    // merely shared is no longer active by the time it is referred to again, so it passes.
    if (s_->active[index]) return corrupt("the archive contains a cycle");
    if (s_->depth >= kKeyedArchiveMaxDepth) return corrupt("objects are nested too deeply");
    // Clears the flag and lowers the depth on each of the many ways out of this function.
    struct Scope {
        State& s;
        uint64_t index;
        Scope(State& s, uint64_t index) : s(s), index(index) {
            s.active[index] = 1;
            ++s.depth;
        }
        ~Scope() {
            s.active[index] = 0;
            --s.depth;
        }
    } scope(*s_, index);

    // Has to stay a named local: registeredName below is a view into it.
    const std::optional<std::string> substitute = classForClassName(codedName);
    const std::string_view registeredName = substitute ? std::string_view(*substitute) : codedName;
    // The built-in classes' names cannot be registered: they need no look-up.
    if (auto info = builtinByWireName(registeredName) ? nullptr : ClassRegistry::classNamed(registeredName)) {
        // A class is accepted when it or one of its registered ancestors is in the list, so a list
        // with "Shape" admits a registered "Circle" whose superclass is Shape.
        bool allowed = !classes;
        for (const auto& c : ClassRegistry::lineage(*info)) allowed = allowed || allows(classes, c->name);
        if (!allowed)
            return corrupt("the value for key '" + s_->key + "' was of unexpected class " + info->name +
                           "; allowed classes are " + describeClasses(*classes));
        if (requiresSecureCoding && !info->supportsSecureCoding)
            return corrupt("class " + info->name + " does not support secure coding");
        // An object made before is handed out again, and whoever walks the
        // graph (a copy, a description, a question put to every member)
        // walks its contents again: they count again, so that objects that
        // each hold the next one several times cannot make a small archive
        // into an exponentially larger graph.
        const char* over = nullptr;
        // This comes after the class checks on purpose: an object made for one caller is not
        // handed to another whose list does not allow it.
        if (const std::shared_ptr<Coding>* made = s_->again(index, &over))
            return over ? corrupt(over) : Object(*made);
        // The reference to this object has already been counted, so the difference taken later
        // covers its contents alone.
        const uint64_t nodesBefore = s_->nodes, bytesBefore = s_->bytes;
        // From here the decode calls made inside create() read this entry's fields. The context
        // must be popped again before the caller goes on with its own.
        s_->context.push_back(&entry);
        // Decoding the contents overwrites the key, which is put back so that later messages name
        // the field of the outer object.
        const std::string outerKey = s_->key;
        std::shared_ptr<Coding> object = info->create(*this);
        s_->key = outerKey;
        s_->context.pop_back();
        // If decoding any field failed, the half-filled object is dropped and not remembered.
        if (error_) return std::nullopt;
        s_->remember(index, object, nodesBefore, bytesBefore);
        return Object(std::move(object));
    }

    const BuiltinClass* builtin = builtinByWireName(codedName);
    if (!builtin) return corrupt("cannot decode an object of class " + codedName + ", which is not registered");
    // The comparison uses the kind, so a list with Array admits both NSArray and NSMutableArray.
    if (!allows(classes, builtin->kind))
        return corrupt("the value for key '" + s_->key + "' was of unexpected class " + builtin->kind +
                       "; allowed classes are " + describeClasses(*classes));
    auto field = [&](const char* key) -> const Value* {
        auto it = entry.find(key);
        return it == entry.end() ? nullptr : &it->second;
    };
    // Gives null both for an absent field and for one that is not an array; the callers treat the
    // two alike.
    auto references = [&](const char* key) -> const Value::Array* {
        const Value* list = field(key);
        return list ? list->asArray() : nullptr;
    };
    // A collection cannot hold nil (its null members are the null object):
    // a member referring to "$null" is a corrupt archive.
    auto refersToNil = [](const Value& ref) {
        // Something that is not a UID passes here and is then reported by reference().
        const Uid* uid = ref.asUid();
        return uid && uid->value == 0;
    };
    const std::string_view kind = builtin->kind;
    if (kind == ArchiveClass::Array) {
        const Value::Array* refs = references(kObjectsKey);
        if (!refs) return corrupt("an array without NS.objects");
        std::vector<Object> items;
        items.reserve(refs->size());
        for (const Value& ref : *refs) {
            if (refersToNil(ref)) return corrupt("an array holds nil");
            // The same list applies to the members, so a caller must allow the element classes as
            // well as the array itself.
            auto item = reference(ref, classes);
            if (!item) return std::nullopt;
            items.push_back(std::move(*item));
        }
        return collect(std::move(items), builtin->mutableForm);
    }
    if (kind == ArchiveClass::Dictionary) {
        const Value::Array* keys = references(kKeysKey);
        const Value::Array* values = references(kObjectsKey);
        if (!keys || !values || keys->size() != values->size())
            return corrupt("a dictionary whose NS.keys and NS.objects do not match");
        static const ClassList& keyClasses = *new ClassList{ArchiveClass::String};
        std::vector<std::pair<std::string, Object>> entries;
        entries.reserve(keys->size());
        for (size_t i = 0; i < keys->size(); ++i) {
            auto key = reference((*keys)[i], &keyClasses);
            if (!key) return std::nullopt;
            // The list allows strings only, so a key without a value can only be nil, that is, UID
            // 0. Past this point the value is known to be a string.
            if (!key->value()) return corrupt("a dictionary key is not a string");
            if (refersToNil((*values)[i])) return corrupt("a dictionary holds nil");
            auto item = reference((*values)[i], classes);
            if (!item) return std::nullopt;
            entries.emplace_back(*key->value()->asString(), std::move(*item));
        }
        return collect(std::move(entries), builtin->mutableForm);
    }
    if (kind == ArchiveClass::String) {
        const Value* text = field(kStringKey);
        // An NS.string of another type counts as absent, which leaves NS.bytes as the second
        // choice.
        if (text && !text->isString()) text = nullptr;
        const Value* bytes = text ? nullptr : field(kBytesKey);
        if (!text && (!bytes || !bytes->isData())) return corrupt("a string without NS.string");
        // Counts the stored size before the copy or the conversion is made, so that an oversized
        // text is refused first.
        s_->bytes += text ? text->asString()->size() : bytes->asData()->size();
        if (s_->bytes > s_->maxBytes) return corrupt("the archive expands to too much data");
        return text ? Object(*text) : Object(Value(validUTF8(stringFromData(*bytes->asData()))));
    }
    if (kind == ArchiveClass::Data) {
        const Value* bytes = field(kDataKey);
        if (!bytes) bytes = field(kBytesKey);
        if (!bytes || !bytes->isData()) return corrupt("data without NS.data");
        s_->bytes += bytes->asData()->size();
        if (s_->bytes > s_->maxBytes) return corrupt("the archive expands to too much data");
        return Object(*bytes);
    }
    if (kind == ArchiveClass::Date) {
        const Value* time = field(kTimeKey);
        // Integers are accepted beside reals, as a whole number of seconds may have been stored
        // that way.
        if (!time || !(time->isReal() || time->isInteger())) return corrupt("a date without NS.time");
        return Object(Value(Date{time->doubleValue()}));
    }
    // The null object, which collections hold for nil.
    return Object();
}

Object KeyedUnarchiver::decodeObjectForKey(std::string_view key) {
    if (error_) return Object();
    // There is no list of allowed classes here, so under secure coding the call is an error, even
    // when the key is absent.
    if (requiresSecureCoding) {
        fail(FoundationError::CoderReadCorrupt,
             "decoding the object for key '" + std::string(key) + "' needs the allowed classes under secure coding");
        return Object();
    }
    const Value* ref = lookup(key);
    // An absent key gives nil without an error. A failure gives nil too, so telling them apart
    // takes the recorded error.
    if (!ref) return Object();
    s_->key = std::string(key);
    return reference(*ref, nullptr).value_or(Object());
}

// Works as decodeObjectForKey does, but with a list of allowed classes, which makes it usable
// under secure coding.
Object KeyedUnarchiver::decodeObjectOfClassesForKey(const ClassList& classes, std::string_view key) {
    if (error_) return Object();
    const Value* ref = lookup(key);
    if (!ref) return Object();
    s_->key = std::string(key);
    return reference(*ref, &classes).value_or(Object());
}

std::optional<std::vector<Object>> KeyedUnarchiver::decodeObjectArray(const std::string& className,
                                                                       std::string_view key) {
    // An empty name is how a caller says that the element class has no registration.
    if (className.empty()) return unregistered(key), std::nullopt;
    // Array admits the container, Null its nil members and the class name the elements, as one
    // list serves all levels.
    Object o = decodeObjectOfClassesForKey({ArchiveClass::Array, ArchiveClass::Null, className}, key);
    if (o.isNil()) return std::nullopt;
    if (const Object::Array* items = o.array()) return *items;
    // When no member is a Coding object, collect() has folded the array into a Value. That happens
    // for an empty array and for one whose members are nil.
    const Value* v = o.value();
    if (!v || !v->isArray()) return wrongType(key, "Array"), std::nullopt;
    // Only nil elements can have come back as property-list values.
    for (const Value& item : *v->asArray())
        if (!item.isNull()) return wrongType(key, className), std::nullopt;
    // Makes as many nil Objects as there were members: two nulls give two nil elements, an empty
    // array an empty vector.
    return std::vector<Object>(v->count());
}

std::optional<Value> KeyedUnarchiver::decodePropertyListForKey(std::string_view key) {
    Object o = decodeObjectOfClassesForKey(propertyListClasses(), key);
    // A nil or absent object gives nullopt as well; only the recorded error tells a failure from
    // these.
    if (const Value* v = o.value()) return *v;
    return std::nullopt;
}

std::optional<std::string> KeyedUnarchiver::decodeStringForKey(std::string_view key) {
    Object o = decodeObjectOfClassesForKey({ArchiveClass::String}, key);
    if (const Value* v = o.value(); v && v->isString()) return *v->asString();
    return std::nullopt;
}

// Numbers encoded as scalars stand directly under their key, so no UID is followed and nothing is
// counted. An absent key gives nullopt without an error, which the callers turn into false or 0; a
// value of another type is an error.
std::optional<Value> KeyedUnarchiver::number(std::string_view key) {
    if (error_) return std::nullopt;
    const Value* v = lookup(key);
    if (!v) return std::nullopt;
    if (!v->isNumber()) {
        fail(FoundationError::CoderReadCorrupt, "the value for key '" + std::string(key) + "' is not a number");
        return std::nullopt;
    }
    return *v;
}

bool KeyedUnarchiver::decodeBoolForKey(std::string_view key) {
    auto v = number(key);
    return v && v->boolValue();
}

int64_t KeyedUnarchiver::decodeInt64ForKey(std::string_view key) {
    auto v = number(key);
    if (!v) return 0;
    // The kind alone decides: an unsigned integer is taken to be above INT64_MAX, and is reported,
    // not wrapped to a negative number.
    if (v->type() == Value::Type::UnsignedInteger) {
        fail(FoundationError::CoderReadCorrupt,
             "the value for key '" + std::string(key) + "' is too large for a 64-bit signed integer");
        return 0;
    }
    return v->integerValue();
}

int32_t KeyedUnarchiver::decodeInt32ForKey(std::string_view key) {
    const int64_t v = decodeInt64ForKey(key);
    // 3000000000 is refused here, where a bare cast would give -1294967296. The 0 that follows an
    // earlier failure passes the test.
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
        fail(FoundationError::CoderReadCorrupt,
             "the value for key '" + std::string(key) + "' is too large for a 32-bit integer");
        return 0;
    }
    return int32_t(v);
}

double KeyedUnarchiver::decodeDoubleForKey(std::string_view key) {
    auto v = number(key);
    return v ? v->doubleValue() : 0;
}

float KeyedUnarchiver::decodeFloatForKey(std::string_view key) { return float(decodeDoubleForKey(key)); }

std::optional<Data> KeyedUnarchiver::decodeBytesForKey(std::string_view key) {
    if (error_) return std::nullopt;
    const Value* v = lookup(key);
    if (!v) return std::nullopt;
    if (!v->isData()) {
        fail(FoundationError::CoderReadCorrupt, "the value for key '" + std::string(key) + "' is not bytes");
        return std::nullopt;
    }
    // Copied out like the data of an object reference, and counted alike.
    s_->bytes += v->asData()->size();
    // Decoding the same key again adds its size again, since each call returns a new copy.
    if (s_->bytes > s_->maxBytes) {
        fail(FoundationError::CoderReadCorrupt, "the archive expands to too much data");
        return std::nullopt;
    }
    return *v->asData();
}

// A nil root has two meanings: the key is there and holds nil, which is a valid result, or it is
// absent, which is reported as CoderValueNotFound. The test looks in $top, because the contexts of
// nested objects have been popped by now.
bool KeyedUnarchiver::finishRoot(Error* error, bool nil) {
    if (!error_ && nil && !containsValueForKey("root"))
        error_ = coderError(FoundationError::CoderValueNotFound, "the archive has no root object");
    if (error_) {
        if (error) *error = *error_;
        return false;
    }
    return true;
}

Object KeyedUnarchiver::unarchivedObjectOfClasses(const ClassList& classes, const Data& data, Error* error) {
    auto u = createForReadingFromData(data, error);
    if (!u) return Object();
    Object root = u->decodeObjectOfClassesForKey(classes, "root");
    // A nil result with no error set means that the archive really holds a nil root.
    return u->finishRoot(error, root.isNil()) ? root : Object();
}

std::optional<Value> KeyedUnarchiver::unarchivedValue(const Data& data, Error* error) {
    Object root = unarchivedObjectOfClasses(propertyListClasses(), data, error);
    if (const Value* v = root.value()) return *v;
    // Reached for a nil root too, in which case no error has been set.
    return std::nullopt;
}

Object KeyedUnarchiver::unarchiveObjectWithData(const Data& data, Error* error) {
    auto u = createForReadingFromData(data, error);
    if (!u) return Object();
    // decodeObjectForKey refuses to work under secure coding, so the requirement is lifted first.
    // With no list of allowed classes, the archive may then name any registered class.
    u->requiresSecureCoding = false;
    Object root = u->decodeObjectForKey("root");
    return u->finishRoot(error, root.isNil()) ? root : Object();
}

}  // namespace platform
