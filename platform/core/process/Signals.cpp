// Placeholder bodies: no handler is installed yet.
#include "platform/core/process/Signals.h"

namespace platform {

void ensureAlternateSignalStack() {}
bool installSignalHandler(int, SignalHandler) { return false; }
void restorePreviousSignalAction(int) {}
bool signalHandlerInstalled(int) { return false; }
void setUncaughtExceptionHook(UncaughtExceptionHook) {}

}  // namespace platform
