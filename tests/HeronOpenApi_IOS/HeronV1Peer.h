// What the Otter and OtterZone apps write for the V1 exchange, for tests: a
// request as their side archives it (class name "HeronApiReq", the same keys),
// a small PNG, and an archive editor that renames a class description.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HeronOpenApi_IOS/HeronApiObject.h"
#include "platform/core/KeyedArchive.h"
#include "platform/core/PropertyList.h"
#include "platform/graphics/Image.h"

namespace heronpeer {

// The other app's request object.
class PeerReq : public platform::Coding {
public:
    int64_t nMessageType = 0, nPlatform = 0, nSdkVersion = 0, nSeq = 0;
    std::vector<std::shared_ptr<otter::HeronBaseMessageObj>> arrMessage;
    std::optional<std::string> sAppID, sDescription;

    void encodeWithCoder(platform::KeyedArchiver& coder) const override {
        coder.encodeInteger(nMessageType, "nMessageType");
        coder.encodeInteger(nPlatform, "nPlatform");
        coder.encodeInteger(nSdkVersion, "nSdkVersion");
        coder.encodeInteger(nSeq, "nSeq");
        platform::Object::Array items;
        for (const auto& m : arrMessage) items.emplace_back(m);
        coder.encodeObject(platform::Object(std::move(items)), "arrMessage");
        if (sAppID) coder.encodeObject(*sAppID, "sAppID");
        if (sDescription) coder.encodeObject(*sDescription, "description");
    }
    static std::shared_ptr<PeerReq> createWithCoder(platform::KeyedUnarchiver&) { return nullptr; }
};

inline void registerPeer() {
    static const bool once = platform::ClassRegistry::registerClass<PeerReq>("HeronV1PeerReq");
    (void)once;
}

// The archive the other app puts on the pasteboard: the root under "object".
inline platform::Data archiveAsPeer(const platform::Object& root) {
    registerPeer();
    otter::registerHeronApiObjectClasses();
    platform::KeyedArchiver archiver;
    archiver.setClassName("HeronApiReq", "HeronV1PeerReq");
    archiver.encodeObject(root, "object");
    return archiver.encodedData().value();
}

// The request as this app decodes it from the other app's archive.
inline std::shared_ptr<otter::HeronApiReq> requestFrom(const PeerReq& peer) {
    auto copy = std::make_shared<PeerReq>(peer);
    auto data = archiveAsPeer(platform::Object(copy));
    auto u = platform::KeyedUnarchiver::createForReadingFromData(data);
    return u ? u->decodeObjectOfClassForKey<otter::HeronApiReq>("object") : nullptr;
}

// Every class description named `from` renamed to `to` with the class chain.
inline platform::Data renameClass(const platform::Data& archive, const std::string& from, const std::string& to,
                                  const std::vector<std::string>& chain) {
    auto plist = platform::PropertyList::read(archive).value();
    auto& objects = *(*plist.mutableDictionary())["$objects"].mutableArray();
    for (auto& entry : objects) {
        const platform::Value* name = entry.find("$classname");
        if (!name || !name->isString() || *name->asString() != from) continue;
        platform::Value::Array names;
        for (const auto& c : chain) names.emplace_back(c);
        (*entry.mutableDictionary())["$classname"] = platform::Value(to);
        (*entry.mutableDictionary())["$classes"] = platform::Value(std::move(names));
    }
    return platform::PropertyList::write(plist, platform::PropertyListFormat::Binary).value();
}

inline platform::Data tinyPng() {
    auto image = platform::Image::create(2, 2, std::vector<uint8_t>(16, 0x80));
    return platform::PNGRepresentation(image).value();
}

}  // namespace heronpeer
