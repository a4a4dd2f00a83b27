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
