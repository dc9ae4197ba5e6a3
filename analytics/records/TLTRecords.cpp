#include "analytics/records/TLTRecords.h"

#include <thrift/TConfiguration.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TBufferTransports.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string_view>
#include <type_traits>

#include "analytics/internal/TallyApp.h"

namespace analytics {

namespace {

using apache::thrift::TConfiguration;
using apache::thrift::protocol::T_BOOL;
using apache::thrift::protocol::T_DOUBLE;
using apache::thrift::protocol::T_I32;
using apache::thrift::protocol::T_I64;
using apache::thrift::protocol::T_LIST;
using apache::thrift::protocol::T_MAP;
using apache::thrift::protocol::T_STOP;
using apache::thrift::protocol::T_STRING;
using apache::thrift::protocol::T_STRUCT;
using apache::thrift::protocol::TBinaryProtocolT;
using apache::thrift::protocol::TInputRecursionTracker;
using apache::thrift::protocol::TOutputRecursionTracker;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TMemoryBuffer;

// The smallest encoding of a record (the field stop alone) and of a map
// entry of this family (an empty text key, then a record).
constexpr uint64_t kMinRecordBytes = 1;
constexpr uint64_t kMinMapEntryBytes = 4 + kMinRecordBytes;

// Refuses a count of elements that the bytes left in a memory buffer cannot
// hold, before room is made for them. Over any other transport the
// protocol's own limits apply.
void checkCount(TLTProtocol* iprot, uint32_t count, uint64_t minBytesEach) {
    auto* buffer = dynamic_cast<TMemoryBuffer*>(iprot->getTransport().get());
    if (buffer && uint64_t{count} * minBytesEach > buffer->available_read()) {
        throw TProtocolException(TProtocolException::SIZE_LIMIT, "Count exceeds the bytes left");
    }
}

// ---- Wire types.

constexpr TType wireType(TLTKindI32) { return T_I32; }
constexpr TType wireType(TLTKindEnum) { return T_I32; }
constexpr TType wireType(TLTKindI64) { return T_I64; }
constexpr TType wireType(TLTKindDouble) { return T_DOUBLE; }
constexpr TType wireType(TLTKindBool) { return T_BOOL; }
constexpr TType wireType(TLTKindString) { return T_STRING; }
constexpr TType wireType(TLTKindBinary) { return T_STRING; }
template <class R>
constexpr TType wireType(TLTKindStruct<R>) { return T_STRUCT; }
template <class R>
constexpr TType wireType(TLTKindList<R>) { return T_LIST; }
template <class R>
constexpr TType wireType(TLTKindMap<R>) { return T_MAP; }

// Whether a set field goes on the wire: numbers always, objects when present.
template <class T>
bool holdsValue(const T& value) {
    if constexpr (std::is_arithmetic_v<T>) {
        return true;
    } else {
        return static_cast<bool>(value);
    }
}

// ---- Writing values.
//
// The writers take the protocol's type P: TLTProtocol (virtual calls) for
// write(TLTProtocol*), the concrete binary protocol over a memory buffer for
// TLTEncode, where every write is an inline append to the buffer.

template <class P>
uint32_t writeValue(TLTKindI32, P* o, int32_t v) { return o->writeI32(v); }
template <class P>
uint32_t writeValue(TLTKindEnum, P* o, int32_t v) { return o->writeI32(v); }
template <class P>
uint32_t writeValue(TLTKindI64, P* o, int64_t v) { return o->writeI64(v); }
template <class P>
uint32_t writeValue(TLTKindDouble, P* o, double v) { return o->writeDouble(v); }
template <class P>
uint32_t writeValue(TLTKindBool, P* o, bool v) { return o->writeBool(v); }
template <class P>
uint32_t writeValue(TLTKindString, P* o, const std::optional<std::string>& v) {
    return o->writeString(*v);
}
template <class P>
uint32_t writeValue(TLTKindBinary, P* o, const std::optional<platform::Data>& v) {
    return o->writeBinary(std::string(v->begin(), v->end()));
}
template <class R, class P>
uint32_t writeRecord(const R& record, P* o);
template <class R, class P>
uint32_t writeValue(TLTKindStruct<R>, P* o, const std::shared_ptr<R>& v) {
    return writeRecord(*v, o);
}
// A list or map slot without a record is left out (and out of the count).
template <class C>
uint32_t presentCount(const C& items) {
    uint32_t count = 0;
    for (const auto& item : items) {
        if constexpr (requires { item.second; }) {
            count += item.second != nullptr;
        } else {
            count += item != nullptr;
        }
    }
    return count;
}
template <class R, class P>
uint32_t writeValue(TLTKindList<R>, P* o, const std::optional<TLTList<R>>& v) {
    uint32_t xfer = o->writeListBegin(T_STRUCT, presentCount(*v));
    for (const auto& element : *v) {
        if (element) xfer += writeRecord(*element, o);
    }
    return xfer + o->writeListEnd();
}
template <class R, class P>
uint32_t writeValue(TLTKindMap<R>, P* o, const std::optional<TLTMap<R>>& v) {
    uint32_t xfer = o->writeMapBegin(T_STRING, T_STRUCT, presentCount(*v));
    for (const auto& [key, value] : *v) {
        if (!value) continue;
        xfer += o->writeString(key);
        xfer += writeRecord(*value, o);
    }
    return xfer + o->writeMapEnd();
}

// ---- Reading values.
//
// Like the writers, the readers take the protocol's type P: TLTProtocol for
// read(TLTProtocol*), the bounded reader over a memory buffer for TLTDecode.

template <class P>
uint32_t readValue(TLTKindI32, P* i, int32_t& v) { return i->readI32(v); }
template <class P>
uint32_t readValue(TLTKindEnum, P* i, int32_t& v) { return i->readI32(v); }
template <class P>
uint32_t readValue(TLTKindI64, P* i, int64_t& v) { return i->readI64(v); }
template <class P>
uint32_t readValue(TLTKindDouble, P* i, double& v) { return i->readDouble(v); }
template <class P>
uint32_t readValue(TLTKindBool, P* i, bool& v) { return i->readBool(v); }
template <class P>
uint32_t readValue(TLTKindString, P* i, std::optional<std::string>& v) {
    std::string text;
    const uint32_t xfer = i->readString(text);
    v = std::move(text);
    return xfer;
}
template <class P>
uint32_t readValue(TLTKindBinary, P* i, std::optional<platform::Data>& v) {
    std::string bytes;
    const uint32_t xfer = i->readBinary(bytes);
    v = platform::Data(bytes.begin(), bytes.end());
    return xfer;
}
template <class R, class P>
uint32_t readRecord(R& record, P* i);
template <class R, class P>
uint32_t readValue(TLTKindStruct<R>, P* i, std::shared_ptr<R>& v) {
    auto record = std::make_shared<R>();
    const uint32_t xfer = readRecord(*record, i);
    v = std::move(record);
    return xfer;
}
template <class R, class P>
uint32_t readValue(TLTKindList<R>, P* i, std::optional<TLTList<R>>& v) {
    TType elementType;
    uint32_t count = 0;
    uint32_t xfer = i->readListBegin(elementType, count);
    checkCount(i, count, kMinRecordBytes);
    TLTList<R> list;
    list.reserve(count);
    for (uint32_t n = 0; n < count; ++n) {
        auto record = std::make_shared<R>();
        xfer += readRecord(*record, i);
        list.push_back(std::move(record));
    }
    xfer += i->readListEnd();
    v = std::move(list);
    return xfer;
}
template <class R, class P>
uint32_t readValue(TLTKindMap<R>, P* i, std::optional<TLTMap<R>>& v) {
    TType keyType;
    TType valueType;
    uint32_t count = 0;
    uint32_t xfer = i->readMapBegin(keyType, valueType, count);
    checkCount(i, count, kMinMapEntryBytes);
    TLTMap<R> map;
    for (uint32_t n = 0; n < count; ++n) {
        std::string key;
        xfer += i->readString(key);
        auto record = std::make_shared<R>();
        xfer += readRecord(*record, i);
        map.insert_or_assign(std::move(key), std::move(record));
    }
    xfer += i->readMapEnd();
    v = std::move(map);
    return xfer;
}

// ---- The record operations.

template <class R, class P>
uint32_t writeRecord(const R& record, P* o) {
    TOutputRecursionTracker tracker(*o);
    uint32_t xfer = o->writeStructBegin(R::kThriftName);
    record.visitFields([&](auto kind, int16_t id, const char* name, bool, const auto& value, bool isSet) {
        if (!isSet || !holdsValue(value)) return;
        xfer += o->writeFieldBegin(name, wireType(kind), id);
        xfer += writeValue(kind, o, value);
        xfer += o->writeFieldEnd();
    });
    xfer += o->writeFieldStop();
    return xfer + o->writeStructEnd();
}

template <class R, class P>
uint32_t readRecord(R& record, P* i) {
    TInputRecursionTracker tracker(*i);
    std::string name;
    uint32_t xfer = i->readStructBegin(name);
    while (true) {
        TType type;
        int16_t fieldId = 0;
        xfer += i->readFieldBegin(name, type, fieldId);
        if (type == T_STOP) break;
        bool known = false;
        record.visitFields([&](auto kind, int16_t id, const char*, bool, auto& value, bool& isSet) {
            if (known || id != fieldId || type != wireType(kind)) return;
            known = true;
            std::remove_reference_t<decltype(value)> read{};
            xfer += readValue(kind, i, read);
            value = std::move(read);
            isSet = true;
        });
        if (!known) xfer += i->skip(type);
        xfer += i->readFieldEnd();
    }
    return xfer + i->readStructEnd();
}

template <class R>
void validateRecord(const R& record) {
    bool done = false;
    record.visitFields([&](auto, int16_t, const char* name, bool required, const auto&, bool isSet) {
        if (done || !required || isSet) return;
        done = true;
        throw TProtocolException(TProtocolException::INVALID_DATA,
                                 std::string("Required field '") + name + "' is not set.");
    });
}

// ---- The text form.

constexpr const char* kNothing = "(null)";

// Appends a record's text to one string. Elements of a collection are
// indented four spaces a level: every line end at collection level L is
// followed by 4L spaces, the line ends inside texts included. Writing it in
// one pass keeps the work in proportion to the text, at any nesting.
class TextWriter {
public:
    // The writer's own marks, names and numbers: no line ends.
    void mark(std::string_view piece) {
        if (!piece.empty()) std::memcpy(room(piece.size()), piece.data(), piece.size());
    }
    void lineEnd() {
        char* at = room(1 + size_t(level_) * 4);
        *at = '\n';
        std::memset(at + 1, ' ', size_t(level_) * 4);
    }
    // A text of the record, which may hold line ends.
    void text(std::string_view piece) {
        for (size_t end; level_ > 0 && (end = piece.find('\n')) != std::string_view::npos;) {
            mark(piece.substr(0, end));
            lineEnd();
            piece.remove_prefix(end + 1);
        }
        mark(piece);
    }
    template <class F>
    void nested(F&& write) {
        ++level_;
        write();
        --level_;
    }
    std::string take() {
        out_.resize(used_);
        return std::move(out_);
    }

private:
    // The text grows in one buffer, written through a pointer: a record's
    // text is many short pieces.
    char* room(size_t n) {
        if (out_.size() - used_ < n) out_.resize(std::max(out_.size() * 2, used_ + n + 256));
        char* at = out_.data() + used_;
        used_ += n;
        return at;
    }
    std::string out_;
    size_t used_ = 0;
    int level_ = 0;
};

template <class I>
void putInteger(TextWriter& w, I v) {
    char buffer[24];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, v).ptr;
    w.mark(std::string_view(buffer, size_t(end - buffer)));
}

void describeValue(TextWriter& w, TLTKindI32, int32_t v) { putInteger(w, v); }
void describeValue(TextWriter& w, TLTKindEnum, int32_t v) { putInteger(w, v); }
void describeValue(TextWriter& w, TLTKindBool, bool v) { w.mark(v ? "1" : "0"); }
void describeValue(TextWriter& w, TLTKindI64, int64_t v) { putInteger(w, v); }
void describeValue(TextWriter& w, TLTKindDouble, double v) {
    // Room for any double in "%f" (309 digits before the point).
    char buffer[400];
    const int n = std::snprintf(buffer, sizeof buffer, "%f", v);
    w.mark(std::string_view(buffer, n > 0 ? std::min(size_t(n), sizeof buffer - 1) : 0));
}
void describeValue(TextWriter& w, TLTKindString, const std::optional<std::string>& v) {
    w.mark("\"");
    if (v)
        w.text(*v);
    else
        w.mark(kNothing);
    w.mark("\"");
}
// Bytes as the platform prints data, between double quotes as texts are.
void describeValue(TextWriter& w, TLTKindBinary, const std::optional<platform::Data>& v) {
    w.mark("\"");
    w.mark(v ? platform::Value(*v).description() : std::string(kNothing));
    w.mark("\"");
}
template <class R>
void describeRecord(TextWriter& w, const R& record);
template <class R>
void describeValue(TextWriter& w, TLTKindStruct<R>, const std::shared_ptr<R>& v) {
    if (v)
        describeRecord(w, *v);
    else
        w.mark(kNothing);
}
// Collections as the platform prints them: one element per indented line.
template <class R>
void describeValue(TextWriter& w, TLTKindList<R>, const std::optional<TLTList<R>>& v) {
    if (!v) return w.mark(kNothing);
    w.mark("(");
    for (size_t n = 0; n < v->size(); ++n) {
        if (n > 0) w.mark(",");
        w.lineEnd();
        w.mark("    ");
        w.nested([&] { describeValue(w, TLTKindStruct<R>{}, (*v)[n]); });
    }
    w.lineEnd();
    w.mark(")");
}
template <class R>
void describeValue(TextWriter& w, TLTKindMap<R>, const std::optional<TLTMap<R>>& v) {
    if (!v) return w.mark(kNothing);
    w.mark("{");
    w.lineEnd();
    for (const auto& entry : *v) {
        w.mark("    ");
        w.text(entry.first);
        w.mark(" = ");
        w.nested([&] { describeValue(w, TLTKindStruct<R>{}, entry.second); });
        w.mark(";");
        w.lineEnd();
    }
    w.mark("}");
}

template <class R>
void describeRecord(TextWriter& w, const R& record) {
    w.mark(R::kThriftName);
    w.mark("(");
    bool first = true;
    record.visitFields([&](auto kind, int16_t, const char* name, bool, const auto& value, bool) {
        if (!first) w.mark(",");
        first = false;
        w.mark(name);
        w.mark(":");
        describeValue(w, kind, value);
    });
    w.mark(")");
}

template <class R>
std::string describeRecord(const R& record) {
    TextWriter w;
    describeRecord(w, record);
    return w.take();
}

// ---- Keyed coding.

void encodeValue(TLTKindI32, platform::KeyedArchiver& c, int32_t v, const char* key) { c.encodeInt32(v, key); }
void encodeValue(TLTKindEnum, platform::KeyedArchiver& c, int32_t v, const char* key) { c.encodeInteger(v, key); }
void encodeValue(TLTKindI64, platform::KeyedArchiver& c, int64_t v, const char* key) { c.encodeInt64(v, key); }
void encodeValue(TLTKindDouble, platform::KeyedArchiver& c, double v, const char* key) { c.encodeDouble(v, key); }
void encodeValue(TLTKindBool, platform::KeyedArchiver& c, bool v, const char* key) { c.encodeBool(v, key); }
void encodeValue(TLTKindString, platform::KeyedArchiver& c, const std::optional<std::string>& v, const char* key) {
    c.encodeObject(v ? platform::Object(platform::Value(*v)) : platform::Object(), key);
}
void encodeValue(TLTKindBinary, platform::KeyedArchiver& c, const std::optional<platform::Data>& v, const char* key) {
    c.encodeObject(v ? platform::Object(platform::Value(*v)) : platform::Object(), key);
}
template <class R>
void encodeValue(TLTKindStruct<R>, platform::KeyedArchiver& c, const std::shared_ptr<R>& v, const char* key) {
    c.encodeObject(platform::Object(v), key);
}
template <class R>
void encodeValue(TLTKindList<R>, platform::KeyedArchiver& c, const std::optional<TLTList<R>>& v, const char* key) {
    if (!v) return c.encodeObject(platform::Object(), key);
    platform::Object::Array items;
    for (const auto& element : *v) items.emplace_back(element);
    c.encodeObject(platform::Object(std::move(items)), key);
}
template <class R>
void encodeValue(TLTKindMap<R>, platform::KeyedArchiver& c, const std::optional<TLTMap<R>>& v, const char* key) {
    if (!v) return c.encodeObject(platform::Object(), key);
    platform::Object::Dictionary entries;
    for (const auto& [k, element] : *v) entries.emplace(k, platform::Object(element));
    c.encodeObject(platform::Object(std::move(entries)), key);
}

void decodeValue(TLTKindI32, platform::KeyedUnarchiver& c, int32_t& v, const char* key) { v = c.decodeInt32ForKey(key); }
void decodeValue(TLTKindEnum, platform::KeyedUnarchiver& c, int32_t& v, const char* key) {
    v = static_cast<int32_t>(c.decodeIntegerForKey(key));
}
void decodeValue(TLTKindI64, platform::KeyedUnarchiver& c, int64_t& v, const char* key) { v = c.decodeInt64ForKey(key); }
void decodeValue(TLTKindDouble, platform::KeyedUnarchiver& c, double& v, const char* key) { v = c.decodeDoubleForKey(key); }
void decodeValue(TLTKindBool, platform::KeyedUnarchiver& c, bool& v, const char* key) { v = c.decodeBoolForKey(key); }
void decodeValue(TLTKindString, platform::KeyedUnarchiver& c, std::optional<std::string>& v, const char* key) {
    v = c.decodeStringForKey(key);
}
void decodeValue(TLTKindBinary, platform::KeyedUnarchiver& c, std::optional<platform::Data>& v, const char* key) {
    const platform::Object object = c.decodeObjectOfClassesForKey({platform::ArchiveClass::Data}, key);
    v.reset();
    if (const auto* value = object.value(); value && value->asData()) {
        v = *value->asData();
    } else if (!object.isNil()) {
        c.failWithError(platform::Error(platform::kFoundationErrorDomain, 4864));
    }
}
template <class R>
void decodeValue(TLTKindStruct<R>, platform::KeyedUnarchiver& c, std::shared_ptr<R>& v, const char* key) {
    v = c.decodeObjectOfClassForKey<R>(key);
}
template <class R>
void decodeValue(TLTKindList<R>, platform::KeyedUnarchiver& c, std::optional<TLTList<R>>& v, const char* key) {
    const platform::Object object =
        c.decodeObjectOfClassesForKey({platform::ArchiveClass::Array, platform::ClassRegistry::nameOf<R>()}, key);
    v.reset();
    if (const auto* items = object.array()) {
        TLTList<R> list;
        for (const auto& item : *items) {
            auto record = item.as<R>();
            if (!record) return c.failWithError(platform::Error(platform::kFoundationErrorDomain, 4864));
            list.push_back(std::move(record));
        }
        v = std::move(list);
    } else if (const auto* value = object.value(); value && value->asArray() && value->asArray()->empty()) {
        v = TLTList<R>();
    } else if (!object.isNil()) {
        c.failWithError(platform::Error(platform::kFoundationErrorDomain, 4864));
    }
}
template <class R>
void decodeValue(TLTKindMap<R>, platform::KeyedUnarchiver& c, std::optional<TLTMap<R>>& v, const char* key) {
    const platform::Object object = c.decodeObjectOfClassesForKey(
        {platform::ArchiveClass::Dictionary, platform::ArchiveClass::String, platform::ClassRegistry::nameOf<R>()},
        key);
    v.reset();
    if (const auto* entries = object.dictionary()) {
        TLTMap<R> map;
        // A plain loop variable rather than a structured binding: GCC takes a
        // binding's name inside a template for a dependent one and refuses
        // the call of the member template below.
        for (const auto& entry : *entries) {
            auto record = entry.second.as<R>();
            if (!record) return c.failWithError(platform::Error(platform::kFoundationErrorDomain, 4864));
            map.emplace(entry.first, std::move(record));
        }
        v = std::move(map);
    } else if (const auto* value = object.value(); value && value->asDictionary() && value->asDictionary()->empty()) {
        v = TLTMap<R>();
    } else if (!object.isNil()) {
        c.failWithError(platform::Error(platform::kFoundationErrorDomain, 4864));
    }
}

template <class R>
void encodeRecord(const R& record, platform::KeyedArchiver& coder) {
    record.visitFields([&](auto kind, int16_t, const char* name, bool, const auto& value, bool isSet) {
        if (isSet) encodeValue(kind, coder, value, name);
    });
}

template <class R>
std::shared_ptr<R> decodeRecord(platform::KeyedUnarchiver& coder) {
    auto record = std::make_shared<R>();
    record->visitFields([&](auto kind, int16_t, const char* name, bool, auto& value, bool& isSet) {
        if (coder.error() || !coder.containsValueForKey(name)) return;
        decodeValue(kind, coder, value, name);
        isSet = true;
    });
    return coder.error() ? nullptr : record;
}

}  // namespace

