#pragma once
// Where recordings wait whose text has not reached its field yet: from the moment a recording
// ends until its transcript is delivered, across a failure, a quit or a crash, so that the
// user's words are never lost on the way.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace murmurly {

class RecordingKeeping {
public:
    virtual ~RecordingKeeping() = default;
    // Takes the recording over (it is no longer at its old path) and gives the path it is
    // kept under; nothing when it could not be kept, in which case the recording is left
    // where it was and whyNot (when given) says why, as a clause for the user.
    virtual std::optional<std::filesystem::path> keep(const std::filesystem::path& recording,
                                                      std::string* whyNot = nullptr) = 0;
    // The newest recording still kept.
    virtual std::optional<std::filesystem::path> newest() = 0;
    // Every recording kept, oldest first.
    virtual std::vector<std::filesystem::path> all() = 0;
    // How many recordings are kept.
    virtual std::size_t count() = 0;
    // Deletes a kept recording: its text was delivered, or sending it again cannot succeed.
    virtual void discard(const std::filesystem::path& kept) = 0;
};

}  // namespace murmurly
