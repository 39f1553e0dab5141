/*
 * Watches, inspects and stops a launched benchmark engine through one of two interchangeable
 * controls, and turns failures into outcomes. Both controls reduce their runtime's answer to an
 * EngineInspection, whose state drives the watcher and the liveness check. The controls keep no
 * data of their own: the Docker one connects anew for every call, the process one looks the id up
 * in the locked workload registry. Failure text, from logs or from a launch error, is matched
 * against the recipe's patterns; an out-of-memory match replaces the outcome, another match is
 * attached to it.
 */
#include "bench/engine_watch.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "docker/engine_api.hpp"
#include "engine/process/supervision.hpp"
#include "engine/process/workloads.hpp"
#include "engine/runtime.hpp"
#include "util/utf8.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::bench {

namespace asio = boost::asio;

namespace {

class DockerEngineControl final : public BenchEngineControl {
public:
    [[nodiscard]] bool reachable() const override { return docker::connect_docker().has_value(); }

    // Each early return says how far the question got: without a client the default state,
    // Unreachable, stands; a failed request gives Failed; an answer lacking a state gives NoState.
    // Stopped means no more than "not running", and it is the one state whose exit fields are
    // filled in.
    asio::awaitable<EngineInspection> inspect(std::string id) const override {
        auto client = docker::connect_docker();
        if (!client) co_return EngineInspection{};
        auto inspected = co_await client->inspect_container(id);
        if (!inspected) co_return EngineInspection{.state = EngineInspection::State::Failed};
        if (!inspected->state) co_return EngineInspection{.state = EngineInspection::State::NoState};
        if (inspected->state->running) co_return EngineInspection{.state = EngineInspection::State::Running};
        co_return EngineInspection{
            .state = EngineInspection::State::Stopped,
            .exit = {.exit_code = inspected->state->exit_code, .oom_killed = inspected->state->oom_killed},
        };
    }

    asio::awaitable<std::optional<std::string>> logs(std::string id) const override {
        auto client = docker::connect_docker();
        if (!client) co_return std::nullopt;
        const std::string tail = std::to_string(kEngineLogLines);
        auto bytes = co_await client->container_log_bytes(id, tail);
        if (!bytes) co_return std::nullopt;
        co_return util::utf8_lossy(*bytes);
    }

    // Both results are discarded, so the removal is still requested after a stop that reported an
    // error. The order gives the engine its regular stop before the forced removal.
    asio::awaitable<void> stop_and_remove(std::string id) const override {
        auto client = docker::connect_docker();
        if (!client) co_return;
        (void)co_await client->stop_container(id);
        (void)co_await client->remove_container(id, true);
    }
};

class ProcessEngineControl final : public BenchEngineControl {
public:
    // The registry lives in this process, so there is no connection to lose and the watcher goes
    // on to its polling loop.
    [[nodiscard]] bool reachable() const override { return true; }

    asio::awaitable<EngineInspection> inspect(std::string id) const override {
        // The lock is held until the coroutine returns, because the workload pointer refers into
        // the registry. There is no co_await in between; adding one would keep the registry locked
        // while suspended.
        auto registry = engine::process::process_workloads().lock();
        const auto* workload = registry.find(id);
        if (workload == nullptr) co_return EngineInspection{.state = EngineInspection::State::Failed};
        std::optional<std::int64_t> exit_code;
        if (workload->child) {
            // The result has two layers: an empty outer one means the exit could not be
            // determined, an empty inner one that the child has not exited yet. Swapping the two
            // checks would read a missing value.
            const auto exit = workload->child->peek_exit();
            if (!exit) co_return EngineInspection{.state = EngineInspection::State::NoState};
            if (!exit->has_value()) co_return EngineInspection{.state = EngineInspection::State::Running};
            if ((*exit)->code) exit_code = *(*exit)->code;
        } else if (workload->exit_code) {
            exit_code = *workload->exit_code;
        }
        // Reached with a child that has exited, or with no child at all. The exit code stays empty
        // if neither the exit nor the workload recorded one, and oom_killed keeps its default of
        // false for process engines.
        co_return EngineInspection{.state = EngineInspection::State::Stopped, .exit = {.exit_code = exit_code}};
    }

    asio::awaitable<std::optional<std::string>> logs(std::string id) const override {
        auto registry = engine::process::process_workloads().lock();
        const auto* workload = registry.find(id);
        if (workload == nullptr || !workload->log_tail) co_return std::nullopt;
        // The text is built while the registry is still locked, so the workload cannot be dropped
        // from it during the read.
        co_return workload->log_tail->text();
    }

    asio::awaitable<void> stop_and_remove(std::string id) const override {
        auto stopping = engine::process::stop_process_workload(std::move(id), false);
        co_await std::move(stopping);
    }
};

}  // namespace

