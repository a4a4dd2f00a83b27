#include "linux/pulse/audio_capture_service.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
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
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "linux/pulse/aac_file_encoder.h"
#include "core/audio_level.h"
#include "core/fft_band_analyzer.h"
#include "core/speech_segmenter.h"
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

// A whole recording's file is "murmurly-<UUID>.m4a", a part's "murmurly-part-<UUID>.m4a":
// a part left behind is never taken for a recording of its own (its sound is in its
// recording's file too).
constexpr std::string_view recordingPrefix = "murmurly-", partPrefix = "murmurly-part-";

// "<prefix><UUID>.m4a", the UUID as makeUUID() writes it.
bool isRecordingName(std::string_view name, std::string_view prefix = recordingPrefix) {
    constexpr std::string_view suffix = ".m4a";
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
// however it ends, which is how adoptLeftoverRecordings() tells a live recording from
// one a killed process left behind.
int createRecordingFile(std::filesystem::path& path, std::string_view prefix = recordingPrefix) {
    const auto dir = temporaryDirectory();
    // Unnamed first, locked, then given its name: no other process ever sees it unlocked.
    const int unnamed = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (unnamed >= 0) {
        if (::flock(unnamed, LOCK_EX) == 0) {
            const std::string self = "/proc/self/fd/" + std::to_string(unnamed);
            for (;;) {
                path = dir / (std::string(prefix) + makeUUID() + ".m4a");
                if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return unnamed;
                if (errno != EEXIST) break;  // no /proc, or a file system without links: below
            }
        }
        ::close(unnamed);
    }
    // File systems without O_TMPFILE: created by name and locked at once.
    for (;;) {
        path = dir / (std::string(prefix) + makeUUID() + ".m4a");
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
        bool partsDropped = false;  // the recording failed to start: no last part

        std::unique_ptr<AacFileEncoder> encoder;
        std::unique_ptr<FFTBandAnalyzer> analyzer;

        // The parts cut at pauses, when the service hands them out; touched by the worker alone.
        struct Parts {
            SegmentHandler handler;
            std::unique_ptr<SpeechSegmenter> segmenter;
            std::unique_ptr<AacFileEncoder> encoder;  // the part being written
            std::filesystem::path file;
            int index = 0;
            std::uint64_t start = 0;    // frame where the part being written starts
            std::uint64_t written = 0;  // frames of the recording written into parts so far
            // Blocks not yet wholly written into a part (no cut can be ruled out in them
            // yet); the first starts at frame `written` minus what of it was written.
            std::deque<Block> pending;
            std::uint64_t pendingStart = 0;
            bool failed = false;
        };
        std::unique_ptr<Parts> parts;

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
            ::pthread_setname_np(::pthread_self(), "capture");  // for the bench's count of wake-ups
            bool lastPartWanted = false;
            for (;;) {
                Block block;
                {
                    std::unique_lock lock(queueMutex);
                    queueChanged.wait(lock, [&] { return !queue.empty() || inputEnded; });
                    if (queue.empty()) {
                        lastPartWanted = !partsDropped && !interrupted;
                        break;
                    }
                    block = std::move(queue.front());
                    queue.pop_front();
                }
                if (block.frames == blockFrames) {
                    const AudioBlock view{block.samples.data(), block.frames, channels(), double(sampleSpec.rate)};
                    if (analyzer) service->storeBands(analyzer->bandLevels(view));
                    service->meter.store(meterReading(block.samples.data(), block.frames, channels()));
                }
                encoder->write(block.samples.data(), block.frames);
                if (parts && !parts->failed) {
                    cutParts(std::move(block));
                    continue;
                }
                recycle(std::move(block.samples));
            }
            const int error = encoder->finish();
            // The encoder's and the analyser's state (about half a MiB) is not kept until the
            // next recording.
            encoder.reset();
            analyzer.reset();
            // The last part before the file is said to be done: stop() returns after both. A
            // recording that fails has none.
            if (parts && !parts->failed) {
                if (lastPartWanted && error == 0) finishLastPart();
                else dropParts();
            }
            {
                std::lock_guard lock(queueMutex);
                fileError = error;
                fileDone = true;
            }
            progress.notify_all();
            if (teardownDelay.count() > 0) std::this_thread::sleep_for(teardownDelay);
            closeStream();
            // What the recording freed goes back to the system now, not at some later
            // allocation: the program idles between dictations.
            ::malloc_trim(0);
            {
                std::lock_guard lock(queueMutex);
                tornDown = true;
            }
            progress.notify_all();
        }

        void recycle(std::vector<float>&& samples) {
            std::lock_guard lock(queueMutex);
            spare.push_back(std::move(samples));
        }

        // --- parts cut at pauses (worker side) -------------------------------------------

        // Takes the next block into the parts: cuts where the segmenter says, and writes what
        // no later cut can fall into.
        void cutParts(Block&& block) {
            Parts& p = *parts;
            const AudioBlock view{block.samples.data(), block.frames, channels(), double(sampleSpec.rate)};
            const std::vector<SegmentCut> cuts = p.segmenter->feed(view);
            p.pending.push_back(std::move(block));
            for (const SegmentCut& cut : cuts) {
                if (!writeParts(cut.frame)) return;
                if (!closePart(cut.frame, false, true)) return;
                p.start = cut.frame;
            }
            writeParts(p.segmenter->settledFrames());
        }

        // Writes the recording into the part being written up to frame (its file opened first
        // when there is none yet). False when the part failed: the handler was told.
        bool writeParts(std::uint64_t frame) {
            Parts& p = *parts;
            while (!p.pending.empty() && p.written < frame) {
                if (!p.encoder && !openPart()) return false;
                Block& b = p.pending.front();
                const std::uint64_t offset = p.written - p.pendingStart;
                const std::uint64_t n = std::min<std::uint64_t>(b.frames - offset, frame - p.written);
                if (!p.encoder->write(b.samples.data() + offset * channels(), n)) {
                    failPart(EIO);
                    return false;
                }
                p.written += n;
                if (p.written == p.pendingStart + b.frames) {
                    p.pendingStart = p.written;
                    recycle(std::move(b.samples));
                    p.pending.pop_front();
                }
            }
            return true;
        }

        bool openPart() {
            Parts& p = *parts;
            int lock = -1;
            try {
                const int fd = createRecordingFile(p.file, partPrefix);
                lock = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
                p.encoder = std::make_unique<AacFileEncoder>(fd, static_cast<int>(sampleSpec.rate),
                                                             static_cast<int>(channels()));
            } catch (const std::system_error& e) {
                p.file.clear();  // not made
                failPart(e.code().value());
                return false;
            } catch (const Failure<EncoderError>&) {
                std::error_code ignored;
                std::filesystem::remove(p.file, ignored);
                p.file.clear();
                if (lock >= 0) ::close(lock);
                failPart(EIO);
                return false;
            }
            if (lock >= 0) service->keepRecordingLock(lock);
            return true;
        }

        // Finishes the part being written at frame and hands it over.
        bool closePart(std::uint64_t end, bool last, bool hasSpeech) {
            Parts& p = *parts;
            if (!p.encoder && !openPart()) return false;  // an empty last part still is one
            const int error = p.encoder->finish();
            p.encoder.reset();
            if (error != 0) {
                std::error_code ignored;
                std::filesystem::remove(p.file, ignored);
                failPart(error);
                return false;
            }
            const double rate = sampleSpec.rate;
            handOverPart(Segment{p.index++, std::exchange(p.file, {}), double(p.start) / rate, double(end) / rate,
                                 hasSpeech, last, 0});
            return true;
        }

        void finishLastPart() {
            Parts& p = *parts;
            if (!writeParts(std::numeric_limits<std::uint64_t>::max())) return;
            // A click is no speech: a tenth of a second of sound is the least a word takes.
            closePart(p.written, true, p.segmenter->speechSinceLastCut() >= 0.1);
        }

        void handOverPart(Segment segment) {
            try {
                parts->handler(std::move(segment));
            } catch (...) {
                // The handler's own failure is its own; the recording goes on.
            }
        }

        // The part being written is not handed over (the recording failed).
        void dropParts() {
            Parts& p = *parts;
            p.failed = true;
            p.encoder.reset();
            if (!p.file.empty()) {
                std::error_code ignored;
                std::filesystem::remove(p.file, ignored);
            }
            for (Block& b : p.pending) recycle(std::move(b.samples));
            p.pending.clear();
        }

        // No more parts for this recording: the handler hears why, once.
        void failPart(int error) {
            Parts& p = *parts;
            dropParts();
            const double rate = sampleSpec.rate;
            handOverPart(Segment{p.index++, {}, double(p.start) / rate, double(p.start) / rate, false, false, error});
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
    // What stop() found of the recording it ended: why it ended early, if it did.
    std::string cutShortReason;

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
    std::mutex locksMutex;  // guards recordingLocks: parts add theirs from the worker
    void keepRecordingLock(int fd) {
        std::lock_guard guard(locksMutex);
        recordingLocks.push_back(fd);
    }
    SegmentHandler segmentHandler;  // under controlMutex

    void releaseDeletedRecordings(bool all) {
        std::lock_guard guard(locksMutex);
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

AudioCaptureService::AudioCaptureService() : impl_(std::make_unique<Impl>()) {}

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

namespace {

// Whether a recording file holds any sound: a fragment after the header (a process killed
// within the first second leaves the header alone).
bool holdsSound(int fd) {
    char head[8192];
    const ssize_t n = ::pread(fd, head, sizeof head, 0);
    return n > 0 && std::string_view(head, static_cast<std::size_t>(n)).find("moof") != std::string_view::npos;
}

}  // namespace

std::size_t AudioCaptureService::adoptLeftoverRecordings(const std::function<bool(const std::filesystem::path&)>& keep) {
    const auto dir = temporaryDirectory();
    DIR* folder = ::opendir(dir.c_str());
    if (!folder) return 0;
    std::size_t adopted = 0;
    const int dirFd = ::dirfd(folder);
    while (const dirent* entry = ::readdir(folder)) {
        const bool part = isRecordingName(entry->d_name, partPrefix);
        if (!part && !isRecordingName(entry->d_name)) continue;
        const int fd = ::openat(dirFd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat opened {}, named {};
        // Only the user's own regular files, and only those no live process holds locked.
        if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_uid == ::geteuid() &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::fstatat(dirFd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == opened.st_dev &&
            named.st_ino == opened.st_ino) {
            // Held locked while it is taken over, so that no other start takes it too. A
            // part's sound is in its recording's file as well: only that one is kept.
            if (part || !holdsSound(fd)) {
                ::unlinkat(dirFd, entry->d_name, 0);
            } else if (keep && keep(dir / entry->d_name)) {
                ++adopted;
            }
        }
        ::close(fd);
    }
    ::closedir(folder);
    return adopted;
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
    } catch (const Failure<EncoderError>& e) {
        discardFile();
        // A file that takes no bytes (a full or read-only folder) is a file error, as when it
        // cannot be created.
        if (e.error().writeErrno)
            throw std::system_error(e.error().writeErrno, std::generic_category(),
                                    "Cannot write the recording in " + temporaryDirectory().string());
        fail(AudioCaptureError{AudioCaptureError::Kind::failedToStart});
    }
    // Without an analyser the recording goes on without bands.
    recording->analyzer = FFTBandAnalyzer::create(static_cast<int>(blockFrames));

    m.storeBands(std::nullopt);
    m.meter.store(MeterReading{});
    recording->teardownDelay = m.teardownDelay;
    if (m.segmentHandler) {
        recording->parts = std::make_unique<Impl::Recording::Parts>();
        recording->parts->handler = m.segmentHandler;
        recording->parts->segmenter = std::make_unique<SpeechSegmenter>(double(recording->sampleSpec.rate));
    }
    recording->worker = OwnedThread("recording", [r = recording.get()] { r->runWorker(); });
    if (!recording->openStream()) {
        {
            std::lock_guard lock(recording->queueMutex);
            recording->partsDropped = true;
        }
        recording->endInput();
        recording->awaitFile();
        m.closing = std::move(recording);
        discardFile();
        m.storeBands(std::nullopt);
        fail(AudioCaptureError{AudioCaptureError::Kind::failedToStart});
    }

    if (lock >= 0) m.keepRecordingLock(lock);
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

    // Cut short by the sound server or a full disk: what was recorded until then is in the
    // file (each second's fragment is written out as it completes), and is worth sending.
    m.cutShortReason.clear();
    if (error != 0 || interrupted) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        const bool sound = fd >= 0 && holdsSound(fd);
        if (fd >= 0) ::close(fd);
        if (!sound) {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
            if (interrupted) fail(AudioCaptureError{AudioCaptureError::Kind::interrupted});
            throw std::system_error(error, std::generic_category(), "Cannot write " + path.string());
        }
        m.cutShortReason =
            interrupted ? std::string("The sound server stopped during the recording.")
                        : "The temporary folder " + path.parent_path().string() + " could not take the rest of the recording (" +
                              std::generic_category().message(error) + "): free some space there.";
    }
    return path;
}

std::string AudioCaptureService::cutShortReason() {
    std::lock_guard control(impl_->controlMutex);
    return impl_->cutShortReason;
}

void AudioCaptureService::finishRecordingAtExit(const std::function<void(const std::filesystem::path&)>& keep) {
    Impl& m = *impl_;
    m.controlMutex.lock();  // never unlocked: the process ends next
    if (!m.recording || m.currentURL.empty()) return;
    {
        // The whole file is kept: the part being written goes, and none is handed out.
        std::lock_guard lock(m.recording->queueMutex);
        m.recording->partsDropped = true;
    }
    m.recording->endInput();
    m.recording->awaitFile();
    if (keep) keep(m.currentURL);
}

float AudioCaptureService::currentLevel() {
    if (!impl_->isRecording) return 0.0f;
    return levelFromMeter(impl_->meter.load());
}

std::optional<std::vector<float>> AudioCaptureService::currentBands() {
    std::lock_guard lock(impl_->bandsLock);
    return impl_->latestBands;
}

void AudioCaptureService::setSegmentHandler(SegmentHandler handler) {
    std::lock_guard control(impl_->controlMutex);
    impl_->segmentHandler = std::move(handler);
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
