// Named stage operations: the process-wide registry of running
// cmd:stage_resources commands, the shared state of one operation (its live
// limits, the sources added while it runs, the model target it holds, its
// cancellation and the work still in flight), and the guard that ties an
// operation to the command that runs it.
//
// Locks are held only for lookups and copies, never across a suspension. The
// listing alone nests two: the registry's, then an operation's connection
// limit. Flags are written before the matching notification is woken, and
// every waiter checks its condition again after each wake-up.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "protocol/source_plan.hpp"
#include "cache/target_locks.hpp"
#include "util/json.hpp"
#include "util/wake_all.hpp"

namespace tamber_worker::staging {

inline constexpr std::size_t kDefaultStageConnections = 8;
inline constexpr std::string_view kRegistryUnavailable = "stage operation registry is unavailable";
inline constexpr std::string_view kTransferCancelled = "Model transfer cancelled by the operator";

// The byte rate of an operation's transfers, shared by every part of it. The
// transfer pipeline supplies the pacer; the registry only reads and changes
// its limit.
class StageRateLimiter {
public:
    virtual ~StageRateLimiter() = default;
    // Bytes per second; 0 is no limit.
    [[nodiscard]] virtual std::uint64_t limit() const = 0;
    // Sets the limit and restarts pacing from now at the new rate.
    virtual void set_limit(std::uint64_t bytes_per_second) = 0;
};

// How many connections an operation's transfers may hold at once.
class StageConnectionLimit {
public:
    // 0 means the default of eight.
    explicit StageConnectionLimit(std::uint64_t largest);

    [[nodiscard]] std::uint64_t largest() const;
    [[nodiscard]] std::uint64_t in_use() const;
    // Changes the largest number and wakes everyone waiting for a connection.
    void set_largest(std::uint64_t largest);

    // Takes a connection when one is free.
    [[nodiscard]] bool try_take();
    // Waits until a connection is free and takes it; observes cancellation.
    [[nodiscard]] boost::asio::awaitable<void> take();
    void give_back();

private:
    mutable std::mutex mutex_;
    std::uint64_t largest_;
    std::uint64_t in_use_ = 0;
    util::WakeAll changed_;
};

enum class StageCleanupState : std::uint8_t {
    Pending = 0,
    // Deregistered, target released.
    Released = 1,
    // Abandoned without clean-up: stays registered, target held.
    Retained = 2,
};

class StageOperation;

// One piece of stage work that must end before the operation may be released;
// lowers the in-flight count when it goes.
class StageWork {
public:
    StageWork(StageWork&& other) noexcept : operation_(std::move(other.operation_)) {}
    StageWork& operator=(StageWork&&) = delete;
    StageWork(const StageWork&) = delete;
    ~StageWork();

private:
    friend class StageOperation;
    explicit StageWork(std::shared_ptr<StageOperation> operation) : operation_(std::move(operation)) {}
    std::shared_ptr<StageOperation> operation_;
};

class StageOperation : public std::enable_shared_from_this<StageOperation> {
public:
    StageOperation(std::string target_repo, cache::ModelTarget target_storage, std::shared_ptr<StageRateLimiter> limiter,
                   std::uint64_t max_connections);

    [[nodiscard]] const std::string& target_repo() const { return target_repo_; }
    [[nodiscard]] cache::ModelTarget target_storage() const { return target_storage_; }
    [[nodiscard]] StageRateLimiter& limiter() const { return *limiter_; }
    [[nodiscard]] const std::shared_ptr<StageRateLimiter>& limiter_handle() const { return limiter_; }
    [[nodiscard]] StageConnectionLimit& connections() { return connections_; }
    [[nodiscard]] const StageConnectionLimit& connections() const { return connections_; }

    // Sources added while the operation runs. Appends each one that is not in
    // the list yet (origins equal any origin, peers compare "baseUrl",
    // upstreams "url") and says how many were appended.
    std::size_t extend_sources(const std::vector<protocol::ModelSourceRef>& sources);
    [[nodiscard]] std::vector<protocol::ModelSourceRef> extra_sources() const;

    // The model target the operation holds once granted.
    void hold_target(cache::ModelTargetPermit permit);
    void release_target();

    // Stops admitting new work, marks the operation cancelled, wakes the cancel waiters.
    void request_cancel();
    [[nodiscard]] bool cancel_requested() const { return cancel_requested_.load(); }
    // Completes at once when cancelled, otherwise when the cancellation arrives.
    [[nodiscard]] boost::asio::awaitable<void> wait_cancel();

    // Counts a piece of work in flight; none once the operation stopped accepting.
    [[nodiscard]] std::optional<StageWork> begin_work();
    [[nodiscard]] std::size_t in_flight() const;
    // Completes when no counted work is left.
    [[nodiscard]] boost::asio::awaitable<void> wait_idle();

