#pragma once
// Typing text into the focused application.
#include <string>

#include "core/failure.h"

namespace murmurly {

struct TextInsertionServiceError {
    enum class Kind { accessibilityPermissionMissing, eventSourceUnavailable, eventCreationFailed };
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
