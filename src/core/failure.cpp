/*
 * Rethrows a stored exception to learn its type, since an exception_ptr cannot be inspected
 * directly.
 */
#include "core/failure.h"

namespace murmurly {

std::string describe(std::exception_ptr error) {
    try {
        // Precondition: error is not null.
        std::rethrow_exception(std::move(error));
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown error.";
    }
}

}  // namespace murmurly
