// The artefact digest cell and the BuildInfo record.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <system_error>

#include "core/build_info.hpp"
#include "util/hashing.hpp"

namespace tamber_worker {
namespace {

namespace fs = std::filesystem;

// The digest cell belongs to the whole process, so it is emptied before and after each test;
// otherwise a digest cached by one test would answer the next. The process id in the folder's name
// keeps test processes running side by side apart.
class ArtifactDigest : public ::testing::Test {
protected:
    void SetUp() override {
        core::build_info_detail::reset_artifact_digest_for_tests();
        directory_ = fs::temp_directory_path() / ("tmbr-build-info-" + std::to_string(::getpid()));
        fs::create_directories(directory_);
    }
    void TearDown() override {
        core::build_info_detail::reset_artifact_digest_for_tests();
        fs::remove_all(directory_);
    }
    fs::path write_file(const std::string& name, const std::string& contents) {
        const fs::path path = directory_ / name;
        std::ofstream(path, std::ios::binary) << contents;
        return path;
    }
    fs::path directory_;
};

TEST_F(ArtifactDigest, HashesWholeBlocksAndCachesTheFirstSuccess) {
    // With 131072 bytes the last read that brings data is a full block, so the end of the file
    // shows only as an empty read, which must add nothing to the hash.
    const std::string contents(65536 * 2, 'x');  // an exact multiple of the block size
    const fs::path path = write_file("exe", contents);
    const auto first = core::build_info_detail::artifact_digest_from(path);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, util::to_hex(util::sha256(contents)));

    // The cell is used from now on: the file is not opened again.
    fs::remove(path);
    const auto second = core::build_info_detail::artifact_digest_from(path);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, *first);
}

// Only a success is cached. The same path is asked for twice, and the second call finds the file
// that the first one missed.
TEST_F(ArtifactDigest, FailureLeavesTheCellEmptySoALaterCallRetries) {
    const fs::path path = directory_ / "missing";
    EXPECT_FALSE(core::build_info_detail::artifact_digest_from(path).has_value());
    write_file("missing", "abc");
    const auto later = core::build_info_detail::artifact_digest_from(path);
    ASSERT_TRUE(later.has_value());
    // The well-known SHA-256 of "abc".
    EXPECT_EQ(*later, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// A start reads the executable on its blocking pool and goes on; whoever asks
// for the digest meanwhile waits for that reading, and never reads another
// file or gets no digest.
TEST_F(ArtifactDigest, ACallDuringAReadingWaitsForItsDigest) {
    // A FIFO lets the test hold a reading halfway: opening it blocks until the other end is
    // opened, and the reader sees no end of file while the writer keeps it open.
    const fs::path fifo = directory_ / "exe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto first = std::async(std::launch::async, [&fifo] { return core::build_info_detail::artifact_digest_from(fifo); });
    // Opening the writing end returns once the reading has opened the file.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    // This path does not exist, so a reading of its own would fail. A digest here can only be the
    // first call's.
    auto second = std::async(std::launch::async,
                             [this] { return core::build_info_detail::artifact_digest_from(directory_ / "missing"); });
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    // The three bytes and the close that follows end the first reading. Both futures are read only
    // afterwards, since get() would otherwise block for good.
    ASSERT_EQ(::write(writer, "abc", 3), 3);
    ::close(writer);
    const std::expected<std::string, std::error_code> read = first.get();
    const std::expected<std::string, std::error_code> waited = second.get();
    ASSERT_TRUE(read.has_value());
    ASSERT_TRUE(waited.has_value()) << waited.error().message();
    EXPECT_EQ(*waited, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(*waited, *read);
}

TEST(BuildInfoRecord, CurrentDescribesThisExecutable) {
    // Drops any digest cached earlier, so that current() has to read the running executable.
    core::build_info_detail::reset_artifact_digest_for_tests();
    const auto info = core::BuildInfo::current();
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->artifact_sha256, *core::sha256_file_hex("/proc/self/exe"));
    // 14 digits of build time, a separator and 40 hex digits of commit make 55, so the commit
    // starts at offset 15.
    EXPECT_EQ(info->build_id.size(), 55u);
    EXPECT_EQ(info->build_id.substr(15), info->commit);
    const auto value = info->to_value();
    // The order of the keys counts as well. The command line's --build-info prints these seven and
    // adds updateSigningKey at the end.
    EXPECT_EQ(value.size(), 7u);
    EXPECT_EQ(value.begin().key(), "buildId");
    EXPECT_EQ(std::prev(value.end()).key(), "protocolRevision");
    EXPECT_STREQ(core::build_profile_log(core::BuildProfile::Release), "Release");
    EXPECT_STREQ(core::build_profile_json(core::BuildProfile::Debug), "debug");
}

}  // namespace
}  // namespace tamber_worker
