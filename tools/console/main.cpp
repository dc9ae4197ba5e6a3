// The client's entry point: runs the application with AppDelegate as its
// delegate. With "demo" it first starts the development server and walks the
// client's main road; without arguments it is an interactive console on a
// device of its own.
#include <string_view>

#include "tools/console/Console.h"

using namespace tovaran;

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "demo") return tovaran::console::runDemo(argc, argv);
    return tovaran::console::runConsole(argc, argv);
}
