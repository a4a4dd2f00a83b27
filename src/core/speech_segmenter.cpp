#include "core/speech_segmenter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace murmurly {
namespace {

// Levels are measured over 10 ms.
constexpr double windowSeconds = 0.01;
// Below this a moment is silence whatever the speech level (dBFS).
constexpr double silenceLevel = -70.0;
// The noise floor is the quietest moment of the last few seconds...
constexpr double noiseSpan = 3.0;
// ...and counts as pause up to this far above it, but never within this far of the speech
// level (a speaker who never drops low would otherwise have pauses inside words).
constexpr double aboveNoise = 6.0;
constexpr double belowSpeech = 10.0;
// The speech level rises with louder moments at once (this share per 10 ms) and sinks by
// this much per second.
constexpr double speechAttack = 0.3;
constexpr double speechDecayPerSecond = 1.0;
// The quietest moment of a forced cut: this many 10 ms windows averaged.
constexpr std::size_t quietestWindows = 5;

double decibels(double meanSquare) { return 10.0 * std::log10(std::max(meanSquare, 1e-12)); }

}  // namespace

SpeechSegmenter::SpeechSegmenter(double sampleRate, SpeechSegmenterOptions options)
    : sampleRate_(sampleRate > 0 ? sampleRate : 44100.0),
      options_(options),
      windowFrames_(std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(sampleRate_ * windowSeconds)))),
      speechLevel_(-100.0),
      noiseFloor_(silenceLevel) {}

std::uint64_t SpeechSegmenter::framesOf(double seconds) const {
    return static_cast<std::uint64_t>(std::llround(std::max(seconds, 0.0) * sampleRate_));
}

double SpeechSegmenter::speechSinceLastCut() const {
    return static_cast<double>(speechWindows_ * windowFrames_) / sampleRate_;
}

std::uint64_t SpeechSegmenter::settledFrames() const {
    // A pause's cut falls half the shortest pause after its start: the pause going on, or
    // one yet to start.
    std::uint64_t settled = quietSince_ ? *quietSince_ + framesOf(options_.minimumPause / 2) : framesFed_;
    // A forced cut looks back at most the span from when it is made, which is no earlier
    // than the longest speech after the part's first sound.
    const std::uint64_t span = framesOf(options_.forcedCutSpan);
    std::uint64_t forced = framesFed_ > span ? framesFed_ - span : 0;
    if (firstSpeech_) forced = std::max(forced, *firstSpeech_ + framesOf(options_.maximumSpeech) - std::min(span, framesOf(options_.maximumSpeech)));
    else forced = framesFed_;
    settled = std::min({settled, forced, framesFed_});
    return std::max(settled, segmentStart_);
}

std::vector<SegmentCut> SpeechSegmenter::feed(const AudioBlock& block) {
    std::vector<SegmentCut> cuts;
    for (std::size_t i = 0; i < block.frameLength; ++i) {
        // A block without data is time the source lost: silence, so positions stay true.
        const double sample = block.firstChannel ? block.firstChannel[i * block.stride] : 0.0;
        sumOfSquares_ += sample * sample;
        ++framesFed_;
        if (++windowFilled_ < windowFrames_) continue;
        const Window window{framesFed_ - windowFrames_, decibels(sumOfSquares_ / static_cast<double>(windowFrames_))};
        sumOfSquares_ = 0;
        windowFilled_ = 0;

        // The noise floor over the last seconds, this moment included.
        recent_.push_back(window);
        const std::uint64_t kept = framesOf(std::max(noiseSpan, options_.forcedCutSpan));
        while (!recent_.empty() && recent_.front().start + kept < framesFed_) recent_.pop_front();
        const std::uint64_t noiseFrom = framesFed_ > framesOf(noiseSpan) ? framesFed_ - framesOf(noiseSpan) : 0;
        noiseFloor_ = std::numeric_limits<double>::infinity();
        for (const Window& w : recent_)
            if (w.start >= noiseFrom) noiseFloor_ = std::min(noiseFloor_, w.level);

        const double pauseBelow = std::max({silenceLevel, speechLevel_ - options_.pauseDepth,
                                            std::min(noiseFloor_ + aboveNoise, speechLevel_ - belowSpeech)});
        const bool quiet = window.level < pauseBelow;
        if (window.level > speechLevel_)
            speechLevel_ += speechAttack * (window.level - speechLevel_);
        else
            speechLevel_ -= speechDecayPerSecond * windowSeconds;

        if (auto cut = decide(window, quiet)) cuts.push_back(*cut);
    }
    return cuts;
}

std::optional<SegmentCut> SpeechSegmenter::decide(const Window& window, bool quiet) {
    const std::uint64_t end = window.start + windowFrames_;
    if (!quiet) {
        if (!firstSpeech_) firstSpeech_ = window.start;
        ++speechWindows_;
        quietSince_.reset();
    } else if (!quietSince_) {
        quietSince_ = window.start;
    }

    // A pause long enough, after enough speech: cut in it, half the shortest pause in.
    if (quietSince_ && firstSpeech_ && *quietSince_ > *firstSpeech_ &&
        end - *quietSince_ >= framesOf(options_.minimumPause) &&
        *quietSince_ - *firstSpeech_ >= framesOf(options_.minimumSpeech))
        return cutAt(*quietSince_ + framesOf(options_.minimumPause / 2), SegmentCut::Reason::pause);

    // Speech too long without a pause: the quietest moment of the last seconds.
    if (firstSpeech_ && end - *firstSpeech_ >= framesOf(options_.maximumSpeech)) {
        const std::uint64_t spanFrames = framesOf(options_.forcedCutSpan);
        const std::uint64_t from = std::max({segmentStart_ + 1, *firstSpeech_ + 1, end > spanFrames ? end - spanFrames : 0});
        std::vector<const Window*> span;
        for (const Window& w : recent_)
            if (w.start >= from) span.push_back(&w);
        std::uint64_t at = window.start;
        double quietest = std::numeric_limits<double>::infinity();
        for (std::size_t i = 0; i + quietestWindows <= span.size(); ++i) {
            double sum = 0;
            for (std::size_t k = 0; k < quietestWindows; ++k) sum += span[i + k]->level;
            if (sum < quietest) {
                quietest = sum;
                at = span[i + quietestWindows / 2]->start;
            }
        }
        return cutAt(at, SegmentCut::Reason::longSpeech);
    }
    return std::nullopt;
}

SegmentCut SpeechSegmenter::cutAt(std::uint64_t frame, SegmentCut::Reason reason) {
    segmentStart_ = frame;
    // After a pause the next part starts with its next sound; after a forced cut it is in
    // the middle of speech, which the moments already seen after the cut tell.
    firstSpeech_.reset();
    speechWindows_ = 0;
    if (reason == SegmentCut::Reason::longSpeech) {
        firstSpeech_ = frame;
        const double pauseBelow = speechLevel_ - options_.pauseDepth;
        for (const Window& w : recent_)
            if (w.start >= frame && w.level >= pauseBelow) ++speechWindows_;
    }
    return SegmentCut{frame, static_cast<double>(frame) / sampleRate_, reason};
}

}  // namespace murmurly
