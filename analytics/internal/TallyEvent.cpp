#include "analytics/internal/TallyEvent.h"

#include "analytics/internal/TLANUtil.h"
#include "analytics/internal/TLWorkDispatch.h"

namespace analytics {

void TallyEvent::beginLogPageView(const std::optional<std::string>& pageName) {
    if (TLANUtil::isEmptyString(pageName)) return;
    TLWorkDispatch::sendEvent(*pageName, TLWorkTypePageBegin);
}

void TallyEvent::endLogPageView(const std::optional<std::string>& pageName) {
    TLWorkDispatch::sendEvent(pageName.value_or(std::string()), TLWorkTypePageEnd);
}

}  // namespace analytics
