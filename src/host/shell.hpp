#pragma once
// The application shell: the program's entry, its set-up on the desktop host, the hooks that end
// it, and the settings window.

#include <string_view>

#include "host/app.hpp"

namespace host {

// The program's entry: builds the host configuration on a thread of its own with an 8 MiB stack,
// then runs the host until the program ends. Does not return.
[[noreturn]] void run();

// The set-up hook, run on the main thread once the loop is ready and `main` exists: opens the
// per-user state, shares the Runtime with the host and starts the peer service.
Status setup_runtime(App& app);

// Shows and focuses the settings window, or builds it.
Status show_settings_window(const App& app);

// A close request on `main` ends the program with status 0.
void exit_on_main_close(App& app, std::string_view label, WindowEvent event);

// On the final exit: stops the peer service.
void stop_on_exit(App& app, RunEvent event);

// The command handler: every program command of every window through lib::dispatch_command.
bool handle_command(App& app, CommandCall& call);

}  // namespace host