// Outside the unnamed namespace: TLTMemoryReader holds one.
namespace tltdetail {

// ---- Decoding with limits taken from the input.

// The binary protocol over a memory buffer of one input. A text longer than
// the bytes left is refused before room is made for it; a list, set or map
// count above the bytes left (one byte an element at least) likewise, also
// when the value is only skipped, and the records check their own counts
// against their smallest element (checkCount). Type codes that are no type
// code are refused. The size limits of the base protocol and the nesting
// limit of the configuration come from the input's length (TLTDecode).
class BoundedReadProtocol final : public TBinaryProtocolT<TMemoryBuffer> {
    using Base = TBinaryProtocolT<TMemoryBuffer>;

public:
    BoundedReadProtocol(std::shared_ptr<TMemoryBuffer> buffer, int32_t limit)
        : Base(buffer, limit, limit, false, true), buffer_(std::move(buffer)) {}

    // The checked reads, called directly by the record readers (TLTDecode's
    // road) and through the virtual interface by everything else: they hide
    // the base protocol's reads of the same names.
    uint32_t readString(std::string& str) {
        checkLength();
        return Base::readString(str);
    }
    uint32_t readBinary(std::string& str) {
        checkLength();
        return Base::readBinary(str);
    }
    // The framing is read here rather than by the base protocol, which casts
    // any byte to a type code: a byte that is no type code is refused.
    uint32_t readFieldBegin(std::string& name, TType& fieldType, int16_t& fieldId) {
        (void)name;
        uint32_t xfer = readType(fieldType);
        if (fieldType == T_STOP) {
            fieldId = 0;
            return xfer;
        }
        return xfer + readI16(fieldId);
    }
    uint32_t readListBegin(TType& elementType, uint32_t& size) {
        const uint32_t xfer = readType(elementType);
        return xfer + readSize(size);
    }
    uint32_t readSetBegin(TType& elementType, uint32_t& size) { return readListBegin(elementType, size); }
    uint32_t readMapBegin(TType& keyType, TType& valueType, uint32_t& size) {
        uint32_t xfer = readType(keyType);
        xfer += readType(valueType);
        return xfer + readSize(size);
    }
    // Skipping goes through the checked reads above.
    uint32_t skip(TType type) { return apache::thrift::protocol::skip(*this, type); }

