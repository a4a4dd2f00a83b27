#pragma once
// Text that a field keeps in embedded children: a web editor (Thunderbird's message body,
// a browser's rich field) shows each paragraph as one object replacement character
// (U+FFFC) in its own text, with the paragraph's text and the caret in a child reached
// through AT-SPI Hypertext. Internal to src/linux/atspi; call on the AT-SPI thread.
#include <atspi/atspi.h>

#include <string>

namespace murmurly::atspi {

// The element whose text holds the caret: `element` itself, or the embedded child (and its
// child, and so on) that the character at its caret stands for. Returns a new reference.
AtspiAccessible* caretHolder(AtspiAccessible* element);

// The element's whole text (UTF-8) with every embedded child that offers text written in
// its place, each on a line of its own; an element longer than maxCharacters is left out.
std::string textWithEmbeddedChildren(AtspiAccessible* element, int maxCharacters);

}  // namespace murmurly::atspi
