/*
 * Passes permission changes from the service to the controller state, runs the permission requests
 * and opens the settings pages. Results from other threads come back through the relay, so the
 * state is touched where the relay runs its work. The destructor clears the handler that follow()
 * installs.
 */
#include "core/permission_status.h"

#include <asio/co_spawn.hpp>
#include <cctype>
#include <string>
#include <utility>

#include "core/controller_ports.h"
#include "core/controller_state.h"
#include "core/permission_providing.h"

namespace murmurly {

namespace {

// A settings target we can hand to the opener: "exec:" with a program, or a URL with a
// scheme and something after it.
bool isUsableTarget(const std::string& target) {
    // The program ends at the first \x1f or at the end of the string; "exec:" followed directly by
    // that separator names no program and is refused.
    if (target.rfind("exec:", 0) == 0) {
        const size_t separator = target.find('\x1f');
        const std::string program = target.substr(5, separator == std::string::npos ? std::string::npos : separator - 5);
        return !program.empty();
    }
    const size_t colon = target.find(':');
    // Refuses ":x", text without a colon, and "settings:" with nothing behind it.
    if (colon == 0 || colon == std::string::npos || colon + 1 == target.size()) return false;
    if (!std::isalpha(static_cast<unsigned char>(target[0]))) return false;
    for (size_t i = 1; i < colon; ++i) {
        const unsigned char c = static_cast<unsigned char>(target[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

}  // namespace

PermissionStatus::PermissionStatus(ControllerState& state, std::shared_ptr<PermissionProviding> service,
                                   std::shared_ptr<SettingsOpening> opener, MainThreadRelay relay,
                                   BackgroundRunner background)
    : state_(state), service_(std::move(service)), opener_(std::move(opener)), relay_(std::move(relay)),
      background_(std::move(background)) {}

PermissionStatus::~PermissionStatus() { stopFollowing(); }

void PermissionStatus::follow() {
    service_->setChangeHandler([this, relay = relay_] { relay([this] { refresh(); }); });
}

void PermissionStatus::stopFollowing() { service_->setChangeHandler(nullptr); }

void PermissionStatus::refresh() { state_.setPermissions(service_->snapshot()); }

void PermissionStatus::test(const asio::any_io_executor& executor, std::function<void()> done) {
    // The outcome of the microphone request is ignored, so a refusal or an exception still leads
    // on to the other two and to done. The first relay starts the background work from the main
    // thread, and the copied service pointer keeps the service alive during it.
    asio::co_spawn(executor, service_->requestMicrophoneAccess(),
                   [this, relay = relay_, done = std::move(done)](std::exception_ptr, bool) {
                       relay([this, relay, done] {
                           runInBackground(background_, [service = service_, relay, done] {
                               service->requestAccessibilityAccess();
                               service->requestInputMonitoringAccess();
                               relay(done);
                           });
                       });
                   });
}

void PermissionStatus::openSettings(SettingsPane pane) {
    if (!opener_) return;
    for (const auto& target : settingsLinks(pane)) {
        if (!isUsableTarget(target)) continue;
        // A target the opener turns down leads to the next one; if none opens, nothing is
        // reported.
        if (opener_->open(target)) return;
    }
}

}  // namespace murmurly
