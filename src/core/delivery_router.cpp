#include "core/delivery_router.h"

#include <iostream>

#include "core/failure.h"
#include "core/text_inserting.h"

namespace murmurly {

DeliveryRouter::DeliveryRouter(std::vector<std::shared_ptr<DeliveryPath>> paths) : paths_(std::move(paths)) {}

DeliveryRouter::Choice DeliveryRouter::choose(const FocusAnswer& answer) { return find(answer, false); }

DeliveryRouter::Choice DeliveryRouter::prepare(const FocusAnswer& answer) { return find(answer, true); }

DeliveryRouter::Choice DeliveryRouter::find(const FocusAnswer& answer, bool makeReady) {
    Choice choice;
    for (const auto& path : paths_) {
        std::string why;
        try {
            if (path->reaches(answer, why) && (!makeReady || path->ready(answer, why))) return {path.get(), {}, {}};
        } catch (const DeliveryFailure& failure) {
            why = failure.what();
            if (choice.notice.empty()) choice.notice = failure.notice();
        }
        if (!choice.why.empty()) choice.why += "; ";
        choice.why += path->name() + ": " + why;
    }
    if (choice.why.empty()) choice.why = "no delivery path";
    return choice;
}

Arrival DeliveryRouter::deliver(const FocusAnswer& answer, const std::string& text) {
    if (text.empty()) return Arrival::confirmed;
    for (const auto& path : paths_) {
        std::string why;
        if (!path->reaches(answer, why)) continue;
        try {
            return path->deliver(answer, text);
        } catch (const DeliveryFailure& failure) {
            // What went wrong, for whoever reads the program's output (never the text).
            std::cerr << "murmurly: " << path->name() << " did not deliver: " << failure.what() << std::endl;
            // Part of the text may be in the field already: another path would repeat it.
            if (failure.partial()) fail(TextInsertionServiceError{TextInsertionServiceError::Kind::deliveryNotConfirmed});
        }
    }
    fail(TextInsertionServiceError{TextInsertionServiceError::Kind::notDelivered});
}

std::vector<std::string> DeliveryRouter::pathNames() const {
    std::vector<std::string> names;
    for (const auto& path : paths_) names.push_back(path->name());
    return names;
}

}  // namespace murmurly
