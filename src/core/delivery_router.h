#pragma once
// Chooses the delivery path for a focus answer and hands the text to it.
#include <memory>
#include <string>
#include <vector>

#include "core/delivery_path.h"

namespace murmurly {

class DeliveryRouter {
public:
    // The paths in the order of preference.
    explicit DeliveryRouter(std::vector<std::shared_ptr<DeliveryPath>> paths);

    struct Choice {
        DeliveryPath* path = nullptr;  // the path that would deliver; null when none reaches
        std::string why;               // when none would: each path's reason
        std::string notice;            // when none would: what a path that was not ready tells the user
        bool reachable() const { return path != nullptr; }
    };
    // The first path that reaches the answer. Changes nothing, asks nobody.
    Choice choose(const FocusAnswer& answer);
    // The same, but the path found is made ready, so a path that needs the user's consent
    // asks for it here; a path that is not ready hands over to the next one.
    Choice prepare(const FocusAnswer& answer);

    // Delivers through the first path that reaches the answer; a path that failed before
    // delivering anything hands over to the next. Throws Failure<TextInsertionServiceError>
    // when no path delivered: notDelivered when nothing can have arrived,
    // deliveryNotConfirmed when some of it may have. The reasons go to standard error (never
    // the text).
    Arrival deliver(const FocusAnswer& answer, const std::string& text);

    std::vector<std::string> pathNames() const;

private:
    Choice find(const FocusAnswer& answer, bool makeReady);

    std::vector<std::shared_ptr<DeliveryPath>> paths_;
};

}  // namespace murmurly
