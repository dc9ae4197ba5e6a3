#include "platform/core/ClassName.h"

#include <cxxabi.h>

#include <cstdlib>

namespace platform {

std::string className(const std::type_info& type) {
    int status = 0;
    char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string out = status == 0 && name ? name : type.name();
    std::free(name);
    // Keep template arguments whole: only the namespaces before the class count.
    const auto angle = out.find('<');
    const auto colon = out.rfind("::", angle);
    return colon == std::string::npos ? out : out.substr(colon + 2);
}

}  // namespace platform
