#pragma once
// The compositor's own clipboard lent to one paste, through its data-control protocol
// (zwlr_data_control_manager_v1: KWin, wlroots). Native Wayland windows paste from this
// clipboard, not from XWayland's, so a paste into them must lend this one.
//
// What is kept of the user's clipboard: every format it offers (its text under each of its
// names, HTML, URI lists, ...), of the images only one (PNG where offered), together at most
// keptBytesLimit and read within keepWait. Whatever this process puts on the clipboard is
// served by the DataControlClipboard's connection and thread until it stops or something
// else is copied: the compositor empties the clipboard when its owner goes, so the user's
// clipboard given back stays only while that owner lives (the desktop's services keep it
// until the process quits).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

namespace murmurly {

class DataControlClipboardLoan;

// This process's client of the compositor's data-control clipboard: one connection with a
// thread that answers its events, serves what was put on the clipboard and follows what it
// holds. Made at the first loan (again after the compositor ended the last one). Any thread.
class DataControlClipboard {
public:
    DataControlClipboard();
    // stop().
    ~DataControlClipboard();
    DataControlClipboard(const DataControlClipboard&) = delete;
    DataControlClipboard& operator=(const DataControlClipboard&) = delete;

    // Whether the compositor of this session offers data control (and a seat).
    static bool offered();
    // Keeps a copy of the user's clipboard and puts text there instead; null when the
    // compositor did not take it, or after stop(). The loan must end before this goes.
    std::unique_ptr<DataControlClipboardLoan> lend(const std::string& text);
    // Ends the connection and its thread (waiting a moment for readers of what it served):
    // the compositor empties what it served. Nothing is lent from then on.
    void stop();

    struct Connection;  // data_control_clipboard.cpp

private:
    friend class DataControlClipboardLoan;
    // The live connection, made when there is none; null when none can be made or after stop().
    std::shared_ptr<Connection> connection();

    std::mutex mutex_;
    std::shared_ptr<Connection> connection_;
    bool stopped_ = false;
};

class DataControlClipboardLoan {
public:
    static constexpr size_t keptBytesLimit = size_t{32} << 20;
    static constexpr std::chrono::milliseconds keepWait{4000};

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
    friend class DataControlClipboard;
    explicit DataControlClipboardLoan(DataControlClipboard& owner) : owner_(owner) {}
    DataControlClipboard& owner_;
    std::shared_ptr<std::atomic<int>> reads_ = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<Source> lent_;
    std::shared_ptr<Source> user_;  // null when the clipboard was empty
    bool keeps_ = false;
};

}  // namespace murmurly
