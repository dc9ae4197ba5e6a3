// The client program's two faces: the demo walk of the main road against the
// development server, and the interactive console.
#pragma once

namespace tovaran::console {

int runDemo(int argc, char** argv);
int runConsole(int argc, char** argv);

}  // namespace tovaran::console
