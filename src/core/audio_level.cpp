/*
 * Measures one block of samples as average and peak decibels, then blends the two into a single
 * display level.
 */
#include "core/audio_level.h"

#include <algorithm>
#include <cmath>

namespace murmurly {

MeterReading meterReading(const float* firstChannel, std::size_t frames, std::size_t stride) {
    MeterReading reading;
    if (!firstChannel || frames == 0) return reading;
    double sumOfSquares = 0;
    float peak = 0;
    for (std::size_t i = 0; i < frames; ++i) {
        const float s = firstChannel[i * stride];
        sumOfSquares += static_cast<double>(s) * s;
        peak = std::max(peak, std::fabs(s));
    }
    const double meanSquare = sumOfSquares / static_cast<double>(frames);
    auto decibels = [](double power) {
        // Zero is kept away from log10, which would give minus infinity. Inputs are squared
        // amplitudes, so a peak of 0.1 reads -20 dB.
        return power > 0 ? std::max(static_cast<float>(10.0 * std::log10(power)), MeterReading::silentPower)
                         : MeterReading::silentPower;
    };
    reading.averagePower = decibels(meanSquare);
    reading.peakPower = decibels(static_cast<double>(peak) * peak);
    return reading;
}

float levelFromMeter(MeterReading reading) {
    auto mapped = [](float p) { return (std::max(p, -50.0f) + 50.0f) / 50.0f; };
    // An average of -20 and a peak of -10 map to 0.6 and 0.8, giving 0.33 + 0.36 = 0.69.
    const float level = 0.55f * mapped(reading.averagePower) + 0.45f * mapped(reading.peakPower);
    // Written as a negation so that NaN also ends up as 0.
    if (!(level > 0)) return 0.0f;
    return std::min(level, 1.0f);
}

}  // namespace murmurly
