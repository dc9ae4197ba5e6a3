#include "HeronOpenApi_IOS/HeronOAuth.h"

namespace otter {

std::shared_ptr<APIBase> HeronOAuth::sendOpenApiCall(const std::string& path, const std::string& httpMethod,
                                                     HeronParams& params, APIBase::Selector answer,
                                                     bool withProgress) {
    (void)path, (void)httpMethod, (void)params, (void)answer, (void)withProgress;
    return nullptr;
}

}  // namespace otter
