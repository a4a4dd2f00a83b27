#include "linux/pulse/audio_capture_service.h"

#include <dirent.h>
#include <fcntl.h>
#include <pulse/pulseaudio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "linux/pulse/aac_file_encoder.h"
#include "core/audio_level.h"
#include "core/fft_band_analyzer.h"
#include "core/text.h"
#include "core/owned_thread.h"

namespace murmurly {
namespace {

// Frames per block for the analyser, the meter and the encoder hand-over.
constexpr std::size_t blockFrames = 1024;
// How long connecting to the sound server and opening the stream may take at most.
constexpr pa_usec_t openTimeout = 3 * PA_USEC_PER_SEC;
// How long start() and the destructor wait at most for a stopped recording to close its
// sound server connection and end its worker.
constexpr auto teardownTimeout = std::chrono::seconds(3);

std::filesystem::path temporaryDirectory() {
    const char* dir = std::getenv("TMPDIR");
    return dir && *dir ? std::filesystem::path(dir) : std::filesystem::path("/tmp");
}

// "murmurly-<UUID>.m4a", the UUID as makeUUID() writes it.
bool isRecordingName(std::string_view name) {
    constexpr std::string_view prefix = "murmurly-", suffix = ".m4a";
    if (name.size() != prefix.size() + 36 + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
        return false;
    const std::string_view uuid = name.substr(prefix.size(), 36);
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        const char c = uuid[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

// A new file of our own: never an existing one (nor a link planted in its place), and
// readable by the user alone, since it holds the user's voice. It carries an exclusive
// flock from before its name appears: the kernel drops that lock when the process ends,
// however it ends, which is how removeLeftoverRecordings() tells a live recording from
// one a killed process left behind.
int createRecordingFile(std::filesystem::path& path) {
    const auto dir = temporaryDirectory();
    // Unnamed first, locked, then given its name: no other process ever sees it unlocked.
    const int unnamed = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (unnamed >= 0) {
        if (::flock(unnamed, LOCK_EX) == 0) {
            const std::string self = "/proc/self/fd/" + std::to_string(unnamed);
            for (;;) {
                path = dir / ("murmurly-" + makeUUID() + ".m4a");
                if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return unnamed;
                if (errno != EEXIST) break;  // no /proc, or a file system without links: below
            }
        }
        ::close(unnamed);
    }
    // File systems without O_TMPFILE: created by name and locked at once.
    for (;;) {
        path = dir / ("murmurly-" + makeUUID() + ".m4a");
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            ::flock(fd, LOCK_EX);
            return fd;
        }
        if (errno == EEXIST) continue;  // a fresh UUID never should, but never reuse a file
        throw std::system_error(errno, std::generic_category(), "Cannot create " + path.string());
    }
}

struct Block {
    std::vector<float> samples;  // interleaved
    std::size_t frames = 0;
};

}  // namespace

struct AudioCaptureService::Impl {
    // One recording: the PulseAudio stream, the worker that analyses and encodes its blocks.
    struct Recording {
        Impl* service = nullptr;
        pa_threaded_mainloop* mainloop = nullptr;
        pa_context* context = nullptr;
        pa_stream* stream = nullptr;
        bool timedOut = false;
        // The stream or the server connection failed before the recording was stopped.
        bool interrupted = false;
        std::string sourceName;
        bool sourceKnown = false;
        bool serverAnswered = false;  // the server told its default source's name (or none)
        pa_sample_spec sampleSpec{};
        pa_channel_map channelMap{};

        // Filled under the main loop's lock (its read callback, then endInput()).
        Block filling;

        // The hand-over to the worker; held only to move a block in or out.
        std::mutex queueMutex;
        std::condition_variable queueChanged;
        std::deque<Block> queue;
        std::vector<std::vector<float>> spare;
        bool inputEnded = false;

        std::unique_ptr<AacFileEncoder> encoder;
        std::unique_ptr<FFTBandAnalyzer> analyzer;
        OwnedThread worker;

        std::size_t channels() const { return sampleSpec.channels; }

        ~Recording() { closeStream(); }

        // --- PulseAudio side -------------------------------------------------------------

        static void onContextState(pa_context*, void* self) {
            pa_threaded_mainloop_signal(static_cast<Recording*>(self)->mainloop, 0);
        }
        static void onStreamState(pa_stream*, void* self) {
            pa_threaded_mainloop_signal(static_cast<Recording*>(self)->mainloop, 0);
        }
        static void onTimeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
            auto* r = static_cast<Recording*>(self);
            r->timedOut = true;
            pa_threaded_mainloop_signal(r->mainloop, 0);
        }
        static void onServerInfo(pa_context*, const pa_server_info* info, void* self) {
            auto* r = static_cast<Recording*>(self);
            if (info && info->default_source_name) r->sourceName = info->default_source_name;
            pa_threaded_mainloop_signal(r->mainloop, 0);
        }
        static void onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* self) {
            auto* r = static_cast<Recording*>(self);
            if (info && eol == 0) {
                r->sampleSpec = info->sample_spec;
                r->channelMap = info->channel_map;
                r->sourceKnown = true;
                return;
            }
            pa_threaded_mainloop_signal(r->mainloop, 0);
        }
        static void onRead(pa_stream* stream, size_t, void* self) {
            static_cast<Recording*>(self)->readAvailable(stream);
        }

        // Waits (main loop locked) until done() or the deadline; false on timeout.
        template <class Done>
        bool waitUntil(Done done, pa_usec_t deadline) {
            timedOut = false;
            pa_time_event* timer = pa_context_rttime_new(context, deadline, &Recording::onTimeout, this);
            while (!done() && !timedOut) pa_threaded_mainloop_wait(mainloop);
            if (timer) pa_threaded_mainloop_get_api(mainloop)->time_free(timer);
            return done();
        }

        // Connects, finds the default source and its own format. False when anything fails.
        bool openServer() {
            mainloop = pa_threaded_mainloop_new();
            if (!mainloop) return false;
            context = pa_context_new(pa_threaded_mainloop_get_api(mainloop), "Murmurly");
            if (!context) return false;
            pa_context_set_state_callback(context, &Recording::onContextState, this);
            if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
            if (pa_threaded_mainloop_start(mainloop) < 0) return false;

            pa_threaded_mainloop_lock(mainloop);
            const pa_usec_t deadline = pa_rtclock_now() + openTimeout;
            bool ok = waitUntil(
                [&] {
                    const auto s = pa_context_get_state(context);
                    return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
                },
                deadline);
            ok = ok && pa_context_get_state(context) == PA_CONTEXT_READY;
            if (ok) ok = awaitOperation(pa_context_get_server_info(context, &Recording::onServerInfo, this), deadline);
            serverAnswered = ok;
            ok = ok && !sourceName.empty();
            if (ok)
                ok = awaitOperation(
                    pa_context_get_source_info_by_name(context, sourceName.c_str(), &Recording::onSourceInfo, this),
                    deadline);
            ok = ok && sourceKnown && sampleSpec.rate > 0 && sampleSpec.channels > 0;
            sampleSpec.format = PA_SAMPLE_FLOAT32NE;  // the source's rate and channels, as floats
            pa_threaded_mainloop_unlock(mainloop);
            return ok;
        }

        bool awaitOperation(pa_operation* operation, pa_usec_t deadline) {
            if (!operation) return false;
            const bool done = waitUntil(
                [&] {
                    return pa_operation_get_state(operation) != PA_OPERATION_RUNNING ||
                           !PA_CONTEXT_IS_GOOD(pa_context_get_state(context));
                },
                deadline);
            const bool ok = done && pa_operation_get_state(operation) == PA_OPERATION_DONE;
            if (!ok) pa_operation_cancel(operation);
            pa_operation_unref(operation);
            return ok;
        }

        // Opens the capture stream in the source's own format as 32-bit floats, delivered
        // about one block at a time (without a fragment size the server sends ~2 s chunks).
        bool openStream() {
            pa_threaded_mainloop_lock(mainloop);
            const pa_sample_spec spec = sampleSpec;
            bool ok = false;
            stream = pa_stream_new(context, "Murmurly recording", &spec,
                                   pa_channel_map_valid(&channelMap) ? &channelMap : nullptr);
            if (stream) {
                pa_stream_set_state_callback(stream, &Recording::onStreamState, this);
                pa_stream_set_read_callback(stream, &Recording::onRead, this);
                pa_buffer_attr attr;
                std::memset(&attr, 0xff, sizeof attr);  // -1: the server's choice
                attr.fragsize = static_cast<uint32_t>(blockFrames * pa_frame_size(&spec));
                if (pa_stream_connect_record(stream, sourceName.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) == 0) {
                    ok = waitUntil(
                        [&] {
                            const auto s = pa_stream_get_state(stream);
                            return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
                        },
                        pa_rtclock_now() + openTimeout);
                    ok = ok && pa_stream_get_state(stream) == PA_STREAM_READY;
                }
            }
            pa_threaded_mainloop_unlock(mainloop);
            return ok;
        }

        // After this no callback runs any more. Runs on the worker once the file is done (or
        // as the recording goes): whether it was interrupted is endInput()'s to note, and
        // stop() reads that meanwhile.
        void closeStream() {
            if (!mainloop) return;
            pa_threaded_mainloop_lock(mainloop);
            if (stream) {
                pa_stream_set_read_callback(stream, nullptr, nullptr);
                pa_stream_set_state_callback(stream, nullptr, nullptr);
                if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) pa_stream_disconnect(stream);
                pa_stream_unref(stream);
                stream = nullptr;
            }
            if (context) {
                pa_context_set_state_callback(context, nullptr, nullptr);
                pa_context_disconnect(context);
                pa_context_unref(context);
                context = nullptr;
            }
            pa_threaded_mainloop_unlock(mainloop);
            pa_threaded_mainloop_stop(mainloop);
            pa_threaded_mainloop_free(mainloop);
            mainloop = nullptr;
        }

