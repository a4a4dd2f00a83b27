#pragma once
// The clipboard lent to one paste: it holds a text while the focused application reads it,
// then what the user had copied comes back.
//
// What is kept of the user's clipboard: its text, every format named by a MIME type (HTML,
// URI lists, file lists, ...), and of the images only one (PNG where offered), together at
// most keptBytesLimit and read within keepWait. It is read on the calling thread through an
// X connection of its own, so the GUI thread is never held by a slow or large clipboard. When it cannot be kept (too large, or its owner does not answer
// in time), the transcript is lent all the same and stays on the clipboard afterwards.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace murmurly {

class ClipboardLoan {
public:
    static constexpr size_t keptBytesLimit = size_t{32} << 20;
    static constexpr std::chrono::milliseconds keepWait{4000};

    // Whether this process has a clipboard to lend (a GUI application runs).
    static bool available();
    // Keeps a copy of the user's clipboard (see above) and puts text there instead; null when
    // the GUI thread did not do it in time. Any thread but the GUI thread: reading the
    // clipboard waits for its owner, which may be this process's GUI thread.
    static std::unique_ptr<ClipboardLoan> lend(const std::string& text);
    // Puts the copy back (or leaves the clipboard empty if it was), unless something else was
    // copied in the meantime or the user's clipboard could not be kept. Any thread; bounded.
    ~ClipboardLoan();
    ClipboardLoan(const ClipboardLoan&) = delete;
    ClipboardLoan& operator=(const ClipboardLoan&) = delete;

    // How many times another application has read the text so far.
    int reads() const { return reads_->load(); }
    // Whether the user's clipboard was kept and comes back when the loan ends; false means
    // the lent text stays on the clipboard instead.
    bool keepsUserClipboard() const { return keeps_; }

private:
    ClipboardLoan();
    struct Saved;
    std::shared_ptr<std::atomic<int>> reads_;
    std::shared_ptr<Saved> saved_;
    bool keeps_ = false;
};

}  // namespace murmurly
