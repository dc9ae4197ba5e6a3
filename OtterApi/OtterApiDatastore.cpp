/*
 * Makes the process-wide datastore on first use and hands out shared ownership.
 */
#include "OtterApi/OtterApiDatastore.h"

namespace otter {

std::shared_ptr<OtterApiDatastore> OtterApiDatastore::instance() {
    static const auto store = std::make_shared<OtterApiDatastore>();
    return store;
}

}  // namespace otter