        // PulseAudio's thread: gathers exact blocks and hands each to the worker at once.
        void readAvailable(pa_stream* s) {
            const std::size_t frameBytes = channels() * sizeof(float);
            while (pa_stream_readable_size(s) > 0) {
                const void* data = nullptr;
                std::size_t bytes = 0;
                if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
                // A hole (data null) is time the source lost: kept as silence so the file's
                // timeline stays true.
                const auto* samples = static_cast<const float*>(data);
                std::size_t frames = bytes / frameBytes;
                while (frames > 0) {
                    if (filling.samples.empty()) filling.samples = takeSpare();
                    const std::size_t n = std::min(frames, blockFrames - filling.frames);
                    float* into = filling.samples.data() + filling.frames * channels();
                    if (samples) {
                        std::memcpy(into, samples, n * frameBytes);
                        samples += n * channels();
                    } else {
                        std::memset(into, 0, n * frameBytes);
                    }
                    filling.frames += n;
                    frames -= n;
                    if (filling.frames == blockFrames) handOver(std::move(filling));
                }
                pa_stream_drop(s);
            }
        }

        std::vector<float> takeSpare() {
            std::lock_guard lock(queueMutex);
            std::vector<float> buffer;
            if (!spare.empty()) {
                buffer = std::move(spare.back());
                spare.pop_back();
            }
            buffer.resize(blockFrames * channels());
            return buffer;
        }

