/*
 * Checks both steps from samples to a level: meterReading turns channel 0 into average and peak
 * decibels, and levelFromMeter turns such a pair into a value from 0 to 1. Expected values come
 * from signals whose RMS and peak are known by calculation.
 */
#include "core/audio_level.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace murmurly {
namespace {

TEST(LevelFromMeter, mapsAverageAndPeakDecibels) {
    struct Case {
        float average, peak, level;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Each decibel value is mapped from the range -50 to 0 onto 0 to 1 and capped, then average
    // and peak are weighted 0.55 and 0.45: -25 gives 0.5 and -10 gives 0.8, so 0.275 + 0.36 =
    // 0.635.
    for (const Case& c : {
             Case{-160, -160, 0},                            // silence
             Case{-60, -55, 0},                              // below -50 dB
             Case{-50, -50, 0},                              // exactly the bottom
             Case{-25, -10, 0.55f * 0.5f + 0.45f * 0.8f},    // 0.635
             Case{0, 0, 1},                                  // full scale
             Case{6, 12, 1},                                 // over full scale is capped
             Case{-50, 0, 0.45f},                            // peak alone
             Case{0, -80, 0.55f},                            // average alone
             Case{-40, -20, 0.55f * 0.2f + 0.45f * 0.6f},
             Case{nan, nan, 0},                              // never a NaN level
         })
        EXPECT_NEAR(levelFromMeter({c.average, c.peak}), c.level, 1e-6) << c.average << " / " << c.peak;
}

TEST(MeterReading, readsRmsAndPeakOfChannelZero) {
    // Full-scale square wave on channel 0, a louder channel 1 that must not count.
    std::vector<float> stereo;
    for (int i = 0; i < 1024; ++i) {
        stereo.push_back(i % 2 ? 0.5f : -0.5f);
        stereo.push_back(1.0f);
    }
    const auto square = meterReading(stereo.data(), 1024, 2);
    EXPECT_NEAR(square.averagePower, 20 * std::log10(0.5), 1e-4);
    EXPECT_NEAR(square.peakPower, 20 * std::log10(0.5), 1e-4);

    std::vector<float> sine(1000);
    // One period is 100 samples, so 1000 samples hold ten whole periods, the RMS is the amplitude
    // divided by the square root of 2, and sample 25 lies on the peak.
    for (size_t i = 0; i < sine.size(); ++i) sine[i] = 0.1f * float(std::sin(2 * M_PI * double(i) / 100));
    const auto reading = meterReading(sine.data(), sine.size(), 1);
    EXPECT_NEAR(reading.averagePower, -23.01f, 0.01);  // RMS of 0.1 sine: 0.0707
    EXPECT_NEAR(reading.peakPower, -20.0f, 0.01);

    const std::vector<float> silence(512, 0.0f);
    EXPECT_EQ(meterReading(silence.data(), silence.size(), 1).averagePower, MeterReading::silentPower);
    EXPECT_EQ(meterReading(silence.data(), silence.size(), 1).peakPower, MeterReading::silentPower);
    EXPECT_EQ(meterReading(nullptr, 0, 1).peakPower, MeterReading::silentPower);
}

}  // namespace
}  // namespace murmurly
