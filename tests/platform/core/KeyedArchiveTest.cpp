/*
 * Exercises the keyed archiver and unarchiver: values and object graphs are archived to
 * property-list bytes, which are then inspected as a tree or decoded and compared with the
 * original. Small classes supply objects with fields, links, subclasses and differing support for
 * secure coding; a static initializer enters them in the class registry under the names that
 * archives use. Other tests assemble damaged or expanding archives by hand and expect decoding to
 * end in an error. Two more exchange archives with Python, so that the layout is checked by
 * something other than the code under test.
 */
#include "platform/core/KeyedArchive.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "platform/core/Files.h"
#include "tests/support/KeyedArchiveLayout.h"
#include "tests/support/PythonPlist.h"
#include "tests/support/TestSupport.h"

using namespace platform;

namespace {

// A small archivable class with every kind of field, a link to another
// object (for shared objects and cycles) and a list of objects.
class ArchivedPoint : public Coding {
public:
    int32_t x = 0;
    int64_t big = 0;
    bool visible = false;
    double weight = 0;
    float scale = 0;
    std::string name;
    // Stored under the key $blob. Archives use a leading $ for keys of their own, such as $class,
    // so this field shows that a user's key of that form is escaped and does not collide.
    Data blob;
    // An owning link: points that refer to each other in a ring stay alive until one link is reset
    // by hand.
    std::shared_ptr<ArchivedPoint> next;
    // May hold null entries, and the same point more than once.
    std::vector<std::shared_ptr<ArchivedPoint>> children;

    // ArchivedLabel and Tag inherit this, while Legacy declares nothing of the kind; the secure
    // coding tests rest on that difference.
    static bool supportsSecureCoding() { return true; }

    // The scalars, name and blob are always written, but next and children only when there is
    // something in them. A missing key is therefore normal, and createWithCoder turns it into a
    // null link or an empty list. The keys used here and there must stay the same.
    void encodeWithCoder(KeyedArchiver& coder) const override {
        coder.encodeInt32(x, "x");
        coder.encodeInt64(big, "big");
        coder.encodeBool(visible, "visible");
        coder.encodeDouble(weight, "weight");
        coder.encodeFloat(scale, "scale");
        coder.encodeObject(name, "name");
        coder.encodeBytes(blob, "$blob");
        if (next) coder.encodeObject(next, "next");
        if (!children.empty()) {
            // Only the pointers are copied into the array, not the points, so a child that is also
            // reachable elsewhere in the graph keeps its identity and is stored once.
            Object::Array items(children.begin(), children.end());
            coder.encodeObject(Object(std::move(items)), "children");
        }
    }

    // Fields are read by key and a missing one takes its default: zero, false, empty or null. No
    // read is checked on its own, because after a failure the coder's later reads yield nothing;
    // the single look at error() at the end covers them all, and a failed object is returned as
    // null instead of half filled.
    static std::shared_ptr<ArchivedPoint> createWithCoder(KeyedUnarchiver& coder) {
        auto p = std::make_shared<ArchivedPoint>();
        p->x = coder.decodeInt32ForKey("x");
        p->big = coder.decodeInt64ForKey("big");
        p->visible = coder.decodeBoolForKey("visible");
        p->weight = coder.decodeDoubleForKey("weight");
        p->scale = coder.decodeFloatForKey("scale");
        p->name = coder.decodeStringForKey("name").value_or("");
        p->blob = coder.decodeBytesForKey("$blob").value_or(Data{});
        p->next = coder.decodeObjectOfClassForKey<ArchivedPoint>("next");
        if (auto children = coder.decodeArrayOfObjectsOfClassForKey<ArchivedPoint>("children")) p->children = *children;
        return coder.error() ? nullptr : p;
    }
};

// A subclass, registered with ArchivedPoint's name as its superclass.
class ArchivedLabel : public ArchivedPoint {
public:
    std::string text;
    // Base fields and text go into the same archived object, so a subclass must not reuse a key of
    // its base.
    void encodeWithCoder(KeyedArchiver& coder) const override {
        ArchivedPoint::encodeWithCoder(coder);
        coder.encodeObject(text, "text");
    }
    // The base factory can only make an ArchivedPoint, so its result is decoded first and then
    // assigned into the base part of a new label. The assignment copies links as pointers, so
    // shared points stay shared. A null base means that the coder has failed, and it is passed on
    // before anything is dereferenced.
    static std::shared_ptr<ArchivedLabel> createWithCoder(KeyedUnarchiver& coder) {
        auto base = ArchivedPoint::createWithCoder(coder);
        if (!base) return nullptr;
        auto l = std::make_shared<ArchivedLabel>();
        static_cast<ArchivedPoint&>(*l) = *base;
        l->text = coder.decodeStringForKey("text").value_or("");
        return l;
    }
};

// Another subclass, renamed process-wide in one test only.
class Tag : public ArchivedPoint {
public:
    // Encoding is inherited unchanged, so a Tag's archive differs from a point's only in its class
    // entry. A factory of its own is still needed to give the decoded object the type Tag.
    static std::shared_ptr<Tag> createWithCoder(KeyedUnarchiver& coder) {
        auto base = ArchivedPoint::createWithCoder(coder);
        if (!base) return nullptr;
        auto t = std::make_shared<Tag>();
        static_cast<ArchivedPoint&>(*t) = *base;
        return t;
    }
};

// A class that does not support secure coding.
class Legacy : public Coding {
public:
    std::string note;
    void encodeWithCoder(KeyedArchiver& coder) const override { coder.encodeObject(note, "note"); }
    static std::shared_ptr<Legacy> createWithCoder(KeyedUnarchiver& coder) {
        auto l = std::make_shared<Legacy>();
        l->note = coder.decodeStringForKey("note").value_or("");
        return l;
    }
};

// Never registered.
class Stranger : public Coding {
public:
    void encodeWithCoder(KeyedArchiver&) const override {}
};

// Runs during static initialization, so the names are known before a test body starts; the
// constant exists only to have something to initialize. A subclass is registered together with its
// superclass, which is what puts TVPoint after TVLabel in an archive's $classes and lets a label
// decode where a point is allowed.
const bool registered = [] {
    ClassRegistry::registerClass<ArchivedPoint>("TVPoint");
    ClassRegistry::registerSubclass<ArchivedLabel, ArchivedPoint>("TVLabel");
    ClassRegistry::registerSubclass<Tag, ArchivedPoint>("TVTag");
    ClassRegistry::registerClass<Legacy>("TVLegacy");
    return true;
}();

const ClassList kPointClasses = {"TVPoint"};

// Mixes ordinary values with awkward ones: integers at both ends of the 64-bit ranges, a null
// inside an array, text outside ASCII, a key beginning with $, and containers marked mutable. The
// mutable array repeats "a" so that the layout test can see equal strings share one entry.
Value propertyListSample() {
    Value mutableDict = Value::dictionary({{"count", 3}});
    mutableDict.setMutableContainer(true);
    Value mutableArray = Value::array({"a", "a", "b"});
    mutableArray.setMutableContainer(true);
    return Value::dictionary({
        {"SlotUDID", "0123456789abcdef0123456789abcdef01234567"},
        {"unicode", "продавец \u2713"},
        {"int", -7},
        {"int64 min", std::numeric_limits<int64_t>::min()},
        {"uint64 max", std::numeric_limits<uint64_t>::max()},
        {"real", 2.5},
        {"bool", true},
        {"data", Value(Data{0, 1, 2, 0xff})},
        {"date", Value(Date{123456789.123456})},
        {"array", Value::array({1, "two", Value(), Value::array()})},
        {"mutable", mutableDict},
        {"mutable array", mutableArray},
        {"$dollar", "key starting with $"},
        {"empty", Value::dictionary()},
    });
}

// The archive as a property list, for looking at its layout.
Value layoutOf(const Data& archive) {
    auto v = PropertyList::read(archive);
    EXPECT_TRUE(v);
    // A failed read is recorded as a test failure and replaced by a null Value, so the empty
    // optional is not dereferenced.
    return v.value_or(Value());
}

// Follows a reference to its entry in $objects. The result refers into archive, so archive must
// outlive it. ref has to hold a Uid, because the pointer from asUid() is dereferenced directly.
const Value& object(const Value& archive, const Value& ref) { return archive["$objects"][ref.asUid()->value]; }

// Takes an object's entry, follows its $class reference to the class entry and reads the name
// there. The entry must therefore have a $class.
std::string classNameOf(const Value& archive, const Value& entry) {
    return object(archive, entry["$class"])["$classname"].stringValue();
}

// For layouts put together by hand. The write result is dereferenced at once, so the layout must
// be something a property list can hold, however wrong it is as an archive.
Data archiveOf(const Value& layout) { return *PropertyList::write(layout, PropertyListFormat::Binary); }

}  // namespace

