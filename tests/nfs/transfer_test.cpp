#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "nfs/transfers.hpp"
#include "support/file_at_path.hpp"
#include "nfs_server_fixture.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace tamber_worker;
using tamber_worker::testing::read_text;
using tamber_worker::testing::run_to_end;
using tamber_worker::testing::write_text;

namespace transfer_test {

using nfs_server_fixture::CountingPacer;
using nfs_server_fixture::random_bytes;

class NfsTransfer : public nfs_server_fixture::NfsLocalTreeTest {
protected:
    NfsTransfer() : NfsLocalTreeTest("nfs-transfer") {}
};

TEST_F(NfsTransfer, StripedReadCopiesTheRangeWholeInOrderAndPacesEveryByte) {
    // 40 MiB and a short last chunk: enough windows for the ramp to act.
    const std::string content = random_bytes((40U << 20) + 12345, 1);
    write("big.bin", content);
    CountingPacer pacer;
    std::uint64_t reported = 0;
    const fs::path partial = local / "big.bin.partial";
    auto copied = striped("big.bin", partial, 0, content.size(), &reported, &pacer);
    ASSERT_TRUE(copied.has_value()) << copied.error();
    EXPECT_TRUE(read_text(partial) == content);
    EXPECT_EQ(reported, content.size());
    EXPECT_EQ(pacer.paced, content.size());
}

TEST_F(NfsTransfer, StripedResumeWritesAtTheResumeOffset) {
    const std::string content = random_bytes(9U << 20, 2);
    write("file.bin", content);
    const std::uint64_t resume = 3U << 20;
    struct Case {
        std::string partial;  // what the local partial holds before
        bool succeeds;
    };
    const std::vector<Case> cases = {
        {content.substr(0, resume), true},
        // Longer than the resume offset (a tail written after the size was measured): cut back.
        {content.substr(0, resume) + std::string(5000, 'z'), true},
        // Shorter: the bytes cannot go at the resume offset.
        {content.substr(0, resume - 1), false},
    };
    for (const Case& c : cases) {
        const fs::path partial = local / "file.partial";
        write_text(partial, c.partial);
        auto copied = striped("file.bin", partial, resume, content.size());
        if (c.succeeds) {
            ASSERT_TRUE(copied.has_value()) << copied.error();
            EXPECT_TRUE(read_text(partial) == content);
        } else {
            ASSERT_FALSE(copied.has_value());
            EXPECT_EQ(copied.error(), fmt::format("open partial file {}: it holds {} bytes, fewer than the resume "
                                                  "offset {}", partial.string(), resume - 1, resume));
        }
    }
    // From offset 0 an old partial is replaced; an empty range leaves an empty file.
    const fs::path partial = local / "zero.partial";
    write_text(partial, "old bytes");
    ASSERT_TRUE(striped("file.bin", partial, 0, 0).has_value());
    EXPECT_EQ(fs::file_size(partial), 0U);
}

TEST_F(NfsTransfer, AFileShorterThanPlannedFailsTheStripedRead) {
    write("short.bin", random_bytes(5U << 20, 3));
    auto copied = striped("short.bin", local / "short.partial", 0, 9U << 20);
    ASSERT_FALSE(copied.has_value());
    EXPECT_EQ(copied.error(), "origin file ended before the planned size");
}

// A pacer that holds its second chunk for `hold` (a low limit, or transfers
// paused for inference).
class HoldingPacer final : public nfs::NfsPacer {
public:
    explicit HoldingPacer(std::chrono::milliseconds hold) : hold_(hold) {}
    boost::asio::awaitable<void> acquire(std::uint64_t) override {
        ++inside;
        const std::unique_ptr<std::atomic<int>, void (*)(std::atomic<int>*)> leaving(&inside, [](std::atomic<int>* count) { --*count; });
        if (++calls_ == 2) {
            asio::steady_timer timer(co_await asio::this_coro::executor, hold_);
            co_await timer.async_wait(asio::use_awaitable);
        }
    }
    std::uint64_t own_rate() const override { return 0; }

