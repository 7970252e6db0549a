// The Windows native layer's own entry points beyond the shared contract.
#pragma once

#include <windows.h>

namespace Lwt_native_win {

// The console control handler the layer registers: Ctrl-C and Ctrl-Break
// end the current or next wait while a run is active. Exposed so that a
// test can deliver an event as the system would, where it has no console.
BOOL WINAPI consoleCtrl(DWORD type);

// How many times the handler has run.
long ctrlEventsSeen();

}  // namespace Lwt_native_win
