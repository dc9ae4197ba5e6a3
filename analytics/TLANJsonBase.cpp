/*
 * Records errors as a chain and counts container nesting for derived classes, calling the observer
 * after each change of the trace.
 */
#include "analytics/TLANJsonBase.h"

#include <algorithm>
#include <memory>

namespace analytics {

void TLANJsonBase::addErrorWithCode(int64_t code, std::string description) {
    platform::Error error(kTLANJsonErrorDomain, code,
                          {{platform::kLocalizedDescriptionKey, platform::Value(std::move(description))}});
    if (!errorTrace_) errorTrace_.emplace();
    // The copied error already holds its own predecessors, so one link carries the whole chain.
    if (!errorTrace_->empty()) error.underlyingError = std::make_shared<const platform::Error>(errorTrace_->back());
    errorTrace_->push_back(std::move(error));
    announce();
}

void TLANJsonBase::clearErrorTrace() {
    errorTrace_.reset();
    announce();
}

bool TLANJsonBase::enterContainer() {
    // A maxDepth of 0 gives 2048, and 5000 is cut to 2048.
    const uint64_t limit = maxDepth_ ? std::min(maxDepth_, kDepthCeiling) : kDepthCeiling;
    if (depth_ + 1 > limit) {
        addErrorWithCode(TLANJsonError::TooDeep, "Nested too deep");
        return false;
    }
    ++depth_;
    return true;
}

}  // namespace analytics