// Besides the full sample, the roots include a lone string, number, data and date, since a root
// need not be a collection.
TEST(KeyedArchiveTest, PropertyListValuesRoundTrip) {
    const std::vector<Value> cases = {
        propertyListSample(),
        Value("just a string"),
        Value(42),
        Value(Data{9, 8, 7}),
        Value(Date{-1.5}),
        Value::array(),
        Value::array({Value::array({Value::array({"deep"})})}),
    };
    for (const Value& original : cases) {
        SCOPED_TRACE(original.description());
        Error error;
        auto data = KeyedArchiver::archivedDataWithRootObject(original, true, &error);
        ASSERT_TRUE(data) << error.description();
        auto back = KeyedUnarchiver::unarchivedValue(*data, &error);
        ASSERT_TRUE(back) << error.description();
        EXPECT_EQ(testsupport::canonical(*back), testsupport::canonical(original));
    }
    // Archives may also be XML property lists (UIDs as CF$UID dictionaries).
    for (auto format : {PropertyListFormat::Binary, PropertyListFormat::XML}) {
        KeyedArchiver archiver;
        archiver.outputFormat = format;
        archiver.encodeRootObject(propertyListSample());
        auto data = archiver.encodedData();
        ASSERT_TRUE(data);
        EXPECT_EQ(PropertyList::detectFormat(*data), format);
        auto back = KeyedUnarchiver::unarchivedValue(*data);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, propertyListSample());
        // The mark survives because a marked container is archived under the class
        // NSMutableDictionary or NSMutableArray. The plain array checked below must not gain it.
        EXPECT_TRUE((*back)["mutable"].isMutableContainer());
        EXPECT_TRUE((*back)["mutable array"].isMutableContainer());
        EXPECT_FALSE((*back)["array"].isMutableContainer());
    }
}

TEST(KeyedArchiveTest, ArchiveHasThePlatformLayout) {
    auto data = KeyedArchiver::archivedDataWithRootObject(propertyListSample());
    ASSERT_TRUE(data);
    EXPECT_EQ(PropertyList::detectFormat(*data), PropertyListFormat::Binary);
    const Value a = layoutOf(*data);
    EXPECT_EQ(a["$archiver"], Value("KeyedArchiver"));
    EXPECT_EQ(a["$version"], Value(100000));
    // Entry 0 is reserved for nil, so a reference with the value 0 means no object and real
    // objects are numbered from 1.
    EXPECT_EQ(a["$objects"][0], Value("$null"));
    // Must hold before the next lines, which follow this reference without checking it.
    ASSERT_TRUE(a["$top"]["root"].isUid());

    const Value& root = object(a, a["$top"]["root"]);
    EXPECT_EQ(classNameOf(a, root), "NSDictionary");
    // $classes runs from the class itself up through its ancestors and ends with NSObject.
    EXPECT_EQ(object(a, root["$class"])["$classes"], Value::array({"NSDictionary", "NSObject"}));
    // NS.keys and NS.objects are parallel lists of references: element i of one belongs to element
    // i of the other. The loop below relies on equal counts to pair them.
    ASSERT_EQ(root["NS.keys"].count(), root["NS.objects"].count());
    // Holds raw archive entries and not decoded values, so a date appears here as an entry with
    // $class and NS.time.
    Value::Dictionary byKey;
    for (size_t i = 0; i < root["NS.keys"].count(); ++i)
        byKey[object(a, root["NS.keys"][i]).stringValue()] = object(a, root["NS.objects"][i]);
    // Strings, numbers and data stand in $objects as they are; dates,
    // collections and mutable collections are objects with their class.
    EXPECT_EQ(byKey["int"], Value(-7));
    EXPECT_EQ(byKey["data"], Value(Data{0, 1, 2, 0xff}));
    EXPECT_EQ(classNameOf(a, byKey["date"]), "NSDate");
    EXPECT_EQ(byKey["date"]["NS.time"], Value(123456789.123456));
    EXPECT_EQ(classNameOf(a, byKey["array"]), "NSArray");
    EXPECT_EQ(classNameOf(a, byKey["mutable"]), "NSMutableDictionary");
    EXPECT_EQ(classNameOf(a, byKey["mutable array"]), "NSMutableArray");
    // The null element of an array is the null object; equal strings are stored once.
    EXPECT_EQ(classNameOf(a, object(a, byKey["array"]["NS.objects"][2])), "NSNull");
    // Compares the two references, not the texts: the array was built from "a", "a", "b", so its
    // first two elements must point to the same entry.
    EXPECT_EQ(byKey["mutable array"]["NS.objects"][0], byKey["mutable array"]["NS.objects"][1]);
}

