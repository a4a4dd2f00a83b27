#pragma once
// One part of a recording, cut at a pause while the recording goes on, as the capture hands
// it out: its own audio file, and where it lies in the whole recording.
#include <filesystem>
#include <functional>

namespace murmurly {

struct RecordedSegment {
    int index = 0;  // 0, 1, ... in the order spoken
    // A complete, closed audio file of this part alone, the receiver's from now on. Empty
    // when it could not be written (error).
    std::filesystem::path file;
    double startSeconds = 0;  // where it lies in the whole recording
    double endSeconds = 0;
    bool hasSpeech = true;  // false: silence alone, not worth sending (only a last part)
    bool last = false;      // the part from the last cut to the end of the recording
    // The errno of a part that could not be written: no further parts come for that
    // recording, and only its whole file holds the speech from this part's start on.
    int error = 0;
};

// Called with each part as soon as its file is complete, in order.
using SegmentHandler = std::function<void(RecordedSegment)>;

}  // namespace murmurly
