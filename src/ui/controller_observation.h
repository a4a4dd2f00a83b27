#pragma once
// A view's subscription to the controller's published fields, ended with the view. The
// controller is held weakly: a view outliving it (or dying with it) ends quietly.
#include <functional>
#include <memory>

#include "core/menu_bar_controller.h"

namespace murmurly {

class ControllerObservation {
public:
    ControllerObservation(MenuBarController& controller, std::function<void()> onChange)
        : controller_(controller.weak_from_this()), token_(controller.addObserver(std::move(onChange))) {}
    ~ControllerObservation() { end(); }
    ControllerObservation(const ControllerObservation&) = delete;
    ControllerObservation& operator=(const ControllerObservation&) = delete;

    void end() {
        if (auto controller = controller_.lock()) controller->removeObserver(token_);
        controller_.reset();
    }

private:
    std::weak_ptr<MenuBarController> controller_;
    MenuBarController::ObserverToken token_;
};

}  // namespace murmurly
