#pragma once
// Tells the desktop tests when a test build of the host has its first window on the display.

namespace host_test {

// The line the program writes to its standard output once its first window is mapped: from then
// on the main window exists and WebKit's automation can drive it.
inline constexpr const char* WINDOW_MAPPED_LINE = "window mapped";

// Opens the display (the host's own start then finds it open) and writes WINDOW_MAPPED_LINE once
// the X server has mapped the first top-level window. Without a display it does nothing: the
// host's start then reports it.
void announce_window_mapped();

}  // namespace host_test
