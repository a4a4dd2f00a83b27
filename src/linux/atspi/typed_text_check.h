#pragma once
// Confirms that a text sent as key events arrived in the field it was meant for, by reading
// the field back over AT-SPI.
#include <chrono>
#include <string>

#include "core/focus_answer.h"

namespace murmurly {

enum class TextCheck {
    shown,        // the field shows the text
    notShown,     // the field can be read, and did not show it within the wait
    cannotCheck,  // nothing to read the field by (not on the accessibility bus, no Text, a terminal)
};

// Whether the answer's element (or the focused field it opened, for one without text of its
// own) shows `typed` (UTF-8, as sent): the text before its caret
// ends with it; or, for a caret that lags behind or a text a line break split into
// paragraphs, the element's text holds its first line (accepted once that has stood for a
// moment, so the caret has caught up for the next dictation). Reads again until `wait` has
// passed (a window may digest keys a second or two after they were sent). Non-breaking
// spaces read as spaces; letter case is ignored (autocorrection capitalises).
TextCheck waitForTypedText(const FocusAnswer& answer, const std::string& typed, std::chrono::milliseconds wait);

// Whether the answer's element, which has no caret of its own, shows a field it opened now
// or within `wait`: a focused descendant that offers its text (a selected LibreOffice shape
// opens a paragraph for editing at the first key).
bool waitForOpenedField(const FocusAnswer& answer, std::chrono::milliseconds wait);

// Whether the answer's element is one that opens a field for editing at the first key, whose
// text then shows in that field, not in the element: a LibreOffice shape or cell that is
// selected, not opened (LibreOffice 7 gives it no text; 25 gives a shape text of its own,
// empty, beside the paragraphs it holds). The keys that come before the field is open are
// handled on the way there, and LibreOffice drops every one its autocorrection looks at
// (, . ? among them).
bool opensFieldAtFirstKey(const FocusAnswer& answer);

// How long a window may take to show a text of this many code points after its last key.
std::chrono::milliseconds typedTextWait(size_t codePoints);

}  // namespace murmurly
