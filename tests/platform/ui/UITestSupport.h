// What the UI tests share: the calls a test writes down, in order.
#pragma once

#include <string>
#include <vector>

namespace uitest {

using Log = std::vector<std::string>;

}  // namespace uitest
