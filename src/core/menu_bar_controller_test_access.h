#pragma once
// Reaches the controller's relays and job count from the unit tests.
#include "core/menu_bar_controller.h"

namespace murmurly {

struct MenuBarControllerTestAccess {
    // What the coordinator's callbacks do: hand a state or event to the relay.
    static void publishState(MenuBarController& controller, const DictationState& state);
    static void publishEvent(MenuBarController& controller, const DictationEvent& event);
    // Trigger key and permission-test jobs started and not yet back on the main thread.
    static int pendingJobs(const MenuBarController& controller);
};

}  // namespace murmurly
