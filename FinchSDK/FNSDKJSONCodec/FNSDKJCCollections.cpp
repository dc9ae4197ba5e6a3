/*
 * Builds and runs the codec's array and its hash dictionary, each mutable or immutable from
 * creation on. The create functions move the caller's values in; the mutating methods refuse an
 * immutable collection, check their arguments, change the storage and count the change.
 * Enumeration hands out the address of that count, so a caller can notice a change between two
 * batches. The dictionary keeps its entries in one table with linear probing: lookups stop at the
 * first free slot, so removal places the rest of the chain again, and setObject makes room before
 * it adds.
 */
#include "FinchSDK/FNSDKJSONCodec/FNSDKJCCollections.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <iterator>
#include <new>
#include <stdexcept>
#include <utility>

#include "FinchSDK/FNSDKJSONCodec/FNSDKJCException.h"
#include "FinchSDK/FNSDKJSONCodec/internal/FNSDKJCCommon.h"

namespace finch {

namespace {

using Name = FNSDKJCException::Name;

constexpr const char* kArrayClass = "FNSDKJCArray";
constexpr const char* kDictionaryClass = "FNSDKJCDictionary";

// The capacities a dictionary's table may have.
constexpr size_t kCapacities[] = {
    0,        3,        7,        13,        23,        41,        71,        127,       191,       251,
    383,      631,      1087,     1723,      2803,      4523,      7351,      11959,     19447,     31231,
    50683,    81919,    132607,   214519,    346607,    561109,    907759,    1468927,   2376191,   3845119,
    6221311,  10066421, 16287743, 26354171,  42641881,  68996069,  111638519, 180634607, 292272623, 472907251,
};

// An array grows by this many entries at a time.
constexpr size_t kArrayGrowth = 16;

__attribute__((format(printf, 1, 2))) std::string format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list copy;
    // The measuring call uses up its argument list, so it gets a copy and args stays whole for the
    // writing call.
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string text(n > 0 ? size_t(n) : 0, '\0');
    // The size passed includes the terminating NUL, which lands on the string's own terminator:
    // for a text of 3 characters n is 3 and the size 4.
    if (n > 0) std::vsnprintf(text.data(), text.size() + 1, fmt, args);
    va_end(args);
    return text;
}

[[noreturn]] void raise(Name name, std::string reason) { throw FNSDKJCException(name, reason); }

// The internal consistency check: InternalInconsistency with the condition's text.
#define FNSDKJC_CHECK(condition)                                                                  \
    do {                                                                                          \
        if (!(condition)) {                                                                       \
            raise(Name::InternalInconsistency, "Invalid parameter not satisfying: " #condition); \
        }                                                                                         \
    } while (0)

[[noreturn]] void raisePrivateAllocation(const char* className) {
    raise(Name::InvalidArgument,
          format("*** - [%s allocWithZone:]: The %s class is private to FNSDKJSONCodec and should not be used in "
                 "this fashion.",
                 className, className));
}

// The bounds are printed as passed. insertObject passes count_ + 1 because it also accepts the
// end, so inserting at 5 into three entries reports index (5) beyond bounds (4).
[[noreturn]] void raiseBeyondBounds(const char* className, const char* selector, size_t index, size_t bounds) {
    raise(Name::Range, format("*** -[%s %s]: index (%zu) beyond bounds (%zu)", className, selector, index, bounds));
}

// Counts one change; 0 is kept for immutable collections.
void countMutation(unsigned long& mutations) {
    // After its largest value the counter wraps to 0, which would mark a mutable collection as
    // immutable, so it goes on from 1.
    if (++mutations == 0) mutations = 1;
}

// The key a dictionary stores: a text is copied (whoever handed it in may
// still change its bytes through a pointer of its own), a collection taken
// as its copy; numbers, null and platform values are values already.
FNSDKJCValue copiedKey(const FNSDKJCValue& key) {
    // An entry keeps the hash its key had when stored. A key whose bytes changed afterwards would
    // no longer agree with it, and lookups would miss the entry.
    if (const std::string* text = key.asString()) return FNSDKJCValue::string(*text);
    if (const auto* array = key.asArray()) return (*array)->copy();
    if (const auto* dictionary = key.asDictionary()) return (*dictionary)->copy();
    return key;
}

// The text of a text key, whether the codec's or a platform value; nullptr else.
const std::string* keyText(const FNSDKJCValue& key) {
    if (const std::string* text = key.asString()) return text;
    if (const platform::Value* value = key.asPlatformValue()) return value->asString();
    return nullptr;
}

// Probes the table from the home slot of `hash` for the entry `matches`
// accepts, stopping at the first free slot; the slot's index, or `capacity`.
template <class Matches>
size_t probe(const FNSDKJCHashTableEntry* table, size_t capacity, size_t hash, Matches matches) {
    // An empty table has no home slot, and hash % 0 is undefined.
    if (capacity == 0) return capacity;
    size_t slot = hash % capacity;
    // Counting the probes ends the search in a table without a free slot, which does occur: three
    // entries get a capacity of 3.
    for (size_t probes = 0; probes < capacity; ++probes) {
        const FNSDKJCHashTableEntry& entry = table[slot];
        if (entry.isFree()) return capacity;
        // Comparing hashes first saves most key comparisons. Different hashes can share a chain:
        // in a table of 7, both 1 and 8 start at slot 1.
        if (entry.keyHash == hash && matches(entry.key)) return slot;
        if (++slot == capacity) slot = 0;
    }
    return capacity;
}

// Stores the triple in the first free slot from its home slot; false when
// the table has none.
bool place(FNSDKJCHashTableEntry* table, size_t capacity, size_t keyHash, FNSDKJCValue&& key,
           FNSDKJCValue&& object) {
    // Stored keys are not compared here, so callers make sure that the key is absent. Key and
    // object are moved from only once a slot is found; on false they stay with the caller.
    if (capacity == 0) return false;
    size_t slot = keyHash % capacity;
    for (size_t probes = 0; probes < capacity; ++probes) {
        FNSDKJCHashTableEntry& entry = table[slot];
        if (entry.isFree()) {
            entry.keyHash = keyHash;
            entry.key = std::move(key);
            entry.object = std::move(object);
            return true;
        }
        if (++slot == capacity) slot = 0;
    }
    return false;
}

// Takes a slot's contents out and leaves it free.
FNSDKJCHashTableEntry takeOut(FNSDKJCHashTableEntry& entry) {
    FNSDKJCHashTableEntry taken;
    taken.keyHash = entry.keyHash;
    // The swaps leave the fresh entry's unset key and object in the slot, so the table holds on to
    // nothing of the old pair.
    std::swap(taken.key, entry.key);
    std::swap(taken.object, entry.object);
    entry.keyHash = 0;
    return taken;
}

platform::Value platformArray(const FNSDKJCArray& array, bool mutableCollection) {
    // shared_from_this needs an array owned by a shared_ptr, as FNSDKJCArrayCreate makes it. The
    // cast is there because the value takes a pointer to a non-const array.
    platform::Value result = FNSDKJCValue(std::const_pointer_cast<FNSDKJCArray>(array.shared_from_this())).toValue();
    result.setMutableContainer(mutableCollection);
    return result;
}

platform::Value platformDictionary(const FNSDKJCDictionary& dictionary, bool mutableCollection) {
    platform::Value result = FNSDKJCValue(std::const_pointer_cast<FNSDKJCDictionary>(dictionary.shared_from_this()))
                                 .toValue();
    result.setMutableContainer(mutableCollection);
    return result;
}

}  // namespace

// The argument only selects the overload, and with it the class name in the message.
void FNSDKJCRaiseMutation(const FNSDKJCArray&) {
    raise(Name::Mutation, format("*** Collection <%s> was mutated while being enumerated.", kArrayClass));
}

void FNSDKJCRaiseMutation(const FNSDKJCDictionary&) {
    raise(Name::Mutation, format("*** Collection <%s> was mutated while being enumerated.", kDictionaryClass));
}

// ---------------------------------------------------------------------------
// FNSDKJCArray

FNSDKJCArray::~FNSDKJCArray() = default;

// raisePrivateAllocation never returns, so no return statement is needed.
std::shared_ptr<FNSDKJCArray> FNSDKJCArray::allocWithZone() { raisePrivateAllocation(kArrayClass); }

// Memory is reserved before anything is moved, so on nullptr the caller's objects are untouched;
// on success they have been moved from. Null objects are accepted only with a count of 0.
std::shared_ptr<FNSDKJCArray> FNSDKJCArrayCreate(FNSDKJCValue* objects, size_t count, bool mutableCollection) {
    FNSDKJC_CHECK(objects != nullptr || count == 0);
    std::shared_ptr<FNSDKJCArray> array;
    try {
        array = std::make_shared<FNSDKJCArray>(FNSDKJCArray::Token{});
        array->objects_.reserve(count);
    } catch (const std::bad_alloc&) {
        return nullptr;
    } catch (const std::length_error&) {
        return nullptr;
    }
    array->objects_.insert(array->objects_.end(), std::make_move_iterator(objects),
                           std::make_move_iterator(objects + count));
    array->count_ = count;
    array->capacity_ = count;
    // This settles mutability: an immutable array stays at 0, while a mutable one starts at 1 and
    // never gets back to 0.
    array->mutations_ = mutableCollection ? 1 : 0;
    return array;
}

const FNSDKJCValue& FNSDKJCArray::objectAtIndex(size_t index) const {
    if (index >= count_) raiseBeyondBounds(kArrayClass, "objectAtIndex:", index, count_);
    return objects_[index];
}

void FNSDKJCArray::getObjects(FNSDKJCValue* objects, FNSDKJCRange range) const {
    size_t end = 0;
    // A location and length whose sum overflows get the end SIZE_MAX, which is refused below,
    // instead of wrapping round to a small end that might pass.
    if (!FNSDKJCAddSizes(range.location, range.length, &end)) end = SIZE_MAX;
    if (objects == nullptr && end > 0) {
        raise(Name::Range, format("*** -[%s %s]: pointer to objects array is NULL but range length is %zu",
                                  kArrayClass, "getObjects:range:", end));
    }
    // An empty range at the very end is allowed: with three entries, location 3 and length 0 copy
    // nothing, while location 2 and length 2 give the end 4 and raise.
    if (range.location > count_ || end > count_) raiseBeyondBounds(kArrayClass, "getObjects:range:", end, count_);
    std::copy(objects_.begin() + ptrdiff_t(range.location), objects_.begin() + ptrdiff_t(end), objects);
}

size_t FNSDKJCArray::countByEnumeratingWithState(FNSDKJCFastEnumerationState* state, const FNSDKJCValue** buffer,
                                                 size_t len) const {
    // state holds the index to go on from. Ten entries with a len of 4 come as 4, 4 and 2, and the
    // next call returns 0.
    if (state->state == 0) state->mutationsPtr = &mutations_;
    state->itemsPtr = buffer;
    const size_t position = state->state;
    if (position >= count_ || buffer == nullptr) return 0;
    const size_t n = std::min(len, count_ - position);
    // These are addresses of the stored entries, not copies. A growing insert moves the storage,
    // so they hold only while the count behind mutationsPtr is unchanged.
    for (size_t i = 0; i < n; ++i) buffer[i] = &objects_[position + i];
    state->state = position + n;
    return n;
}

void FNSDKJCArray::raiseImmutable(const char* selector) const {
    raise(Name::InternalInconsistency,
          format("*** -[%s %s]: mutating method sent to immutable object", kArrayClass, selector));
}

void FNSDKJCArray::bumpMutations() { countMutation(mutations_); }

// Once the array has grown, objects_ is filled with unset values up to capacity_, so the slots
// beyond count_ exist and can be assigned to. Inserting at count_ appends.
void FNSDKJCArray::insertObject(const std::optional<FNSDKJCValue>& object, size_t index) {
    static constexpr const char* kSelector = "insertObject:atIndex:";
    if (!isMutable()) raiseImmutable(kSelector);
    if (!object) raise(Name::InvalidArgument, format("*** -[%s %s]: attempt to insert nil", kArrayClass, kSelector));
    if (index > count_) raiseBeyondBounds(kArrayClass, kSelector, index, count_ + 1);
    // Copied before any growth or shifting, so a copy that fails leaves the array as it was.
    FNSDKJCValue value = *object;
    // The array grows when the new entry would take the last slot, so one stays spare: an empty
    // array goes to 16, and the insertion of the 16th entry takes it to 32.
    if (count_ + 1 >= capacity_) {
        static constexpr const char* kFailure = "Unable to resize objects array.";
        size_t grown = 0;
        if (!FNSDKJCAddSizes(capacity_, kArrayGrowth, &grown)) raise(Name::OutOfMemory, kFailure);
        try {
            objects_.reserve(grown);
            objects_.resize(grown);
        } catch (const std::bad_alloc&) {
            raise(Name::OutOfMemory, kFailure);
        } catch (const std::length_error&) {
            raise(Name::OutOfMemory, kFailure);
        }
        capacity_ = grown;
    }
    // The ranges overlap, so the shift runs from the back: inserting at 1 into three entries moves
    // 2 to 3, then 1 to 2.
    std::move_backward(objects_.begin() + ptrdiff_t(index), objects_.begin() + ptrdiff_t(count_),
                       objects_.begin() + ptrdiff_t(count_ + 1));
    objects_[index] = std::move(value);
    ++count_;
    bumpMutations();
}

void FNSDKJCArray::removeObjectAtIndex(size_t index) {
    static constexpr const char* kSelector = "removeObjectAtIndex:";
    if (!isMutable()) raiseImmutable(kSelector);
    if (index >= count_) raiseBeyondBounds(kArrayClass, kSelector, index, count_);
    // Released once the array is consistent again (its last reference may
    // take other collections with it).
    FNSDKJCValue removed = std::move(objects_[index]);
    std::move(objects_.begin() + ptrdiff_t(index + 1), objects_.begin() + ptrdiff_t(count_),
              objects_.begin() + ptrdiff_t(index));
    // Resets the slot that fell out of use, so that only unset values lie beyond count_.
    objects_[count_ - 1] = FNSDKJCValue();
    --count_;
    bumpMutations();
}

void FNSDKJCArray::replaceObjectAtIndex(size_t index, const std::optional<FNSDKJCValue>& object) {
    static constexpr const char* kSelector = "replaceObjectAtIndex:withObject:";
    if (!isMutable()) raiseImmutable(kSelector);
    if (!object) raise(Name::InvalidArgument, format("*** -[%s %s]: attempt to insert nil", kArrayClass, kSelector));
    if (index >= count_) raiseBeyondBounds(kArrayClass, kSelector, index, count_);
    // After the swap this holds the old value, which is released on return, when the array and its
    // mutation count are up to date.
    FNSDKJCValue replaced = *object;
    std::swap(objects_[index], replaced);
    bumpMutations();
}

void FNSDKJCArray::removeLastObject() {
    // Through the primitive, which raises first for an immutable array.
    if (count_ == 0 && isMutable()) {
        raise(Name::Range, format("*** -[%s removeLastObject]: index 0 beyond bounds for empty array", kArrayClass));
    }
    // For an empty immutable array count_ - 1 wraps to SIZE_MAX, but removeObjectAtIndex raises
    // for immutability before it looks at the index.
    removeObjectAtIndex(count_ - 1);
}

FNSDKJCValue FNSDKJCArray::copy() const {
    // An immutable array serves as its own copy. A mutable one goes through a platform value
    // marked immutable, which fromValue reads back.
    if (!isMutable()) return FNSDKJCValue(std::const_pointer_cast<FNSDKJCArray>(shared_from_this()));
    return FNSDKJCValue::fromValue(platformArray(*this, false));
}

platform::Value FNSDKJCArray::mutableCopy() const { return platformArray(*this, true); }

// ---------------------------------------------------------------------------
// FNSDKJCDictionary

size_t FNSDKJCDictionaryCapacityForCount(size_t count) {
    // floor(count * 1.33), exactly.
    if (count > SIZE_MAX / 133) return SIZE_MAX;
    // Ten entries give the target 13 and the capacity 13; eleven give 14 and so 23. Three give 3
    // and fill their table completely.
    const size_t target = count * 133 / 100;
    // This is a binary search, so the capacities must stay in ascending order. Callers treat
    // SIZE_MAX, for a target above the last one, as a lack of memory.
    const size_t* found = std::lower_bound(std::begin(kCapacities), std::end(kCapacities), target);
    return found == std::end(kCapacities) ? SIZE_MAX : *found;
}

FNSDKJCDictionary::~FNSDKJCDictionary() = default;

std::shared_ptr<FNSDKJCDictionary> FNSDKJCDictionary::allocWithZone() { raisePrivateAllocation(kDictionaryClass); }

// The table is allocated before the first pair is moved, so on nullptr the caller's keys and
// objects are untouched. Of pairs with equal keys the last one stays, which leaves fewer entries
// than count.
std::shared_ptr<FNSDKJCDictionary> FNSDKJCDictionaryCreate(FNSDKJCValue* keys, const size_t* keyHashes,
                                                           FNSDKJCValue* objects, size_t count,
                                                           bool mutableCollection) {
    FNSDKJC_CHECK((keys != nullptr && objects != nullptr) || count == 0);
    const size_t capacity = FNSDKJCDictionaryCapacityForCount(count);
    if (capacity == SIZE_MAX) return nullptr;
    std::shared_ptr<FNSDKJCDictionary> dictionary;
    try {
        dictionary = std::make_shared<FNSDKJCDictionary>(FNSDKJCDictionary::Token{});
        dictionary->entry_.resize(capacity);
    } catch (const std::bad_alloc&) {
        return nullptr;
    } catch (const std::length_error&) {
        return nullptr;
    }
    dictionary->capacity_ = capacity;
    for (size_t i = 0; i < count; ++i) {
        // Hashes passed in must equal what hash() gives for the same key: objectForKey searches by
        // hash() and would miss an entry stored under another value.
        const size_t keyHash = keyHashes != nullptr ? keyHashes[i] : keys[i].hash();
        dictionary->addObject(keyHash, std::move(keys[i]), std::move(objects[i]));
    }
    dictionary->mutations_ = mutableCollection ? 1 : 0;
    return dictionary;
}

const FNSDKJCHashTableEntry* FNSDKJCDictionary::entryForKey(const FNSDKJCValue& key, size_t hash) const {
    const size_t slot = probe(entry_.data(), capacity_, hash,
                              [&](const FNSDKJCValue& stored) { return stored.isEqual(key); });
    return slot < capacity_ ? &entry_[slot] : nullptr;
}

// The answer points into the table, so it holds only until the dictionary changes.
const FNSDKJCValue* FNSDKJCDictionary::objectForKey(const std::optional<FNSDKJCValue>& key) const {
    if (!key || capacity_ == 0) return nullptr;
    const FNSDKJCHashTableEntry* entry = entryForKey(*key, key->hash());
    return entry != nullptr ? &entry->object : nullptr;
}

const FNSDKJCValue* FNSDKJCDictionary::objectForKey(std::string_view key) const {
    if (capacity_ == 0) return nullptr;
    // FNSDKJCStringHash has to agree with the hash stored for a text key, since probe compares
    // hashes before it calls the lambda.
    const size_t slot = probe(entry_.data(), capacity_, FNSDKJCStringHash(key), [&](const FNSDKJCValue& stored) {
        const std::string* text = keyText(stored);
        return text != nullptr && *text == key;
    });
    return slot < capacity_ ? &entry_[slot].object : nullptr;
}

// Walks the table in slot order, so a key and its object get the same position in both buffers.
// Either buffer may be null; one that is given needs room for count_ entries.
void FNSDKJCDictionary::getObjects(FNSDKJCValue* objects, FNSDKJCValue* keys) const {
    size_t n = 0;
    for (const FNSDKJCHashTableEntry& entry : entry_) {
        if (entry.isFree()) continue;
        if (objects != nullptr) objects[n] = entry.object;
        if (keys != nullptr) keys[n] = entry.key;
        ++n;
    }
}

std::shared_ptr<FNSDKJCDictionaryEnumerator> FNSDKJCDictionary::keyEnumerator() const {
    // The enumerator shares ownership, so the dictionary lives at least as long as it does.
    return std::make_shared<FNSDKJCDictionaryEnumerator>(shared_from_this());
}

size_t FNSDKJCDictionary::countByEnumeratingWithState(FNSDKJCFastEnumerationState* state,
                                                      const FNSDKJCValue** buffer, size_t len) const {
    if (state->state == 0) state->mutationsPtr = &mutations_;
    state->itemsPtr = buffer;
    if (buffer == nullptr) return 0;
    size_t slot = state->state;
    size_t n = 0;
    // state counts slots here, not entries, and free slots are passed over. With a len above 0 a
    // batch comes out empty only at the end of the table, so 0 ends the enumeration.
    for (; slot < capacity_ && n < len; ++slot) {
        if (!entry_[slot].isFree()) buffer[n++] = &entry_[slot].key;
    }
    state->state = slot;
    return n;
}

void FNSDKJCDictionary::raiseImmutable(const char* selector) const {
    raise(Name::InternalInconsistency,
          format("*** -[%s %s]: mutating method sent to immutable object", kDictionaryClass, selector));
}

// Leaves the mutation count to the caller, so filling a new dictionary doesn't count as a change.
void FNSDKJCDictionary::addObject(size_t keyHash, FNSDKJCValue&& key, FNSDKJCValue&& object) {
    // Whoever adds has made room: a free slot remains for the new key.
    FNSDKJC_CHECK(count_ < capacity_);
    // One probe from the home slot: the first free slot is where the key
    // goes, unless an equal key comes before it, which is taken out first
    // (its key object included) and the key placed again from its home slot.
    size_t slot = keyHash % capacity_;
    for (size_t probes = 0; probes < capacity_; ++probes) {
        FNSDKJCHashTableEntry& entry = entry_[slot];
        if (entry.isFree()) {
            entry.keyHash = keyHash;
            entry.key.takeFrom(key);
            entry.object.takeFrom(object);
            ++count_;
            return;
        }
        if (entry.keyHash == keyHash && entry.key.isEqual(key)) {
            // removeEntry may fill this very slot with a later entry of the chain, so the new pair
            // can't simply be written here and place searches again. The count drops by one and
            // rises again.
            removeEntry(&entry);
            if (place(entry_.data(), capacity_, keyHash, std::move(key), std::move(object))) ++count_;
            return;
        }
        if (++slot == capacity_) slot = 0;
    }
    // No free slot: the pair is dropped.
    const FNSDKJCValue droppedKey = std::move(key);
    const FNSDKJCValue droppedObject = std::move(object);
}

void FNSDKJCDictionary::removeEntry(FNSDKJCHashTableEntry* entry) {
    FNSDKJC_CHECK(count_ > 0 && count_ <= capacity_);
    // Released once the table is consistent again.
    const FNSDKJCHashTableEntry removed = takeOut(*entry);
    --count_;
    // Every entry of the chain after the freed slot is placed again from its
    // own home slot, so that no probe chain runs through a free slot.
    size_t slot = size_t(entry - entry_.data());
    // Example: in a table of 7, hashes 1, 8 and 2 sit in slots 1, 2 and 3. When 1 is removed, 8
    // moves to its home slot 1 and 2 to its home slot 2; slot 4 is free and ends the walk. Left in
    // slot 2, 8 would be lost to lookups, which stop at the free slot 1.
    for (size_t visited = 0; visited < capacity_; ++visited) {
        if (++slot == capacity_) slot = 0;
        if (entry_[slot].isFree()) break;
        FNSDKJCHashTableEntry moving = takeOut(entry_[slot]);
        place(entry_.data(), capacity_, moving.keyHash, std::move(moving.key), std::move(moving.object));
    }
}

void FNSDKJCDictionary::resizeIfNecessary() {
    static constexpr const char* kFailure = "Unable to allocate memory for hash table.";
    size_t needed = 0;
    if (!FNSDKJCAddSizes(count_, 1, &needed)) raise(Name::OutOfMemory, kFailure);
    // Room is made for one entry more even if the coming key replaces an equal one: three entries
    // lead to a capacity of 7. The table never shrinks.
    const size_t capacity = FNSDKJCDictionaryCapacityForCount(needed);
    // Beyond the table of sizes: refused like a failed allocation.
    if (capacity == SIZE_MAX) raise(Name::OutOfMemory, kFailure);
    if (capacity <= capacity_) return;
    std::vector<FNSDKJCHashTableEntry> table;
    try {
        table.resize(capacity);
    } catch (const std::bad_alloc&) {
        raise(Name::OutOfMemory, kFailure);
    } catch (const std::length_error&) {
        raise(Name::OutOfMemory, kFailure);
    }
    // The new table is allocated by now, so a failure has left the dictionary as it was. Home
    // slots depend on the capacity, so each entry is placed again by its stored hash and counted
    // anew.
    table.swap(entry_);
    capacity_ = capacity;
    count_ = 0;
    for (FNSDKJCHashTableEntry& old : table) {
        if (old.isFree()) continue;
        FNSDKJCHashTableEntry moving = takeOut(old);
        if (place(entry_.data(), capacity_, moving.keyHash, std::move(moving.key), std::move(moving.object))) {
            ++count_;
        }
    }
}

void FNSDKJCDictionary::setObject(const std::optional<FNSDKJCValue>& object, const std::optional<FNSDKJCValue>& key) {
    static constexpr const char* kSelector = "setObject:forKey:";
    if (!isMutable()) raiseImmutable(kSelector);
    if (!key) {
        raise(Name::InvalidArgument, format("*** -[%s %s]: attempt to insert nil key", kDictionaryClass, kSelector));
    }
    if (!object) {
        raise(Name::InvalidArgument, format("*** -[%s %s]: attempt to insert nil value (key: %s)", kDictionaryClass,
                                            kSelector, key->toValue().description().c_str()));
    }
    // Both copies and the hash are made before the table is touched, so a failure in them changes
    // nothing.
    FNSDKJCValue storedKey = copiedKey(*key);
    FNSDKJCValue value = *object;
    const size_t keyHash = storedKey.hash();
    // Has to come before addObject, which raises when no slot is free.
    resizeIfNecessary();
    addObject(keyHash, std::move(storedKey), std::move(value));
    // Replacing the object of a present key counts too, since it can move entries within the
    // table.
    countMutation(mutations_);
}

void FNSDKJCDictionary::removeObjectForKey(const std::optional<FNSDKJCValue>& key) {
    static constexpr const char* kSelector = "removeObjectForKey:";
    if (!isMutable()) raiseImmutable(kSelector);
    if (!key) {
        raise(Name::InvalidArgument, format("*** -[%s %s]: attempt to remove nil key", kDictionaryClass, kSelector));
    }
    const FNSDKJCHashTableEntry* entry = capacity_ != 0 ? entryForKey(*key, key->hash()) : nullptr;
    // A missing key changes nothing and isn't counted, so a running enumeration isn't disturbed.
    if (entry == nullptr) return;
    removeEntry(&entry_[size_t(entry - entry_.data())]);
    countMutation(mutations_);
}

FNSDKJCValue FNSDKJCDictionary::copy() const {
    if (!isMutable()) return FNSDKJCValue(std::const_pointer_cast<FNSDKJCDictionary>(shared_from_this()));
    return FNSDKJCValue::fromValue(platformDictionary(*this, false));
}

platform::Value FNSDKJCDictionary::mutableCopy() const { return platformDictionary(*this, true); }

// ---------------------------------------------------------------------------
// FNSDKJCDictionaryEnumerator

FNSDKJCDictionaryEnumerator::FNSDKJCDictionaryEnumerator(std::shared_ptr<const FNSDKJCDictionary> dictionary)
    : collection_(std::move(dictionary)) {
    // nextObject uses the dictionary without a test, so null is refused here.
    FNSDKJC_CHECK(collection_ != nullptr);
}

std::optional<FNSDKJCValue> FNSDKJCDictionaryEnumerator::nextObject() {
    // Fetched again on each call, because a resize replaces the table. nextObject_ is the next
    // slot to look at, not a number of keys.
    const FNSDKJCHashTableEntry* entries = collection_->entries();
    while (nextObject_ < collection_->capacity()) {
        const FNSDKJCHashTableEntry& entry = entries[nextObject_++];
        if (!entry.isFree()) return entry.key;
    }
    return std::nullopt;
}

// Goes on from where nextObject stopped, so keys already handed out are left out, and afterwards
// the enumerator is used up.
std::vector<FNSDKJCValue> FNSDKJCDictionaryEnumerator::allObjects() {
    std::vector<FNSDKJCValue> keys;
    while (std::optional<FNSDKJCValue> key = nextObject()) keys.push_back(std::move(*key));
    return keys;
}

#undef FNSDKJC_CHECK

}  // namespace finch
