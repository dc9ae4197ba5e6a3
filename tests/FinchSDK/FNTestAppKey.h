// The app key the tests' client is registered with.
#pragma once

namespace finchtest {

inline constexpr const char* kFinchKey = "3920175846";

}  // namespace finchtest
