// A seed into a real NFSv3 server (nfs-ganesha) cut off half way through a
// file and run again keeps what it sent only while the local file it was
// sent from is the very same: a local file rewritten in place or replaced by
// another of the same length, or one whose source was never recorded, is
// sent again from its start, so the origin never holds the old bytes followed
// by the new ones; an unchanged one is continued where it stopped.
#include <gtest/gtest.h>

#include <cstdint>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include <sys/stat.h>

#include "cache/source_tree.hpp"
#include "nfs/nfs_staging_fixture.hpp"
#include "nfs_server_fixture.hpp"
#include "support/hub_tree.hpp"
#include "transfer/seed_staging.hpp"

namespace tamber_worker::seed_resume_tests {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using nfs_server_fixture::random_bytes;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kBlobSize = 4 * kMiB;

enum class Change {
    None,
    // Between the attempts: the same file, other bytes of the same length.
    RewrittenInPlace,
    // Between the attempts: another file of the same length renamed over it.
    ReplacedByAnother,
    // Between the attempts: the record of the sources is gone (a staging an
    // older worker began).
    RecordLost,
    // While the first attempt sends it: rewritten in place.
    RewrittenWhileSent,
};

struct Case {
    const char* name;
    Change change;
    // The first attempt's error.
    const char* stopped_with;
};

// Counts what it lets through and, once half the blob went, calls `halfway`
// (once); the upload stops from then on when `stop` is set.
class HalfwayPacer final : public nfs::NfsPacer {
public:
    asio::awaitable<void> acquire(std::uint64_t bytes) override {
        paced += bytes;
        if (paced >= kBlobSize / 2 && halfway) std::exchange(halfway, nullptr)();
        co_return;
    }
    std::uint64_t own_rate() const override { return 0; }
    bool stopped() const override { return stop; }

    std::uint64_t paced = 0;
    std::function<void()> halfway;
    bool stop = false;
};

class NfsSeedResume : public nfs_server_fixture::NfsLocalTreeTest {
protected:
    NfsSeedResume() : NfsLocalTreeTest("nfs-seed-resume") {}

