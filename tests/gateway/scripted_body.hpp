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

// With a `piece_size`, each chunk is handed out in pieces of that many bytes
// (the last one shorter) instead of one string.
class ScriptedBody final : public gateway::ResponseBody {
public:
    // `destroyed`, when given, is set once the body is gone.
    explicit ScriptedBody(std::deque<Step> steps, std::shared_ptr<std::atomic<bool>> destroyed = nullptr,
                          std::size_t piece_size = 0)
        : steps_(std::move(steps)), destroyed_(std::move(destroyed)), piece_size_(piece_size) {}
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

    bool has_pieces() const override { return piece_size_ > 0; }
    boost::asio::awaitable<std::expected<std::optional<gateway::BytePieces>, std::string>> next_pieces() override {
        auto taking = next();
        auto chunk = co_await std::move(taking);
        if (!chunk) co_return std::unexpected(std::move(chunk.error()));
        if (!*chunk) co_return std::nullopt;
        // Pieces of memory that lives exactly as long as the server keeps the chunk.
        auto owned = std::make_shared<const std::string>(std::move(**chunk));
        gateway::BytePieces pieces;
        for (std::size_t at = 0; at < owned->size(); at += piece_size_) {
            pieces.pieces.push_back(std::string_view(*owned).substr(at, piece_size_));
        }
        pieces.keep = std::move(owned);
        co_return pieces;
    }

private:
    std::deque<Step> steps_;
    std::shared_ptr<std::atomic<bool>> destroyed_;
    std::size_t piece_size_;
};

}  // namespace tamber_worker::gateway_test
