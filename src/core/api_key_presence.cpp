/*
 * Publishes key presence to the controller state from background readings, or directly when there
 * is no background runner. Results come back through the relay, so the flags and the generation
 * counter are touched on the main thread and need no lock.
 */
#include "core/api_key_presence.h"

#include <utility>

#include "core/api_key_store.h"
#include "core/controller_state.h"

namespace murmurly {

APIKeyPresence::APIKeyPresence(ControllerState& state, AppConfig config, std::shared_ptr<APIKeyStoring> store,
                               MainThreadRelay relay, BackgroundRunner background, std::function<void()> answered)
    : state_(state), config_(std::move(config)), store_(std::move(store)), relay_(std::move(relay)),
      background_(std::move(background)), answered_(std::move(answered)) {}

APIKeyPresence::~APIKeyPresence() {
    // The handler holds this, so the store must not keep it longer.
    if (store_) store_->setChangeHandler(nullptr);
}

void APIKeyPresence::follow() {
    if (store_) store_->setChangeHandler([this, relay = relay_] { relay([this] { renew(); }); });
    renew();
}

void APIKeyPresence::renew() {
    if (!background_) {
        state_.setAPIKeyConfigured(config_.hasAPIKey());
        return;
    }
    if (running_) {
        again_ = true;
        return;
    }
    running_ = true;
    background_([this, config = config_, relay = relay_, generation = generation_] {
        const bool has = config.hasAPIKey();
        relay([this, has, generation] {
            running_ = false;
            // A reading begun at generation 0 that lands after set() made it 1 is dropped.
            if (generation == generation_) state_.setAPIKeyConfigured(has);
            if (answered_) answered_();
            // Cleared before renewing; requests made during one reading collapse into a single
            // further one.
            if (std::exchange(again_, false)) renew();
        });
    });
}

void APIKeyPresence::set(bool configured) {
    ++generation_;
    state_.setAPIKeyConfigured(configured);
}

void APIKeyPresence::save(const std::string& key, std::function<void(bool kept)> done) {
    store_->saveAPIKeyInBackground(key, [relay = relay_, done = std::move(done)](bool kept) {
        if (done) relay([done, kept] { done(kept); });
    });
    set(config_.hasAPIKey());
}

}  // namespace murmurly
