#pragma once
// One secret item per name in a secure credential store, as the key store uses it.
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
