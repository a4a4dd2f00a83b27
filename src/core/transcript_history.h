#pragma once
// The last transcripts of this run, newest first, so that words typed into the wrong window
// can be copied again. Kept in memory only. Any thread.
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murmurly {

class TranscriptHistory {
public:
    static constexpr std::size_t defaultCapacity = 10;

    struct Entry {
        std::string text;
        std::chrono::system_clock::time_point receivedAt;
        bool operator==(const Entry&) const = default;
    };

    explicit TranscriptHistory(std::size_t capacity = defaultCapacity);

    // Kept as transcriptAsPlainText() makes it: what is read back from here goes to the
    // clipboard and to terminals.
    void add(std::string_view text, std::chrono::system_clock::time_point receivedAt = std::chrono::system_clock::now());
    std::vector<Entry> entries() const;
    std::optional<Entry> latest() const;
    void clear();

    // Called after every change, on the thread that made it.
    void setOnChange(std::function<void()> onChange);

private:
    void changed();

    mutable std::mutex mutex_;
    std::size_t capacity_;
    std::deque<Entry> entries_;  // newest first
    std::function<void()> onChange_;
};

}  // namespace murmurly
