// The real program with WebKit's automation allowed, so that the desktop tests can drive it.
//
// A seam for the tests only, which the program itself never has: when TLM_TEST_PICKER names a
// file, the paths that file holds (one a line; none cancels) answer the next file chooser the
// program opens, and the file is removed once they did. A test writes the file, then presses the
// button that opens the chooser. Its standard output tells when its window is mapped
// (window_mapped.hpp).
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "host/shell.hpp"
#include "picker.hpp"
#include "window_mapped.hpp"

namespace {

gboolean answer_from_file(gpointer data) {
    const char* file = static_cast<const char*>(data);
    std::ifstream in(file);
    if (!in) return G_SOURCE_CONTINUE;
    std::vector<std::string> paths;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) paths.push_back(line);
    if (host_test::answer_open_picker(paths)) std::remove(file);
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
    host::allow_automation();
    host_test::announce_window_mapped();
    if (const char* file = std::getenv("TLM_TEST_PICKER")) g_timeout_add(100, answer_from_file, const_cast<char*>(file));
    host::run();
}
