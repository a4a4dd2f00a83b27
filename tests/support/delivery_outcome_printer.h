#pragma once
// How the tests print a DeliveryOutcome when an expectation about one fails.
#include <ostream>

#include "core/delivery_outcome.h"

namespace murmurly {

inline void PrintTo(const DeliveryOutcome& outcome, std::ostream* out) {
    static constexpr const char* kinds[] = {"confirmed", "sentUnconfirmed", "copied", "failed"};
    *out << kinds[static_cast<int>(outcome.kind)];
    if (outcome.kind == DeliveryOutcome::Kind::copied) *out << " (" << outcome.reason << ")";
    if (outcome.kind == DeliveryOutcome::Kind::failed)
        *out << " (" << outcome.error.description() << (outcome.partial ? ", part may have arrived)" : ")");
    if (!outcome.copied.empty()) *out << ", " << outcome.copied;
}

}  // namespace murmurly
