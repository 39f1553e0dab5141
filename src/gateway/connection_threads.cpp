#include "gateway/connection_threads.hpp"

#include <chrono>

#include "core/runtime.hpp"

namespace tamber_worker::gateway {

namespace {

constexpr auto kAnchorPeriod = std::chrono::seconds(1);

// Also the thread's tick: what its connections put off is armed here.
void keep_anchored(boost::asio::steady_timer& anchor, DeferredArms& deferred) {
    anchor.expires_after(kAnchorPeriod);
    anchor.async_wait([&anchor, &deferred](const boost::system::error_code& error) {
        if (error) return;
        deferred.tick();
        keep_anchored(anchor, deferred);
    });
}

}  // namespace

ConnectionThreads::ConnectionThreads(std::size_t count) {
    if (count == 0) count = core::usable_processors();
    contexts_.reserve(count);
    guards_.reserve(count);
    threads_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // One thread runs it: the context may skip locking its own queue.
        contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
        guards_.push_back(boost::asio::make_work_guard(*contexts_.back()));
        anchors_.push_back(std::make_unique<boost::asio::steady_timer>(*contexts_.back()));
        deferred_.push_back(std::make_unique<DeferredArms>());
        keep_anchored(*anchors_.back(), *deferred_.back());
    }
    for (std::size_t i = 0; i < count; ++i) {
        threads_.emplace_back([&io = *contexts_[i], &deferred = *deferred_[i]] {
            DeferredArms::install_for_this_thread(&deferred);
            io.run();
            DeferredArms::install_for_this_thread(nullptr);
        });
    }
}

ConnectionThreads::~ConnectionThreads() {
    stop();
    guards_.clear();
    anchors_.clear();
    // Each context destroys the connections it holds; one that held the last
    // reference to something shared lets it go here, while the others exist.
    while (!contexts_.empty()) contexts_.pop_back();
}

boost::asio::io_context& ConnectionThreads::next() {
    return *contexts_[turn_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void ConnectionThreads::stop() {
    for (auto& context : contexts_) context->stop();
    for (auto& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
}

}  // namespace tamber_worker::gateway