TEST(KeyedArchiveTest, ObjectsRoundTripWithEveryFieldKind) {
    auto p = std::make_shared<ArchivedPoint>();
    p->x = -123456;
    p->big = std::numeric_limits<int64_t>::min();
    p->visible = true;
    // Neither 1/3 nor 0.1f has an exact binary form, so the equality checks below would notice a
    // loss of precision on the way.
    p->weight = 1.0 / 3;
    p->scale = 0.1f;
    p->name = "origin";
    p->blob = {1, 2, 3};
    Error error;
    auto data = KeyedArchiver::archivedDataWithRootObject(p, true, &error);
    ASSERT_TRUE(data) << error.description();

    const Value a = layoutOf(*data);
    const Value& entry = object(a, a["$top"]["root"]);
    EXPECT_EQ(classNameOf(a, entry), "TVPoint");
    EXPECT_EQ(object(a, entry["$class"])["$classes"], Value::array({"TVPoint", "NSObject"}));
    // Read straight from the object's entry: if x were stored as a reference, this would be a Uid
    // and not a number.
    EXPECT_EQ(entry["x"], Value(-123456));  // scalars are stored in the object itself
    EXPECT_TRUE(entry["$$blob"].isData());  // "$" keys are escaped

    auto back = KeyedUnarchiver::unarchivedObjectOfClass<ArchivedPoint>(*data, &error);
    ASSERT_TRUE(back) << error.description();
    EXPECT_EQ(back->x, p->x);
    EXPECT_EQ(back->big, p->big);
    EXPECT_EQ(back->visible, true);
    EXPECT_EQ(back->weight, p->weight);
    EXPECT_EQ(back->scale, p->scale);
    EXPECT_EQ(back->name, "origin");
    EXPECT_EQ(back->blob, p->blob);
    // next was not set, so its key was never written; a missing link has to come back as null
    // without an error.
    EXPECT_EQ(back->next, nullptr);
}

// Encodes four scalars by key at the top level, with no root object, then reads them back partly
// as other types. Conversions and missing keys must leave the unarchiver free of errors; a value
// out of range must not.
TEST(KeyedArchiveTest, ScalarsDecodeWithThePlatformsConversions) {
    KeyedArchiver archiver;
    archiver.encodeInt64(int64_t(1) << 40, "wide");
    archiver.encodeDouble(2.9, "real");
    archiver.encodeBool(true, "flag");
    archiver.encodeInt32(7, "small");
    auto data = archiver.encodedData();
    ASSERT_TRUE(data);
    auto u = KeyedUnarchiver::createForReadingFromData(*data);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->decodeInt64ForKey("real"), 2);  // reals truncate
    EXPECT_EQ(u->decodeDoubleForKey("small"), 7.0);
    // A boolean is accepted as a number, here 1.
    EXPECT_EQ(u->decodeInt32ForKey("flag"), 1);
    EXPECT_FALSE(u->containsValueForKey("absent"));
    EXPECT_EQ(u->decodeInt64ForKey("absent"), 0);
    EXPECT_FALSE(u->decodeBoolForKey("absent"));
    EXPECT_FALSE(u->decodeBytesForKey("absent"));
    EXPECT_TRUE(u->decodeObjectOfClassesForKey(propertyListClasses(), "absent").isNil());
    // Separates the harmless reads above from the failing one below: a missing key gives zero,
    // false or nil, but sets no error.
    EXPECT_FALSE(u->error());
    // A 64-bit value does not fit the 32-bit decode: an error, then nothing more.
    EXPECT_EQ(u->decodeInt32ForKey("wide"), 0);
    ASSERT_TRUE(u->error());
    EXPECT_TRUE(u->error()->is(kFoundationErrorDomain, FoundationError::CoderReadCorrupt));
    // small holds 7 and was read without trouble a few lines earlier. Getting 0 now shows that one
    // failure stops all later reads on the same unarchiver.
    EXPECT_EQ(u->decodeInt32ForKey("small"), 0);
}

// Sharing is checked twice: in the archive by counting entries, and after decoding by comparing
// pointers.
TEST(KeyedArchiveTest, SharedObjectsAreStoredOnceAndDecodeToOneObject) {
    auto shared = std::make_shared<ArchivedPoint>();
    shared->name = "shared";
    auto a = std::make_shared<ArchivedPoint>();
    a->name = "a";
    a->next = shared;
    auto b = std::make_shared<ArchivedPoint>();
    b->name = "b";
    b->next = shared;
    auto root = std::make_shared<ArchivedPoint>();
    // shared is reachable in three ways: through a, through b and directly from the list. The null
    // entry checks that a gap in the list keeps its place.
    root->children = {a, b, shared, nullptr};
    auto data = KeyedArchiver::archivedDataWithRootObject(root, true);
    ASSERT_TRUE(data);

    int points = 0;
    const Value layout = layoutOf(*data);
    // Class entries are dictionaries as well, but they have $classname and no $class. Testing for
    // $class first keeps classNameOf from following a reference that is not there.
    for (const Value& entry : *layout["$objects"].asArray())
        if (entry.isDictionary() && entry.find("$class") && classNameOf(layout, entry) == "TVPoint") ++points;
    // Root, a, b and shared make four. Storing shared again at each of its three references would
    // make six.
    EXPECT_EQ(points, 4);

    Error error;
    auto back = KeyedUnarchiver::unarchivedObjectOfClass<ArchivedPoint>(*data, &error);
    ASSERT_TRUE(back) << error.description();
    ASSERT_EQ(back->children.size(), 4u);
    EXPECT_EQ(back->children[0]->name, "a");
    // These are pointer comparisons, so an equal copy of the point would not pass.
    EXPECT_EQ(back->children[0]->next, back->children[1]->next);
    EXPECT_EQ(back->children[0]->next, back->children[2]);
    EXPECT_EQ(back->children[2]->name, "shared");
    EXPECT_EQ(back->children[3], nullptr);
}

