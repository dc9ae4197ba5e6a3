#include "OtterApi/OtterApiDatastore.h"

std::shared_ptr<OtterApiDatastore> OtterApiDatastore::instance() {
    static const auto store = std::make_shared<OtterApiDatastore>();
    return store;
}
