/*
 * Turns a stored exception into one line of text by rethrowing and catching it, so aggregated
 * failure reports can name it.
 */
#include "avlink/describe_failure.h"

#include <stdexcept>

namespace vexlor::xs {

std::string describeFailure(const std::exception_ptr& failure) {
    if (!failure) {
        return "none";
    }
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unrecognized native failure";
    }
}

}  // namespace vexlor::xs
