// Keyed archives: object graphs stored as a binary property list in the
// platform's archive layout, which other apps on the device read and write:
//
//   { $archiver = "KeyedArchiver"; $version = 100000;
//     $top = { root = <uid> };
//     $objects = ( "$null", ... );  }
//
// Every object is an entry of $objects, referred to by its index as a UID;
// UID 0 ("$null") is nil. Strings, numbers and data stand in $objects as they
// are; other objects are dictionaries of their encoded keys plus $class, the
// UID of a class description { $classname = X; $classes = (X, Super, ...); }.
// Keys that start with "$" are stored with one more "$" in front.
//
// Object model
//   - Property-list values (strings, numbers, data, dates, arrays and
//     dictionaries of them) are platform::Value. They archive as the
//     built-in classes of the wire format; a Value container marked mutable
//     archives as the mutable class, and decodes with the mark set.
//   - Objects of the app's classes derive from Coding, are held by
//     std::shared_ptr and are registered by name in ClassRegistry. A class T
//     provides `static std::shared_ptr<T> createWithCoder(KeyedUnarchiver&)`
//     (nullptr when it cannot be made) and may provide
//     `static bool supportsSecureCoding()` (false when absent).
//   - Object is one node of an archived graph: nil, a Value, a Coding object,
//     or an array or string-keyed dictionary of Objects (needed only when a
//     collection holds Coding objects). On decoding, a collection that holds
//     property-list values only comes back as a Value.
//   - Identity: a Coding object encoded more than once is stored once and
//     decodes to one shared object. Values have no identity; equal strings
//     and numbers are stored once. A cycle through Coding objects is
//     archived, but the unarchiver refuses it (CoderReadCorrupt), as it
//     cannot hand out an object before its factory has made it.
//
// Decoding is secure: an object is made only when its class (or, for
// registered classes, an ancestor) is in the allowed list, and with
// requiresSecureCoding (the default) only classes that support secure
// coding. Malformed archives (wrong types, references to nothing, cycles,
// excessive nesting or expansion) fail with a foundation-domain error,
// CoderReadCorrupt (4864) or, for a missing root, CoderValueNotFound (4865).
// After the first failure every decode answers nil, 0 or false.
//
// Decoding work is bounded by the archive's size, whoever wrote it: every
// reference reached counts as one object (a shared collection is walked again
// each time), at most one per byte of the archive plus 4096, and every string
// or data reached (decodeBytesForKey's too) is copied out at its full size,
// at most eight times the archive's bytes plus 1 MiB in all. An archive that
// refers to one large value many times fails ("expands to too much data")
// after a few copies. As equal strings are archived once, an archive of a
// value that repeats one long text very often can exceed this too. A shared
// Coding object is made once, but each further reference to it counts all
// that its contents counted, as whoever walks the decoded graph walks them
// again: the graph a caller gets stays within the same bounds, however its
// objects share one another.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/core/Data.h"
#include "platform/core/Error.h"
#include "platform/core/PropertyList.h"
#include "platform/core/Value.h"

namespace platform {

class KeyedArchiver;
class KeyedUnarchiver;

// An object that can be archived.
class Coding {
public:
    virtual ~Coding() = default;
    virtual void encodeWithCoder(KeyedArchiver& coder) const = 0;
};

// Names of the built-in classes in lists of allowed classes.
namespace ArchiveClass {
inline constexpr const char* String = "String";
inline constexpr const char* Number = "Number";  // integers, reals and booleans
inline constexpr const char* Data = "Data";
inline constexpr const char* Date = "Date";
inline constexpr const char* Array = "Array";
inline constexpr const char* Dictionary = "Dictionary";
inline constexpr const char* Null = "Null";
}  // namespace ArchiveClass

using ClassList = std::vector<std::string>;
// Every built-in class: what property-list values are made of.
const ClassList& propertyListClasses();

// Nesting deeper than this fails, on encoding and on decoding.
inline constexpr int kKeyedArchiveMaxDepth = 512;

class Object {
public:
    using Array = std::vector<Object>;
    using Dictionary = std::map<std::string, Object, std::less<>>;

