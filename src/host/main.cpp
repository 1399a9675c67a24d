/*
 * Program entry: control passes to host::run, which never returns.
 */
#include "host/shell.hpp"

int main() { host::run(); }
