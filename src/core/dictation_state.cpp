/*
 * Maps each state kind to a string literal, so the returned pointer stays valid for the whole run
 * and is not freed.
 */
#include "core/dictation_state.h"

namespace murmurly {

const char* toString(DictationState::Kind kind) {
    switch (kind) {
        case DictationState::Kind::idle: return "idle";
        case DictationState::Kind::recording: return "recording";
        case DictationState::Kind::transcribing: return "transcribing";
        case DictationState::Kind::inserting: return "inserting";
        case DictationState::Kind::error: return "error";
    }
    return "?";
}

}  // namespace murmurly
