#pragma once
// Shell commands of the benchmarks that build their own test LAN (ip, tc, iperf3, ping).

#include <cstdio>
#include <string>

namespace bench {

// What `command` printed on standard output (empty when it could not be started).
inline std::string output_of(const std::string& command) {
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
        ::pclose(pipe);
    }
    return output;
}

}  // namespace bench
