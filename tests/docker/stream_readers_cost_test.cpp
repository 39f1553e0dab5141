// The readers of the engine's endless streams (events, a followed log) cost
// what their bytes cost: a hostile stream (every line blank, every frame
// empty) costs about what an ordinary stream of the same size does.
#include <gtest/gtest.h>

#include <string>

#include "docker/events_stream.hpp"
#include "docker/log_follow.hpp"
#include "support/work_cost.hpp"

namespace tamber_worker::docker {
namespace {

constexpr std::size_t kStreamBytes = 1u << 20;

// The bytes in the pieces a socket would hand over.
template <class Feed>
void feed_in_pieces(const std::string& stream, std::size_t piece, Feed feed) {
    for (std::size_t at = 0; at < stream.size(); at += piece) feed(std::string_view(stream).substr(at, piece));
}

std::string repeated_to_size(const std::string& unit) {
    std::string stream;
    stream.reserve(kStreamBytes + unit.size());
    while (stream.size() + unit.size() <= kStreamBytes) stream += unit;
    return stream;
}

void expect_similar_cost(const std::function<void()>& ordinary, const std::function<void()>& hostile,
                         const std::string& what) {
    const test_support::Cost usual = test_support::cheapest_of_two(ordinary);
    const test_support::Cost worst = test_support::cheapest_of_two(hostile);
    ASSERT_GE(usual.cpu_seconds, 0) << what;
    ASSERT_GE(worst.cpu_seconds, 0) << what;
    // A hostile stream may hand on more (empty) items than an ordinary one, each
    // with its small fixed cost; a reader that is quadratic in its input is
    // off by orders of magnitude at this size.
    EXPECT_LE(worst.cpu_seconds, 8 * usual.cpu_seconds + 0.1)
        << what << ": ordinary " << usual.cpu_seconds << " s, hostile " << worst.cpu_seconds << " s";
}

TEST(StreamReaderCost, EventsOfBlankLinesCostWhatEventsCost) {
    const std::string ordinary = repeated_to_size(
        R"({"status":"start","id":"4c5f0a1b2c3d","from":"busybox","Type":"container","Action":"start",)"
        R"("Actor":{"ID":"4c5f0a1b2c3d","Attributes":{"image":"busybox","name":"engine-1"}},"time":1700000000})"
        "\n");
    const std::string blank(ordinary.size(), '\n');
    for (const std::size_t piece : {kStreamBytes, std::size_t{64} << 10}) {
        auto read_all = [piece](const std::string& stream) {
            return [&stream, piece] {
                EventsReader reader;
                std::size_t messages = 0;
                feed_in_pieces(stream, piece, [&](std::string_view bytes) { messages += reader.feed(bytes)->size(); });
                if (messages == 0 && stream.front() != '\n') _exit(3);
            };
        };
        expect_similar_cost(read_all(ordinary), read_all(blank), fmt::format("events in pieces of {}", piece));
    }
    EventsReader reader;
    ASSERT_TRUE(reader.feed(std::string(kMaxEventMessageBytes, 'x')));
    EXPECT_EQ(reader.feed("x").error(), "an events message exceeded 1 MiB");
}

TEST(StreamReaderCost, EmptyLogFramesCostWhatLogFramesCost) {
    auto frame = [](std::string_view payload) {
        std::string bytes{'\x01', '\0', '\0', '\0', '\0', '\0', '\0', static_cast<char>(payload.size())};
        return bytes + std::string(payload);
    };
    const std::string ordinary = repeated_to_size(frame(std::string(120, 'l') + "\n"));
    const std::string empty_frames = repeated_to_size(frame(""));
    for (const std::size_t piece : {kStreamBytes, std::size_t{64} << 10}) {
        auto read_all = [piece](const std::string& stream) {
            return [&stream, piece] {
                LogFrameReader reader(true);
                std::size_t bytes = 0;
                feed_in_pieces(stream, piece, [&](std::string_view arrived) {
                    reader.feed(arrived, [&](std::string payload) { bytes += payload.size(); });
                });
                if (bytes > stream.size()) _exit(3);
            };
        };
        expect_similar_cost(read_all(ordinary), read_all(empty_frames), fmt::format("log frames in pieces of {}", piece));
    }
    // The frames still come out whole, wherever the pieces break.
    LogFrameReader reader(true);
    std::vector<std::string> payloads;
    const std::string stream = frame("one") + frame("") + frame("three");
    feed_in_pieces(stream, 3, [&](std::string_view bytes) {
        reader.feed(bytes, [&](std::string payload) { payloads.push_back(std::move(payload)); });
    });
    EXPECT_EQ(payloads, (std::vector<std::string>{"one", "", "three"}));
}

}  // namespace
}  // namespace tamber_worker::docker
