/*
 * Keeps named stage operations in a mutex-guarded map and carries each from registration to
 * release. A command registers its operation and keeps a guard on it; transfers count themselves
 * in through begin_work and take connections from the operation's limit. An orderly end
 * deregisters at once through the guard's finish, while a dropped guard cancels first and lets a
 * spawned task wait for the in-flight count to reach zero. Both paths meet in
 * deregister_stage_operation, which frees the id, then the target, then wakes those waiting for
 * the operation to settle.
 */
#include "staging/operations.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "util/log.hpp"

namespace tamber_worker::staging {

namespace asio = boost::asio;

static const log::Target operations_logger{"tamber_worker::staging::operations"};

// ---------------------------------------------------------------------------
// Connection limit

StageConnectionLimit::StageConnectionLimit(std::uint64_t largest)
    : largest_(largest == 0 ? kDefaultStageConnections : largest) {}

std::uint64_t StageConnectionLimit::largest() const {
    const std::lock_guard lock(mutex_);
    return largest_;
}

std::uint64_t StageConnectionLimit::in_use() const {
    const std::lock_guard lock(mutex_);
    return in_use_;
}

// Lowering the limit takes no connection away from its holder. With 6 in use and a new limit of 4,
// try_take refuses until three have been given back and 3 < 4 holds.
void StageConnectionLimit::set_largest(std::uint64_t largest) {
    {
        const std::lock_guard lock(mutex_);
        largest_ = largest;
    }
    changed_.notify_all();
}

bool StageConnectionLimit::try_take() {
    const std::lock_guard lock(mutex_);
    if (in_use_ >= largest_) return false;
    ++in_use_;
    return true;
}

asio::awaitable<void> StageConnectionLimit::take() {
    // The condition itself takes the connection, so the test and the increment share one lock and
    // two woken waiters cannot both claim the last free one.
    co_await changed_.wait_until([this] { return try_take(); });
}

void StageConnectionLimit::give_back() {
    {
        const std::lock_guard lock(mutex_);
        // The count is unsigned: without this test a surplus give_back would wrap it to a huge
        // number and block every later take.
        if (in_use_ > 0) --in_use_;
    }
    changed_.notify_all();
}

// ---------------------------------------------------------------------------
// Operation

StageWork::~StageWork() {
    // A moved-from StageWork holds a null pointer, so moving one along does not lower the count
    // twice.
    if (operation_) operation_->end_work();
}

StageOperation::StageOperation(std::string target_repo, cache::ModelTarget target_storage,
                               std::shared_ptr<StageRateLimiter> limiter, std::uint64_t max_connections)
    : target_repo_(std::move(target_repo)),
      target_storage_(target_storage),
      limiter_(std::move(limiter)),
      connections_(max_connections) {}

namespace {

// Origins are all one source; peers are told apart by address, upstreams by URL.
bool same_source(const protocol::ModelSourceRef& a, const protocol::ModelSourceRef& b) {
    using Ref = protocol::ModelSourceRef;
    if (a.place.index() != b.place.index()) return false;
    if (const auto* peer = std::get_if<Ref::Peer>(&a.place)) return peer->base_url == std::get<Ref::Peer>(b.place).base_url;
    if (const auto* upstream = std::get_if<Ref::Upstream>(&a.place)) {
        return upstream->url == std::get<Ref::Upstream>(b.place).url;
    }
    // Both places are of the same kind here and neither peer nor upstream, which leaves origins,
    // and those count as equal.
    return true;
}

}  // namespace

std::size_t StageOperation::extend_sources(const std::vector<protocol::ModelSourceRef>& sources) {
    const std::lock_guard lock(sources_mutex_);
    std::size_t added = 0;
    for (const auto& source : sources) {
        // The comparison runs against the growing list, so repeats inside one call are dropped
        // too: two origins and one peer added to an empty list give 2.
        const bool known = std::ranges::any_of(extra_sources_, [&](const auto& kept) { return same_source(kept, source); });
        if (known) continue;
        extra_sources_.push_back(source);
        ++added;
    }
    return added;
}

std::vector<protocol::ModelSourceRef> StageOperation::extra_sources() const {
    const std::lock_guard lock(sources_mutex_);
    return extra_sources_;
}

void StageOperation::hold_target(cache::ModelTargetPermit permit) {
    const std::lock_guard lock(permit_mutex_);
    permit_ = std::move(permit);
}

void StageOperation::release_target() {
    cache::ModelTargetPermit released;
    {
        const std::lock_guard lock(permit_mutex_);
        released = std::move(permit_);
    }
    // `released` goes here, outside the slot's lock.
}

void StageOperation::request_cancel() {
    {
        const std::lock_guard lock(mutex_);
        // Admission closes before the flag is raised. Whoever sees cancel_requested can therefore
        // rely on begin_work refusing, and the in-flight count can only fall from then on.
        accepting_ = false;
    }
    cancel_requested_.store(true);
    cancel_wake_.notify_all();
}

asio::awaitable<void> StageOperation::wait_cancel() {
    co_await cancel_wake_.wait_until([this] { return cancel_requested(); });
}

// The accepting check and the increment share one lock, so a piece of work is either counted
// before a cancellation closes admission or refused. The returned StageWork shares ownership of
// the operation, which must itself be owned by a shared_ptr for shared_from_this to work.
std::optional<StageWork> StageOperation::begin_work() {
    const std::lock_guard lock(mutex_);
    if (!accepting_) return std::nullopt;
    ++in_flight_;
    return StageWork(shared_from_this());
}

void StageOperation::end_work() {
    {
        const std::lock_guard lock(mutex_);
        if (in_flight_ > 0) --in_flight_;
    }
    idle_wake_.notify_all();
}

std::size_t StageOperation::in_flight() const {
    const std::lock_guard lock(mutex_);
    return in_flight_;
}

// Reaching zero is final only after request_cancel; while the operation still accepts work, the
// count may rise again right after this completes.
asio::awaitable<void> StageOperation::wait_idle() {
    co_await idle_wake_.wait_until([this] { return in_flight() == 0; });
}

void StageOperation::settle(StageCleanupState state) {
    cleanup_.store(state);
    cleanup_wake_.notify_all();
}

asio::awaitable<void> StageOperation::wait_settled() {
    co_await cleanup_wake_.wait_until([this] { return cleanup_state() != StageCleanupState::Pending; });
}

// ---------------------------------------------------------------------------
// Registry

namespace {

// Runs under the registry's lock and takes the connection limit's lock inside it, so code holding
// the latter must not call into the registry. A cancelled operation whose work is still draining
// is Pending and thus shows as "running".
StageOperationSnapshot snapshot_of(const std::string& id, const StageOperation& operation) {
    return StageOperationSnapshot{
        .operation_id = id,
        .max_bytes_per_second = operation.limiter().limit(),
        .max_connections = operation.connections().largest(),
        .state = operation.cleanup_state() == StageCleanupState::Retained ? "abandoned" : "running",
    };
}

}  // namespace

std::expected<void, std::string> StageOperations::register_operation(const std::string& id,
                                                                     std::shared_ptr<StageOperation> operation) {
    const std::lock_guard lock(mutex_);
    if (unusable_) return std::unexpected(std::string(kRegistryUnavailable));
    try {
        // A retained operation keeps its entry, so its id stays refused as already running.
        if (entries_.contains(id)) return std::unexpected(fmt::format("stage operation {} is already running", id));
        entries_.emplace(id, std::move(operation));
    } catch (...) {
        // Nothing resets this flag: after one exception in here, registrations and target checks
        // report the registry as unavailable and lookups find nothing.
        unusable_ = true;
        return std::unexpected(std::string(kRegistryUnavailable));
    }
    return {};
}

std::shared_ptr<StageOperation> StageOperations::find(std::string_view id) const {
    const std::lock_guard lock(mutex_);
    if (unusable_) return nullptr;
    const auto entry = entries_.find(id);
    return entry == entries_.end() ? nullptr : entry->second;
}

void StageOperations::remove(std::string_view id, const std::shared_ptr<StageOperation>& operation) {
    // Declared before the lock so that it is destroyed after the unlock; if this was the last
    // reference, the operation's destructor runs outside the registry's lock.
    std::shared_ptr<StageOperation> removed;
    const std::lock_guard lock(mutex_);
    const auto entry = entries_.find(id);
    // Comparing the pointer as well as the id keeps a late clean-up from removing a newer
    // operation registered under the same id.
    if (entry != entries_.end() && entry->second == operation) {
        removed = std::move(entry->second);
        entries_.erase(entry);
    }
}

std::vector<StageOperationSnapshot> StageOperations::list() const {
    std::vector<StageOperationSnapshot> operations;
    const std::lock_guard lock(mutex_);
    if (unusable_) return operations;
    // The map is ordered by id, bytewise.
    for (const auto& [id, operation] : entries_) operations.push_back(snapshot_of(id, *operation));
    return operations;
}

std::optional<StageOperationSnapshot> StageOperations::snapshot(std::string_view id) const {
    const std::lock_guard lock(mutex_);
    if (unusable_) return std::nullopt;
    const auto entry = entries_.find(id);
    if (entry == entries_.end()) return std::nullopt;
    return snapshot_of(entry->first, *entry->second);
}

std::expected<bool, std::string> StageOperations::targets(std::string_view repo_id, cache::ModelTarget target) const {
    const std::lock_guard lock(mutex_);
    if (unusable_) return std::unexpected(std::string(kRegistryUnavailable));
    return std::ranges::any_of(entries_, [&](const auto& entry) {
        // Both parts must match: an operation on the same repository in Shared does not count for
        // Primary. Retained operations count as well, since they still hold their target.
        return entry.second->target_repo() == repo_id && entry.second->target_storage() == target;
    });
}

const std::shared_ptr<StageOperations>& stage_operations() {
    static const auto registry = std::make_shared<StageOperations>();
    return registry;
}

void deregister_stage_operation(StageOperations& registry, std::string_view id,
                                const std::shared_ptr<StageOperation>& operation) {
    // The order matters to those in wait_settled: when they wake, the id has been removed and the
    // target released. Settling earlier would let them run into either one still taken.
    registry.remove(id, operation);
    operation->release_target();
    operation->settle(StageCleanupState::Released);
}

// The parameters are taken by value because the task outlives the guard that spawns it; its frame
// keeps the registry and the operation alive until the work has ended.
asio::awaitable<void> stage_cleanup_task(std::shared_ptr<StageOperations> registry, std::string id,
                                         std::shared_ptr<StageOperation> operation) {
    co_await operation->wait_idle();
    deregister_stage_operation(*registry, id, operation);
}

// ---------------------------------------------------------------------------
// Command guard

StageCommandGuard::StageCommandGuard(std::shared_ptr<StageOperations> registry, std::string id,
                                     std::shared_ptr<StageOperation> operation, asio::any_io_executor executor)
    : registry_(std::move(registry)), id_(std::move(id)), operation_(std::move(operation)), executor_(std::move(executor)) {}

// Repeated calls do nothing. Unlike the destructor's path, this neither cancels nor waits for work
// in flight. The flag is set last, so the destructor still cleans up if deregistering throws.
void StageCommandGuard::finish() {
    if (finished_) return;
    deregister_stage_operation(*registry_, id_, operation_);
    finished_ = true;
}

std::optional<std::string> cleanup_runtime_problem(const asio::any_io_executor& executor) {
    if (!executor) return "no runtime executor was given";
    using IoExecutor = asio::io_context::executor_type;
    std::optional<IoExecutor> io;
    // The type-erased executor reveals its io_context only when asked for the exact type, so a
    // plain io_context executor and a strand directly over one are tried in turn.
    if (const auto* plain = executor.target<IoExecutor>()) {
        io = *plain;
    } else if (const auto* strand = executor.target<asio::strand<IoExecutor>>()) {
        io = strand->get_inner_executor();
    }
    // An executor of another kind cannot be examined, so no problem is reported for it.
    if (!io) return std::nullopt;
    if (io->context().stopped()) return "the runtime has stopped";
    if (!io->running_in_this_thread()) return "the current thread does not belong to the runtime";
    return std::nullopt;
}

StageCommandGuard::~StageCommandGuard() {
    if (finished_) return;
    // Cancelling comes before the clean-up is spawned, so that no new work is admitted while the
    // task waits for the count to reach zero.
    operation_->request_cancel();
    std::optional<std::string> problem = cleanup_runtime_problem(executor_);
    if (!problem) {
        try {
            asio::co_spawn(asio::make_strand(executor_), stage_cleanup_task(registry_, id_, operation_), asio::detached);
            return;
        } catch (const std::exception& error) {
            // A failed spawn ends like a missing runtime: the operation is retained below, with
            // this message in the log.
            problem = error.what();
        }
    }
    // Neither remove nor release_target is called here, because work may still be writing to the
    // target. Settling still wakes the clean-up waiters, which would otherwise wait for a task
    // that never runs.
    operation_->settle(StageCleanupState::Retained);
    operations_logger.error("stage command dropped without a cleanup runtime; target retained",
                 {{"operation_id", id_},
                  {"repo_id", operation_->target_repo()},
                  {"target_storage", storage_role_display(operation_->target_storage())},
                  {"error", *problem}});
}

json::Value cancel_reply(bool acknowledged, bool stopped, bool found, CleanupOutcome cleanup) {
    // Indexed by the numeric value of CleanupOutcome, so the texts must keep the enum's order:
    // Purged is 2 and gives "purged".
    constexpr std::string_view kTexts[] = {"not_requested", "absent", "purged", "blocked"};
    json::Value reply = json::Value::object();
    reply["acknowledged"] = acknowledged;
    reply["stopped"] = stopped;
    reply["found"] = found;
    reply["cleanup"] = kTexts[static_cast<std::size_t>(cleanup)];
    return reply;
}

std::string_view storage_role_display(cache::ModelTarget target) {
    return target == cache::ModelTarget::Shared ? "Shared" : "Primary";
}

}  // namespace tamber_worker::staging
