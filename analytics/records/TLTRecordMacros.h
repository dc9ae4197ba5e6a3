// How the record classes of TLTRecords.h are spelled out from their field
// lists. A field list is a macro FIELDS(X) calling X(id, name, Name, KIND,
// Record, required) once per wire field in id order; KIND is I32, ENUM (an
// i32 on the wire, a plain integer in keyed coding), I64, DOUBLE, BOOL,
// STRING, BINARY (bytes, std::optional<platform::Data>, written with the
// string type of the wire), STRUCT, LIST or MAP (the last three of the record
// class Record, lists and maps holding records, maps keyed by text). Name is
// the wire name with its first letter in upper case, for the setter and the
// unset operation.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Data.h"

namespace analytics {

// The kinds of fields, as tags that the generic coders dispatch on.
struct TLTKindI32 {};
struct TLTKindEnum {};
struct TLTKindI64 {};
struct TLTKindDouble {};
struct TLTKindBool {};
struct TLTKindString {};
struct TLTKindBinary {};
template <class R>
struct TLTKindStruct {};
template <class R>
struct TLTKindList {};
template <class R>
struct TLTKindMap {};

template <class R>
using TLTList = std::vector<std::shared_ptr<R>>;
template <class R>
using TLTMap = std::map<std::string, std::shared_ptr<R>>;

}  // namespace analytics

#define TLT_TYPE_I32(R) int32_t
#define TLT_TYPE_ENUM(R) int32_t
#define TLT_TYPE_I64(R) int64_t
#define TLT_TYPE_DOUBLE(R) double
#define TLT_TYPE_BOOL(R) bool
#define TLT_TYPE_STRING(R) std::optional<std::string>
#define TLT_TYPE_BINARY(R) std::optional<::platform::Data>
#define TLT_TYPE_STRUCT(R) std::shared_ptr<R>
#define TLT_TYPE_LIST(R) std::optional<::analytics::TLTList<R>>
#define TLT_TYPE_MAP(R) std::optional<::analytics::TLTMap<R>>

#define TLT_KIND_I32(R) ::analytics::TLTKindI32
#define TLT_KIND_ENUM(R) ::analytics::TLTKindEnum
#define TLT_KIND_I64(R) ::analytics::TLTKindI64
#define TLT_KIND_DOUBLE(R) ::analytics::TLTKindDouble
#define TLT_KIND_BOOL(R) ::analytics::TLTKindBool
#define TLT_KIND_STRING(R) ::analytics::TLTKindString
#define TLT_KIND_BINARY(R) ::analytics::TLTKindBinary
#define TLT_KIND_STRUCT(R) ::analytics::TLTKindStruct<R>
#define TLT_KIND_LIST(R) ::analytics::TLTKindList<R>
#define TLT_KIND_MAP(R) ::analytics::TLTKindMap<R>

// Unsetting empties an object value and keeps a number as it was.
#define TLT_UNSET_VALUE_I32(member)
#define TLT_UNSET_VALUE_ENUM(member)
#define TLT_UNSET_VALUE_I64(member)
#define TLT_UNSET_VALUE_DOUBLE(member)
#define TLT_UNSET_VALUE_BOOL(member)
#define TLT_UNSET_VALUE_STRING(member) member.reset();
#define TLT_UNSET_VALUE_BINARY(member) member.reset();
#define TLT_UNSET_VALUE_STRUCT(member) member.reset();
#define TLT_UNSET_VALUE_LIST(member) member.reset();
#define TLT_UNSET_VALUE_MAP(member) member.reset();

#define TLT_FIELD_ACCESSORS(id, name, Name, KIND, R, required)          \
public:                                                                 \
    const TLT_TYPE_##KIND(R) & name() const { return name##_; }         \
    void set##Name(TLT_TYPE_##KIND(R) value) {                          \
        name##_ = std::move(value);                                     \
        name##IsSet_ = true;                                            \
    }                                                                   \
    bool name##IsSet() const { return name##IsSet_; }                   \
    void unset##Name() {                                                \
        TLT_UNSET_VALUE_##KIND(name##_) name##IsSet_ = false;           \
    }                                                                   \
                                                                        \
private:                                                                \
    TLT_TYPE_##KIND(R) name##_{};                                       \
    bool name##IsSet_ = false;

#define TLT_FIELD_PARAMETER(id, name, Name, KIND, R, required) , TLT_TYPE_##KIND(R) name
#define TLT_FIELD_INIT(id, name, Name, KIND, R, required) \
    name##_ = std::move(name);                            \
    name##IsSet_ = true;
#define TLT_FIELD_VISIT(id, name, Name, KIND, R, required) \
    visitor(TLT_KIND_##KIND(R){}, int16_t{id}, #name, required, name##_, name##IsSet_);
#define TLT_FIELD_COUNT(id, name, Name, KIND, R, required) +1

// One record class: Cls for the Thrift struct StructName with the fields of
// the list FIELDS. Its coding operations are defined in TLTRecords.cpp
// (TLT_DEFINE_RECORD).
#define TLT_RECORD(Cls, StructName, FIELDS)                                                  \
    class Cls final : public ::analytics::TLTBase {                                          \
    public:                                                                                  \
        static constexpr const char* kThriftName = StructName;                               \
        static constexpr int kFieldCount = 0 FIELDS(TLT_FIELD_COUNT);                        \
        Cls() = default;                                                                     \
        explicit Cls(::analytics::TLTAllFields FIELDS(TLT_FIELD_PARAMETER)) {                \
            FIELDS(TLT_FIELD_INIT)                                                           \
        }                                                                                    \
        FIELDS(TLT_FIELD_ACCESSORS)                                                          \
    public:                                                                                  \
        uint32_t read(::analytics::TLTProtocol* iprot) override;                             \
        uint32_t read(::analytics::TLTMemoryReader& reader) override;                        \
        uint32_t write(::analytics::TLTProtocol* oprot) const override;                      \
        uint32_t write(::analytics::TLTMemoryWriter& writer) const override;                 \
        void validate() const override;                                                      \
        std::string description() const override;                                            \
        const char* thriftName() const override { return kThriftName; }                      \
        void encodeWithCoder(::platform::KeyedArchiver& coder) const override;               \
        static std::shared_ptr<Cls> createWithCoder(::platform::KeyedUnarchiver& coder);     \
        static bool supportsSecureCoding() { return true; }                                  \
        /* Calls visitor(kind, id, name, required, value, isSet) per field in id order. */   \
        template <class Visitor>                                                             \
        void visitFields(Visitor&& visitor) {                                                \
            FIELDS(TLT_FIELD_VISIT)                                                          \
        }                                                                                    \
        template <class Visitor>                                                             \
        void visitFields(Visitor&& visitor) const {                                          \
            FIELDS(TLT_FIELD_VISIT)                                                          \
        }                                                                                    \
    };
