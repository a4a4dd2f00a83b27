#pragma once
// Models fetched from the model hub into its cache (hub_cache.h): each file from
// $HF_ENDPOINT (default https://huggingface.co) /<repo>/resolve/<revision>/<file>, resumed
// where a download stopped and checked against the hub's checksum before use.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/failure.h"
#include "linux/http/hub_cache.h"

namespace murmurly {

// A download that did not give a usable model; what() says why and what to do.
// Thrown as Failure<ModelHubError>; the description is the message, which names what failed.
struct ModelHubError {
    // notWhisper: the repository holds another kind of model (told before its weights are fetched).
    enum class Kind { unreachable, notFound, refused, checksumMismatch, diskFull, fileSystem, cancelled, protocol, notWhisper };
    Kind kind;
    std::string message;

    std::string description() const { return message; }
};

struct DownloadProgress {
    std::string file;
    std::uint64_t fileDone = 0, fileTotal = 0;
    std::uint64_t done = 0, total = 0;  // over every file of the model
};
// Called often while bytes arrive; false stops the download (Failure<ModelHubError>, cancelled).
using DownloadProgressCallback = std::function<bool(const DownloadProgress&)>;

class ModelHubClient {
public:
    explicit ModelHubClient(HubPlace place);

    // Brings every file of the model into the cache (what is there already is not fetched
    // again) and returns its snapshot folder. Blocks; throws Failure<ModelHubError>.
    std::filesystem::path download(const std::string& repository, const DownloadProgressCallback& progress = {},
                                   const std::string& revision = "main");

    // How often a download cut off mid-file is resumed before giving up.
    static constexpr int resumeAttempts = 5;

private:
    HubPlace place_;
};

}  // namespace murmurly
