/*
 * Keeps a running weighted average of five-band and single-level readings. Both start from the
 * same resting level, and each reading replaces part of the old value.
 */
#include "core/level_smoother.h"

#include "core/recording_hud_model.h"

namespace murmurly {

namespace {
// Each reading's share of the next value, and the share the value keeps.
constexpr float kBandTarget = 0.32f;
// Each pair of shares adds up to 1, so a steady reading is approached without overshoot.
constexpr float kBandKeep = 0.68f;
constexpr float kLevelTarget = 0.55f;
constexpr float kLevelKeep = 0.45f;
}  // namespace

LevelSmoother::LevelSmoother() { reset(); }

void LevelSmoother::reset() {
    level_ = recordingHUDRestingLevel;
    bands_.assign(recordingHUDBandCount, recordingHUDRestingLevel);
}

const std::vector<float>& LevelSmoother::addBands(const std::vector<float>& reading) {
    const std::vector<float> targets = reading.empty()
                                           ? std::vector<float>(recordingHUDBandCount, recordingHUDMissingBand)
                                           : normalizedHUDBands(reading);
    // A band at 0.5 with target 1.0 becomes 0.32 + 0.34 = 0.66. The targets need
    // recordingHUDBandCount entries, as the index is not checked.
    for (size_t i = 0; i < recordingHUDBandCount; ++i) bands_[i] = kBandTarget * targets[i] + kBandKeep * bands_[i];
    return bands_;
}

float LevelSmoother::addLevel(float reading) {
    level_ = kLevelTarget * reading + kLevelKeep * level_;
    return level_;
}

}  // namespace murmurly
