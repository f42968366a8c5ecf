#pragma once
// The program is ending: every wait in progress (a print, a mail, a web request) gives up at
// once instead of running to its own time-out, so stopping never waits for a silent server or
// a hanging browser. Set once, never cleared.
namespace tarvik {

// Marks the program as stopping and wakes whoever polls stop_fd().
void begin_stop();
bool stopping();
// A descriptor that turns readable once the stop began, for a wait that polls descriptors.
int stop_fd();

}  // namespace tarvik
