#pragma once
// Inserting text at the caret through the focused field's AT-SPI EditableText interface:
// works on every compositor (GNOME, KDE, wlroots) without consent, where the field offers
// it (GTK 3, GTK 4 and Qt fields do; web fields of Chromium do not).
#include <memory>
#include <string>

#include "insertion/delivery_path.h"

namespace murmurly {

class AtspiTextPath final : public DeliveryPath {
public:
    AtspiTextPath();
    ~AtspiTextPath() override;

    std::string name() const override;
    // The focused element of the active window is editable and offers EditableText.
    bool reachesFocus(std::string& why) override;
    // Replaces a selection, inserts at the caret, puts the caret after the text, and
    // confirms by reading the text back.
    void deliver(const std::string& text) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace murmurly
