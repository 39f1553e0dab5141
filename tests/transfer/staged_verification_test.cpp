// The check of a delivered planned file, against `git hash-object` and
// sha256 of the real bytes.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "support/file_at_path.hpp"
#include "support/range_server.hpp"
#include "transfer/download_fixture.hpp"
#include "transfer/staged_verification.hpp"

namespace tamber_worker::transfer {
namespace {

namespace fs = std::filesystem;

// Owns one scratch directory for the life of the object. The name joins the process id with the
// object's own address, so test processes running at once, or two of these alive in one process,
// do not share a directory. Everything left inside goes away with the destructor.
struct StagedFileDir {
    fs::path root = fs::temp_directory_path() / ("staged-verify-" + std::to_string(::getpid()) + "-" +
                                                 std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    StagedFileDir() { fs::create_directories(root); }
    ~StagedFileDir() { fs::remove_all(root); }
};

// Asks the real git for the expected digest, so the hashing is compared with an independent
// implementation. Returns an empty string if the pipe cannot be opened or git prints nothing, for
// example when it is not installed.
std::string git_blob_of(const fs::path& path) {
    const std::string command = "git hash-object '" + path.string() + "'";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    // Room for the 40 hex digits of a SHA-1, the newline and the terminator.
    char line[128] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    ::pclose(pipe);
    std::string digest = read ? line : "";
    while (!digest.empty() && (digest.back() == '\n' || digest.back() == '\r')) digest.pop_back();
    return digest;
}

std::string upper_hex(std::string text) {
    // The cast to unsigned char matters because toupper is undefined for negative char values.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

protocol::ModelFileIntegrity sha256_of(std::string digest) { return {protocol::ModelFileIntegrity::Sha256{std::move(digest)}}; }
protocol::ModelFileIntegrity git_blob(std::string digest) {
    return {protocol::ModelFileIntegrity::GitBlobSha1{std::move(digest)}};
}

// Records the verification's reports, with the force flag of each finish.
class VerifyRecorder final : public TransferActivity {
public:
    void add_bytes(std::string_view, std::string_view, ProgressUpdate, std::uint64_t) override {}
    void file_finished(std::string_view, bool force) override { finishes.push_back(force); }
    // Runs inside the hashing loop, once per block, so setting the flag here cancels an operation
    // that has already begun.
    void file_hashing(std::string_view) override {
        ++blocks;
        if (cancel_on_first_block) cancelled = true;
    }
    [[nodiscard]] bool operation_cancelled() const override { return cancelled; }
    // The refusal text is what the last test expects back unchanged as the error's display. The
    // admitted lease only wraps a dummy shared int, as no real slot is being counted.
    [[nodiscard]] Admission admit_transfer() override {
        if (refuse) return {Admission::Kind::Refused, {}, "Model transfer cancelled by the operator"};
        return {Admission::Kind::Admitted, TransferLease{std::make_shared<int>(0)}, {}};
    }

    std::vector<bool> finishes;
    int blocks = 0;
    bool cancel_on_first_block = false;
    std::atomic<bool> cancelled{false};
    bool refuse = false;
};

TEST(StagedFileHash, MatchesGitAndSha256OfRealFiles) {
    StagedFileDir dir;
    struct Case {
        const char* name;
        std::uint64_t size;
    };
    // Empty, one short block, several 1 MiB blocks with a partial last one.
    for (const Case& sample : {Case{"empty", 0}, Case{"small", 1000}, Case{"blocks", (3u << 20) + 17}}) {
        // Names the sample in failure output, since all three run through the same assertions.
        SCOPED_TRACE(sample.name);
        const fs::path file = dir.root / sample.name;
        testing::write_test_content(file, sample.size, sample.size + 3);
        const std::string blob = git_blob_of(file);
        // Stops here if git gave no digest, so the checks below never run against an empty
        // expectation.
        ASSERT_EQ(blob.size(), 40u);
        const std::string sha = testing::sha256_of_file(file);

        EXPECT_TRUE(hash_staged_file(file, git_blob(blob), sample.size, sample.name));
        // Upper-case digests must match too: the comparison ignores hex case for both kinds.
        EXPECT_TRUE(hash_staged_file(file, git_blob(upper_hex(blob)), sample.size, sample.name));
        EXPECT_TRUE(hash_staged_file(file, sha256_of(upper_hex(sha)), sample.size, sample.name));

        // The wrong digests have the right length, 40 and 64 hex digits, so it is the comparison
        // that rejects them.
        auto wrong = hash_staged_file(file, git_blob(std::string(40, '0')), sample.size, sample.name);
        ASSERT_FALSE(wrong);
        EXPECT_EQ(wrong.error().kind, FetchError::Kind::Integrity);
        EXPECT_EQ(wrong.error().display(), "git blob sha1 mismatch");
        wrong = hash_staged_file(file, sha256_of(std::string(64, 'a')), sample.size, sample.name);
        ASSERT_FALSE(wrong);
        EXPECT_EQ(wrong.error().display(), "sha256 mismatch");
    }
    // The empty blob's well-known name.
    EXPECT_EQ(git_blob_of(dir.root / "empty"), "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
}

TEST(StagedFileHash, OpenFailureAndCancellation) {
    StagedFileDir dir;
    auto missing = hash_staged_file(dir.root / "absent", sha256_of(std::string(64, '0')), 0, "absent");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, FetchError::Kind::Io);
    EXPECT_EQ(missing.error().display(), "open for hashing: No such file or directory");

    const fs::path file = dir.root / "big";
    testing::write_test_content(file, 3u << 20);
    auto recorder = std::make_shared<VerifyRecorder>();
    recorder->cancel_on_first_block = true;
    const TransferLease lease{std::make_shared<int>(0)};
    // The digest given is the correct one, so cancellation is the only thing that can make this
    // fail.
    auto cancelled = hash_staged_file(file, sha256_of(testing::sha256_of_file(file)), 3u << 20, "big", recorder, &lease);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind, FetchError::Kind::Cancelled);
    // The file holds three 1 MiB blocks, and hashing stops after reporting the first.
    EXPECT_EQ(recorder->blocks, 1);
    // Without a lease the flag is not the hashing's business.
    recorder->blocks = 0;
    // The recorder still says cancelled from the call above, yet all three blocks are hashed
    // because no lease is passed.
    EXPECT_TRUE(hash_staged_file(file, sha256_of(testing::sha256_of_file(file)), 3u << 20, "big", recorder));
    EXPECT_EQ(recorder->blocks, 3);
}

// Runs the whole verification coroutine from a plain test: the io_context drives it, while
// blocking work goes to the two-thread pool through the context.
struct VerifyBench {
    boost::asio::io_context io;
    boost::asio::thread_pool pool{2};
    StagedFileDir dir;
    std::shared_ptr<VerifyRecorder> recorder = std::make_shared<VerifyRecorder>();
    FetchContext context;

