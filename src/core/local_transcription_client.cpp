/*
 * Runs speech recognition on a worker thread and hands the result back to the coroutine that asked
 * for it. The client itself holds little: configuration, model and state live in a shared block
 * that queued jobs keep alive. A transcription decodes the audio, makes sure the chosen model is
 * loaded, runs it and trims the text. Loading or releasing the model ahead of time goes through
 * the same worker, and each change of model state is reported through one handler.
 */
#include "core/local_transcription_client.h"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <mutex>

#include "core/failure.h"
#include "core/text.h"
#include "core/segment_text.h"

namespace murmurly {

// What the engine's jobs share with the client; a job still running after the client is
// gone keeps it alive.
struct LocalTranscriptionClient::Shared {
    AppConfig config;
    LocalEngineParts parts;

    // Guards the state, problem, model, folder and handler below. It is not recursive, so nothing
    // that may lock it again is called while it is held.
    mutable std::mutex mutex;
    ModelState state = ModelState::none;
    std::string problem;
    std::shared_ptr<SpeechModel> model;
    std::filesystem::path folder;
    std::function<void()> onState;
    // Requested when the client goes (quitting): a transcription under way stops.
    std::stop_source stop;

    // Copies the handler under the lock and calls it after unlocking, because a handler will
    // naturally ask for modelState() or engineStatus(), which lock the same mutex. Call it only
    // with the mutex free.
    void changed() {
        std::function<void()> handler;
        {
            std::lock_guard lock(mutex);
            handler = onState;
        }
        if (handler) handler();
    }

    // The model the settings name, loaded once and kept while they name it. Engine thread.
    std::shared_ptr<SpeechModel> ensureModel(const EngineSettings& settings) {
        // Located anew on every call, so a changed setting is noticed at the next job without any
        // notification.
        std::filesystem::path wanted;
        try {
            wanted = parts.locateModel(settings);
        } catch (...) {
            recordFailure(std::current_exception());
            throw;
        }
        {
            std::lock_guard lock(mutex);
            // Both conditions are needed: after a failed load the folder may still name the
            // earlier model while the pointer is null.
            if (model && folder == wanted) return model;
            model.reset();  // another model was chosen: the old one goes first
            state = ModelState::loading;
        }
        // Announced before the slow load, which runs without the lock, so other threads can read
        // the loading state meanwhile.
        changed();
        std::shared_ptr<SpeechModel> loaded;
        try {
            // An error that already is a LocalEngineError passes on unchanged; any other is
            // wrapped as modelUnusable with the folder and the cause in its message. Both are
            // recorded before they are thrown.
            loaded = parts.loadModel(wanted);
        } catch (const Failure<LocalEngineError>&) {
            recordFailure(std::current_exception());
            throw;
        } catch (...) {
            const std::string why = describe(std::current_exception());
            auto error = Failure<LocalEngineError>(LocalEngineError{
                LocalEngineError::Kind::modelUnusable,
                "The model in " + wanted.string() + " could not be loaded: " + why +
                    " Download it again (murmurly model download), or choose another model."});
            recordFailure(std::make_exception_ptr(error));
            throw error;
        }
        {
            std::lock_guard lock(mutex);
            model = loaded;
            folder = wanted;
            state = ModelState::loaded;
            problem.clear();
        }
        changed();
        return loaded;
    }

    // Also drops the current model, even when only locating the wanted one failed, so the next
    // ensureModel() has to load again. Must be called without the mutex held.
    void recordFailure(std::exception_ptr error) {
        {
            std::lock_guard lock(mutex);
            model.reset();
            state = ModelState::failed;
            problem = describe(error);
        }
        changed();
    }

    // Returns to the initial state, forgetting any earlier failure as well as the model.
    void release() {
        std::shared_ptr<SpeechModel> old;
        bool was = false;
        {
            std::lock_guard lock(mutex);
            old = std::move(model);
            was = state != ModelState::none;
            state = ModelState::none;
            problem.clear();
            folder.clear();
        }
        old.reset();  // here, outside the lock: unmapping the weights takes a moment
        // Releasing when the state was already none changes nothing visible, so no handler is
        // called.
        if (was) changed();
    }