    uint32_t readString_virt(std::string& str) override { return readString(str); }
    uint32_t readBinary_virt(std::string& str) override { return readBinary(str); }
    uint32_t readFieldBegin_virt(std::string& name, TType& fieldType, int16_t& fieldId) override {
        return readFieldBegin(name, fieldType, fieldId);
    }
    uint32_t readListBegin_virt(TType& elementType, uint32_t& size) override {
        return readListBegin(elementType, size);
    }
    uint32_t readSetBegin_virt(TType& elementType, uint32_t& size) override { return readSetBegin(elementType, size); }
    uint32_t readMapBegin_virt(TType& keyType, TType& valueType, uint32_t& size) override {
        return readMapBegin(keyType, valueType, size);
    }
    uint32_t skip_virt(TType type) override { return skip(type); }

    // The bytes left to read.
    uint32_t bytesLeft() const { return buffer_->available_read(); }

private:
    uint32_t readType(TType& type) {
        int8_t code = 0;
        const uint32_t xfer = readByte(code);
        switch (code) {
            case T_STOP: case apache::thrift::protocol::T_VOID: case T_BOOL: case apache::thrift::protocol::T_BYTE:
            case T_DOUBLE: case apache::thrift::protocol::T_I16: case T_I32: case apache::thrift::protocol::T_U64:
            case T_I64: case T_STRING: case T_STRUCT: case T_MAP: case apache::thrift::protocol::T_SET: case T_LIST:
            case apache::thrift::protocol::T_UTF8: case apache::thrift::protocol::T_UTF16:
                type = static_cast<TType>(code);
                return xfer;
            default:
                throw TProtocolException(TProtocolException::INVALID_DATA, "Unknown type code");
        }
    }
    // A list, set or map count: not negative, within the container limit and
    // at most one element per byte left.
    uint32_t readSize(uint32_t& size) {
        int32_t count = 0;
        const uint32_t xfer = readI32(count);
        if (count < 0) throw TProtocolException(TProtocolException::NEGATIVE_SIZE);
        if (container_limit_ && count > container_limit_) throw TProtocolException(TProtocolException::SIZE_LIMIT);
        size = static_cast<uint32_t>(count);
        if (size > bytesLeft()) throw TProtocolException(TProtocolException::SIZE_LIMIT, "Count exceeds the bytes left");
        return xfer;
    }
    // The length prefix ahead, looked at without taking it.
    void checkLength() {
        uint8_t ahead[4];
        uint32_t want = sizeof ahead;
        if (buffer_->available_read() < want) return;  // the read itself fails
        const uint8_t* bytes = buffer_->borrow(ahead, &want);
        if (!bytes) return;
        const uint32_t length = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
        if (length <= 0x7fffffffu && length > buffer_->available_read() - sizeof ahead) {
            throw TProtocolException(TProtocolException::SIZE_LIMIT, "Text longer than the bytes left");
        }
    }

