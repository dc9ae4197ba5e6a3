/*
 * Checks the codec's array, dictionary and value types with GoogleTest: contents, exact exception
 * texts, growth of storage, hash probing, enumeration, and equality and hashing across kinds. The
 * helpers build collections through FNSDKJCArrayCreate and FNSDKJCDictionaryCreate, and
 * expectRaise runs a callable and compares the name and reason of what it raised. Many tests also
 * read mutations(), which is 0 for an immutable collection, starts at 1 for a mutable one and
 * rises by one with each successful change. Tests with a table of cases build fresh collections
 * for each row where the row may change them, so the rows don't depend on their order.
 */
#include "FinchSDK/FNSDKJSONCodec/FNSDKJCCollections.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "FinchSDK/FNSDKJSONCodec/FNSDKJCException.h"

using namespace finch;

namespace {

using Name = FNSDKJCException::Name;
using ArrayPtr = std::shared_ptr<FNSDKJCArray>;
using DictionaryPtr = std::shared_ptr<FNSDKJCDictionary>;

FNSDKJCValue text(const std::string& s) { return FNSDKJCValue::string(s); }
// The int64_t parameter gives the value Kind::Integer whatever type the caller counts with. Reads
// such as real() answer nothing for it.
FNSDKJCValue number(int64_t i) { return FNSDKJCValue::integer(i); }

// Collections are made as the decoder makes them.
ArrayPtr makeDecodedArray(std::vector<FNSDKJCValue> values, bool mutableCollection) {
    // `values` is this function's own copy, so creation may take its elements over without
    // touching the caller's values. A null result is only recorded as a failure here; a caller
    // that goes on would dereference it.
    auto array = FNSDKJCArrayCreate(values.data(), values.size(), mutableCollection);
    EXPECT_NE(array, nullptr);
    return array;
}

// Fills the array with 0 to n - 1, so each element equals its original index and a shifted or lost
// entry shows at once. For n = 0 the array is created with no storage at all.
ArrayPtr numbers(size_t n, bool mutableCollection) {
    std::vector<FNSDKJCValue> values;
    for (size_t i = 0; i < n; ++i) values.push_back(number(int64_t(i)));
    return makeDecodedArray(std::move(values), mutableCollection);
}

// Splits the pairs into three parallel vectors, the form FNSDKJCDictionaryCreate takes: entry i of
// keys, hashes and objects belongs together. Pairs are passed in the given order, which decides
// who wins a slot in a collision and which duplicate is last.
DictionaryPtr makeDecodedDictionary(const std::vector<std::pair<std::string, FNSDKJCValue>>& pairs,
                             bool mutableCollection) {
    std::vector<FNSDKJCValue> keys, objects;
    std::vector<size_t> hashes;
    for (const auto& [key, object] : pairs) {
        keys.push_back(text(key));
        // The hash must be the key's own hash(), since lookups by text start from the same number.
        // A different one would store the pair where objectForKey doesn't look.
        hashes.push_back(keys.back().hash());
        objects.push_back(object);
    }
    auto dictionary =
        FNSDKJCDictionaryCreate(keys.data(), hashes.data(), objects.data(), pairs.size(), mutableCollection);
    EXPECT_NE(dictionary, nullptr);
    return dictionary;
}

// Runs `f` and answers the exception it raised (none: a failure).
std::optional<FNSDKJCException> raised(const std::function<void()>& f) {
    // Only FNSDKJCException is caught. Anything else leaves this function and fails the test
    // through GoogleTest. The exception is returned as a copy, as `e` ends with the handler.
    try {
        f();
    } catch (const FNSDKJCException& e) {
        return e;
    }
    ADD_FAILURE() << "nothing raised";
    return std::nullopt;
}

// Both the name and the whole reason text must match. The ASSERT leaves only this helper, so the
// calling test carries on with its own checks after a failure.
void expectRaise(const std::function<void()>& f, Name name, const std::string& reason) {
    std::optional<FNSDKJCException> e = raised(f);
    ASSERT_TRUE(e.has_value()) << reason;
    EXPECT_EQ(e->name(), name) << reason;
    EXPECT_EQ(e->reason(), reason);
}

// Reads through the public accessors. An element with no integer reading shows up as -1, so a
// wrong kind fails the comparison and doesn't throw.
std::vector<int64_t> arrayNumbers(const FNSDKJCArray& array) {
    std::vector<int64_t> out;
    for (size_t i = 0; i < array.count(); ++i) out.push_back(array.objectAtIndex(i).integer().value_or(-1));
    return out;
}

// Texts whose hashes fall on chosen home slots of a table of `capacity`.
std::vector<std::string> keysWithHome(size_t capacity, size_t home, size_t n, const std::string& prefix) {
    // Tries prefix0, prefix1 and so on, and keeps those with hash % capacity == home. `home` must
    // be below `capacity` and `capacity` above zero, or no key can ever qualify. Different letter
    // prefixes keep the results of two calls distinct.
    std::vector<std::string> keys;
    for (int i = 0; keys.size() < n; ++i) {
        std::string key = prefix + std::to_string(i);
        if (FNSDKJCStringHash(key) % capacity == home) keys.push_back(key);
    }
    return keys;
}

// --- Immutable collections -------------------------------------------------

TEST(FNSDKJCCollectionsTest, ImmutableCollectionsRefuseEveryChange) {
    // `reason` is the full expected text; `change` gets both collections and uses the one it
    // needs.
    struct Case {
        const char* reason;
        std::function<void(FNSDKJCArray&, FNSDKJCDictionary&)> change;
    };
    // addObject and removeLastObject report the selectors insertObject:atIndex: and
    // removeObjectAtIndex:, so the text names the operation underneath and not the method called.
    // The arguments are valid for the collections below, which leaves immutability as the only
    // ground for raising.
    const Case cases[] = {
        {"*** -[FNSDKJCDictionary setObject:forKey:]: mutating method sent to immutable object",
         [](FNSDKJCArray&, FNSDKJCDictionary& d) { d.setObject(number(1), text("b")); }},
        {"*** -[FNSDKJCDictionary removeObjectForKey:]: mutating method sent to immutable object",
         [](FNSDKJCArray&, FNSDKJCDictionary& d) { d.removeObjectForKey(text("a")); }},
        {"*** -[FNSDKJCArray insertObject:atIndex:]: mutating method sent to immutable object",
         [](FNSDKJCArray& a, FNSDKJCDictionary&) { a.insertObject(number(9), 0); }},
        {"*** -[FNSDKJCArray insertObject:atIndex:]: mutating method sent to immutable object",
         [](FNSDKJCArray& a, FNSDKJCDictionary&) { a.addObject(number(9)); }},
        {"*** -[FNSDKJCArray removeObjectAtIndex:]: mutating method sent to immutable object",
         [](FNSDKJCArray& a, FNSDKJCDictionary&) { a.removeObjectAtIndex(0); }},
        {"*** -[FNSDKJCArray removeObjectAtIndex:]: mutating method sent to immutable object",
         [](FNSDKJCArray& a, FNSDKJCDictionary&) { a.removeLastObject(); }},
        {"*** -[FNSDKJCArray replaceObjectAtIndex:withObject:]: mutating method sent to immutable object",
         [](FNSDKJCArray& a, FNSDKJCDictionary&) { a.replaceObjectAtIndex(0, number(9)); }},
    };
    for (const Case& c : cases) {
        auto array = numbers(2, false);
        auto dictionary = makeDecodedDictionary({{"a", number(1)}}, false);
        ASSERT_FALSE(array->isMutable());
        ASSERT_FALSE(dictionary->isMutable());
        expectRaise([&] { c.change(*array, *dictionary); }, Name::InternalInconsistency, c.reason);
        // The refusal has to come before any work: contents, count and change counter are all as
        // they were at creation.
        EXPECT_EQ(arrayNumbers(*array), (std::vector<int64_t>{0, 1})) << c.reason;
        EXPECT_EQ(dictionary->count(), 1u) << c.reason;
        EXPECT_EQ(dictionary->objectForKey("a")->integer(), 1) << c.reason;
        EXPECT_EQ(array->mutations(), 0u);
        EXPECT_EQ(dictionary->mutations(), 0u);
    }
}

// copy() of an immutable collection answers the object itself, as nothing can change it. A mutable
// one has to be converted, so that later changes can't reach the copy.
TEST(FNSDKJCCollectionsTest, CopiesFollowMutability) {
    for (bool mutableCollection : {false, true}) {
        SCOPED_TRACE(mutableCollection ? "mutable" : "immutable");
        // The nested array is mutable in both passes, whatever the outer collections are. This
        // allows the later change to it and shows that nested mutability is kept separately.
        auto inner = numbers(1, true);
        auto array = makeDecodedArray({number(1), text("x"), FNSDKJCValue(inner)}, mutableCollection);
        auto dictionary = makeDecodedDictionary({{"a", number(1)}, {"b", FNSDKJCValue(inner)}}, mutableCollection);

        FNSDKJCValue arrayCopy = array->copy();
        FNSDKJCValue dictionaryCopy = dictionary->copy();
        if (!mutableCollection) {
            // The same object.
            EXPECT_EQ(arrayCopy.objectIdentity(), array.get());
            EXPECT_EQ(dictionaryCopy.objectIdentity(), dictionary.get());
        } else {
            // A platform immutable collection of the same contents.
            ASSERT_TRUE(arrayCopy.isPlatformValue());
            ASSERT_TRUE(dictionaryCopy.isPlatformValue());
            EXPECT_FALSE(arrayCopy.asPlatformValue()->isMutableContainer());
            EXPECT_FALSE(dictionaryCopy.asPlatformValue()->isMutableContainer());
            // isEqual here compares a platform collection with the codec's own type, so it checks
            // contents and not identity.
            EXPECT_TRUE(arrayCopy.isEqual(FNSDKJCValue(array)));
            EXPECT_TRUE(dictionaryCopy.isEqual(FNSDKJCValue(dictionary)));
        }

        // mutableCopy: always a platform mutable collection.
        platform::Value arrayMutable = array->mutableCopy();
        platform::Value dictionaryMutable = dictionary->mutableCopy();
        EXPECT_TRUE(arrayMutable.isArray());
        EXPECT_TRUE(arrayMutable.isMutableContainer());
        EXPECT_TRUE(dictionaryMutable.isDictionary());
        EXPECT_TRUE(dictionaryMutable.isMutableContainer());
        // Compares by contents, the nested array included: 1, "x" and an array holding 0.
        EXPECT_EQ(arrayMutable, platform::Value::array({1, "x", platform::Value::array({0})}));
        EXPECT_TRUE(arrayMutable[2].isMutableContainer());  // the nested mutable array stays mutable
        EXPECT_EQ(dictionaryMutable, platform::Value::dictionary({{"a", 1}, {"b", platform::Value::array({0})}}));
        // The copies don't follow later changes.
        inner->addObject(number(5));
        // The original inner array now has two elements. A count of 1 shows that mutableCopy()
        // converted the nested array too and doesn't refer to it.
        EXPECT_EQ(arrayMutable[2].count(), 1u);
    }
}

// --- Arrays ----------------------------------------------------------------

TEST(FNSDKJCCollectionsTest, InsertionIndexes) {
    struct Case {
        size_t index;
        std::vector<int64_t> after;  // empty: raises
        const char* reason;
    };
    // The array holds three values, so 0 to 3 are valid indexes. The limit named in the text is
    // count + 1 = 4, and therefore index 4 reads "index (4) beyond bounds (4)". Removal and
    // replacement name the count itself.
    const Case cases[] = {
        {0, {9, 0, 1, 2}, nullptr},
        {1, {0, 9, 1, 2}, nullptr},
        {3, {0, 1, 2, 9}, nullptr},  // at the count: appends
        {4, {}, "*** -[FNSDKJCArray insertObject:atIndex:]: index (4) beyond bounds (4)"},
        {5, {}, "*** -[FNSDKJCArray insertObject:atIndex:]: index (5) beyond bounds (4)"},
    };
    for (const Case& c : cases) {
        auto array = numbers(3, true);
        if (c.reason == nullptr) {
            array->insertObject(number(9), c.index);
            EXPECT_EQ(arrayNumbers(*array), c.after) << c.index;
            // One for the creation and one for the insertion.
            EXPECT_EQ(array->mutations(), 2u);
        } else {
            // A refused insertion neither shifts elements nor counts as a change, so the counter
            // stays at 1.
            expectRaise([&] { array->insertObject(number(9), c.index); }, Name::Range, c.reason);
            EXPECT_EQ(arrayNumbers(*array), (std::vector<int64_t>{0, 1, 2}));
            EXPECT_EQ(array->mutations(), 1u);
        }
    }
}

// Follows one array through a chain of changes, so each expected list builds on the step before.
// Starting from 0, 1, 2, 3 it ends empty.
TEST(FNSDKJCCollectionsTest, RemovalAndReplacement) {
    auto array = numbers(4, true);
    EXPECT_EQ(array->mutations(), 1u);
    array->removeObjectAtIndex(1);
    EXPECT_EQ(arrayNumbers(*array), (std::vector<int64_t>{0, 2, 3}));
    array->replaceObjectAtIndex(2, number(7));
    EXPECT_EQ(arrayNumbers(*array), (std::vector<int64_t>{0, 2, 7}));
    array->removeLastObject();
    EXPECT_EQ(arrayNumbers(*array), (std::vector<int64_t>{0, 2}));
    // The second call removes what was at index 1, because the first moved it down to 0. The two
    // calls empty the array of 0 and 2.
    array->removeObjectAtIndex(0);
    array->removeObjectAtIndex(0);
    EXPECT_EQ(array->count(), 0u);
    // Creation gives 1, and three removals by index, one replacement and one removeLastObject add
    // 5.
    EXPECT_EQ(array->mutations(), 6u);  // one per change
    // An empty array has its own text. Subtracting one from a count of zero would wrap to a huge
    // index, so the empty case has to be told apart first.
    expectRaise([&] { array->removeLastObject(); }, Name::Range,
                "*** -[FNSDKJCArray removeLastObject]: index 0 beyond bounds for empty array");
    // The array stays usable after it was emptied and after the raise.
    array->addObject(number(4));
    EXPECT_EQ(arrayNumbers(*array), (std::vector<int64_t>{4}));
}

TEST(FNSDKJCCollectionsTest, ArrayGrowsSixteenEntriesAtATime) {
    // The sizes include 0, where there is no storage to grow from, and 20, which is more than one
    // step of 16.
    for (size_t n : {0u, 1u, 3u, 20u}) {
        SCOPED_TRACE(n);
        auto array = numbers(n, true);
        // Creation reserves exactly the given count, so the very first addition must grow the
        // storage.
        EXPECT_EQ(array->capacity(), n);
        array->addObject(number(100));
        EXPECT_EQ(array->capacity(), n + 16);
        // It grows again when count + 1 reaches the capacity (one entry early).
        while (array->count() + 1 < array->capacity()) array->addObject(number(1));
        EXPECT_EQ(array->capacity(), n + 16);
        array->addObject(number(1));
        EXPECT_EQ(array->capacity(), n + 32);
        // Index n holds the first value added. Finding 100 there shows that growing moved the
        // elements in order.
        EXPECT_EQ(array->objectAtIndex(n).integer(), 100);
    }
}

// Each row makes one bad call on an array of 0, 1, 2 and a dictionary with the key "a". Both are
// mutable, so the argument is at fault and not the mutability.
TEST(FNSDKJCCollectionsTest, ArgumentErrorsRaiseWithThePlatformTexts) {
    struct Case {
        const char* what;
        Name name;
        std::string reason;
        std::function<void(FNSDKJCArray&, FNSDKJCDictionary&)> call;
    };
    // Receives the output of the getObjects rows, which capture it by reference. Those calls are
    // expected to raise on the range.
    FNSDKJCValue buffer[8];
    // The range rows test the end, location + length: {2, 2} and {4, 0} both end at 4, past the
    // count of 3, so even an empty range may not start there. For {1, SIZE_MAX} the sum wraps to 0
    // and would pass a plain comparison, so the text gives the largest word as the index.
    // std::nullopt stands for nil, and addObject reports the insert selector.
    const Case cases[] = {
        {"objectAtIndex", Name::Range, "*** -[FNSDKJCArray objectAtIndex:]: index (3) beyond bounds (3)",
         [](FNSDKJCArray& a, FNSDKJCDictionary&) { a.objectAtIndex(3); }},
        {"getObjects null", Name::Range,
         "*** -[FNSDKJCArray getObjects:range:]: pointer to objects array is NULL but range length is 2",
         [](FNSDKJCArray& a, FNSDKJCDictionary&) { a.getObjects(nullptr, {1, 1}); }},
        {"getObjects end", Name::Range, "*** -[FNSDKJCArray getObjects:range:]: index (4) beyond bounds (3)",
         [&](FNSDKJCArray& a, FNSDKJCDictionary&) { a.getObjects(buffer, {2, 2}); }},
        {"getObjects location", Name::Range, "*** -[FNSDKJCArray getObjects:range:]: index (4) beyond bounds (3)",
         [&](FNSDKJCArray& a, FNSDKJCDictionary&) { a.getObjects(buffer, {4, 0}); }},
        // A range whose end doesn't fit a word is beyond every array.
        {"getObjects wrapping", Name::Range,
         "*** -[FNSDKJCArray getObjects:range:]: index (18446744073709551615) beyond bounds (3)",
         [&](FNSDKJCArray& a, FNSDKJCDictionary&) { a.getObjects(buffer, {1, SIZE_MAX}); }},
        {"insert nil", Name::InvalidArgument, "*** -[FNSDKJCArray insertObject:atIndex:]: attempt to insert nil",
         [](FNSDKJCArray& a, FNSDKJCDictionary&) { a.insertObject(std::nullopt, 0); }},
        {"add nil", Name::InvalidArgument, "*** -[FNSDKJCArray insertObject:atIndex:]: attempt to insert nil",
         [](FNSDKJCArray& a, FNSDKJCDictionary&) { a.addObject(std::nullopt); }},
        {"replace nil", Name::InvalidArgument,
         "*** -[FNSDKJCArray replaceObjectAtIndex:withObject:]: attempt to insert nil",
         [](FNSDKJCArray& a, FNSDKJCDictionary&) { a.replaceObjectAtIndex(0, std::nullopt); }},
        {"remove at count", Name::Range, "*** -[FNSDKJCArray removeObjectAtIndex:]: index (3) beyond bounds (3)",
         [](FNSDKJCArray& a, FNSDKJCDictionary&) { a.removeObjectAtIndex(3); }},
        {"replace at count", Name::Range,
         "*** -[FNSDKJCArray replaceObjectAtIndex:withObject:]: index (3) beyond bounds (3)",
         [](FNSDKJCArray& a, FNSDKJCDictionary&) { a.replaceObjectAtIndex(3, number(1)); }},
        {"nil key", Name::InvalidArgument, "*** -[FNSDKJCDictionary setObject:forKey:]: attempt to insert nil key",
         [](FNSDKJCArray&, FNSDKJCDictionary& d) { d.setObject(number(1), std::nullopt); }},
        {"nil value", Name::InvalidArgument,
         "*** -[FNSDKJCDictionary setObject:forKey:]: attempt to insert nil value (key: k)",
         [](FNSDKJCArray&, FNSDKJCDictionary& d) { d.setObject(std::nullopt, text("k")); }},
        {"remove nil key", Name::InvalidArgument,
         "*** -[FNSDKJCDictionary removeObjectForKey:]: attempt to remove nil key",
         [](FNSDKJCArray&, FNSDKJCDictionary& d) { d.removeObjectForKey(std::nullopt); }},
        {"array allocation", Name::InvalidArgument,
         "*** - [FNSDKJCArray allocWithZone:]: The FNSDKJCArray class is private to FNSDKJSONCodec and should not "
         "be used in this fashion.",
         [](FNSDKJCArray&, FNSDKJCDictionary&) { FNSDKJCArray::allocWithZone(); }},
        {"dictionary allocation", Name::InvalidArgument,
         "*** - [FNSDKJCDictionary allocWithZone:]: The FNSDKJCDictionary class is private to FNSDKJSONCodec and "
         "should not be used in this fashion.",
         [](FNSDKJCArray&, FNSDKJCDictionary&) { FNSDKJCDictionary::allocWithZone(); }},
        {"enumerator of nil", Name::InternalInconsistency, "Invalid parameter not satisfying: collection_ != nullptr",
         [](FNSDKJCArray&, FNSDKJCDictionary&) { FNSDKJCDictionaryEnumerator enumerator(nullptr); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto array = numbers(3, true);
        auto dictionary = makeDecodedDictionary({{"a", number(1)}}, true);
        // Runs the row's call on this pass's collections. The last rows ignore both arguments, as
        // they test a static allocation call and a constructor.
        expectRaise([&] { c.call(*array, *dictionary); }, c.name, c.reason);
        // Unchanged.
        EXPECT_EQ(arrayNumbers(*array), (std::vector<int64_t>{0, 1, 2}));
        // Still the 1 from creation: a rejected argument must not count as a change, or a walk in
        // progress would raise for nothing.
        EXPECT_EQ(array->mutations(), 1u);
        EXPECT_EQ(dictionary->count(), 1u);
        EXPECT_EQ(dictionary->mutations(), 1u);
    }
}

// The range is a location and a length, and the caller provides room for `length` values.
TEST(FNSDKJCCollectionsTest, GetObjectsCopiesTheRange) {
    auto array = numbers(5, false);
    FNSDKJCValue out[3];
    // Covers indexes 1 to 3 and fills `out` exactly. Values equal indexes here, so out[0] is 1 and
    // out[2] is 3.
    array->getObjects(out, {1, 3});
    EXPECT_EQ(out[0].integer(), 1);
    EXPECT_EQ(out[2].integer(), 3);
    array->getObjects(nullptr, {0, 0});  // nothing asked: nothing raised
    array->getObjects(out, {5, 0});      // an empty range at the end
}

// Memory that can't be had gives nil, before any value is taken over.
TEST(FNSDKJCCollectionsTest, CreationOfImpossibleSizesFails) {
    FNSDKJCValue value = text("kept");
    // The count claims far more elements than the single value behind the pointer. Creation must
    // fail on the size alone, before it reads or moves any element.
    EXPECT_EQ(FNSDKJCArrayCreate(&value, SIZE_MAX / 2, false), nullptr);
    // 400,000,000 is above 355,569,362, the largest count with a capacity, so no table can be
    // made. The null hashes pointer also requires the failure to come before the hashes are read.
    EXPECT_EQ(FNSDKJCDictionaryCreate(&value, nullptr, &value, 400'000'000, false), nullptr);
    EXPECT_EQ(*value.asString(), "kept");
}

// --- Dictionaries ----------------------------------------------------------

TEST(FNSDKJCCollectionsTest, CapacityTable) {
    // Each pair is a count and the smallest table size that takes it. Three keys may fill three
    // slots completely, while 6 still fits 7 slots and 7 already needs 13. SIZE_MAX as an answer
    // means that there is no capacity, and creation must treat it as a failure.
    const std::pair<size_t, size_t> cases[] = {
        {0, 0},
        {1, 3},
        {3, 3},
        {4, 7},
        {6, 7},
        {7, 13},
        {18, 23},
        {1000, 1723},
        {355569362, 472907251},  // the last size of the table
        {355569363, SIZE_MAX},   // beyond it: no capacity
        {SIZE_MAX / 100, SIZE_MAX},
        {SIZE_MAX, SIZE_MAX},
    };
    for (const auto& [count, capacity] : cases) {
        EXPECT_EQ(FNSDKJCDictionaryCapacityForCount(count), capacity) << count;
    }
}

// Starts with no slots and adds seven keys, so the table passes through the sizes 3, 7 and 13.
TEST(FNSDKJCCollectionsTest, EmptyMutableDictionaryGrowsThroughTheTable) {
    auto dictionary = makeDecodedDictionary({}, true);
    EXPECT_EQ(dictionary->capacity(), 0u);
    // With a capacity of 0 there is no home slot, as hash % 0 is undefined. Lookup must answer
    // null before it computes one.
    EXPECT_EQ(dictionary->objectForKey("a"), nullptr);
    // The capacity after each insertion. The fourth key moves the table from 3 to 7 slots and the
    // seventh from 7 to 13, in line with the capacity table above.
    const size_t capacities[] = {3, 3, 3, 7, 7, 7, 13};
    for (size_t i = 0; i < std::size(capacities); ++i) {
        dictionary->setObject(number(int64_t(i)), text("k" + std::to_string(i)));
        EXPECT_EQ(dictionary->capacity(), capacities[i]) << i;
        EXPECT_EQ(dictionary->count(), i + 1);
    }
    // Home slots depend on the capacity, so each growth has to place the old pairs anew. Looking
    // all of them up at the end shows that none was left at a slot of the smaller table.
    for (size_t i = 0; i < std::size(capacities); ++i) {
        ASSERT_NE(dictionary->objectForKey("k" + std::to_string(i)), nullptr) << i;
        EXPECT_EQ(dictionary->objectForKey("k" + std::to_string(i))->integer(), int64_t(i));
    }
    // One for creation and one per key. Growing the table adds nothing to the counter.
    EXPECT_EQ(dictionary->mutations(), 1u + std::size(capacities));
}

TEST(FNSDKJCCollectionsTest, SettingAnEqualKeyReplacesThePair) {
    auto dictionary = makeDecodedDictionary({{"a", number(1)}, {"b", number(2)}}, true);
    // A number key equal to no text; 1.0 equals the integer key 1 afterwards.
    dictionary->setObject(text("one"), number(1));
    // Equal keys must also have equal hashes, otherwise 1.0 would start at another slot and become
    // a second pair.
    dictionary->setObject(text("uno"), FNSDKJCValue::real(1.0));
    dictionary->setObject(number(3), text("a"));
    // The keys are now "a", "b" and 1.0: both later calls replaced a pair and added none.
    EXPECT_EQ(dictionary->count(), 3u);
    EXPECT_EQ(dictionary->objectForKey("a")->integer(), 3);
    EXPECT_EQ(*dictionary->objectForKey(number(1))->asString(), "uno");
    // The key object is the new one.
    bool realKey = false;
    // real() answers only for Kind::Real, so this tells the new key 1.0 from the old integer key
    // 1, which isEqual could not.
    FNSDKJCForEach(*dictionary, [&](const FNSDKJCValue& key) { realKey |= key.real().has_value(); });
    EXPECT_TRUE(realKey);
    dictionary->removeObjectForKey(text("missing"));  // nothing to remove: no change
    // Creation plus three setObject calls. A replacement counts as a change, a removal that finds
    // nothing does not.
    EXPECT_EQ(dictionary->mutations(), 4u);
    dictionary->removeObjectForKey(FNSDKJCValue::boolean(true));  // true equals 1
    EXPECT_EQ(dictionary->count(), 2u);
    EXPECT_EQ(dictionary->mutations(), 5u);
}

TEST(FNSDKJCCollectionsTest, DuplicateKeysAtCreationKeepTheLastValue) {
    for (bool mutableCollection : {false, true}) {
        auto dictionary = makeDecodedDictionary({{"a", number(1)}, {"a", number(2)}}, mutableCollection);
        EXPECT_EQ(dictionary->count(), 1u);
        // Two pairs were given and one is stored, but either number gets the smallest size of
        // three slots.
        EXPECT_EQ(dictionary->capacity(), 3u);
        EXPECT_EQ(dictionary->objectForKey("a")->integer(), 2);
    }
}

// A stored key must never change its text, because its slot was chosen from the hash of that text.
TEST(FNSDKJCCollectionsTest, StoredKeyIsACopyOfTheCallersText) {
    auto dictionary = makeDecodedDictionary({}, true);
    auto key = std::make_shared<std::string>("name");
    // The string object is shared with `key`, so the caller could still edit the text after the
    // call. The dictionary therefore has to take its own copy here.
    dictionary->setObject(number(1), FNSDKJCValue(FNSDKJCString(key)));
    *key = "changed";
    ASSERT_NE(dictionary->objectForKey("name"), nullptr);
    EXPECT_EQ(dictionary->objectForKey("changed"), nullptr);
    FNSDKJCValue keys[1];
    // Objects come first and keys second; a null pointer for either means that it isn't wanted.
    dictionary->getObjects(nullptr, keys);
    EXPECT_EQ(*keys[0].asString(), "name");
}

// Keys sharing a home slot form one probe chain; the chain of the next home
// slot runs into it. Removing any one key keeps every other findable.
TEST(FNSDKJCCollectionsTest, RemovingFromCollidingChainsKeepsTheOthersFindable) {
    // Six keys give capacity 7: four with home 5, two with home 6 (wrapping to 0 and 1).
    std::vector<std::string> keys = keysWithHome(7, 5, 4, "x");
    for (const std::string& k : keysWithHome(7, 6, 2, "y")) keys.push_back(k);
    // The second order starts with a key of home 6, so that key gets its home slot and the two
    // chains mix differently. In the first order all keys of home 5 go in before it.
    std::vector<std::string> orders[] = {keys, {keys[4], keys[0], keys[5], keys[1], keys[2], keys[3]}};
    for (const std::vector<std::string>& order : orders) {
        // Every key is removed once from a freshly built table, for both orders: 12 dictionaries
        // in all. This covers the start, the middle and the end of a chain.
        for (const std::string& removed : keys) {
            SCOPED_TRACE(removed);
            std::vector<std::pair<std::string, FNSDKJCValue>> pairs;
            // The value is made from its key, so a lookup that lands on another key's pair fails
            // on the text.
            for (const std::string& k : order) pairs.emplace_back(k, text("v" + k));
            auto dictionary = makeDecodedDictionary(pairs, true);
            // The keys were chosen for hash % 7. With another capacity they would no longer
            // collide and the test would prove nothing.
            ASSERT_EQ(dictionary->capacity(), 7u);
            dictionary->removeObjectForKey(text(removed));
            EXPECT_EQ(dictionary->count(), keys.size() - 1);
            EXPECT_EQ(dictionary->objectForKey(removed), nullptr);
            for (const std::string& k : keys) {
                if (k == removed) continue;
                // A removal that simply emptied the slot would cut the chain, and keys stored
                // behind the gap would seem to be missing.
                const FNSDKJCValue* found = dictionary->objectForKey(k);
                ASSERT_NE(found, nullptr) << k;
                EXPECT_EQ(*found->asString(), "v" + k);
            }
        }
    }
}

// A full table (three keys in three slots) still answers, and removes.
TEST(FNSDKJCCollectionsTest, FullSmallTable) {
    // All three keys have home slot 1, so two of them sit away from home and every slot is taken.
    std::vector<std::string> keys = keysWithHome(3, 1, 3, "z");
    auto dictionary = makeDecodedDictionary({{keys[0], number(0)}, {keys[1], number(1)}, {keys[2], number(2)}}, true);
    ASSERT_EQ(dictionary->capacity(), 3u);
    // There is no empty slot to end the search, so the probe has to stop after it has seen the
    // whole table.
    EXPECT_EQ(dictionary->objectForKey("absent"), nullptr);
    // Removes the first key inserted, the one the other two had to give way to. Both must still be
    // reachable from slot 1.
    dictionary->removeObjectForKey(text(keys[0]));
    EXPECT_EQ(dictionary->objectForKey(keys[1])->integer(), 1);
    EXPECT_EQ(dictionary->objectForKey(keys[2])->integer(), 2);
}

// Set, remove and look up against std::unordered_map, with few keys and many
// collisions, so that broken probe chains show.
TEST(FNSDKJCCollectionsTest, DifferentialAgainstUnorderedMap) {
    for (uint32_t seed : {1u, 7u, 2024u}) {
        // Fixed seeds make a failure repeatable. The raw mt19937 output is used with %, as its
        // sequence is fixed by the standard while that of the library distributions is not.
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        auto dictionary = makeDecodedDictionary({}, true);
        std::unordered_map<std::string, int64_t> model;
        std::vector<std::string> keySpace;
        for (int i = 0; i < 60; ++i) keySpace.push_back("key" + std::to_string(i));
        // Compares one key in both maps, present or absent. An ASSERT inside leaves only this
        // lambda, so the loop over operations continues after a mismatch.
        auto check = [&](const std::string& key) {
            auto it = model.find(key);
            const FNSDKJCValue* found = dictionary->objectForKey(key);
            if (it == model.end()) {
                ASSERT_EQ(found, nullptr) << key;
            } else {
                ASSERT_NE(found, nullptr) << key;
                ASSERT_EQ(found->integer(), it->second) << key;
            }
        };
        for (int op = 0; op < 4000; ++op) {
            // The key space shrinks and grows so the table passes through its sizes both ways.
            const size_t live = 4 + (op / 400 % 2 == 0 ? size_t(op % 400) / 7 : 56 - size_t(op % 400) / 7);
            // In the first 400 operations `live` climbs from 4 to 61, and the minimum caps it at
            // the 60 keys. In the next 400 it falls from 60 to 3: at the end 56 - 57 wraps in
            // size_t and adding 4 brings it back. The modulus is therefore never zero.
            const std::string& key = keySpace[random() % std::min(live, keySpace.size())];
            // About one operation in three removes. The key may well be absent, which must leave
            // both maps as they are.
            if (random() % 3 == 0) {
                dictionary->removeObjectForKey(text(key));
                model.erase(key);
            } else {
                // The operation number serves as the value, so a stale value left by an earlier
                // insertion can't pass for the current one.
                dictionary->setObject(number(op), text(key));
                model[key] = op;
            }
            ASSERT_EQ(dictionary->count(), model.size());
            check(key);
            if (op % 25 == 0) {
                // Checks the whole key space, including keys outside the current live range.
                // Damage to a chain often shows on a key other than the one just touched.
                for (const std::string& k : keySpace) check(k);
                // Every stored key appears once in a walk.
                size_t walked = 0;
                FNSDKJCForEach(*dictionary, [&](const FNSDKJCValue& k) {
                    ++walked;
                    ASSERT_TRUE(model.count(*k.asString()));
                });
                ASSERT_EQ(walked, model.size());
            }
        }
    }
}

// The order is that of the slots and not of insertion, so the test takes its expected order from
// getObjects and assumes none of its own.
TEST(FNSDKJCCollectionsTest, KeyEnumeratorWalksSlotOrder) {
    auto dictionary =
        makeDecodedDictionary({{"a", number(1)}, {"b", number(2)}, {"c", number(3)}, {"d", number(4)}}, false);
    // getObjects writes count() entries through each pointer, so both vectors must already have
    // four elements.
    std::vector<FNSDKJCValue> keys(4), objects(4);
    dictionary->getObjects(objects.data(), keys.data());
    for (size_t i = 0; i < 4; ++i) {
        // Entry i of both outputs comes from the same pair.
        EXPECT_EQ(dictionary->objectForKey(*keys[i].asString())->integer(), objects[i].integer());
    }

    auto enumerator = dictionary->keyEnumerator();
    std::optional<FNSDKJCValue> first = enumerator->nextObject();
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->isEqual(keys[0]));
    // allObjects() answers only what nextObject() hasn't handed out yet, here three of four keys,
    // and uses the enumerator up.
    std::vector<FNSDKJCValue> rest = enumerator->allObjects();
    ASSERT_EQ(rest.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(rest[i].isEqual(keys[i + 1]));
    EXPECT_FALSE(enumerator->nextObject().has_value());
    EXPECT_TRUE(enumerator->allObjects().empty());

    // The enumerator keeps its dictionary.
    auto lone = makeDecodedDictionary({{"k", number(1)}}, false)->keyEnumerator();
    // The only other pointer to the dictionary was a temporary that ended with the previous
    // statement, so this read depends on the enumerator's own reference.
    EXPECT_EQ(*lone->nextObject()->asString(), "k");
}

// --- Enumeration -----------------------------------------------------------

TEST(FNSDKJCCollectionsTest, FastEnumerationHandsOutBatches) {
    auto array = numbers(5, false);
    // Carries the position from call to call. One state belongs to one walk, and a default one
    // starts at the beginning.
    FNSDKJCFastEnumerationState state;
    const FNSDKJCValue* buffer[2];
    std::vector<int64_t> seen;
    size_t calls = 0;
    // Five elements with room for two arrive as batches of 2, 2 and 1. The fourth call answers 0
    // and ends the loop, so `calls` is 3.
    while (size_t n = array->countByEnumeratingWithState(&state, buffer, 2)) {
        ++calls;
        // The batch is written to the caller's buffer as pointers to the elements. They are read
        // before the next call, which reuses that buffer.
        ASSERT_EQ(state.itemsPtr, buffer);
        ASSERT_EQ(*state.mutationsPtr, 0u);
        for (size_t i = 0; i < n; ++i) seen.push_back(state.itemsPtr[i]->integer().value());
    }
    EXPECT_EQ(calls, 3u);
    EXPECT_EQ(seen, (std::vector<int64_t>{0, 1, 2, 3, 4}));

    // Elements in order across several batches of 16.
    auto long_ = numbers(40, true);
    std::vector<int64_t> walked;
    // Forty elements make batches of 16, 16 and 8, so the walk crosses two full batch borders and
    // ends on a partial one.
    FNSDKJCForEach(*long_, [&](const FNSDKJCValue& v) { walked.push_back(v.integer().value()); });
    EXPECT_EQ(walked, arrayNumbers(*long_));
    walked.clear();
    // begin() and end() have to give the same order as FNSDKJCForEach.
    for (const FNSDKJCValue& v : *long_) walked.push_back(v.integer().value());
    EXPECT_EQ(walked, arrayNumbers(*long_));
}

// Each row changes the collection from inside its own walk. The walk must notice through the
// change counter and raise Name::Mutation, naming the class of the collection.
TEST(FNSDKJCCollectionsTest, ChangeDuringAWalkRaises) {
    struct Case {
        const char* what;
        std::string reason;
        std::function<void(FNSDKJCArray&, FNSDKJCDictionary&)> walk;
    };
    const std::string arrayReason = "*** Collection <FNSDKJCArray> was mutated while being enumerated.";
    const std::string dictionaryReason = "*** Collection <FNSDKJCDictionary> was mutated while being enumerated.";
    const Case cases[] = {
        {"insert in the first batch", arrayReason,
         [](FNSDKJCArray& a, FNSDKJCDictionary&) {
             FNSDKJCForEach(a, [&](const FNSDKJCValue&) { a.insertObject(number(1), 0); });
         }},
        {"remove in a later batch", arrayReason,
         [](FNSDKJCArray& a, FNSDKJCDictionary&) {
             // Value 20 lies in the second batch of 16, so the counter must be compared across
             // batches and not just within the first.
             FNSDKJCForEach(a, [&](const FNSDKJCValue& v) {
                 if (v.integer() == 20) a.removeObjectAtIndex(0);
             });
         }},
        {"replace, same count", arrayReason,
         [](FNSDKJCArray& a, FNSDKJCDictionary&) {
             // The count stays at 40, so a walk that compared only counts would miss this change.
             FNSDKJCForEach(a, [&](const FNSDKJCValue&) { a.replaceObjectAtIndex(5, number(0)); });
         }},
        {"range-for", arrayReason,
         [](FNSDKJCArray& a, FNSDKJCDictionary&) {
             // The plain range-for must detect changes as well, since its iterators don't go
             // through FNSDKJCForEach in this code.
             for (const FNSDKJCValue& v : a) {
                 if (v.integer() == 3) a.addObject(number(1));
             }
         }},
        {"dictionary set", dictionaryReason,
         [](FNSDKJCArray&, FNSDKJCDictionary& d) {
             // The fourth key doesn't fit three slots, so the table grows to 7 during the walk and
             // the pairs move. Going on with old positions would read the wrong storage.
             FNSDKJCForEach(d, [&](const FNSDKJCValue&) { d.setObject(number(1), text("new")); });
         }},
        {"dictionary remove", dictionaryReason,
         [](FNSDKJCArray&, FNSDKJCDictionary& d) {
             // Removing the key being visited is a change like any other. With three keys there is
             // still more to visit after it.
             FNSDKJCForEach(d, [&](const FNSDKJCValue& k) { d.removeObjectForKey(k); });
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The walks leave their change behind when they raise, so each row needs new collections.
        auto array = numbers(40, true);
        auto dictionary = makeDecodedDictionary({{"a", number(1)}, {"b", number(2)}, {"c", number(3)}}, true);
        expectRaise([&] { c.walk(*array, *dictionary); }, Name::Mutation, c.reason);
    }
}

// --- Values ----------------------------------------------------------------

TEST(FNSDKJCCollectionsTest, EqualityAndHashAcrossKinds) {
    // 2^63 is a power of two and so exactly a double. It is one more than INT64_MAX, which makes
    // it the border between the signed and unsigned readings.
    const double two63 = 9223372036854775808.0;
    auto arrayOf = [](std::vector<FNSDKJCValue> v) { return FNSDKJCValue(makeDecodedArray(std::move(v), false)); };
    struct Case {
        const char* what;
        FNSDKJCValue a, b;
        bool equal;
    };
    // Numbers are equal by mathematical value across kinds. -1 and UINT64_MAX share the same 64
    // bits yet differ, so comparing raw words would be wrong, while -0.0 and 0 differ in bits yet
    // are equal. The collection rows vary element kinds, pair order, mutability and platform
    // wrapping, none of which may matter.
    const Case cases[] = {
        {"integer and unsigned", number(1), FNSDKJCValue::unsignedInteger(1), true},
        {"integer and real", number(1), FNSDKJCValue::real(1.0), true},
        {"true and 1", FNSDKJCValue::boolean(true), number(1), true},
        {"false and 0.0", FNSDKJCValue::boolean(false), FNSDKJCValue::real(0.0), true},
        {"-0.0 and 0", FNSDKJCValue::real(-0.0), number(0), true},
        {"true and 2", FNSDKJCValue::boolean(true), number(2), false},
        {"-1 and UINT64_MAX", number(-1), FNSDKJCValue::unsignedInteger(UINT64_MAX), false},
        {"2^63 unsigned and real", FNSDKJCValue::unsignedInteger(uint64_t(1) << 63), FNSDKJCValue::real(two63), true},
        {"INT64_MIN and real", number(INT64_MIN), FNSDKJCValue::real(-two63), true},
        // Exact: 2^53 + 1 is no double.
        {"2^53+1 and 2^53 real", number((int64_t(1) << 53) + 1), FNSDKJCValue::real(9007199254740992.0), false},
        {"0.5 and 0", FNSDKJCValue::real(0.5), number(0), false},
        {"NaN", FNSDKJCValue::real(NAN), FNSDKJCValue::real(NAN), false},
        {"texts", text("abc"), text("abc"), true},
        {"texts differ", text("abc"), text("abd"), false},
        {"text and number", text("1"), number(1), false},
        {"empty texts", FNSDKJCValue(FNSDKJCString()), text(""), true},
        {"null", FNSDKJCValue::null(), FNSDKJCValue(), true},
        {"null and 0", FNSDKJCValue::null(), number(0), false},
        {"platform text", text("abc"), FNSDKJCValue::fromValue("abc"), true},
        {"platform number", FNSDKJCValue::real(2.0), FNSDKJCValue::fromValue(2), true},
        {"platform null", FNSDKJCValue(), FNSDKJCValue::fromValue(platform::Value()), true},
        {"platform date", FNSDKJCValue::fromValue(platform::Date{5}), FNSDKJCValue::fromValue(platform::Date{5}),
         true},
        {"platform data and text", FNSDKJCValue::fromValue(platform::dataFromString("a")), text("a"), false},
        {"arrays", arrayOf({number(1), text("a")}), arrayOf({FNSDKJCValue::real(1.0), text("a")}), true},
        {"arrays differ", arrayOf({number(1)}), arrayOf({number(2)}), false},
        {"array and platform array", arrayOf({number(1), text("a")}),
         FNSDKJCValue::fromValue(platform::Value::array({true, "a"})), true},
        {"dictionaries", FNSDKJCValue(makeDecodedDictionary({{"a", number(1)}, {"b", text("x")}}, false)),
         FNSDKJCValue(makeDecodedDictionary({{"b", text("x")}, {"a", FNSDKJCValue::unsignedInteger(1)}}, true)), true},
        {"dictionaries differ", FNSDKJCValue(makeDecodedDictionary({{"a", number(1)}}, false)),
         FNSDKJCValue(makeDecodedDictionary({{"b", number(1)}}, false)), false},
        {"dictionary and platform", FNSDKJCValue(makeDecodedDictionary({{"a", number(1)}}, false)),
         FNSDKJCValue::fromValue(platform::Value::dictionary({{"a", 1.0}})), true},
        {"empty array and dictionary", arrayOf({}), FNSDKJCValue(makeDecodedDictionary({}, false)), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.a.isEqual(c.b), c.equal) << c.what;
        // Equality must hold both ways, which matters where the two sides are of different types
        // and different code may answer.
        EXPECT_EQ(c.b.isEqual(c.a), c.equal) << c.what;
        // Equal values need equal hashes, or a dictionary would miss an equal key. Unequal values
        // may share a hash, so nothing is checked for them.
        if (c.equal) EXPECT_EQ(c.a.hash(), c.b.hash()) << c.what;
    }
    // Ties a text value's hash to the plain function. keysWithHome relies on this when it picks
    // keys by FNSDKJCStringHash.
    EXPECT_EQ(text("key").hash(), FNSDKJCStringHash("key"));
}

TEST(FNSDKJCCollectionsTest, KindsReadsAndClassNames) {
    struct Case {
        FNSDKJCValue value;
        FNSDKJCValue::Kind kind;
        const char* className;
    };
    // The four number kinds share one class name, and the codec's collections answer their own.
    // Platform dates, data and containers keep Kind::Platform with their platform class name, so a
    // platform array isn't Kind::Array.
    const Case cases[] = {
        {FNSDKJCValue(), FNSDKJCValue::Kind::Null, "NSNull"},
        {FNSDKJCValue::boolean(true), FNSDKJCValue::Kind::Boolean, "NSNumber"},
        {number(-3), FNSDKJCValue::Kind::Integer, "NSNumber"},
        {FNSDKJCValue::unsignedInteger(UINT64_MAX), FNSDKJCValue::Kind::UnsignedInteger, "NSNumber"},
        {FNSDKJCValue::real(0.5), FNSDKJCValue::Kind::Real, "NSNumber"},
        {text("t"), FNSDKJCValue::Kind::String, "NSString"},
        {FNSDKJCValue(numbers(1, false)), FNSDKJCValue::Kind::Array, "FNSDKJCArray"},
        {FNSDKJCValue(makeDecodedDictionary({}, true)), FNSDKJCValue::Kind::Dictionary, "FNSDKJCDictionary"},
        {FNSDKJCValue::fromValue(platform::Date{0}), FNSDKJCValue::Kind::Platform, "NSDate"},
        {FNSDKJCValue::fromValue(platform::dataFromString("x")), FNSDKJCValue::Kind::Platform, "NSData"},
        {FNSDKJCValue::fromValue(platform::Value::array()), FNSDKJCValue::Kind::Platform, "NSArray"},
        {FNSDKJCValue::fromValue(platform::Value::dictionary()), FNSDKJCValue::Kind::Platform, "NSDictionary"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.value.kind(), c.kind) << c.className;
        EXPECT_EQ(c.value.className(), c.className);
    }
    // integer() and unsignedInteger() convert into each other when the value fits: 5 does both
    // ways, while UINT64_MAX and -1 answer nothing.
    EXPECT_EQ(number(5).unsignedInteger(), 5u);
    EXPECT_EQ(FNSDKJCValue::unsignedInteger(5).integer(), 5);
    EXPECT_FALSE(FNSDKJCValue::unsignedInteger(UINT64_MAX).integer().has_value());
    EXPECT_FALSE(number(-1).unsignedInteger().has_value());
    // real() and boolean() don't convert. They answer only for their own kind, although 1 equals
    // both 1.0 and true.
    EXPECT_FALSE(number(1).real().has_value());
    EXPECT_FALSE(number(1).boolean().has_value());
    EXPECT_TRUE(FNSDKJCValue::boolean(false).isNumber());
    // One shared empty text; texts and collections have an identity, numbers none.
    EXPECT_EQ(FNSDKJCValue(FNSDKJCString()).objectIdentity(), text("").objectIdentity());
    FNSDKJCValue shared = text("s");
    // Copying a value shares the text object behind it, so the identity stays the same. An equal
    // text made separately is another object.
    FNSDKJCValue sameObject = shared;
    EXPECT_EQ(shared.objectIdentity(), sameObject.objectIdentity());
    EXPECT_NE(shared.objectIdentity(), text("s").objectIdentity());
    EXPECT_EQ(number(1).objectIdentity(), nullptr);
}

// The conversion goes through nested collections and keeps each one's mutability.
TEST(FNSDKJCCollectionsTest, ToValueConvertsDeeply) {
    // UINT64_MAX doesn't fit a signed integer and null has no number, so both would show a
    // conversion through int64_t.
    auto inner = makeDecodedArray({FNSDKJCValue::unsignedInteger(UINT64_MAX), FNSDKJCValue()}, true);
    auto dictionary =
        makeDecodedDictionary({{"list", FNSDKJCValue(inner)}, {"flag", FNSDKJCValue::boolean(true)}}, true);
    // A key that is no text (possible through setObject) becomes its description.
    dictionary->setObject(FNSDKJCValue::real(0.5), number(7));
    platform::Value v = FNSDKJCValue(dictionary).toValue();
    ASSERT_TRUE(v.isDictionary());
    EXPECT_TRUE(v.isMutableContainer());
    EXPECT_EQ(v["flag"], platform::Value(true));
    // The integer key 7 became the text "7".
    EXPECT_EQ(v["7"], platform::Value(0.5));
    ASSERT_TRUE(v["list"].isArray());
    EXPECT_TRUE(v["list"].isMutableContainer());
    // The casts make the argument an index. A bare 0 is also a null pointer constant and could be
    // taken for a text key.
    EXPECT_EQ(v["list"][size_t(0)].unsignedInteger(), UINT64_MAX);
    EXPECT_TRUE(v["list"][size_t(1)].isNull());
    // An immutable array converts to an immutable platform container, in contrast to the mutable
    // ones above.
    EXPECT_FALSE(FNSDKJCValue(numbers(1, false)).toValue().isMutableContainer());
    // A wrapped platform value comes back equal to what went in.
    EXPECT_EQ(FNSDKJCValue::fromValue(platform::Date{3}).toValue(), platform::Value(platform::Date{3}));
}

}  // namespace
