/*
 * Tests the verification of a model's files against its manifest, from the hashing of one file to
 * the asynchronous call that finds the snapshot and reports progress. A job checks the manifest
 * itself first, then accepts a current marker unless forced, then hashes the files, side by side
 * if it has helpers, and leaves a marker when all match. The tests damage files on disk and
 * compare the error text. Cancellation reaches a job through the lease it was given by a shared
 * stage, which also counts the transfers still active.
 */
#include "transfer/weights_verification.hpp"

#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "support/config_fixtures.hpp"
#include "support/hub_tree.hpp"
#include "support/session_harness.hpp"

namespace tamber_worker {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using test_support::write_text_file;
using cache::WeightsError;
using protocol::WeightsManifest;

// A wrong total and a wrong root hash are both reported with this text.
const std::string kInconsistent =
    "the weights manifest is inconsistent (root hash mismatch) — re-import the model through Models -> Import";

// Replaces a file's content without changing its size or modification time.
void rewrite_in_place(const fs::path& path, std::string_view content) {
    // Both times have to be read before the write, which changes them.
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    // Resolving the link first makes the write land on the file the snapshot entry points to,
    // leaving the link in place.
    write_text_file(fs::canonical(path), content);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class VerificationTest : public ::testing::Test {
protected:
    TempDir root;
    test_support::HubRepo repo{root / "hub", "models--org--name"};
    // Declared last and therefore destroyed first: the pool joins its threads before the directory
    // they may read from is removed.
    boost::asio::thread_pool helpers{4};

    // Tests change the returned job where they need to; lease, tracker and known digests stay at
    // their defaults unless a test sets them.
    transfer::WeightsVerificationJob job(const protocol::WeightsManifest& manifest, bool force = false) {
        transfer::WeightsVerificationJob job;
        job.marker_dir = repo.dir();
        job.files_dir = repo.snapshot();
        job.manifest = manifest;
        job.node_id = "node-1";
        job.force = force;
        job.expected_bytes = manifest.total_size;
        job.helpers = &helpers;
        job.parallel_files = 4;
        return job;
    }
    // Success becomes the text "ok", so one comparison covers both outcomes and a failed test
    // prints the actual error.
    std::string failure(const transfer::WeightsVerificationJob& job) {
        const auto result = transfer::run_weights_verification(job);
        return result ? "ok" : result.error().display();
    }
};

TEST_F(VerificationTest, HashesEveryFileThenTrustsTheMarkerUntilForced) {
    // The tree mixes linked files of several blocks, a size that is no round number, a plain file
    // and an empty one.
    repo.add_linked_file("model-00001-of-00002.safetensors", std::string(3 << 20, 'a'));
    repo.add_linked_file("model-00002-of-00002.safetensors", std::string((1 << 20) + 7, 'b'));
    repo.add_plain_file("config.json", "{}");
    repo.add_plain_file("empty.txt", "");
    const protocol::WeightsManifest manifest = test_support::manifest_of(repo.files());

    EXPECT_EQ(failure(job(manifest)), "ok");
    EXPECT_TRUE(cache::verification_marker_is_current(repo.dir(), repo.snapshot(), manifest));

    // Same size and time, other content: the marker vouches, forcing finds it.
    rewrite_in_place(repo.snapshot() / "config.json", "[]");
    EXPECT_EQ(failure(job(manifest)), "ok");
    // Only a forced run reads the file again, and so only it can notice that "{}" became "[]".
    EXPECT_EQ(failure(job(manifest, true)), "file \"config.json\" content does not match its sha256");
}

// Files hashed side by side report into one tracker: every byte once.
TEST_F(VerificationTest, ParallelHashingCountsEveryByteOnce) {
    // The files hold 300000 to 2700000 bytes, together 45 times 300000, or 13500000. Different
    // sizes keep them from all ending at the same time.
    for (int i = 0; i < 9; ++i) repo.add_plain_file("f" + std::to_string(i), std::string((i + 1) * 300000, 'x'));
    const protocol::WeightsManifest manifest = test_support::manifest_of(repo.files());
    auto counted = job(manifest, true);
    counted.tracker.emplace(router::OutboundSender{}, "node-1", "op", "model", "org/name");
    ASSERT_EQ(failure(counted), "ok");
    // The job is passed by reference, so the tally can be read from the test's own object
    // afterwards.
    EXPECT_EQ(counted.tracker->total_bytes(), manifest.total_size);
}

TEST_F(VerificationTest, TheFirstBadFileInManifestOrderIsReported) {
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 12; ++i) {
        // File i holds (i + 1) * 100000 bytes of its own letter: f3 has 400000 and f10 has
        // 1100000. The replacements below use these lengths so that only the digest is wrong.
        files.emplace_back("f" + std::to_string(i), std::string((i + 1) * 100000, static_cast<char>('a' + i)));
        repo.add_plain_file(files.back().first, files.back().second);
    }
    const protocol::WeightsManifest manifest = test_support::manifest_of(files);
    struct Case {
        std::string label;
        std::function<void()> spoil;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"digest early, missing late",
         [&] {
             rewrite_in_place(repo.snapshot() / "f3", std::string(400000, 'z'));
             // A missing file can be noticed without reading anything, so f9 may well be found
             // before f3 is hashed. The answer must still be f3, the earlier one in the manifest.
             fs::remove(repo.snapshot() / "f9");
         },
         "file \"f3\" content does not match its sha256"},
        {"missing early, digest late",
         [&] {
             fs::remove(repo.snapshot() / "f2");
             rewrite_in_place(repo.snapshot() / "f10", std::string(1100000, 'z'));
         },
         "missing file \"f2\""},
        {"size differs", [&] { write_text_file(repo.snapshot() / "f5", "short"); },
         "file \"f5\" has 5 bytes, the manifest declares 600000"},
        {"a directory instead of a file",
         [&] {
             fs::remove(repo.snapshot() / "f0");
             // Something exists at the path, but it is not a regular file, and that counts as
             // missing.
             fs::create_directory(repo.snapshot() / "f0");
         },
         "missing file \"f0\""},
        {"dangling link",
         [&] {
             fs::remove(repo.snapshot() / "f11");
             fs::create_symlink("nowhere", repo.snapshot() / "f11");
         },
         "missing file \"f11\""},
    };
    for (const Case& c : cases) {
        for (const auto& [path, content] : files) {
            // The case before may have left a directory or a dangling link under this name;
            // remove_all clears either, and does not follow the link.
            fs::remove_all(repo.snapshot() / path);
            repo.add_plain_file(path, content);
        }
        // The restored tree has to pass first, so that the error below comes from this case's
        // damage. Forcing keeps the marker of an earlier run from answering.
        ASSERT_EQ(failure(job(manifest, true)), "ok") << c.label;
        c.spoil();
        EXPECT_EQ(failure(job(manifest, true)), c.expected) << c.label;
        // One file at a time gives the same answer.
        auto sequential = job(manifest, true);
        // Without a pool the files are hashed one after the other, so both ways of working must
        // agree on which failure to report.
        sequential.helpers = nullptr;
        EXPECT_EQ(failure(sequential), c.expected) << c.label;
    }
}

