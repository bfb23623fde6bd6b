/*
 * Recognises ENOSPC and EDQUOT, but only in the two standard categories, where values are errno
 * numbers.
 */
#include <cerrno>

#include "platform/errors.h"

namespace platform {

bool is_out_of_space(const std::error_code& error) noexcept {
    if (error.category() != std::generic_category() && error.category() != std::system_category()) {
        return false;
    }
    return error.value() == ENOSPC || error.value() == EDQUOT;
}

}  // namespace platform
