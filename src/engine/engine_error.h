#pragma once
// The engine's one form of error: a fixed, user-facing sentence.
#include <stdexcept>

namespace murmurly::engine {

struct EngineError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Thrown when a transcription was stopped through its stop token before it finished.
struct EngineCancelled : EngineError {
    EngineCancelled() : EngineError("The transcription was cancelled.") {}
};

}  // namespace murmurly::engine
