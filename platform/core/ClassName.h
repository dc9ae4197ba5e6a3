// Class names as the platform shows them: the demangled name of a dynamic
// type without its namespaces ("tovaran::EntranceViewController" is
// "EntranceViewController"). Any thread.
#pragma once

#include <string>
#include <typeinfo>

namespace platform {

std::string className(const std::type_info& type);

template <class T>
std::string classNameOf(const T& object) {
    return className(typeid(object));
}

}  // namespace platform
