#pragma once
// Where to cut a recording that is still going into parts that can be transcribed on their
// own: in a pause, once enough speech came before it, or at the quietest moment of the last
// seconds when the speaker never pauses. Fed the capture's blocks as they come (any rate;
// only the first channel is read); knows nothing of files or requests.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "core/fft_band_analyzer.h"

namespace murmurly {

struct SegmentCut {
    enum class Reason {
        pause,       // in a pause after enough speech
        longSpeech,  // no pause came in time: the quietest moment of the last seconds
    };
    // Frames of input since the recording began: the part before the cut ends before this
    // frame, the next one starts with it.
    std::uint64_t frame = 0;
    double seconds = 0;
    Reason reason = Reason::pause;

    bool operator==(const SegmentCut&) const = default;
};

struct SpeechSegmenterOptions {
    // A pause: at least this long, every 10 ms of it well below the speech level.
    double minimumPause = 0.4;
    // How far below the running speech level a moment must be to count as pause (dB).
    double pauseDepth = 18.0;
    // Cut in a pause only when this much speech (from its first sound since the last cut,
    // short gaps included) comes before the pause.
    double minimumSpeech = 5.0;
    // Speech this long without a pause is cut anyway, at the quietest 50 ms of the last
    // forcedCutSpan seconds.
    double maximumSpeech = 25.0;
    double forcedCutSpan = 3.0;
};

class SpeechSegmenter {
public:
    explicit SpeechSegmenter(double sampleRate, SpeechSegmenterOptions options = {});

    // Takes the next block, at the segmenter's rate (the block's own is not read); a block
    // without data counts as silence of its length. Returns the cuts it settled, in order.
    std::vector<SegmentCut> feed(const AudioBlock& block);

    // Frames taken so far.
    std::uint64_t framesFed() const { return framesFed_; }
    // No cut made later falls before this frame: what comes before it belongs to the part
    // in progress for good, and can be written into it already.
    std::uint64_t settledFrames() const;
    // Seconds of sound (10 ms steps above the pause level) since the last cut, or since
    // the start: a part without any is silence, not worth sending.
    double speechSinceLastCut() const;

private:
    struct Window {
        std::uint64_t start;  // first frame
        double level;         // dBFS
    };
    void analyse(double meanSquare);
    std::optional<SegmentCut> decide(const Window& window, bool quiet);
    SegmentCut cutAt(std::uint64_t frame, SegmentCut::Reason reason);
    std::uint64_t framesOf(double seconds) const;

    double sampleRate_;
    SpeechSegmenterOptions options_;
    std::size_t windowFrames_;

    std::uint64_t framesFed_ = 0;
    // The 10 ms window being filled.
    double sumOfSquares_ = 0;
    std::size_t windowFilled_ = 0;

    // Running levels (dBFS): the speech level follows loud moments quickly and sinks
    // slowly; the noise floor follows quiet moments down at once and rises slowly.
    double speechLevel_;
    double noiseFloor_;

    // The part since the last cut.
    std::uint64_t segmentStart_ = 0;
    std::optional<std::uint64_t> firstSpeech_;  // its first sound
    std::uint64_t speechWindows_ = 0;
    // The run of pause windows going on.
    std::optional<std::uint64_t> quietSince_;
    // The last forcedCutSpan seconds of windows, oldest first.
    std::deque<Window> recent_;
};

}  // namespace murmurly
