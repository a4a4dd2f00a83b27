#pragma once
// Where recordings wait whose transcription failed for a reason that sending again may mend
// (no connection, a time-out, the server busy or failing), so that the user's words are not
// lost with the failure.
#include <cstddef>
#include <filesystem>
#include <optional>

namespace murmurly {

class RecordingKeeping {
public:
    virtual ~RecordingKeeping() = default;
    // Takes the recording over (it is no longer at its old path) and gives the path it is
    // kept under; nothing when it could not be kept, in which case the recording is left
    // where it was.
    virtual std::optional<std::filesystem::path> keep(const std::filesystem::path& recording) = 0;
    // The newest recording still kept.
    virtual std::optional<std::filesystem::path> newest() = 0;
    // How many recordings are kept.
    virtual std::size_t count() = 0;
    // Deletes a kept recording: it was sent, or sending it again cannot succeed.
    virtual void discard(const std::filesystem::path& kept) = 0;
};

}  // namespace murmurly