// A digest the staging computed while writing a file stands in for reading it
// again only while the file is the one it was computed from. The file on disk
// holds other bytes than the manifest names, so a read always finds it out.
TEST_F(VerificationTest, AStagingsDigestStandsInOnlyForTheFileItWasTakenFrom) {
    const std::string good(300000, 'g');
    // The manifest is made from the letter g, while the cases that expect a shortcut put b on
    // disk. There "ok" can only mean that the recorded digest was used and the file not read.
    const protocol::WeightsManifest manifest = test_support::manifest_of({{"w.bin", good}});
    const std::string& digest = manifest.files[0].sha256;
    // Digests are hex text, so one recorded in capitals must still match the manifest's lower-case
    // form.
    std::string upper = digest;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const fs::path path = repo.snapshot() / "w.bin";
    const std::string mismatch = "file \"w.bin\" content does not match its sha256";
    struct Case {
        std::string label;
        std::string on_disk;
        transfer::DigestAlgorithm algorithm;
        std::string recorded;
        // What happens to the file after its digest was recorded.
        std::function<void()> after;
        std::string expected;
    };
    const auto nothing = [] {};
    const std::vector<Case> cases = {
        {"unchanged: not read", std::string(300000, 'b'), transfer::DigestAlgorithm::Sha256, digest, nothing, "ok"},
        {"upper-case digest recorded", std::string(300000, 'b'), transfer::DigestAlgorithm::Sha256,
         upper, nothing, "ok"},
        {"written to later", std::string(300000, 'b'), transfer::DigestAlgorithm::Sha256, digest,
         [&] {
             write_text_file(path, std::string(300000, 'c'));
             // The time is moved on by a full second, so the change shows even where the file
             // system keeps coarse times.
             fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(1));
         },
         mismatch},
        {"replaced by another file of the same size and time", std::string(300000, 'b'),
         transfer::DigestAlgorithm::Sha256, digest,
         [&] {
             // The other file gets the old time and has the same size, and the rename puts it in
             // place of the first. Size and modification time alone would not reveal the swap, so
             // the stamp has to tell the files apart by more.
             const auto time = fs::last_write_time(path);
             write_text_file(repo.snapshot() / "other", std::string(300000, 'c'));
             fs::last_write_time(repo.snapshot() / "other", time);
             fs::rename(repo.snapshot() / "other", path);
         },
         mismatch},
        {"a digest of another algorithm", std::string(300000, 'b'), transfer::DigestAlgorithm::GitBlobSha1, digest,
         nothing, mismatch},
        {"a wrong digest for a right file is read and passes", good, transfer::DigestAlgorithm::Sha256,
         std::string(64, 'e'), nothing, "ok"},
    };
    for (const Case& c : cases) {
        fs::remove_all(path);
        // A marker left by the previous case would spoil the check at the end of the loop, which
        // asks whether this run wrote one.
        cache::remove_verification_marker(repo.dir());
        write_text_file(path, c.on_disk);
        transfer::VerifiedContents known;
        // The stamp is taken before the file is tampered with, as a staging would take it right
        // after writing.
        const auto stamp = transfer::content_stamp(path);
        ASSERT_TRUE(stamp) << c.label;
        known.record("w.bin", c.algorithm, c.recorded, *stamp);
        c.after();
        auto forced = job(manifest, true);
        // The job only borrows the record, which must live until the run is over.
        forced.known = &known;
        EXPECT_EQ(failure(forced), c.expected) << c.label;
        // Whichever way it passed, the marker vouches for the file as it is.
        EXPECT_EQ(cache::verification_marker_is_current(repo.dir(), repo.snapshot(), manifest), c.expected == "ok")
            << c.label;
    }
}

