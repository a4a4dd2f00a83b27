#include "linux/atspi/atspi_text_path.h"

#include <algorithm>
#include <cstring>
#include <chrono>
#include <memory>
#include <string_view>
#include <thread>

#include "core/text.h"
#include "linux/atspi/accessibility_thread.h"
#include "core/code_points.h"

namespace murmurly {
namespace {

using namespace std::chrono_literals;

// The whole insertion, read-back included, runs on the AT-SPI thread within this.
constexpr auto insertWait = 3s;
constexpr int readBackTries = 6;
constexpr auto readBackPause = 50ms;

// The units a toolkit counts text in: GTK offsets in characters and the inserted length
// in UTF-8 bytes; Qt both in UTF-16 units; the rest in characters.
struct Units {
    size_t offset;  // how far the caret moves over the text
    size_t length;  // the length InsertText takes
    // Whether the field's character count is known to be in offset's units (GTK, Qt), so
    // that it must grow by exactly offset.
    bool countable;
};

Units unitsFor(const std::string& toolkit, std::u32string_view codePoints, const std::string& utf8) {
    const std::string name = asciiLowercase(toolkit);
    if (name == "gtk") return {codePoints.size(), utf8.size(), true};
    if (name == "qt") return {utf16Length(codePoints), utf16Length(codePoints), true};
    return {codePoints.size(), codePoints.size(), false};
}

struct Outcome {
    bool done = false;
    bool partial = false;
    std::string why;
};

// The toolkit of the element's application, asked now (on the AT-SPI thread); empty when it
// does not say.
std::string toolkitOf(AtspiAccessible* element) {
    GError* error = nullptr;
    AtspiAccessible* application = atspi_accessible_get_application(element, &error);
    g_clear_error(&error);
    if (!application) return {};
    gchar* name = atspi_accessible_get_toolkit_name(application, &error);
    g_clear_error(&error);
    g_object_unref(application);
    std::string toolkit = name ? name : "";
    g_free(name);
    return toolkit;
}

// On the AT-SPI thread.
Outcome insert(AtspiAccessible* element, const std::string& utf8, Units units) {
    Outcome outcome;
    AtspiText* text = atspi_accessible_get_text_iface(element);
    AtspiEditableText* editable = atspi_accessible_get_editable_text_iface(element);
    struct Release {
        AtspiText* text;
        AtspiEditableText* editable;
        ~Release() {
            if (text) g_object_unref(text);
            if (editable) g_object_unref(editable);
        }
    } release{text, editable};
    if (!text || !editable) {
        outcome.why = "the focused field offers no EditableText";
        return outcome;
    }
    atspi_accessible_clear_cache(element);
    GError* error = nullptr;

    // A selection is replaced, as typing would replace it.
    gint position = -1;
    bool deleted = false;
    if (atspi_text_get_n_selections(text, &error) > 0 && !error) {
        AtspiRange* range = atspi_text_get_selection(text, 0, &error);
        if (range && !error && range->start_offset != range->end_offset) {
            const gint start = std::min(range->start_offset, range->end_offset);
            const gint end = std::max(range->start_offset, range->end_offset);
            if (!atspi_editable_text_delete_text(editable, start, end, &error) || error) {
                g_clear_error(&error);
                g_free(range);
                outcome.why = "the selection could not be replaced";
                return outcome;
            }
            position = start;
            deleted = true;
        }
        if (range) g_free(range);
    }
    g_clear_error(&error);
    // Counted after the selection went: the text alone must add to it.
    const gint countBefore = atspi_text_get_character_count(text, &error);
    const bool countedBefore = !error;
    g_clear_error(&error);
    if (position < 0) {
        position = atspi_text_get_caret_offset(text, &error);
        if (error) position = -1;
        g_clear_error(&error);
    }
    if (position < 0) {
        outcome.why = "the field does not tell where its caret is";
        outcome.partial = deleted;
        return outcome;
    }

    const bool accepted =
        atspi_editable_text_insert_text(editable, position, utf8.c_str(), gint(units.length), &error) && !error;
    g_clear_error(&error);
    const gint after = position + gint(units.offset);
    // The field may show the text a moment after it took it: read it back a few times.
    bool same = false;
    bool answered = false;  // the last read-back had an answer
    size_t landedBytes = 0;
    for (int attempt = 0; attempt < readBackTries && !same; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(readBackPause);
        gchar* landed = atspi_text_get_text(text, position, after, &error);
        answered = landed && !error;
        same = answered && utf8 == landed;
        landedBytes = landed ? std::strlen(landed) : 0;
        g_free(landed);
        g_clear_error(&error);
    }
    gint countAfter = 0;
    bool countedAfter = false;
    if (same && units.countable && countedBefore) {
        // A length in the wrong units makes a Qt field take bytes past the text's end (a NUL
        // and whatever follows it), which the read-back of the text's own span cannot see:
        // the whole field must have grown by the text alone.
        countAfter = atspi_text_get_character_count(text, &error);
        countedAfter = !error;
        g_clear_error(&error);
        if (countedAfter && countAfter != countBefore + gint(units.offset)) {
            outcome.partial = true;
            outcome.why = "the field took more than the text (length " + std::to_string(countBefore) + " -> " +
                          std::to_string(countAfter) + ", the text " + std::to_string(units.offset) + ")";
            return outcome;
        }
    }
    if (!same) {
        countAfter = atspi_text_get_character_count(text, &error);
        countedAfter = !error;
        g_clear_error(&error);
        // Only a field that answered and whose length did not change has nothing of the text
        // (one that was replaced after the question accepts and keeps nothing): that text
        // may go another way. A field that did not answer may have it, and one that changed
        // took it differently: neither may get it again.
        const bool nothingArrived = answered && countedBefore && countedAfter && countAfter == countBefore;
        outcome.partial = deleted || !nothingArrived;
        // Sizes only, never the text.
        outcome.why = "the field did not take the text (" + std::string(accepted ? "accepted" : "refused") +
                      " at " + std::to_string(position) + "; read back " + std::to_string(landedBytes) + " of " +
                      std::to_string(utf8.size()) + " bytes; length " + std::to_string(countBefore) + " -> " +
                      std::to_string(countAfter) + ")";
        return outcome;
    }
    // Some fields leave the caret before the inserted text (GTK 4 entries).
    atspi_text_set_caret_offset(text, after, &error);
    g_clear_error(&error);
    outcome.done = true;
    return outcome;
}

}  // namespace

bool isToolkitTextField(const FocusAnswer& answer, std::string& why) {
    const std::string toolkit = asciiLowercase(answer.toolkit);
    if (toolkit != "gtk" && toolkit != "qt") {
        why = "typed keys serve other toolkits' fields on X11";
        return false;
    }
    if (answer.role != "text" && answer.role != "entry") {
        why = "typed keys serve a field of role \"" + answer.role + "\"";
        return false;
    }
    // Applications whose fields are their own, or whose pages listen to key events, under a
    // toolkit's name.
    static constexpr std::string_view keyedApplications[] = {
        "soffice", "libreoffice", "firefox", "firefox-esr", "chromium", "chrome", "google-chrome",
        "epiphany", "falkon", "konqueror", "qutebrowser", "midori"};
    const std::string application = asciiLowercase(answer.application);
    for (std::string_view name : keyedApplications) {
        if (application == name || application.starts_with(std::string(name) + ".")) {
            why = "typed keys serve " + answer.application + "'s fields";
            return false;
        }
    }
    if (answer.inWebDocument) {
        why = "a web page listens to key events";
        return false;
    }
    return true;
}

bool isBrowserToolkit(const std::string& toolkit) {
    const std::string name = asciiLowercase(toolkit);
    return name == "chromium" || name == "gecko" || name == "webkitgtk";
}

AtspiTextPath::AtspiTextPath(Fields fields) : fields_(fields) {}

std::string AtspiTextPath::name() const { return "AT-SPI text insertion"; }

bool AtspiTextPath::reaches(const FocusAnswer& answer, std::string& why) {
    const FocusSide side = fields_ == Fields::x11ToolkitTextFields ? FocusSide::x11Window : FocusSide::waylandWindow;
    if (answer.side != side) {
        why = side == FocusSide::x11Window ? "not an X window" : "not a native Wayland window";
        return false;
    }
    if (!answer.element || !answer.editable) {
        why = "no editable element found over AT-SPI";
        return false;
    }
    if (answer.terminal || !answer.offersEditableText || !answer.offersText) {
        why = "the focused field offers no EditableText";
        return false;
    }
    if (fields_ == Fields::toolkitFields && isBrowserToolkit(answer.toolkit)) {
        why = "a browser's page listens to key events";
        return false;
    }
    if (fields_ == Fields::x11ToolkitTextFields) return isToolkitTextField(answer, why);
    return true;
}

Arrival AtspiTextPath::deliver(const FocusAnswer& answer, const std::string& text) {
    const std::u32string codePoints = decodeUTF8(text);
    if (codePoints.empty()) return Arrival::confirmed;
    if (!answer.element) failDelivery("no element to insert into", false);
    const std::string utf8 = encodeUTF8(codePoints);  // well-formed, as D-Bus requires

    auto outcome = std::make_shared<Outcome>();
    auto element = answer.element;
    const bool ran = atspi::runOnAccessibilityThread(
        *element, [outcome, element, utf8, codePoints, toolkit = answer.toolkit] {
            AtspiAccessible* accessible = atspi::accessibleOf(*element);
            if (!accessible) {
                outcome->why = "the element is not the resolver's";
                return;
            }
            // The length InsertText takes is counted in the toolkit's own units: guessed
            // wrong, it cuts the text (GTK counts bytes) or adds junk after it (Qt counts
            // UTF-16 units). An application too busy to name its toolkit when the focus was
            // asked is asked again; one that never says gets nothing this way.
            const std::string named = toolkit.empty() ? toolkitOf(accessible) : toolkit;
            if (named.empty()) {
                outcome->why = "the application did not say which toolkit counts its text";
                return;
            }
            *outcome = insert(accessible, utf8, unitsFor(named, codePoints, utf8));
        },
        insertWait);
    // Work that did not finish in time may still insert: the field may have it in part.
    if (!ran) failDelivery("the application did not answer the insertion in time", true);
    if (!outcome->done) failDelivery(outcome->why, outcome->partial);
    return Arrival::confirmed;
}

}  // namespace murmurly
