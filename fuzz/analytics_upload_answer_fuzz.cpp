// The upload worker's answer handler (TallyThrift::verifyResponseData) on any
// bytes as the body of a 200 answer of the log service. The first input byte
// says whether a valid imprint is stored beforehand; the rest is the answer.
// Checks: nothing crashes; the answer is accepted exactly when it reads as a
// response whose resp_code is 1; the stored imprint and back-off level change
// only for an accepted answer carrying an imprint whose checksum holds
// (worked out here, apart from the SDK), and then the stored imprint is the
// merge: every entry it had that the answer does not replace, every entry of
// the answer, the answer's version and a checksum that holds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/internal/TallyConfig.h"
#include "analytics/internal/TallyJob.h"
#include "analytics/internal/TallyThrift.h"
#include "analytics/records/TLTRecords.h"
#include "fuzz/TemporaryDevice.h"
#include "platform/core/Crypto.h"
#include "platform/core/Value.h"
#include "platform/files/UserDefaults.h"

namespace {

using analytics::TLTDecoded;
using analytics::TLTEncode;
using analytics::TLTImprint;
using analytics::TLTImprintValue;

void check(bool condition) {
    if (!condition) abort();
}

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The imprint checksum as the service computes it: per key with a value, in
// case-insensitive (ASCII) order with ties in byte order, the key, the value
// (or "(null)"), the ts in decimal and the guid (or "(null)"); then the
// version; the MD5 of it all in lower-case hexadecimal.
std::string checksumOf(const TLTImprint& imprint) {
    std::vector<std::string> keys;
    if (imprint.property())
        for (const auto& [key, value] : *imprint.property())
            if (value) keys.push_back(key);
    std::sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
        std::string la(a), lb(b);
        std::transform(la.begin(), la.end(), la.begin(), lowerAscii);
        std::transform(lb.begin(), lb.end(), lb.begin(), lowerAscii);
        return la != lb ? la < lb : a < b;
    });
    std::string text;
    for (const auto& key : keys) {
        const TLTImprintValue& value = *imprint.property()->at(key);
        text += key + value.value().value_or("(null)") + std::to_string(value.ts()) +
                value.guid().value_or("(null)");
    }
    text += std::to_string(imprint.version());
    return platform::Digest::md5Hex(text);
}

bool holds(const std::shared_ptr<TLTImprint>& imprint) {
    return imprint && imprint->property() && imprint->checksum() == checksumOf(*imprint);
}

// The imprint stored beforehand: "codex" 0 and "latent" 30, signed.
std::shared_ptr<TLTImprint> storedBefore() {
    auto imprint = std::make_shared<TLTImprint>();
    analytics::TLTMap<TLTImprintValue> property;
    for (const auto& [key, text] : std::map<std::string, std::string>{{"codex", "0"}, {"latent", "30"}}) {
        auto value = std::make_shared<TLTImprintValue>();
        value->setValue(text);
        value->setTs(1700000000000);
        value->setGuid("g-" + key);
        property[key] = value;
    }
    imprint->setProperty(std::move(property));
    imprint->setVersion(3);
    imprint->setChecksum(checksumOf(*imprint));
    return imprint;
}

std::optional<platform::Value> stored(const char* key) {
    return platform::UserDefaults::standardUserDefaults()->objectForKey(key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzcheck::useTemporaryDevice();
    if (size == 0) return 0;
    const platform::Data answer(data + 1, data + size);

    // Each input starts at level 0 with no stored level, and with or without
    // the signed imprint. The harness's own changes are not written to disk.
    auto defaults = platform::UserDefaults::standardUserDefaults();
    defaults->removeObjectForKey(analytics::kTallyDefconKey);
    const auto before = (data[0] & 1) ? storedBefore() : nullptr;
    if (before)
        defaults->setObject(platform::Value(TLTEncode(*before)), analytics::kTallyImprintKey);
    else
        defaults->removeObjectForKey(analytics::kTallyImprintKey);
    analytics::TallyJob::sharedInstance()->defcon = 0;
    const auto imprintBefore = stored(analytics::kTallyImprintKey);

    analytics::TallyThrift body;
    const bool accepted = body.verifyResponseData(answer);

    const auto response = TLTDecoded<analytics::TLTResponse>(answer);
    check(accepted == (response && response->resp_codeIsSet() && response->resp_code() == 1));
    const auto incoming = accepted ? response->imprint() : nullptr;
    if (!incoming || !holds(incoming)) {
        check(stored(analytics::kTallyImprintKey) == imprintBefore);
        check(!stored(analytics::kTallyDefconKey));
        return 0;
    }

    // Applied: the merged imprint is stored and holds its checksum.
    const auto after = stored(analytics::kTallyImprintKey);
    check(after && after->isData());
    const auto merged = TLTDecoded<TLTImprint>(*after->asData());
    check(merged && holds(merged));
    check(merged->version() == incoming->version());
    const auto& mergedProperty = *merged->property();
    for (const auto& [key, value] : *incoming->property()) {
        const auto found = mergedProperty.find(key);
        check(found != mergedProperty.end());
        check(value ? found->second && TLTEncode(*found->second) == TLTEncode(*value) : !found->second);
    }
    if (before) {
        for (const auto& [key, value] : *before->property()) {
            if (incoming->property()->count(key)) continue;
            const auto found = mergedProperty.find(key);
            check(found != mergedProperty.end() && found->second && TLTEncode(*found->second) == TLTEncode(*value));
        }
    }
    // A "defcon" of the answer is the stored back-off level.
    const auto defcon = incoming->property()->find("defcon");
    if (defcon != incoming->property()->end() && defcon->second)
        check(stored(analytics::kTallyDefconKey) ==
              (defcon->second->value() ? platform::Value(*defcon->second->value()) : platform::Value()));
    else
        check(!stored(analytics::kTallyDefconKey));
    return 0;
}
