/*
 * Files one error report when the process terminates, then lets the earlier terminate handler run.
 * `panic` leaves its text and place in a thread-local slot and calls std::terminate, which runs
 * the hook on that same thread; the hook prefers the slot and otherwise reads the exception being
 * handled. `install_panic_hook` has to come first, or `panic` ends the process without a report.
 */
#include "core/panic.hpp"

#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/error_reports.hpp"

namespace tamber_worker::core {

namespace {

std::terminate_handler previous_handler = nullptr;

struct PendingPanic {
    std::string message;
    std::string frame;
};
thread_local std::optional<PendingPanic> pending_panic;

std::string exception_message() {
    const std::exception_ptr current = std::current_exception();
    if (!current) return "panic";
    try {
        std::rethrow_exception(current);
    } catch (const std::exception& error) {
        return error.what();
    } catch (const std::string& text) {
        return text;
    } catch (const char* text) {
        // Building a std::string from a null pointer is undefined.
        return text != nullptr ? std::string(text) : std::string("panic");
    } catch (...) {
        return "panic";
    }
}

[[noreturn]] void panic_hook() {
    std::string message;
    std::vector<std::string> frames;
    if (pending_panic) {
        message = pending_panic->message;
        frames.push_back(pending_panic->frame);
    } else {
        message = exception_message();
    }
    record_error_report(ErrorTag::Unhandled, "panic", std::move(message), std::move(frames), std::nullopt);
    if (previous_handler != nullptr) previous_handler();
    // A terminate handler must not return, so this ends the process if the previous one did.
    std::abort();
}

}  // namespace

void install_panic_hook() {
    const std::terminate_handler current = std::get_terminate();
    // Installing twice would make the hook its own predecessor and recurse without end.
    if (current == &panic_hook) return;
    previous_handler = current;
    std::set_terminate(&panic_hook);
}

void panic(std::string_view message, std::source_location location) {
    pending_panic = PendingPanic{std::string(message), fmt::format("{}:{}", location.file_name(), location.line())};
    std::fputs(fmt::format("panic at {}:{}: {}\n", location.file_name(), location.line(), message).c_str(), stderr);
    std::terminate();
}

}  // namespace tamber_worker::core
