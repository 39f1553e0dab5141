/*
 * Reports download progress to the operation's activity, counts out connection slots and guards
 * the refresh of a peer grant. Slots are taken and returned under one mutex, and a reservation
 * owns what it took until it is released or moved. Waiters for a slot or for the refresh sleep on
 * a wake object, so each change that could let them go on is followed by a notify. The grant text
 * has its own lock, apart from the refresh flag, so it can be read while a refresh runs.
 */
#include "transfer/context.hpp"

#include <limits>

namespace tamber_worker::transfer {

namespace asio = boost::asio;

DownloadProgress::DownloadProgress(std::shared_ptr<TransferActivity> activity, std::string rel_path, std::string label)
    : activity_(std::move(activity)), rel_path_(std::move(rel_path)), label_(std::move(label)) {}

void DownloadProgress::received(std::uint64_t bytes) const {
    if (activity_) activity_->add_bytes(rel_path_, label_, ProgressUpdate::Received, bytes);
}

void DownloadProgress::baseline(std::uint64_t bytes) const {
    if (activity_) activity_->add_bytes(rel_path_, label_, ProgressUpdate::Baseline, bytes);
}

void DownloadProgress::finished() const {
    if (activity_) activity_->file_finished(rel_path_, true);
}

void DownloadProgress::hashing() const {
    if (activity_) activity_->file_hashing(rel_path_);
}

// Without an activity nothing counts as cancelled, and the reporting calls do nothing.
bool DownloadProgress::is_cancelled() const { return activity_ && activity_->operation_cancelled(); }

Admission DownloadProgress::admit() const { return activity_ ? activity_->admit_transfer() : Admission{}; }

ConnectionBudget::ConnectionBudget(std::optional<std::uint64_t> max_connections)
    : max_(max_connections.value_or(0) == 0 ? kDefaultMax : *max_connections) {}

// Lowering the limit takes no slot from its holders; new takes fail until enough come back.
// Raising it can make room, hence the wake-up, sent after the mutex is released because a woken
// waiter needs it in try_take.
void ConnectionBudget::set_max(std::optional<std::uint64_t> max_connections) {
    {
        const std::lock_guard lock(mutex_);
        max_ = max_connections.value_or(0) == 0 ? kDefaultMax : *max_connections;
    }
    wake_.notify_all();
}

std::uint64_t ConnectionBudget::max() const {
    const std::lock_guard lock(mutex_);
    return max_;
}

std::uint64_t ConnectionBudget::used() const {
    const std::lock_guard lock(mutex_);
    return used_;
}

std::uint64_t ConnectionBudget::free_slots() const {
    const std::lock_guard lock(mutex_);
    // With 6 used and the limit lowered to 4 this gives 0; a plain subtraction would wrap to a
    // huge number.
    return used_ >= max_ ? 0 : max_ - used_;
}

// All or nothing: with 6 of 8 used, 2 more fit, while 3 are refused and leave the count unchanged.
bool ConnectionBudget::try_take(std::uint64_t count) {
    const std::lock_guard lock(mutex_);
    // An overflowing sum never fits.
    if (count > std::numeric_limits<std::uint64_t>::max() - used_ || used_ + count > max_) return false;
    used_ += count;
    return true;
}

void ConnectionBudget::give_back(std::uint64_t count) {
    {
        const std::lock_guard lock(mutex_);
        // Returning more than is used ends at 0 instead of wrapping the unsigned count.
        used_ = count > used_ ? 0 : used_ - count;
    }
    wake_.notify_all();
}

asio::awaitable<ConnectionBudget::Reservation> ConnectionBudget::take_slot(std::shared_ptr<ConnectionBudget> budget) {
    ConnectionBudget& slots = *budget;
    // The condition itself takes the slot, so testing and reserving are one step under the mutex
    // and two waiters cannot get the same slot.
    co_await slots.wake_.wait_until([&slots] { return slots.try_take(1); });
    co_return Reservation(std::move(budget), 1);
}

ConnectionBudget::Reservation::Reservation(std::shared_ptr<ConnectionBudget> budget, std::uint64_t count)
    : budget_(std::move(budget)), count_(count) {}

// Zeroing the source's count keeps its destructor from returning the same slots a second time.
ConnectionBudget::Reservation::Reservation(Reservation&& other) noexcept
    : budget_(std::move(other.budget_)), count_(std::exchange(other.count_, 0)) {}

ConnectionBudget::Reservation& ConnectionBudget::Reservation::operator=(Reservation&& other) noexcept {
    if (this != &other) {
        // The slots held so far must go back before the members are overwritten, or they would
        // stay counted as used.
        release();
        budget_ = std::move(other.budget_);
        count_ = std::exchange(other.count_, 0);
    }
    return *this;
}

ConnectionBudget::Reservation::~Reservation() { release(); }

void ConnectionBudget::Reservation::release() {
    if (budget_ && count_ > 0) budget_->give_back(count_);
    count_ = 0;
    budget_.reset();
}

bool ConnectionBudget::Reservation::try_add(std::uint64_t more) {
    // A default-made or moved-from reservation has no budget and gets nothing.
    if (!budget_ || !budget_->try_take(more)) return false;
    count_ += more;
    return true;
}

PeerGrantState::PeerGrantState(std::string source_node_id, std::string kind, std::optional<std::string> hf_repo,
                               std::optional<std::string> revision, std::string grant)
    : source_node_id(std::move(source_node_id)),
      kind(std::move(kind)),
      hf_repo(std::move(hf_repo)),
      revision(std::move(revision)),
      current_(std::move(grant)) {}

std::string PeerGrantState::current_grant() const {
    const std::shared_lock lock(current_mutex_);
    return current_;
}

void PeerGrantState::set_current_grant(std::string grant) {
    const std::unique_lock lock(current_mutex_);
    current_ = std::move(grant);
}

asio::awaitable<PeerGrantState::RefreshGuard> PeerGrantState::lock_refresh() {
    // The exchange returns the old value, so only the caller that turns false into true leaves the
    // wait. The guard keeps a plain pointer to this state, which must outlive it.
    co_await refresh_done_.wait_until([this] { return !refreshing_.exchange(true); });
    co_return RefreshGuard(this);
}

PeerGrantState::RefreshGuard::~RefreshGuard() {
    if (state_ == nullptr) return;
    // The flag is cleared before the wake-up; in the other order a woken waiter could still find
    // it set and go back to sleep.
    state_->refreshing_.store(false);
    state_->refresh_done_.notify_all();
}

}  // namespace tamber_worker::transfer
