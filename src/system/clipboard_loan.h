#pragma once
// The clipboard lent to one paste: it holds a text while the focused application reads it,
// then what the user had copied comes back.
#include <atomic>
#include <memory>
#include <string>

namespace murmurly {

class ClipboardLoan {
public:
    // Whether this process has a clipboard to lend (a GUI application runs).
    static bool available();
    // Keeps a copy of every format on the clipboard and puts text there instead; null when
    // the GUI thread did not do it in time. Any thread.
    static std::unique_ptr<ClipboardLoan> lend(const std::string& text);
    // Puts the copy back (or leaves the clipboard empty if it was), unless something else was
    // copied in the meantime. Any thread; bounded.
    ~ClipboardLoan();
    ClipboardLoan(const ClipboardLoan&) = delete;
    ClipboardLoan& operator=(const ClipboardLoan&) = delete;

    // How many times another application has read the text so far.
    int reads() const { return reads_->load(); }

private:
    ClipboardLoan();
    struct Saved;
    std::shared_ptr<std::atomic<int>> reads_;
    std::shared_ptr<Saved> saved_;
};

}  // namespace murmurly
