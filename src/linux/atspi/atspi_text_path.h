#pragma once
// Inserting text at the caret through the focused field's AT-SPI EditableText interface,
// into the element the resolver found: no key events, no keymap changes, no consent, on
// every compositor, 2,000 characters in milliseconds. GTK 3, GTK 4 and Qt fields offer it;
// Chromium's web fields do not. On X11 it takes GTK's and Qt's own text fields ahead of
// typed keys: a long text arrives at once instead of at the pace the window digests key
// events.
#include <string>

#include "core/delivery_path.h"

namespace murmurly {

class AtspiTextPath final : public DeliveryPath {
public:
    enum class Fields {
        toolkitFields,  // not browsers' (their pages listen to key events, which this sends none of)
        allFields,
        x11ToolkitTextFields,  // GTK's and Qt's own text fields in X windows (isToolkitTextField)
    };
    explicit AtspiTextPath(Fields fields);

    std::string name() const override;
    // A native Wayland window's editable element that offers Text and EditableText (an X
    // window's toolkit text field, with x11ToolkitTextFields).
    bool reaches(const FocusAnswer& answer, std::string& why) override;
    // Replaces a selection, inserts at the caret, puts the caret after the text, and
    // confirms by reading the text back.
    Arrival deliver(const FocusAnswer& answer, const std::string& text) override;

private:
    Fields fields_;
};

// Whether an editable element is one of GTK's or Qt's own text fields, which take an
// insertion and read it back the way this path counts: role text or entry, not a password,
// not in a web document, not a terminal, and not in an application that only borrows the
// toolkit's name for fields of its own (LibreOffice, which reports "gtk" and counts its
// document's text differently) or that shows web pages. The reason on `why` when not.
bool isToolkitTextField(const FocusAnswer& answer, std::string& why);

// Whether a toolkit name is a web browser's.
bool isBrowserToolkit(const std::string& toolkit);

}  // namespace murmurly