std::shared_ptr<const BenchEngineControl> docker_engine_control() {
    return std::make_shared<const DockerEngineControl>();
}

std::shared_ptr<const BenchEngineControl> process_engine_control() {
    return std::make_shared<const ProcessEngineControl>();
}

// Every name other than the process runtime's selects Docker, including an empty or unknown one;
// there is no error result.
std::shared_ptr<const BenchEngineControl> engine_control_for(std::string_view runtime) {
    return runtime == engine::kProcessRuntimeName ? process_engine_control() : docker_engine_control();
}

// Owns the control through a shared_ptr and the id by value, so both outlive the caller's
// variables while the coroutine is suspended.
asio::awaitable<std::optional<EngineExitReport>> watch_bench_engine(std::shared_ptr<const BenchEngineControl> control,
                                                                    std::string id,
                                                                    std::chrono::steady_clock::duration period) {
    // Reachability is tested once, before the loop. A runtime that becomes unreachable later does
    // not end the watch; the next period simply asks again.
    if (!control->reachable()) co_return std::nullopt;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(period);
        // Cancelling this wait makes it throw, which leaves the loop and the coroutine without a
        // report.
        co_await timer.async_wait(asio::use_awaitable);
        auto inspecting = control->inspect(id);
        const auto inspection = co_await std::move(inspecting);
        // Failed and NoState keep the loop going, so a passing inspection error is not reported as
        // an engine exit. With a 5 second period, an engine that stops at second 7 is noticed at
        // about second 10, plus the time the inspections take.
        if (inspection.state == EngineInspection::State::Stopped) co_return inspection.exit;
    }
}

// The control is held by reference and must outlive the awaitable.
asio::awaitable<EngineLiveness> check_engine_alive(const BenchEngineControl& control, std::string id) {
    if (!control.reachable()) co_return EngineLiveness::Unknown;
    auto inspecting = control.inspect(std::move(id));
    const auto inspection = co_await std::move(inspecting);
    switch (inspection.state) {
        case EngineInspection::State::Unreachable:
            co_return EngineLiveness::Unknown;
        case EngineInspection::State::Running:
            co_return EngineLiveness::Alive;
        // Failed, NoState and Stopped all count as Gone. This is stricter than the watcher, which
        // waits on through the first two; a new state would land here too unless it gets its own
        // case.
        default:
            co_return EngineLiveness::Gone;
    }
}

asio::awaitable<std::optional<std::string>> collect_failure_logs(const BenchEngineControl& control, std::string id) {
    auto reading = control.logs(std::move(id));
    auto text = co_await std::move(reading);
    // Empty text is folded into "none", so a caller has a single case to handle when there is
    // nothing to classify.
    if (!text || text->empty()) co_return std::nullopt;
    co_return bench_log_tail(*text);
}

// Takes the outcome by value and hands it back unchanged when no pattern matches.
BenchOutcome classify_profile_failure(BenchOutcome outcome, std::span<const protocol::FailurePattern> patterns,
                                      std::string_view logs) {
    auto match = engine::classify_engine_failure(patterns, logs);
    if (!match) return outcome;
    // An out-of-memory match builds a fresh outcome from the old error text, or from an empty one
    // if there was none. Other fields of the old outcome are not carried over.
    if (match->failure_class == protocol::FailureClass::Oom) {
        return BenchOutcome::oom(outcome.error.value_or(""), std::move(match));
    }
    outcome.classification = std::move(match);
    return outcome;
}

// The error's kind decides first; patterns are consulted for plain messages alone, so text in the
// other kinds cannot turn into an out-of-memory outcome.
BenchOutcome classify_launch_error(const router::CommandError& error, std::span<const protocol::FailurePattern> patterns) {
    switch (error.kind()) {
        case router::CommandError::Kind::CapabilityUnavailable:
        case router::CommandError::Kind::BadPayload:
            return bench_failure(kEngineLaunchCode, "BenchEngineLaunchError", error.text());
        case router::CommandError::Kind::Categorized:
            // A categorized error without a category is reported with code 0.
            return bench_failure(error.category().value_or(0), "BenchInfrastructureError", error.text());
        case router::CommandError::Kind::Message:
            break;
    }
    auto match = engine::classify_engine_failure(patterns, error.text());
    if (match && match->failure_class == protocol::FailureClass::Oom) {
        return BenchOutcome::oom(error.text(), std::move(match));
    }
    // The match may be empty here: the failure is then still blamed on the recipe, just without a
    // classification.
    return BenchOutcome::failed(BenchFailureKind::Recipe, error.text(), std::move(match));
}

BenchOutcome missing_engine_endpoint_outcome() {
    return bench_launch_failure(kEngineLaunchCode, "BenchEngineLaunchError",
                                "engine launch returned no container id / port");
}

}  // namespace tamber_worker::bench
