#include "OtterApi/internal/OtterApiDatastore.h"

namespace otter {

std::shared_ptr<OtterApiDatastore> OtterApiDatastore::instance() {
    // Never destroyed: other threads may use it while the process exits.
    static const auto& store = *new std::shared_ptr<OtterApiDatastore>(std::make_shared<OtterApiDatastore>());
    return store;
}

}  // namespace otter
