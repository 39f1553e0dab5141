// The containerd client: which sockets it tries and how each failure reads,
// the bound on a daemon that never speaks, and the four calls against a
// real containerd.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "gateway/containerd_client.hpp"
#include "protocol/containerd.hpp"
#include "protocol/protobuf_wire.hpp"
#include "support/containerd_stand_in.hpp"
#include "support/registry_fixture.hpp"

namespace tamber_worker::gateway {
namespace {

// A Unix socket bound at `path`; listening or not.
class UnixSocketHolder {
public:
    // Binding creates the socket's name on disk. Without a listen, a connect to that name is
    // refused at once; with one, the kernel completes connections by itself, although nothing here
    // ever calls accept, so a client gets through and then hears nothing.
    UnixSocketHolder(const std::filesystem::path& path, bool listening) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // At most one byte less than the array is copied. The address starts out zeroed, so the
        // last byte stays zero and the path is terminated. A longer path would be cut, so keep the
        // test folders short.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        if (listening) {
            EXPECT_EQ(::listen(fd_, 8), 0);
        }
    }
    // Closing ends the listener but leaves the name on disk, since only an unlink removes a
    // socket's file.
    ~UnixSocketHolder() { ::close(fd_); }
    // A copy would close the same descriptor twice.
    UnixSocketHolder(const UnixSocketHolder&) = delete;
    UnixSocketHolder& operator=(const UnixSocketHolder&) = delete;

private:
    int fd_;
};

// The client also tries these two paths after the variable's own, so a daemon living at either
// would answer in place of the socket a test has set up.
bool default_sockets_absent() {
    return !std::filesystem::exists("/run/containerd/containerd.sock") &&
           !std::filesystem::exists("/run/docker/containerd/containerd.sock");
}

TEST(ContainerdSockets, TheVariableComesFirstWhenItNamesSomething) {
    const std::vector<std::filesystem::path> defaults = {"/run/containerd/containerd.sock",
                                                         "/run/docker/containerd/containerd.sock"};
    testing::ScopedEnv env;
    env.unset(std::string(kContainerdSocketVariable));
    EXPECT_EQ(containerd_socket_path(), defaults);
    // Blank means empty or made of spaces or tabs only. Such a value adds no candidate, not even
    // an empty path, so the list equals the defaults exactly.
    for (const std::string blank : {"", "   ", "\t"}) {
        env.set(std::string(kContainerdSocketVariable), blank);
        EXPECT_EQ(containerd_socket_path(), defaults) << "'" << blank << "'";
    }
    // The leading space separates two rules: whitespace decides whether the value counts as blank,
    // but is not stripped from a value that is used. The three candidates are this one and the two
    // defaults behind it.
    env.set(std::string(kContainerdSocketVariable), " /tmp/c.sock");
    const auto candidates = containerd_socket_path();
    ASSERT_EQ(candidates.size(), 3u);
    EXPECT_EQ(candidates.front(), " /tmp/c.sock") << "taken untrimmed";
}

TEST(ContainerdSockets, FailuresNameEachSocketAndTheSilentOneIsBounded) {
    if (!default_sockets_absent()) GTEST_SKIP() << "a containerd socket exists at a default path on this host";
    test_support::RunningRuntime runtime;
    testing::TempDir dir;
    testing::ScopedEnv env(std::string(kContainerdSocketVariable), (dir / "missing.sock").string());
    // None of the three candidates exists here, and the error then is one fixed text that names no
    // path.
    auto missing = runtime.run(connect_containerd());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "containerd socket not found");

    const auto refusing = dir / "refusing.sock";
    UnixSocketHolder bound_only(refusing, /*listening=*/false);
    env.set(std::string(kContainerdSocketVariable), refusing.string());
    // The file exists but nobody listens on it. The exact text shows that only the socket that was
    // present is named; the two absent defaults are left out.
    auto refused = runtime.run(connect_containerd());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), fmt::format("containerd socket unavailable ({}: transport error)", refusing.string()));

    // Accepts the connection and never answers the HTTP/2 handshake.
    const auto silent = dir / "silent.sock";
    UnixSocketHolder listening(silent, /*listening=*/true);
    env.set(std::string(kContainerdSocketVariable), silent.string());
    // The steady clock keeps a change of the system time from bending the measured wait.
    const auto started = std::chrono::steady_clock::now();
    auto timed_out = runtime.run(connect_containerd());
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_EQ(timed_out.error(), fmt::format("containerd socket unavailable ({}: timed out)", silent.string()));
    // The three seconds on top of the limit are slack for a busy host, not part of the bound.
    EXPECT_LT(waited, kContainerdConnectLimit + std::chrono::seconds(3));
}

