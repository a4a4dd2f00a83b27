// Where a recording in progress is cut into parts, on synthetic signals: speech-like bursts
// (noise shaped into syllables), pauses of several lengths and depths, dips inside a word.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/speech_segmenter.h"

namespace murmurly {
namespace {

struct Part {
    enum Kind { speech, pause, dip } kind;
    double seconds;
    double level = -20;  // dBFS: the speech's syllable peaks, or the pause's noise
};

struct Signal {
    std::vector<float> samples;
    std::vector<std::pair<double, double>> pauses;  // [from, to) seconds of every pause part
};

// Speech: white noise whose loudness swings with four syllables a second between full and
// a third; a pause: steady noise at its level (digital silence below -100); a dip: a short
// drop inside a word to -60 dBFS, as a stop consonant or a breath would make.
Signal make(const std::vector<Part>& parts, double rate) {
    Signal s;
    std::uint32_t seed = 12345;
    const auto noise = [&] {
        seed = seed * 1664525u + 1013904223u;
        return (static_cast<double>(seed >> 8) / 16777216.0) * 2.0 - 1.0;  // mean-square 1/3
    };
    const auto amplitude = [](double db) { return std::sqrt(3.0) * std::pow(10.0, db / 20.0); };
    double t = 0;
    for (const Part& p : parts) {
        const auto frames = static_cast<std::size_t>(std::llround(p.seconds * rate));
        if (p.kind == Part::pause) s.pauses.emplace_back(t, t + p.seconds);
        for (std::size_t i = 0; i < frames; ++i) {
            const double time = static_cast<double>(s.samples.size()) / rate;
            double a = 0;
            if (p.kind == Part::speech)
                a = amplitude(p.level) * (0.33 + 0.67 * std::abs(std::sin(M_PI * 4.0 * time)));
            else if (p.kind == Part::dip)
                a = amplitude(-60);
            else if (p.level > -100)
                a = amplitude(p.level);
            s.samples.push_back(static_cast<float>(a * noise()));
        }
        t += p.seconds;
    }
    return s;
}

// Every cut, feeding the signal as interleaved stereo (the first channel the signal, the
// second loud noise that must be ignored) in blocks of blockFrames.
std::vector<SegmentCut> cutsOf(const Signal& s, double rate, std::size_t blockFrames, SpeechSegmenter& segmenter) {
    std::vector<float> stereo;
    for (float x : s.samples) {
        stereo.push_back(x);
        stereo.push_back(0.5f);
    }
    std::vector<SegmentCut> cuts;
    for (std::size_t at = 0; at < s.samples.size(); at += blockFrames) {
        const std::size_t n = std::min(blockFrames, s.samples.size() - at);
        for (const SegmentCut& c : segmenter.feed(AudioBlock{stereo.data() + 2 * at, n, 2, rate})) cuts.push_back(c);
    }
    return cuts;
}

bool inAPause(const Signal& s, double seconds) {
    for (const auto& [from, to] : s.pauses)
        if (seconds > from && seconds < to) return true;
    return false;
}

using P = Part;

TEST(SpeechSegmenter, CutsInPausesAfterEnoughSpeechAndNowhereElse) {
    struct Case {
        const char* name;
        std::vector<Part> parts;
        int cuts;  // each in a pause of the signal
    };
    const Case cases[] = {
        {"a pause after 6 s of speech", {{P::speech, 6}, {P::pause, 0.6, -110}, {P::speech, 3}}, 1},
        {"the speech before the first pause is too short: the second one",
         {{P::speech, 4}, {P::pause, 0.6, -110}, {P::speech, 4}, {P::pause, 0.8, -110}, {P::speech, 2}}, 1},
        {"a pause of 0.3 s is no pause", {{P::speech, 6}, {P::pause, 0.3, -110}, {P::speech, 6}}, 0},
        {"a long pause gives one cut", {{P::speech, 6}, {P::pause, 4, -110}, {P::speech, 2}}, 1},
        {"two pauses each after 5 s or more",
         {{P::speech, 5.5}, {P::pause, 0.5, -110}, {P::speech, 6}, {P::pause, 0.5, -110}, {P::speech, 1}}, 2},
        {"breath-length dips inside words",
         {{P::speech, 3}, {P::dip, 0.15}, {P::speech, 3}, {P::dip, 0.2}, {P::speech, 3}, {P::dip, 0.12}, {P::speech, 2}},
         0},
        {"silence before the speech is not speech", {{P::pause, 8, -110}, {P::speech, 3}, {P::pause, 1, -110}, {P::speech, 1}}, 0},
        {"silence only", {{P::pause, 30, -110}}, 0},
        {"a pause in background noise 14 dB below the speech",
         {{P::pause, 1, -34}, {P::speech, 6}, {P::pause, 0.7, -34}, {P::speech, 3}}, 1},
        {"a quiet speaker", {{P::speech, 6, -45}, {P::pause, 0.6, -90}, {P::speech, 3, -45}}, 1},
        {"noise only 8 dB below the speech is no pause", {{P::speech, 6}, {P::pause, 0.8, -28}, {P::speech, 3}}, 0},
    };
    for (const Case& c : cases) {
        for (double rate : {48000.0, 44100.0, 16000.0}) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(static_cast<int>(rate)) + " Hz");
            const Signal s = make(c.parts, rate);
            SpeechSegmenter segmenter(rate);
            const auto cuts = cutsOf(s, rate, 1024, segmenter);
            ASSERT_EQ(static_cast<int>(cuts.size()), c.cuts);
            for (const SegmentCut& cut : cuts) {
                EXPECT_EQ(cut.reason, SegmentCut::Reason::pause);
                EXPECT_TRUE(inAPause(s, cut.seconds)) << "cut at " << cut.seconds << " s";
                EXPECT_NEAR(cut.seconds, static_cast<double>(cut.frame) / rate, 1e-9);
            }
            EXPECT_EQ(segmenter.framesFed(), s.samples.size());
        }
    }
}

