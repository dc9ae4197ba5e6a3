// The report scheduling's operations of TallyInternal.
// (Placeholder bodies: the scheduling is being built.)
#include "analytics/internal/TallyInternal.h"

namespace analytics {

void TallyInternal::beginPerformJob() {}
void TallyInternal::validateEnvelopeFiles(std::vector<std::string>&) {}
void TallyInternal::generateEnvelopeFile() {}

}  // namespace analytics
