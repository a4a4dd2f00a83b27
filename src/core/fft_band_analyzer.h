#pragma once
// Five speech-band levels (0...0.92) per block of microphone samples, for the pill's bars.
// Each band is normalised against its own adaptive noise floor and ceiling.
#include <array>
#include <cstddef>
#include <memory>
#include <vector>

namespace murmurly {

// One block of 32-bit float samples as the capture path delivers it. Only the first
// channel is read: sample i is firstChannel[i * stride] (stride = channel count for
// interleaved data, 1 for planar).
struct AudioBlock {
    const float* firstChannel = nullptr;  // null: the block has no float data
    std::size_t frameLength = 0;
    std::size_t stride = 1;
    double sampleRate = 0;
};

class FFTBandAnalyzer {
public:
    static constexpr int bandCount = 5;
    static constexpr std::array<float, bandCount + 1> bandEdges = {90, 220, 450, 900, 1800, 3400};
    static constexpr std::array<float, bandCount> bandOffsets = {0.0f, 0.5f, 1.2f, 2.0f, 2.8f};

    // Nothing when fftSize is not a positive power of two or the transform cannot be planned.
    // Safe to call from several threads at once.
    static std::unique_ptr<FFTBandAnalyzer> create(int fftSize);
    ~FFTBandAnalyzer();
    FFTBandAnalyzer(const FFTBandAnalyzer&) = delete;
    FFTBandAnalyzer& operator=(const FFTBandAnalyzer&) = delete;

    // Exactly five levels, lowest band first; updates the adaptive floors and ceilings.
    // An unusable block (no data, rate not above 0, no frames) gives zeros and changes nothing.
    std::vector<float> bandLevels(const AudioBlock& block);

    // The steps of bandLevels(), callable on their own so each can be checked exactly.
    // The spectrum is N/2 squared magnitudes scaled as 4 * |X[k]|^2, with M[0] = 0.
    std::vector<float> computeBandLevels(const std::vector<float>& spectrum, float sampleRate);
    float normalizeBandDecibels(float decibels, int bandIndex);
    // The spectrum of the last block given to bandLevels().
    const std::vector<float>& lastSpectrum() const { return spectrum_; }

    int fftSize() const { return fftSize_; }
    unsigned log2n() const { return log2n_; }
    const std::vector<float>& window() const { return window_; }
    const std::array<float, bandCount>& adaptiveFloors() const { return adaptiveFloors_; }
    const std::array<float, bandCount>& adaptiveCeilings() const { return adaptiveCeilings_; }

private:
    struct Plan;
    FFTBandAnalyzer(int fftSize, unsigned log2n);

    int fftSize_;
    unsigned log2n_;
    std::unique_ptr<Plan> fftSetup_;
    std::vector<float> window_;
    float* sampleBuffer_ = nullptr;  // owned by fftSetup_ (aligned for the transform)
    std::vector<float> spectrum_;
    std::array<float, bandCount> adaptiveFloors_;
    std::array<float, bandCount> adaptiveCeilings_;
};

}  // namespace murmurly