TEST(SpeechSegmenter, FiveSecondsOfSpeechIsEnoughAndALittleLessIsNot) {
    for (const auto& [speech, cuts] : {std::pair{5.0, 1}, std::pair{4.95, 0}}) {
        SCOPED_TRACE(speech);
        const double rate = 48000;
        const Signal s = make({{P::speech, speech}, {P::pause, 0.5, -110}, {P::speech, 2}}, rate);
        SpeechSegmenter segmenter(rate);
        const auto found = cutsOf(s, rate, 480, segmenter);  // blocks end exactly where the pause starts
        ASSERT_EQ(static_cast<int>(found.size()), cuts);
        if (cuts) {
            EXPECT_TRUE(inAPause(s, found[0].seconds));
        }
    }
}

TEST(SpeechSegmenter, BlocksOfAnySizeGiveTheSameCuts) {
    const double rate = 44100;
    const Signal s = make({{P::speech, 6}, {P::pause, 0.6, -110}, {P::speech, 7}, {P::pause, 0.45, -110}, {P::speech, 1}}, rate);
    SpeechSegmenter reference(rate);
    const auto expected = cutsOf(s, rate, 1024, reference);
    ASSERT_EQ(expected.size(), 2u);
    for (std::size_t block : {1u, 441u, 777u, 100000u}) {
        SCOPED_TRACE(block);
        SpeechSegmenter segmenter(rate);
        EXPECT_EQ(cutsOf(s, rate, block, segmenter), expected);
    }
}

TEST(SpeechSegmenter, SpeechWithoutAPauseIsCutAtTheQuietestMomentOfTheLastSeconds) {
    const double rate = 48000;
    // 40 s without a pause; at 23.4 s a 60 ms moment 12 dB quieter than the speech's
    // quietest syllable troughs: too short for a pause, the place for a forced cut.
    Signal s = make({{P::speech, 40}}, rate);
    for (std::size_t i = static_cast<std::size_t>(23.4 * rate); i < static_cast<std::size_t>(23.46 * rate); ++i)
        s.samples[i] *= 0.08f;
    SpeechSegmenter segmenter(rate);
    const auto cuts = cutsOf(s, rate, 1024, segmenter);
    ASSERT_EQ(cuts.size(), 1u);  // the next 25 s have not passed by the end
    EXPECT_EQ(cuts[0].reason, SegmentCut::Reason::longSpeech);
    EXPECT_GE(cuts[0].seconds, 23.4);
    EXPECT_LE(cuts[0].seconds, 23.46);
    EXPECT_GT(segmenter.speechSinceLastCut(), 15.0);
}

TEST(SpeechSegmenter, NoCutFallsBeforeWhatWasAlreadySettled) {
    // What comes before settledFrames() is written into the part in progress at once; a
    // later cut before it would put audio into two parts.
    const double rate = 16000;
    const std::vector<std::vector<Part>> signals = {
        {{P::speech, 6}, {P::pause, 0.6, -110}, {P::speech, 6}, {P::pause, 2, -110}, {P::speech, 1}},
        {{P::speech, 40}},
        {{P::pause, 2, -110}, {P::speech, 24.9}, {P::pause, 0.5, -110}, {P::speech, 30}},
    };
    for (const auto& parts : signals) {
        const Signal s = make(parts, rate);
        SpeechSegmenter segmenter(rate);
        std::uint64_t settled = 0, mostBehind = 0;
        int cuts = 0;
        for (std::size_t at = 0; at < s.samples.size(); at += 160) {
            const std::size_t n = std::min<std::size_t>(160, s.samples.size() - at);
            for (const SegmentCut& cut : segmenter.feed(AudioBlock{s.samples.data() + at, n, 1, rate})) {
                EXPECT_GE(cut.frame, settled) << "cut at " << cut.seconds << " s";
                ++cuts;
            }
            EXPECT_GE(segmenter.settledFrames(), settled);
            settled = segmenter.settledFrames();
            EXPECT_LE(settled, segmenter.framesFed());
            mostBehind = std::max(mostBehind, segmenter.framesFed() - settled);
        }
        EXPECT_GT(cuts, 0);
        // Never held back longer than the look-back of a forced cut.
        EXPECT_LE(mostBehind, static_cast<std::uint64_t>(3.0 * rate) + 160);
    }
}

TEST(SpeechSegmenter, TellsWhetherThePartSinceTheLastCutHoldsSpeech) {
    const double rate = 16000;
    // Speech, a pause that gives a cut, then silence to the end: the last part is silence.
    const Signal s = make({{P::speech, 6}, {P::pause, 3, -110}}, rate);
    SpeechSegmenter segmenter(rate);
    ASSERT_EQ(cutsOf(s, rate, 1024, segmenter).size(), 1u);
    EXPECT_EQ(segmenter.speechSinceLastCut(), 0.0);

    SpeechSegmenter speaking(rate);
    cutsOf(make({{P::speech, 2}}, rate), rate, 1024, speaking);
    EXPECT_NEAR(speaking.speechSinceLastCut(), 2.0, 0.5);
}

}  // namespace
}  // namespace murmurly
