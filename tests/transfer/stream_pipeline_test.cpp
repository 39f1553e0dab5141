#include "transfer/stream_pipeline.hpp"

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/config_fixtures.hpp"
#include "support/file_helpers.hpp"
#include "util/hashing.hpp"

namespace tamber_worker {
namespace {

namespace fs = std::filesystem;

std::string pipeline_test_bytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    unsigned state = seed;
    for (char& c : bytes) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 16);
    }
    return bytes;
}

// Whatever the chunking, the file holds the stream in order, every byte is
// reported once after it was written, and the digest is the stream's.
TEST(StreamPipeline, WritesAndHashesEveryChunkInOrder) {
    const testing::TempDir dir;
    struct Case {
        std::string label;
        std::size_t size;
        std::size_t chunk;
        bool hashing;
    };
    const std::vector<Case> cases = {
        {"nothing fed", 0, 1, true},
        {"one chunk", 1000, 4096, true},
        {"small chunks", 300001, 997, true},
        {"more than the backlog at once", transfer::kStreamBacklog + (3u << 20) + 5, 1u << 20, true},
        {"without hashing", 2000003, 65536, false},
    };
    for (const Case& c : cases) {
        const std::string stream = pipeline_test_bytes(c.size, static_cast<unsigned>(c.size));
        const fs::path path = dir / "stream.bin";
        fs::remove(path);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        std::atomic<std::uint64_t> reported{0};
        std::string digest;
        {
            transfer::StreamPipeline pipeline(fd, c.hashing, [&](std::size_t length) { reported += length; });
            for (std::size_t at = 0; at < stream.size(); at += c.chunk) {
                ASSERT_TRUE(pipeline.feed(std::string_view(stream).substr(at, c.chunk))) << c.label;
            }
            EXPECT_EQ(pipeline.finish(), 0) << c.label;
            EXPECT_EQ(pipeline.written(), c.size) << c.label;
            if (c.hashing) digest = pipeline.digest();
        }
        ::close(fd);
        EXPECT_EQ(reported.load(), c.size) << c.label;
        EXPECT_TRUE(testing::read_text(path) == stream) << c.label;
        if (c.hashing) {
            EXPECT_EQ(digest, util::to_hex(util::sha256(stream))) << c.label;
        }
    }
}

// A write that fails ends the stream: nothing more is taken, nothing is
// reported written, and the failure is the one the writer met.
TEST(StreamPipeline, AFailedWriteRefusesTheRest) {
    const testing::TempDir dir;
    const fs::path path = dir / "read-only.bin";
    testing::write_text(path, "");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::atomic<std::uint64_t> reported{0};
    transfer::StreamPipeline pipeline(fd, true, [&](std::size_t length) { reported += length; });
    const std::string chunk(1u << 20, 'x');
    bool refused = false;
    // The backlog bound makes the refusal come long before this many chunks.
    for (int i = 0; i < 1000 && !refused; ++i) refused = !pipeline.feed(chunk);
    EXPECT_TRUE(refused);
    EXPECT_EQ(pipeline.finish(), EBADF);
    EXPECT_EQ(pipeline.finish(), EBADF);
    EXPECT_FALSE(pipeline.feed(chunk));
    EXPECT_EQ(pipeline.written(), 0u);
    EXPECT_EQ(reported.load(), 0u);
    ::close(fd);
}

}  // namespace
}  // namespace tamber_worker
