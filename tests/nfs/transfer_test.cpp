#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include <fmt/format.h>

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
            EXPECT_EQ(copied.error(), fmt::format("open partial file: it holds {} bytes, fewer than the resume offset {}",
                                                  resume - 1, resume));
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

}  // namespace transfer_test