    std::string run(const std::filesystem::path& audio, const EngineSettings& engine,
                    const TranscriptionSettings& settings) {
        std::vector<float> samples;
        try {
            // Decoding comes before the model, so an unreadable recording fails without the cost
            // of a load.
            samples = parts.decodeAudio(audio);
        } catch (const std::system_error&) {
            throw;  // the file itself: missing or unreadable, as for the cloud
        } catch (...) {
            fail(LocalEngineError{LocalEngineError::Kind::audioUnreadable,
                                            "The recording could not be decoded: " +
                                                describe(std::current_exception())});
        }
        const std::shared_ptr<SpeechModel> speech = ensureModel(engine);
        std::string text;
        try {
            // The token comes from the shared stop source, which the client's destructor triggers.
            // Whatever the model throws, then or otherwise, is reported as engineFailed.
            text = speech->transcribe(samples, SpeechOptions{settings.language, settings.prompt}, stop.get_token());
        } catch (...) {
            fail(LocalEngineError{LocalEngineError::Kind::engineFailed,
                                            "The local engine failed: " + describe(std::current_exception())});
        }
        text = trimmed(text);
        // Tested after trimming, so a result made only of whitespace counts as nothing heard
        // rather than as a successful empty text.
        if (text.empty())
            fail(LocalEngineError{LocalEngineError::Kind::nothingHeard, "No words were heard in the recording."});
        return text;
    }
};

LocalTranscriptionClient::LocalTranscriptionClient(AppConfig config, LocalEngineParts parts)
    : shared_(std::make_shared<Shared>()), worker_(std::make_shared<BoundedWorker>(std::chrono::milliseconds(300), "local engine")) {
    shared_->config = std::move(config);
    shared_->parts = std::move(parts);
}

// The handler goes first, so that later state changes find none to call. The stop request precedes
// giving up the worker, so that a running transcription is already told to end by then.
LocalTranscriptionClient::~LocalTranscriptionClient() {
    setEngineStatusHandler(nullptr);
    shared_->stop.request_stop();
    worker_.reset();
}

// Hands over the shared block and the worker instead of this. An asio awaitable starts only when
// it is awaited, which may be after the client is gone.
asio::awaitable<std::string> LocalTranscriptionClient::transcribe(std::filesystem::path audioURL,
                                                                  std::string textBefore) {
    return run(shared_, worker_, std::move(audioURL), std::move(textBefore));
}

asio::awaitable<std::string> LocalTranscriptionClient::run(std::shared_ptr<Shared> state,
                                                           std::weak_ptr<BoundedWorker> weakWorker,
                                                           std::filesystem::path audioURL, std::string textBefore) {
    // Settings are read when the coroutine starts and then travel with the job by value, so later
    // changes do not affect it. Invalid ones fail here, before anything is queued.
    TranscriptionSettings settings = state->config.transcriptionSettings();
    validate(settings);
    settings.prompt = segmentPrompt(settings.prompt, textBefore);
    const EngineSettings engine = state->config.engineSettings();
    // The weak pointer keeps an unstarted coroutine from prolonging the worker's life. Once
    // locked, this local holds the worker until the coroutine ends, which is why the initiation
    // below can use a raw pointer.
    const std::shared_ptr<BoundedWorker> worker = weakWorker.lock();
    if (!worker) fail(LocalEngineError{LocalEngineError::Kind::engineFailed, "The local engine has stopped."});
    // What the job needs goes in as arguments, not captures: GCC 12 destroys a coroutine's
    // captured lambda state twice here.
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::string)>(
        [worker = worker.get()](auto handler, std::shared_ptr<Shared> shared, std::filesystem::path audio, EngineSettings engine,
                 TranscriptionSettings settings) {
            // The caller's executor stays busy until its handler has run there.
            auto work = asio::make_work_guard(asio::get_associated_executor(handler));
            using Handler = decltype(handler);
            using Work = decltype(work);
            struct Pending {
                Handler handler;
                Work work;
            };
            // The completion handler can only be moved, so it sits in one shared block that both
            // the worker's job and the posted completion can hold.
            auto pending = std::make_shared<Pending>(Pending{std::move(handler), std::move(work)});
            worker->post([pending, shared = std::move(shared), audio = std::move(audio), engine = std::move(engine),
                          settings = std::move(settings)] {
                // Exceptions are caught on the worker and carried over as a pointer; the awaiting
                // coroutine rethrows a non-null one, and otherwise receives the text.
                std::exception_ptr error;
                std::string text;
                try {
                    text = shared->run(audio, engine, settings);
                } catch (...) {
                    error = std::current_exception();
                }
                auto executor = pending->work.get_executor();
                // The error moves along: this thread keeps no reference to it, so the
                // exception is released on the caller's thread alone.
                asio::post(executor, [pending, error = std::move(error), text = std::move(text)]() mutable {
                    std::move(pending->handler)(error, std::move(text));
                    // Let go only after the handler has returned; released earlier, the caller's
                    // io_context could run out of work and stop before resuming the coroutine.
                    pending->work.reset();
                });
            });
        },
        asio::use_awaitable, std::move(state), std::move(audioURL), engine, settings);
}

// Brings the model in line with the current settings: loaded ahead of time for the local engine,
// released otherwise. It returns without waiting, and the outcome shows in modelState() and
// loadProblem().
void LocalTranscriptionClient::prepareEngine() noexcept {
    try {
        if (shared_->config.usesLocalEngine()) {
            const EngineSettings engine = shared_->config.engineSettings();
            // Captures the shared block and a copy of the settings, not this, so the job stays
            // valid if the client is destroyed first.
            worker_->post([shared = shared_, engine] {
                try {
                    shared->ensureModel(engine);
                } catch (...) {
                    // Recorded in the state; a dictation tells its own error.
                }
            });
        } else {
            worker_->post([shared = shared_] { shared->release(); });
        }
    } catch (...) {
        // No job could be queued: the next dictation loads the model itself.
    }
}

LocalTranscriptionClient::ModelState LocalTranscriptionClient::modelState() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->state;
}

// The text stays until a load succeeds or the model is released, so during a retry it still
// describes the previous failure.
std::string LocalTranscriptionClient::loadProblem() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->problem;
}

// Empty in every state but loading; a failed load is told through loadProblem() instead.
std::string LocalTranscriptionClient::engineStatus() const {
    return modelState() == ModelState::loading ? "Loading model\u2026" : std::string();
}

// Replaces the previous handler, and null removes it. It is not called for the present state, and
// later calls come on the thread that made the change, so a handler must pass work on to its own
// thread where needed.
void LocalTranscriptionClient::setEngineStatusHandler(std::function<void()> handler) {
    std::lock_guard lock(shared_->mutex);
    shared_->onState = std::move(handler);
}

}  // namespace murmurly
