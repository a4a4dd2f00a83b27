#pragma once
// Running one awaitable to completion, and catching one error type, for tests and benchmarks.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <optional>

#include "core/failure.h"

namespace murmurly::testing {

// Runs work on this thread's io_context and gives its result, or rethrows its error. The
// context lives as long as the thread: a worker that posted the result may still be inside
// that post (signalling the context's condition) when the result has run here, so a context
// made and destroyed per call was destroyed under it.
template <class T>
T await(asio::awaitable<T> work) {
    static thread_local asio::io_context context;
    context.restart();
    std::exception_ptr error;
    std::optional<T> value;
    asio::co_spawn(context, std::move(work), [&](std::exception_ptr e, T v) {
        error = e;
        if (!e) value = std::move(v);
    });
    context.run();
    if (error) std::rethrow_exception(error);
    return std::move(*value);
}

// The E that f throws as Failure<E>, or none when it returns normally.
template <class E, class F>
std::optional<E> failureOf(F&& f) {
    try {
        f();
    } catch (const Failure<E>& e) {
        return e.error();
    }
    return std::nullopt;
}

}  // namespace murmurly::testing
