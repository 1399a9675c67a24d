#pragma once
// Plays the user of the host's file choosers in the desktop tests.

#include <string>
#include <vector>

namespace host_test {

// Picks `paths` in the open file chooser (files, or one folder when it chooses folders) and
// accepts, or cancels when `paths` is empty. False while no chooser is open or the folder it
// shows is still loading; call again later.
bool answer_open_picker(const std::vector<std::string>& paths);

}  // namespace host_test
