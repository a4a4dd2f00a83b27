/*
 * Keeps a bounded, newest-first list of cleaned transcripts behind one mutex. Readers get copies,
 * so a later add() cannot alter what they hold. Writers release the lock before calling changed(),
 * which takes it again to fetch the callback.
 */
#include "core/transcript_history.h"

#include "core/transcript_text.h"

namespace murmurly {

TranscriptHistory::TranscriptHistory(std::size_t capacity) : capacity_(capacity) {}

void TranscriptHistory::add(std::string_view text, std::chrono::system_clock::time_point receivedAt) {
    std::string safe = transcriptAsPlainText(text);
    {
        std::lock_guard lock(mutex_);
        // With a capacity of 0 the new entry is popped at once.
        entries_.push_front({std::move(safe), receivedAt});
        while (entries_.size() > capacity_) entries_.pop_back();
    }
    changed();
}

std::vector<TranscriptHistory::Entry> TranscriptHistory::entries() const {
    std::lock_guard lock(mutex_);
    return {entries_.begin(), entries_.end()};
}

std::optional<TranscriptHistory::Entry> TranscriptHistory::latest() const {
    std::lock_guard lock(mutex_);
    if (entries_.empty()) return std::nullopt;
    return entries_.front();
}

void TranscriptHistory::clear() {
    {
        std::lock_guard lock(mutex_);
        entries_.clear();
    }
    changed();
}

void TranscriptHistory::setOnChange(std::function<void()> onChange) {
    std::lock_guard lock(mutex_);
    onChange_ = std::move(onChange);
}

void TranscriptHistory::changed() {
    std::function<void()> onChange;
    {
        std::lock_guard lock(mutex_);
        // Copied so it can run unlocked: a callback that calls entries() would otherwise lock
        // mutex_ twice.
        onChange = onChange_;
    }
    if (onChange) onChange();
}

}  // namespace murmurly
