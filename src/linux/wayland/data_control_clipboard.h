#pragma once
// The compositor's own clipboard lent to one paste, through its data-control protocol
// (zwlr_data_control_manager_v1: KWin, wlroots). Native Wayland windows paste from this
// clipboard, not from XWayland's, so a paste into them must lend this one.
//
// What is kept of the user's clipboard: every format it offers (its text under each of its
// names, HTML, URI lists, ...), of the images only one (PNG where offered), together at most
// keptBytesLimit and read within keepWait. Whatever this process puts on the clipboard is
// served by a connection and thread of its own for as long as the process runs or until
// something else is copied: the compositor empties the clipboard when its owner goes, so the
// user's clipboard given back stays only while this process lives.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace murmurly {

class DataControlClipboardLoan {
public:
    static constexpr size_t keptBytesLimit = size_t{32} << 20;
    static constexpr std::chrono::milliseconds keepWait{4000};

    // Whether the compositor of this session offers data control (and a seat).
    static bool offered();
    // Keeps a copy of the user's clipboard and puts text there instead; null when the
    // compositor did not take it. Any thread.
    static std::unique_ptr<DataControlClipboardLoan> lend(const std::string& text);
    // Puts the copy back (or empties the clipboard if it was empty), unless something else
    // was copied in the meantime or the user's clipboard could not be kept (then the lent
    // text stays). Bounded.
    ~DataControlClipboardLoan();
    DataControlClipboardLoan(const DataControlClipboardLoan&) = delete;
    DataControlClipboardLoan& operator=(const DataControlClipboardLoan&) = delete;

    // How many times another application has asked for the lent text so far.
    int reads() const { return reads_->load(); }
    // Whether the user's clipboard was kept and comes back when the loan ends.
    bool keepsUserClipboard() const { return keeps_; }

    struct Source;

private:
    DataControlClipboardLoan() = default;
    std::shared_ptr<std::atomic<int>> reads_ = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<Source> lent_;
    std::shared_ptr<Source> user_;  // null when the clipboard was empty
    bool keeps_ = false;
};

}  // namespace murmurly
