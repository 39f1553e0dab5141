// The striped read's local writer on real files: chunks land at their
// offsets whether they go past the page cache or through it, a stopped
// writer writes nothing more once its stop has answered, and a flush behind
// the writes that fails is not lost.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "support/file_at_path.hpp"
#include "nfs/partial_writer.hpp"
#include "support/config_fixtures.hpp"
#include "support/file_helpers.hpp"

namespace partial_writer_test {

namespace fs = std::filesystem;
using namespace tamber_worker;
using tamber_worker::testing::read_text;
using tamber_worker::testing::TempDir;
using tamber_worker::testing::write_text;

std::string pattern_bytes(std::size_t size, std::uint32_t seed) {
    std::string bytes(size, '\0');
    std::uint32_t state = seed * 2654435761U + 1;
    for (char& byte : bytes) {
        state = state * 1664525U + 1013904223U;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

nfs::ChunkBuffer chunk_of(std::string_view bytes) {
    nfs::ChunkBuffer chunk(bytes.size());
    chunk.resize(bytes.size());
    std::memcpy(chunk.bytes().data(), bytes.data(), bytes.size());
    return chunk;
}

// What the writer reported, in the order it reported it.
struct Reports {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::size_t, int>> seen;  // chunk size, error

    nfs::OrderedWriter::Report callback() {
        return [this](nfs::ChunkBuffer&& chunk, int error) {
            const std::lock_guard lock(mutex);
            seen.emplace_back(chunk.size(), error);
            changed.notify_all();
        };
    }
    void await_count(std::size_t count) {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return seen.size() >= count; }));
    }
};

TEST(PartialWriter, ChunksLandAtTheirOffsetsPastOrThroughThePageCache) {
    struct Case {
        const char* name;
        std::uint64_t start;             // bytes already in the partial
        std::vector<std::size_t> sizes;  // the chunks written after them
    };
    constexpr std::size_t kMiB = 1U << 20;
    const std::vector<Case> cases = {
        // Aligned chunks (past the page cache, several to a write) and a short tail.
        {"aligned with a short tail", 0, {kMiB, kMiB, kMiB, kMiB, kMiB, kMiB, kMiB, kMiB, kMiB, kMiB, 12345}},
        // A resume at an unaligned offset: every chunk through the page cache.
        {"unaligned resume", 3 * kMiB + 123, {kMiB, kMiB, kMiB, 777}},
        // A resume at an aligned offset over a longer partial, which is cut back.
        {"aligned resume", 2 * kMiB, {kMiB, kMiB}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir dir;
        const fs::path partial = dir / "file.partial";
        std::string expected = pattern_bytes(c.start, 7);
        write_text(partial, expected + "a tail beyond the resume offset");
        if (c.start == 0) write_text(partial, "an old partial");

        auto opened = nfs::open_partial(test_support::file_at(partial), c.start);
        ASSERT_TRUE(opened.has_value()) << opened.error();
        boost::asio::io_context io;
        Reports reports;
        boost::asio::thread_pool pool(2);
        const auto writer = std::make_shared<nfs::OrderedWriter>(pool, io.get_executor(), std::move(*opened),
                                                                 reports.callback());
        std::uint64_t offset = c.start;
        for (std::size_t index = 0; index < c.sizes.size(); ++index) {
            const std::string bytes = pattern_bytes(c.sizes[index], static_cast<std::uint32_t>(index + 100));
            writer->queue(offset, chunk_of(bytes));
            expected += bytes;
            offset += bytes.size();
        }
        reports.await_count(c.sizes.size());
        for (std::size_t index = 0; index < c.sizes.size(); ++index) {
            EXPECT_EQ(reports.seen[index], std::make_pair(c.sizes[index], 0)) << "chunk " << index;
        }
        EXPECT_TRUE(read_text(partial) == expected);
    }
}

TEST(PartialWriter, AStoppedWriterWritesNothingOnceItsStopHasAnswered) {
    const TempDir dir;
    const fs::path partial = dir / "stopped.partial";
    auto opened = nfs::open_partial(test_support::file_at(partial), 0);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    constexpr std::size_t kChunks = 96;
    constexpr std::size_t kChunkSize = 1U << 20;
    // The pool's jobs end before the I/O context goes.
    boost::asio::io_context io;
    Reports reports;
    boost::asio::thread_pool pool(2);
    std::uintmax_t size_at_stop = 0;
    bool stopped = false;
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
        const auto writer = std::make_shared<nfs::OrderedWriter>(pool, io.get_executor(), std::move(*opened),
                                                                 reports.callback());
        // Made before any is queued, so the stop comes while the first writes are under way.
        const std::string bytes = pattern_bytes(kChunkSize, 3);
        std::vector<nfs::ChunkBuffer> chunks;
        for (std::size_t index = 0; index < kChunks; ++index) chunks.push_back(chunk_of(bytes));
        for (std::size_t index = 0; index < kChunks; ++index) writer->queue(index * kChunkSize, std::move(chunks[index]));
        co_await writer->stop();
        size_at_stop = fs::file_size(partial);
        stopped = true;
    }, boost::asio::detached);
    io.run();
    ASSERT_TRUE(stopped);
    reports.await_count(kChunks);
    pool.join();
    EXPECT_EQ(fs::file_size(partial), size_at_stop);
    // Every chunk is reported once: those written first, then the cancelled.
    std::size_t written = 0;
    while (written < kChunks && reports.seen[written].second == 0) ++written;
    for (std::size_t index = written; index < kChunks; ++index) {
        EXPECT_EQ(reports.seen[index].second, ECANCELED) << "chunk " << index;
    }
    EXPECT_LT(written, kChunks) << "the stop came after every write; nothing was cancelled";
    EXPECT_EQ(size_at_stop, written * kChunkSize);
}

