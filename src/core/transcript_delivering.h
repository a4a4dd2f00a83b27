#pragma once
// The coordinator's one way out for a transcript: where would it go now, and send it there.
#include <string>

#include "core/delivery_outcome.h"
#include "core/delivery_plan.h"

namespace murmurly {

class TranscriptDelivering {
public:
    virtual ~TranscriptDelivering() = default;
    // A transcript will probably come soon: where the focus is may be worked out now, so that
    // prepare() finds it ready. Returns at once.
    virtual void anticipate() {}
    // Where the focus is and the path that delivers there (a path that needs the user's
    // consent asks here); a plan without a path says why. Any thread; never throws.
    virtual DeliveryPlan prepare() = 0;
    // Sends text along a plan that has a path, as that field takes it, without choosing
    // again. Gives confirmed, sentUnconfirmed or failed (never copied: the clipboard is the
    // caller's). Any thread; never throws.
    virtual DeliveryOutcome deliver(const DeliveryPlan& plan, const std::string& text) = 0;
};

}  // namespace murmurly
