/*
 * Checks the analyser's window, spectrum, band levels and adaptive state against values worked out
 * independently. Small generators build noise and tones, and a direct DFT in double precision
 * supplies the spectrum that the analyser's own result is compared with. An analyser carries a
 * floor and a ceiling per band from one block to the next, so a level depends on the blocks before
 * it. Tests therefore start from a fresh analyser wherever they need the initial -82 and -52 dB,
 * and feed one instance repeatedly where the drift itself is under test.
 */
#include "core/fft_band_analyzer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <set>
#include <thread>

namespace murmurly {
namespace {

constexpr int N = 1024;
constexpr double pi = std::numbers::pi;

// The caller owns the result, and its adaptive state has seen no block yet. Sharing one between
// cases would let earlier input shift later levels.
std::unique_ptr<FFTBandAnalyzer> makeAnalyzer() {
    auto analyzer = FFTBandAnalyzer::create(N);
    EXPECT_TRUE(analyzer);
    return analyzer;
}

// The expected spectrum straight from the definitions: the periodic Hann window over the
// first min(N, frames) samples of channel 0, zero-padded, and M[k] = 4 |X[k]|^2, M[0] = 0.
std::vector<double> referenceSpectrum(const std::vector<float>& interleaved, size_t channels) {
    const size_t frames = interleaved.size() / channels;
    std::vector<double> s(N, 0.0);
    // The bound keeps short blocks from being read past their end; the samples beyond them stay
    // zero. The stride of channels picks channel 0 out of the interleaved data.
    for (size_t i = 0; i < std::min<size_t>(N, frames); ++i)
        s[i] = interleaved[i * channels] * 0.5 * (1 - std::cos(2 * pi * double(i) / N));
    std::vector<double> m(N / 2, 0.0);
    for (int k = 1; k < N / 2; ++k) {
        std::complex<double> x = 0;
        // The product starts with a double, so k * n is never formed as an integer and the
        // division by N keeps its fraction.
        for (int n = 0; n < N; ++n) x += s[size_t(n)] * std::polar(1.0, -2 * pi * k * n / N);
        m[size_t(k)] = 4 * std::norm(x);
    }
    return m;
}

// A fixed seed gives the same samples on every call, so two analysers can be fed identical input.
std::vector<float> noise(size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> sample(-1, 1);
    std::vector<float> v(count);
    for (auto& x : v) x = sample(random);
    return v;
}

std::vector<float> tone(double hz, double amplitude, double rate, size_t frames) {
    std::vector<float> v(frames);
    for (size_t i = 0; i < frames; ++i) v[i] = float(amplitude * std::sin(2 * pi * hz * double(i) / rate));
    return v;
}

TEST(FFTBandAnalyzer, acceptsOnlyPositivePowersOfTwo) {
    for (int size : {0, -1, -1024, 1000, 1023, 3}) EXPECT_FALSE(FFTBandAnalyzer::create(size)) << size;
    auto analyzer = makeAnalyzer();
    EXPECT_EQ(analyzer->fftSize(), 1024);
    EXPECT_EQ(analyzer->log2n(), 10u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(analyzer->adaptiveFloors()[size_t(i)], -82.0f);
        EXPECT_EQ(analyzer->adaptiveCeilings()[size_t(i)], -52.0f);
    }
    EXPECT_EQ(FFTBandAnalyzer::create(256)->log2n(), 8u);
}

TEST(FFTBandAnalyzer, windowIsThePeriodicHannWindow) {
    auto analyzer = makeAnalyzer();
    const auto& w = analyzer->window();
    ASSERT_EQ(w.size(), size_t(N));
    EXPECT_EQ(w[0], 0.0f);
    EXPECT_FLOAT_EQ(w[N / 2], 1.0f);
    // Starts at 1 because w[0] has no partner: n = 0 would ask for w[N], one past the end.
    for (int n = 1; n < N; ++n) EXPECT_FLOAT_EQ(w[size_t(n)], w[size_t(N - n)]) << n;  // periodic, not symmetric-N
    EXPECT_NEAR(w[N / 4], 0.5f, 1e-6);
}

// Blocks of every shape the capture path can deliver, against the plain DFT.
TEST(FFTBandAnalyzer, spectrumMatchesAPlainDFT) {
    struct Case {
        const char* name;
        size_t frames;
        size_t channels;
    };
    // In the one-sample case the window is 0 at index 0, so the whole expected spectrum is zero,
    // whatever the sample.
    for (const Case& c : {Case{"exact", 1024, 1}, Case{"long, cut", 4800, 1}, Case{"short, padded", 512, 1},
                          Case{"odd length", 777, 1}, Case{"stereo, first channel", 1024, 2},
                          Case{"one sample", 1, 1}}) {
        auto analyzer = makeAnalyzer();
        const auto samples = noise(c.frames * c.channels, 7);
        analyzer->bandLevels({samples.data(), c.frames, c.channels, 48000});
        const auto expected = referenceSpectrum(samples, c.channels);
        const auto& got = analyzer->lastSpectrum();
        ASSERT_EQ(got.size(), size_t(N / 2));
        EXPECT_EQ(got[0], 0.0f) << c.name;
        const double scale = *std::max_element(expected.begin(), expected.end());
        // Rounding error in a float transform follows the largest bin, so the tolerance does too.
        // The 1e-9 keeps it above zero when the spectrum is all zeros.
        for (size_t k = 1; k < got.size(); ++k)
            ASSERT_NEAR(got[k], expected[k], 1e-5 * scale + 1e-9) << c.name << " bin " << k;
    }
}

TEST(FFTBandAnalyzer, stereoBlockIsAnalysedOnItsFirstChannelOnly) {
    const auto left = noise(N, 1);
    std::vector<float> stereo(2 * N);
    for (size_t i = 0; i < size_t(N); ++i) {
        stereo[2 * i] = left[i];
        stereo[2 * i + 1] = 0.9f;  // a loud DC offset that would show in the low bins
    }
    auto mono = makeAnalyzer();
    auto twoChannels = makeAnalyzer();
    // Exact equality is meant: the same samples on two fresh analysers must go through the same
    // arithmetic.
    EXPECT_EQ(mono->bandLevels({left.data(), N, 1, 44100}), twoChannels->bandLevels({stereo.data(), N, 2, 44100}));
    EXPECT_EQ(mono->lastSpectrum(), twoChannels->lastSpectrum());
}

TEST(FFTBandAnalyzer, normalisationFollowsTheWorkedValues) {
    struct Case {
        float decibels, floor, ceiling, level;
    };
    // From the initial state (floor -82, ceiling -52).
    for (const Case& c : {Case{-40, -81.664f, -51.28f, 0.92f}, Case{-70, -81.904f, -52.14856f, 0.19814f},
                          Case{-79, -81.976f, -52.14964f, 0.0f}, Case{-82, -82.0f, -52.15f, 0.0f},
                          Case{-200, -100.88f, -52.4332f, 0.0f}}) {
        auto analyzer = makeAnalyzer();
        const float level = analyzer->normalizeBandDecibels(c.decibels, 3);
        EXPECT_NEAR(analyzer->adaptiveFloors()[3], c.floor, 2e-3) << c.decibels;
        EXPECT_NEAR(analyzer->adaptiveCeilings()[3], c.ceiling, 2e-3) << c.decibels;
        EXPECT_NEAR(level, c.level, 1e-3) << c.decibels;
        // Each band adapts by itself: feeding band 3 must not move the others.
        for (size_t other : {0u, 1u, 2u, 4u}) EXPECT_EQ(analyzer->adaptiveFloors()[other], -82.0f);
    }
}

// Which bins each band reads: light one bin at a time on a fresh analyser and see which
// bands move.
std::vector<std::pair<long, long>> bandBins(float sampleRate) {
    std::vector<std::pair<long, long>> ranges(5, {-1, -1});
    for (long k = 1; k < N / 2; ++k) {
        auto analyzer = makeAnalyzer();
        std::vector<float> spectrum(N / 2, 0.0f);
        // Large enough to survive averaging over the widest band: 1e6 / 36 bins / N / N * 2 is
        // about -13 dB, far above the initial ceiling.
        spectrum[size_t(k)] = 1e6f;
        const auto levels = analyzer->computeBandLevels(spectrum, sampleRate);
        for (size_t band = 0; band < 5; ++band) {
            if (levels[band] <= 0) continue;
            if (ranges[band].first < 0) ranges[band].first = k;
            ranges[band].second = k;
        }
    }
    return ranges;
}

TEST(FFTBandAnalyzer, readsTheBinsOfTheBandTableAtTheCommonRates) {
    using R = std::vector<std::pair<long, long>>;
    // Neighbouring bands overlap: bins 4 and 5 count for both band 0 and band 1 here. At 44.1 kHz
    // a bin is 43.07 Hz wide instead of 46.875, so the same frequencies fall on higher bins.
    EXPECT_EQ(bandBins(48000), (R{{1, 5}, {4, 10}, {9, 20}, {19, 39}, {38, 73}}));
    EXPECT_EQ(bandBins(44100), (R{{2, 6}, {5, 11}, {10, 21}, {20, 42}, {41, 79}}));
}

TEST(FFTBandAnalyzer, unusableBlocksGiveZerosAndLeaveTheStateAlone) {
    const auto samples = noise(N, 3);
    // NaN needs its own case because each ordered comparison with it is false, so a plain "rate <=
    // 0" test would let it through.
    for (const AudioBlock& block : {AudioBlock{nullptr, N, 1, 48000}, AudioBlock{samples.data(), N, 1, 0},
                                    AudioBlock{samples.data(), N, 1, -44100}, AudioBlock{samples.data(), 0, 1, 48000},
                                    AudioBlock{samples.data(), N, 1, std::nan("")}}) {
        auto analyzer = makeAnalyzer();
        EXPECT_EQ(analyzer->bandLevels(block), std::vector<float>(5, 0.0f));
        for (size_t i = 0; i < 5; ++i) {
            EXPECT_EQ(analyzer->adaptiveFloors()[i], -82.0f);
            EXPECT_EQ(analyzer->adaptiveCeilings()[i], -52.0f);
        }
    }
}

TEST(FFTBandAnalyzer, aVeryLowRateLeavesEveryBandEmpty) {
    auto analyzer = makeAnalyzer();
    const auto samples = noise(N, 4);
    // At 100 Hz the top bin, 511, lies just under 50 Hz. An empty band must skip normalisation
    // altogether, or its floor would move.
    EXPECT_EQ(analyzer->bandLevels({samples.data(), N, 1, 100}), std::vector<float>(5, 0.0f));
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(analyzer->adaptiveFloors()[i], -82.0f);
        EXPECT_EQ(analyzer->adaptiveCeilings()[i], -52.0f);
    }
}

TEST(FFTBandAnalyzer, silenceDrivesTheFloorsDownAndGivesZeros) {
    auto analyzer = makeAnalyzer();
    const std::vector<float> silence(N, 0.0f);
    analyzer->bandLevels({silence.data(), N, 1, 48000});
    for (size_t i = 0; i < 5; ++i) {
        // Silence reads as -120 dB plus the band's offset. With band 2's offset of 1.2 that is
        // -118.8, so the first block takes the floor from -82 to -87.888.
        const float bottom = -120.0f + FFTBandAnalyzer::bandOffsets[i];
        EXPECT_NEAR(analyzer->adaptiveFloors()[i], -82.0f + 0.16f * (bottom + 82.0f), 1e-3) << i;
    }
    // After 600 blocks 0.985^600, about 0.0001, of the ceiling's distance is left, which fits the
    // 1e-2 tolerance below. The floor settles much sooner.
    for (int block = 0; block < 600; ++block)  // the ceiling falls by only 1.5 % a block
        EXPECT_EQ(analyzer->bandLevels({silence.data(), N, 1, 48000}), std::vector<float>(5, 0.0f));
    for (size_t i = 0; i < 5; ++i) {
        const float bottom = -120.0f + FFTBandAnalyzer::bandOffsets[i];
        EXPECT_NEAR(analyzer->adaptiveFloors()[i], bottom, 1e-3) << i;
        EXPECT_NEAR(analyzer->adaptiveCeilings()[i], bottom + 20.0f, 1e-2) << i;
    }
}

// A tone held in band 2: 0.92 at once (never more); then the floor creeps up by 0.8 % of
// the distance per block until the gate reaches the tone and the band falls to 0.
TEST(FFTBandAnalyzer, aHeldToneIsCappedThenFadesAsTheFloorCatchesUp) {
    const double rate = 48000;
    // The frequency falls between two bins, so the energy spreads over neighbours, still well
    // inside the band.
    const auto block = tone(46.0 * rate / N / 3.0, 0.05, rate, N);  // 718.75 Hz, bin 15.3
    // The band's level in dB from the reference spectrum (band 2 = bins 9...20 at 48 kHz).
    const auto m = referenceSpectrum(block, 1);
    double mean = 0;
    for (int k = 9; k <= 20; ++k) mean += m[size_t(k)];
    mean /= 12;
    // Mean power scaled by 2 / N^2, in dB, plus the offset of band 2.
    const double d = 10 * std::log10(mean / N / N * 2) + 1.2;
    // The tone must lie clearly above the initial ceiling of -52, or the first block would not
    // reach the cap.
    ASSERT_GT(d, -45);

    auto analyzer = makeAnalyzer();
    EXPECT_EQ(analyzer->bandLevels({block.data(), N, 1, rate})[2], 0.92f);
    float previousFloor = analyzer->adaptiveFloors()[2];
    int blocks = 1;
    // The gap between floor and tone shrinks by 0.8 % a block. From 37 dB, the least the assertion
    // above allows, to 4.2 dB takes about 270 blocks; 2000 only stops a fade that never ends.
    for (; blocks < 2000; ++blocks) {
        const float level = analyzer->bandLevels({block.data(), N, 1, rate})[2];
        const float floor = analyzer->adaptiveFloors()[2];
        EXPECT_NEAR(floor - previousFloor, 0.008 * (d - previousFloor), 1e-3) << blocks;
        EXPECT_LE(level, 0.92f);
        previousFloor = floor;
        if (level == 0.0f) break;
    }
    EXPECT_LT(blocks, 2000);
    // Near the gate a step is about 0.008 * 4.2 = 0.034 dB, so the floor can overshoot by no more
    // than that, within the 0.1 allowed.
    EXPECT_NEAR(previousFloor + 4.2, d, 0.1);  // fell silent where the gate met the tone
}

TEST(FFTBandAnalyzer, analysersCanBeCreatedOnSeveralThreadsAtOnce) {
    const auto samples = noise(N, 9);
    const auto expected = makeAnalyzer()->bandLevels({samples.data(), N, 1, 44100});
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // Alternating sizes makes the threads set up different transforms side by side. Only
            // the 1024 runs are compared, since the expected levels were made at that size.
            for (int i = 0; i < 50; ++i) {
                auto analyzer = FFTBandAnalyzer::create(i % 2 ? 1024 : 2048);
                if (!analyzer) {
                    ++mismatches;
                    continue;
                }
                if (i % 2 && analyzer->bandLevels({samples.data(), N, 1, 44100}) != expected) ++mismatches;
            }
        });
    // The threads use the samples, the expected levels and the counter by reference, so they must
    // end before the count is read and those locals go away.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace murmurly
