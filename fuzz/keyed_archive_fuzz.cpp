// Secure unarchiving of arbitrary bytes with a fixed set of allowed classes:
// the built-in ones and one registered class that decodes every kind of
// field. What decodes must archive again and decode again to the same graph
// (the same values, mutable marks included, and objects shared where they
// were), archiving that gives the same bytes (archives holding equal data
// values aside, see SameValue.h), and the insecure entry point
// reads the same graph from the input.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "fuzz/SameValue.h"
#include "platform/core/KeyedArchive.h"

namespace {

using namespace platform;

class Item : public Coding {
public:
    int32_t count = 0;
    int64_t total = 0;
    bool flag = false;
    double ratio = 0;
    std::optional<std::string> title;
    std::optional<Data> bytes;
    std::optional<Value> info;
    std::shared_ptr<Item> parent;
    std::vector<std::shared_ptr<Item>> children;

    static bool supportsSecureCoding() { return true; }

    void encodeWithCoder(KeyedArchiver& coder) const override {
        coder.encodeInt32(count, "count");
        coder.encodeInt64(total, "total");
        coder.encodeBool(flag, "flag");
        coder.encodeDouble(ratio, "ratio");
        if (title) coder.encodeObject(*title, "title");
        if (bytes) coder.encodeBytes(*bytes, "bytes");
        if (info) coder.encodeObject(*info, "info");
        if (parent) coder.encodeObject(parent, "parent");
        if (!children.empty()) coder.encodeObject(Object(Object::Array(children.begin(), children.end())), "children");
    }

    static std::shared_ptr<Item> createWithCoder(KeyedUnarchiver& coder) {
        auto item = std::make_shared<Item>();
        item->count = coder.decodeInt32ForKey("count");
        item->total = coder.decodeInt64ForKey("total");
        item->flag = coder.decodeBoolForKey("flag");
        item->ratio = coder.decodeDoubleForKey("ratio");
        item->title = coder.decodeStringForKey("title");
        item->bytes = coder.decodeBytesForKey("bytes");
        item->info = coder.decodePropertyListForKey("info");
        item->parent = coder.decodeObjectOfClassForKey<Item>("parent");
        if (auto children = coder.decodeArrayOfObjectsOfClassForKey<Item>("children")) item->children = *children;
        return item;
    }
};

const ClassList& allowed() {
    static const ClassList classes = [] {
        ClassRegistry::registerClass<Item>("Item");
        ClassList c = propertyListClasses();
        c.push_back("Item");
        return c;
    }();
    return classes;
}

// Two decoded graphs compared object for object: an object of the first
// stands for one object of the second throughout, so sharing is kept.
class SameGraph {
public:
    bool objects(const Object& a, const Object& b) {
        if (a.isNil() || b.isNil()) return a.isNil() && b.isNil();
        if (const Value* v = a.value()) return b.value() && fuzzcheck::same(*v, *b.value(), {.mutableMarks = true});
        if (auto item = a.as<Item>()) return b.as<Item>() && items(item, b.as<Item>());
        if (const Object::Array* x = a.array()) {
            const Object::Array* y = b.array();
            if (!y || x->size() != y->size()) return false;
            for (size_t i = 0; i < x->size(); ++i)
                if (!objects((*x)[i], (*y)[i])) return false;
            return true;
        }
        if (const Object::Dictionary* x = a.dictionary()) {
            const Object::Dictionary* y = b.dictionary();
            if (!y || x->size() != y->size()) return false;
            for (auto i = x->begin(), j = y->begin(); i != x->end(); ++i, ++j)
                if (i->first != j->first || !objects(i->second, j->second)) return false;
            return true;
        }
        return false;  // a Coding object of another class: none is allowed
    }

    bool items(const std::shared_ptr<Item>& a, const std::shared_ptr<Item>& b) {
        if (!a || !b) return !a && !b;
        auto [forward, freshA] = forward_.try_emplace(a.get(), b.get());
        auto [backward, freshB] = backward_.try_emplace(b.get(), a.get());
        if (!freshA || !freshB) return forward->second == b.get() && backward->second == a.get();
        if (a->count != b->count || a->total != b->total || a->flag != b->flag ||
            !fuzzcheck::sameBits(a->ratio, b->ratio) || a->title != b->title || a->bytes != b->bytes)
            return false;
        if (a->info.has_value() != b->info.has_value() ||
            (a->info && !fuzzcheck::same(*a->info, *b->info, {.mutableMarks = true})))
            return false;
        if (!items(a->parent, b->parent) || a->children.size() != b->children.size()) return false;
        for (size_t i = 0; i < a->children.size(); ++i)
            if (!items(a->children[i], b->children[i])) return false;
        return true;
    }

private:
    std::map<const Item*, const Item*> forward_, backward_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using fuzzcheck::check;
    const Data bytes(data, data + size);
    Error error;
    const Object root = KeyedUnarchiver::unarchivedObjectOfClasses(allowed(), bytes, &error);

    // The insecure entry point must be just as safe, and reads the same.
    const Object insecure = KeyedUnarchiver::unarchiveObjectWithData(bytes);
    if (root.isNil()) {
        check(error.domain == kFoundationErrorDomain || error.domain.empty());
        return 0;
    }
    check(SameGraph().objects(root, insecure));

    // Strings holding NUL characters cannot be archived; anything archived
    // must decode again to the same graph, and archive again to the same
    // bytes, unless its copies outgrow the decoding budget of the new archive,
    // which stores equal strings once and can be far smaller than the input.
    const std::optional<Data> archived = KeyedArchiver::archivedDataWithRootObject(root, true);
    if (!archived) return 0;
    Error againError;
    const Object again = KeyedUnarchiver::unarchivedObjectOfClasses(allowed(), *archived, &againError);
    if (again.isNil() && againError.localizedDescription().find("expands to too") != std::string::npos) return 0;
    check(!again.isNil() && SameGraph().objects(root, again));
    const std::optional<Data> rearchived = KeyedArchiver::archivedDataWithRootObject(again, true);
    check(rearchived.has_value());
    const std::optional<Value> archive = PropertyList::read(*archived);
    check(archive.has_value());
    if (!fuzzcheck::holdsEqualData(*archive)) check(*rearchived == *archived);
    return 0;
}
