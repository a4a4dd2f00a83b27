#pragma once
// Running one awaitable to completion, and catching one error type, for tests and benchmarks.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <optional>

#include "core/failure.h"

namespace murmurly::testing {

// Runs work on a fresh io_context and gives its result, or rethrows its error.
template <class T>
T await(asio::awaitable<T> work) {
    asio::io_context context;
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
