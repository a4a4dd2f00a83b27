#pragma once
// Every error of the program's own travels as Failure<E>: E is a value type, one per port
// (its kinds and what they carry), whose description() is the user-facing text. What comes
// from the platform passes unchanged: std::system_error for a file, std::bad_alloc.
// readFailure() (failure_reading.h) is the one place that tells the types apart for a
// dictation.
#include <exception>
#include <string>
#include <utility>

namespace murmurly {

template <class E>
class Failure : public std::exception {
public:
    explicit Failure(E error) : error_(std::move(error)), text_(error_.description()) {}
    const E& error() const noexcept { return error_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    E error_;
    std::string text_;
};

template <class E>
[[noreturn]] void fail(E error) {
    throw Failure<E>(std::move(error));
}

// The user-facing text of any exception: what() for std::exception (a sentence of ours when
// memory ran out), a fixed text otherwise.
std::string describe(std::exception_ptr error);

}  // namespace murmurly
