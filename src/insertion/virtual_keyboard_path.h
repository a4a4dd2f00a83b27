#pragma once
// Typing through the compositor's virtual keyboard protocol (wlroots compositors such as
// sway, Hyprland, river, labwc): reaches native Wayland windows without any consent.
#include <memory>
#include <string>

#include "insertion/delivery_path.h"

namespace murmurly {

class VirtualKeyboardPath final : public DeliveryPath {
public:
    VirtualKeyboardPath();
    ~VirtualKeyboardPath() override;

    std::string name() const override;
    // The compositor of this session offers the virtual keyboard and a seat.
    bool reachesFocus(std::string& why) override;
    // Uploads keymaps made for the text and presses one key per character, paced so the
    // target keeps up; confirmed once the compositor has taken every key.
    void deliver(const std::string& text) override;
};

}  // namespace murmurly