TEST_F(VerificationTest, ManifestChecksComeBeforeAnyFileAndAnyMarker) {
    repo.add_plain_file("a", "1");
    protocol::WeightsManifest manifest = test_support::manifest_of(repo.files());
    // This run leaves a valid marker behind. The refusals that follow therefore show that the
    // manifest is checked before a marker is accepted.
    ASSERT_EQ(failure(job(manifest)), "ok");

    protocol::WeightsManifest wrong_total = manifest;
    // The only file has one byte, so a total of 2 cannot add up.
    wrong_total.total_size = 2;
    EXPECT_EQ(failure(job(wrong_total)), kInconsistent);
    protocol::WeightsManifest wrong_root = manifest;
    wrong_root.root_sha256 = std::string(64, '0');
    EXPECT_EQ(failure(job(wrong_root)), kInconsistent);

    // Total and root hash are right for this manifest, which leaves the path as the one thing to
    // refuse. No such file is created, and the error is about the path and not a missing file.
    protocol::WeightsManifest escaping = test_support::manifest_of({{"../x", "1"}});
    EXPECT_EQ(failure(job(escaping)), "invalid weights manifest file path: expected a canonical relative path");

    // An empty manifest with the root hash of nothing verifies trivially.
    EXPECT_EQ(failure(job(test_support::manifest_of({}))), "ok");
}

