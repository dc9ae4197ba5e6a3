// The Finch JSON codec's arrays and dictionaries. The decoder makes them in
// one step from the values it has collected; nobody else can make one
// (allocWithZone raises). One class serves the immutable and the mutable
// result: a mutation counter of 0 marks an immutable collection, which
// raises on every change; a mutable one counts its changes (skipping 0), so a
// walk can tell that the collection changed under it.
//
// The array keeps its elements in one block that grows 16 entries at a time.
// The dictionary is a hash table with open addressing and linear probing,
// its capacity taken from a fixed table of sizes so that it stays at most
// about 75 % full; keys are codec values (text for every parsed dictionary),
// found by the platform's hash and equality.
//
// Misuse raises FNSDKJCException with the platform's texts; the collection
// is unchanged when a check fails. Not locked: several threads may read a
// collection while nobody changes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "FinchSDK/FNSDKJSONCodec/FNSDKJCValue.h"
#include "platform/core/Value.h"

namespace finch {

// A range of indexes.
struct FNSDKJCRange {
    size_t location = 0;
    size_t length = 0;
};

// The state of a fast enumeration: `state` is 0 before the first call; each
// call points `itemsPtr` at up to the buffer's length of elements (or keys),
// and `mutationsPtr` at the collection's mutation counter, which the walker
// compares between batches.
struct FNSDKJCFastEnumerationState {
    unsigned long state = 0;
    const FNSDKJCValue* const* itemsPtr = nullptr;
    const unsigned long* mutationsPtr = nullptr;
    unsigned long extra[5] = {};
};

class FNSDKJCArray : public std::enable_shared_from_this<FNSDKJCArray> {
public:
    FNSDKJCArray(const FNSDKJCArray&) = delete;
    FNSDKJCArray& operator=(const FNSDKJCArray&) = delete;
    ~FNSDKJCArray();

    // Public allocation is refused: raises InvalidArgument "*** - [FNSDKJCArray
    // allocWithZone:]: The FNSDKJCArray class is private to FNSDKJSONCodec and
    // should not be used in this fashion.".
    [[noreturn]] static std::shared_ptr<FNSDKJCArray> allocWithZone();

    size_t count() const { return count_; }
    // Raises Range "*** -[FNSDKJCArray objectAtIndex:]: index (i) beyond bounds (n)".
    const FNSDKJCValue& objectAtIndex(size_t index) const;
    // Copies the elements of `range` to `objects`. A null `objects` with a
    // range ending above 0, and a range beyond the count, raise Range.
    void getObjects(FNSDKJCValue* objects, FNSDKJCRange range) const;
    // Fast enumeration (see FNSDKJCFastEnumerationState); answers how many
    // elements this call yields, 0 at the end.
    size_t countByEnumeratingWithState(FNSDKJCFastEnumerationState* state, const FNSDKJCValue** buffer,
                                       size_t len) const;

    // Changes; an immutable array raises InternalInconsistency
    // "*** -[FNSDKJCArray <selector>]: mutating method sent to immutable object".
    // A nil object raises InvalidArgument "... attempt to insert nil"; an
    // index out of range raises Range.
    void insertObject(const std::optional<FNSDKJCValue>& object, size_t index);
    void removeObjectAtIndex(size_t index);
    void replaceObjectAtIndex(size_t index, const std::optional<FNSDKJCValue>& object);
    // The platform's derived operations, through the primitives above.
    void addObject(const std::optional<FNSDKJCValue>& object) { insertObject(object, count_); }
    void removeLastObject();

    // copy: an immutable array is itself; a mutable one gives a new platform
    // (immutable) array of its elements. mutableCopy: always a new platform
    // mutable array (never an FNSDKJCArray).
    FNSDKJCValue copy() const;
    platform::Value mutableCopy() const;

    bool isMutable() const { return mutations_ != 0; }
    unsigned long mutations() const { return mutations_; }
    size_t capacity() const { return capacity_; }

    // Range-for over the elements; a change during the walk raises Mutation.
    class const_iterator;
    const_iterator begin() const;
    const_iterator end() const;

private:
    friend std::shared_ptr<FNSDKJCArray> FNSDKJCArrayCreate(FNSDKJCValue* objects, size_t count,
                                                            bool mutableCollection);
    struct Token {};

public:
    explicit FNSDKJCArray(Token) {}

private:
    [[noreturn]] void raiseImmutable(const char* selector) const;
    void bumpMutations();

