#include "linux/atspi/typed_text_check.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>

#include "core/text.h"
#include "core/utf8.h"
#include "linux/atspi/accessibility_thread.h"
#include "linux/atspi/embedded_text.h"

namespace murmurly {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Fields longer than this are not read whole (a long document); only before the caret.
constexpr int wholeTextLimit = 200000;
constexpr auto readWait = 750ms;
constexpr auto pollPause = 40ms;
// A field's caret can lag behind its text (Chromium, Firefox: up to 0.6 s after the last
// key). The next dictation reads the character before the caret, so the text before the
// caret is what confirms; the text found elsewhere in the field confirms once it has stood
// this long, or at the end of the wait.
constexpr auto caretGrace = 700ms;

bool isZeroWidth(char32_t c) { return (c >= 0x200B && c <= 0x200D) || c == 0x2060 || c == 0xFEFF; }

// The form two texts are compared in: NBSP as a space (contenteditable pages write
// trailing spaces so), every line break as LF, no zero-width characters (Firefox reads one
// after an emoji), ASCII letters in lower case.
std::u32string comparable(std::u32string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (char32_t c : text) {
        if (isZeroWidth(c)) continue;
        if (c == 0xA0) c = U' ';
        if (c == U'\r' || c == 0x2028 || c == 0x2029 || c == 0x85) c = U'\n';
        if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
        out.push_back(c);
    }
    return out;
}

struct FieldText {
    std::u32string beforeCaret;  // up to twice the typed length before the caret
    std::u32string whole;        // the whole text, when it is not too long

    bool operator==(const FieldText&) const = default;
};

// The field that a focused element without a caret of its own opened for what is typed: its
// focused descendant that offers Text (a LibreOffice shape that was selected, not opened for
// editing, opens a paragraph inside it at the first key). Null for none. The element's own
// text is never it: a password field's reads masked, a selected cell's is not where typing
// goes.
AtspiAccessible* openedFieldOf(AtspiAccessible* element, int depth = 0) {
    constexpr int searchDepth = 4;
    constexpr int childLimit = 32;
    atspi_accessible_clear_cache(element);
    if (depth > 0) {
        if (AtspiText* text = atspi_accessible_get_text_iface(element)) {
            g_object_unref(text);
            return element;
        }
    }
    if (depth == searchDepth) return nullptr;
    GError* error = nullptr;
    const gint count = std::min(atspi_accessible_get_child_count(element, &error), childLimit);
    g_clear_error(&error);
    for (gint i = 0; i < count; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(element, i, &error);
        g_clear_error(&error);
        if (!child) continue;
        AtspiStateSet* states = atspi_accessible_get_state_set(child);
        const bool focused = states && atspi_state_set_contains(states, ATSPI_STATE_FOCUSED);
        if (states) g_object_unref(states);
        AtspiAccessible* found = focused ? openedFieldOf(child, depth + 1) : nullptr;
        // libatspi keeps the elements it met for as long as their application is on the bus.
        g_object_unref(child);
        if (found) return found;
    }
    return nullptr;
}

std::optional<FieldText> read(AtspiAccessible* field, size_t typedLength) {
    if (AtspiText* own = atspi_accessible_get_text_iface(field)) {
        g_object_unref(own);
    } else {
        return std::nullopt;
    }
    atspi_accessible_clear_cache(field);
    // A web editor keeps its paragraphs, and the caret, in children its text embeds.
    struct Unref {
        AtspiAccessible* element;
        ~Unref() { g_object_unref(element); }
    } holder{atspi::caretHolder(field)};
    AtspiAccessible* element = holder.element;
    AtspiText* text = atspi_accessible_get_text_iface(element);
    if (!text) return std::nullopt;
    FieldText out;
    GError* error = nullptr;
    if (element != field) atspi_accessible_clear_cache(element);
    // Chromium now and then answers -1 for one read between right ones: two more tries.
    gint caret = -1;
    for (int attempt = 0; attempt < 3 && caret < 0; ++attempt) {
        caret = atspi_text_get_caret_offset(text, &error);
        if (error) caret = -1;
        g_clear_error(&error);
    }
    // Offsets count UTF-16 units in some toolkits: twice the code points covers them.
    if (caret > 0) {
        const gint from = std::max<gint>(0, caret - gint(2 * typedLength + 8));
        if (gchar* before = atspi_text_get_text(text, from, caret, &error)) {
            out.beforeCaret = comparable(decodeUTF8(before));
            g_free(before);
        }
        g_clear_error(&error);
    }
    g_object_unref(text);
    // The whole field, its embedded paragraphs written in their place.
    out.whole = comparable(decodeUTF8(atspi::textWithEmbeddedChildren(field, wholeTextLimit)));
    return out;
}

// Whether the text ends with the start of `typed`, a code point or more of it but not all.
bool endsWithPartOf(const std::u32string& text, const std::u32string& typed) {
    for (size_t length = std::min(text.size(), typed.size() - 1); length > 0; --length)
        if (text.compare(text.size() - length, length, typed, 0, length) == 0) return true;
    return false;
}

bool isLineBreak(char32_t c) { return c == U'\n' || c == U'\r' || c == 0x2028 || c == 0x2029 || c == 0x85; }

}  // namespace

