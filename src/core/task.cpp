/*
 * Runs named coroutines that can be aborted and waited for from other threads. `spawn_task` starts
 * the body on a strand of its own and shares one TaskState between the handle and the completion
 * handler, which marks the task done, logs an unexpected failure and rings the waiters. `abort`
 * only requests the end and returns at once; a caller that needs the task gone must `wait`
 * afterwards. Doorbell, a channel of capacity one, is the wake-up underneath.
 */
#include "core/task.hpp"

#include <exception>
#include <mutex>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/log.hpp"
#include "util/exception_text.hpp"

namespace tamber_worker::core {

namespace asio = boost::asio;

static const log::Target task_logger{"tamber_worker::task"};

struct Doorbell::Impl {
    explicit Impl(const asio::any_io_executor& executor) : channel(executor, 1) {}
    // Capacity one: a ring while nobody waits is kept, further rings fold into it.
    asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

Doorbell::Doorbell(const asio::any_io_executor& executor) : impl_(std::make_unique<Impl>(executor)) {}
Doorbell::~Doorbell() = default;

// A full channel refuses the send, which is why the result is dropped: three rings before a wait
// let one wait through, and the next one blocks.
void Doorbell::ring() { (void)impl_->channel.try_send(boost::system::error_code{}); }

asio::awaitable<void> Doorbell::wait() {
    auto [error] = co_await impl_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    // A cancelled wait reads like every other cancelled operation.
    if (error == asio::experimental::error::channel_cancelled) {
        throw boost::system::system_error(asio::error::operation_aborted);
    }
}

namespace detail {

// Kept alive by the handles, the completion handler and any posted abort, so dropping the handle
// neither ends the task nor frees this. The mutex guards the three fields declared after it.
struct TaskState {
    TaskState(const asio::any_io_executor& executor, std::string task_name)
        : strand(asio::make_strand(executor)), name(std::move(task_name)) {}

    asio::strand<asio::any_io_executor> strand;
    std::string name;
    // Emitted and cleared only on the strand, where the task itself runs.
    asio::cancellation_signal signal;

    std::mutex mutex;
    bool done = false;
    bool abort_requested = false;
    std::vector<std::shared_ptr<Doorbell>> waiters;
};

}  // namespace detail

namespace {

// An exception_ptr can only be inspected by rethrowing it. Races inside races are unwrapped by the
// recursion.
bool is_cancellation(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& error) {
        return error.code() == asio::error::operation_aborted;
    } catch (const asio::multiple_exceptions& errors) {
        // An aborted race (`a || b`) whose every branch was cancelled: it carries the first.
        return is_cancellation(errors.first_exception());
    } catch (...) {
        return false;
    }
}

}  // namespace

TaskHandle spawn_task(const asio::any_io_executor& executor, std::string name, asio::awaitable<void> body) {
    auto state = std::make_shared<detail::TaskState>(executor, std::move(name));
    TaskHandle handle;
    handle.state_ = state;
    asio::co_spawn(state->strand, std::move(body),
                   asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr failure) {
                       std::vector<std::shared_ptr<Doorbell>> waiters;
                       bool aborted = false;
                       {
                           std::lock_guard lock(state->mutex);
                           // Done is set and the waiters are taken in one locked step, so a `wait`
                           // arriving later sees the flag and does not queue a bell nobody would
                           // ring.
                           state->done = true;
                           aborted = state->abort_requested;
                           waiters.swap(state->waiters);
                       }
                       // Only a cancellation that `abort` asked for is silent. A cancellation from
                       // elsewhere is logged, and so is another error thrown while the task was
                       // being aborted.
                       if (failure && !(aborted && is_cancellation(failure))) {
                           task_logger.error("task failed", {{"task", state->name}, {"error", util::exception_text(failure)}});
                       }
                       state->signal.slot().clear();
                       for (const auto& waiter : waiters) waiter->ring();
                   }));
    return handle;
}

void TaskHandle::abort() const {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->done) return;
        // Recorded before the signal is posted, so the completion handler already knows the
        // cancellation was requested.
        state_->abort_requested = true;
    }
    // A cancellation signal is not thread-safe, so it is emitted on the task's strand. The task
    // may finish before this runs, hence the second check of `done`.
    asio::post(state_->strand, [state = state_] {
        {
            std::lock_guard lock(state->mutex);
            if (state->done) return;
        }
        // Coroutines started by co_spawn react to terminal cancellation only, unless they change
        // their cancellation state.
        state->signal.emit(asio::cancellation_type::terminal);
    });
}

bool TaskHandle::finished() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->done;
}

// Returns once the task has ended, however it ended: its failure is logged, not rethrown here. An
// empty handle counts as finished.
asio::awaitable<void> TaskHandle::wait() const {
    if (!state_) co_return;
    // One bell per waiter, since a ring wakes a single wait.
    auto bell = std::make_shared<Doorbell>(co_await asio::this_coro::executor);
    {
        std::lock_guard lock(state_->mutex);
        if (state_->done) co_return;
        state_->waiters.push_back(bell);
    }
    co_await bell->wait();
}

}  // namespace tamber_worker::core
