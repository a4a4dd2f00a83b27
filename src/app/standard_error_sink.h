#pragma once
// The core's diagnostics written to standard error, a line each, prefixed with the program's name.
#include "core/diagnostic_sink.h"

namespace murmurly {

DiagnosticSink standardErrorSink();

}  // namespace murmurly
