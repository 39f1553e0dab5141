// One lock per model in one storage target. Staging a model, purging a
// cancelled staging, describing, deleting, importing or evicting a model all
// change or read its folder; two of them must never work on the same model in
// the same target at once. The registry hands every caller the one lock of its
// (target, repository) pair, creates it on first demand and forgets it once
// nobody holds a reference, so it never grows with the models ever touched.
//
//     auto lock = locks.lock_for("org/model", ModelTarget::Primary);   // or the error text
//     ModelTargetPermit permit = co_await (*lock)->acquire();           // first come, first served
//     std::optional<ModelTargetPermit> busy = (*lock)->try_acquire();   // never waits
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "protocol/staging.hpp"

namespace tamber_worker::cache {

// The node's primary model cache, or the shared origin.
using ModelTarget = protocol::StorageTarget;

// "primary" or "shared".
[[nodiscard]] std::string_view model_target_text(ModelTarget target);

inline constexpr std::string_view kTargetLockRegistryUnavailable = "model target lock registry is unavailable";

class ModelTargetLock;

// Ownership of a (target, repository) pair; released when it goes.
class ModelTargetPermit {
public:
    ModelTargetPermit() = default;
    ModelTargetPermit(ModelTargetPermit&& other) noexcept = default;
    ModelTargetPermit& operator=(ModelTargetPermit&& other) noexcept;
    ModelTargetPermit(const ModelTargetPermit&) = delete;
    ModelTargetPermit& operator=(const ModelTargetPermit&) = delete;
    ~ModelTargetPermit();

    [[nodiscard]] bool held() const { return lock_ != nullptr; }
    // Gives the pair back now (also done by the destructor).
    void release();

private:
    friend class ModelTargetLock;
    explicit ModelTargetPermit(std::shared_ptr<ModelTargetLock> lock) : lock_(std::move(lock)) {}

    std::shared_ptr<ModelTargetLock> lock_;
};

// An asynchronous lock with one permit. Waiters are served in the order they
// asked; a waiter that is cancelled leaves the queue, and a permit granted to
// it at that very moment is passed on, never lost.
class ModelTargetLock : public std::enable_shared_from_this<ModelTargetLock> {
public:
    struct Waiter;

    ModelTargetLock() = default;
    ModelTargetLock(const ModelTargetLock&) = delete;
    ModelTargetLock& operator=(const ModelTargetLock&) = delete;

    // Waits for the permit; observes cancellation.
    [[nodiscard]] boost::asio::awaitable<ModelTargetPermit> acquire();
    // The permit when it is free and nobody queues for it; none otherwise.
    [[nodiscard]] std::optional<ModelTargetPermit> try_acquire();

    // Number of tasks queued for the permit (for tests and diagnostics).
    [[nodiscard]] std::size_t waiting() const;
    [[nodiscard]] bool held() const;

private:
    friend class ModelTargetPermit;
    // Hands the permit to the first waiter, or frees it.
    void release_permit();
    // A queued waiter went away: leaves the queue, or passes on a permit it got.
    void abandon(const std::shared_ptr<Waiter>& waiter);

    mutable std::mutex mutex_;
    bool held_ = false;
    std::deque<std::shared_ptr<Waiter>> queue_;
};

// The registry of the locks of (target, repository) pairs.
class ModelTargetLocks {
public:
    // The lock of the pair (not acquired), or `kTargetLockRegistryUnavailable`
    // once the registry was left unusable by a failure inside it.
    [[nodiscard]] std::expected<std::shared_ptr<ModelTargetLock>, std::string> lock_for(std::string_view repo_id,
                                                                                        ModelTarget target);

    // Entries kept right now, live or not yet pruned (for tests).
    [[nodiscard]] std::size_t entry_count() const;

private:
    mutable std::mutex mutex_;
    bool unusable_ = false;
    std::map<std::string, std::weak_ptr<ModelTargetLock>, std::less<>> entries_;
};

// The process-wide registry.
[[nodiscard]] ModelTargetLocks& model_target_locks();

// Waits for the pair's permit; fails only with the registry's text. For the
// callers that work on a model for a while (deletion, description, the
// launch's model staging, a removal from the shared origin).
[[nodiscard]] boost::asio::awaitable<std::expected<ModelTargetPermit, std::string>> hold_model_target(
    ModelTargetLocks& locks, std::string repo_id, ModelTarget target);

// The pair's permit when nobody holds or awaits it, none otherwise; for the
// callers that skip a busy model (eviction) or report it (a purge).
[[nodiscard]] std::expected<std::optional<ModelTargetPermit>, std::string> try_hold_model_target(
    ModelTargetLocks& locks, std::string_view repo_id, ModelTarget target);

// The lock of the pair from the process-wide registry.
[[nodiscard]] std::expected<std::shared_ptr<ModelTargetLock>, std::string> model_target_lock(std::string_view repo_id,
                                                                                            ModelTarget target);

}  // namespace tamber_worker::cache
