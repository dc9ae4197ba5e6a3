/*
 * Turns a registration record into a keyed archive and back, and prints it as text. Encoding and
 * decoding share the same literal keys, so a key changed on one side must change on the other. The
 * version number is read first and decides whether the remaining fields are read at all.
 */
#include "OtterApi/internal/OtterPluginMetadata.h"

#include "OtterApi/internal/OtterApiArchiveFields.h"
#include "platform/core/Format.h"

namespace otter {

using platform::KeyedArchiver;
using platform::KeyedUnarchiver;
using platform::Object;
using platform::Value;

namespace {

// The pasteboard's list of allowed classes spells the same name; if the two differ, stored records
// no longer decode.
constexpr const char* kClassName = "OtterPluginMetadata";

// The comma expression registers the class during static initialization; the variable exists only
// to make that call happen.
[[maybe_unused]] const bool pluginMetadataRegistered = (OtterPluginMetadata::registerArchiveClass(), true);

}  // namespace

void OtterPluginMetadata::registerArchiveClass() {
    // The function-local static keeps repeated calls, from the initializer above and from each
    // pasteboard built, down to one registration.
    static const bool once = platform::ClassRegistry::registerClass<OtterPluginMetadata>(kClassName);
    (void)once;
}

std::string OtterPluginMetadata::description() const {
    std::string out = platform::stringWithFormat("ApiVersion: %d\n", ApiVersion);
    out += platform::stringWithFormat("scheme: %@\n", scheme);
    out += platform::stringWithFormat("displayName: %@\n", displayName);
    out += platform::stringWithFormat("bundleIdentifier: %@\n", bundleIdentifier);
    out += platform::stringWithFormat("version: %@\n", version);
    out += "iconFiles:\n{\n";
    // An absent icon map and an empty one print the same empty braces.
    if (iconFiles)
        for (const auto& [name, bytes] : *iconFiles)
            out += platform::stringWithFormat("iconname: %@\niconsize: %d\n", name, static_cast<int32_t>(bytes.size()));
    out += "}";
    return out;
}

void OtterPluginMetadata::encodeWithCoder(KeyedArchiver& coder) const {
    coder.encodeInt32(ApiVersion, "ApiVersion");
    coder.encodeObject(textObject(scheme), "scheme");
    coder.encodeObject(textObject(displayName), "displayName");
    coder.encodeObject(textObject(bundleIdentifier), "bundleIdentifier");
    coder.encodeObject(textObject(version), "version");
    // Keeps absent and empty apart: an absent map is written as nil and reads back as nullopt, an
    // empty one as an empty dictionary.
    if (iconFiles) {
        Value::Dictionary icons;
        for (const auto& [name, bytes] : *iconFiles) icons.emplace(name, Value(bytes));
        coder.encodeObject(Object(Value(std::move(icons))), "iconFiles");
    } else {
        coder.encodeObject(Object(), "iconFiles");
    }
}

std::shared_ptr<OtterPluginMetadata> OtterPluginMetadata::createWithCoder(KeyedUnarchiver& coder) {
    auto record = std::make_shared<OtterPluginMetadata>();
    record->ApiVersion = coder.decodeInt32ForKey("ApiVersion");
    // With a version of 0 or below the record still comes back, holding that number and no other
    // field.
    if (record->ApiVersion > 0) {
        record->scheme = coder.decodeStringForKey("scheme");
        record->displayName = coder.decodeStringForKey("displayName");
        record->bundleIdentifier = coder.decodeStringForKey("bundleIdentifier");
        record->version = coder.decodeStringForKey("version");
        Object icons = coder.decodeObjectOfClassesForKey(
            {platform::ArchiveClass::Dictionary, platform::ArchiveClass::Data}, "iconFiles");
        if (const Value* v = icons.value(); v && v->isDictionary()) {
            IconFiles files;
            for (const auto& [name, bytes] : *v->asDictionary()) {
                // One icon that is not data rejects the whole record, not just that icon.
                if (!bytes.isData()) {
                    coder.failWithError(platform::Error::make(
                        platform::kFoundationErrorDomain, platform::FoundationError::CoderReadCorrupt,
                        "the icon '" + name + "' of an OtterPluginMetadata record is not data"));
                    return nullptr;
                }
                files.emplace(name, *bytes.asData());
            }
            record->iconFiles = std::move(files);
        }
    }
    // The decode calls above are not checked one by one; an error that any of them left in the
    // coder discards the half-filled record here.
    if (coder.error()) return nullptr;
    return record;
}

}  // namespace otter