        void handOver(Block&& block) {
            {
                std::lock_guard lock(queueMutex);
                queue.push_back(std::move(block));
            }
            block = Block{};
            queueChanged.notify_one();
        }

        // --- worker side ---------------------------------------------------------------

        // Encodes every block handed over; once the input has ended, finishes the file, says
        // so, and only then closes the sound server connection: the caller of stop() waits
        // for the file alone.
        void runWorker() {
            for (;;) {
                Block block;
                {
                    std::unique_lock lock(queueMutex);
                    queueChanged.wait(lock, [&] { return !queue.empty() || inputEnded; });
                    if (queue.empty()) break;
                    block = std::move(queue.front());
                    queue.pop_front();
                }
                if (block.frames == blockFrames) {
                    const AudioBlock view{block.samples.data(), block.frames, channels(), double(sampleSpec.rate)};
                    if (analyzer) service->storeBands(analyzer->bandLevels(view));
                    service->meter.store(meterReading(block.samples.data(), block.frames, channels()));
                }
                encoder->write(block.samples.data(), block.frames);
                std::lock_guard lock(queueMutex);
                spare.push_back(std::move(block.samples));
            }
            const int error = encoder->finish();
            {
                std::lock_guard lock(queueMutex);
                fileError = error;
                fileDone = true;
            }
            progress.notify_all();
            if (teardownDelay.count() > 0) std::this_thread::sleep_for(teardownDelay);
            closeStream();
            {
                std::lock_guard lock(queueMutex);
                tornDown = true;
            }
            progress.notify_all();
        }

