#pragma once
// Typing a text into the focused application, and how that fails.
#include <string>

namespace murmurly {

struct TextInsertionServiceError {
    enum class Kind {
        accessibilityPermissionMissing,
        eventSourceUnavailable,
        eventCreationFailed,
        // Some of the text may have reached the field, or the field did not show it after
        // it was sent.
        deliveryNotConfirmed,
        // No way of delivering put the text in the field, and none can have put part of it.
        notDelivered,
        // Ctrl, Alt or Super stayed held past the typist's patience: before the first key,
        // or part-way through the text.
        shortcutKeyHeld,
        shortcutKeyHeldPartway,
    };
    Kind kind;

    std::string description() const;
    bool operator==(const TextInsertionServiceError&) const = default;
};

class TextInserting {
public:
    virtual ~TextInserting() = default;
    // Posts every code point of text as keyboard input; an empty text returns at once.
    // Any thread. Throws Failure<TextInsertionServiceError>.
    virtual void insert(const std::string& text) = 0;
};

}  // namespace murmurly
