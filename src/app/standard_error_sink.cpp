/*
 * Makes a stateless sink whose std::endl ends and flushes each diagnostic.
 */
#include "app/standard_error_sink.h"

#include <iostream>

namespace murmurly {

DiagnosticSink standardErrorSink() {
    return [](const std::string& line) { std::cerr << "murmurly: " << line << std::endl; };
}

}  // namespace murmurly
