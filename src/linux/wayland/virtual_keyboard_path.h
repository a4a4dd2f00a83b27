#pragma once
// Typing through the compositor's virtual keyboard protocol (wlroots compositors such as
// sway, Hyprland, river, labwc): reaches native Wayland windows without any consent.
#include <memory>
#include <string>

#include "core/delivery_path.h"

namespace murmurly {

class DataControlClipboard;

class VirtualKeyboardPath final : public DeliveryPath {
public:
    // Pastes into Chromium's fields through clipboard (the compositor's, lent); without one
    // it only types.
    explicit VirtualKeyboardPath(std::shared_ptr<DataControlClipboard> clipboard = nullptr);
    ~VirtualKeyboardPath() override;

    std::string name() const override;
    // A native Wayland window has the focus, and the compositor of this session offers the
    // virtual keyboard and a seat.
    bool reaches(const FocusAnswer& answer, std::string& why) override;
    // Whether the compositor offers the virtual keyboard and a seat, wherever the focus is.
    bool compositorOffers(std::string& why);
    // Uploads keymaps made for the text and presses one key per character, paced so the
    // target keeps up; then waits until the field shows the text where it can be read.
    // Chromium's fields (and Electron's) take key events of their own keymap badly (spaces
    // and characters lost, one above U+FFFF cut to 16 bits): where this process can lend the
    // compositor's clipboard, the text is pasted there with Ctrl+V instead, and the user's
    // clipboard comes back.
    Arrival deliver(const FocusAnswer& answer, const std::string& text) override;
    // Only the typing, confirmed once the compositor has taken every key.
    void type(const std::string& text);

private:
    bool pastesInto(const FocusAnswer& answer) const;
    Arrival paste(const FocusAnswer& answer, const std::string& text);

    std::shared_ptr<DataControlClipboard> clipboard_;
};

}  // namespace murmurly