TEST(KeyedArchiveTest, SubclassesDecodeWhereTheirSuperclassIsAllowed) {
    auto label = std::make_shared<ArchivedLabel>();
    label->name = "point part";
    label->text = "label part";
    auto data = KeyedArchiver::archivedDataWithRootObject(label, true);
    ASSERT_TRUE(data);
    const Value a = layoutOf(*data);
    EXPECT_EQ(object(a, object(a, a["$top"]["root"])["$class"])["$classes"],
              Value::array({"TVLabel", "TVPoint", "NSObject"}));

    Error error;
    // Only ArchivedPoint is asked for. TVLabel is let through because it is registered as its
    // subclass, and it is built by its own factory, so the returned base pointer really refers to
    // a label.
    auto back = KeyedUnarchiver::unarchivedObjectOfClass<ArchivedPoint>(*data, &error);
    ASSERT_TRUE(back) << error.description();
    auto asLabel = std::dynamic_pointer_cast<ArchivedLabel>(back);
    ASSERT_TRUE(asLabel);
    EXPECT_EQ(asLabel->name, "point part");
    EXPECT_EQ(asLabel->text, "label part");
}

TEST(KeyedArchiveTest, ObjectsInsideCollectionsComeBackAsObjects) {
    auto p = std::make_shared<ArchivedPoint>();
    p->name = "inside";
    // The same point is put under a key and inside a list, so that its identity can be compared
    // after decoding.
    const Object original(Object::Dictionary{{"point", p}, {"list", Object::Array{p, Value("text")}}, {"n", 5}});
    auto data = KeyedArchiver::archivedDataWithRootObject(original);
    ASSERT_TRUE(data);
    Error error;
    // Being inside an allowed collection is not enough: the list names the containers, the strings
    // and the numbers as well as the point.
    Object back = KeyedUnarchiver::unarchivedObjectOfClasses({"TVPoint", ArchiveClass::Dictionary, ArchiveClass::Array,
                                                              ArchiveClass::String, ArchiveClass::Number},
                                                             *data, &error);
    ASSERT_TRUE(back.dictionary()) << error.description();
    auto point = back.dictionary()->at("point").as<ArchivedPoint>();
    ASSERT_TRUE(point);
    EXPECT_EQ(point->name, "inside");
    const Object::Array* list = back.dictionary()->at("list").array();
    ASSERT_TRUE(list);
    // The point reached through the list must be the very object reached through the key.
    EXPECT_EQ((*list)[0].as<ArchivedPoint>(), point);
    EXPECT_EQ((*list)[1], Object("text"));
    EXPECT_EQ(back.dictionary()->at("n"), Object(5));
    EXPECT_FALSE(back.toValue());  // it holds an object
}

