// The command line's shared parts: its arguments, option values, a
// subcommand's result, and running a subcommand's main task.
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "core/runtime.hpp"
#include "core/worker_error.hpp"

namespace tamber_worker::core {

using Arguments = std::vector<std::string>;

// The value of an option given as "NAME VALUE" or "NAME=VALUE"; the first
// argument naming the option decides.
[[nodiscard]] std::optional<std::string> option_value(const Arguments& arguments, std::string_view name);

// A subcommand's outcome: an exit status (0, or 70 after a crash-loop rollback)
// or the error that subcommands::worker_main prints as "[worker] {}".
using SubcommandResult = std::expected<std::uint8_t, WorkerError>;

// Runs `job` as the main task until it ends, and gives its result; a job that
// throws, or a runtime that stops before the job ends, gives `stopped_text`.
template <class T>
std::expected<T, WorkerError> run_main_task(Runtime& runtime, boost::asio::awaitable<std::expected<T, WorkerError>> job,
                                            std::string_view stopped_text) {
    std::optional<std::expected<T, WorkerError>> outcome;
    // On a strand of its own: the job races operations against each other,
    // and a cancellation must never meet a completion on another thread.
    boost::asio::co_spawn(boost::asio::make_strand(runtime.io()), std::move(job),
                          [&](std::exception_ptr failure, std::expected<T, WorkerError> result) {
                              if (failure) result = std::unexpected(WorkerError::io(std::string(stopped_text)));
                              outcome = std::move(result);
                              runtime.stop();
                          });
    runtime.run();
    runtime.io().restart();
    if (!outcome) return std::unexpected(WorkerError::io(std::string(stopped_text)));
    return std::move(*outcome);
}

}  // namespace tamber_worker::core
