#pragma once
// `murmurly model download NAME` and `murmurly model list`: the local engine's models in the
// model hub's cache.
#include <ostream>
#include <string>
#include <vector>

namespace murmurly {

struct HubPlace;

// args are the words after "model"; chosen: the local_model setting, marked in the list.
// progressBar: draw one updating terminal line (else a line per file). Returns 0 on success,
// 1 when the download failed, 2 for a usage error.
int runModelCommand(const std::vector<std::string>& args, const HubPlace& place, const std::string& chosen,
                    bool progressBar, std::ostream& out, std::ostream& err);

}  // namespace murmurly