    std::shared_ptr<TMemoryBuffer> buffer_;
};

// The count check of the bounded reader, without looking up its transport.
void checkCount(BoundedReadProtocol* iprot, uint32_t count, uint64_t minBytesEach) {
    if (uint64_t{count} * minBytesEach > iprot->bytesLeft()) {
        throw TProtocolException(TProtocolException::SIZE_LIMIT, "Count exceeds the bytes left");
    }
}

}  // namespace tltdetail

namespace {

using tltdetail::BoundedReadProtocol;

constexpr int kMaxNesting = 64;

void logRecordException(const std::exception& e) {
    const char* kind = dynamic_cast<const TProtocolException*>(&e) ? "TProtocolException"
                       : dynamic_cast<const apache::thrift::transport::TTransportException*>(&e)
                           ? "TTransportException"
                           : "std::exception";
    TLANLogLine("Exception occurred: %@, %@", std::string(e.what()), std::string(kind));
}

}  // namespace

class TLTMemoryWriter {
public:
    TLTMemoryWriter() : buffer(std::make_shared<TMemoryBuffer>()), protocol(buffer) {}

    // A buffer that grew past this is let go after the encoding, so that one
    // large envelope does not keep its memory for the thread's life.
    static constexpr uint32_t kKeptBufferBytes = 256 * 1024;

