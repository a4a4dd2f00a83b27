#pragma once
// `murmurly type TEXT|-`: types TEXT (or all of standard input for "-") into the focused
// window, exactly as the dictation would.
#include <iosfwd>
#include <string>
#include <vector>

namespace murmurly {

// args are the words after "type". Answers the process exit status: 0 typed, 1 the typing
// failed (the reason on err), 2 wrong usage.
int runTypeCommand(const std::vector<std::string>& args, std::istream& in, std::ostream& err);

}  // namespace murmurly
