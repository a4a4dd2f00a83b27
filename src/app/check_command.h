#pragma once
// `murmurly check`: one line per requirement, with the fix for what is missing.
#include <iosfwd>

namespace murmurly {

// 0 when everything Murmurly needs is there, 1 otherwise.
int runCheckCommand(int argc, char** argv, std::ostream& out);

}  // namespace murmurly
