#pragma once
// The clipboard fallback for transcripts.
#include <memory>
#include <string>

namespace murmurly {

class ClipboardWriting {
public:
    virtual ~ClipboardWriting() = default;
    // Afterwards the clipboard holds exactly this plain text. Any thread; never fails.
    virtual void write(const std::string& text) = 0;
};

// The CLIPBOARD selection through QClipboard. The write runs on the GUI thread (the caller
// waits for it, bounded); the application keeps owning the selection while it runs. On a
// wlroots compositor (which passes an X client's clipboard to Wayland windows only while
// an X window has the focus) the compositor's own clipboard gets the text too, through
// its data-control protocol (wl-copy).
class ClipboardService final : public ClipboardWriting {
public:
    ClipboardService();
    ~ClipboardService() override;
    ClipboardService(const ClipboardService&) = delete;
    ClipboardService& operator=(const ClipboardService&) = delete;

    void write(const std::string& text) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace murmurly
