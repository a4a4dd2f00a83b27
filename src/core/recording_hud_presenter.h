#pragma once
// What the pill shows through a dictation: the recording pill with its level meter while
// recording, the transcribing pill, and a message for two seconds. Main thread only.
#include <memory>
#include <string>

#include "core/level_smoother.h"
#include "core/dictation_state.h"
#include "core/main_queue.h"

namespace murmurly {

class AudioCapturing;
class RecordingHUDControlling;

class RecordingHUDPresenter : public std::enable_shared_from_this<RecordingHUDPresenter> {
public:
    static std::shared_ptr<RecordingHUDPresenter> create(std::shared_ptr<RecordingHUDControlling> hud,
                                                         std::shared_ptr<AudioCapturing> audioCapture,
                                                         std::shared_ptr<MainQueue> mainQueue);
    // Cancels the meter's poll and the message's timer.
    ~RecordingHUDPresenter();

    // The dictation went from one state to another; only their kinds count. Entering
    // recording shows the pill at rest and polls the capture's bands (or its level) every
    // 33 ms until recording ends; transcribing shows its pill; any other state hides the
    // pill when it showed recording or transcribing, and leaves a message alone.
    void stateChanged(DictationState::Kind from, DictationState::Kind to);

    // Shows text in the pill for two seconds: hidden then, or the recording or transcribing
    // pill again when a dictation is in one of those by then; a new message or a recording
    // replaces it.
    void showMessage(const std::string& text);

    // The recording is locked on (a double tap): its pill shows a padlock instead of the
    // microphone until the recording ends.
    void showLocked();

    // The words of the dictation received so far (it is sent in parts): shown beside the
    // meter while recording, and in place of "Transcribing", until the next recording.
    void showTextSoFar(const std::string& text);

    // Ends the poll and the message's timer and hides the pill, for good.
    void stop();

private:
    struct MeterTask;

    RecordingHUDPresenter(std::shared_ptr<RecordingHUDControlling> hud, std::shared_ptr<AudioCapturing> audioCapture,
                          std::shared_ptr<MainQueue> mainQueue);
    void startRecording();
    void showTranscribing();
    void cancelMessageTimer();
    void startMeterPolling();
    void stopMeterPolling();
    static void poll(const std::weak_ptr<RecordingHUDPresenter>& weak, const std::shared_ptr<MeterTask>& task);
    void meterRound();

    std::shared_ptr<RecordingHUDControlling> hud_;
    std::shared_ptr<AudioCapturing> audioCapture_;
    std::shared_ptr<MainQueue> mainQueue_;
    // The dictation's state as last reported.
    DictationState::Kind state_ = DictationState::Kind::idle;
    bool locked_ = false;  // the recording now running is locked on
    std::string words_;    // the words so far of the dictation shown
    bool messageShown_ = false;
    std::shared_ptr<MeterTask> meterTask_;
    std::shared_ptr<MainQueue::Timer> messageTimer_;
    LevelSmoother smoother_;
};

}  // namespace murmurly