// The writer holds a channel of the I/O context, so its last reference must
// be dropped there: once its stop has answered, no pool job may still hold
// one (the read answers then, and its caller may end the context at once).
TEST(PartialWriter, OnceItsStopHasAnsweredNoPoolJobHoldsTheWriter) {
    struct Case {
        const char* name;
        std::size_t chunks;  // of 1 MiB; 32 MiB and more start a flush behind
        bool wait_for_reports;
    };
    const std::vector<Case> cases = {
        {"a stop while the writes are under way", 48, false},
        {"a stop after every write was reported", 4, true},
        {"a stop after the writes and a flush behind them", 40, true},
    };
    constexpr std::size_t kChunkSize = 1U << 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < 20; ++round) {
            const TempDir dir;
            const fs::path partial = dir / "held.partial";
            auto opened = nfs::open_partial(test_support::file_at(partial), 0);
            ASSERT_TRUE(opened.has_value()) << opened.error();
            boost::asio::io_context io;
            Reports reports;
            boost::asio::thread_pool pool(2);
            long holders_after_stop = -1;
            boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
                auto writer = std::make_shared<nfs::OrderedWriter>(pool, io.get_executor(), std::move(*opened),
                                                                   reports.callback());
                const std::string bytes = pattern_bytes(kChunkSize, 5);
                for (std::size_t index = 0; index < c.chunks; ++index) writer->queue(index * kChunkSize, chunk_of(bytes));
                if (c.wait_for_reports) reports.await_count(c.chunks);
                co_await writer->stop();
                holders_after_stop = writer.use_count();
            }, boost::asio::detached);
            io.run();
            pool.join();
            ASSERT_EQ(holders_after_stop, 1) << "round " << round;
        }
    }
}

