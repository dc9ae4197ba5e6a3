/*
 * Builds keyed archives by hand as property-list values, so that a test decides every object and
 * every reference itself. keyedArchiveSharingOneValue() lays out a fixed set of objects and passes
 * them to keyedArchiveWithObjects(), which adds the surrounding dictionary and writes the bytes.
 * References are bare positions in the object list, so the order of the list and the numbers in
 * the Uids must change together.
 */
#include "tests/support/KeyedArchiveLayout.h"

#include <utility>

#include "platform/core/PropertyList.h"

namespace testsupport {

using platform::Uid;
using platform::Value;

platform::Data keyedArchiveWithObjects(Value::Array objects, Value root) {
    objects.insert(objects.begin(), Value("$null"));
    const Value layout = Value::dictionary({{"$archiver", "KeyedArchiver"},
                                            {"$version", 100000},
                                            {"$objects", Value(std::move(objects))},
                                            {"$top", Value::dictionary({{"root", std::move(root)}})}});
    // A failed write gives empty data, not an error.
    return platform::PropertyList::write(layout, platform::PropertyListFormat::Binary).value_or(platform::Data{});
}

platform::Data keyedArchiveSharingOneValue(const std::string& className, Value::Dictionary fields,
                                           const std::string& key, size_t size, size_t count) {
    // 1 the root, 2 its class, 3 the dictionary, 4 its class, 5 the shared
    // value, then the keys.
    fields["$class"] = Value(Uid{2});
    // Replaces any value the caller's fields already have under this key, as the line above does
    // for "$class".
    fields[key] = Value(Uid{3});
    Value::Array keys, values;
    for (size_t i = 0; i < count; ++i) {
        // The key texts follow the five fixed objects, so key i has UID 6 + i: with a count of 2,
        // "icon0.png" is 6 and "icon1.png" is 7.
        keys.push_back(Value(Uid{6 + i}));
        values.push_back(Value(Uid{5}));
    }
    Value::Array objects = {
        Value(std::move(fields)),
        Value::dictionary({{"$classname", className}, {"$classes", Value::array({className, "NSObject"})}}),
        Value::dictionary({{"$class", Value(Uid{4})}, {"NS.keys", Value(std::move(keys))}, {"NS.objects", Value(std::move(values))}}),
        Value::dictionary({{"$classname", "NSDictionary"}, {"$classes", Value::array({"NSDictionary", "NSObject"})}}),
        Value(platform::Data(size, 0x5a)),
    };
    for (size_t i = 0; i < count; ++i) objects.push_back(Value("icon" + std::to_string(i) + ".png"));
    return keyedArchiveWithObjects(std::move(objects));
}

}  // namespace testsupport
