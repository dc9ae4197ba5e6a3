// The client's entry point. For now it starts the stand-in platform and
// prints what it offers.
#include <cstdio>

#include "platform/Value.h"

int main() {
    platform::Value info = platform::Value::dictionary({{"platform", "stand-in"}});
    std::printf("%s\n", info.description().c_str());
    return 0;
}
