#pragma once
// The log-mel spectrogram of one 30 s window of 16 kHz audio, as Whisper models were trained
// on: 400-sample periodic Hann frames every 160 samples (centred, reflected at the ends), the
// power spectrum through Slaney-style mel filters, log10, clamped to 8 below the window's
// maximum, scaled by (x + 4) / 4.
#include <memory>
#include <span>
#include <vector>

namespace murmurly::engine {

inline constexpr int kSampleRate = 16000;
inline constexpr int kFftSize = 400;
inline constexpr int kHopLength = 160;
inline constexpr int kWindowSamples = 30 * kSampleRate;  // 480000
inline constexpr int kWindowFrames = kWindowSamples / kHopLength;  // 3000

// The triangular mel filters, Slaney scale and area normalisation: melBins rows of
// kFftSize / 2 + 1 weights, row-major.
std::vector<float> slaneyMelFilters(int melBins);

class LogMelSpectrogram {
public:
    explicit LogMelSpectrogram(int melBins);
    ~LogMelSpectrogram();
    LogMelSpectrogram(const LogMelSpectrogram&) = delete;
    LogMelSpectrogram& operator=(const LogMelSpectrogram&) = delete;

    int melBins() const { return melBins_; }
    // samples: at most kWindowSamples, zero-padded to the window. Returns melBins rows of
    // kWindowFrames values.
    std::vector<float> compute(std::span<const float> samples) const;

private:
    struct Fft;
    int melBins_;
    std::vector<float> filters_;
    std::vector<float> window_;
    std::unique_ptr<Fft> fft_;
};

}  // namespace murmurly::engine
