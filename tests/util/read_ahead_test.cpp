/*
 * Drains a block reader over real files and checks what comes out: block sizes, bytes, and the
 * error when a read fails. A helper reads one descriptor to its end and gathers the results, which
 * the tests compare with content they wrote to a scratch folder. The tests own the descriptors and
 * close them only after the reader on them is destroyed.
 */
#include "util/read_ahead.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tamber_worker {
namespace {

constexpr std::size_t kReadAheadBlock = 4096;

// A scratch folder of this test, removed at its end.
class ReadAheadFolder {
public:
    ReadAheadFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tamber-read-ahead-XXXXXX").string();
        // mkdtemp writes the final name over the X's in place, so the path is taken from the
        // buffer after the call.
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
    }
    ~ReadAheadFolder() {
        // With an error code, a failed removal does not throw out of the destructor, which would
        // end the process.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

    std::filesystem::path write(const std::string& name, const std::string& content) const {
        // The temporary stream closes at the end of this statement, so the content is flushed
        // before the path is returned.
        std::ofstream(path_ / name, std::ios::binary) << content;
        return path_ / name;
    }

private:
    std::filesystem::path path_;
};

// Every block the reader hands out, and what it answered after the end.
struct ReadBack {
    std::vector<std::size_t> sizes;
    std::string bytes;
    int error = 0;
};

ReadBack read_back(int fd) {
    ReadBack back;
    util::ReadAhead blocks(fd, kReadAheadBlock);
    for (;;) {
        auto block = blocks.next();
        if (!block) {
            back.error = block.error();
            break;
        }
        if (block->empty()) break;
        back.sizes.push_back(block->size());
        back.bytes.append(reinterpret_cast<const char*>(block->data()), block->size());
    }
    // The end stays the end.
    for (int again = 0; again < 2; ++again) {
        auto block = blocks.next();
        // After a clean end each further call must give an empty block; after a failure it must
        // fail again.
        EXPECT_EQ(block.has_value(), back.error == 0);
        if (block) {
            EXPECT_TRUE(block->empty());
        }
    }
    return back;
}

TEST(ReadAhead, HandsOutWholeBlocksInOrderUpToTheEnd) {
    const ReadAheadFolder dir;
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, kReadAheadBlock - 1, kReadAheadBlock,
                                   kReadAheadBlock + 1, 3 * kReadAheadBlock + 7}) {
        std::string content(size, '\0');
        // i * 31 alone repeats every 256 bytes and would make all blocks alike; i / 7 sets them
        // apart, so swapped blocks show. Byte 0 is 0, byte 4096 is 585 mod 256 = 73.
        for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 31 + i / 7);
        const auto path = dir.write("file-" + std::to_string(size), content);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const ReadBack back = read_back(fd);
        ::close(fd);
        EXPECT_EQ(back.error, 0) << size;
        EXPECT_TRUE(back.bytes == content) << size;
        // 12295 bytes give three blocks of 4096 and one of 7; 4096 bytes give a single block, and
        // an empty file none.
        std::vector<std::size_t> expected(size / kReadAheadBlock, kReadAheadBlock);
        if (size % kReadAheadBlock != 0) expected.push_back(size % kReadAheadBlock);
        EXPECT_EQ(back.sizes, expected) << size;
    }
}

TEST(ReadAhead, AFailedReadIsTheEndAndAnEarlyStopDoesNotHang) {
    const ReadAheadFolder dir;
    // A directory opens read-only, but reading it fails with EISDIR.
    const int directory = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(directory, 0);
    const ReadBack back = read_back(directory);
    ::close(directory);
    EXPECT_EQ(back.error, EISDIR);
    EXPECT_TRUE(back.sizes.empty());

    // The caller takes one block of many and goes: the reader, one block
    // ahead and waiting for a free buffer, is stopped.
    const auto path = dir.write("large", std::string(16 * kReadAheadBlock, 'x'));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        util::ReadAhead blocks(fd, kReadAheadBlock);
        auto first = blocks.next();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->size(), kReadAheadBlock);
    }
    ::close(fd);
}

}  // namespace
}  // namespace tamber_worker