// Each refused row has an intact archive and fails only because of the list of allowed classes or
// the missing secure coding.
TEST(KeyedArchiveTest, SecureDecodingRefusesWhatIsNotAllowed) {
    auto point = std::make_shared<ArchivedPoint>();
    const Data pointArchive = *KeyedArchiver::archivedDataWithRootObject(point);
    auto legacy = std::make_shared<Legacy>();
    const Data legacyArchive = *KeyedArchiver::archivedDataWithRootObject(legacy);
    const Data arrayOfPoints = *KeyedArchiver::archivedDataWithRootObject(Object(Object::Array{point}));
    const Data stringArchive = *KeyedArchiver::archivedDataWithRootObject(Value("text"));

    struct Case {
        const char* name;
        // A reference, so the archives declared above must live as long as the table.
        const Data& data;
        ClassList classes;
    };
    // Permission goes down the class tree and not up: allowing TVPoint admits a label, as the
    // subclass test shows, but allowing TVLabel does not admit a plain point. An array needs both
    // its own class and the class of its elements in the list.
    const std::vector<Case> cases = {
        {"class not in the list", pointArchive, {ArchiveClass::Dictionary}},
        {"class without secure coding", legacyArchive, {"TVLegacy"}},
        {"element class not in the list", arrayOfPoints, {ArchiveClass::Array}},
        {"built-in class not in the list", stringArchive, {ArchiveClass::Data}},
        {"subclass does not allow its superclass", pointArchive, {"TVLabel"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Error error;
        EXPECT_TRUE(KeyedUnarchiver::unarchivedObjectOfClasses(c.classes, c.data, &error).isNil());
        EXPECT_TRUE(error.is(kFoundationErrorDomain, FoundationError::CoderReadCorrupt)) << error.description();
    }

    // Without an allowed list, only the insecure entry point decodes.
    auto u = KeyedUnarchiver::createForReadingFromData(legacyArchive);
    // decodeObjectForKey is given no allowed list, so it refuses the object and sets an error,
    // where unarchiveObjectWithData below accepts the same bytes.
    EXPECT_TRUE(u->decodeObjectForKey("root").isNil());
    EXPECT_TRUE(u->error());
    Error error;
    auto decoded = KeyedUnarchiver::unarchiveObjectWithData(legacyArchive, &error).as<Legacy>();
    ASSERT_TRUE(decoded) << error.description();

    // Encoding refuses such a class when secure coding is required.
    EXPECT_FALSE(KeyedArchiver::archivedDataWithRootObject(legacy, true, &error));
    EXPECT_TRUE(error.is(kFoundationErrorDomain, FoundationError::CoderInvalidValue));
    EXPECT_FALSE(KeyedArchiver::archivedDataWithRootObject(std::make_shared<Stranger>(), false, &error));
    EXPECT_TRUE(error.is(kFoundationErrorDomain, FoundationError::CoderInvalidValue));
    // A Uid is what archives use for references between their entries, so it is refused as a value
    // to be archived.
    EXPECT_FALSE(KeyedArchiver::archivedDataWithRootObject(Value(Uid{1}), false, &error));
}

// In both calls the name to change to comes first: the archiver's takes the coded name and then
// the class, the unarchiver's the class and then the coded name.
TEST(KeyedArchiveTest, ClassNamesAreSubstitutedBothWays) {
    auto p = std::make_shared<ArchivedPoint>();
    p->name = "renamed";
    KeyedArchiver archiver(true);
    archiver.setClassName("PeerPoint", "TVPoint");
    archiver.encodeRootObject(p);
    const Data data = *archiver.encodedData();
    const Value a = layoutOf(data);
    EXPECT_EQ(classNameOf(a, object(a, a["$top"]["root"])), "PeerPoint");

    // Unknown to the registry until the unarchiver is told which class it is.
    Error error;
    EXPECT_FALSE(KeyedUnarchiver::unarchivedObjectOfClass<ArchivedPoint>(data, &error));
    // The message gives the name found in the archive, which is what a maintainer needs in order
    // to add the substitution.
    EXPECT_NE(error.localizedDescription().find("PeerPoint"), std::string::npos);
    auto u = KeyedUnarchiver::createForReadingFromData(data);
    u->setClass("TVPoint", "PeerPoint");
    auto back = u->decodeObjectOfClassForKey<ArchivedPoint>("root");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->name, "renamed");

    // Process-wide substitutions serve every archiver and unarchiver.
    KeyedArchiver::setClassNameForClass("WorldTag", "TVTag");
    // Both settings stay in force for the rest of the process. Any further test that archives a
    // Tag would therefore find WorldTag in its layout.
    KeyedUnarchiver::setClassForClassName("TVTag", "WorldTag");
    const Data tagData = *KeyedArchiver::archivedDataWithRootObject(std::make_shared<Tag>(), true);
    const Value la = layoutOf(tagData);
    // Only the object's own class name is replaced; its superclass keeps the registered name
    // TVPoint.
    EXPECT_EQ(object(la, object(la, la["$top"]["root"])["$class"])["$classes"],
              Value::array({"WorldTag", "TVPoint", "NSObject"}));
    EXPECT_TRUE(std::dynamic_pointer_cast<Tag>(KeyedUnarchiver::unarchivedObjectOfClass<ArchivedPoint>(tagData)));
}

TEST(KeyedArchiveTest, CyclesAreArchivedButRefusedOnDecoding) {
    auto a = std::make_shared<ArchivedPoint>();
    auto b = std::make_shared<ArchivedPoint>();
    a->next = b;
    b->next = a;
    // This ends despite the ring because each object gets one entry, and meeting it again writes a
    // reference instead of encoding it a second time.
    auto data = KeyedArchiver::archivedDataWithRootObject(a, true);
    a->next.reset();  // no leak
    ASSERT_TRUE(data);
    const Value layout = layoutOf(*data);
    const Value& first = object(layout, layout["$top"]["root"]);
    // Two steps along next, from a to b and back, must arrive at the entry where the walk began.
    EXPECT_EQ(object(layout, object(layout, first["next"])["next"]), first);

    Error error;
    // A factory returns its object only after reading all its fields. Decoding a needs b, and b
    // needs a before a is finished, so there is no complete object to hand out and the unarchiver
    // must report an error instead of recursing.
    EXPECT_FALSE(KeyedUnarchiver::unarchivedObjectOfClass<ArchivedPoint>(*data, &error));
    EXPECT_TRUE(error.is(kFoundationErrorDomain, FoundationError::CoderReadCorrupt));
    EXPECT_NE(error.localizedDescription().find("cycle"), std::string::npos);
}

// Each row breaks one rule of the layout and must give a nil object and the stated error code,
// within a time limit. The rows address entries by number, so adding an object to one means
// checking its references.
TEST(KeyedArchiveTest, MalformedArchivesGiveErrors) {
    const Value classDictionary = Value::dictionary({{"$classname", "NSDictionary"}, {"$classes", Value::array({"NSDictionary"})}});
    const Value classArray = Value::dictionary({{"$classname", "NSArray"}});
    const Value classDate = Value::dictionary({{"$classname", "NSDate"}});
    const Value classPoint = Value::dictionary({{"$classname", "TVPoint"}});
    // Puts $null in front, so the objects passed in are numbered from 1: the first is the default
    // root and the second, in most rows, is its class entry. Passing a null root gives an empty
    // $top.
    auto archive = [](Value::Array objects, Value root = Value(Uid{1})) {
        objects.insert(objects.begin(), Value("$null"));
        return archiveOf(Value::dictionary({{"$archiver", "KeyedArchiver"},
                                            {"$version", 100000},
                                            {"$objects", Value(std::move(objects))},
                                            {"$top", root.isNull() ? Value::dictionary() : Value::dictionary({{"root", root}})}}));
    };
    // The class reference is fixed at 2, so a row that uses this must pass the class entry as its
    // second object.
    auto dictionary = [&](Value keys, Value objects) {
        return Value::dictionary({{"$class", Value(Uid{2})}, {"NS.keys", keys}, {"NS.objects", objects}});
    };
    // Arrays nested 2000 deep, and 60 arrays each holding the next twice.
    Value::Array deep;
    // Array i holds a reference to entry i + 1. The arrays fill entries 1 to 2000, the string is
    // 2001 and the class entry 2002, which is the number that every $class here gives.
    for (uint64_t i = 1; i <= 2000; ++i)
        deep.push_back(Value::dictionary({{"$class", Value(Uid{2002})}, {"NS.objects", Value::array({Value(Uid{i + 1})})}}));
    deep.push_back(Value("end"));
    deep.push_back(classArray);
    Value::Array exploding;
    // Arrays fill entries 1 to 60, the leaf is 61 and the class entry 62. Each array refers to the
    // next one twice, so a full walk would reach the leaf 2^60 times from an archive of 62
    // objects.
    for (uint64_t i = 1; i <= 60; ++i)
        exploding.push_back(
            Value::dictionary({{"$class", Value(Uid{62})}, {"NS.objects", Value::array({Value(Uid{i + 1}), Value(Uid{i + 1})})}}));
    exploding.push_back(Value("leaf"));
    exploding.push_back(classArray);

    struct Case {
        const char* name;
        Data data;
        // Applies where a row names no code. Only the missing root differs: the archive is well
        // formed, but the value asked for is not in it.
        int64_t code = FoundationError::CoderReadCorrupt;
    };
    // The rows that hold nil refer to entry 0. A collection cannot contain nil; a null element is
    // archived as an NSNull object instead, as the layout test shows.
    const std::vector<Case> cases = {
        {"not a property list", Data{1, 2, 3}},
        {"not a dictionary", archiveOf(Value::array({1}))},
        {"no $objects", archiveOf(Value::dictionary({{"$top", Value::dictionary({{"root", Value(Uid{0})}})}}))},
        {"no $top", archiveOf(Value::dictionary({{"$objects", Value::array({"$null"})}}))},
        {"no root", archive({}, Value()), FoundationError::CoderValueNotFound},
        {"root is not a reference", archive({}, Value("root"))},
        {"root refers past the objects", archive({}, Value(Uid{7}))},
        {"object without $class", archive({Value::dictionary({{"NS.keys", Value::array()}})})},
        {"$class refers past the objects", archive({Value::dictionary({{"$class", Value(Uid{99})}})})},
        {"$classname is not a string", archive({Value::dictionary({{"$class", Value(Uid{2})}}), Value::dictionary({{"$classname", 5}})})},
        {"unknown class", archive({Value::dictionary({{"$class", Value(Uid{2})}}), Value::dictionary({{"$classname", "Evil"}})})},
        {"object is an array", archive({Value::array({1})})},
        {"keys and objects differ in count", archive({dictionary(Value::array({Value(Uid{3})}), Value::array()), classDictionary, "k"})},
        {"keys are not references", archive({dictionary(Value::array({"k"}), Value::array({"v"})), classDictionary})},
        {"key is not a string", archive({dictionary(Value::array({Value(Uid{3})}), Value::array({Value(Uid{3})})), classDictionary, 5})},
        {"dictionary holding nil", archive({dictionary(Value::array({Value(Uid{3})}), Value::array({Value(Uid{0})})), classDictionary, "k"})},
        {"array holding nil",
         archive({Value::dictionary({{"$class", Value(Uid{2})}, {"NS.objects", Value::array({Value(Uid{0})})}}), classArray})},
        {"date without time", archive({Value::dictionary({{"$class", Value(Uid{2})}}), classDate})},
        {"date with text time", archive({Value::dictionary({{"$class", Value(Uid{2})}, {"NS.time", "now"}}), classDate})},
        {"array containing itself",
         archive({Value::dictionary({{"$class", Value(Uid{2})}, {"NS.objects", Value::array({Value(Uid{1})})}}), classArray})},
        {"nested 2000 deep", archive(deep)},
        {"expands exponentially", archive(exploding)},
        {"object field of the wrong type",
         archive({Value::dictionary({{"$class", Value(Uid{2})}, {"x", "not a number"}}), classPoint})},
        {"object reference in a scalar field",
         archive({Value::dictionary({{"$class", Value(Uid{2})}, {"name", 5}}), classPoint})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Error error;
        // Timed because an error alone is not enough: the expanding archive has to be refused
        // early, and not after a walk that would practically never end.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(
            KeyedUnarchiver::unarchivedObjectOfClasses({"TVPoint", ArchiveClass::Array, ArchiveClass::Dictionary,
                                                        ArchiveClass::String, ArchiveClass::Date},
                                                       c.data, &error)
                .isNil());
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(error.domain, kFoundationErrorDomain);
        EXPECT_EQ(error.code, c.code) << error.description();
    }
}

// Decoding costs no more than a small multiple of the archive's bytes: each
// reference to a string or data copies it, and each reference to a collection
// walks it again, so archives that refer to one value many times are refused
// as soon as their copies outgrow the budget. Honest archives, whose equal
// strings are stored once and whose other values are not shared, still read,
// and so do small ones that repeat a text many times.
TEST(KeyedArchiveTest, DecodingWorkStaysWithinASmallMultipleOfTheInput) {
    using testsupport::keyedArchiveWithObjects;
    // 64 KiB, stored once in each archive that uses it. Copying it for 200 references would take
    // 13107200 bytes, about 200 times the size of the input.
    const std::string large(64 << 10, 'x');
    const Value classArray = Value::dictionary({{"$classname", "NSArray"}});
    const Value classString = Value::dictionary({{"$classname", "NSString"}});
    const Value classData = Value::dictionary({{"$classname", "NSData"}});
    // Object 1: an array of `count` references to object 2.
    auto arrayOf = [](size_t count, uint64_t classIndex) {
        // classIndex is the number of the class entry, which depends on how many objects a row
        // puts before it: 3 after a plain string, 4 when entry 2 needs a class entry of its own.
        return Value::dictionary({{"$class", Value(Uid{classIndex})},
                                  {"NS.objects", Value(Value::Array(count, Value(Uid{2})))}});
    };
    const struct {
        const char* name;
        Data data;
        // Tells the two limits apart: one on bytes copied, the other on objects visited. The array
        // of three copies little text, but walking it 10000 times visits 10000 arrays and 30000
        // elements, so it must hit the second limit.
        const char* why;
    } refused[] = {
        {"a string 200 times", keyedArchiveWithObjects({arrayOf(200, 3), large, classArray}), "too much data"},
        {"data 200 times", keyedArchiveWithObjects({arrayOf(200, 3), Value(dataFromString(large)), classArray}),
         "too much data"},
        {"a string object 200 times",
         keyedArchiveWithObjects(
             {arrayOf(200, 4), Value::dictionary({{"$class", Value(Uid{3})}, {"NS.string", large}}), classString, classArray}),
         "too much data"},
        {"a string object of bytes 200 times",
         keyedArchiveWithObjects({arrayOf(200, 4),
                                  Value::dictionary({{"$class", Value(Uid{3})}, {"NS.bytes", Value(dataFromString(large))}}),
                                  classString, classArray}),
         "too much data"},
        {"a data object 200 times",
         keyedArchiveWithObjects(
             {arrayOf(200, 4), Value::dictionary({{"$class", Value(Uid{3})}, {"NS.data", Value(dataFromString(large))}}),
              classData, classArray}),
         "too much data"},
        {"an array of three walked 10000 times",
         keyedArchiveWithObjects({arrayOf(10000, 4),
                                  Value::dictionary({{"$class", Value(Uid{4})}, {"NS.objects", Value::array({Value(Uid{3}), Value(Uid{3}), Value(Uid{3})})}}),
                                  "x", classArray}),
         "too many objects"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        Error error;
        EXPECT_FALSE(KeyedUnarchiver::unarchivedValue(c.data, &error));
        EXPECT_TRUE(error.is(kFoundationErrorDomain, FoundationError::CoderReadCorrupt));
        EXPECT_NE(error.localizedDescription().find(c.why), std::string::npos) << error.localizedDescription();
    }

    // What the archiver writes for honest values near the limits.
    Value::Array distinct, dictionaries;
    // Five thousand different strings share nothing, so the archive grows along with the decoded
    // value.
    for (int i = 0; i < 5000; ++i) distinct.push_back("item " + std::to_string(i));
    // The keys, the name and seven different ids are used again throughout 2000 dictionaries,
    // which gives many references to a few small entries, as ordinary records do.
    for (int i = 0; i < 2000; ++i) dictionaries.push_back(Value::dictionary({{"id", i % 7}, {"name", "same"}, {"on", true}}));
    // Some of these do expand. The four large strings share one stored copy, and the 500 strings
    // of 1 KiB decode to 512000 bytes from a single stored one. A tighter budget would refuse
    // them, so this list marks its lower side as the refused rows mark its upper side.
    const Value honest[] = {
        Value(Data(1 << 20, 7)),
        Value::array({large, large, large, large}),
        Value(Value::Array(500, Value(std::string(1024, 't')))),
        Value(Value::Array(20000, Value(0))),
        Value(Value::Array(20000, Value("s"))),
        Value(std::move(distinct)),
        Value(std::move(dictionaries)),
        propertyListSample(),
    };
    for (const Value& value : honest) {
        // Shortened because some of these descriptions would run to a great length in a failure
        // message.
        SCOPED_TRACE(value.description().substr(0, 60));
        auto data = KeyedArchiver::archivedDataWithRootObject(value);
        ASSERT_TRUE(data);
        Error error;
        auto back = KeyedUnarchiver::unarchivedValue(*data, &error);
        ASSERT_TRUE(back) << error.description();
        EXPECT_EQ(*back, value);
    }
}

// A shared object is made once, but a caller who walks the graph (a copy, a
// description, a question put to every member) walks it at every reference.
// Objects that each hold the next one several times make a small archive
// into an exponentially larger graph: each further reference counts what
// the object's contents counted, and such archives are refused like values
// that expand; honest sharing still decodes to one shared object.
TEST(KeyedArchiveTest, SharedObjectsCountTheirContentsAtEveryReference) {
    // Builds the graph from the leaf upwards: the leaf carries the blob, and each round makes a
    // new point whose children are fanOut pointers to the previous one. The graph has only levels
    // + 1 points, but fanOut to the power of levels paths lead to the leaf.
    auto chain = [](int levels, int fanOut, size_t blobSize) {
        auto point = std::make_shared<ArchivedPoint>();
        point->blob = Data(blobSize, 7);
        for (int i = 0; i < levels; ++i) {
            auto next = std::make_shared<ArchivedPoint>();
            next->children.assign(size_t(fanOut), point);
            point = next;
        }
        return *KeyedArchiver::archivedDataWithRootObject(point, true);
    };
    const struct {
        const char* name;
        Data data;
        const char* why;
    } refused[] = {
        // 2^40 objects from 2 KB.
        {"each object holding the next twice, 40 deep", chain(40, 2, 0), "too many objects"},
        {"each object holding the next 300 times, 3 deep", chain(3, 300, 0), "too many objects"},
        {"an object of 64 KiB of bytes held 200 times", chain(1, 200, 64 << 10), "too much data"},
    };
    // With fan-out 300 and three levels, four points give 27000000 paths to the leaf. The last row
    // has only 200 paths, but each counts 64 KiB again, so it meets the byte limit and not the
    // object limit.
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        Error error;
        EXPECT_FALSE(KeyedUnarchiver::unarchivedObjectOfClass<ArchivedPoint>(c.data, &error));
        EXPECT_TRUE(error.is(kFoundationErrorDomain, FoundationError::CoderReadCorrupt));
        EXPECT_NE(error.localizedDescription().find(c.why), std::string::npos) << error.localizedDescription();
    }

    // Sharing within the budget must still decode: these graphs have 1000, 512 and 256 paths to
    // the leaf.
    for (const auto& [levels, fanOut] : {std::pair{1, 1000}, std::pair{3, 8}, std::pair{8, 2}}) {
        SCOPED_TRACE(std::to_string(levels) + " levels of " + std::to_string(fanOut));
        Error error;
        auto root = KeyedUnarchiver::unarchivedObjectOfClass<ArchivedPoint>(chain(levels, fanOut, 16), &error);
        ASSERT_TRUE(root) << error.description();
        ASSERT_EQ(root->children.size(), size_t(fanOut));
        // The first and last child are the same pointer, so counting the contents at each
        // reference does not mean building the object again.
        EXPECT_EQ(root->children.front(), root->children.back());
    }
}

// The other side: Debian's Python resolves our archives by their layout, and
// writes archives the way peer apps do for us to read.
namespace {

// Follows references from the root: 0 becomes None, an entry that is not a dictionary is a plain
// value, and built-in classes become lists, dictionaries and dates counted from 1 January 2001.
// Other classes become a dictionary of fields with one $ of an escaped key removed and the class
// name added. A broken layout rule trips an assert, so the script exits with an error. It uses
// plistlib, sys, datetime and canon without importing or defining them, so runPython has to supply
// them.
const char* const kPythonResolve = R"PY(
def resolve(objs, ref):
    if not isinstance(ref, plistlib.UID): return ref
    if ref.data == 0: return None
    o = objs[ref.data]
    if not isinstance(o, dict): return o
    cls = objs[o['$class'].data]
    name = cls['$classname']
    assert cls['$classes'][0] == name and cls['$classes'][-1] == 'NSObject', cls
    if name in ('NSArray', 'NSMutableArray'): return [resolve(objs, r) for r in o['NS.objects']]
    if name in ('NSDictionary', 'NSMutableDictionary'):
        return {resolve(objs, k): resolve(objs, v) for k, v in zip(o['NS.keys'], o['NS.objects'])}
    if name == 'NSDate': return datetime.datetime(2001, 1, 1) + datetime.timedelta(seconds=o['NS.time'])
    if name == 'NSNull': return None
    fields = {(k[1:] if k.startswith('$$') else k): resolve(objs, v) for k, v in o.items() if k != '$class'}
    fields['class'] = name
    return fields

a = plistlib.load(open(sys.argv[1], 'rb'))
assert a['$archiver'] == 'KeyedArchiver' and a['$version'] == 100000, a
assert a['$objects'][0] == '$null'
print(canon(resolve(a['$objects'], a['$top']['root'])))
)PY";

}  // namespace