TEST_F(VerificationTest, CancellationEndsHashingWithinABlock) {
    const fs::path big = repo.snapshot() / "big.bin";
    write_text_file(big, "");
    ASSERT_EQ(::truncate(big.c_str(), 2ll << 30), 0);  // sparse: reads are cheap but many
    protocol::WeightsManifest manifest;
    manifest.version = 1;
    manifest.files = {{"big.bin", std::string(64, '0'), 2ull << 30}};
    manifest.total_size = 2ull << 30;
    // The root hash has to fit, or the job would end at the manifest check and never start
    // hashing.
    manifest.root_sha256 = protocol::manifest_root_sha256(manifest.files);

    auto stage = std::make_shared<transfer::StageAdmission>();
    // The lease counts as one active transfer until it is destroyed. The job holds just a pointer
    // to it, so it has to outlive the thread.
    auto lease = transfer::admit_transfer(stage);
    ASSERT_TRUE(lease);
    EXPECT_EQ(stage->active_transfers(), 1u);
    auto running = job(manifest, true);
    running.lease = &*lease;
    std::atomic<bool> done{false};
    std::string result;
    std::thread hashing([&] {
        // The result is written by this thread and read by the test only after join, so the plain
        // string needs no lock.
        result = failure(running);
        done = true;
    });
    // This gives the thread time to get past the manifest checks and into the file. The check that
    // follows makes sure there is still hashing left to cancel.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_FALSE(done) << "hashing 2 GiB ended before the cancellation";
    stage->cancel();
    hashing.join();
    EXPECT_EQ(result, "Model transfer cancelled by the operator");
    // A run that was broken off has not seen all the bytes, so it must not leave a marker.
    EXPECT_FALSE(fs::exists(cache::verification_marker_path(repo.dir())));

    // Once cancelled, no new transfer is admitted; the lease goes exactly once.
    const auto refused = transfer::admit_transfer(stage);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Model transfer cancelled by the operator");
    { auto released = std::move(*lease); }
    EXPECT_EQ(stage->active_transfers(), 0u);
}

TEST(Sha256File, CallbackSeesEveryBlockAndEndsOnError) {
    TempDir dir;
    write_text_file(dir / "empty", "");
    std::vector<std::uint64_t> calls;
    const transfer::HashBlockCallback record = [&](std::uint64_t n) -> std::expected<void, cache::WeightsError> {
        calls.push_back(n);
        return {};
    };
    EXPECT_EQ(transfer::sha256_file(dir / "empty", record).value(), test_support::sha256_hex(""));
    // An empty file still brings two calls with 0, so a cancellation can be noticed even when
    // there is nothing to count.
    EXPECT_EQ(calls, (std::vector<std::uint64_t>{0, 0}));

    calls.clear();
    // One full block and 10 bytes more, so the second read comes back short.
    const std::string content(transfer::kHashBlockBytes + 10, 'q');
    write_text_file(dir / "two-blocks", content);
    EXPECT_EQ(transfer::sha256_file(dir / "two-blocks", record).value(), test_support::sha256_hex(content));
    // This reads as a 0 at the start, then a 0 before each read and the number of bytes after it:
    // 0 and a full block, 0 and 10, and a last 0 before the read that finds the end. Adding up the
    // calls gives the file size.
    EXPECT_EQ(calls, (std::vector<std::uint64_t>{0, 0, transfer::kHashBlockBytes, 0, 10, 0}));

    int blocks = 0;
    const transfer::HashBlockCallback stop_after_first = [&](std::uint64_t n) -> std::expected<void, cache::WeightsError> {
        // Calls with 0 are let through, so the error is returned after the first block has been
        // read. It must come back from sha256_file as it is.
        if (n > 0 && ++blocks == 1) return std::unexpected(cache::WeightsError{cache::WeightsError::Kind::Cancelled, {}, {}});
        return {};
    };
    EXPECT_EQ(transfer::sha256_file(dir / "two-blocks", stop_after_first).error().kind, cache::WeightsError::Kind::Cancelled);

    const auto missing = transfer::sha256_file(dir / "missing", record);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "open " + (dir / "missing").string() + ": No such file or directory");
}

// The asynchronous entry point, with the real outbound queue.
class VerifyModelTest : public ::testing::Test {
protected:
    TempDir root;
    test_support::RunningRuntime runtime;
    // The queue uses the runtime's executor, so the runtime is declared before it; the context in
    // turn needs the queue's sender.
    router::OutboundChannel channel = router::make_outbound_queue(runtime.executor());
    std::shared_ptr<const router::ModuleContext> context = test_support::make_context(runtime, channel.sender);

    std::expected<void, cache::WeightsError> verify(transfer::ModelWeights model, const fs::path& repo_dir,
                                             std::optional<std::string> operation_id,
                                             std::shared_ptr<transfer::StageAdmission> stage = nullptr,
                                             bool force = false) {
        // The call is a task for the runtime; run waits for it and returns its result, which lets
        // the tests read like ordinary code.
        return runtime.run(transfer::verify_model_weights(*context, std::move(model), repo_dir, std::move(operation_id),
                                                          std::move(stage), force));
    }
    // This empties the queue, so each call returns only the messages sent since the one before.
    std::vector<protocol::WsMessage> sent() {
        std::vector<protocol::WsMessage> messages;
        while (auto message = channel.receiver.try_receive()) messages.push_back(std::move(*message));
        return messages;
    }
};

