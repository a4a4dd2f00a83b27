#pragma once
// One secret item per name in the desktop's secure credential store.
#include <functional>
#include <optional>
#include <string>

#include <chrono>
#include <memory>

#include "core/credential_item_storing.h"

namespace murmurly {

// Items in the Secret Service (GNOME Keyring, KWallet) through libsecret, in the default
// collection, under our own schema with the item's name as its one attribute. Absence of
// the service, a locked keyring that stays locked, or any D-Bus error reads as an empty
// item; failed writes are dropped. Calls run in turn on one worker thread of the store's
// and are abandoned (cancelled) after `timeout`, because a store into a locked keyring
// waits on the unlock prompt for as long as the user leaves it open.
class SecretServiceCredentialStore : public CredentialItemStoring {
public:
    // `label` is what keyring managers show for the items of this store.
    explicit SecretServiceCredentialStore(std::string label = "Murmurly OpenAI API key",
                                          std::chrono::milliseconds timeout = std::chrono::seconds(5));
    ~SecretServiceCredentialStore() override;

    std::string read(const std::string& name) override;
    void write(const std::string& name, const std::string& text) override;
    std::optional<std::string> tryRead(const std::string& name) override;
    bool tryWrite(const std::string& name, const std::string& text) override;
    // Follows the Secret Service's signals about items (created, changed, deleted) on the
    // session bus, on a thread of its own with its own GLib main context.
    void watchChanges(std::function<void()> onChange) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace murmurly
