/*
 * Sends a text to the X11 typist when an X window has the focus, and otherwise to the first
 * Wayland path that reaches the field and confirms delivery. insert() looks at the focus afresh
 * and is not bound by an earlier choose() or prepare(). It does not call ready() itself: that
 * happens in prepare(), which ReachableFocusResolver runs for an editable field.
 */
#include "insertion/delivery_router.h"

#include <iostream>

#include "insertion/atspi_text_path.h"
#include "insertion/focus_side.h"
#include "insertion/portal_paste_path.h"
#include "insertion/virtual_keyboard_path.h"

namespace murmurly {

DeliveryRouter::DeliveryRouter(std::shared_ptr<TextInserting> x11Typist,
                               std::vector<std::unique_ptr<DeliveryPath>> waylandPaths)
    : x11Typist_(std::move(x11Typist)), paths_(std::move(waylandPaths)) {}

DeliveryRouter::~DeliveryRouter() = default;

std::vector<std::unique_ptr<DeliveryPath>> DeliveryRouter::waylandPaths() {
    std::vector<std::unique_ptr<DeliveryPath>> paths;
    paths.push_back(std::make_unique<VirtualKeyboardPath>());
    paths.push_back(std::make_unique<AtspiTextPath>());
    paths.push_back(std::make_unique<PortalPastePath>());
    return paths;
}

DeliveryRouter::Choice DeliveryRouter::choose() { return find(false); }

DeliveryRouter::Choice DeliveryRouter::prepare() { return find(true); }

DeliveryRouter::Choice DeliveryRouter::find(bool makeReady) {
    // Every answer other than x11Window goes on to the Wayland paths.
    if (currentFocusSide() == FocusSide::x11Window) return {true, "X11 keyboard (XTEST)", {}};
    Choice choice;
    for (const auto& path : paths_) {
        std::string why;
        // ready() may ask the user, so it runs only with makeReady set and for a path that reaches
        // the focus.
        if (path->reachesFocus(why) && (!makeReady || path->ready(why))) return {true, path->name(), {}};
        if (!choice.why.empty()) choice.why += "; ";
        choice.why += path->name() + ": " + why;
    }
    // Each path passed over adds at least its name, so an empty reason means the list has no
    // paths.
    if (choice.why.empty()) choice.why = "no delivery path for native Wayland windows";
    return choice;
}

void DeliveryRouter::insert(const std::string& text) {
    if (text.empty()) return;
    if (currentFocusSide() == FocusSide::x11Window) {
        x11Typist_->insert(text);
        return;
    }
    for (const auto& path : paths_) {
        std::string why;
        if (!path->reachesFocus(why)) continue;
        try {
            // Only a DeliveryFailure leads on to the next path; another exception leaves insert()
            // at once.
            path->deliver(text);
            return;
        } catch (const DeliveryFailure& failure) {
            // What went wrong, for whoever reads the program's output (never the text).
            std::cerr << "murmurly: " << path->name() << " did not deliver: " << failure.what() << std::endl;
            // Part of the text may be in the field already: another path would repeat it.
            if (failure.partial()) break;
        }
    }
    fail(TextInsertionServiceError{TextInsertionServiceError::Kind::eventCreationFailed});
}

ReachableFocusResolver::ReachableFocusResolver(std::shared_ptr<FocusResolving> focus,
                                               std::shared_ptr<DeliveryRouter> router)
    : focus_(std::move(focus)), router_(std::move(router)) {}

bool ReachableFocusResolver::isEditableElementFocused() {
    // Checked first, so that no consent is asked for a field that takes no text.
    if (!focus_->isEditableElementFocused()) return false;
    try {
        const DeliveryRouter::Choice choice = router_->prepare();
        if (!choice.reachable)
            std::cerr << "murmurly: nothing reaches the focused field, the text goes to the clipboard: " << choice.why
                      << std::endl;
        return choice.reachable;
    } catch (...) {
        // A failed preparation counts as unreachable, while an exception from the focus question
        // above passes through.
        return false;
    }
}

}  // namespace murmurly
