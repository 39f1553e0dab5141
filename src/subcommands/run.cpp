// The `run` subcommand (also the default): the long-running worker.
#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>

#include "cli.hpp"
#include "startup/prelude.hpp"

namespace tamber_worker {

SubcommandResult run_subcommand(Runtime& runtime, const Arguments&) {
    std::optional<SubcommandResult> outcome;
    boost::asio::co_spawn(runtime.io(), startup::run_prelude(runtime.blocking()),
                          [&](std::exception_ptr failure, std::expected<std::uint8_t, WorkerError> result) {
                              if (failure) {
                                  result = std::unexpected(WorkerError::io("the worker stopped unexpectedly"));
                              }
                              outcome = std::move(result);
                              runtime.stop();
                          });
    runtime.run();
    runtime.io().restart();
    if (!outcome) {
        return std::unexpected(WorkerError::io("the worker stopped unexpectedly"));
    }
    return std::move(*outcome);
}

}  // namespace tamber_worker
