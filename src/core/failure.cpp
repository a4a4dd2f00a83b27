/*
 * Rethrows the stored exception so that handler order picks its text; bad_alloc must precede
 * std::exception, its base class.
 */
#include "core/failure.h"

#include <new>

namespace murmurly {

std::string describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(std::move(error));
    } catch (const std::bad_alloc&) {
        return "There is not enough memory to finish this.";
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown error.";
    }
}

}  // namespace murmurly