// Every 32 MiB written, a flush runs behind the writes. The system reports a
// failed flush only once, so its error is kept for the read's end; /dev/null
// takes writes at any offset but refuses every flush.
TEST(PartialWriter, AFlushBehindTheWritesThatFailsIsKeptUntilTheEnd) {
    struct Case {
        const char* name;
        bool refuses_flush;
        std::size_t chunks;  // of 1 MiB
        int error;           // flush_error() after the stop
    };
    const std::vector<Case> cases = {
        {"a file that refuses to flush, past the first step", true, 40, EINVAL},
        {"a file that refuses to flush, short of the first step", true, 8, 0},
        {"a regular file, past the first step", false, 40, 0},
    };
    constexpr std::size_t kChunkSize = 1U << 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir dir;
        const fs::path partial = dir / "flushed.partial";
        nfs::PartialFile file;
        if (c.refuses_flush) {
            file.buffered = util::UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
            ASSERT_TRUE(file.buffered.valid());
        } else {
            auto opened = nfs::open_partial(test_support::file_at(partial), 0);
            ASSERT_TRUE(opened.has_value()) << opened.error();
            file = std::move(*opened);
        }
        boost::asio::io_context io;
        Reports reports;
        boost::asio::thread_pool pool(2);
        const auto writer = std::make_shared<nfs::OrderedWriter>(pool, io.get_executor(), std::move(file),
                                                                 reports.callback());
        std::string expected;
        for (std::size_t index = 0; index < c.chunks; ++index) {
            const std::string bytes = pattern_bytes(kChunkSize, static_cast<std::uint32_t>(index + 1));
            writer->queue(index * kChunkSize, chunk_of(bytes));
            expected += bytes;
        }
        reports.await_count(c.chunks);
        bool stopped = false;
        boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
            co_await writer->stop();
            stopped = true;
        }, boost::asio::detached);
        io.run();
        ASSERT_TRUE(stopped);
        for (const auto& [size, error] : reports.seen) EXPECT_EQ(error, 0);
        EXPECT_EQ(writer->flush_error(), c.error);
        if (!c.refuses_flush) {
            EXPECT_TRUE(read_text(partial) == expected);
        }
    }
}

TEST(PartialWriter, BuffersFromOneMappingAreAlignedApartAndOutliveTheirSet) {
    EXPECT_TRUE(nfs::ChunkBuffer::from_one_mapping(0, 4096).empty());
    // A capacity that is no multiple of a page: each buffer still starts on one.
    constexpr std::size_t kCapacity = (1U << 20) + 100;
    auto set = nfs::ChunkBuffer::from_one_mapping(4, kCapacity);
    ASSERT_EQ(set.size(), 4U);
    for (std::size_t index = 0; index < set.size(); ++index) {
        SCOPED_TRACE(index);
        set[index].resize(kCapacity);
        ASSERT_EQ(set[index].capacity(), kCapacity);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(set[index].bytes().data()) % nfs::kDirectWriteAlignment, 0U);
        const std::string bytes = pattern_bytes(kCapacity, static_cast<std::uint32_t>(index));
        std::memcpy(set[index].bytes().data(), bytes.data(), bytes.size());
    }
    // No buffer overlaps another.
    for (std::size_t index = 0; index < set.size(); ++index) {
        const std::string held(set[index].bytes().data(), set[index].size());
        EXPECT_TRUE(held == pattern_bytes(kCapacity, static_cast<std::uint32_t>(index))) << "buffer " << index;
    }
    // One buffer kept after the rest of its set is gone still holds its bytes,
    // and goes past the page cache whole.
    nfs::ChunkBuffer kept = std::move(set[2]);
    set.clear();
    kept.resize(1U << 20);
    const std::string expected = pattern_bytes(kCapacity, 2).substr(0, 1U << 20);
    EXPECT_TRUE(std::string(kept.bytes().data(), kept.size()) == expected);

    const TempDir dir;
    const fs::path partial = dir / "mapped.partial";
    auto opened = nfs::open_partial(test_support::file_at(partial), 0);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    boost::asio::io_context io;
    Reports reports;
    boost::asio::thread_pool pool(1);
    const auto writer = std::make_shared<nfs::OrderedWriter>(pool, io.get_executor(), std::move(*opened),
                                                             reports.callback());
    writer->queue(0, std::move(kept));
    reports.await_count(1);
    EXPECT_EQ(reports.seen[0], std::make_pair(std::size_t{1U << 20}, 0));
    EXPECT_TRUE(read_text(partial) == expected);
}

}  // namespace partial_writer_test
