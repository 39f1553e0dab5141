/*
 * Serialises work on one model in one target with a lock that coroutines await instead of blocking
 * a thread. The registry keeps only a weak reference per pair, while permits and waiting
 * coroutines own the lock, so its entry stays valid as long as it is in use. A released permit
 * goes straight to the front waiter with `held_` left true; `held_` being false therefore implies
 * an empty queue, and no newcomer can slip in during a hand-over.
 */
#include "cache/target_locks.hpp"

#include <functional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace tamber_worker::cache {

namespace asio = boost::asio;

std::string_view model_target_text(ModelTarget target) {
    return target == ModelTarget::Shared ? "shared" : "primary";
}

// ---------------------------------------------------------------------------
// Permit

ModelTargetPermit& ModelTargetPermit::operator=(ModelTargetPermit&& other) noexcept {
    // Releasing on self-assignment would give away the very permit being kept; otherwise the pair
    // held so far is returned before the other one is taken over.
    if (this != &other) {
        release();
        lock_ = std::move(other.lock_);
    }
    return *this;
}

ModelTargetPermit::~ModelTargetPermit() { release(); }

void ModelTargetPermit::release() {
    // Moving the pointer out first makes a second call do nothing, and the local keeps the lock
    // alive through `release_permit` even when this was its last owner.
    if (auto lock = std::move(lock_)) lock->release_permit();
}

// ---------------------------------------------------------------------------
// Lock

struct ModelTargetLock::Waiter {
    explicit Waiter(const asio::any_io_executor& executor) : grant(executor, 1) {}
    // Capacity one: the grant is kept even when it arrives before the wait.
    asio::experimental::concurrent_channel<void(boost::system::error_code)> grant;
    // Set under the lock's mutex when the permit is handed to this waiter.
    bool granted = false;
};

namespace {

// Leaves the queue (or passes on a permit just granted) unless the wait ended
// with the permit: covers cancellation and a frame destroyed while suspended.
struct QueuedWait {
    std::shared_ptr<ModelTargetLock> lock;
    std::shared_ptr<ModelTargetLock::Waiter> waiter;
    std::function<void()> abandon;
    bool done = false;
    ~QueuedWait() {
        if (!done) abandon();
    }
};

}  // namespace

asio::awaitable<ModelTargetPermit> ModelTargetLock::acquire() {
    auto self = shared_from_this();
    const auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    {
        const std::lock_guard lock(mutex_);
        if (!held_ && queue_.empty()) {
            held_ = true;
            co_return ModelTargetPermit(std::move(self));
        }
        queue_.push_back(waiter);
    }
    QueuedWait wait{self, waiter, [self, waiter] { self->abandon(waiter); }};
    auto [error] = co_await waiter->grant.async_receive(asio::as_tuple(asio::use_awaitable));
    // `done` is still false here, so unwinding runs `abandon`, which removes the waiter or passes
    // its grant on.
    if (error) throw boost::system::system_error(asio::error::operation_aborted);
    // From here the returned permit gives the lock back; running `abandon` as well would release
    // it twice.
    wait.done = true;
    co_return ModelTargetPermit(std::move(self));
}

std::optional<ModelTargetPermit> ModelTargetLock::try_acquire() {
    const std::lock_guard lock(mutex_);
    if (held_ || !queue_.empty()) return std::nullopt;
    held_ = true;
    return ModelTargetPermit(shared_from_this());
}

std::size_t ModelTargetLock::waiting() const {
    const std::lock_guard lock(mutex_);
    return queue_.size();
}

bool ModelTargetLock::held() const {
    const std::lock_guard lock(mutex_);
    return held_;
}

void ModelTargetLock::release_permit() {
    std::shared_ptr<Waiter> next;
    {
        const std::lock_guard lock(mutex_);
        if (queue_.empty()) {
            held_ = false;
            return;
        }
        next = std::move(queue_.front());
        queue_.pop_front();
        next->granted = true;
    }
    // Outside the mutex: the woken waiter may run on another thread at once.
    (void)next->grant.try_send(boost::system::error_code{});
}

void ModelTargetLock::abandon(const std::shared_ptr<Waiter>& waiter) {
    bool pass_on = false;
    {
        const std::lock_guard lock(mutex_);
        // `granted` tells which came first, the grant or the cancellation. With A holding and B, C
        // queued, A's release marks B and leaves only C queued; if B is then cancelled, the permit
        // passes to C. Had B been cancelled before the release, it would just be erased.
        if (waiter->granted) {
            pass_on = true;
        } else {
            std::erase(queue_, waiter);
        }
    }
    // `release_permit` locks `mutex_` itself and a std::mutex is not recursive, so this must come
    // after the block above.
    if (pass_on) release_permit();
}

// ---------------------------------------------------------------------------
// Registry

std::expected<std::shared_ptr<ModelTargetLock>, std::string> ModelTargetLocks::lock_for(std::string_view repo_id,
                                                                                        ModelTarget target) {
    const std::lock_guard lock(mutex_);
    if (unusable_) return std::unexpected(std::string(kTargetLockRegistryUnavailable));
    try {
        // Pruning on every call walks the whole map; entries whose lock has no owner left go,
        // including one for this same pair.
        std::erase_if(entries_, [](const auto& entry) { return entry.second.expired(); });
        // The NUL keeps "primary" + id apart from any other target's key.
        std::string key(model_target_text(target));
        key.push_back('\0');
        key.append(repo_id);
        auto& slot = entries_[key];
        // A new slot holds an empty weak pointer, so `lock()` yields null and a lock is created
        // below.
        if (auto existing = slot.lock()) return existing;
        auto created = std::make_shared<ModelTargetLock>();
        slot = created;
        return created;
    } catch (...) {
        // Only an allocation can fail here, possibly half way through a map
        // change; the registry is not trusted again.
        unusable_ = true;
        return std::unexpected(std::string(kTargetLockRegistryUnavailable));
    }
}

std::size_t ModelTargetLocks::entry_count() const {
    const std::lock_guard lock(mutex_);
    return entries_.size();
}

ModelTargetLocks& model_target_locks() {
    static ModelTargetLocks registry;
    return registry;
}

// The body starts only when awaited, so `repo_id` is taken by value, while `locks` must still
// exist by then. Cancellation surfaces as the exception from `acquire`, not as the error text.
asio::awaitable<std::expected<ModelTargetPermit, std::string>> hold_model_target(ModelTargetLocks& locks,
                                                                                std::string repo_id,
                                                                                ModelTarget target) {
    auto lock = locks.lock_for(repo_id, target);
    if (!lock) co_return std::unexpected(std::move(lock.error()));
    co_return co_await (*lock)->acquire();
}

// Three outcomes: the registry's error text, an empty optional when the pair is busy, or the
// permit.
std::expected<std::optional<ModelTargetPermit>, std::string> try_hold_model_target(ModelTargetLocks& locks,
                                                                                   std::string_view repo_id,
                                                                                   ModelTarget target) {
    auto lock = locks.lock_for(repo_id, target);
    if (!lock) return std::unexpected(std::move(lock.error()));
    return (*lock)->try_acquire();
}

std::expected<std::shared_ptr<ModelTargetLock>, std::string> model_target_lock(std::string_view repo_id,
                                                                              ModelTarget target) {
    return model_target_locks().lock_for(repo_id, target);
}

}  // namespace tamber_worker::cache