    Object() = default;  // nil
    Object(std::nullptr_t) {}
    Object(Value v);  // a null Value is nil
    template <class V>
        requires(std::is_constructible_v<Value, V &&> && !std::is_same_v<std::remove_cvref_t<V>, Value> &&
                 !std::is_same_v<std::remove_cvref_t<V>, Object> &&
                 !std::is_same_v<std::remove_cvref_t<V>, std::nullptr_t>)
    Object(V&& v) : Object(Value(std::forward<V>(v))) {}
    template <class T>
        requires std::is_base_of_v<Coding, T>
    Object(std::shared_ptr<T> object) {
        if (object) v_ = std::shared_ptr<Coding>(std::move(object));
    }
    Object(Array items);
    Object(Dictionary entries);

    bool isNil() const { return v_.index() == 0; }
    // The property-list value; nullptr for nil, objects and object collections.
    const Value* value() const { return std::get_if<Value>(&v_); }
    // The property-list value moved out of the object; null when it holds none.
    Value takeValue() &&;
    // The Coding object; nullptr for anything else.
    std::shared_ptr<Coding> object() const;
    template <class T>
    std::shared_ptr<T> as() const {
        return std::dynamic_pointer_cast<T>(object());
    }
    // Collections holding Coding objects; nullptr for anything else.
    const Array* array() const;
    const Dictionary* dictionary() const;

    // The whole object as a property-list value, when it holds no Coding
    // objects (nil elements become null); nullopt otherwise and for nil.
    std::optional<Value> toValue() const;

    // Values by value, Coding objects by identity, collections element-wise.
    bool operator==(const Object& other) const;

private:
    std::variant<std::monostate, Value, std::shared_ptr<Coding>, std::shared_ptr<const Array>,
                 std::shared_ptr<const Dictionary>>
        v_;
};

struct ClassInfo {
    std::string name;
    std::string superclassName;  // empty: the root class
    bool supportsSecureCoding = false;
    std::type_index type = typeid(void);
    std::function<std::shared_ptr<Coding>(KeyedUnarchiver&)> create;
};

// The archivable classes by name. Thread-safe; registering a name again
// replaces the earlier class. The built-in class names cannot be taken.
class ClassRegistry {
public:
    template <class T>
    static bool registerClass(std::string name, std::string superclassName = {}) {
        static_assert(std::is_base_of_v<Coding, T>, "archivable classes derive from Coding");
        static_assert(std::is_same_v<decltype(T::createWithCoder(std::declval<KeyedUnarchiver&>())), std::shared_ptr<T>>,
                      "archivable classes provide static std::shared_ptr<T> createWithCoder(KeyedUnarchiver&)");
        ClassInfo info;
        info.name = std::move(name);
        info.superclassName = std::move(superclassName);
        info.type = typeid(T);
        if constexpr (requires {
                          { T::supportsSecureCoding() } -> std::convertible_to<bool>;
                      })
            info.supportsSecureCoding = T::supportsSecureCoding();
        info.create = [](KeyedUnarchiver& coder) -> std::shared_ptr<Coding> { return T::createWithCoder(coder); };
        return add(std::move(info));
    }
    // T under its name, with Base (registered before) as its superclass.
    template <class T, class Base>
    static bool registerSubclass(std::string name) {
        static_assert(std::is_base_of_v<Base, T>);
        return registerClass<T>(std::move(name), nameOf<Base>());
    }

    static std::shared_ptr<const ClassInfo> classNamed(std::string_view name);
    static std::shared_ptr<const ClassInfo> classOf(const Coding& object);  // by dynamic type
    template <class T>
    static std::string nameOf() {
        auto info = classOfType(typeid(T));
        return info ? info->name : std::string();
    }
    // The class and its ancestors, nearest first (registered names only).
    static std::vector<std::shared_ptr<const ClassInfo>> lineage(const ClassInfo& info);

private:
    static bool add(ClassInfo info);
    static std::shared_ptr<const ClassInfo> classOfType(std::type_index type);
};

class KeyedArchiver {
public:
    explicit KeyedArchiver(bool requiringSecureCoding = false);
    ~KeyedArchiver();
    KeyedArchiver(const KeyedArchiver&) = delete;
    KeyedArchiver& operator=(const KeyedArchiver&) = delete;

