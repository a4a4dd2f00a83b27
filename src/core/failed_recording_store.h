#pragma once
// The recordings whose text has not been delivered, as files in a private folder (the user's
// cache folder, mode 0700; each file 0600), never in a shared temporary folder. At most
// `capacity` are kept, the newest, and none older than `maximumAge`.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <vector>

#include "core/recording_keeping.h"

namespace murmurly {

class FailedRecordingStore final : public RecordingKeeping {
public:
    // Room for a full queue of dictations on their way and the failures before it.
    static constexpr std::size_t defaultCapacity = 20;
    static constexpr std::chrono::hours defaultMaximumAge{24 * 7};

    // The folder is made (0700) at the first keep; an existing one must be a real folder of
    // this user's, or nothing is kept there.
    explicit FailedRecordingStore(std::filesystem::path folder, std::size_t capacity = defaultCapacity,
                                  std::chrono::seconds maximumAge = defaultMaximumAge);

    // $XDG_CACHE_HOME/murmurly/failed-recordings, else ~/.cache/murmurly/failed-recordings.
    static std::filesystem::path defaultFolder();

    std::filesystem::path keep(const std::filesystem::path& recording) override;
    std::optional<std::filesystem::path> newest() override;
    std::vector<std::filesystem::path> all() override;
    std::size_t count() override;
    void discard(const std::filesystem::path& kept) override;

private:
    // The kept recordings, oldest first, after the too old and the surplus are deleted.
    std::vector<std::filesystem::path> prunedLocked();
    // Empty when the folder can be written into (made when create); otherwise why not.
    std::string folderProblemLocked(bool create);

    std::mutex mutex_;
    std::filesystem::path folder_;
    std::size_t capacity_;
    std::chrono::seconds maximumAge_;
};

}  // namespace murmurly
