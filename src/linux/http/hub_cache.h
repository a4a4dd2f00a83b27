#pragma once
// The model hub's cache, laid out the way the hub's own tools keep it, so that a model
// another program already fetched is used as it is and nothing is fetched twice:
//   <cache>/models--<org>--<name>/blobs/<etag>               the file's bytes
//   <cache>/models--<org>--<name>/refs/<revision>            the commit the revision names
//   <cache>/models--<org>--<name>/snapshots/<commit>/<file>  a relative link to its blob
// The cache is $HF_HUB_CACHE, else $HF_HOME/hub, else $XDG_CACHE_HOME/huggingface/hub, else
// ~/.cache/huggingface/hub. Reading it touches the disk only.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace murmurly {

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

// True for a name usable as one file name in the cache (etags, commits, revisions).
bool isSafeCacheName(const std::string& name);
// The first line of a file, trimmed; empty when it cannot be read.
std::string readFirstLine(const std::filesystem::path& file);

}  // namespace murmurly
