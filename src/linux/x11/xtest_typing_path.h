#pragma once
// Typing into X windows (X11, and XWayland windows in a Wayland session) with XTEST key
// events, confirmed by reading the field back where it can be read.
#include <memory>
#include <string>

#include "core/delivery_path.h"
#include "core/text_inserting.h"

namespace murmurly {

class XTestTypingPath final : public DeliveryPath {
public:
    explicit XTestTypingPath(std::shared_ptr<TextInserting> typist);

    std::string name() const override;
    // An X window has the focus.
    bool reaches(const FocusAnswer& answer, std::string& why) override;
    // Types the text, then waits until the field shows it; a field that can be read and
    // does not show it fails as partial. The typist's failures become this path's: those
    // before the first key hand over to the next path (with the typist's sentence for the
    // user), those part-way fail as partial. Terminals and applications off the
    // accessibility bus cannot confirm.
    Arrival deliver(const FocusAnswer& answer, const std::string& text) override;

private:
    std::shared_ptr<TextInserting> typist_;
};

}  // namespace murmurly
