#pragma once
// The recording meter: loudness of one block in dBFS and its 0...1 level for the pill.
#include <cstddef>

namespace murmurly {

// Average (RMS) and peak power in decibels relative to full scale; 0 dB is full scale.
struct MeterReading {
    float averagePower = silentPower;
    float peakPower = silentPower;
    static constexpr float silentPower = -160.0f;  // what digital silence reads
};

// The meter of channel 0 of a block: sample i is firstChannel[i * stride].
MeterReading meterReading(const float* firstChannel, std::size_t frames, std::size_t stride);

// Each reading p maps to (max(p, -50) + 50) / 50; the level is 0.55 of the mapped average
// plus 0.45 of the mapped peak, 0 unless above 0, at most 1.
float levelFromMeter(MeterReading reading);

}  // namespace murmurly
