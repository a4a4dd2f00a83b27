#include "core/fft_band_analyzer.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>

namespace murmurly {
namespace {

// FFTW's planner and plan destruction share global state; executing a plan does not.
std::mutex& plannerMutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

struct FFTBandAnalyzer::Plan {
    float* input = nullptr;
    fftwf_complex* output = nullptr;
    fftwf_plan plan = nullptr;

    ~Plan() {
        std::lock_guard lock(plannerMutex());
        if (plan) fftwf_destroy_plan(plan);
        fftwf_free(output);
        fftwf_free(input);
    }
};

std::unique_ptr<FFTBandAnalyzer> FFTBandAnalyzer::create(int fftSize) {
    if (fftSize <= 0 || (fftSize & (fftSize - 1)) != 0) return nullptr;
    unsigned log2n = 0;
    while ((1 << log2n) < fftSize) ++log2n;

    auto plan = std::make_unique<Plan>();
    {
        std::lock_guard lock(plannerMutex());
        plan->input = fftwf_alloc_real(static_cast<size_t>(fftSize));
        plan->output = fftwf_alloc_complex(static_cast<size_t>(fftSize / 2 + 1));
        if (!plan->input || !plan->output) return nullptr;
        plan->plan = fftwf_plan_dft_r2c_1d(fftSize, plan->input, plan->output, FFTW_ESTIMATE);
    }
    if (!plan->plan) return nullptr;

    std::unique_ptr<FFTBandAnalyzer> analyzer(new FFTBandAnalyzer(fftSize, log2n));
    analyzer->sampleBuffer_ = plan->input;
    analyzer->fftSetup_ = std::move(plan);
    return analyzer;
}

FFTBandAnalyzer::FFTBandAnalyzer(int fftSize, unsigned log2n)
    : fftSize_(fftSize),
      log2n_(log2n),
      window_(static_cast<size_t>(fftSize)),
      spectrum_(static_cast<size_t>(std::max(fftSize / 2, 1)), 0.0f) {
    // Periodic Hann window, not normalised: w[0] = 0, peak 1 at N/2.
    for (int n = 0; n < fftSize; ++n)
        window_[static_cast<size_t>(n)] =
            static_cast<float>(0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * n / fftSize)));
    adaptiveFloors_.fill(-82.0f);
    adaptiveCeilings_.fill(-52.0f);
}

FFTBandAnalyzer::~FFTBandAnalyzer() = default;

std::vector<float> FFTBandAnalyzer::bandLevels(const AudioBlock& block) {
    const auto sampleRate = static_cast<float>(block.sampleRate);
    const size_t n = std::min(static_cast<size_t>(fftSize_), block.frameLength);
    if (!block.firstChannel || !(sampleRate > 0) || n < 1) return std::vector<float>(bandCount, 0.0f);

    // First channel only, first N samples at most, zero-padded to N.
    std::fill(sampleBuffer_, sampleBuffer_ + fftSize_, 0.0f);
    const size_t stride = std::max<size_t>(block.stride, 1);
    for (size_t i = 0; i < n; ++i) sampleBuffer_[i] = block.firstChannel[i * stride] * window_[i];

    fftwf_execute(fftSetup_->plan);

    // FFTW's transform is unnormalised: X[k] is the plain DFT. The levels are tuned to a
    // spectrum twice that (squared: four times), with the mixed DC/Nyquist slot cleared.
    const fftwf_complex* x = fftSetup_->output;
    const size_t half = static_cast<size_t>(fftSize_ / 2);
    for (size_t k = 1; k < half; ++k) spectrum_[k] = 4.0f * (x[k][0] * x[k][0] + x[k][1] * x[k][1]);
    spectrum_[0] = 0.0f;

    return computeBandLevels(spectrum_, sampleRate);
}

std::vector<float> FFTBandAnalyzer::computeBandLevels(const std::vector<float>& spectrum, float sampleRate) {
    std::vector<float> levels(bandCount, 0.0f);
    const float n = static_cast<float>(fftSize_);
    const float nyquist = 0.5f * sampleRate;
    const float binWidth = sampleRate / n;
    if (!(nyquist > 0) || !(binWidth > 0)) return levels;

    const long lastBin = fftSize_ / 2 - 1;
    for (int i = 0; i < bandCount; ++i) {
        const float low = std::clamp(bandEdges[static_cast<size_t>(i)], 0.0f, nyquist);
        const float high = std::min(std::max(bandEdges[static_cast<size_t>(i) + 1], low + binWidth), nyquist);
        // Rounding outward: neighbouring bands share their border bins.
        const long startBin = std::max(1L, static_cast<long>(std::floor(low / binWidth)));
        const long endBin = std::min(lastBin, static_cast<long>(std::ceil(high / binWidth)));
        if (endBin < startBin) continue;

        float sum = 0.0f;
        for (long k = startBin; k <= endBin; ++k) sum += spectrum[static_cast<size_t>(k)];
        const float mean = sum / static_cast<float>(endBin - startBin + 1);
        const float power = mean / (n * n) * 2.0f;
        const float decibels = 10.0f * std::log10(std::max(power, 1e-12f)) + bandOffsets[static_cast<size_t>(i)];
        levels[static_cast<size_t>(i)] = normalizeBandDecibels(decibels, i);
    }
    return levels;
}

float FFTBandAnalyzer::normalizeBandDecibels(float decibels, int bandIndex) {
    const auto i = static_cast<size_t>(bandIndex);
    const float d = decibels;
    const float floor = adaptiveFloors_[i];
    const float ceiling = adaptiveCeilings_[i];

    // The floor falls quickly under a quieter input and creeps up slowly under a louder one.
    const float a = floor > d ? 0.16f : 0.008f;
    const float newFloor = a * d + (1.0f - a) * floor;
    adaptiveFloors_[i] = newFloor;

    // The ceiling rises quickly towards the level and falls slowly, never nearer than 20 dB.
    const float target = std::max(d, newFloor + 20.0f);
    const float b = ceiling < target ? 0.06f : 0.015f;
    const float newCeiling = std::max(b * target + (1.0f - b) * ceiling, newFloor + 20.0f);
    adaptiveCeilings_[i] = newCeiling;

    const float gate = newFloor + 4.2f;
    if (!(d > gate) || !(newCeiling > gate)) return 0.0f;
    const float x = std::clamp((d - gate) / (newCeiling - gate), 0.0f, 1.0f);
    return std::min(std::pow(x, 1.35f), 0.92f);
}

}  // namespace murmurly
