// The audio path's costs: band analysis per 1024-sample block (against a plain DFT), AAC
// encoding per second of audio, start() to the first captured block, stop() to a finished
// file, and the file's bytes per second of speech.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include "linux/pulse/aac_file_encoder.h"
#include "linux/pulse/audio_capture_service.h"
#include "core/fft_band_analyzer.h"
#include "core/speech_segmenter.h"

namespace {

using namespace murmurly;
using Clock = std::chrono::steady_clock;
constexpr int N = 1024;

std::vector<float> noise(std::size_t count) {
    std::mt19937 random(42);
    std::uniform_real_distribution<float> sample(-0.5f, 0.5f);
    std::vector<float> v(count);
    for (auto& x : v) x = sample(random);
    return v;
}

std::filesystem::path scratchFile(const char* name) {
    const char* dir = std::getenv("TMPDIR");
    return std::filesystem::path(dir && *dir ? dir : "/tmp") / name;
}

// Baseline: the windowed spectrum by the plain DFT, O(N^2).
void BM_PlainDFTSpectrum(benchmark::State& state) {
    const auto block = noise(N);
    std::vector<float> spectrum(N / 2);
    std::vector<std::complex<float>> twiddle(N);
    for (int i = 0; i < N; ++i) twiddle[size_t(i)] = std::polar(1.0f, float(-2 * std::numbers::pi * i / N));
    for (auto _ : state) {
        for (int k = 1; k < N / 2; ++k) {
            std::complex<float> x = 0;
            for (int n = 0; n < N; ++n) {
                const float w = 0.5f * (1 - twiddle[size_t(n)].real());
                x += block[size_t(n)] * w * twiddle[size_t((k * n) % N)];
            }
            spectrum[size_t(k)] = 4 * std::norm(x);
        }
        benchmark::DoNotOptimize(spectrum.data());
    }
}
BENCHMARK(BM_PlainDFTSpectrum)->Unit(benchmark::kMicrosecond);

void BM_BandLevelsPerBlock(benchmark::State& state) {
    const auto block = noise(N * 2);
    auto analyzer = FFTBandAnalyzer::create(N);
    for (auto _ : state) benchmark::DoNotOptimize(analyzer->bandLevels({block.data(), N, 2, 48000}));
}
BENCHMARK(BM_BandLevelsPerBlock)->Unit(benchmark::kMicrosecond);

// CPU per second of 48 kHz stereo input, resampled to 44100 Hz mono and encoded.
void BM_EncodeOneSecond(benchmark::State& state) {
    const auto second = noise(48000 * 2);
    const auto path = scratchFile("murmurly-bench-encode.m4a");
    for (auto _ : state) {
        std::filesystem::remove(path);
        AacFileEncoder encoder(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600), 48000, 2);
        for (std::size_t at = 0; at < 48000; at += N)
            encoder.write(second.data() + at * 2, std::min<std::size_t>(N, 48000 - at));
        if (encoder.finish() != 0) state.SkipWithError("encoding failed");
    }
    std::filesystem::remove(path);
}
BENCHMARK(BM_EncodeOneSecond)->Unit(benchmark::kMillisecond);

// Finding where to cut one second of stereo 48 kHz audio into parts, as the capture does
// block by block; against encoding the same second (above).
void BM_SegmentOneSecond(benchmark::State& state) {
    const auto second = noise(48000 * 2);
    SpeechSegmenter segmenter(48000);
    std::size_t cuts = 0;
    for (auto _ : state) {
        for (std::size_t at = 0; at < 48000; at += N)
            cuts += segmenter.feed(AudioBlock{second.data() + at * 2, std::min<std::size_t>(N, 48000 - at), 2, 48000}).size();
    }
    benchmark::DoNotOptimize(cuts);
}
BENCHMARK(BM_SegmentOneSecond)->Unit(benchmark::kMillisecond);

// start() until currentBands() shows the first analysed block.
void BM_StartToFirstBlock(benchmark::State& state) {
    AudioCaptureService capture;
    for (auto _ : state) {
        const auto began = Clock::now();
        try {
            capture.start();
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            return;
        }
        while (!capture.currentBands() && Clock::now() - began < std::chrono::seconds(5))
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - began).count());
        std::filesystem::remove(capture.stop());
    }
}
BENCHMARK(BM_StartToFirstBlock)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// stop() after half a second of recording, until the file is finished (release -> file
// ready). closing_ms: what the recording then spends closing its connection and ending its
// worker, off the caller's path (it used to come before the return, so the old stop() cost
// about the sum of the two).
void BM_StopAfterHalfASecond(benchmark::State& state) {
    AudioCaptureService capture;
    double closing = 0;
    for (auto _ : state) {
        try {
            capture.start();
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const auto began = Clock::now();
        const auto path = capture.stop();
        const auto returned = Clock::now();
        while (capture.tearingDownForTesting()) std::this_thread::yield();
        closing += std::chrono::duration<double, std::milli>(Clock::now() - returned).count();
        state.SetIterationTime(std::chrono::duration<double>(returned - began).count());
        std::filesystem::remove(path);
    }
    state.counters["closing_ms"] = benchmark::Counter(closing, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_StopAfterHalfASecond)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// The encoder's part of stop(): draining the resampler and the encoder, the trailer and the
// close, after half a second of 48 kHz stereo.
void BM_EncoderFinish(benchmark::State& state) {
    const auto half = noise(24000 * 2);
    const auto path = scratchFile("murmurly-bench-finish.m4a");
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove(path);
        AacFileEncoder encoder(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600), 48000, 2);
        for (std::size_t at = 0; at < 24000; at += N)
            encoder.write(half.data() + at * 2, std::min<std::size_t>(N, 24000 - at));
        state.ResumeTiming();
        if (encoder.finish() != 0) state.SkipWithError("encoding failed");
    }
    std::filesystem::remove(path);
}
BENCHMARK(BM_EncoderFinish)->Iterations(50)->Unit(benchmark::kMillisecond);

// Bytes per second of speech: espeak-ng speech encoded as a recording would be.
void BM_BytesPerSecondOfSpeech(benchmark::State& state) {
    const auto wav = scratchFile("murmurly-bench-speech.wav");
    const std::string command = "espeak-ng -w '" + wav.string() +
                                "' 'Please send the quarterly report to the whole team before Friday, "
                                "and remember to include the figures from last month.' 2>/dev/null";
    if (std::system(command.c_str()) != 0) {
        state.SkipWithError("espeak-ng is not available");
        return;
    }
    // espeak-ng writes 16-bit mono PCM with a 44-byte header.
    std::ifstream in(wav, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    int32_t rate = 0;
    std::memcpy(&rate, bytes.data() + 24, 4);
    std::vector<float> speech;
    for (std::size_t i = 44; i + 1 < bytes.size(); i += 2) {
        int16_t s;
        std::memcpy(&s, bytes.data() + i, 2);
        speech.push_back(s / 32768.0f);
    }
    const auto path = scratchFile("murmurly-bench-speech.m4a");
    double perSecond = 0;
    for (auto _ : state) {
        std::filesystem::remove(path);
        AacFileEncoder encoder(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600), rate, 1);
        encoder.write(speech.data(), speech.size());
        encoder.finish();
        perSecond = double(std::filesystem::file_size(path)) / (double(speech.size()) / rate);
    }
    state.counters["bytes_per_second"] = perSecond;
    state.counters["speech_seconds"] = double(speech.size()) / rate;
    std::filesystem::remove(path);
    std::filesystem::remove(wav);
}
BENCHMARK(BM_BytesPerSecondOfSpeech)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
