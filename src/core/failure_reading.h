#pragma once
// What a failure during a dictation means, read in one place: the error the user is told,
// and what sending the same recording again can do. Every error type is told apart here.
#include <exception>

#include "core/dictation_error.h"

namespace murmurly {

struct FailureReading {
    DictationError error;
    // The same recording sent again may go through: a network that failed on the way, a
    // server that failed (5xx) or asked to wait (429); not a refused key, a bad setting or a
    // file that is gone.
    bool retryingCanMend = false;
    // Sending it again cannot turn out otherwise: the server heard no speech in it, or the
    // file is gone.
    bool sendingAgainCannotSucceed = false;
};

FailureReading readFailure(std::exception_ptr failure);

}  // namespace murmurly
