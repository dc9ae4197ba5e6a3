// The stored imprint ("tlImprint") and id tracking ("tlIDTracking") as any
// earlier run, another version of the app or a damaged settings file may
// have left them: the first input byte says where the imprint's bytes end
// and the id tracking's begin. The log body reads both at its creation and
// for every body; the imprint lookup and an answer carrying the imprint read
// the first. Checks: nothing crashes; the body carries the stored imprint
// exactly when its checksum holds, and every imprint the SDK stores holds
// it; the id tracking has a snapshot of every domain's current value; what
// is stored decodes and encodes again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "analytics/internal/TLANUtil.h"
#include "analytics/internal/TallyConfig.h"
#include "analytics/internal/TallyInternal.h"
#include "analytics/internal/TallyJob.h"
#include "analytics/internal/TallyThrift.h"
#include "analytics/records/TLTRecords.h"
#include "fuzz/TemporaryDevice.h"
#include "platform/files/UserDefaults.h"
#include "platform/core/Value.h"

namespace {

using analytics::TallyConfig;
using analytics::TallyThrift;
using analytics::TLTDecoded;
using analytics::TLTEncode;

const char* const kDomains[] = {"mc", "idfa", "idfv", "oid"};

void check(bool condition) {
    if (!condition) abort();
}

// The stored record of the key, as stored, decoding and encoding again to
// the same bytes.
template <class R>
std::shared_ptr<R> storedRoundTrip(const char* key) {
    const auto stored = TallyConfig::configureWithKey(key);
    check(stored && stored->isData());
    auto record = TLTDecoded<R>(*stored->asData());
    check(record != nullptr);
    check(TLTEncode(*record) == *stored->asData());
    return record;
}

// Each input starts from an installation without settings, at level 0 and
// with nothing recorded. The harness's own changes of the store are not
// written to disk (the SDK's are).
void resetState(const platform::Data& imprintBytes, const platform::Data& trackingBytes) {
    auto defaults = platform::UserDefaults::standardUserDefaults();
    for (const char* key : {analytics::kTallyActivateMsgKey, analytics::kTallyDefconKey})
        defaults->removeObjectForKey(key);
    for (const char* domain : kDomains) defaults->removeObjectForKey(TallyConfig::versionNumKey(domain));
    defaults->setObject(platform::Value(imprintBytes), analytics::kTallyImprintKey);
    defaults->setObject(platform::Value(trackingBytes), analytics::kTallyIDTrackingKey);
    analytics::TallyJob::sharedInstance()->defcon = 0;
    analytics::TallyJob::sharedInstance()->latency = 0;
    analytics::TallyInternal::sharedInstance()->removeCacheData();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzcheck::useTemporaryDevice();
    if (size == 0) return 0;
    const size_t split = 1 + (size_t{data[0]} * (size - 1)) / 255;
    const platform::Data imprintBytes(data + 1, data + split);
    const platform::Data trackingBytes(data + split, data + size);
    resetState(imprintBytes, trackingBytes);

    // The lookup answers the stored entries, checksum or not.
    const auto imprint = TLTDecoded<analytics::TLTImprint>(imprintBytes);
    if (imprint && imprint->property()) {
        for (const auto& [key, value] : *imprint->property()) {
            const auto found = TallyThrift::imprintPropertyValueWithKey(key);
            check(value ? found == value->value() : !found);
        }
    } else if (!imprint) {
        check(!TallyThrift::imprintPropertyValueWithKey("codex"));
    }
    const bool valid = TallyThrift::validateImprintChecksum(imprint);

    TallyThrift body;
    const auto bytes = body.toData();
    check(bytes.has_value());
    const auto entry = TLTDecoded<analytics::TLTUALogEntry>(*bytes);
    check(entry != nullptr);
    check(TLTEncode(*entry) == *bytes);
    // The stored imprint goes out exactly when its checksum holds.
    check(entry->imprintIsSet() == valid);
    if (valid) check(TLTEncode(*entry->imprint()) == TLTEncode(*imprint));
    // Every domain's current value has its snapshot (no counter is stored,
    // so no domain is left alone).
    const auto& tracking = entry->id_tracking();
    check(tracking && tracking->snapshots());
    for (const char* domain : kDomains) {
        const std::string value = domain == std::string("mc")     ? analytics::TLANUtil::deviceMacAddressString()
                                  : domain == std::string("idfa") ? analytics::TLANUtil::idfa()
                                  : domain == std::string("idfv") ? analytics::TLANUtil::idfv()
                                                                  : analytics::TLANUtil::slotUDIDString();
        if (value.empty()) continue;
        const auto found = tracking->snapshots()->find(domain);
        check(found != tracking->snapshots()->end() && found->second && found->second->identity() == value);
    }

    // An accepted answer carrying the stored imprint: the merged imprint
    // that is stored holds its checksum and keeps every incoming entry.
    if (valid) {
        analytics::TLTResponse answer;
        answer.setResp_code(1);
        answer.setImprint(imprint);
        check(body.verifyResponseData(TLTEncode(answer)));
        const auto merged = storedRoundTrip<analytics::TLTImprint>(analytics::kTallyImprintKey);
        check(TallyThrift::validateImprintChecksum(merged));
        check(merged->version() == imprint->version());
        for (const auto& [key, value] : *imprint->property()) {
            if (!value) continue;
            const auto found = merged->property()->find(key);
            check(found != merged->property()->end() && TLTEncode(*found->second) == TLTEncode(*value));
        }
    }

    // The id tracking stored after a delivery has no journal and reads back
    // to what the body holds.
    body.saveIdTracking();
    const auto stored = storedRoundTrip<analytics::TLTIdTracking>(analytics::kTallyIDTrackingKey);
    check(stored->journals() && stored->journals()->empty());
    check(TLTEncode(*stored) == TLTEncode(*body.idTracking));
    return 0;
}