    std::shared_ptr<TMemoryBuffer> buffer;
    TBinaryProtocolT<TMemoryBuffer> protocol;
};

namespace {

// Encodes into the calling thread's buffer, kept between calls, and copies
// the bytes out; whether the encoding ran to its end (an exception is logged
// and reported in the error, the bytes before it kept).
bool encodeInto(const TLTBase& record, platform::Data& out, platform::Error* error) {
    thread_local TLTMemoryWriter writer;
    writer.buffer->resetBuffer();
    bool whole = true;
    try {
        record.write(writer);
    } catch (const std::exception& e) {
        logRecordException(e);
        whole = false;
        if (error) {
            *error = platform::Error(kTLTErrorDomain, 2,
                                     {{platform::kLocalizedDescriptionKey, platform::Value(std::string(e.what()))}});
        }
    }
    uint8_t* bytes = nullptr;
    uint32_t length = 0;
    writer.buffer->getBuffer(&bytes, &length);
    out.assign(bytes, bytes + length);
    if (writer.buffer->getBufferSize() > TLTMemoryWriter::kKeptBufferBytes) {
        writer.buffer->resetBuffer(TMemoryBuffer::defaultSize);
    }
    return whole;
}

}  // namespace

class TLTMemoryReader {
public:
    TLTMemoryReader(std::shared_ptr<TMemoryBuffer> buffer, int32_t limit) : protocol(std::move(buffer), limit) {}

