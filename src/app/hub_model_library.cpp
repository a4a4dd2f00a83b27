/*
 * Answers whether a model is on disk and runs one download at a time on a background thread. The
 * library and that thread share two flags: one asks the transfer to stop, the other refuses a
 * second download while one runs. Both are held by shared pointers, so the thread can still use
 * them if the bounded join in the destructor gives up first.
 */
#include "app/hub_model_library.h"

#include <cstdlib>

#include "core/engine_choice.h"
#include "core/model_folder.h"

namespace murmurly {

HubModelLibrary::HubModelLibrary(HubPlace place) : place_(std::move(place)) {}

HubModelLibrary::~HubModelLibrary() {
    // The stop must be requested before the join, or the join would spend its whole timeout on a
    // long transfer.
    cancel();
    // The transfer notices the stop within a second (libcurl's progress calls).
    thread_.join(std::chrono::seconds(3));
}

bool HubModelLibrary::isAvailable(const std::string& model) {
    const char* home = std::getenv("HOME");
    const LocalModelReading reading = readLocalModel(model, home ? home : "");
    if (!reading.source) return false;
    if (reading.source->kind == LocalModelSource::Kind::folder) return !modelFolderProblem(reading.source->value);
    return HubCache(place_.cache).completeSnapshot(reading.source->value).has_value();
}

bool HubModelLibrary::download(const std::string& repository, std::function<void(std::uint64_t, std::uint64_t)> progress,
                               std::function<void(std::exception_ptr)> done) {
    std::lock_guard lock(mutex_);
    // exchange tests and claims the slot in one step; false tells the caller that neither callback
    // will be called.
    if (running_->exchange(true)) return false;
    // A fresh flag for each download, so an earlier cancel() does not stop this one.
    stop_ = std::make_shared<std::atomic<bool>>(false);
    // The thread owns what it touches: a copy of the place, the flags, the callbacks.
    thread_ = OwnedThread("model download", [place = place_, repository, progress = std::move(progress),
                                             done = std::move(done), stop = stop_, running = running_] {
        std::exception_ptr failure;
        try {
            ModelHubClient(place).download(repository, [&](const DownloadProgress& p) {
                if (progress) progress(p.done, p.total);
                return !stop->load();
            });
        } catch (...) {
            // Nothing may escape the thread's function, so any failure is carried to done, which
            // gets a null pointer on success. Both callbacks run on the download thread.
            failure = std::current_exception();
        }
        running->store(false);
        if (done) done(failure);
    });
    return true;
}

void HubModelLibrary::cancel() {
    std::lock_guard lock(mutex_);
    if (stop_) stop_->store(true);
}

}  // namespace murmurly