using ContainerdCalls = testing::RegistryContainerdSuite;

TEST_F(ContainerdCalls, TheFourCallsReadDockersNamespace) {
    test_support::RunningRuntime runtime;
    // The steps report by returning a text, since the ASSERT macros contain a plain return, which
    // a coroutine does not allow. The lambda is called in place; its closure, which holds the
    // captured references, lives until run returns.
    auto outcome = runtime.run([&]() -> boost::asio::awaitable<std::string> {
        auto channel = co_await connect_containerd();
        if (!channel) co_return "connect: " + channel.error();
        if (auto listed = co_await containerd_list_images(*channel); !listed) co_return "list: " + listed.error();
        auto target = co_await containerd_image_target(*channel, image->name);
        if (!target || *target != image->manifest_digest) co_return "get: wrong target";
        auto size = co_await containerd_content_size(*channel, image->layer_digest);
        if (!size || *size != static_cast<std::int64_t>(image->layer.size())) co_return "info: wrong size";
        auto content = co_await containerd_read_content(*channel, image->layer_digest);
        if (!content) co_return "read: " + content.error();
        std::string bytes;
        std::size_t replies = 0;
        // Each chunk comes in the pieces gRPC received it in, not gathered.
        std::size_t most_pieces = 0;
        // Each read has three outcomes: an error, an empty optional for the end of the stream, or
        // a chunk. Only the empty optional leaves the loop normally.
        for (;;) {
            auto chunk = co_await content->next_pieces();
            if (!chunk) co_return "read item: " + chunk.error();
            if (!chunk->has_value()) break;
            ++replies;
            most_pieces = std::max(most_pieces, (*chunk)->pieces.size());
            bytes += (*chunk)->joined();
        }
        if (bytes != image->layer) co_return "read: wrong bytes";
        // A layer that fits in one reply would leave the loop above unproven, so the fixture's
        // layer must be big enough to need two or more.
        if (replies < 2) co_return "read: the blob came in one reply";
        if (most_pieces < 2) co_return "read: the replies were gathered, not referenced";
        co_return "ok";
    }());
    EXPECT_EQ(outcome, "ok");
}

TEST_F(ContainerdCalls, RefusalsReadAsStatusTexts) {
    test_support::RunningRuntime runtime;
    auto outcome = runtime.run([&]() -> boost::asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> texts;
        auto channel = co_await connect_containerd();
        // A failed connect yields a list of one, the other path a list of three. The list is
        // therefore never empty, and front() in the size check below can print the connect error.
        if (!channel) co_return std::vector<std::string>{channel.error()};
        auto image_missing = co_await containerd_image_target(*channel, "docker.io/tamber/absent:v1");
        texts.push_back(image_missing ? "found" : image_missing.error());
        const std::string absent = "sha256:" + std::string(64, '0');
        auto info_missing = co_await containerd_content_size(*channel, absent);
        texts.push_back(info_missing ? "found" : info_missing.error());
        // The refusal comes from opening the read, before any chunk is asked for.
        auto read_missing = co_await containerd_read_content(*channel, absent);
        texts.push_back(read_missing ? "found" : read_missing.error());
        co_return texts;
    }());
    ASSERT_EQ(outcome.size(), 3u) << outcome.front();
    for (const std::string& text : outcome) {
        // Only the status prefix is fixed; what follows the colon is left to the daemon.
        EXPECT_TRUE(text.starts_with("Some requested entity was not found: ")) << text;
    }
}

