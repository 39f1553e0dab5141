// Runs a blocking function on the pool for blocking jobs and resumes the
// awaiting coroutine on its own executor with the result (or the exception).
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tamber_worker::util {

namespace detail {

template <class Result>
struct BlockingSignature {
    using type = void(std::exception_ptr, Result);
};
template <>
struct BlockingSignature<void> {
    using type = void(std::exception_ptr);
};

// Runs the job on the pool, then completes the handler on its own executor.
// With a stop flag, the awaiting task's cancellation raises it while the job
// runs.
struct StartBlockingJob {
    boost::asio::thread_pool* pool;
    std::shared_ptr<std::atomic<bool>> stop;

    template <class Handler, class Function>
    void operator()(Handler handler, Function function) const {
        const bool watched = stop != nullptr;
        if (watched) {
            // Installed and cleared on the handler's executor, where the
            // cancellation is emitted too.
            auto slot = boost::asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) {
                slot.assign([flag = stop](boost::asio::cancellation_type type) {
                    if (type != boost::asio::cancellation_type::none) flag->store(true);
                });
            }
        }
        boost::asio::post(*pool, [handler = std::move(handler), function = std::move(function), watched]() mutable {
            using Result = std::invoke_result_t<Function&>;
            std::exception_ptr failure;
            if constexpr (std::is_void_v<Result>) {
                try {
                    function();
                } catch (...) {
                    failure = std::current_exception();
                }
                complete(std::move(handler), watched, failure);
            } else {
                std::optional<Result> result;
                try {
                    result.emplace(function());
                } catch (...) {
                    failure = std::current_exception();
                }
                // With an exception the value is never looked at.
                complete(std::move(handler), watched, failure, result ? std::move(*result) : Result{});
            }
        });
    }

    template <class Handler, class... Values>
    static void complete(Handler handler, bool watched, Values... values) {
        const auto executor = boost::asio::get_associated_executor(handler);
        boost::asio::dispatch(executor, [handler = std::move(handler), watched, ... values = std::move(values)]() mutable {
            if (watched) boost::asio::get_associated_cancellation_slot(handler).clear();
            std::move(handler)(std::move(values)...);
        });
    }
};

}  // namespace detail

// The job moves into the pool's handler and is destroyed there, once; no
// coroutine of ours holds it. A job that throws rethrows in the awaiting
// coroutine. Results are default-constructible values (an expected, an
// optional, a record).
//
// A job on the pool cannot be interrupted half way: an abort of the awaiting
// task waits for the job to end and takes effect at the task's next
// suspension. A job that can stop early looks at `stop` as it goes (a long
// copy): the task's cancellation raises the flag while the job runs, so the
// job can give up instead of running to its end, and the task resumes with
// whatever the job returned. The flag is shared: the job and the task's
// cancellation handler each hold it, so it lives as long as either still
// looks at it. Without a flag the cancellation is not passed on.
//
// Name a job that owns what it captures before awaiting it
// (`auto job = [path] {…}; co_await run_blocking(pool, std::move(job));`):
// GCC 12 destroys a temporary of a co_await expression twice, and a lambda
// written inline is such a temporary. Jobs capturing only references or plain
// values may be written inline.

// Asio's initiating coroutine gets its frame from Asio's own operator new,
// which takes it from malloc, and its operator delete gives it back with free.
// Where that delete is inlined here, GCC 12 pairs the free with the operator
// new and warns of a mismatch (in Asio's header, for a pairing that is right).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
template <class Function>
boost::asio::awaitable<std::invoke_result_t<Function&>> run_blocking(boost::asio::thread_pool& pool,
                                                                     std::shared_ptr<std::atomic<bool>> stop,
                                                                     Function function) {
    using Result = std::invoke_result_t<Function&>;
    static_assert(std::is_void_v<Result> || std::is_default_constructible_v<Result>,
                  "a blocking job returns nothing or a default-constructible value");
    using Signature = typename detail::BlockingSignature<Result>::type;
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, Signature>(
        detail::StartBlockingJob{&pool, std::move(stop)}, boost::asio::use_awaitable, std::move(function));
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

template <class Function>
boost::asio::awaitable<std::invoke_result_t<Function&>> run_blocking(boost::asio::thread_pool& pool,
                                                                     Function function) {
    return run_blocking(pool, std::shared_ptr<std::atomic<bool>>{}, std::move(function));
}

}  // namespace tamber_worker::util
