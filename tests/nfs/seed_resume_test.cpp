// A seed into a real NFSv3 server (nfs-ganesha) cut off half way through a
// file and run again keeps what it sent only while the local file it was
// sent from is the very same: a local file rewritten in place or replaced by
// another of the same length, or one whose source was never recorded, is
// sent again from its start, so the origin never holds the old bytes followed
// by the new ones; an unchanged one is continued where it stopped.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "nfs_server_fixture.hpp"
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

}  // namespace
}  // namespace tamber_worker::seed_resume_tests
