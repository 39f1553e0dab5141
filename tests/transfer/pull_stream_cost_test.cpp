// The reader of the image pull's progress stream costs what its bytes cost:
// many tiny items, or one large item arriving in small pieces, cost about what
// ordinary progress of the same size does.
#include <gtest/gtest.h>

#include <string>

#include "support/work_cost.hpp"
#include "transfer/image_pull.hpp"

namespace tamber_worker::transfer {
namespace {

constexpr std::size_t kPullStreamBytes = 1u << 20;

std::string pull_stream_of(const std::string& item) {
    std::string stream;
    while (stream.size() + item.size() <= kPullStreamBytes) stream += item;
    return stream;
}

// Reads the whole stream in pieces of `piece` bytes; the child fails when
// the reader refuses it.
std::function<void()> read_pull_stream(const std::string& stream, std::size_t piece) {
    return [&stream, piece] {
        JsonItemStream items;
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            if (!items.feed(std::string_view(stream).substr(at, piece))) _exit(3);
        }
    };
}

TEST(PullStreamCost, HostileProgressCostsWhatOrdinaryProgressCosts) {
    const std::string ordinary = pull_stream_of(
        R"({"status":"Downloading","progressDetail":{"current":1048576,"total":4194304},)"
        R"("progress":"[=====>      ] 1.049MB/4.194MB","id":"a1b2c3d4e5f6"})"
        "\r\n");
    const std::string tiny_items = pull_stream_of("{}");
    // One item just under the limit: its bytes must be looked at once, not
    // once for every piece that arrives.
    std::string one_large = R"({"status":")" + std::string(kPullStreamBytes - 64, 'x') + R"("})";
    const struct {
        const std::string* stream;
        std::size_t piece;
        std::string what;
    } cases[] = {
        {&tiny_items, kPullStreamBytes, "tiny items in one piece"},
        {&one_large, 256, "one large item in small pieces"},
    };
    const test_support::Cost usual = test_support::cheapest_of_two(read_pull_stream(ordinary, 256));
    ASSERT_GE(usual.cpu_seconds, 0);
    for (const auto& c : cases) {
        const test_support::Cost worst = test_support::cheapest_of_two(read_pull_stream(*c.stream, c.piece));
        ASSERT_GE(worst.cpu_seconds, 0) << c.what;
        // Many tiny items each carry a small fixed cost (several times the
        // ordinary stream's, more on a loaded machine); a reader quadratic in its
        // input is off by orders of magnitude here.
        EXPECT_LE(worst.cpu_seconds, 32 * usual.cpu_seconds + 0.1)
            << c.what << ": ordinary " << usual.cpu_seconds << " s, hostile " << worst.cpu_seconds << " s";
    }

    JsonItemStream scalar;
    EXPECT_EQ(scalar.feed("12345").error(), "malformed pull progress item: expected an object");
}

}  // namespace
}  // namespace tamber_worker::transfer
