#pragma once
// What outlives a dictation that failed: the recording, where sending it again may mend the
// failure, and every transcript received. Each part is optional.
#include <chrono>
#include <memory>

#include "core/recording_keeping.h"
#include "core/transcript_history.h"

namespace murmurly {

struct DictationSafekeeping {
    std::shared_ptr<RecordingKeeping> keptRecordings;
    std::shared_ptr<TranscriptHistory> history;
    // The pause before the one second try an upload gets by itself.
    std::chrono::nanoseconds retryPause = std::chrono::seconds(2);
};

}  // namespace murmurly
