#pragma once
// Small recording fakes of the service interfaces, for the platform-free tests.
// They are thread-safe: the coordinator calls them from its own thread.
#include <asio/any_io_executor.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <cmath>

#include "core/audio_capturing.h"
#include "core/speech_segmenter.h"
#include "core/transcript_delivering.h"
#include "core/clipboard_writing.h"
#include "core/preferences_storing.h"
#include "core/notifying.h"
#include "core/permission_providing.h"
#include "core/credential_item_storing.h"
#include "support/temp_dir.h"
#include "core/openai_transcription_client.h"

namespace murmurly::testing {

// A shared, ordered log of the calls the fakes receive ("audio.start", "notify:T|B", ...).
class CallLog {
public:
    void add(std::string entry) {
        std::lock_guard g(m_);
        entries_.push_back(std::move(entry));
    }
    // Returns a copy, so the caller can go through it while other threads keep adding.
    std::vector<std::string> entries() const {
        std::lock_guard g(m_);
        return entries_;
    }
    // Counts entries equal to the whole string: "notify:T|B" is found, "notify:" alone is not.
    size_t count(const std::string& entry) const {
        std::lock_guard g(m_);
        size_t n = 0;
        for (auto& e : entries_) n += (e == entry);
        return n;
    }
    void clear() {
        std::lock_guard g(m_);
        entries_.clear();
    }

private:
    mutable std::mutex m_;
    std::vector<std::string> entries_;
};

// Suspends the coroutine that waits on it until open() is called (from any thread).
class Gate {
public:
    // Waits on a timer that never expires by itself, so only the cancel from open() ends the wait.
    // The gate keeps one timer, so it serves one waiting coroutine at a time.
    asio::awaitable<void> wait() {
        auto executor = co_await asio::this_coro::executor;
        auto timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
        {
            // Checking opened_ and storing the timer under one lock means that an open() from
            // another thread either is seen here or finds the timer. The lock is released before
            // the coroutine suspends.
            std::lock_guard g(m_);
            if (opened_) co_return;
            timer_ = timer;
            executor_ = executor;
        }
        // Cancelling completes the wait with an error code; redirecting it here keeps it from
        // being thrown into the waiting coroutine.
        std::error_code ignored;
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    // The gate stays open: a later wait() returns at once.
    void open() {
        std::lock_guard g(m_);
        opened_ = true;
        // The cancel is posted to the waiter's executor because a timer must not be used from two
        // threads at once. Where that executor runs one handler at a time, the cancel also comes
        // after the coroutine has begun its wait; an earlier one would have nothing to cancel.
        if (auto t = timer_.lock()) asio::post(executor_, [t] { t->cancel(); });
    }

private:
    std::mutex m_;
    bool opened_ = false;
    // Weak, because the waiting coroutine owns the timer; if it is gone, open() has nothing to
    // wake.
    std::weak_ptr<asio::steady_timer> timer_;
    asio::any_io_executor executor_;
};

class FakeAudioCapture : public AudioCapturing {
public:
    explicit FakeAudioCapture(std::shared_ptr<CallLog> log, std::filesystem::path dir) : log_(log), dir_(dir) {}

    std::optional<AudioCaptureError::Kind> startFailure;
    std::optional<AudioCaptureError::Kind> stopFailure;
    std::optional<std::errc> stopFileError;  // as the real one when the file cannot be written
    std::string cutShort;                     // what cutShortReason() says of the last recording
    std::atomic<float> level{0};
    std::optional<std::vector<float>> bands;

    // When set, a part handed out as it is cut cannot be written (its error, as the real one).
    std::atomic<int> partErrorAt{-1};

    void start() override {
        log_->add("audio.start");
        if (startFailure) fail(AudioCaptureError{*startFailure});
        std::lock_guard g(m_);
        if (recording_) fail(AudioCaptureError{AudioCaptureError::Kind::alreadyRecording});
        recording_ = true;
        ++starts_;
        cuts_.clear();
        parts_ = handler_ ? std::make_unique<Parts>(handler_) : nullptr;
    }
    std::filesystem::path stop() override {
        log_->add("audio.stop");
        if (stopFailure) fail(AudioCaptureError{*stopFailure});
        if (stopFileError)
            throw std::system_error(std::make_error_code(*stopFileError), "Cannot write murmurly-test.m4a");
        std::lock_guard g(m_);
        if (!recording_) fail(AudioCaptureError{AudioCaptureError::Kind::notRecording});
        recording_ = false;
        // The last part comes before stop() returns, as from the real capture.
        if (parts_ && !parts_->failed) {
            handOut(parts_->segmenter.framesFed(), true, parts_->segmenter.speechSinceLastCut() >= 0.1);
        }
        parts_.reset();
        auto file = dir_ / ("murmurly-test-" + std::to_string(starts_) + ".m4a");
        std::ofstream(file) << "audio";
        files_.push_back(file);
        return file;
    }
    float currentLevel() override { return level; }
    std::optional<std::vector<float>> currentBands() override { return bands; }
    std::string cutShortReason() override { return cutShort; }
    void setSegmentHandler(SegmentHandler handler) override {
        std::lock_guard g(m_);
        handler_ = std::move(handler);
    }