TEST(KeyedArchiveTest, IndependentReaderResolvesOurArchives) {
    if (!testsupport::pythonPlistAvailable()) GTEST_SKIP() << "python3 with plistlib is not installed";
    testsupport::TempDir dir;
    const std::string path = (dir.path() / "archive").string();

    // A property-list tree (dates with whole microseconds, so that the
    // other side's date type holds them exactly).
    Value tree = propertyListSample();
    tree.set("date", Value(Date{123456789.25}));
    ASSERT_TRUE(writeFileAtomically(path, *KeyedArchiver::archivedDataWithRootObject(tree)));
    auto result = testsupport::runPython(kPythonResolve, {path});
    // The exit code comes first: if an assert in the script failed, its error text explains more
    // than a difference in output would.
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // The null element of "array" resolves to None on both sides.
    EXPECT_EQ(result.out, testsupport::canonical(tree) + "\n");

    // An object graph with a shared object.
    auto shared = std::make_shared<ArchivedPoint>();
    shared->name = "shared";
    shared->x = 3;
    auto root = std::make_shared<ArchivedPoint>();
    root->name = "root";
    root->blob = {0xAB};
    root->children = {shared, shared};
    ASSERT_TRUE(writeFileAtomically(path, *KeyedArchiver::archivedDataWithRootObject(root, true)));
    result = testsupport::runPython(kPythonResolve, {path});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // Mirrors what the script makes of a point: the class name is added, the blob appears under
    // its unescaped key, and scale is widened to double without rounding. next and children are
    // left out because the encoder omits them when they are empty.
    auto fields = [](const ArchivedPoint& p) {
        return Value::dictionary({{"class", "TVPoint"}, {"x", p.x}, {"big", p.big}, {"visible", p.visible},
                                  {"weight", p.weight}, {"scale", double(p.scale)}, {"name", p.name},
                                  {"$blob", Value(p.blob)}});
    };
    Value expected = fields(*root);
    // The script resolves each reference afresh, so the shared point appears twice here although
    // the archive holds it once.
    expected.set("children", Value::array({fields(*shared), fields(*shared)}));
    EXPECT_EQ(result.out, testsupport::canonical(expected) + "\n");
}

