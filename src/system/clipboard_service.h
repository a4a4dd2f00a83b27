#pragma once
// The clipboard fallback for transcripts.
#include <string>

namespace murmurly {

class ClipboardWriting {
public:
    virtual ~ClipboardWriting() = default;
    // Afterwards the clipboard holds exactly this plain text. Any thread; never fails.
    virtual void write(const std::string& text) = 0;
};

}  // namespace murmurly