    std::vector<FNSDKJCValue> objects_;  // count_ live elements; storage for capacity_
    size_t count_ = 0;
    size_t capacity_ = 0;
    unsigned long mutations_ = 0;
};

// One slot of a dictionary's table; free when it holds no key (its key hash
// and object are then cleared). A free slot is all zero bytes and owns
// nothing.
struct FNSDKJCHashTableEntry {
    size_t keyHash = 0;
    FNSDKJCValue key{FNSDKJCValue::Tag::Absent};
    FNSDKJCValue object{FNSDKJCValue::Tag::Absent};
    bool isFree() const { return key.isAbsent(); }
};

class FNSDKJCDictionaryEnumerator;

class FNSDKJCDictionary : public std::enable_shared_from_this<FNSDKJCDictionary> {
public:
    FNSDKJCDictionary(const FNSDKJCDictionary&) = delete;
    FNSDKJCDictionary& operator=(const FNSDKJCDictionary&) = delete;
    ~FNSDKJCDictionary();

    // Refused like the array's.
    [[noreturn]] static std::shared_ptr<FNSDKJCDictionary> allocWithZone();

    size_t count() const { return count_; }
    // The object for `key`, or nullptr (also for a nil key). The pointer
    // stays valid until the dictionary next changes.
    const FNSDKJCValue* objectForKey(const std::optional<FNSDKJCValue>& key) const;
    const FNSDKJCValue* objectForKey(std::string_view key) const;
    // Writes each entry's key and object, in slot order, to the arrays given
    // (either may be nullptr; each must hold count() values).
    void getObjects(FNSDKJCValue* objects, FNSDKJCValue* keys) const;
    std::shared_ptr<FNSDKJCDictionaryEnumerator> keyEnumerator() const;
    // Fast enumeration of the keys in slot order.
    size_t countByEnumeratingWithState(FNSDKJCFastEnumerationState* state, const FNSDKJCValue** buffer,
                                       size_t len) const;

    // Changes; an immutable dictionary raises InternalInconsistency. A nil
    // key or object raises InvalidArgument. The key is copied; an equal key
    // already there is replaced, key object included.
    void setObject(const std::optional<FNSDKJCValue>& object, const std::optional<FNSDKJCValue>& key);
    void removeObjectForKey(const std::optional<FNSDKJCValue>& key);

    // As the array's.
    FNSDKJCValue copy() const;
    platform::Value mutableCopy() const;

    bool isMutable() const { return mutations_ != 0; }
    unsigned long mutations() const { return mutations_; }
    size_t capacity() const { return capacity_; }
    // The table, slot by slot (for walking it in slot order).
    const FNSDKJCHashTableEntry* entries() const { return entry_.data(); }

private:
    friend std::shared_ptr<FNSDKJCDictionary> FNSDKJCDictionaryCreate(FNSDKJCValue* keys, const size_t* keyHashes,
                                                                      FNSDKJCValue* objects, size_t count,
                                                                      bool mutableCollection);
    struct Token {};

public:
    explicit FNSDKJCDictionary(Token) {}

private:
    [[noreturn]] void raiseImmutable(const char* selector) const;
    const FNSDKJCHashTableEntry* entryForKey(const FNSDKJCValue& key, size_t hash) const;
    // Takes the key and object over (both are left null).
    void addObject(size_t keyHash, FNSDKJCValue&& key, FNSDKJCValue&& object);
    void removeEntry(FNSDKJCHashTableEntry* entry);
    void resizeIfNecessary();

