#pragma once
// `murmurly record [--seconds N] FILE`: records the default microphone as a dictation does,
// with a live level meter and the elapsed time on one terminal line, until N seconds have
// passed or Ctrl-C, and leaves the recording (MPEG-4 AAC) in FILE.
#include <ostream>
#include <string>
#include <vector>

namespace murmurly {

// args are the words after "record". Returns 0 on success, 1 when recording failed,
// 2 for a usage error.
int runRecordCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace murmurly
