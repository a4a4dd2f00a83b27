/*
 * Maps an insertion error's kind to a fixed English sentence.
 */
#include "insertion/text_insertion_service.h"

namespace murmurly {

std::string TextInsertionServiceError::description() const {
    switch (kind) {
        case Kind::accessibilityPermissionMissing: return "Accessibility permission is required to insert text.";
        case Kind::eventSourceUnavailable: return "Unable to create keyboard event source.";
        case Kind::eventCreationFailed: return "Unable to create keyboard events for text insertion.";
        case Kind::deliveryNotConfirmed: return "The text may not have arrived complete in the focused field.";
    }
    // Reached only when kind matches no case; with no default label, compilers can warn about an
    // enumerator left out.
    return {};
}

}  // namespace murmurly
