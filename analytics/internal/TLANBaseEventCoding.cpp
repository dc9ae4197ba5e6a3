// The records' archived form: each record archives the base fields in the
// order sendingFlag, ts, type, date, time, session_id, then its own fields,
// under "self.<field>"; reading takes every field from its key and never
// consults the clock. The classes are registered under their own names, the
// base first.
#include <mutex>

#include "analytics/internal/TLANBaseEvent.h"

namespace analytics {

namespace {

// The values a record's dictionary and list fields may hold.
const platform::ClassList& fieldValueClasses() {
    // Allocated once and never deleted, so the reference handed out stays valid even while other
    // static objects are destroyed at exit. The initialization of a local static is thread-safe.
    static const auto& classes = *new platform::ClassList{
        platform::ArchiveClass::String, platform::ArchiveClass::Number, platform::ArchiveClass::Data,
        platform::ArchiveClass::Date,   platform::ArchiveClass::Array,  platform::ArchiveClass::Dictionary};
    return classes;
}

// Each subclass is registered with TLANBaseEvent as its parent. The strings are the names that
// recordArchiveClasses lists, so a new record class needs an entry in both places with the same
// spelling.
bool registerRecordClasses() {
    using platform::ClassRegistry;
    ClassRegistry::registerClass<TLANBaseEvent>("TLANBaseEvent");
    ClassRegistry::registerSubclass<TLANEvent, TLANBaseEvent>("TLANEvent");
    ClassRegistry::registerSubclass<TLANEkv, TLANBaseEvent>("TLANEkv");
    ClassRegistry::registerSubclass<TLANError, TLANBaseEvent>("TLANError");
    ClassRegistry::registerSubclass<TLANTerminate, TLANBaseEvent>("TLANTerminate");
    return true;
}

void ensureRegistered() {
    // Being local, the flag is usable from the first call, even one made by another source's
    // static initializer before this file's own load-time registration has run. Whichever caller
    // comes first registers the classes; the others wait for it to finish.
    static std::once_flag once;
    std::call_once(once, [] { registerRecordClasses(); });
}

// Registered when the SDK is loaded, so that archives written by anyone
// find the classes.
[[maybe_unused]] const bool eventClassesRegisteredAtLoad = (ensureRegistered(), true);

// Writes an entry under the key in either case. The test is for presence, not for length: an empty
// text is archived as a text and only an absent one as an empty object, so the two remain
// distinct.
void encodeText(platform::KeyedArchiver& coder, const std::optional<std::string>& text, std::string_view key) {
    if (text)
        coder.encodeObject(platform::Object(*text), key);
    else
        coder.encodeObject(platform::Object(), key);
}

// A dictionary field: nothing unless the archive holds a dictionary there.
std::optional<platform::Value::Dictionary> decodeDictionary(platform::KeyedUnarchiver& coder, std::string_view key) {
    // The class list limits what may be decoded under this key. The object is held in a local
    // because v is obtained from it and must remain valid until the dictionary has been copied
    // into the result.
    platform::Object o = coder.decodeObjectOfClassesForKey(fieldValueClasses(), key);
    const platform::Value* v = o.value();
    // A wrong type is treated like an absent field and does not by itself fail the record. An
    // archived empty dictionary comes back as present and empty, not as nothing.
    if (!v || !v->isDictionary()) return std::nullopt;
    return *v->asDictionary();
}

}  // namespace

const platform::ClassList& recordArchiveClasses() {
    // Registration comes before the list is handed out, because the list refers to the record
    // classes by their registered names. The base class is registered but not listed.
    ensureRegistered();
    static const auto& classes = *new platform::ClassList{
        "TLANEvent",
        "TLANEkv",
        "TLANError",
        "TLANTerminate",
        platform::ArchiveClass::String,
        platform::ArchiveClass::Number,
        platform::ArchiveClass::Data,
        platform::ArchiveClass::Date,
        platform::ArchiveClass::Array,
        platform::ArchiveClass::Dictionary,
    };
    return classes;
}

// ---- TLANBaseEvent

TLANBaseEvent::TLANBaseEvent(FromArchive, platform::KeyedUnarchiver& coder) {
    // Starts from the fields' defaults instead of the default constructor, so date and time are
    // the archived texts and are not worked out again from ts. No read is checked here;
    // createWithCoder looks at the coder's error once all of them are done.
    sendingFlag = coder.decodeBoolForKey("self.sendingFlag");
    ts = coder.decodeDoubleForKey("self.ts");
    type = coder.decodeStringForKey("self.type");
    date = coder.decodeStringForKey("self.date");
    time = coder.decodeStringForKey("self.time");
    session_id = coder.decodeStringForKey("self.session_id");
}

// Each subclass calls this before writing its own fields. The keys must match those in the archive
// constructor exactly, since they are the only link between writing and reading.
void TLANBaseEvent::encodeWithCoder(platform::KeyedArchiver& coder) const {
    coder.encodeBool(sendingFlag, "self.sendingFlag");
    coder.encodeDouble(ts, "self.ts");
    encodeText(coder, type, "self.type");
    encodeText(coder, date, "self.date");
    encodeText(coder, time, "self.time");
    encodeText(coder, session_id, "self.session_id");
}

std::shared_ptr<TLANBaseEvent> TLANBaseEvent::createWithCoder(platform::KeyedUnarchiver& coder) {
    // Uses new because std::make_shared could not reach the protected constructor.
    std::shared_ptr<TLANBaseEvent> record(new TLANBaseEvent(FromArchive{}, coder));
    // Tested after construction so that it covers the reads of the base and of the subclass alike;
    // on an error the partly filled record is released and the caller gets nullptr.
    return coder.error() ? nullptr : record;
}

// ---- TLANEvent

TLANEvent::TLANEvent(FromArchive, platform::KeyedUnarchiver& coder) : TLANBaseEvent(FromArchive{}, coder) {
    event_id = coder.decodeStringForKey("self.event_id");
    label = coder.decodeStringForKey("self.label");
    // acc and du are 64-bit in memory but 32-bit in the archive, so a restored value is always
    // within the int32 range.
    acc = coder.decodeInt32ForKey("self.acc");
    du = coder.decodeInt32ForKey("self.du");
    values = decodeDictionary(coder, "self.values");
}

void TLANEvent::encodeWithCoder(platform::KeyedArchiver& coder) const {
    TLANBaseEvent::encodeWithCoder(coder);
    encodeText(coder, event_id, "self.event_id");
    encodeText(coder, label, "self.label");
    // The cast keeps the low 32 bits: an acc of 4294967297 would be archived as 1. A du set by
    // updateDu already fits.
    coder.encodeInt32(static_cast<int32_t>(acc), "self.acc");
    coder.encodeInt32(static_cast<int32_t>(du), "self.du");
    // Absent values are written as an empty object, which decodeDictionary turns back into
    // nothing.
    if (values)
        coder.encodeObject(platform::Object(platform::Value(*values)), "self.values");
    else
        coder.encodeObject(platform::Object(), "self.values");
}

std::shared_ptr<TLANEvent> TLANEvent::createWithCoder(platform::KeyedUnarchiver& coder) {
    std::shared_ptr<TLANEvent> record(new TLANEvent(FromArchive{}, coder));
    return coder.error() ? nullptr : record;
}

// ---- TLANEkv

TLANEkv::TLANEkv(FromArchive, platform::KeyedUnarchiver& coder) : TLANBaseEvent(FromArchive{}, coder) {
    // Whether the record is ekv or gkv comes from the base's "self.type", already read at this
    // point. The values are taken as archived, without processDictionary; attributes() checks each
    // pair it visits when the dictionary is built.
    du = coder.decodeInt32ForKey("self.du");
    id = coder.decodeStringForKey("self.id");
    key = coder.decodeStringForKey("self.key");
    values = decodeDictionary(coder, "self.values");
}

void TLANEkv::encodeWithCoder(platform::KeyedArchiver& coder) const {
    TLANBaseEvent::encodeWithCoder(coder);
    coder.encodeInt32(du, "self.du");
    encodeText(coder, id, "self.id");
    encodeText(coder, key, "self.key");
    if (values) {
        // A mutable dictionary, as the record keeps it.
        platform::Value v(*values);
        // The flag is set on a local copy, as this method is const and must leave the record's own
        // values alone. The copy is then moved into the archived object.
        v.setMutableContainer(true);
        coder.encodeObject(platform::Object(std::move(v)), "self.values");
    } else {
        coder.encodeObject(platform::Object(), "self.values");
    }
}

std::shared_ptr<TLANEkv> TLANEkv::createWithCoder(platform::KeyedUnarchiver& coder) {
    std::shared_ptr<TLANEkv> record(new TLANEkv(FromArchive{}, coder));
    return coder.error() ? nullptr : record;
}

// ---- TLANError

TLANError::TLANError(FromArchive, platform::KeyedUnarchiver& coder) : TLANBaseEvent(FromArchive{}, coder) {
    // The base constructor has already read the shared fields, including the type, so context is
    // all that remains.
    context = coder.decodeStringForKey("self.context");
}

void TLANError::encodeWithCoder(platform::KeyedArchiver& coder) const {
    TLANBaseEvent::encodeWithCoder(coder);
    encodeText(coder, context, "self.context");
}

std::shared_ptr<TLANError> TLANError::createWithCoder(platform::KeyedUnarchiver& coder) {
    std::shared_ptr<TLANError> record(new TLANError(FromArchive{}, coder));
    return coder.error() ? nullptr : record;
}

// ---- TLANTerminate

TLANTerminate::TLANTerminate(FromArchive, platform::KeyedUnarchiver& coder) : TLANBaseEvent(FromArchive{}, coder) {
    duration = coder.decodeDoubleForKey("self.duration");
    platform::Object views = coder.decodeObjectOfClassesForKey(fieldValueClasses(), "self.pageViews");
    // Anything but an array leaves pageViews empty. The entries are not checked for their
    // two-element form, so code that reads them should not take it for granted after unarchiving.
    if (const platform::Value* v = views.value(); v && v->isArray()) pageViews = *v->asArray();
    latitude = coder.decodeDoubleForKey("self.latitude");
    longitude = coder.decodeDoubleForKey("self.longitude");
    gps_time = coder.decodeInt64ForKey("self.gps_time");
}

void TLANTerminate::encodeWithCoder(platform::KeyedArchiver& coder) const {
    TLANBaseEvent::encodeWithCoder(coder);
    coder.encodeDouble(duration, "self.duration");
    // A mutable list of two-element lists, as the record keeps it.
    platform::Value views(pageViews);
    views.setMutableContainer(true);
    // Written even when there are no page views, as an empty list rather than an empty object,
    // because pageViews is not optional.
    coder.encodeObject(platform::Object(std::move(views)), "self.pageViews");
    coder.encodeDouble(latitude, "self.latitude");
    coder.encodeDouble(longitude, "self.longitude");
    // Needs 64 bits: a present-day time in milliseconds, such as 1700000000000, is far above the
    // int32 limit of 2147483647.
    coder.encodeInt64(gps_time, "self.gps_time");
}

// Reads happen in the order base fields, then session fields, and an error from either part
// discards the whole record, so a session is never returned with only some of its fields restored
// after a reported error.
std::shared_ptr<TLANTerminate> TLANTerminate::createWithCoder(platform::KeyedUnarchiver& coder) {
    std::shared_ptr<TLANTerminate> record(new TLANTerminate(FromArchive{}, coder));
    return coder.error() ? nullptr : record;
}

}  // namespace analytics
