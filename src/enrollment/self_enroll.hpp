// Re-enrollment from a token that the controller publishes in a local file
// (TMBR_SELF_ENROLL_FILE), for hosts whose file system the controller can
// write to. The connection supervisor calls it when the controller refuses the
// worker, and when the controller no longer presents the CA the identity pins.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/config.hpp"
#include "core/io_error.hpp"

namespace tamber_worker::enrollment {

// The text of the local token file, read as the worker's trusted files are
// (node/trusted_file.hpp): only a regular file of root's or the worker's user
// that others may not write, reached without a link another user could
// change, of at most 64 KiB of UTF-8. A FIFO or device at the path is refused
// instead of read, as opening one would hold up its caller and reading one may
// never end; another user's file would be a token they chose.
[[nodiscard]] std::expected<std::string, core::IoError> read_local_enroll_file(const std::string& path);

// What the worker does while the local token file cannot be read.
inline constexpr const char* kUnreadableTokenFileUsed =
    "no local enrollment until the file can be read; it is read again at each retry";

// The problem of a local token file that is there and cannot be read (a
// folder, too large, not UTF-8, not readable), naming it.
[[nodiscard]] std::string unreadable_token_file_problem(const std::string& path, const core::IoError& error);

// Says such a file once in a process for each problem, as a
// TMBR_SELF_ENROLL_FILE that cannot serve; false when it was said before (at
// start, or at an earlier attempt). A missing file is no fault: the
// controller publishes it later.
bool say_unreadable_local_enroll_file(const std::string& path, const core::IoError& error);

// Reads the published token and enrolls with it at `controller_address`.
// True once a new identity is persisted; false for every other outcome (no
// file configured, unreadable or blank file, a token that still carries
// `dead_ca_pin`, a failed enrollment), each logged. Never fails. The health
// endpoint shows "awaiting enrollment" from the start of an attempt until it
// succeeds.
[[nodiscard]] boost::asio::awaitable<bool> read_local_enroll_token(core::WorkerConfig settings,
                                                                   std::string controller_address,
                                                                   std::optional<std::string> dead_ca_pin);

}  // namespace tamber_worker::enrollment