    size_t count_ = 0;
    size_t capacity_ = 0;
    unsigned long mutations_ = 0;
    std::vector<FNSDKJCHashTableEntry> entry_;
};

// Walks a dictionary's keys in slot order.
class FNSDKJCDictionaryEnumerator {
public:
    // A nil dictionary fails the consistency check (InternalInconsistency
    // "Invalid parameter not satisfying: ...").
    explicit FNSDKJCDictionaryEnumerator(std::shared_ptr<const FNSDKJCDictionary> dictionary);
    // The next key, or none after the last.
    std::optional<FNSDKJCValue> nextObject();
    // The keys nextObject would still yield.
    std::vector<FNSDKJCValue> allObjects();

private:
    std::shared_ptr<const FNSDKJCDictionary> collection_;
    size_t nextObject_ = 0;
};

// The smallest capacity of the table of sizes that is at least
// floor(count * 1.33); SIZE_MAX when that is beyond the table's last size
// (472907251, about 355 million entries): no table is made that large.
size_t FNSDKJCDictionaryCapacityForCount(size_t count);

// Creation, for the decoder: the collection takes the values over (they are
// moved out of the given arrays). Parsed arrays start with capacity `count`,
// dictionaries with the capacity for `count`, the pairs added in order (a
// later equal key replaces an earlier one). `keyHashes` holds each key's
// hash() (nullptr: computed here). nullptr when memory runs out (the values
// are then left where they were).
std::shared_ptr<FNSDKJCArray> FNSDKJCArrayCreate(FNSDKJCValue* objects, size_t count, bool mutableCollection);
std::shared_ptr<FNSDKJCDictionary> FNSDKJCDictionaryCreate(FNSDKJCValue* keys, const size_t* keyHashes,
                                                           FNSDKJCValue* objects, size_t count,
                                                           bool mutableCollection);

// Calls `f` with each element of an array, or each key of a dictionary, as
// the platform's fast enumeration does (16 at a time); a change to the
// collection during the walk raises Mutation "*** Collection <...> was
// mutated while being enumerated.".
template <class Collection, class F>
void FNSDKJCForEach(const Collection& collection, F&& f);

// Raise Mutation "*** Collection <class name> was mutated while being
// enumerated." for a collection changed during a walk.
[[noreturn]] void FNSDKJCRaiseMutation(const FNSDKJCArray& array);
[[noreturn]] void FNSDKJCRaiseMutation(const FNSDKJCDictionary& dictionary);

// Walks the elements in order. The array's mutation counter is taken when
// the walk begins; reading an element after the array has changed raises
// Mutation (as the platform's fast enumeration checks before each element).
class FNSDKJCArray::const_iterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = FNSDKJCValue;
    using difference_type = std::ptrdiff_t;
    using pointer = const FNSDKJCValue*;
    using reference = const FNSDKJCValue&;

    const_iterator() = default;

    reference operator*() const {
        if (array_->mutations_ != mutations_) FNSDKJCRaiseMutation(*array_);
        return array_->objects_[index_];
    }
    pointer operator->() const { return &**this; }
    const_iterator& operator++() {
        ++index_;
        return *this;
    }
    const_iterator operator++(int) {
        const_iterator before = *this;
        ++index_;
        return before;
    }
    bool operator==(const const_iterator& other) const { return index_ == other.index_; }

private:
    friend class FNSDKJCArray;
    const_iterator(const FNSDKJCArray* array, size_t index)
        : array_(array), index_(index), mutations_(array->mutations_) {}

    const FNSDKJCArray* array_ = nullptr;
    size_t index_ = 0;
    unsigned long mutations_ = 0;
};

inline FNSDKJCArray::const_iterator FNSDKJCArray::begin() const { return const_iterator(this, 0); }
inline FNSDKJCArray::const_iterator FNSDKJCArray::end() const { return const_iterator(this, count_); }

template <class Collection, class F>
void FNSDKJCForEach(const Collection& collection, F&& f) {
    FNSDKJCFastEnumerationState state;
    const FNSDKJCValue* buffer[16];
    size_t n = collection.countByEnumeratingWithState(&state, buffer, 16);
    if (n == 0) return;
    const unsigned long mutations = *state.mutationsPtr;
    do {
        for (size_t i = 0; i < n; ++i) {
            if (*state.mutationsPtr != mutations) FNSDKJCRaiseMutation(collection);
            // A copy: `f` may change the collection, which would move the slot.
            const FNSDKJCValue item = *state.itemsPtr[i];
            f(item);
        }
        n = collection.countByEnumeratingWithState(&state, buffer, 16);
    } while (n != 0);
}

}  // namespace finch
