#pragma once
// Whether an API key is set, as the controller shows it, and saving a new key. The key
// store may take its time, so its presence is read in the background: one reading at a
// time, another after it when asked meanwhile. An answer set directly (after a save)
// outdates readings that began before it. Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/app_config.h"
#include "core/main_thread_relay.h"

namespace murmurly {

class APIKeyStoring;
class ControllerState;

class APIKeyPresence {
public:
    // answered runs on the main thread after each reading has been published.
    APIKeyPresence(ControllerState& state, AppConfig config, std::shared_ptr<APIKeyStoring> store,
                   MainThreadRelay relay, BackgroundRunner background, std::function<void()> answered);
    // Stops following the key store.
    ~APIKeyPresence();

    // Follows the key store's changes and answers (the keyring's too) from now on, and reads
    // the presence once. Without a background the presence is read at once.
    void follow();
    // Reads the presence again, in the background.
    void renew();
    // Publishes an answer known for certain; readings under way no longer count.
    void set(bool configured);
    // The key is in effect at once; the store keeps it in the background, and done runs on
    // the main thread with whether it was kept (not at all when the controller has gone).
    void save(const std::string& key, std::function<void(bool kept)> done);

private:
    ControllerState& state_;
    const AppConfig config_;
    std::shared_ptr<APIKeyStoring> store_;
    MainThreadRelay relay_;
    BackgroundRunner background_;
    std::function<void()> answered_;
    bool running_ = false;
    bool again_ = false;
    uint64_t generation_ = 0;
};

}  // namespace murmurly
