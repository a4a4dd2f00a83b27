#pragma once
// `murmurly check`: one line per requirement, with the fix for what is missing.
#include <iosfwd>

namespace murmurly {

class DesktopServices;

// 0 when everything Murmurly needs is there, 1 otherwise.
int runCheckCommand(int argc, char** argv, DesktopServices& desktop, std::ostream& out);

}  // namespace murmurly
