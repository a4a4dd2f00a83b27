#pragma once
// One way of getting a text into the focused element of a focus answer. The delivery
// router picks the first path that reaches the answer; a path delivers into the answer's
// element as it stands and never searches the focus again.
#include <string>
#include <utility>

#include "core/failure.h"
#include "core/focus_answer.h"
#include "core/text_inserting.h"

namespace murmurly {

// Why a path did not deliver, thrown as Failure<DeliveryPathError>. `partial` tells that
// some of the text may have reached the window before the failure (so another path must not
// deliver it again, and the user must be told it may be incomplete). `kind` is what the user
// is told (the delivery's own sentence for it); `notice`, when given, is told instead (what
// became of the desktop's question, for example). `reason` says what went wrong for the
// program's output; it never holds the text.
struct DeliveryPathError {
    std::string reason;
    bool partial = false;
    std::string notice{};
    TextInsertionServiceError::Kind kind =
        partial ? TextInsertionServiceError::Kind::deliveryNotConfirmed : TextInsertionServiceError::Kind::notDelivered;

    std::string description() const { return notice.empty() ? TextInsertionServiceError{kind}.description() : notice; }
};

// Throws Failure<DeliveryPathError>: the general sentence for a text that did not arrive,
// or that may have arrived in part.
[[noreturn]] inline void failDelivery(std::string reason, bool partial, std::string notice = {}) {
    fail(DeliveryPathError{std::move(reason), partial, std::move(notice)});
}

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
    // their consent (so this may wait for them). Throws Failure<DeliveryPathError> when it
    // cannot deliver after all (with a notice where the user is to be told what happened:
    // they refused, the desktop went away). Most paths need nothing.
    virtual void ready(const FocusAnswer& answer) { (void)answer; }
    // Delivers the whole text into the answer's element. Throws Failure<DeliveryPathError>
    // when the text did not arrive, or arrived only in part, or could not be confirmed where
    // the field could have confirmed it; any other exception counts as arrived in part.
    virtual Arrival deliver(const FocusAnswer& answer, const std::string& text) = 0;
};

}  // namespace murmurly
