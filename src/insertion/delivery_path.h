#pragma once
// One way of getting a text into the window that has the keyboard focus. The delivery
// router asks each path in turn; none of them holds platform types in this header.
#include <stdexcept>
#include <string>

namespace murmurly {

// Why a path did not deliver. `partial` tells that some of the text may have reached the
// window before the failure (so another path must not deliver it again).
class DeliveryFailure : public std::runtime_error {
public:
    DeliveryFailure(const std::string& reason, bool partial) : std::runtime_error(reason), partial_(partial) {}
    bool partial() const noexcept { return partial_; }

private:
    bool partial_;
};

class DeliveryPath {
public:
    virtual ~DeliveryPath() = default;
    // A short name for `murmurly check` and error messages ("Wayland virtual keyboard").
    virtual std::string name() const = 0;
    // Whether this path can reach the focused window now; the reason on `why` when not.
    // Bounded in time, changes nothing.
    virtual bool reachesFocus(std::string& why) = 0;
    // Makes a path that reaches the focus ready to deliver into it, asking the user where
    // the path needs their consent (so this may wait for them); false, with the reason on
    // `why`, when it cannot deliver after all. Most paths need nothing.
    virtual bool ready(std::string& why) {
        (void)why;
        return true;
    }
    // Delivers the whole text, returning only when the path confirmed it; throws
    // DeliveryFailure otherwise.
    virtual void deliver(const std::string& text) = 0;
};

}  // namespace murmurly
