/*
 * Checks the hasher that computes a file's SHA-256 while its parts are still arriving. The fixture
 * writes the whole file up front and takes the expected digest, then a thread raises the per-part
 * counters while a coroutine on the io_context waits for them to add up to the file size and asks
 * the hasher to finish. The result has two layers: an error ends the download, while an empty
 * optional only means that there is no digest.
 */
#include "support/file_at_path.hpp"
#include "transfer/download_hasher.hpp"

#include <chrono>
#include <fstream>
#include <thread>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "support/range_server.hpp"
#include "transfer/download_fixture.hpp"

namespace tamber_worker::transfer {
namespace {

using namespace std::chrono_literals;
using testing::RecordingActivity;
using testing::TempDir;
using testing::run_to_end;

// 20 MiB splits into parts of 8, 8 and 4 MiB, so the last part is shorter than the others.
constexpr std::uint64_t kSize = 20ULL << 20;

// A download stand-in: the file already holds its bytes; the test moves the
// counters as the parts would.
struct HasherFixture {
    HasherFixture() {
        testing::write_test_content(path, kSize, 3);
        digest = testing::sha256_of_file(path);
    }

    // Runs the hasher while `drive` moves the counters from a thread.
    HashResult run(const std::function<void(PartCounters&)>& drive, bool truncate_first = false) {
        auto counters = std::make_shared<PartCounters>(std::vector<PartRange>{{0, 8 << 20}, {8 << 20, 16 << 20},
                                                                              {16 << 20, kSize}});
        // The digest and the counters still stand for 20 MiB, but only 4 MiB stay on disk, so the
        // hasher runs out of bytes that the counters promise.
        if (truncate_first) std::filesystem::resize_file(path, 4 << 20);
        auto body = [&]() -> boost::asio::awaitable<HashResult> {
            DownloadHasher hasher(co_await boost::asio::this_coro::executor, pool, counters, test_support::file_at(path),
                                  DownloadProgress(activity, "f", "upstream"), kSize);
            std::thread mover([&] { drive(*counters); });
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
            // Polling with a timer keeps the io_context free for the hasher; joining the thread
            // here first would block it. The loop ends only at kSize, so `drive` has to fill every
            // part.
            while (counters->total_done() < kSize) {
                timer.expires_after(20ms);
                co_await timer.async_wait(boost::asio::use_awaitable);
            }
            mover.join();
            co_return co_await hasher.finish();
        };
        return run_to_end(io, body());
    }

    TempDir dir;
    std::filesystem::path path = dir.path() / "f.bin";
    std::string digest;
    // Members are destroyed in reverse order, so the pool ends before the io_context, as
    // run_to_end requires.
    boost::asio::io_context io;
    boost::asio::thread_pool pool{2};
    std::shared_ptr<RecordingActivity> activity = std::make_shared<RecordingActivity>();
};

TEST(DownloadHasher, FollowsTheContiguousPrefixWhenPartsFinishOutOfOrder) {
    HasherFixture fixture;
    const auto result = fixture.run([](PartCounters& counters) {
        // The last part first, then the middle one, then the first in steps.
        counters.done[2] = counters.parts[2].length();
        // The last part is complete here, yet the contiguous prefix is still 0 because the first
        // part has no bytes.
        std::this_thread::sleep_for(200ms);
        counters.done[1] = counters.parts[1].length();
        for (std::uint64_t done = 0; done <= counters.parts[0].length(); done += 1 << 20) {
            counters.done[0] = done;
            std::this_thread::sleep_for(20ms);
        }
    });
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->value_or("none"), fixture.digest);
}

TEST(DownloadHasher, AllPartsDoneAtTheStartHashesInOneStep) {
    HasherFixture fixture;
    const auto result = fixture.run([](PartCounters& counters) {
        for (std::size_t i = 0; i < counters.parts.size(); ++i) counters.done[i] = counters.parts[i].length();
    });
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->value_or("none"), fixture.digest);
}

TEST(DownloadHasher, AShortFileCostsOnlyTheDigest) {
    HasherFixture fixture;
    const auto result = fixture.run(
        [](PartCounters& counters) {
            for (std::size_t i = 0; i < counters.parts.size(); ++i) counters.done[i] = counters.parts[i].length();
        },
        true);
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->has_value());
}

TEST(DownloadHasher, CancellationStopsBeforeTheNextBlock) {
    HasherFixture fixture;
    // The recorder sets its cancelled flag inside the first hashing report, so the hasher finds it
    // before a second block.
    fixture.activity->cancel_after_hashing_steps = 1;
    const auto result = fixture.run([](PartCounters& counters) {
        for (std::size_t i = 0; i < counters.parts.size(); ++i) counters.done[i] = counters.parts[i].length();
    });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), DownloadError::cancelled());
    EXPECT_EQ(fixture.activity->hashing_steps.load(), 1) << "one 8 MiB block, then it stopped";
}

}  // namespace
}  // namespace tamber_worker::transfer
