#pragma once
// One secret item per name in the desktop's secure credential store.
#include <string>

namespace murmurly {

class CredentialItemStoring {
public:
    virtual ~CredentialItemStoring() = default;
    // The item's text; absent or unreadable reads as empty. Never fails, never hangs.
    virtual std::string read(const std::string& name) = 0;
    // Stores text under name (an empty text empties the item). Failures are not reported.
    virtual void write(const std::string& name, const std::string& text) = 0;
};

}  // namespace murmurly

#include <chrono>
#include <memory>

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

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace murmurly
