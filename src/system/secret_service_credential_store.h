#pragma once
// One secret item per name in the desktop's secure credential store.
#include <functional>
#include <optional>
#include <string>

namespace murmurly {

class CredentialItemStoring {
public:
    virtual ~CredentialItemStoring() = default;
    // The item's text; absent or unreadable reads as empty. Never fails, never hangs.
    virtual std::string read(const std::string& name) = 0;
    // Stores text under name (an empty text empties the item). Failures are not reported.
    virtual void write(const std::string& name, const std::string& text) = 0;
    // As read(), but nothing when the store did not answer in time (an absent item, or a
    // store that answered with an error, reads as empty).
    virtual std::optional<std::string> tryRead(const std::string& name) { return read(name); }
    // As write(); false when the store did not confirm that it kept the text.
    virtual bool tryWrite(const std::string& name, const std::string& text) {
        write(name, text);
        return true;
    }
    // onChange runs, on a thread of the store's, after the store's items may have changed
    // (by us or by another program); nullptr stops it, and once that returns it runs no more.
    virtual void watchChanges(std::function<void()> onChange) { (void)onChange; }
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
