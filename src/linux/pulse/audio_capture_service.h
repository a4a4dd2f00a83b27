#pragma once
// Recording the microphone into a temporary AAC file, with live levels for the pill.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/failure.h"
#include "core/audio_capturing.h"
#include "core/recorded_segment.h"

namespace murmurly {

// Records the default PulseAudio source: one capture stream per recording, fanned out to
// an AAC file ("murmurly-<UUID>.m4a" in $TMPDIR, else /tmp; mono, 44100 Hz), the band
// analyser and the level meter. start() and stop() may be called from any one thread at a
// time; currentLevel() and currentBands() from any thread at any time.
// Each recording file stays locked (flock) while this service exists and the file does;
// a process that ends without deleting its recording (killed) leaves it unlocked.
class AudioCaptureService : public AudioCapturing {
public:
    // One part of a recording cut at a pause (SpeechSegmenter), or its last part.
    using Segment = RecordedSegment;

    AudioCaptureService();
    ~AudioCaptureService() override;  // stops a running recording and deletes its file
    AudioCaptureService(const AudioCaptureService&) = delete;
    AudioCaptureService& operator=(const AudioCaptureService&) = delete;

    // Throws Failure<AudioCaptureError> (alreadyRecording; soundServerUnavailable when no
    // sound server answers; noMicrophone when it has no default source; failedToStart when
    // the stream or the encoder cannot be opened) or std::system_error when the file cannot
    // be created or written.
    void start() override;
    // Returns as soon as the file is complete and closed; the sound server connection is
    // closed afterwards, in the background (the next start() and the destructor wait for
    // that, at most a few seconds).
    // Throws Failure<AudioCaptureError> (notRecording; interrupted when the sound server went
    // away before any sound was written), or std::system_error when nothing could be written
    // (the file is deleted then). A recording cut short after some sound (the sound server
    // went away, the disk filled up) is no error: the file holds what was recorded until
    // then, and cutShortReason() says why it ends early.
    std::filesystem::path stop() override;
    std::string cutShortReason() override;
    float currentLevel() override;
    std::optional<std::vector<float>> currentBands() override;

    // For a process that ends at once, without stopping (the display went away under a
    // library that ends the process): finishes the file of the recording in progress, hands
    // it to keep, and holds every later start() and stop() back for good, so that no other
    // recording file is made or handed out before the process is gone. The part being
    // written is deleted (its sound is in the kept file). Waits for a start()
    // or stop() under way.
    void finishRecordingAtExit(const std::function<void(const std::filesystem::path&)>& keep);

    // The recordings that processes which have ended left in the temporary folder (files
    // named like ours, regular, owned by this user, and locked by no live process, so never
    // one another Murmurly is writing or still uploading): each that holds sound is handed
    // to keep (which takes it away, or leaves it for a later start by returning false);
    // one with no sound yet is deleted, and so is every part of a recording left behind
    // (its sound is in the recording's own file). Gives how many were kept.
    static std::size_t adoptLeftoverRecordings(const std::function<bool(const std::filesystem::path&)>& keep);

    // Each later recording is also written in parts cut at pauses, each its own file, while
    // the whole recording's file is written as always (the whole file is what a retry sends).
    // handler gets each part as soon as its file is complete, in order, on the capture's
    // worker thread (it must return at once: hand the part on); the last part comes before
    // stop() returns, or not at all when the recording failed. An empty handler: no parts
    // (the default). The parts of a recording together hold exactly its audio, each moment in
    // one part, the cuts falling in pauses (or, in speech that never pauses, at its quietest
    // moment), never inside a word.
    void setSegmentHandler(SegmentHandler handler) override;

    // For tests: each later recording waits this long after its file is complete before it
    // closes its sound server connection, as it would behind a slow server.
    void delayTeardownForTesting(std::chrono::milliseconds delay);
    // For tests: whether the last stopped recording still holds its sound server connection.
    bool tearingDownForTesting();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace murmurly
