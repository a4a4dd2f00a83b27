/*
 * Maps the kind of a failed insertion to one fixed English sentence, reading no other state.
 */
#include "core/text_inserting.h"

namespace murmurly {

std::string TextInsertionServiceError::description() const {
    switch (kind) {
        case Kind::accessibilityPermissionMissing: return "Accessibility permission is required to insert text.";
        case Kind::eventSourceUnavailable: return "Unable to create keyboard event source.";
        case Kind::eventCreationFailed: return "Unable to create keyboard events for text insertion.";
        case Kind::deliveryNotConfirmed: return "The text may not have arrived complete in the focused field.";
        case Kind::notDelivered: return "The focused field did not take the text.";
        case Kind::shortcutKeyHeld: return "Ctrl, Alt or Super was held down, so the text was not typed.";
        case Kind::shortcutKeyHeldPartway: return "Ctrl, Alt or Super was held down, so typing stopped part-way.";
    }
    // Reached only by a value outside the listed kinds, which gives an empty string; without a
    // default case, compilers that check enum switches can warn when a new kind has no sentence.
    return {};
}

}  // namespace murmurly
