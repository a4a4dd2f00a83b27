#pragma once
// Models from the model hub, kept the way the hub's own tools keep them, so that a model
// another program already fetched is used as it is and nothing is fetched twice:
//   <cache>/models--<org>--<name>/blobs/<etag>               the file's bytes
//   <cache>/models--<org>--<name>/refs/<revision>            the commit the revision names
//   <cache>/models--<org>--<name>/snapshots/<commit>/<file>  a relative link to its blob
// The cache is $HF_HUB_CACHE, else $HF_HOME/hub, else ~/.cache/huggingface/hub. Files come
// from $HF_ENDPOINT (default https://huggingface.co) /<repo>/resolve/<revision>/<file>, are
// resumed where a download stopped and checked against the hub's checksum before use.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace murmurly {

// A download that did not give a usable model; what() says why and what to do.
class ModelHubError : public std::runtime_error {
public:
    enum class Kind { unreachable, notFound, refused, checksumMismatch, diskFull, fileSystem, cancelled, protocol };
    ModelHubError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// Where the hub and the cache are, from HF_ENDPOINT, HF_HUB_CACHE, HF_HOME, HF_TOKEN (else
// the token file the hub's tools save) and HOME.
struct HubPlace {
    std::string endpoint = "https://huggingface.co";
    std::filesystem::path cache;
    std::string token;  // sent only to the endpoint's own host, never logged

    static HubPlace fromEnvironment(const std::map<std::string, std::string>& environment);
    static HubPlace fromProcess();
};

// The files a Whisper model repository holds; required ones must be there.
struct HubFile {
    const char* name;
    bool required;
};
const std::vector<HubFile>& whisperModelFiles();

class HubCache {
public:
    explicit HubCache(std::filesystem::path root) : root_(std::move(root)) {}
    const std::filesystem::path& root() const { return root_; }

    // <root>/models--<org>--<name>
    std::filesystem::path repositoryFolder(const std::string& repository) const;
    // The snapshot that refs/<revision> names, when it holds every file a model needs
    // (wherever it came from). Reads the disk only.
    std::optional<std::filesystem::path> completeSnapshot(const std::string& repository,
                                                          const std::string& revision = "main") const;

    struct Entry {
        std::string repository;
        std::filesystem::path snapshot;  // empty when no revision is recorded
        std::uintmax_t bytes = 0;        // what its files take on disk
        bool complete = false;           // every file a model needs is there
    };
    // Every model repository in the cache, by name.
    std::vector<Entry> list() const;

private:
    std::filesystem::path root_;
};

struct DownloadProgress {
    std::string file;
    std::uint64_t fileDone = 0, fileTotal = 0;
    std::uint64_t done = 0, total = 0;  // over every file of the model
};
// Called often while bytes arrive; false stops the download (ModelHubError cancelled).
using DownloadProgressCallback = std::function<bool(const DownloadProgress&)>;

class ModelHubClient {
public:
    explicit ModelHubClient(HubPlace place);

    // Brings every file of the model into the cache (what is there already is not fetched
    // again) and returns its snapshot folder. Blocks; throws ModelHubError.
    std::filesystem::path download(const std::string& repository, const DownloadProgressCallback& progress = {},
                                   const std::string& revision = "main");

    // How often a download cut off mid-file is resumed before giving up.
    static constexpr int resumeAttempts = 5;

private:
    HubPlace place_;
};

}  // namespace murmurly
