// The text of a caught exception, for a log line or a reply.
#pragma once

#include <exception>
#include <string>

namespace tamber_worker::util {

[[nodiscard]] inline std::string exception_text(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace tamber_worker::util