    std::atomic<int> inside{0};

private:
    std::chrono::milliseconds hold_;
    std::atomic<int> calls_{0};
};

// The reads wait for the pacer; that wait is no stall of the origin, however
// long it is.
TEST_F(NfsTransfer, AWaitOnThePacerIsNoStall) {
    const std::string content = random_bytes(3U << 20, 5);
    write("held.bin", content);
    const fs::path partial = local / "held.partial";
    HoldingPacer pacer(std::chrono::milliseconds(1500));
    nfs::StripeSettings settings;
    settings.stall_limit = std::chrono::milliseconds(400);
    asio::thread_pool pool(2);
    const nfs::NfsFileHandle file = handle_of("held.bin");
    auto copied = run_to_end(nfs::nfs_read_striped(pool, origin(), file, test_support::file_at(partial), 0,
                                                   content.size(), nullptr, &pacer, settings));
    pool.join();
    ASSERT_TRUE(copied.has_value()) << copied.error();
    EXPECT_TRUE(read_text(partial) == content);
}

// A read cancelled while it waits on the pacer is done with the pacer when it
// answers (the pacer is the caller's, and goes with it).
TEST_F(NfsTransfer, ACancelledReadLeavesThePacerBeforeItAnswers) {
    using namespace asio::experimental::awaitable_operators;
    const std::string content = random_bytes(3U << 20, 6);
    write("cancelled.bin", content);
    const fs::path partial = local / "cancelled.partial";
    const nfs::NfsFileHandle file = handle_of("cancelled.bin");
    auto pacer = std::make_unique<HoldingPacer>(std::chrono::seconds(30));
    int inside_when_answered = -1;
    run_to_end([&]() -> asio::awaitable<void> {
        asio::steady_timer soon(co_await asio::this_coro::executor, std::chrono::milliseconds(500));
        auto first = co_await (client->read_striped(origin(), file, test_support::file_at(partial), 0, content.size(),
                                                    nullptr, pacer.get()) ||
                               soon.async_wait(asio::use_awaitable));
        EXPECT_EQ(first.index(), 1U) << "the read did not wait on the pacer";
        inside_when_answered = pacer->inside.load();
        pacer.reset();
    }());
    EXPECT_EQ(inside_when_answered, 0);
}

// A pacer that freezes the server once `after` bytes went through.
class FreezingPacer final : public nfs::NfsPacer {
public:
    FreezingPacer(tamber_worker::testing::GaneshaServer& server, std::uint64_t after) : server_(server), after_(after) {}
    boost::asio::awaitable<void> acquire(std::uint64_t bytes) override {
        paced_ += bytes;
        if (!frozen_ && paced_ >= after_) {
            frozen_ = true;
            server_.freeze();
        }
        co_return;
    }
    std::uint64_t own_rate() const override { return 0; }

private:
    tamber_worker::testing::GaneshaServer& server_;
    std::uint64_t after_;
    std::uint64_t paced_ = 0;
    bool frozen_ = false;
};

// A server that stops answering in the middle of a striped read (every
// reader's READs in flight get no reply): the read fails at the call limit
// (or sooner), not at the much longer stall limit, and what it wrote is a
// prefix of what the pacer had let through when the server stopped: the
// origin is read at the pacer's pace, never ahead of it.
TEST_F(NfsTransfer, AServerThatStopsAnsweringMidReadFailsItAtTheCallLimit) {
    const std::string content = random_bytes(48U << 20, 4);
    write("frozen.bin", content);
    const fs::path partial = local / "frozen.partial";
    FreezingPacer pacer(*server, 6U << 20);
    const nfs::NfsFileHandle file = handle_of("frozen.bin");
    std::optional<nfs::NfsResult<void>> copied;
    std::chrono::steady_clock::duration took{};
    // Timed until the read answers (its stopped readers may linger on their
    // abandoned calls a little longer).
    run_to_end([&]() -> boost::asio::awaitable<void> {
        const auto started = std::chrono::steady_clock::now();
        copied = co_await client->read_striped(origin(), file, test_support::file_at(partial), 0, content.size(), nullptr, &pacer);
        took = std::chrono::steady_clock::now() - started;
    }());
    server->thaw();
    ASSERT_TRUE(copied);
    ASSERT_FALSE(copied->has_value());
    // The READs in flight give up at the call limit; a reader that was still
    // mounting gives up sooner, after its two mount attempts.
    const std::string& error = copied->error();
    EXPECT_TRUE(error == "nfs origin read: no answer after 20s" || error.ends_with(" did not answer after 8s")) << error;
    EXPECT_LT(took, nfs::kNfsCallLimit + std::chrono::seconds(15));
    const std::string written = read_text(partial);
    EXPECT_LE(written.size(), 6U << 20);
    EXPECT_TRUE(written == content.substr(0, written.size())) << "the partial is not a prefix";
}

}  // namespace transfer_test
