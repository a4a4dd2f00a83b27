#pragma once
// Where recordings wait whose text has not reached its field yet: from the moment a recording
// ends until its transcript is delivered, across a failure, a quit or a crash, so that the
// user's words are never lost on the way.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/failure.h"

namespace murmurly {

// Why a recording is not kept, or the kept ones are not sent again; thrown as
// Failure<RecordingKeepingError>. notKept: the folder could not take the recording (detail
// says why, as a clause); nothingWaiting: no recording waits to be sent again; quitting:
// Murmurly is ending and starts nothing more.
struct RecordingKeepingError {
    enum class Kind { notKept, nothingWaiting, quitting };
    Kind kind;
    std::string detail{};

    std::string description() const {
        switch (kind) {
            case Kind::notKept: return "The recording could not be kept (" + detail + "), so the words are lost.";
            case Kind::nothingWaiting: return "No recording is waiting to be sent again.";
            case Kind::quitting: return "Murmurly is quitting.";
        }
        return {};
    }
};

class RecordingKeeping {
public:
    virtual ~RecordingKeeping() = default;
    // Takes the recording over (it is no longer at its old path) and gives the path it is
    // kept under. Throws Failure<RecordingKeepingError> (notKept) when it could not be kept;
    // the recording is then left where it was.
    virtual std::filesystem::path keep(const std::filesystem::path& recording) = 0;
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
