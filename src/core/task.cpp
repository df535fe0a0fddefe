/*
 * Turns a captured exception into text: its what(), or a fixed phrase for a non-std::exception or
 * an empty pointer.
 */
#include "core/task.h"

#include <stdexcept>

namespace larkwell {

std::string describe_exception(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
    return "no exception";
}

}  // namespace larkwell
