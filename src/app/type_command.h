#pragma once
// `murmurly type TEXT|-`: types TEXT (or all of standard input for "-") into the focused
// window, exactly as the dictation would.
#include <iosfwd>
#include <string>
#include <vector>

namespace murmurly {

class DesktopServices;

// args are the words after "type". Answers the process exit status: 0 typed, 1 the typing
// failed (the reason on err), 2 wrong usage. The focus is asked over desktop's AT-SPI client.
int runTypeCommand(const std::vector<std::string>& args, DesktopServices& desktop, std::istream& in,
                   std::ostream& err);

}  // namespace murmurly
