#pragma once
// The local engine's models on this computer, as the views need them: whether one is there
// and fetching one, in the background.
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace murmurly {

class ModelLibrary {
public:
    virtual ~ModelLibrary() = default;
    // True when the model (a hub repository or a folder) is on this computer, complete. Reads the disk only.
    virtual bool isAvailable(const std::string& model) = 0;
    // Fetches the hub repository in the background; progress is called as bytes arrive and
    // done once at the end with the download's failure (the hub client's Failure<E>, a file's
    // std::system_error), or null. Both on the library's thread. A download already running
    // is not started again (false).
    virtual bool download(const std::string& repository, std::function<void(std::uint64_t done, std::uint64_t total)> progress,
                          std::function<void(std::exception_ptr failure)> done) = 0;
    // Stops the download under way (its done then reports the stop).
    virtual void cancel() = 0;
};

// Where a model download stands, as the controller publishes it.
struct ModelDownloadState {
    std::string repository;  // empty: none started in this run
    bool running = false;
    std::uint64_t done = 0, total = 0;
    std::optional<std::string> error;  // the last download's failure, as the user is told it

    bool operator==(const ModelDownloadState&) const = default;
};

}  // namespace murmurly
