/*
 * Serves the three benchmark commands over one registry of running requests. A start checks its
 * request, reserves the GPUs, spawns the pipeline as a background task and replies without waiting
 * for it; the registry entry holds the control, the done signal and the task handle through which
 * cancellation and shutdown reach the run. When the task ends, RunEnd takes the entry out and then
 * wakes the waiters. The registry's mutex covers looking up and changing entries and is released
 * before waiting for a run.
 */
#include "bench/module.hpp"

#include <array>
#include <set>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "util/log.hpp"
#include "engine/launch_helpers.hpp"
#include "protocol/benchmark.hpp"
#include "transfer/release_service.hpp"
#include "util/json_record.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::bench {
namespace {
// A command's record as its reader reads it, without the value check that
// reader ends with: the handler makes that check itself, at its own place
// among the command's refusals.
template <class Record>
struct Unchecked : Record {};
}  // namespace
}  // namespace tamber_worker::bench

namespace tamber_worker::json {

// Borrows the name, fields and policy of the record's own codec but not its `check`. The borrowed
// fields fit because Unchecked derives from the record.
template <class Record>
struct Codec<bench::Unchecked<Record>> : RecordCodec<bench::Unchecked<Record>> {
    static constexpr std::string_view name = Codec<Record>::name;
    static constexpr auto fields = Codec<Record>::fields;
    static constexpr RecordPolicy policy = detail::policy_of<Codec<Record>>();
};

}  // namespace tamber_worker::json

namespace tamber_worker::bench {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using router::CommandError;

namespace {

const log::Target module_logger{"tamber_worker::bench"};

// handle() picks the command by its index here, so the order matters: 0 starts, 1 cancels one
// result, 2 cancels a whole session.
constexpr std::array<std::string_view, 3> kCommands = {"cmd:run_benchmark", "cmd:cancel_benchmark",
                                                       "cmd:cancel_benchmark_session"};

constexpr std::string_view kRegistryUnavailable = "benchmark run registry is unavailable";

// Ends a request's run: its registry entry goes (unless the session's end
// took it already) and its waiters learn that it is done, also when the
// pipeline failed or was aborted.
struct RunEnd {
    std::shared_ptr<BenchRegistry> registry;
    std::int64_t run_key;
    std::shared_ptr<BenchRunControl> control;
    std::shared_ptr<BenchRunDone> done;