    bool requiresSecureCoding() const { return requiresSecureCoding_; }
    // The format of the archive's property list (binary unless changed).
    PropertyListFormat outputFormat = PropertyListFormat::Binary;

    // Encoding into the object being encoded, or at the archive's top level
    // (where the root object goes under "root").
    void encodeObject(const Object& object, std::string_view key);
    void encodeRootObject(const Object& object) { encodeObject(object, "root"); }
    void encodeBool(bool value, std::string_view key);
    void encodeInt(int32_t value, std::string_view key) { encodeInt32(value, key); }
    void encodeInt32(int32_t value, std::string_view key);
    void encodeInt64(int64_t value, std::string_view key);
    void encodeInteger(int64_t value, std::string_view key) { encodeInt64(value, key); }
    void encodeFloat(float value, std::string_view key);
    void encodeDouble(double value, std::string_view key);
    void encodeBytes(const uint8_t* bytes, size_t length, std::string_view key);
    void encodeBytes(const Data& bytes, std::string_view key) { encodeBytes(bytes.data(), bytes.size(), key); }

    // The name written for a registered class: this archiver's own
    // substitution, else the process-wide one, else the registered name.
    void setClassName(std::string codedName, std::string_view forClass);
    std::optional<std::string> classNameForClass(std::string_view forClass) const;
    static void setClassNameForClass(std::string codedName, std::string_view forClass);
    static std::optional<std::string> classNameForClassProcessWide(std::string_view forClass);

    // The archive; nullopt with the error when encoding failed (an
    // unregistered class, a class without secure coding when it is required,
    // a UID or excessive nesting).
    std::optional<Data> encodedData(Error* error = nullptr) const;
    const std::optional<Error>& error() const { return error_; }

    static std::optional<Data> archivedDataWithRootObject(const Object& object, bool requiringSecureCoding = false,
                                                          Error* error = nullptr);

private:
    struct State;
    void put(std::string_view key, Value value);
    std::optional<Value> reference(const Object& object, bool inCollection);
    std::optional<Value> referenceToValue(const Value& value, bool inCollection);
    std::optional<Value> referenceToCoding(const std::shared_ptr<Coding>& object);
    uint64_t classReference(const std::string& codedName, const std::vector<std::string>& hierarchy);
    uint64_t builtinClassReference(const char* wireName);
    template <class Items>
    std::optional<Value> arrayReference(const Items& items, const char* wireName);
    template <class Entries>
    std::optional<Value> dictionaryReference(const Entries& entries, const char* wireName);
    void fail(int64_t code, std::string what);

    bool requiresSecureCoding_;
    std::unique_ptr<State> s_;
    std::optional<Error> error_;
};

class KeyedUnarchiver {
public:
    // An unarchiver for the archive in the bytes (binary or XML property
    // list); nullptr and an error when they hold no archive.
    static std::unique_ptr<KeyedUnarchiver> createForReadingFromData(const Data& data, Error* error = nullptr);
    ~KeyedUnarchiver();
    KeyedUnarchiver(const KeyedUnarchiver&) = delete;
    KeyedUnarchiver& operator=(const KeyedUnarchiver&) = delete;

    // Only classes that support secure coding may be decoded, and
    // decodeObjectForKey (which names no classes) is refused.
    bool requiresSecureCoding = true;

    // The registered class to make for a coded class name: this
    // unarchiver's own substitution, else the process-wide one, else the
    // class registered under that name.
    void setClass(std::string_view registeredClassName, std::string codedName);
    std::optional<std::string> classForClassName(std::string_view codedName) const;
    static void setClassForClassName(std::string_view registeredClassName, std::string codedName);
    static std::optional<std::string> classForClassNameProcessWide(std::string_view codedName);

