#pragma once
// The standard output of a shell command line the test wrote itself.
#include <cstdio>
#include <string>

namespace murmurly::testing {

// Everything the command printed; empty when it could not be started.
inline std::string commandOutput(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

}  // namespace murmurly::testing