// Replies are read a few ahead of the caller, never all of them: a caller
// that stops holds the sender back, the chunks come in order and whole, and
// dropping the stream ends the call at containerd.
TEST(ContainerdReadAhead, AStalledReaderHoldsTheSenderBackAndDroppingTheStreamEndsTheCall) {
    // 64 replies of 1 MiB make 64 MiB, far more than a few replies read ahead, so a sender that is
    // not held back stands out clearly.
    constexpr std::size_t kReplies = 64;
    constexpr std::size_t kReplyBytes = 1024 * 1024;
    std::vector<std::string> replies;
    std::string expected;
    for (std::size_t i = 0; i < kReplies; ++i) {
        // The fill letter repeats every 26 replies, so the index is written over the first eight
        // bytes to make each reply unique. Reply 27 is "00000027" followed by the letter b. Eight
        // bytes replace eight, so the length stays 1 MiB.
        std::string data(kReplyBytes, static_cast<char>('a' + i % 26));
        data.replace(0, 8, fmt::format("{:08}", i));
        protocol::protobuf::Writer reply;
        // Field 1 is the reply's offset in the blob and field 2 its bytes; reply 3 starts at
        // 3145728.
        reply.int64_field(1, static_cast<std::int64_t>(i * kReplyBytes));
        reply.string_field(2, data);
        replies.push_back(std::move(reply).take());
        expected += data;
    }
    testing::TempDir dir;
    const auto socket = dir / "containerd.sock";
    testing::ContainerdStandIn stand_in(socket, {}, {{std::string(protocol::containerd::kContentReadMethod), replies}});
    ASSERT_TRUE(stand_in.listening());
    testing::ScopedEnv env(std::string(kContainerdSocketVariable), socket.string());
    test_support::RunningRuntime runtime;
    const std::string digest = "sha256:" + std::string(64, 'a');

    // The wait is a timer on the coroutine's own executor. A sleeping thread could also stop the
    // work that reads ahead, and the stall would then prove nothing.
    const auto pause = [](std::chrono::milliseconds length = std::chrono::milliseconds(700))
        -> boost::asio::awaitable<void> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, length);
        co_await timer.async_wait(boost::asio::use_awaitable);
    };
    std::size_t sent_while_stalled = 0;
    auto whole = runtime.run([&]() -> boost::asio::awaitable<std::string> {
        auto channel = co_await connect_containerd();
        if (!channel) co_return "connect: " + channel.error();
        auto content = co_await containerd_read_content(*channel, digest);
        if (!content) co_return "read: " + content.error();
        std::string bytes;
        for (;;) {
            auto chunk = co_await content->next_pieces();
            if (!chunk) co_return "chunk: " + chunk.error();
            if (!chunk->has_value()) break;
            bytes += (*chunk)->joined();
            // This holds once, after the first reply has been taken in full. If it never held, the
            // count would stay 0 and the check for more than one reply sent would fail.
            if (bytes.size() == kReplyBytes) {
                co_await pause();
                sent_while_stalled = stand_in.stream_replies_sent();
            }
        }
        co_return bytes;
    }());
    EXPECT_EQ(whole.size(), expected.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print 64 MiB twice.
    EXPECT_TRUE(whole == expected) << "chunks arrive whole and in order";
    // More than one reply sent means that reading went on past the one the caller took; fewer than
    // 32 means that it stopped early.
    EXPECT_GT(sent_while_stalled, 1u);
    EXPECT_LT(sent_while_stalled, kReplies / 2) << "a stalled reader holds the sender back";

    auto dropped = runtime.run([&]() -> boost::asio::awaitable<std::string> {
        auto channel = co_await connect_containerd();
        if (!channel) co_return "connect: " + channel.error();
        {
            // The stream lives in this inner block and is dropped at its end, after the pause. The
            // channel outlives it, so what ends the call is the stream going away and not the
            // connection closing.
            auto content = co_await containerd_read_content(*channel, digest);
            if (!content) co_return "read: " + content.error();
            auto chunk = co_await content->next_pieces();
            if (!chunk || !chunk->has_value()) co_return "no first chunk";
            co_await pause();
        }
        // Up to 35 s for the sender to see the call end, looked at often.
        for (int i = 0; i < 1750 && stand_in.streams_ended() < 2; ++i) co_await pause(std::chrono::milliseconds(20));
        co_return "ok";
    }());
    EXPECT_EQ(dropped, "ok");
    EXPECT_EQ(stand_in.streams_ended(), 2u) << "the dropped stream's call ended at the sender";
    // Two complete reads would make 128 replies, so a lower count shows that the second was cut
    // short.
    EXPECT_LT(stand_in.stream_replies_sent(), 2 * kReplies);
}

}  // namespace
}  // namespace tamber_worker::gateway
