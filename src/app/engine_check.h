#pragma once
// What `murmurly check` says of the transcription engine: which one dictations use, and for
// the local engine which model, whether it is on this computer and its size.
#include <string>
#include <vector>

#include "core/app_config.h"

namespace murmurly {

struct HubPlace;

struct EngineCheckLine {
    bool ok;
    bool needed;
    std::string what;
    std::string fix;
};

std::vector<EngineCheckLine> engineCheckLines(const AppConfig& config, const HubPlace& place);

}  // namespace murmurly