TEST_F(VerifyModelTest, ModelsWithoutAManifest) {
    // The directory does not exist, so success shows that a public model without a manifest is
    // passed without looking at the disk. Nothing is reported either.
    EXPECT_TRUE(verify({"org/public", std::nullopt}, root / "nowhere", std::string("op-1")));
    EXPECT_TRUE(sent().empty());
    // The same call under the tmbr/ prefix is refused: for private models a missing manifest is an
    // error and not a reason to skip the check.
    const auto refused = verify({"tmbr/private", std::nullopt}, root / "nowhere", std::string("op-1"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "Private model \"tmbr/private\" is missing its controller manifest; refusing to use unverified private weights");
}

TEST_F(VerifyModelTest, VerifiesTheResolvedSnapshotAndReportsProgress) {
    test_support::HubRepo repo(root / "hub", "models--org--name");
    repo.add_linked_file("w.bin", std::string(1000, 'w'));
    const protocol::WeightsManifest manifest = test_support::manifest_of(repo.files());

    ASSERT_TRUE(verify({"org/name", manifest}, repo.dir(), std::string("op-7")));
    auto messages = sent();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0].type, "worker:activity");
    EXPECT_EQ(messages[0].payload["operationId"], "op-7");
    EXPECT_EQ(messages[0].payload["activity"]["detail"], "verifying weights");
    EXPECT_EQ(messages[0].payload["activity"]["name"], "org/name");
    // The files were read from the snapshot, but the marker belongs to the repository directory
    // and is found beside it.
    EXPECT_TRUE(fs::exists(cache::verification_marker_path(repo.dir())));

    // Without an operation: one staging report, no operation id.
    ASSERT_TRUE(verify({"org/name", manifest}, repo.dir(), std::nullopt));
    messages = sent();
    // The marker from the first run is still current, and this run sends its one report and
    // nothing more.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_FALSE(messages[0].payload.contains("operationId"));
    EXPECT_EQ(messages[0].payload["activity"]["kind"], "model");

    // Without a resolvable ref the repository directory itself is checked.
    fs::remove_all(repo.dir() / "refs");
    const auto result = verify({"org/name", manifest}, repo.dir(), std::nullopt, nullptr, true);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "missing file \"w.bin\"");
}

TEST_F(VerifyModelTest, CancelledOperationRefusesAtAdmission) {
    test_support::HubRepo repo(root / "hub", "models--org--name");
    repo.add_plain_file("w.bin", "w");
    auto stage = std::make_shared<transfer::StageAdmission>();
    // The stage is cancelled before the call, so the job is turned away before it reads a file.
    stage->cancel();
    const auto result = verify({"org/name", test_support::manifest_of(repo.files())}, repo.dir(), std::nullopt, stage);
    ASSERT_FALSE(result);
    // The kind is Refused and not Cancelled, which is kept for a run broken off while hashing. The
    // text shown is the same for both.
    EXPECT_EQ(result.error().kind, cache::WeightsError::Kind::Refused);
    EXPECT_EQ(result.error().display(), "Model transfer cancelled by the operator");
    // A refused transfer must not be counted, or whoever waits for the stage to become idle would
    // wait for a job that never ran.
    EXPECT_EQ(stage->active_transfers(), 0u);
}

TEST_F(VerifyModelTest, LeaseIsReleasedWhenTheJobEnds) {
    test_support::HubRepo repo(root / "hub", "models--org--name");
    repo.add_plain_file("w.bin", "w");
    auto stage = std::make_shared<transfer::StageAdmission>();
    ASSERT_TRUE(verify({"org/name", test_support::manifest_of(repo.files())}, repo.dir(), std::nullopt, stage));
    EXPECT_EQ(stage->active_transfers(), 0u);
    // With no lease left, the wait has to finish at once; one that was still held would keep the
    // test from ending.
    runtime.run(stage->wait_until_idle());
}

}  // namespace
}  // namespace tamber_worker
