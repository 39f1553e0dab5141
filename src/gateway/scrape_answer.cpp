#include "gateway/scrape_answer.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gateway/byte_budget.hpp"
#include "gateway/gateway_error.hpp"

namespace tamber_worker::gateway {

namespace asio = boost::asio;

namespace {

// An answer is kept in blocks of this size, each taken from the memory for
// answers whole as it is begun (what it holds is what it takes).
constexpr std::size_t kBlock = 64 * 1024;

ByteBudget& scrape_answer_memory() {
    static ByteBudget memory;
    return memory;
}

using Blocks = std::vector<std::string>;

// One answer's bytes in hand, and the memory they take, given back when it goes.
class GatheredAnswer {
public:
    GatheredAnswer() = default;
    GatheredAnswer(GatheredAnswer&& other) noexcept
        : blocks_(std::move(other.blocks_)), size_(other.size_), taken_(std::exchange(other.taken_, 0)) {}
    GatheredAnswer& operator=(GatheredAnswer&&) = delete;
    ~GatheredAnswer() { scrape_answer_memory().give_back(taken_); }

    // Keeps what of `bytes` the memory has room for; what it had none for.
    std::string_view keep(std::string_view bytes) {
        while (!bytes.empty()) {
            if (blocks_->empty() || blocks_->back().size() == kBlock) {
                if (!scrape_answer_memory().try_take(kBlock, kScrapeAnswersHeld)) break;
                taken_ += kBlock;
                blocks_->emplace_back().reserve(kBlock);
            }
            std::string& block = blocks_->back();
            const std::size_t fits = std::min(bytes.size(), kBlock - block.size());
            block.append(bytes.substr(0, fits));
            bytes.remove_prefix(fits);
            size_ += fits;
        }
        return bytes;
    }
    [[nodiscard]] std::uint64_t size() const { return size_; }
    // The bytes as one chunk of pieces; the memory stays taken until the answer goes.
    [[nodiscard]] BytePieces hand_out() {
        BytePieces pieces;
        for (const std::string& block : *blocks_) pieces.pieces.emplace_back(block);
        pieces.keep = std::exchange(blocks_, std::make_shared<Blocks>());
        return pieces;
    }

private:
    std::shared_ptr<Blocks> blocks_ = std::make_shared<Blocks>();
    std::uint64_t size_ = 0;
    std::uint64_t taken_ = 0;
};

// What was gathered, what of the engine's chunk found no room, then the
// rest of the engine's answer as it comes (none when the answer is whole).
class ScrapeAnswerBody final : public ResponseBody {
public:
    ScrapeAnswerBody(GatheredAnswer gathered, std::string left_over, std::unique_ptr<ResponseBody> rest)
        : gathered_(std::move(gathered)),
          sent_(gathered_.size() + left_over.size()),
          left_over_(std::move(left_over)),
          rest_(std::move(rest)) {}

    bool has_pieces() const override { return true; }

    bool ready() override { return !handed_out_ || !left_over_.empty() || !rest_ || rest_->ready(); }

    asio::awaitable<std::expected<std::optional<BytePieces>, std::string>> next_pieces() override {
        if (!handed_out_) {
            handed_out_ = true;
            if (gathered_.size() > 0) co_return gathered_.hand_out();
        }
        if (!left_over_.empty()) co_return BytePieces::of(std::exchange(left_over_, {}));
        if (!rest_) co_return std::nullopt;
        auto producing = rest_->next();
        auto chunk = co_await std::move(producing);
        if (!chunk) co_return std::unexpected(std::move(chunk.error()));
        if (!*chunk) {
            rest_.reset();
            co_return std::nullopt;
        }
        sent_ += (*chunk)->size();
        if (sent_ > kScrapeAnswerCap) co_return std::unexpected(GatewayError::scrape_answer_too_large().message());
        co_return BytePieces::of(std::move(**chunk));
    }

    asio::awaitable<std::expected<std::optional<std::string>, std::string>> next() override {
        auto producing = next_pieces();
        auto pieces = co_await std::move(producing);
        if (!pieces) co_return std::unexpected(std::move(pieces.error()));
        if (!*pieces) co_return std::nullopt;
        co_return (*pieces)->joined();
    }

private:
    GatheredAnswer gathered_;
    bool handed_out_ = false;
    std::uint64_t sent_ = 0;
    std::string left_over_;
    std::unique_ptr<ResponseBody> rest_;
};

}  // namespace

asio::awaitable<HttpResponse> take_scrape_answer(HttpResponse response,
                                                 std::chrono::steady_clock::duration written_within) {
    response.written_within = written_within;
    if (!response.stream) {
        response.whole_at_hand = true;
        co_return response;
    }
    std::unique_ptr<ResponseBody> engine = std::move(response.stream);
    GatheredAnswer gathered;
    for (;;) {
        auto producing = engine->next();
        auto chunk = co_await std::move(producing);
        if (!chunk) co_return GatewayError::engine_unreachable(chunk.error()).into_response();
        if (!*chunk) break;
        const std::string& bytes = **chunk;
        if (gathered.size() + bytes.size() > kScrapeAnswerCap) {
            co_return GatewayError::scrape_answer_too_large().into_response();
        }
        const std::string_view left_over = gathered.keep(bytes);
        if (!left_over.empty()) {
            // No memory left for answers in hand: this one goes out as it
            // comes, and keeps its place meanwhile.
            response.stream =
                std::make_unique<ScrapeAnswerBody>(std::move(gathered), std::string(left_over), std::move(engine));
            co_return response;
        }
    }
    // The engine's answer is over: its connection (and the relay's hold on
    // it) goes before the scraper is written to.
    // (Sent chunked, as every relayed answer is.)
    engine.reset();
    response.stream = std::make_unique<ScrapeAnswerBody>(std::move(gathered), std::string(), nullptr);
    response.whole_at_hand = true;
    co_return response;
}

std::uint64_t scrape_answers_held() { return scrape_answer_memory().used(); }

}  // namespace tamber_worker::gateway