        // Ends the input: the samples already received are handed over with the last partial
        // block, no callback runs any more, and the worker finishes the file. Notes whether the
        // stream or the connection had failed. The stream stays open until the worker closes it.
        void endInput() {
            if (mainloop) {
                pa_threaded_mainloop_lock(mainloop);
                if ((stream && !PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) ||
                    (context && !PA_CONTEXT_IS_GOOD(pa_context_get_state(context))))
                    interrupted = true;
                if (stream) {
                    if (pa_stream_get_state(stream) == PA_STREAM_READY) readAvailable(stream);
                    pa_stream_set_read_callback(stream, nullptr, nullptr);
                    pa_stream_set_state_callback(stream, nullptr, nullptr);
                }
                pa_threaded_mainloop_unlock(mainloop);
            }
            if (filling.frames > 0) handOver(std::move(filling));
            {
                std::lock_guard lock(queueMutex);
                inputEnded = true;
            }
            queueChanged.notify_one();
        }

        // After endInput(): waits until the file is complete and closed; 0 or the errno of
        // its first write failure.
        int awaitFile() {
            std::unique_lock lock(queueMutex);
            progress.wait(lock, [&] { return fileDone; });
            return fileError;
        }

        // After endInput(): waits up to limit for the connection to close and joins the worker.
        bool awaitTeardown(std::chrono::steady_clock::duration limit) {
            {
                std::unique_lock lock(queueMutex);
                if (!progress.wait_for(lock, limit, [&] { return tornDown; })) return false;
            }
            if (worker.joinable()) worker.join();
            return true;
        }

        bool tearingDown() {
            std::lock_guard lock(queueMutex);
            return !tornDown;
        }

        // Set by the worker as it goes, under queueMutex.
        std::condition_variable progress;
        bool fileDone = false;
        int fileError = 0;
        bool tornDown = false;
        std::chrono::milliseconds teardownDelay{0};
    };

    std::mutex controlMutex;  // one start() or stop() at a time
    std::unique_ptr<Recording> recording;
    std::filesystem::path currentURL;
    // The last stopped (or failed) recording while its worker closes the connection: stop()
    // returns once the file is complete, and the next start() or the destructor waits for
    // the rest, so two recordings never hold the sound server at once.
    std::unique_ptr<Recording> closing;
    std::chrono::milliseconds teardownDelay{0};

    // False when the closing recording did not finish in time (a hung sound server).
    bool finishClosing() {
        if (closing && !closing->awaitTeardown(teardownTimeout)) return false;
        closing.reset();
        return true;
    }
    // Lets a closing recording that hangs finish on its own: its worker touches nothing of
    // the service after the file is done, and the recording is left to it (never freed).
    void abandonClosing() {
        if (!closing) return;
        closing->worker.join(OwnedThread::Duration::zero());
        (void)closing.release();
    }
    // A descriptor sharing each recording's lock, kept while its file exists: the caller
    // owns the file after stop() (and uploads it), and another process starting meanwhile
    // must not take it for a leftover. Closed once the file is deleted.
    std::vector<int> recordingLocks;

    void releaseDeletedRecordings(bool all) {
        std::erase_if(recordingLocks, [all](int fd) {
            struct stat info {};
            if (!all && ::fstat(fd, &info) == 0 && info.st_nlink > 0) return false;
            ::close(fd);
            return true;
        });
    }

    std::atomic<bool> isRecording{false};
    std::atomic<MeterReading> meter{MeterReading{}};

    std::mutex bandsLock;
    std::optional<std::vector<float>> latestBands;

    void storeBands(std::optional<std::vector<float>> bands) {
        std::lock_guard lock(bandsLock);
        latestBands = std::move(bands);
    }
};

AudioCaptureService::AudioCaptureService() : impl_(std::make_unique<Impl>()) { removeLeftoverRecordings(); }

AudioCaptureService::~AudioCaptureService() {
    if (impl_->recording) {
        try {
            std::error_code ignored;
            std::filesystem::remove(stop(), ignored);
        } catch (...) {
        }
    }
    if (!impl_->finishClosing()) impl_->abandonClosing();
    impl_->releaseDeletedRecordings(true);
}