// Entries in the script are numbered from $null at 0. References 3 to 7 are the keys and pair with
// 8, 10, 12, 14 and 15, so 'when' leads to the date in entry 8. Entry 17, 'first', serves both as
// a list element and as the point's name.
TEST(KeyedArchiveTest, WeReadArchivesWrittenByAPeer) {
    if (!testsupport::pythonPlistAvailable()) GTEST_SKIP() << "python3 with plistlib is not installed";
    testsupport::TempDir dir;
    const std::string path = (dir.path() / "peer").string();
    // Written as a peer app lays it out: mutable dictionary at the root,
    // a date, an array with a null, inline data, a mutable string and a
    // registered class with an escaped key.
    const std::string script = R"PY(
U = plistlib.UID
objs = [
    '$null',
    {'$class': U(2), 'NS.keys': [U(3), U(4), U(5), U(6), U(7)], 'NS.objects': [U(8), U(10), U(12), U(14), U(15)]},
    {'$classname': 'NSMutableDictionary', '$classes': ['NSMutableDictionary', 'NSDictionary', 'NSObject']},
    'when', 'list', 'point', 'raw', 'label',
    {'$class': U(9), 'NS.time': 600000000.5},
    {'$classname': 'NSDate', '$classes': ['NSDate', 'NSObject']},
    {'$class': U(11), 'NS.objects': [U(17), U(18), U(19)]},
    {'$classname': 'NSArray', '$classes': ['NSArray', 'NSObject']},
    {'$class': U(13), 'x': 12, 'visible': True, 'weight': 0.5, 'name': U(17), '$$blob': b'\x01\x02'},
    {'$classname': 'TVPoint', '$classes': ['TVPoint', 'NSObject']},
    b'\x00\xff',
    {'$class': U(16), 'NS.string': 'mutable text'},
    {'$classname': 'NSMutableString', '$classes': ['NSMutableString', 'NSString', 'NSObject']},
    'first', 2**63 + 1,
    {'$class': U(20)},
    {'$classname': 'NSNull', '$classes': ['NSNull', 'NSObject']},
]
archive = {'$archiver': 'KeyedArchiver', '$version': 100000, '$top': {'root': U(1)}, '$objects': objs}
with open(sys.argv[1], 'wb') as f:
    plistlib.dump(archive, f, fmt=plistlib.FMT_BINARY)
)PY";
    auto result = testsupport::runPython(script, {path});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    auto data = readFile(path);
    ASSERT_TRUE(data);

    Error error;
    // The archive uses the mutable dictionary and string classes, yet only Dictionary and String
    // are listed: allowing the plain class covers its mutable form.
    Object root = KeyedUnarchiver::unarchivedObjectOfClasses(
        {"TVPoint", ArchiveClass::Dictionary, ArchiveClass::Array, ArchiveClass::String, ArchiveClass::Number,
         ArchiveClass::Data, ArchiveClass::Date, ArchiveClass::Null},
        *data, &error);
    const Object::Dictionary* d = root.dictionary();
    ASSERT_TRUE(d) << error.description();
    EXPECT_EQ(d->at("when"), Object(Date{600000000.5}));
    // The shift binds tighter than the bitwise or, so this is 2^63 + 1, the script's number. It is
    // above INT64_MAX and has to arrive as an unsigned integer.
    EXPECT_EQ(d->at("list"), Object(Value::array({"first", uint64_t(1) << 63 | 1, Value()})));
    EXPECT_EQ(d->at("raw"), Object(Data{0x00, 0xff}));
    EXPECT_EQ(d->at("label"), Object("mutable text"));
    // The peer wrote no big, scale, next or children, and those missing keys must not count as
    // errors.
    auto point = d->at("point").as<ArchivedPoint>();
    ASSERT_TRUE(point);
    EXPECT_EQ(point->x, 12);
    EXPECT_TRUE(point->visible);
    EXPECT_EQ(point->weight, 0.5);
    EXPECT_EQ(point->name, "first");
    EXPECT_EQ(point->blob, (Data{1, 2}));

    // The same archive, read as a property list, fails for the object in it.
    EXPECT_FALSE(KeyedUnarchiver::unarchivedValue(*data, &error));
    EXPECT_TRUE(error.is(kFoundationErrorDomain, FoundationError::CoderReadCorrupt));
}

