// A response body that plays a script: chunks at hand, chunks after a pause,
// a failure. Shared by the gateway's write tests.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "gateway/http_message.hpp"

namespace tamber_worker::gateway_test {

// One step of a scripted body: a chunk at hand, a chunk after a pause (the
// body is not ready meanwhile), or a failure.
struct Step {
    std::string chunk;
    bool after_pause = false;
    bool fails = false;
};

class ScriptedBody final : public gateway::ResponseBody {
public:
    // `destroyed`, when given, is set once the body is gone.
    explicit ScriptedBody(std::deque<Step> steps, std::shared_ptr<std::atomic<bool>> destroyed = nullptr)
        : steps_(std::move(steps)), destroyed_(std::move(destroyed)) {}
    ~ScriptedBody() override {
        if (destroyed_) *destroyed_ = true;
    }

    boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> next() override {
        if (steps_.empty()) co_return std::nullopt;
        Step step = std::move(steps_.front());
        steps_.pop_front();
        if (step.after_pause) {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(20));
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
        if (step.fails) co_return std::unexpected("the body failed");
        co_return std::move(step.chunk);
    }
    bool ready() override { return steps_.empty() || !steps_.front().after_pause; }

private:
    std::deque<Step> steps_;
    std::shared_ptr<std::atomic<bool>> destroyed_;
};

}  // namespace tamber_worker::gateway_test