    ~RunEnd() {
        {
            std::lock_guard lock(registry->mutex);
            // The key alone does not prove that the entry belongs to this run: once shutdown has
            // taken the old entry, the same result may have been started again under the same key.
            // Comparing the control keeps the newer entry in place.
            if (auto found = registry->entries.find(run_key);
                found != registry->entries.end() && found->second.control == control) {
                registry->entries.erase(found);
            }
        }
        // Comes after the entry is gone and the lock is released, so a waiter woken here no longer
        // finds the run in the registry.
        done->finish();
    }
};

asio::awaitable<void> run_benchmark_task(protocol::RunBenchmarkPayload payload, GpuReservation reservation,
                                         std::optional<std::string> update_pubkey,
                                         std::shared_ptr<const router::ModuleContext> context,
                                         std::shared_ptr<BenchRunControl> control, std::shared_ptr<BenchRunDone> done,
                                         std::shared_ptr<BenchRegistry> registry, std::int64_t run_key,
                                         BenchPipelineOptions options) {
    // Stands before the pipeline so that its destructor runs however the pipeline ends. It gets a
    // copy of `control`, because the original is moved into the pipeline below.
    RunEnd end{std::move(registry), run_key, control, std::move(done)};
    auto running = run_benchmark_pipeline(std::move(payload), std::move(reservation), std::move(update_pubkey),
                                          std::move(context), std::move(control), std::move(options));
    co_await std::move(running);
}

// Checks the shape of the payload only; the caller still has to run value_problem on the record. A
// payload that cannot be read becomes a bad-payload error with the reader's text.
template <class Record>
std::expected<Record, CommandError> read_payload(const json::Value& payload) {
    auto record = json::read<Unchecked<Record>>(payload);
    if (!record) return std::unexpected(CommandError::bad_payload(record.error().text()));
    // Moves the plain record out of its Unchecked wrapper.
    return static_cast<Record&&>(std::move(*record));
}

// Makes the check that read_payload leaves out; an empty return means that the values are
// accepted.
template <class Record>
std::optional<CommandError> value_problem(const Record& record) {
    auto problem = json::Codec<Record>::check(record);
    if (!problem) return std::nullopt;
    return CommandError::bad_payload(std::move(*problem));
}

}  // namespace

BenchModule::BenchModule(std::optional<std::string> update_pubkey, BenchPipelineOptions options,
                         std::chrono::steady_clock::duration shutdown_wait)
    : update_pubkey_(std::move(update_pubkey)), options_(std::move(options)), shutdown_wait_(shutdown_wait) {}

std::span<const std::string_view> BenchModule::commands() const { return kCommands; }

router::Capability BenchModule::describe(const router::ModuleContext&) const {
    // Availability depends on the key alone; whether a harness can be found is not looked at here.
    if (update_pubkey_) {
        return {.name = "bench", .available = true, .detail = "signing key present; bench binary verified before every exec"};
    }
    return {.name = "bench",
            .available = false,
            .detail = "unavailable: no TMBR_UPDATE_PUBKEY embedded — cannot verify the bench binary"};
}

asio::awaitable<router::CommandResult> BenchModule::handle(std::string type, json::Value payload,
                                                           const router::ModuleContext& context) {
    if (type == kCommands[0]) {
        auto running = run_benchmark(std::move(payload), context);
        co_return co_await std::move(running);
    }
    if (type == kCommands[1]) co_return cancel_benchmark(payload);
    if (type == kCommands[2]) {
        auto cancelling = cancel_benchmark_session(payload);
        co_return co_await std::move(cancelling);
    }
    co_return std::unexpected(CommandError::capability_unavailable(fmt::format("bench owns no command {}", type)));
}

asio::awaitable<router::CommandResult> BenchModule::run_benchmark(json::Value payload,
                                                                  const router::ModuleContext& context) {
    auto request = read_payload<protocol::RunBenchmarkPayload>(payload);
    if (!request) co_return std::unexpected(std::move(request.error()));
    // The order decides which refusal is sent: shape first, then failure patterns, then the
    // remaining values. A request with a bad pattern and a bad value is answered for the pattern.
    if (auto valid = engine::validate_failure_patterns(request->engine.failure_patterns); !valid) {
        co_return std::unexpected(CommandError::bad_payload(std::move(valid.error())));
    }
    if (auto problem = value_problem(*request)) co_return std::unexpected(std::move(*problem));
    std::vector<std::pair<std::int64_t, std::int64_t>> runs;
    for (const auto& run : request->runs) runs.emplace_back(run.benchmark_id, run.result_id);
    // The first run's result id names the whole request: runs (7, 31) and (7, 32) are registered
    // under key 31. This needs at least one run in the list.
    const std::int64_t run_key = runs.front().second;

    auto reservation = reserve_bench_gpus(bench_gpu_ids(*request));
    // Busy GPUs are an ordinary reply with a reason, not a command error.
    if (!reservation) co_return json::Value{{"started", false}, {"reason", "gpu_busy"}};

    auto control = std::make_shared<BenchRunControl>(context.executor);
    auto done = std::make_shared<BenchRunDone>();
    {
        // The duplicate check, the start and the entry happen under one hold
        // of the lock, so the task's end never comes before its entry.
        std::lock_guard lock(registry_->mutex);
        // Compares with the runs of each entry and not just with the keys. If 31 and 32 run under
        // key 31, a new request for 32 is refused although no entry has key 32.
        for (const auto& [benchmark_id, result_id] : runs) {
            for (const auto& [key, entry] : registry_->entries) {
                for (const auto& running : entry.runs) {
                    if (running.second == result_id) {
                        co_return std::unexpected(CommandError::message(fmt::format("result {} is already running", result_id)));
                    }
                }
            }
        }
        // The request is moved into the task here, which is why its ids were copied into `runs`
        // beforehand.
        auto task = core::spawn_task(context.executor, fmt::format("benchmark {}", run_key),
                                     run_benchmark_task(std::move(*request), std::move(*reservation), update_pubkey_,
                                                        context.to_arc(), control, done, registry_, run_key, options_));
        // Cannot overwrite another run: a key is also one of its entry's result ids, so the check
        // above would have refused the request.
        registry_->entries[run_key] =
            BenchRunEntry{.runs = std::move(runs), .control = control, .done = done, .task = std::move(task)};
    }
    co_return json::Value{{"started", true}};
}

router::CommandResult BenchModule::cancel_benchmark(const json::Value& payload) {
    auto request = read_payload<protocol::CancelBenchmarkPayload>(payload);
    if (!request) {
        module_logger.warn("rejected benchmark cancellation",
                           {{"command", "cmd:cancel_benchmark"}, {"error", request.error().display()}});
        return std::unexpected(std::move(request.error()));
    }
    if (auto problem = value_problem(*request)) {
        module_logger.warn("rejected benchmark cancellation", {{"command", "cmd:cancel_benchmark"},
                                                               {"benchmark_id", request->benchmark_id},
                                                               {"result_id", request->result_id}});
        return std::unexpected(std::move(*problem));
    }
    // Stays false when no listed run has both ids, for instance because it has already ended. The
    // reply then says so and is no error.
    bool matched = false;
    std::lock_guard lock(registry_->mutex);
    for (auto& [key, entry] : registry_->entries) {
        for (const auto& [benchmark_id, result_id] : entry.runs) {
            if (benchmark_id != request->benchmark_id || result_id != request->result_id) continue;
            // Marks this one result, so other runs of the same request go on. The mark is set
            // before the bell rings, so that a loop woken by it finds the cancellation.
            entry.control->cancel_result(result_id);
            matched = true;
            entry.control->waiter.ring();
        }
    }
    return json::Value{{"cancelled", matched}};
}

asio::awaitable<router::CommandResult> BenchModule::cancel_benchmark_session(const json::Value& payload) {
    auto request = read_payload<protocol::CancelBenchmarkSessionPayload>(payload);
    if (!request) {
        module_logger.warn("rejected benchmark session cancellation",
                           {{"command", "cmd:cancel_benchmark_session"}, {"error", request.error().display()}});
        co_return std::unexpected(std::move(request.error()));
    }
    if (auto problem = value_problem(*request)) {
        module_logger.warn("rejected benchmark session cancellation",
                           {{"command", "cmd:cancel_benchmark_session"}, {"benchmark_id", request->benchmark_id}});
        co_return std::unexpected(std::move(*problem));
    }
    // Copies of the shared pointers, so that the waiting below happens without the registry lock.
    // RunEnd needs that lock before it signals done; holding it here would block the very end
    // being waited for.
    std::vector<std::pair<std::shared_ptr<BenchRunControl>, std::shared_ptr<BenchRunDone>>> matching;
    {
        std::lock_guard lock(registry_->mutex);
        for (const auto& [key, entry] : registry_->entries) {
            for (const auto& run : entry.runs) {
                if (run.first == request->benchmark_id) {
                    matching.emplace_back(entry.control, entry.done);
                    // One match is enough, as control and done belong to the whole entry; going on
                    // could list them twice.
                    break;
                }
            }
        }
    }
    if (matching.empty()) co_return json::Value{{"cancelled", false}};
    // All runs are cancelled before the first wait, so that they wind down side by side and not
    // one after the other.
    for (auto& [control, done] : matching) cancel_bench_run(*control, kSessionCancelledReason);
    // No time limit: the reply says that every matching run has ended.
    for (auto& [control, done] : matching) {
        auto waiting = done->wait();
        co_await std::move(waiting);
    }
    co_return json::Value{{"cancelled", true}};
}

asio::awaitable<void> BenchModule::shutdown() {
    std::map<std::int64_t, BenchRunEntry> taken;
    {
        std::lock_guard lock(registry_->mutex);
        // Empties the registry in one step. The RunEnd of a taken run then finds no entry of its
        // own and just signals done.
        taken.swap(registry_->entries);
    }
    for (auto& [key, entry] : taken) cancel_bench_run(*entry.control, kSessionEndedReason);
    if (taken.empty()) co_return;
    // One timer for all runs, so the limit covers the whole shutdown. With a limit of 10 seconds
    // and a first run that takes 6, the second has 4 left.
    asio::steady_timer deadline(co_await asio::this_coro::executor, shutdown_wait_);
    for (auto& [key, entry] : taken) {
        if (entry.task.finished()) continue;
        auto raced = co_await (entry.task.wait() || deadline.async_wait(asio::use_awaitable));
        // Index 1 means that the timer finished first. The time is then up for the remaining runs
        // too, so the loop ends and does not wait for them.
        if (raced.index() == 1) {
            module_logger.warn("benchmark runs still finishing after the session ended", {{"run_key", key}});
            break;
        }
    }
}

std::unique_ptr<router::Module> make_bench_module() {
    // The module is made even without an embedded key; describe() then reports it as unavailable.
    return std::make_unique<BenchModule>(transfer::embedded_update_public_key());
}

}  // namespace tamber_worker::bench