    // While recording with a segment handler: seconds of sound (a tone at -12 dBFS) or of a
    // pause (-70 dBFS) go through a real SpeechSegmenter at 16 kHz, and every cut it makes
    // hands out the part before it as a file of its own, "murmurly-test-<N>-part<K>.m4a" for
    // recording N, on the caller's thread (as from the capture's own thread).
    void speak(double seconds) { feed(seconds, 0.25); }
    void pause(double seconds) { feed(seconds, 0.0003); }
    // Where the parts of the recording now running were cut (seconds), in order.
    std::vector<double> cuts() const {
        std::lock_guard g(m_);
        return cuts_;
    }

    bool isRecording() const {
        std::lock_guard g(m_);
        return recording_;
    }
    // Lists the files as they were written; an entry stays even when the file has since been
    // deleted.
    std::vector<std::filesystem::path> files() const {
        std::lock_guard g(m_);
        return files_;
    }

private:
    static constexpr double rate = 16000;
    struct Parts {
        explicit Parts(SegmentHandler h) : handler(std::move(h)), segmenter(rate) {}
        SegmentHandler handler;
        SpeechSegmenter segmenter;
        std::uint64_t start = 0;  // frame of the part being written
        int index = 0;
        bool failed = false;
        std::uint64_t phase = 0;
    };

    void feed(double seconds, double amplitude) {
        std::lock_guard g(m_);
        if (!parts_ || parts_->failed) return;
        const std::size_t block = 160;
        std::vector<float> samples(block);
        for (std::size_t done = 0; done < static_cast<std::size_t>(seconds * rate); done += block) {
            for (std::size_t i = 0; i < block; ++i)
                samples[i] = static_cast<float>(amplitude * std::sin(2 * M_PI * 220.0 * double(parts_->phase++) / rate));
            const AudioBlock view{samples.data(), block, 1, rate};
            for (const SegmentCut& cut : parts_->segmenter.feed(view)) {
                cuts_.push_back(cut.seconds);
                handOut(cut.frame, false, true);
                if (!parts_ || parts_->failed) return;
            }
        }
    }
    // Under m_.
    void handOut(std::uint64_t end, bool last, bool hasSpeech) {
        Parts& p = *parts_;
        RecordedSegment part{p.index, {}, double(p.start) / rate, double(end) / rate, hasSpeech, last, 0};
        if (p.index == partErrorAt) {
            part.error = ENOSPC;
            part.last = false;
            p.failed = true;
        } else {
            part.file = dir_ / ("murmurly-test-" + std::to_string(starts_) + "-part" + std::to_string(p.index) + ".m4a");
            std::ofstream(part.file) << "audio " << part.startSeconds << "-" << part.endSeconds;
        }
        ++p.index;
        p.start = end;
        p.handler(std::move(part));
    }

