#pragma once
// The one front that delivers a transcript, wherever the focus is: the X11 typist for X
// windows (XWayland's included), and for native Wayland windows the first of the Wayland
// delivery paths that reaches the focused field.
#include <memory>
#include <string>
#include <vector>

#include "insertion/delivery_path.h"
#include "insertion/focus_resolver.h"
#include "insertion/text_insertion_service.h"

namespace murmurly {

class DeliveryRouter final : public TextInserting {
public:
    // x11Typist types into X windows; waylandPaths are asked in order for native Wayland
    // windows.
    DeliveryRouter(std::shared_ptr<TextInserting> x11Typist, std::vector<std::unique_ptr<DeliveryPath>> waylandPaths);
    ~DeliveryRouter() override;

    // The paths in the order of preference: the compositor's virtual keyboard, AT-SPI text
    // insertion, then a paste through the RemoteDesktop portal.
    static std::vector<std::unique_ptr<DeliveryPath>> waylandPaths();

    // Delivers through the path that reaches the focus now. Returns only when that path
    // confirmed the whole text; otherwise throws Failure<TextInsertionServiceError> (the
    // coordinator then keeps the text on the clipboard). A path that failed before
    // delivering anything hands over to the next one.
    void insert(const std::string& text) override;

    struct Choice {
        bool reachable = false;
        std::string path;  // the path that would deliver now ("X11 keyboard (XTEST)", ...)
        std::string why;   // when none would: each path's reason
    };
    // Which path would deliver into the focused window now. Bounded; changes nothing.
    Choice choose();
    // The same, but the path found is made ready, so a path that needs the user's consent
    // asks for it here (and may wait for the answer); a path that is not ready hands over to
    // the next one.
    Choice prepare();

private:
    Choice find(bool makeReady);

    std::shared_ptr<TextInserting> x11Typist_;
    std::vector<std::unique_ptr<DeliveryPath>> paths_;
};

// The focus answer, narrowed to fields a delivery path reaches and is ready for: an editable
// field that no path can type into answers false, so its transcript goes to the clipboard
// with the notice instead of being lost. Where the path needs the user's consent, this is
// where they are asked.
class ReachableFocusResolver final : public FocusResolving {
public:
    ReachableFocusResolver(std::shared_ptr<FocusResolving> focus, std::shared_ptr<DeliveryRouter> router);
    bool isEditableElementFocused() override;

private:
    std::shared_ptr<FocusResolving> focus_;
    std::shared_ptr<DeliveryRouter> router_;
};

}  // namespace murmurly
