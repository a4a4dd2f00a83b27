#include "core/recording_hud_presenter.h"

#include <chrono>
#include <utility>

#include "core/recording_hud_model.h"
#include "core/recording_hud_controlling.h"
#include "core/audio_capturing.h"

namespace murmurly {

namespace {
using Kind = DictationState::Kind;
constexpr std::chrono::nanoseconds kMessageDuration{2'000'000'000};
constexpr std::chrono::nanoseconds kPollInterval{33'000'000};
}  // namespace

// The running level poll. Cancelling drops the pending wait at once; the poll also looks at
// the flag before each round.
struct RecordingHUDPresenter::MeterTask {
    bool cancelled = false;
    std::shared_ptr<MainQueue::Timer> wait;

    void cancel() {
        cancelled = true;
        if (wait) wait->cancel();
        wait.reset();
    }
};

std::shared_ptr<RecordingHUDPresenter> RecordingHUDPresenter::create(std::shared_ptr<RecordingHUDControlling> hud,
                                                                     std::shared_ptr<AudioCapturing> audioCapture,
                                                                     std::shared_ptr<MainQueue> mainQueue) {
    return std::shared_ptr<RecordingHUDPresenter>(
        new RecordingHUDPresenter(std::move(hud), std::move(audioCapture), std::move(mainQueue)));
}

RecordingHUDPresenter::RecordingHUDPresenter(std::shared_ptr<RecordingHUDControlling> hud,
                                             std::shared_ptr<AudioCapturing> audioCapture,
                                             std::shared_ptr<MainQueue> mainQueue)
    : hud_(std::move(hud)), audioCapture_(std::move(audioCapture)), mainQueue_(std::move(mainQueue)) {}

RecordingHUDPresenter::~RecordingHUDPresenter() {
    if (meterTask_) meterTask_->cancel();
    cancelMessageTimer();
}

void RecordingHUDPresenter::stateChanged(Kind from, Kind to) {
    state_ = to;
    if (to == Kind::recording) {
        if (from != Kind::recording) startRecording();
    } else if (to == Kind::transcribing) {
        if (from == Kind::recording) {
            stopMeterPolling();
            showTranscribing();
        } else if (from != Kind::transcribing) {
            cancelMessageTimer();
            showTranscribing();
        }
    } else if (from == Kind::recording) {
        stopMeterPolling();
        hud_->hide();
    } else if (from == Kind::transcribing) {
        hud_->hide();
    }
}

void RecordingHUDPresenter::showMessage(const std::string& text) {
    cancelMessageTimer();
    hud_->setMode(RecordingHUDMode::message(text));
    hud_->show();
    messageShown_ = true;
    messageTimer_ = mainQueue_->startTimer(kMessageDuration, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        self->messageShown_ = false;
        // A notice told during a recording or a transcription gives the pill back to it.
        if (self->state_ == Kind::recording) {
            self->hud_->setMode(RecordingHUDMode::recording(self->locked_).withWords(self->words_));
            return;
        }
        if (self->state_ == Kind::transcribing) {
            self->showTranscribing();
            return;
        }
        self->hud_->hide();
    });
}

void RecordingHUDPresenter::showLocked() {
    if (state_ != Kind::recording) return;
    locked_ = true;
    hud_->setMode(RecordingHUDMode::recording(/*locked=*/true).withWords(words_));
}

void RecordingHUDPresenter::showTextSoFar(const std::string& text) {
    if (state_ != Kind::recording && state_ != Kind::transcribing) return;
    words_ = text;
    if (messageShown_) return;  // the message keeps the pill; its end shows the words
    if (state_ == Kind::recording) hud_->setMode(RecordingHUDMode::recording(locked_).withWords(words_));
    else showTranscribing();
}

void RecordingHUDPresenter::stop() {
    if (meterTask_) meterTask_->cancel();
    meterTask_.reset();
    cancelMessageTimer();
    hud_->hide();
}

void RecordingHUDPresenter::startRecording() {
    cancelMessageTimer();
    locked_ = false;
    words_.clear();
    hud_->setMode(RecordingHUDMode::recording());
    hud_->update(std::vector<float>(recordingHUDBandCount, recordingHUDRestingLevel));
    hud_->show();
    startMeterPolling();
}

void RecordingHUDPresenter::showTranscribing() {
    hud_->setMode(RecordingHUDMode::transcribing().withWords(words_));
    hud_->show();
}

void RecordingHUDPresenter::cancelMessageTimer() {
    messageShown_ = false;
    if (messageTimer_) messageTimer_->cancel();
    messageTimer_.reset();
}

void RecordingHUDPresenter::stopMeterPolling() {
    if (meterTask_) meterTask_->cancel();
    meterTask_.reset();
    smoother_.reset();
}

void RecordingHUDPresenter::startMeterPolling() {
    stopMeterPolling();
    auto task = std::make_shared<MeterTask>();
    meterTask_ = task;
    mainQueue_->post([weak = weak_from_this(), task] { poll(weak, task); });
}

// One round, then the wait for the next. A round holds the presenter while it runs; the
// wait holds it weakly, since the presenter holds the main queue the wait sits in (a strong
// hold would keep both alive for good). The presenter cancels the wait when it goes.
void RecordingHUDPresenter::poll(const std::weak_ptr<RecordingHUDPresenter>& weak,
                                 const std::shared_ptr<MeterTask>& task) {
    auto self = weak.lock();
    if (!self || task->cancelled) return;
    self->meterRound();
    task->wait = self->mainQueue_->startTimer(kPollInterval, [weak, task] { poll(weak, task); });
}

// A capture with band analysis gives the five bands, one without gives the level only.
void RecordingHUDPresenter::meterRound() {
    if (const auto bands = audioCapture_->currentBands()) {
        hud_->update(smoother_.addBands(*bands));
    } else {
        hud_->update(smoother_.addLevel(audioCapture_->currentLevel()));
    }
}

}  // namespace murmurly
