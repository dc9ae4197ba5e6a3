// Secure unarchiving of arbitrary bytes with a fixed set of allowed classes:
// the built-in ones and one registered class that decodes every kind of
// field. What decodes must archive again and decode again.
#include <cstddef>
#include <cstdint>
#include <string>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Data bytes(data, data + size);
    Error error;
    const Object root = KeyedUnarchiver::unarchivedObjectOfClasses(allowed(), bytes, &error);
    if (root.isNil()) {
        if (error.domain != kFoundationErrorDomain && !error.domain.empty()) __builtin_trap();
        return 0;
    }
    // Strings holding NUL characters cannot be archived; anything archived
    // must decode again, unless its copies outgrow the decoding budget of the
    // new archive, which stores equal strings once and can be far smaller
    // than the input.
    if (const std::optional<Data> again = KeyedArchiver::archivedDataWithRootObject(root, true)) {
        Error againError;
        if (KeyedUnarchiver::unarchivedObjectOfClasses(allowed(), *again, &againError).isNil() &&
            againError.localizedDescription().find("expands to too") == std::string::npos)
            __builtin_trap();
    }
    // The insecure entry point must be just as safe.
    KeyedUnarchiver::unarchiveObjectWithData(bytes);
    return 0;
}
