// The real program with WebKit's automation allowed, so that the desktop tests can drive it.
#include "host/shell.hpp"

int main() {
    host::allow_automation();
    host::run();
}
