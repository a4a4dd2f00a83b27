#pragma once
// What became of a transcript on its way to the user: the one value the delivery gives the
// coordinator, and the coordinator gives whoever decides whether the recording may go.
#include <string>

#include "core/text_inserting.h"

namespace murmurly {

struct DeliveryOutcome {
    enum class Kind {
        confirmed,        // the field shows the text (read back, or the application took it)
        sentUnconfirmed,  // sent where nothing can confirm it (a terminal off the bus, a password field)
        copied,           // nothing takes text where the focus is: on the clipboard, the user told why
        failed,           // not delivered, or only in part
    };
    Kind kind = Kind::failed;
    // copied: why no field took the text, as the user is told ("No editable field focused.").
    std::string reason;
    // failed: what went wrong; partial: some of the text may be in the field already, so it
    // must not be sent again anywhere.
    TextInsertionServiceError error{TextInsertionServiceError::Kind::notDelivered};
    bool partial = false;
    // failed: what a path that knew better tells the user in place of the error's own text
    // ("… cannot take emoji as typed keys."); empty otherwise.
    std::string notice;
    // Where the text was also put on the clipboard: the sentence saying where it can be
    // pasted ("Transcript copied to clipboard."); empty where it was not.
    std::string copied;

    static DeliveryOutcome confirmed() { return of(Kind::confirmed); }
    static DeliveryOutcome sentUnconfirmed() { return of(Kind::sentUnconfirmed); }
    static DeliveryOutcome copiedBecause(std::string reason) {
        DeliveryOutcome outcome = of(Kind::copied);
        outcome.reason = std::move(reason);
        return outcome;
    }
    static DeliveryOutcome failed(TextInsertionServiceError::Kind error, bool partial, std::string notice = {}) {
        DeliveryOutcome outcome = of(Kind::failed);
        outcome.error.kind = error;
        outcome.partial = partial;
        outcome.notice = std::move(notice);
        return outcome;
    }

    // The text reached the user (in a field, or on the clipboard with the notice): what
    // was recorded is no longer needed.
    bool delivered() const { return kind != Kind::failed; }
    explicit operator bool() const { return delivered(); }
    bool operator==(const DeliveryOutcome&) const = default;

private:
    static DeliveryOutcome of(Kind kind) {
        DeliveryOutcome outcome;
        outcome.kind = kind;
        return outcome;
    }
};

}  // namespace murmurly