    // Seeds the local tree `tree` into the folder `dest` of the test's
    // directory, its sources recorded beside `record` (anew with `fresh`).
    nfs::NfsResult<void> seed(const fs::path& tree, const std::string& dest, const fs::path& record, bool fresh,
                              nfs::NfsPacer& pacer) {
        auto sources = transfer::seed_staging::open_nfs_seed_sources(record, fresh);
        if (!sources) return std::unexpected(sources.error().display());
        return on_session([&](nfs::NfsSession& session) -> asio::awaitable<nfs::NfsResult<void>> {
            auto found = co_await session.lookup(session.root(), dest);
            if (!found) co_return std::unexpected(found.error());
            nfs::NfsFileHandle target;
            if (*found) {
                target = (*found)->handle;
            } else {
                auto made = co_await session.mkdir(session.root(), dest);
                if (!made) co_return std::unexpected(made.error());
                target = *made;
            }
            co_return co_await client->seed_tree(session, tree, target, &pacer, sources->get());
        });
    }
};

TEST_F(NfsSeedResume, AKeptFileIsContinuedOnlyFromTheSameLocalFile) {
    const std::string old_bytes = random_bytes(kBlobSize, 1);
    const std::string new_bytes = random_bytes(kBlobSize, 2);
    const Case cases[] = {
        {"unchanged", Change::None, "nfs origin: seed stopped"},
        {"rewritten-in-place", Change::RewrittenInPlace, "nfs origin: seed stopped"},
        {"replaced-by-another", Change::ReplacedByAnother, "nfs origin: seed stopped"},
        {"record-lost", Change::RecordLost, "nfs origin: seed stopped"},
        {"rewritten-while-sent", Change::RewrittenWhileSent, "changed while it was seeded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path tree = local / c.name / "repo";
        const fs::path blob = tree / "blobs" / "big";
        fs::create_directories(blob.parent_path());
        testing::write_text(blob, old_bytes);
        const fs::path record = local / c.name / "seed-staging.json";
        const auto change = [&] {
            if (c.change == Change::RewrittenInPlace || c.change == Change::RewrittenWhileSent) {
                testing::write_text(blob, new_bytes);
            } else if (c.change == Change::ReplacedByAnother) {
                testing::write_text(blob.string() + ".next", new_bytes);
                fs::rename(blob.string() + ".next", blob);
            } else if (c.change == Change::RecordLost) {
                fs::remove(transfer::seed_staging::staging_sources_path(record));
            }
        };

        HalfwayPacer first;
        first.halfway = [&] {
            if (c.change == Change::RewrittenWhileSent) {
                change();
            } else {
                first.stop = true;
            }
        };
        const auto stopped = seed(tree, c.name, record, true, first);
        ASSERT_FALSE(stopped);
        EXPECT_NE(stopped.error().find(c.stopped_with), std::string::npos) << stopped.error();
        const fs::path sent = dir() / c.name / "blobs" / "big";
        const std::uint64_t kept = fs::file_size(sent);
        if (c.change != Change::RewrittenWhileSent) {
            ASSERT_GT(kept, 0U);
            ASSERT_LT(kept, kBlobSize);
            change();
        }

        HalfwayPacer again;
        const auto resumed = seed(tree, c.name, record, false, again);
        ASSERT_TRUE(resumed) << resumed.error();
        const std::string& expected = c.change == Change::None || c.change == Change::RecordLost ? old_bytes : new_bytes;
        EXPECT_TRUE(testing::read_text(sent) == expected) << "the origin's file mixes two sources";
        EXPECT_EQ(again.paced, c.change == Change::None ? kBlobSize - kept : kBlobSize);

        // Complete and proven: a third run sends nothing.
        HalfwayPacer third;
        const auto complete = seed(tree, c.name, record, false, third);
        ASSERT_TRUE(complete) << complete.error();
        EXPECT_EQ(third.paced, 0U);
    }
}

// The node's own seed, stopped half way through a blob by a shutdown and run
// again: the staging folder's kept part is continued, and published whole.
class NodeSeedResume : public cache_wiring_tests::StagingFromRealNfsOrigin {
protected:
    void SetUp() override {
        StagingFromRealNfsOrigin::SetUp();
        if (IsSkipped() || HasFailure()) return;
        // The fixture's node, at a seed rate low enough for the test to stop
        // it half way through the blob.
        auto document = json::parse(testing::read_text(local / "manifest.json"));
        ASSERT_TRUE(document);
        (*document)["peerServe"] = json::Value{{"aggregateMiBps", 8}};
        test_support::write_text_file(local / "manifest.json", json::dump(*document));
    }
    void TearDown() override { cache::stop_walks_for_shutdown(false); }

    router::CommandResult seed(const std::string& repo_id) {
        router::ModuleContext base = *test_support::make_context(runtime, channel.sender, inventory);
        base.manifest_path = local / "manifest.json";
        return runtime.run(transfer::seed_model_to_origin(base, json::Value{{"hfRepo", repo_id}}));
    }
};

TEST_F(NodeSeedResume, AStoppedSeedContinuesTheFileItKept) {
    const std::string dir_name = "models--org--resumed";
    test_support::HubRepo model(primary() / "hub", dir_name);
    const std::string weights = random_bytes(6 * kMiB, 3);
    model.add_linked_file("model.safetensors", weights);
    const std::string blob = "blobs/" + test_support::sha256_hex(weights);
    const fs::path hub = root() / "hub";
    // A second name of the staging's blob, on the export's disk: it shows
    // whether the seed run again extends that very file or makes another.
    const fs::path kept = root() / "kept-blob";

    std::atomic<bool> seeding{true};
    std::thread watcher([&] {
        while (seeding) {
            std::error_code error;
            for (const auto& entry : fs::directory_iterator(hub, error)) {
                if (entry.path().filename().string().find("-seed-") == std::string::npos) continue;
                struct stat status {};
                if (::stat((entry.path() / blob).c_str(), &status) == 0 && status.st_size >= 2 * 1024 * 1024) {
                    fs::create_hard_link(entry.path() / blob, kept, error);
                    cache::stop_walks_for_shutdown(true);
                    return;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const auto stopped = seed("org/resumed");
    seeding = false;
    watcher.join();
    cache::stop_walks_for_shutdown(false);
    ASSERT_FALSE(stopped) << json::dump(*stopped);
    ASSERT_TRUE(fs::exists(kept)) << "the seed was not stopped half way";
    const std::uintmax_t kept_size = fs::file_size(kept);
    ASSERT_LT(kept_size, weights.size());
    const fs::path record = local / ("seed-staging-" + dir_name + ".json");
    EXPECT_NE(testing::read_text(transfer::seed_staging::staging_sources_path(record)).find(blob), std::string::npos);

    const auto seeded = seed("org/resumed");
    ASSERT_TRUE(seeded) << seeded.error().display();
    EXPECT_EQ((*seeded)["seeded"], true) << json::dump(*seeded);
    EXPECT_TRUE(testing::read_text(hub / dir_name / blob) == weights);
    EXPECT_EQ(fs::file_size(kept), weights.size()) << "the kept part was sent again instead of continued";
    EXPECT_FALSE(fs::exists(record));
    EXPECT_FALSE(fs::exists(transfer::seed_staging::staging_sources_path(record)));
}

}  // namespace
}  // namespace tamber_worker::seed_resume_tests