// A substitution is looked for before the built-in classes: it can turn a
// built-in class's coded name into a registered class, but naming a built-in
// class as the registered one makes nothing of an unknown coded name.
TEST(KeyedArchiveTest, SubstitutionsComeBeforeTheBuiltInClasses) {
    const Data dictionary = *KeyedArchiver::archivedDataWithRootObject(Value::dictionary({{"name", "from a map"}}));
    auto u = KeyedUnarchiver::createForReadingFromData(dictionary);
    ASSERT_TRUE(u);
    // From now on an entry coded as NSDictionary is handed to the factory of TVPoint, and the
    // allowed list is checked against that class.
    u->setClass("TVPoint", "NSDictionary");
    auto point = u->decodeObjectOfClassForKey<ArchivedPoint>("root");
    ASSERT_TRUE(point) << (u->error() ? u->error()->description() : "");
    EXPECT_EQ(point->name, "");  // a dictionary's entries are not the point's keys

    KeyedArchiver archiver(true);
    // Produces an archive whose class name PeerShape is known neither as a built-in class nor in
    // the registry.
    archiver.setClassName("PeerShape", "TVPoint");
    archiver.encodeRootObject(std::make_shared<ArchivedPoint>());
    const Data shape = *archiver.encodedData();
    auto v = KeyedUnarchiver::createForReadingFromData(shape);
    ASSERT_TRUE(v);
    v->setClass("NSArray", "PeerShape");
    // Both Array and TVPoint are allowed, so the refusal cannot come from the list; it comes from
    // NSArray not being a registered class that the substitution could lead to.
    EXPECT_TRUE(v->decodeObjectOfClassesForKey({ArchiveClass::Array, "TVPoint"}, "root").isNil());
    ASSERT_TRUE(v->error());
    // The message names the class as the archive spells it, not the substitute.
    EXPECT_NE(v->error()->localizedDescription().find("cannot decode an object of class PeerShape"), std::string::npos);
}
