// The records' archived form.
// (Placeholder bodies: the archived form is being built.)
#include "analytics/internal/TLANBaseEvent.h"

namespace analytics {

TLANBaseEvent::TLANBaseEvent(FromArchive, platform::KeyedUnarchiver&) {}
void TLANBaseEvent::encodeWithCoder(platform::KeyedArchiver&) const {}
std::shared_ptr<TLANBaseEvent> TLANBaseEvent::createWithCoder(platform::KeyedUnarchiver&) { return nullptr; }
void TLANEvent::encodeWithCoder(platform::KeyedArchiver&) const {}
std::shared_ptr<TLANEvent> TLANEvent::createWithCoder(platform::KeyedUnarchiver&) { return nullptr; }
void TLANEkv::encodeWithCoder(platform::KeyedArchiver&) const {}
std::shared_ptr<TLANEkv> TLANEkv::createWithCoder(platform::KeyedUnarchiver&) { return nullptr; }
void TLANError::encodeWithCoder(platform::KeyedArchiver&) const {}
std::shared_ptr<TLANError> TLANError::createWithCoder(platform::KeyedUnarchiver&) { return nullptr; }
void TLANTerminate::encodeWithCoder(platform::KeyedArchiver&) const {}
std::shared_ptr<TLANTerminate> TLANTerminate::createWithCoder(platform::KeyedUnarchiver&) { return nullptr; }

const platform::ClassList& recordArchiveClasses() {
    static const auto& classes = *new platform::ClassList{};
    return classes;
}

}  // namespace analytics
