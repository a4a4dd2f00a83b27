#pragma once
// Recording the microphone into a temporary AAC file, with live levels for the pill.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "core/failure.h"
#include "core/audio_capturing.h"

namespace murmurly {

// Records the default PulseAudio source: one capture stream per recording, fanned out to
// an AAC file ("murmurly-<UUID>.m4a" in $TMPDIR, else /tmp; mono, 44100 Hz), the band
// analyser and the level meter. start() and stop() may be called from any one thread at a
// time; currentLevel() and currentBands() from any thread at any time.
// Each recording file stays locked (flock) while this service exists and the file does;
// a process that ends without deleting its recording (killed) leaves it unlocked.
class AudioCaptureService : public AudioCapturing {
public:
    // Removes the leftover recordings first (removeLeftoverRecordings()).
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
    // Throws Failure<AudioCaptureError> (notRecording), or std::system_error when the file
    // could not be written (it is deleted then). A source that vanished mid-recording is
    // no error: the file holds what was captured.
    std::filesystem::path stop() override;
    float currentLevel() override;
    std::optional<std::vector<float>> currentBands() override;

    // For a process that ends at once, without stopping (the display went away under a
    // library that ends the process): deletes the file of the recording in progress and holds
    // every later start() and stop() back for good, so that no recording file is made or
    // handed out before the process is gone. Waits for a start() or stop() under way.
    void deleteRecordingAtExit();

    // Deletes the recordings that processes which have ended left in the temporary folder:
    // files named like ours, regular, owned by this user, and locked by no live process
    // (so never one another Murmurly is writing or still uploading).
    static void removeLeftoverRecordings();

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