    BoundedReadProtocol protocol;
};

platform::Data TLTEncode(const TLTBase& record) {
    platform::Data out;
    encodeInto(record, out, nullptr);
    return out;
}

std::optional<platform::Data> TLTEncodeWhole(const TLTBase& record, platform::Error* error) {
    platform::Data out;
    if (!encodeInto(record, out, error)) return std::nullopt;
    return out;
}

bool TLTDecode(TLTBase& record, const platform::Data& bytes, platform::Error* error) {
    try {
        if (bytes.size() > 0x7fffffffu) {
            throw TProtocolException(TProtocolException::SIZE_LIMIT, "Input too long");
        }
        const auto length = static_cast<int32_t>(bytes.size());
        auto configuration = std::make_shared<TConfiguration>(length, length, std::clamp(length, 1, kMaxNesting));
        // An empty input still gets a real address: the buffer does arithmetic on it.
        static uint8_t nothing = 0;
        uint8_t* start = bytes.empty() ? &nothing : const_cast<uint8_t*>(bytes.data());
        auto buffer = std::make_shared<TMemoryBuffer>(start, static_cast<uint32_t>(length),
                                                      TMemoryBuffer::OBSERVE, configuration);
        TLTMemoryReader reader(buffer, std::max(length, 1));
        record.read(reader);
        return true;
    } catch (const std::exception& e) {
        logRecordException(e);
        if (error) {
            *error = platform::Error(kTLTErrorDomain, 1,
                                     {{platform::kLocalizedDescriptionKey, platform::Value(std::string(e.what()))}});
        }
        return false;
    }
}

