#pragma once
// The clipboard fallback for transcripts, as the coordinator sees it.
#include <string>

namespace murmurly {

// Where a copied text can be pasted.
struct ClipboardCopy {
    // Empty when every application of the session can paste it. Otherwise the sentence to
    // tell instead of "Transcript copied to clipboard.": which applications can paste it,
    // which cannot, and why.
    std::string limitation;
};

class ClipboardWriting {
public:
    virtual ~ClipboardWriting() = default;
    // Afterwards the clipboard holds exactly this plain text. Any thread; never fails.
    virtual ClipboardCopy write(const std::string& text) = 0;
};

}  // namespace murmurly
