#pragma once
// Where the core says what went wrong for whoever reads the program's output (a path that did
// not deliver, and why). The app writes it to standard error; without one it goes nowhere.
// A line never holds a transcript or a secret.
#include <functional>
#include <string>

namespace murmurly {

using DiagnosticSink = std::function<void(const std::string& line)>;

}  // namespace murmurly
