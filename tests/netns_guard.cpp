// Linked into every test executable: a test binary started by hand in the machine's own
// network namespace starts itself again inside a fresh one (scripts/netns-run.sh), so no
// test can reach a real network, whoever runs it and however.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string link_target(const char* path) {
    char buffer[256];
    ssize_t length = readlink(path, buffer, sizeof buffer - 1);
    return length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : std::string();
}

std::vector<std::string> own_arguments() {
    std::vector<std::string> arguments;
    if (FILE* file = std::fopen("/proc/self/cmdline", "rb")) {
        std::string current;
        for (int c; (c = std::fgetc(file)) != EOF;) {
            if (c == '\0') {
                arguments.push_back(current);
                current.clear();
            } else {
                current += static_cast<char>(c);
            }
        }
        std::fclose(file);
    }
    return arguments;
}

// Runs before main: inside the namespace that the wrapper made (it names it in TLM_NETNS),
// does nothing; anywhere else, re-executes through the wrapper.
const bool in_own_namespace = [] {
    std::string own = link_target("/proc/self/ns/net");
    const char* made = std::getenv("TLM_NETNS");
    if (!own.empty() && made != nullptr && own == made) return true;
    std::string self = link_target("/proc/self/exe");
    std::vector<std::string> arguments = own_arguments();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(TLM_NETNS_RUN));
    argv.push_back(self.data());
    for (std::size_t i = 1; i < arguments.size(); ++i) argv.push_back(arguments[i].data());
    argv.push_back(nullptr);
    execv(TLM_NETNS_RUN, argv.data());
    std::perror("cannot start the test inside a network namespace of its own");
    _exit(97);
}();

}  // namespace
