#pragma once
// The pill's meter between readings: each reading moves the shown values part of the way
// towards it, so the bars rise and fall smoothly instead of jumping with every poll.
#include <vector>

namespace murmurly {

// Single precision throughout. Starts at rest (the meter's resting level everywhere).
class LevelSmoother {
public:
    LevelSmoother();

    // Back to rest, as at the start of a recording.
    void reset();

    // Takes one reading of the band analysis and returns the five smoothed bands. The
    // reading is filled up and clamped as the pill does (normalizedHUDBands); an empty one
    // counts as five missing bands.
    const std::vector<float>& addBands(const std::vector<float>& reading);

    // Takes one reading of the overall level (for a capture without band analysis) and
    // returns the smoothed level.
    float addLevel(float reading);

private:
    float level_;
    std::vector<float> bands_;
};

}  // namespace murmurly