    [[nodiscard]] StageCleanupState cleanup_state() const { return cleanup_.load(); }
    // Stores the state and wakes the clean-up waiters.
    void settle(StageCleanupState state);
    // Completes once the state is Released or Retained.
    [[nodiscard]] boost::asio::awaitable<void> wait_settled();

private:
    friend class StageWork;
    void end_work();

    const std::string target_repo_;
    const cache::ModelTarget target_storage_;
    const std::shared_ptr<StageRateLimiter> limiter_;
    StageConnectionLimit connections_;

    mutable std::mutex sources_mutex_;
    std::vector<protocol::ModelSourceRef> extra_sources_;

    std::mutex permit_mutex_;
    cache::ModelTargetPermit permit_;

    // In-flight count and accepting flag.
    mutable std::mutex mutex_;
    std::size_t in_flight_ = 0;
    bool accepting_ = true;

    std::atomic<bool> cancel_requested_{false};
    std::atomic<StageCleanupState> cleanup_{StageCleanupState::Pending};
    util::WakeAll cancel_wake_;
    util::WakeAll idle_wake_;
    util::WakeAll cleanup_wake_;
};

// One line of the listing.
struct StageOperationSnapshot {
    std::string operation_id;
    // 0: no limit.
    std::uint64_t max_bytes_per_second = 0;
    std::uint64_t max_connections = 0;
    // "running", or "abandoned" when retained.
    std::string state;

    bool operator==(const StageOperationSnapshot&) const = default;
};

// The registry: operation id (compared byte for byte) → operation.
class StageOperations {
public:
    // Fails with "stage operation registry is unavailable" or "stage operation
    // {} is already running".
    [[nodiscard]] std::expected<void, std::string> register_operation(const std::string& id,
                                                                      std::shared_ptr<StageOperation> operation);
    // None when absent or the registry is unusable.
    [[nodiscard]] std::shared_ptr<StageOperation> find(std::string_view id) const;
    // Removes the entry only while it still holds `operation`.
    void remove(std::string_view id, const std::shared_ptr<StageOperation>& operation);
    // Every entry sorted by id (bytewise); empty when the registry is unusable.
    [[nodiscard]] std::vector<StageOperationSnapshot> list() const;
    [[nodiscard]] std::optional<StageOperationSnapshot> snapshot(std::string_view id) const;
    // Whether a registered operation works on this repository in this target.
    [[nodiscard]] std::expected<bool, std::string> targets(std::string_view repo_id, cache::ModelTarget target) const;

private:
    mutable std::mutex mutex_;
    // Left unusable by a failure inside a critical section (an allocation).
    bool unusable_ = false;
    std::map<std::string, std::shared_ptr<StageOperation>, std::less<>> entries_;
};

// The process-wide registry.
[[nodiscard]] const std::shared_ptr<StageOperations>& stage_operations();

// Removes the entry (when it still holds `operation`), then, outside the
// registry lock, releases its target and settles it as Released.
void deregister_stage_operation(StageOperations& registry, std::string_view id,
                                const std::shared_ptr<StageOperation>& operation);

// Waits for the operation's work to end, then deregisters it.
[[nodiscard]] boost::asio::awaitable<void> stage_cleanup_task(std::shared_ptr<StageOperations> registry,
                                                              std::string id, std::shared_ptr<StageOperation> operation);

// Owned by a cmd:stage_resources command from registration to its end. A
// guard that goes without `finish` (the command was dropped half way, for
// instance at the end of the controller session) cancels the operation and
// leaves its clean-up to a task on the runtime; with no runtime to run it the
// operation is retained, target held, and an ERROR says so.
class StageCommandGuard {
public:
    StageCommandGuard(std::shared_ptr<StageOperations> registry, std::string id,
                      std::shared_ptr<StageOperation> operation, boost::asio::any_io_executor executor);
    StageCommandGuard(const StageCommandGuard&) = delete;
    StageCommandGuard& operator=(const StageCommandGuard&) = delete;
    ~StageCommandGuard();

    // Deregisters the operation (releasing its target).
    void finish();

private:
    std::shared_ptr<StageOperations> registry_;
    std::string id_;
    std::shared_ptr<StageOperation> operation_;
    boost::asio::any_io_executor executor_;
    bool finished_ = false;
};

// Why `executor`'s runtime cannot take a task from this thread, or none when it can.
[[nodiscard]] std::optional<std::string> cleanup_runtime_problem(const boost::asio::any_io_executor& executor);

enum class CleanupOutcome : std::uint8_t { NotRequested = 0, Absent = 1, Purged = 2, Blocked = 3 };

// {"acknowledged", "stopped", "found", "cleanup"}.
[[nodiscard]] json::Value cancel_reply(bool acknowledged, bool stopped, bool found, CleanupOutcome cleanup);

// "Primary" or "Shared", as log fields show a target.
[[nodiscard]] std::string_view storage_role_display(cache::ModelTarget target);

}  // namespace tamber_worker::staging
