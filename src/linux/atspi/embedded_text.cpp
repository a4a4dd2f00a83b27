/*
 * Finds the element that really holds the caret, and flattens nested text into one string, by
 * following U+FFFC characters to the child objects they stand for. caretHolder descends one child
 * per level along the caret, while textWithEmbeddedChildren recurses through appendText into each
 * linked child. The two reach children differently: by character offset for the caret, by running
 * link number for the text. No state is kept between calls; references taken on the way are
 * dropped again, except the one caretHolder returns.
 */
#include "linux/atspi/embedded_text.h"

namespace murmurly::atspi {
namespace {

// Bounds both the caret descent and the text recursion, so a tree that links back to itself still
// ends.
constexpr int depthLimit = 6;
constexpr int linkLimit = 256;
constexpr char embeddedObject[] = "\xEF\xBF\xBC";  // U+FFFC in UTF-8

// The object of the link at character offset `offset` of element's text; a new reference.
AtspiAccessible* embeddedAt(AtspiAccessible* element, gint offset) {
    AtspiHypertext* hypertext = atspi_accessible_get_hypertext_iface(element);
    if (!hypertext) return nullptr;
    GError* error = nullptr;
    const gint index = atspi_hypertext_get_link_index(hypertext, offset, &error);
    AtspiHyperlink* link = !error && index >= 0 ? atspi_hypertext_get_link(hypertext, index, &error) : nullptr;
    g_clear_error(&error);
    AtspiAccessible* child = link ? atspi_hyperlink_get_object(link, 0, &error) : nullptr;
    g_clear_error(&error);
    if (link) g_object_unref(link);
    g_object_unref(hypertext);
    return child;
}

// Gives -1 both for an element without text and for a failed call, so callers need only test for a
// negative value.
gint caretOf(AtspiAccessible* element) {
    AtspiText* text = atspi_accessible_get_text_iface(element);
    if (!text) return -1;
    GError* error = nullptr;
    gint caret = atspi_text_get_caret_offset(text, &error);
    if (error) caret = -1;
    g_clear_error(&error);
    g_object_unref(text);
    return caret;
}

// The comparison is with the whole string, so an empty read, as at the end of the text, counts as
// no embedded object.
bool embedsAt(AtspiAccessible* element, gint offset) {
    AtspiText* text = atspi_accessible_get_text_iface(element);
    if (!text) return false;
    GError* error = nullptr;
    gchar* at = atspi_text_get_text(text, offset, offset + 1, &error);
    const bool embeds = !error && at && std::string(at) == embeddedObject;
    g_clear_error(&error);
    g_free(at);
    g_object_unref(text);
    return embeds;
}

void appendText(AtspiAccessible* element, int maxCharacters, int depth, std::string& out) {
    AtspiText* text = atspi_accessible_get_text_iface(element);
    if (!text) return;
    GError* error = nullptr;
    // The limit applies to each element separately, not to the sum gathered in `out`.
    const gint count = atspi_text_get_character_count(text, &error);
    // A text too long to be read whole (a long document) is left out.
    gchar* whole = !error && count > 0 && count <= maxCharacters ? atspi_text_get_text(text, 0, count, &error) : nullptr;
    g_clear_error(&error);
    g_object_unref(text);
    if (!whole) return;
    const std::string own = whole;
    g_free(whole);
    AtspiHypertext* hypertext = depth < depthLimit ? atspi_accessible_get_hypertext_iface(element) : nullptr;
    // The k-th replacement character stands for the k-th link.
    size_t from = 0;
    for (int link = 0;; ++link) {
        const size_t at = own.find(embeddedObject, from);
        // With no links to follow, or past either limit, the rest is copied as it stands,
        // replacement characters included.
        if (at == std::string::npos || !hypertext || link >= linkLimit) {
            out.append(own, from, std::string::npos);
            break;
        }
        out.append(own, from, at - from);
        AtspiHyperlink* hyperlink = atspi_hypertext_get_link(hypertext, link, &error);
        g_clear_error(&error);
        AtspiAccessible* child = hyperlink ? atspi_hyperlink_get_object(hyperlink, 0, &error) : nullptr;
        g_clear_error(&error);
        if (hyperlink) g_object_unref(hyperlink);
        AtspiText* childText = child ? atspi_accessible_get_text_iface(child) : nullptr;
        if (childText) {
            g_object_unref(childText);
            // A paragraph of its own reads as one line.
            if (!out.empty() && out.back() != '\n') out.push_back('\n');
            appendText(child, maxCharacters, depth + 1, out);
        } else {
            out.append(embeddedObject);
        }
        if (child) g_object_unref(child);
        // Skips the three UTF-8 bytes of U+FFFC (sizeof also counts the terminating zero). For two
        // embedded paragraphs "one" and "two", matches fall at bytes 0 and 3, and the result is
        // "one\ntwo".
        from = at + sizeof embeddedObject - 1;
    }
    if (hypertext) g_object_unref(hypertext);
}

}  // namespace

AtspiAccessible* caretHolder(AtspiAccessible* element) {
    // Taking a reference here lets the loop release `current` the same way at every level, and the
    // caller owns the result even when no child is entered.
    auto* current = static_cast<AtspiAccessible*>(g_object_ref(element));
    for (int depth = 0; depth < depthLimit; ++depth) {
        const gint caret = caretOf(current);
        if (caret < 0 || !embedsAt(current, caret)) break;
        AtspiAccessible* child = embeddedAt(current, caret);
        // Only a child that holds a caret of its own holds this one (not an image).
        if (!child || caretOf(child) < 0) {
            if (child) g_object_unref(child);
            break;
        }
        g_object_unref(current);
        current = child;
    }
    return current;
}

std::string textWithEmbeddedChildren(AtspiAccessible* element, int maxCharacters) {
    std::string out;
    appendText(element, maxCharacters, 0, out);
    return out;
}

}  // namespace murmurly::atspi
