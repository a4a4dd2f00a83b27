#pragma once
// The three permissions as the views show them: kept current as the permission service
// reports changes, tested on request, and the desktop's settings opened where they are
// granted. Main thread only.
#include <asio/any_io_executor.hpp>
#include <functional>
#include <memory>

#include "core/main_thread_relay.h"
#include "core/settings_links.h"

namespace murmurly {

class ControllerState;
class PermissionProviding;
class SettingsOpening;

class PermissionStatus {
public:
    PermissionStatus(ControllerState& state, std::shared_ptr<PermissionProviding> service,
                     std::shared_ptr<SettingsOpening> opener, MainThreadRelay relay, BackgroundRunner background);
    // Stops following the service.
    ~PermissionStatus();

    // Publishes the service's changes from now on (its watches report on their own thread).
    void follow();
    void stopFollowing();
    // Publishes the last known permissions; never waits.
    void refresh();
    // Asks for all three. The microphone request waits on executor without blocking it; the
    // other two may block for a while, so they run in the background, never on the main
    // thread. done runs on the main thread once all three have answered.
    void test(const asio::any_io_executor& executor, std::function<void()> done);
    // Opens the first of the pane's targets that can be opened.
    void openSettings(SettingsPane pane);

private:
    ControllerState& state_;
    std::shared_ptr<PermissionProviding> service_;
    std::shared_ptr<SettingsOpening> opener_;
    MainThreadRelay relay_;
    BackgroundRunner background_;
};

}  // namespace murmurly
