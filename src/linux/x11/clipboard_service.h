#pragma once
// The clipboard fallback for transcripts.
#include <memory>
#include <string>

#include "core/clipboard_writing.h"

namespace murmurly {

// The CLIPBOARD selection through QClipboard. The write runs on the GUI thread (the caller
// waits for it, bounded); the application keeps owning the selection while it runs. On a
// wlroots compositor (which passes an X client's clipboard to Wayland windows only while
// an X window has the focus) the compositor's own clipboard gets the text too, through
// its data-control protocol (wl-copy). When wl-copy is missing or fails there, the text
// is on the X clipboard only, and write() says so.
class ClipboardService final : public ClipboardWriting {
public:
    ClipboardService();
    ~ClipboardService() override;
    ClipboardService(const ClipboardService&) = delete;
    ClipboardService& operator=(const ClipboardService&) = delete;

    ClipboardCopy write(const std::string& text) override;

    // Why native Wayland windows of this session will not get a copied text (wl-copy is
    // needed here and not found on PATH), or empty when nothing stands in the way.
    static std::string waylandClipboardProblem();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace murmurly
