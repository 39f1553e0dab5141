// An engine's answer to a scrape as the relay takes it in: whole within the
// cap, its engine let go before it is written, the memory it holds given
// back however it ends; beyond the memory for answers in hand, the rest as
// it comes, in order, within the same cap and the same time to be written.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "gateway/gateway_error.hpp"
#include "gateway/scrape_answer.hpp"
#include "gateway/scripted_body.hpp"
#include "support/session_harness.hpp"

namespace tamber_worker::gateway_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::chrono::steady_clock::duration kAnswerTime = 7s;
constexpr std::uint64_t kChunk = 64 * 1024;
constexpr std::uint64_t kMiB = 1024 * 1024;

template <class T>
T run(asio::awaitable<T> work) {
    asio::io_context io;
    auto future = asio::co_spawn(io, std::move(work), asio::use_future);
    io.run();
    return future.get();
}

// `bytes` of an engine's answer: chunks of 64 KiB, each of one letter in
// turn, so that bytes out of order show.
std::string answer_text(std::uint64_t bytes) {
    std::string text;
    text.reserve(bytes);
    for (std::uint64_t at = 0; at < bytes; at += kChunk) {
        text.append(std::min(kChunk, bytes - at), static_cast<char>('a' + (at / kChunk) % 26));
    }
    return text;
}

// An engine's answer of `bytes` as its chunks come, broken off after them
// when `breaks_off`. `engine_gone` is set once the relay let the engine go.
gateway::HttpResponse take(std::uint64_t bytes, bool breaks_off = false,
                           std::shared_ptr<std::atomic<bool>> engine_gone = nullptr) {
    const std::string text = answer_text(bytes);
    std::deque<Step> steps;
    for (std::uint64_t at = 0; at < bytes; at += kChunk) steps.push_back({text.substr(at, kChunk)});
    if (breaks_off) steps.push_back({"", false, true});
    gateway::HttpResponse answer;
    answer.stream = std::make_unique<ScriptedBody>(std::move(steps), std::move(engine_gone));
    return run(gateway::take_scrape_answer(std::move(answer), kAnswerTime));
}

asio::awaitable<std::expected<std::string, std::string>> read_to_end(gateway::ResponseBody* body) {
    std::string all;
    for (;;) {
        auto producing = body->next();
        auto chunk = co_await std::move(producing);
        if (!chunk) co_return std::unexpected(std::move(chunk.error()));
        if (!*chunk) co_return all;
        all += **chunk;
    }
}

// What the server writes of `answer`'s body: its bytes, or the error that cut it.
std::expected<std::string, std::string> written(gateway::HttpResponse& answer) {
    if (!answer.stream) return answer.body;
    return run(read_to_end(answer.stream.get()));
}

TEST(ScrapeAnswer, AnAnswerIsTakenWholeWithinTheCapAndItsMemoryGoesBackHoweverItEnds) {
    ASSERT_TRUE(test_support::comes_within(5000ms, [] { return gateway::scrape_answers_held() == 0; }));
    struct Case {
        const char* name;
        std::uint64_t bytes;
        bool breaks_off;
        unsigned status;
    };
    const std::vector<Case> cases = {
        {"small", 1000, false, 200},
        {"a block and a byte", kChunk + 1, false, 200},
        {"at the cap", gateway::kScrapeAnswerCap, false, 200},
        {"over the cap", gateway::kScrapeAnswerCap + 1, false, 502},
        {"broken off by the engine", 3 * kMiB, true, 502},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        auto engine_gone = std::make_shared<std::atomic<bool>>(false);
        {
            gateway::HttpResponse answer = take(test.bytes, test.breaks_off, engine_gone);
            EXPECT_EQ(answer.status, test.status);
            EXPECT_TRUE(*engine_gone) << "the engine is let go before the answer is written";
            if (test.status == 200) {
                EXPECT_TRUE(answer.whole_at_hand);
                EXPECT_EQ(answer.written_within, kAnswerTime);
                EXPECT_EQ(gateway::scrape_answers_held(), (test.bytes + kChunk - 1) / kChunk * kChunk);
                const auto body = written(answer);
                ASSERT_TRUE(body.has_value()) << body.error();
                EXPECT_TRUE(*body == answer_text(test.bytes));
            } else {
                EXPECT_EQ(gateway::scrape_answers_held(), 0u);
            }
        }
        EXPECT_EQ(gateway::scrape_answers_held(), 0u);
    }
}

TEST(ScrapeAnswer, AnswersBeyondTheMemoryGoOutAsTheyComeWithinTheCapAndTheTime) {
    ASSERT_TRUE(test_support::comes_within(5000ms, [] { return gateway::scrape_answers_held() == 0; }));
    // Answers in hand that leave 4 MiB of the memory.
    std::vector<gateway::HttpResponse> in_hand;
    for (int i = 0; i < 7; ++i) in_hand.push_back(take(gateway::kScrapeAnswerCap));
    in_hand.push_back(take(gateway::kScrapeAnswerCap / 2));
    for (const auto& answer : in_hand) ASSERT_TRUE(answer.whole_at_hand);
    const std::uint64_t left = gateway::kScrapeAnswersHeld - gateway::scrape_answers_held();
    ASSERT_EQ(left, 4 * kMiB);
    struct Case {
        const char* name;
        std::uint64_t bytes;
        // Cut at the cap, counted from the answer's first byte.
        bool cut;
    };
    const std::vector<Case> cases = {
        {"a byte more than the memory left", left + 1, false},
        {"at the cap", gateway::kScrapeAnswerCap, false},
        {"over the cap", gateway::kScrapeAnswerCap + 1, true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        gateway::HttpResponse answer = take(test.bytes);
        EXPECT_EQ(answer.status, 200u);
        EXPECT_FALSE(answer.whole_at_hand);
        EXPECT_EQ(answer.written_within, kAnswerTime);
        EXPECT_EQ(gateway::scrape_answers_held(), gateway::kScrapeAnswersHeld);
        {
            // With none of the memory left, an answer goes out as it comes from its first byte.
            gateway::HttpResponse none_in_hand = take(2 * kChunk + 1);
            EXPECT_FALSE(none_in_hand.whole_at_hand);
            EXPECT_EQ(none_in_hand.written_within, kAnswerTime);
            const auto body = written(none_in_hand);
            ASSERT_TRUE(body.has_value()) << body.error();
            EXPECT_TRUE(*body == answer_text(2 * kChunk + 1));
        }
        const auto body = written(answer);
        if (test.cut) {
            ASSERT_FALSE(body.has_value());
            EXPECT_EQ(body.error(), gateway::GatewayError::scrape_answer_too_large().message());
        } else {
            ASSERT_TRUE(body.has_value()) << body.error();
            EXPECT_TRUE(*body == answer_text(test.bytes));
        }
        answer.stream.reset();
        EXPECT_EQ(gateway::scrape_answers_held(), gateway::kScrapeAnswersHeld - left);
    }
    in_hand.clear();
    EXPECT_EQ(gateway::scrape_answers_held(), 0u);
}

}  // namespace
}  // namespace tamber_worker::gateway_test