    std::shared_ptr<CallLog> log_;
    std::filesystem::path dir_;
    mutable std::mutex m_;
    bool recording_ = false;
    int starts_ = 0;
    SegmentHandler handler_;
    std::unique_ptr<Parts> parts_;
    std::vector<double> cuts_;
    std::vector<std::filesystem::path> files_;
};

class FakeTranscriber : public Transcribing {
public:
    explicit FakeTranscriber(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

    std::string text = "hello world";
    std::optional<OpenAITranscriptionError> failure;
    std::optional<std::string> transportFailure;  // thrown as std::runtime_error
    std::shared_ptr<Gate> gate;                   // when set, waits for it before answering
    // Taken one per call before the settings above: a failure to throw, or null to answer.
    std::deque<std::exception_ptr> outcomesInTurn;
    // By the recording's file name: a gate of its own, and the text it answers.
    std::map<std::string, std::shared_ptr<Gate>> gatesByFile;
    std::map<std::string, std::string> textsByFile;

    asio::awaitable<std::string> transcribe(std::filesystem::path url, std::string textBefore = {}) override {
        // What a test reads once the call is logged is set before it is logged.
        existedWhenCalled = std::filesystem::exists(url);
        {
            std::lock_guard lock(turnMutex_);
            lastPath = url;
            textsBefore.push_back(textBefore);
        }
        log_->add("transcribe:" + url.filename().string());
        if (gate) co_await gate->wait();
        std::shared_ptr<Gate> own;
        std::optional<std::string> ownText;
        {
            std::lock_guard lock(turnMutex_);
            if (auto it = gatesByFile.find(url.filename().string()); it != gatesByFile.end()) own = it->second;
            if (auto it = textsByFile.find(url.filename().string()); it != textsByFile.end()) ownText = it->second;
        }
        if (own) co_await own->wait();
        if (ownText) co_return *ownText;
        std::exception_ptr inTurn;
        {
            std::lock_guard lock(turnMutex_);
            if (!outcomesInTurn.empty()) {
                inTurn = outcomesInTurn.front();
                outcomesInTurn.pop_front();
                if (!inTurn) co_return text;
            }
        }
        if (inTurn) std::rethrow_exception(inTurn);
        if (failure) fail(*failure);
        if (transportFailure) throw std::runtime_error(*transportFailure);
        co_return text;
    }
    void prepareConnection() noexcept override { ++preparations; }
    std::filesystem::path lastTranscribed() {
        std::lock_guard lock(turnMutex_);
        return lastPath;
    }
    // The textBefore of every call, in order.
    std::vector<std::string> textsBeforeCalls() {
        std::lock_guard lock(turnMutex_);
        return textsBefore;
    }
    std::atomic<bool> existedWhenCalled{false};
    std::atomic<int> preparations{0};

private:
    std::mutex turnMutex_;
    std::filesystem::path lastPath;
    std::vector<std::string> textsBefore;
    std::shared_ptr<CallLog> log_;
};

// The delivery as the coordinator sees it: prepare() logs "focus" and plans a path where a
// field is editable (else none, with `notice`); deliver() logs "insert:TEXT" and answers
// `outcome`.
class FakeDelivery : public TranscriptDelivering {
public:
    explicit FakeDelivery(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    std::atomic<bool> editable{true};
    std::string notice;  // the plan's sentence when no path takes the text
    DeliveryOutcome outcome = DeliveryOutcome::confirmed();
    // Shorthand for a failed outcome: nothing arrived, or part of it where the kind says so.
    void failWith(TextInsertionServiceError::Kind kind, bool partial = false) {
        outcome = DeliveryOutcome::failed(kind, partial);
    }

    void anticipate() override { log_->add("anticipate"); }
    DeliveryPlan prepare() override {
        log_->add("focus");
        DeliveryPlan plan;
        if (editable) plan.path = path_;
        else plan.notice = notice;
        return plan;
    }
    DeliveryOutcome deliver(const DeliveryPlan&, const std::string& text) override {
        log_->add("insert:" + text);
        return outcome;
    }

private:
    // Stands for the path a plan names; only its presence is read.
    class PlannedPath final : public DeliveryPath {
    public:
        std::string name() const override { return "planned"; }
        bool reaches(const FocusAnswer&, std::string&) override { return true; }
        Arrival deliver(const FocusAnswer&, const std::string&) override { return Arrival::confirmed; }
    };
    std::shared_ptr<CallLog> log_;
    std::shared_ptr<DeliveryPath> path_ = std::make_shared<PlannedPath>();
};

class FakeClipboard : public ClipboardWriting {
public:
    explicit FakeClipboard(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    // What write() answers: empty, or where alone the text can be pasted.
    std::string limitation;
    ClipboardCopy write(const std::string& text) override {
        log_->add("clipboard:" + text);
        return {limitation};
    }

private:
    std::shared_ptr<CallLog> log_;
};

// The three request answers and the snapshot are independent: granting a request does not change
// current. A test that wants the next snapshot to follow calls set().
class FakePermissionService : public PermissionProviding {
public:
    explicit FakePermissionService(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

    PermissionSnapshot current{PermissionState::granted, PermissionState::granted, PermissionState::granted};
    std::atomic<bool> microphoneAnswer{true};
    std::atomic<bool> accessibilityAnswer{true};
    std::atomic<bool> inputMonitoringAnswer{true};
    std::shared_ptr<Gate> microphoneGate;  // when set, the microphone answer waits for it

    PermissionSnapshot snapshot() override {
        log_->add("permissions.snapshot");
        std::lock_guard g(m_);
        return current;
    }
    // Takes the same lock as snapshot(), so a reader on another thread gets the old or the new
    // snapshot whole.
    void set(PermissionSnapshot s) {
        std::lock_guard g(m_);
        current = s;
    }
    asio::awaitable<bool> requestMicrophoneAccess() override {
        log_->add("permissions.requestMicrophone");
        if (microphoneGate) co_await microphoneGate->wait();
        // Loaded after the gate, so a test can still choose the answer while the request is
        // pending.
        co_return microphoneAnswer.load();
    }
    bool requestAccessibilityAccess() override {
        log_->add("permissions.requestAccessibility");
        return accessibilityAnswer;
    }
    bool requestInputMonitoringAccess() override {
        log_->add("permissions.requestInputMonitoring");
        return inputMonitoringAnswer;
    }

private:
    std::shared_ptr<CallLog> log_;
    std::mutex m_;
};

class FakeNotifier : public Notifying {
public:
    explicit FakeNotifier(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    bool failAuthorization = false;
    // A coroutine, so the log entry and the exception come when the caller awaits it, not when it
    // makes the call.
    asio::awaitable<void> requestAuthorization() override {
        log_->add("notifier.requestAuthorization");
        if (failAuthorization) throw std::runtime_error("refused");
        co_return;
    }
    void notify(const std::string& title, const std::string& body) override {
        // Title and body are joined by a bar in one entry; code that picks out notifications
        // relies on the "notify:" prefix.
        log_->add("notify:" + title + "|" + body);
    }

private:
    std::shared_ptr<CallLog> log_;
};

// Preferences in memory; suites are other in-memory stores, or fail to open.
class InMemoryPreferences : public PreferencesStoring {
public:
    std::map<std::string, std::string> values;
    std::map<std::string, std::shared_ptr<InMemoryPreferences>> suites;  // absent: cannot be opened
    int writes = 0;

