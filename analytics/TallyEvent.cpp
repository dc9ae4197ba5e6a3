/*
 * Forwards page views as begin and end events: a begin with an empty name is dropped, while an end
 * is sent regardless, an absent name becoming empty text.
 */
#include "analytics/TallyEvent.h"

#include "analytics/TLANUtil.h"
#include "analytics/TLWorkDispatch.h"

namespace analytics {

void TallyEvent::beginLogPageView(const std::optional<std::string>& pageName) {
    if (TLANUtil::isEmptyString(pageName)) return;
    TLWorkDispatch::sendEvent(*pageName, TLWorkTypePageBegin);
}

void TallyEvent::endLogPageView(const std::optional<std::string>& pageName) {
    TLWorkDispatch::sendEvent(pageName.value_or(std::string()), TLWorkTypePageEnd);
}

}  // namespace analytics
