#pragma once
// The one AT-SPI client of the process: a thread that owns libatspi and its connections
// (the focus resolver's). Delivery paths that read or insert text run their libatspi calls
// there, on the element the resolver found. Internal to the delivery code.
#include <atspi/atspi.h>

#include <chrono>
#include <functional>

#include "core/focus_answer.h"

namespace murmurly::atspi {

// Runs work on the AT-SPI thread and waits at most `wait` for it; false when AT-SPI is not
// set up or the work did not finish in time (it may still run later, so it must own what
// it uses).
bool runOnAccessibilityThread(std::function<void()> work, std::chrono::milliseconds wait);

// The accessible behind an element the resolver gave; null for any other. Use it only on
// the AT-SPI thread; it lives as long as the element.
AtspiAccessible* accessibleOf(const FocusedElement& element);

// Whether the accessibility bus's registry answers.
bool accessibilityBusAnswers();

}  // namespace murmurly::atspi
