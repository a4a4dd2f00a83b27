#pragma once
// One way of getting a text into the focused element of a focus answer. The delivery
// router picks the first path that reaches the answer; a path delivers into the answer's
// element as it stands and never searches the focus again.
#include <stdexcept>
#include <string>

#include "core/focus_answer.h"

namespace murmurly {

// Why a path did not deliver. `partial` tells that some of the text may have reached the
// window before the failure (so another path must not deliver it again, and the user must
// be told it may be incomplete). `notice`, when given, is the sentence the user is told
// instead of the general one (what became of the desktop's question, for example).
class DeliveryFailure : public std::runtime_error {
public:
    DeliveryFailure(const std::string& reason, bool partial, std::string notice = {})
        : std::runtime_error(reason), partial_(partial), notice_(std::move(notice)) {}
    bool partial() const noexcept { return partial_; }
    const std::string& notice() const noexcept { return notice_; }

private:
    bool partial_;
    std::string notice_;
};

// What a delivery that did not fail knows about the text's arrival.
enum class Arrival {
    confirmed,      // read back from the field, or the application took it (a paste read)
    unconfirmable,  // sent, but the field offers nothing to confirm it by (terminals off the bus)
};

class DeliveryPath {
public:
    virtual ~DeliveryPath() = default;
    // A short name for `murmurly check` and the reasons written on standard error.
    virtual std::string name() const = 0;
    // Whether this path can deliver into the answer's element; the reason on `why` when not.
    // Bounded in time; changes nothing, asks nobody.
    virtual bool reaches(const FocusAnswer& answer, std::string& why) = 0;
    // Makes a path that reaches the answer ready to deliver, asking the user where it needs
    // their consent (so this may wait for them); false, with the reason on `why`, when it
    // cannot deliver after all, or throws DeliveryFailure where the user is to be told what
    // happened (they refused, the desktop went away). Most paths need nothing.
    virtual bool ready(const FocusAnswer& answer, std::string& why) {
        (void)answer;
        (void)why;
        return true;
    }
    // Delivers the whole text into the answer's element. Throws DeliveryFailure when the
    // text did not arrive, or arrived only in part, or could not be confirmed where the
    // field could have confirmed it.
    virtual Arrival deliver(const FocusAnswer& answer, const std::string& text) = 0;
};

}  // namespace murmurly