void AudioCaptureService::removeLeftoverRecordings() {
    const auto dir = temporaryDirectory();
    DIR* folder = ::opendir(dir.c_str());
    if (!folder) return;
    const int dirFd = ::dirfd(folder);
    while (const dirent* entry = ::readdir(folder)) {
        if (!isRecordingName(entry->d_name)) continue;
        const int fd = ::openat(dirFd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat opened {}, named {};
        // Only the user's own regular files, and only those no live process holds locked.
        if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_uid == ::geteuid() &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::fstatat(dirFd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == opened.st_dev &&
            named.st_ino == opened.st_ino) {
            ::unlinkat(dirFd, entry->d_name, 0);
        }
        ::close(fd);
    }
    ::closedir(folder);
}

void AudioCaptureService::start() {
    Impl& m = *impl_;
    std::lock_guard control(m.controlMutex);
    if (m.recording) fail(AudioCaptureError{AudioCaptureError::Kind::alreadyRecording});
    // An earlier connection that does not close has a server behind it that does not answer.
    if (!m.finishClosing()) fail(AudioCaptureError{AudioCaptureError::Kind::soundServerUnavailable});

    auto recording = std::make_unique<Impl::Recording>();
    recording->service = &m;
    if (!recording->openServer())
        fail(AudioCaptureError{recording->serverAnswered ? AudioCaptureError::Kind::noMicrophone
                                                         : AudioCaptureError::Kind::soundServerUnavailable});

    m.releaseDeletedRecordings(false);
    std::filesystem::path path;
    const int fd = createRecordingFile(path);
    const int lock = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    auto discardFile = [&] {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        if (lock >= 0) ::close(lock);
    };
    try {
        recording->encoder = std::make_unique<AacFileEncoder>(fd, static_cast<int>(recording->sampleSpec.rate),
                                                              static_cast<int>(recording->sampleSpec.channels));
    } catch (const EncoderError& e) {
        discardFile();
        // A file that takes no bytes (a full or read-only folder) is a file error, as when it
        // cannot be created.
        if (e.writeErrno)
            throw std::system_error(e.writeErrno, std::generic_category(),
                                    "Cannot write the recording in " + temporaryDirectory().string());
        fail(AudioCaptureError{AudioCaptureError::Kind::failedToStart});
    }
    // Without an analyser the recording goes on without bands.
    recording->analyzer = FFTBandAnalyzer::create(static_cast<int>(blockFrames));

    m.storeBands(std::nullopt);
    m.meter.store(MeterReading{});
    recording->teardownDelay = m.teardownDelay;
    recording->worker = OwnedThread([r = recording.get()] { r->runWorker(); });
    if (!recording->openStream()) {
        recording->endInput();
        recording->awaitFile();
        m.closing = std::move(recording);
        discardFile();
        m.storeBands(std::nullopt);
        fail(AudioCaptureError{AudioCaptureError::Kind::failedToStart});
    }

    if (lock >= 0) m.recordingLocks.push_back(lock);
    m.recording = std::move(recording);
    m.currentURL = path;
    m.isRecording = true;
}

std::filesystem::path AudioCaptureService::stop() {
    Impl& m = *impl_;
    std::lock_guard control(m.controlMutex);
    if (!m.recording || m.currentURL.empty()) fail(AudioCaptureError{AudioCaptureError::Kind::notRecording});

    auto recording = std::move(m.recording);
    const auto path = std::exchange(m.currentURL, {});
    m.isRecording = false;
    recording->endInput();
    const int error = recording->awaitFile();
    const bool interrupted = recording->interrupted;
    m.closing = std::move(recording);
    m.storeBands(std::nullopt);
    m.meter.store(MeterReading{});

    // A recording cut short by the sound server would upload only part of what was said.
    if (interrupted) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        fail(AudioCaptureError{AudioCaptureError::Kind::interrupted});
    }

    if (error != 0) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        throw std::system_error(error, std::generic_category(), "Cannot write " + path.string());
    }
    return path;
}

void AudioCaptureService::deleteRecordingAtExit() {
    Impl& m = *impl_;
    m.controlMutex.lock();  // never unlocked: the process ends next
    std::error_code ignored;
    if (!m.currentURL.empty()) std::filesystem::remove(m.currentURL, ignored);
}

float AudioCaptureService::currentLevel() {
    if (!impl_->isRecording) return 0.0f;
    return levelFromMeter(impl_->meter.load());
}

std::optional<std::vector<float>> AudioCaptureService::currentBands() {
    std::lock_guard lock(impl_->bandsLock);
    return impl_->latestBands;
}

void AudioCaptureService::delayTeardownForTesting(std::chrono::milliseconds delay) {
    std::lock_guard control(impl_->controlMutex);
    impl_->teardownDelay = delay;
}

bool AudioCaptureService::tearingDownForTesting() {
    std::lock_guard control(impl_->controlMutex);
    return impl_->closing && impl_->closing->tearingDown();
}

}  // namespace murmurly
