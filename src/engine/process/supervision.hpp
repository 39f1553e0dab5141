// What happens to an engine process once it runs: the exit watcher that
// notices a death and reports it to the controller as a "died" container
// event, stopping (TERM, a bounded wait, KILL) with or without keeping the
// entry for a later start, restarting under the same workload id, and the
// listing of running engines that tells whether a cached model is in use.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/runtime.hpp"
#include "router/module.hpp"

namespace tamber_worker::engine::process {

inline constexpr auto kExitWatchPeriod = std::chrono::milliseconds(250);
// How long a stop waits for the engine after SIGTERM before it kills the group.
inline constexpr auto kStopGracePeriod = std::chrono::seconds(30);
// How long a stop waits after SIGKILL; a process still there is given up.
inline constexpr auto kKillWaitLimit = std::chrono::seconds(10);

// Starts the watcher of one workload on the context's executor; returns at once.
void spawn_process_exit_watcher(std::string workload_id, std::shared_ptr<const router::ModuleContext> context);

// Stops the process and updates the registry, the routes, the metrics target,
// the GPU claim and the state file. With `keep_entry` the entry stays (not
// running) for a later restart. Never fails; an unknown id is no error.
// `grace` is the wait after SIGTERM, `kill_wait` the one after SIGKILL: a
// process still there then is logged and left to be reaped whenever it ends.
[[nodiscard]] boost::asio::awaitable<void> stop_process_workload(
    std::string workload_id, bool keep_entry, std::chrono::milliseconds grace = kStopGracePeriod,
    std::chrono::milliseconds kill_wait = kKillWaitLimit);

// Stops the engine of a launch that was abandoned between recording its
// workload and answering (nobody would ever learn its workload id, so it would
// hold its GPUs for good): unless disarmed, its destruction starts the stop on
// the executor.
class AbandonedLaunchStop {
public:
    AbandonedLaunchStop(std::string workload_id, boost::asio::any_io_executor executor)
        : workload_id_(std::move(workload_id)), executor_(std::move(executor)) {}
    AbandonedLaunchStop(const AbandonedLaunchStop&) = delete;
    AbandonedLaunchStop& operator=(const AbandonedLaunchStop&) = delete;
    ~AbandonedLaunchStop();
    void disarm() { armed_ = false; }

private:
    std::string workload_id_;
    boost::asio::any_io_executor executor_;
    bool armed_ = true;
};

// Starts a workload that is not running again, the same way as before. A
// workload still running is left alone.
[[nodiscard]] boost::asio::awaitable<std::expected<void, LaunchError>> restart_process_workload(
    std::string workload_id, std::shared_ptr<const router::ModuleContext> context);

// One text per running workload: its program, arguments and "KEY=value"
// environment pairs joined by single spaces.
[[nodiscard]] boost::asio::awaitable<std::vector<std::string>> process_workload_model_refs();

}  // namespace tamber_worker::engine::process