std::chrono::milliseconds typedTextWait(size_t codePoints) {
    // A Qt window with accessibility on was seen 1-2 s behind 2,000 keys; Chromium under
    // load showed the first of 23 keys only after 1.5 s.
    return 3000ms + std::chrono::milliseconds(codePoints);
}

bool opensFieldAtFirstKey(const FocusAnswer& answer) {
    if (!answer.element || !answer.editable || answer.terminal || asciiLowercase(answer.application) != "soffice")
        return false;
    return !answer.offersText || answer.role == "panel";
}

bool waitForOpenedField(const FocusAnswer& answer, std::chrono::milliseconds wait) {
    if (!answer.element) return false;
    const auto element = answer.element;
    const auto deadline = Clock::now() + wait;
    do {
        auto opened = std::make_shared<bool>(false);
        atspi::runOnAccessibilityThread(
            *element, [element, opened] {
                if (AtspiAccessible* accessible = atspi::accessibleOf(*element))
                    *opened = openedFieldOf(accessible) != nullptr;
            },
            readWait);
        if (*opened) return true;
        std::this_thread::sleep_for(pollPause);
    } while (Clock::now() < deadline);
    return false;
}

TextCheck waitForTypedText(const FocusAnswer& answer, const std::string& typed, std::chrono::milliseconds wait) {
    if (!answer.element || answer.terminal) return TextCheck::cannotCheck;
    // An element without a caret of its own, or one that opens a field of its own for what is
    // typed, shows the text in the field it opened, if any.
    const bool opened = !answer.offersText || opensFieldAtFirstKey(answer);
    if (opened && !waitForOpenedField(answer, std::chrono::milliseconds(0))) return TextCheck::cannotCheck;
    const std::u32string expected = comparable(decodeUTF8(typed));
    if (expected.empty()) return TextCheck::shown;
    // The first line stands for the whole where a line break may have opened a new
    // paragraph element (a word processor); a text that starts with one is looked for whole.
    std::u32string firstLine = expected.substr(0, std::find_if(expected.begin(), expected.end(), isLineBreak) -
                                                      expected.begin());
    if (firstLine.find_first_not_of(U' ') == std::u32string::npos) firstLine = expected;

    const auto element = answer.element;
    // A window still taking in the keys (its text changed since the last read, or the text
    // before its caret ends with the start of the typed one) or too busy to be read gets the
    // whole wait again from then: under load Chromium was seen showing the first character
    // of a dictation for over a second while it worked through the rest. The whole check
    // still ends after four waits.
    const auto limit = Clock::now() + 4 * wait;
    auto deadline = Clock::now() + wait;
    std::optional<FieldText> last;
    // Since when the text stands somewhere in the field (the epoch: not found).
    Clock::time_point foundInField{};
    for (;;) {
        auto result = std::make_shared<std::optional<FieldText>>();
        const bool ran = atspi::runOnAccessibilityThread(
            *element, [element, result, opened, length = expected.size()] {
                if (AtspiAccessible* accessible = atspi::accessibleOf(*element))
                    if (AtspiAccessible* shown = opened ? openedFieldOf(accessible) : accessible)
                        *result = read(shown, length);
            },
            readWait);
        if (!ran) deadline = std::min(limit, std::max(deadline, Clock::now() + wait));
        if (ran && *result) {
            const FieldText& field = **result;
            const bool endsWith = field.beforeCaret.size() >= expected.size() &&
                                  field.beforeCaret.compare(field.beforeCaret.size() - expected.size(),
                                                            expected.size(), expected) == 0;
            if (endsWith) return TextCheck::shown;
            if ((last && field != *last) || endsWithPartOf(field.beforeCaret, expected))
                deadline = std::min(limit, std::max(deadline, Clock::now() + wait));
            last = field;
            if (field.whole.find(firstLine) != std::u32string::npos) {
                if (foundInField == Clock::time_point{}) foundInField = Clock::now();
                if (Clock::now() - foundInField >= caretGrace) return TextCheck::shown;
            } else {
                foundInField = {};
            }
        }
        if (Clock::now() + pollPause >= deadline) {
            if (foundInField != Clock::time_point{}) return TextCheck::shown;
            break;
        }
        std::this_thread::sleep_for(pollPause);
    }
    // A field that offered its text and then showed nothing of it (or stopped answering)
    // did not confirm.
    return TextCheck::notShown;
}

}  // namespace murmurly
