// The crash handler. An unrecoverable failure (an exception nobody catches, a
// broken invariant reported through `panic`) is filed as an error report for
// the controller, and then the handler that was installed before runs as usual
// (the standard one prints the failure to stderr and aborts).
#pragma once

#include <source_location>
#include <string_view>

namespace tamber_worker::core {

// Installs the handler around the current terminate handler. Start-up calls it
// once, right after logging "worker starting".
void install_panic_hook();

// Ends the process through the crash handler, recording `message` and the
// caller's file and line.
[[noreturn]] void panic(std::string_view message, std::source_location location = std::source_location::current());

}  // namespace tamber_worker::core