#define TLT_DEFINE_RECORD(Cls)                                                                       \
    uint32_t Cls::read(TLTProtocol* iprot) { return readRecord(*this, iprot); }                      \
    uint32_t Cls::read(TLTMemoryReader& reader) { return readRecord(*this, &reader.protocol); }       \
    uint32_t Cls::write(TLTProtocol* oprot) const { return writeRecord(*this, oprot); }              \
    uint32_t Cls::write(TLTMemoryWriter& writer) const { return writeRecord(*this, &writer.protocol); } \
    void Cls::validate() const { validateRecord(*this); }                                            \
    std::string Cls::description() const { return describeRecord(*this); }                           \
    void Cls::encodeWithCoder(platform::KeyedArchiver& coder) const { encodeRecord(*this, coder); }  \
    std::shared_ptr<Cls> Cls::createWithCoder(platform::KeyedUnarchiver& coder) {                    \
        return decodeRecord<Cls>(coder);                                                             \
    }                                                                                                \
    [[maybe_unused]] const bool Cls##Registered = platform::ClassRegistry::registerClass<Cls>(#Cls);

TLT_DEFINE_RECORD(TLTLatent)
TLT_DEFINE_RECORD(TLTControlPolicy)
TLT_DEFINE_RECORD(TLTImprintValue)
TLT_DEFINE_RECORD(TLTImprint)
TLT_DEFINE_RECORD(TLTResponse)
TLT_DEFINE_RECORD(TLTAppInfo)
TLT_DEFINE_RECORD(TLTResolution)
TLT_DEFINE_RECORD(TLTDeviceInfo)
TLT_DEFINE_RECORD(TLTMiscInfo)
TLT_DEFINE_RECORD(TLTClientStats)
TLT_DEFINE_RECORD(TLTActiveUser)
TLT_DEFINE_RECORD(TLTActivateMsg)
TLT_DEFINE_RECORD(TLTIdSnapshot)
TLT_DEFINE_RECORD(TLTIdJournal)
TLT_DEFINE_RECORD(TLTIdTracking)
TLT_DEFINE_RECORD(TLTPage)
TLT_DEFINE_RECORD(TLTLocation)
TLT_DEFINE_RECORD(TLTTraffic)
TLT_DEFINE_RECORD(TLTSession)
TLT_DEFINE_RECORD(TLTPropertyValue)
TLT_DEFINE_RECORD(TLTEvent)
TLT_DEFINE_RECORD(TLTError)
TLT_DEFINE_RECORD(TLTInstantMsg)
TLT_DEFINE_RECORD(TLTUALogEntry)
TLT_DEFINE_RECORD(TLEnvelope)
#undef TLT_DEFINE_RECORD

}  // namespace analytics
