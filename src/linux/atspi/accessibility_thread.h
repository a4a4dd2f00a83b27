#pragma once
// The AT-SPI thread (the focus resolver's, owned by an AccessibilityClient) as the delivery
// paths use it: they run their libatspi calls there, on the element the resolver found.
// Internal to the delivery code.
#include <atspi/atspi.h>

#include <chrono>
#include <functional>

#include "core/focus_answer.h"

namespace murmurly {
class AccessibilityClient;
}

namespace murmurly::atspi {

// Runs work on the AT-SPI thread that found element and waits at most `wait` for it; false
// for an element that is not the resolver's, when AT-SPI is not set up, or when the work
// did not finish in time (it may still run later, so it must own what it uses).
bool runOnAccessibilityThread(const FocusedElement& element, std::function<void()> work,
                              std::chrono::milliseconds wait);

// The accessible behind an element the resolver gave; null for any other. Use it only on
// the AT-SPI thread; it lives as long as the element.
AtspiAccessible* accessibleOf(const FocusedElement& element);

// Whether the accessibility bus's registry answers (asked on the client's thread).
bool accessibilityBusAnswers(AccessibilityClient& client);

}  // namespace murmurly::atspi
