#pragma once
// The floating recording pill, as the controller drives it.
#include <vector>

#include "core/service_values.h"

namespace murmurly {

class RecordingHUDControlling {
public:
    virtual ~RecordingHUDControlling() = default;
    // All main thread.
    virtual void show() = 0;
    virtual void hide() = 0;
    virtual void setMode(const RecordingHUDMode& mode) = 0;
    virtual void update(float level) = 0;
    virtual void update(const std::vector<float>& bands) = 0;
};

}  // namespace murmurly