    VerifyBench() {
        context.blocking = &pool;
        context.activity = recorder;
    }
    // Joining in the destructor body lets pool work finish before any member, such as the
    // directory or recorder, is destroyed.
    ~VerifyBench() { pool.join(); }

    std::expected<void, FetchError> verify(const protocol::ModelSourcePlanFile& file,
                                           std::optional<std::string> streamed) {
        // The plan's relative path is resolved under the scratch directory. The plan is passed on
        // by reference, which holds because the coroutine is run to its end before this returns.
        return testing::run_to_end(io, verify_staged_file(context, test_support::file_at(dir.root / file.rel_path), file, std::move(streamed)));
    }
};

TEST(StagedFileVerification, SizeDigestAndTheStreamedSha256) {
    VerifyBench bench;
    const fs::path file = bench.dir.root / "w.bin";
    testing::write_test_content(file, 5000);
    const std::string sha = testing::sha256_of_file(file);
    protocol::ModelSourcePlanFile planned{"w.bin", 5000, sha256_of(sha), {}};

    EXPECT_TRUE(bench.verify(planned, std::nullopt));
    // Exactly one finish, not forced, as 5000 bytes is below the forcing threshold.
    EXPECT_EQ(bench.recorder->finishes, std::vector<bool>{false});
    EXPECT_GT(bench.recorder->blocks, 0);

    // A streamed digest is trusted without reading: a file whose bytes differ still passes.
    bench.recorder->blocks = 0;
    // Different content but still 5000 bytes, so the size check passes and only reading the file
    // could reveal the change.
    testing::write_test_content(file, 5000, 99);
    EXPECT_TRUE(bench.verify(planned, upper_hex(sha)));
    EXPECT_EQ(bench.recorder->blocks, 0);
    // The streamed digest is still compared with the planned one, so a wrong one fails.
    auto mismatch = bench.verify(planned, std::string(64, 'b'));
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().display(), "sha256 mismatch");

    // A git blob digest is always computed from the file.
    testing::write_test_content(file, 5000);
    planned.integrity = git_blob(git_blob_of(file));
    // The streamed value here matches nothing; success shows it is ignored for git blobs.
    EXPECT_TRUE(bench.verify(planned, std::string(64, 'b')));
    EXPECT_GT(bench.recorder->blocks, 0);

    // The file still has 5000 bytes and its digest is right, so only the size can be at fault.
    planned.size_bytes = 5001;
    auto wrong_size = bench.verify(planned, std::nullopt);
    ASSERT_FALSE(wrong_size);
    EXPECT_EQ(wrong_size.error().kind, FetchError::Kind::Integrity);
    EXPECT_EQ(wrong_size.error().display(), "file size differs from the plan");

    // An unreadable destination counts as empty.
    planned = {"absent.bin", 0, git_blob("e69de29bb2d1d6434b8b29ae775ad8c2e48c5391"), {}};
    // The planned size of 0 and the empty blob's digest would both fit an empty file, so the size
    // check lets it through and the error comes from opening it.
    auto absent = bench.verify(planned, std::nullopt);
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().kind, FetchError::Kind::Io);
}

TEST(StagedFileVerification, LargeFilesForceARecordAndRefusedAdmissionHashesNothing) {
    VerifyBench bench;
    const fs::path file = bench.dir.root / "large.bin";
    // Exactly the threshold size, which shows that the limit itself already forces the record.
    testing::write_test_content(file, kForcedFinishBytes);
    protocol::ModelSourcePlanFile planned{"large.bin", kForcedFinishBytes, git_blob(git_blob_of(file)), {}};
    EXPECT_TRUE(bench.verify(planned, std::nullopt));
    EXPECT_EQ(bench.recorder->finishes, std::vector<bool>{true});

    bench.recorder->blocks = 0;
    bench.recorder->refuse = true;
    auto refused = bench.verify(planned, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, FetchError::Kind::Admission);
    EXPECT_EQ(refused.error().display(), "Model transfer cancelled by the operator");
    // Admission comes before hashing, so a refusal leaves the reset counter at zero.
    EXPECT_EQ(bench.recorder->blocks, 0);
}

}  // namespace
}  // namespace tamber_worker::transfer