    // Decoding from the object being decoded, or from the archive's top level.
    bool containsValueForKey(std::string_view key) const;
    Object decodeObjectForKey(std::string_view key);
    Object decodeObjectOfClassesForKey(const ClassList& classes, std::string_view key);
    template <class T>
    std::shared_ptr<T> decodeObjectOfClassForKey(std::string_view key) {
        const std::string name = ClassRegistry::nameOf<T>();
        if (name.empty()) return unregistered(key), nullptr;
        Object o = decodeObjectOfClassesForKey({name}, key);
        if (o.isNil()) return nullptr;
        auto typed = o.as<T>();
        if (!typed) wrongType(key, name);
        return typed;
    }
    // An array whose elements are all objects of T (nil elements are nullptr).
    template <class T>
    std::optional<std::vector<std::shared_ptr<T>>> decodeArrayOfObjectsOfClassForKey(std::string_view key) {
        const std::string name = ClassRegistry::nameOf<T>();
        auto items = decodeObjectArray(name, key);
        if (!items) return std::nullopt;
        std::vector<std::shared_ptr<T>> out;
        out.reserve(items->size());
        for (const Object& item : *items) {
            auto typed = item.as<T>();
            if (!typed && !item.isNil()) return wrongType(key, name), std::nullopt;
            out.push_back(std::move(typed));
        }
        return out;
    }
    // A property-list value made of built-in classes only.
    std::optional<Value> decodePropertyListForKey(std::string_view key);
    std::optional<std::string> decodeStringForKey(std::string_view key);

    bool decodeBoolForKey(std::string_view key);
    int32_t decodeIntForKey(std::string_view key) { return decodeInt32ForKey(key); }
    int32_t decodeInt32ForKey(std::string_view key);
    int64_t decodeInt64ForKey(std::string_view key);
    int64_t decodeIntegerForKey(std::string_view key) { return decodeInt64ForKey(key); }
    float decodeFloatForKey(std::string_view key);
    double decodeDoubleForKey(std::string_view key);
    std::optional<Data> decodeBytesForKey(std::string_view key);

    // The first failure; decoding stops there.
    const std::optional<Error>& error() const { return error_; }
    void failWithError(Error error);

    // The root object, decoded securely with the allowed classes.
    static Object unarchivedObjectOfClasses(const ClassList& classes, const Data& data, Error* error = nullptr);
    template <class T>
    static std::shared_ptr<T> unarchivedObjectOfClass(const Data& data, Error* error = nullptr) {
        auto u = createForReadingFromData(data, error);
        if (!u) return nullptr;
        auto object = u->decodeObjectOfClassForKey<T>("root");
        return u->finishRoot(error, !object) ? object : nullptr;
    }
    // A root object that is a property-list value (a pasteboard dictionary, say).
    static std::optional<Value> unarchivedValue(const Data& data, Error* error = nullptr);
    // The root object with any registered class allowed, secure coding not
    // required (for archives from peers that do not use it).
    static Object unarchiveObjectWithData(const Data& data, Error* error = nullptr);

private:
    struct State;
    KeyedUnarchiver();
    const Value* lookup(std::string_view key) const;
    std::optional<Object> reference(const Value& ref, const ClassList* classes);
    std::optional<Object> decodeClassed(uint64_t index, const Value::Dictionary& entry, const ClassList* classes);
    std::optional<Value> number(std::string_view key);
    std::optional<std::vector<Object>> decodeObjectArray(const std::string& className, std::string_view key);
    void fail(int64_t code, std::string what);
    void unregistered(std::string_view key);
    void wrongType(std::string_view key, const std::string& expected);
    // Fills *error after a root decode; true when it succeeded.
    bool finishRoot(Error* error, bool nil);

    std::unique_ptr<State> s_;
    std::optional<Error> error_;
};

}  // namespace platform