    // A key that was never set gives nullopt, which differs from one set to an empty string.
    std::optional<std::string> object(const std::string& key) override {
        std::lock_guard g(m_);
        auto it = values.find(key);
        if (it == values.end()) return std::nullopt;
        return it->second;
    }
    void set(const std::string& key, const std::string& value) override {
        std::lock_guard g(m_);
        values[key] = value;
        // Counts each set(), even one that stores the value already there, so a test can detect
        // needless writes.
        ++writes;
    }
    std::shared_ptr<PreferencesStoring> openSuite(const std::string& name) override {
        std::lock_guard g(m_);
        auto it = suites.find(name);
        return it == suites.end() ? nullptr : it->second;
    }

private:
    std::mutex m_;
};

// Tells a store without the item from one that does not answer: tryRead() gives an empty string
// for the first and nullopt for the second. read() turns both into an empty string, and write()
// drops the result of tryWrite().
class InMemoryCredentials : public CredentialItemStoring {
public:
    std::map<std::string, std::string> items;
    int writes = 0;
    std::atomic<int> reads{0};
    // A store that never answers: reads and writes give up, nothing changes.
    std::atomic<bool> silent{false};
    std::string read(const std::string& name) override { return tryRead(name).value_or(""); }
    void write(const std::string& name, const std::string& text) override { tryWrite(name, text); }
    std::optional<std::string> tryRead(const std::string& name) override {
        // Counted before the silent check, so unanswered reads count too; writes counts only those
        // that were stored.
        ++reads;
        if (silent) return std::nullopt;
        std::lock_guard g(m_);
        auto it = items.find(name);
        return it == items.end() ? std::string() : it->second;
    }
    bool tryWrite(const std::string& name, const std::string& text) override {
        if (silent) return false;
        std::lock_guard g(m_);
        items[name] = text;
        ++writes;
        return true;
    }

private:
    std::mutex m_;
};

// The six services the coordinator holds, as fakes sharing one call log, and a private
// folder for the recordings the fake capture writes.
struct CoordinatorFakes {
    TempDir dir;
    std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
    std::shared_ptr<FakeAudioCapture> audio = std::make_shared<FakeAudioCapture>(log, dir.path());
    std::shared_ptr<FakeTranscriber> transcriber = std::make_shared<FakeTranscriber>(log);
    std::shared_ptr<FakeDelivery> delivery = std::make_shared<FakeDelivery>(log);
    std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>(log);
    std::shared_ptr<FakePermissionService> permissions = std::make_shared<FakePermissionService>(log);
    std::shared_ptr<FakeNotifier> notifier = std::make_shared<FakeNotifier>(log);
};

}  // namespace murmurly::testing
