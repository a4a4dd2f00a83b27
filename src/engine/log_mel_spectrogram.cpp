/*
 * Turns up to 30 s of samples into melBins rows of 3000 log-mel values. The constructor prepares
 * what compute reuses: the mel filters, the Hann window and one FFTW plan with its buffers.
 * compute then windows and transforms each frame, takes the power, multiplies by the filters and
 * scales the logarithm. Concurrent calls take turns at the transforms, which share the buffers;
 * the later steps work on local tables.
 */
#include "log_mel_spectrogram.h"

#include <algorithm>
#include <cblas.h>
#include <cmath>
#include <fftw3.h>
#include <mutex>
#include <numbers>

namespace murmurly::engine {

namespace {

// A real transform of 400 samples has 201 distinct bins, here 0 to 8000 Hz in steps of 40 Hz.
constexpr int kBins = kFftSize / 2 + 1;

// FFTW's planner is not thread-safe; plans are made and destroyed under this lock.
std::mutex& plannerLock() {
    static std::mutex lock;
    return lock;
}

// Linear below 1000 Hz, logarithmic above: 1000 Hz is 15 mel, and each further factor of 6.4 adds
// 27, so 6400 Hz is 42. melToHertz has to stay its inverse, or the band edges move.
double hertzToMel(double hertz) {
    constexpr double step = 200.0 / 3.0;
    constexpr double logStart = 1000.0;
    const double logStep = std::log(6.4) / 27.0;
    if (hertz < logStart) return hertz / step;
    return logStart / step + std::log(hertz / logStart) / logStep;
}

double melToHertz(double mel) {
    constexpr double step = 200.0 / 3.0;
    constexpr double logStart = 1000.0;
    const double logStep = std::log(6.4) / 27.0;
    const double logStartMel = logStart / step;
    if (mel < logStartMel) return mel * step;
    return logStart * std::exp(logStep * (mel - logStartMel));
}

}  // namespace

std::vector<float> slaneyMelFilters(int melBins) {
    const double melLow = hertzToMel(0.0);
    const double melHigh = hertzToMel(kSampleRate / 2.0);
    // Neighbouring triangles share edges, hence two more than there are bands: filter m rises from
    // edge m to m + 1 and falls to zero at m + 2.
    std::vector<double> edges(std::size_t(melBins) + 2);
    for (int i = 0; i < melBins + 2; ++i)
        edges[std::size_t(i)] = melToHertz(melLow + (melHigh - melLow) * i / (melBins + 1));
    std::vector<float> filters(std::size_t(melBins) * kBins);
    for (int m = 0; m < melBins; ++m) {
        const double lower = edges[std::size_t(m)];
        const double centre = edges[std::size_t(m) + 1];
        const double upper = edges[std::size_t(m) + 2];
        // Gives each triangle an area of one over its width in hertz, so wide bands do not
        // outweigh narrow ones.
        const double area = 2.0 / (upper - lower);
        for (int k = 0; k < kBins; ++k) {
            const double frequency = double(k) * (kSampleRate / 2.0) / (kBins - 1);
            const double down = (frequency - lower) / (centre - lower);
            const double up = (upper - frequency) / (upper - centre);
            filters[std::size_t(m) * kBins + std::size_t(k)] = float(std::max(0.0, std::min(down, up)) * area);
        }
    }
    return filters;
}

struct LogMelSpectrogram::Fft {
    float* input = nullptr;
    fftwf_complex* output = nullptr;
    fftwf_plan plan = nullptr;
    std::mutex lock;  // one transform at a time through the shared buffers
};

LogMelSpectrogram::LogMelSpectrogram(int melBins)
    : melBins_(melBins), filters_(slaneyMelFilters(melBins)), window_(kFftSize), fft_(std::make_unique<Fft>()) {
    for (int n = 0; n < kFftSize; ++n)
        window_[std::size_t(n)] = float(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / kFftSize));
    std::lock_guard guard(plannerLock());
    // The plan is bound to these two buffers, so compute has to fill and read exactly them.
    fft_->input = fftwf_alloc_real(kFftSize);
    fft_->output = fftwf_alloc_complex(kBins);
    fft_->plan = fftwf_plan_dft_r2c_1d(kFftSize, fft_->input, fft_->output, FFTW_ESTIMATE);
}

LogMelSpectrogram::~LogMelSpectrogram() {
    std::lock_guard guard(plannerLock());
    fftwf_destroy_plan(fft_->plan);
    fftwf_free(fft_->input);
    fftwf_free(fft_->output);
}

std::vector<float> LogMelSpectrogram::compute(std::span<const float> samples) const {
    const std::size_t count = std::min<std::size_t>(samples.size(), kWindowSamples);
    auto sample = [&](long index) -> float {
        // Reflect at both ends of the zero-padded window, as a centred STFT does.
        if (index < 0) index = -index;
        // Frame 0 starts at -200, which reads sample 200; the last frame ends at 480039, which
        // reads 479959.
        if (index >= kWindowSamples) index = 2L * (kWindowSamples - 1) - index;
        if (std::size_t(index) >= count) return 0.0f;
        const float value = samples[std::size_t(index)];
        return std::isfinite(value) ? value : 0.0f;  // a broken sample must not poison the window
    };
    std::vector<float> power(std::size_t(kWindowFrames) * kBins);
    {
        std::lock_guard guard(fft_->lock);
        for (int frame = 0; frame < kWindowFrames; ++frame) {
            const long start = long(frame) * kHopLength - kFftSize / 2;
            for (int n = 0; n < kFftSize; ++n) fft_->input[n] = sample(start + n) * window_[std::size_t(n)];
            fftwf_execute(fft_->plan);
            float* row = power.data() + std::size_t(frame) * kBins;
            for (int k = 0; k < kBins; ++k) {
                const float re = fft_->output[k][0];
                const float im = fft_->output[k][1];
                row[k] = re * re + im * im;
            }
        }
    }
    std::vector<float> mel(std::size_t(melBins_) * kWindowFrames);
    // Filters (melBins x 201) times the transposed power table (201 x 3000) gives one row per mel
    // band, one column per frame.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, melBins_, kWindowFrames, kBins, 1.0f, filters_.data(), kBins,
                power.data(), kBins, 0.0f, mel.data(), kWindowFrames);
    float peak = -INFINITY;
    for (auto& value : mel) {
        value = std::log10(std::max(value, 1e-10f));
        peak = std::max(peak, value);
    }
    // Needs a second pass, because the floor depends on the peak of the whole window. Silence is
    // -10 everywhere and becomes (-10 + 4) / 4 = -1.5.
    for (auto& value : mel) value = (std::max(value, peak - 8.0f) + 4.0f) / 4.0f;
    return mel;
}

}  // namespace murmurly::engine
