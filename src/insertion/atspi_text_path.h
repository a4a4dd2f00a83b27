#pragma once
// Inserting text at the caret through the focused field's AT-SPI EditableText interface,
// into the element the resolver found: no key events, no keymap changes, no consent, on
// every compositor, 2,000 characters in milliseconds. GTK 3, GTK 4 and Qt fields offer it;
// Chromium's web fields do not.
#include <string>

#include "core/delivery_path.h"

namespace murmurly {

class AtspiTextPath final : public DeliveryPath {
public:
    enum class Fields {
        toolkitFields,  // not browsers' (their pages listen to key events, which this sends none of)
        allFields,
    };
    explicit AtspiTextPath(Fields fields);

    std::string name() const override;
    // A native Wayland window's editable element that offers Text and EditableText.
    bool reaches(const FocusAnswer& answer, std::string& why) override;
    // Replaces a selection, inserts at the caret, puts the caret after the text, and
    // confirms by reading the text back.
    Arrival deliver(const FocusAnswer& answer, const std::string& text) override;

private:
    Fields fields_;
};

// Whether a toolkit name is a web browser's.
bool isBrowserToolkit(const std::string& toolkit);

}  // namespace murmurly
