// The NFS branch of the origin attempt, against the directory-backed stand-in
// of the NFS origin client serving a real hub tree.
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "nfs/origin.hpp"
#include "support/dir_nfs_origin.hpp"
#include "transfer/plan_fixture.hpp"
#include "transfer/source_plan.hpp"

namespace tamber_worker::transfer {
namespace {

namespace fs = std::filesystem;
using testing::kPlanRevision;
using testing::origin_source;
using testing::PlanBench;
using testing::planned_sha256;

// Installs a stand-in origin client for the test and removes it afterwards.
struct InstalledNfsOrigin {
    // The test holds its own reference to the object it installs, so it can inject failures and
    // read the session counts while the fetch uses it.
    std::shared_ptr<testing::DirNfsOrigin> origin;
    explicit InstalledNfsOrigin(const fs::path& root) : origin(std::make_shared<testing::DirNfsOrigin>(root)) {
        nfs::install_origin_client(origin);
    }
    // Because this runs in a destructor, the client is also uninstalled when a failed ASSERT
    // returns from the test early.
    ~InstalledNfsOrigin() { nfs::install_origin_client(nullptr); }
};

// The address and export only fill in the settings; the bytes come from the directory given to
// InstalledNfsOrigin.
node::SharedOrigin nfs_settings() {
    return node::SharedOrigin{node::SharedOrigin::Nfs{"127.0.0.1", "/export", std::nullopt, std::nullopt,
                                                      std::nullopt, std::nullopt, std::nullopt}};
}

TEST(NfsOriginFetch, SmallAndStripedReadsCloseTheirSessions) {
    PlanBench bench;
    const fs::path origin_root = bench.root() / "nfs-export";
    const fs::path repo = origin_root / "hub" / "models--org--model";
    auto& small = bench.serve("small.bin", 300000, 81);
    // This is 9437184 + 5 = 9437189 bytes, an odd length, so reads in blocks of a power of two
    // must end with a partial one.
    auto& large = bench.serve("large.bin", (9u << 20) + 5, 82);
    fs::create_directories(repo / "blobs");
    fs::create_directories(repo / "snapshots" / kPlanRevision / "sub");
    fs::copy_file(small.content, repo / "snapshots" / kPlanRevision / "sub" / "small.bin");
    fs::copy_file(large.content, repo / "blobs" / "large");
    // A relative link target resolves from the link's own folder: two levels up from
    // snapshots/<revision> is the repository, and from there blobs/large.
    fs::create_symlink("../../blobs/large", repo / "snapshots" / kPlanRevision / "large.bin");
    // Declared after the bench, so it is destroyed first and the client is gone before the bench
    // deletes the directory behind it.
    InstalledNfsOrigin installed(origin_root);

    protocol::ModelSourcePlan plan{{planned_sha256("sub/small.bin", small, {origin_source()}),
                                    planned_sha256("large.bin", large, {origin_source()})}};
    auto request = bench.request(plan);
    // PlanBench::request leaves the origin settings and the origin revision unset, so both have to
    // be added for an origin source.
    request.origin = nfs_settings();
    request.origin_revision = kPlanRevision;
    auto result = bench.execute(std::move(request));
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(*result, "origin");
    EXPECT_EQ(testing::sha256_of_file(bench.snapshot() / "sub" / "small.bin"), small.sha256());
    EXPECT_EQ(testing::sha256_of_file(bench.snapshot() / "large.bin"), large.sha256());
    // One session per file is expected, even for the large one, and none may stay open once the
    // plan has finished.
    EXPECT_EQ(installed.origin->sessions_opened(), 2);
    EXPECT_EQ(installed.origin->sessions_live(), 0);
}

TEST(NfsOriginFetch, EveryFailureIsAnOriginFailureAndTheSessionIsClosed) {
    struct Case {
        const char* name;
        std::function<void(testing::DirNfsOrigin&, const fs::path& repo)> prepare;
        std::string attempt;
    };
    const std::vector<Case> cases = {
        {"read fails", [](testing::DirNfsOrigin& origin, const fs::path&) {
             origin.fail_operation("read_exact", "nfs origin read: I/O error");
         },
         "nfs origin read: I/O error"},
        {"file absent", [](testing::DirNfsOrigin&, const fs::path& repo) {
             // Only the file goes and its snapshot folder stays, which separates this case from
             // the next one, where the whole repository is removed.
             fs::remove(repo / "snapshots" / kPlanRevision / "w.bin");
         },
         "nfs origin: file w.bin not found"},
        {"repository gone", [](testing::DirNfsOrigin&, const fs::path& repo) { fs::remove_all(repo); },
         "nfs origin: repo models--org--model vanished"},
        {"size differs", [](testing::DirNfsOrigin&, const fs::path& repo) {
             // The copy shrinks to 5 bytes while the plan still says 5000, because the plan is
             // built from served.content, which is not touched.
             testing::plan_write_file(repo / "snapshots" / kPlanRevision / "w.bin", "short");
         },
         "origin file size differs from the plan"},
    };
    for (const Case& sample : cases) {
        SCOPED_TRACE(sample.name);
        PlanBench bench;
        const fs::path origin_root = bench.root() / "nfs-export";
        const fs::path repo = origin_root / "hub" / "models--org--model";
        auto& served = bench.serve("w.bin", 5000, 83);
        fs::create_directories(repo / "snapshots" / kPlanRevision);
        fs::copy_file(served.content, repo / "snapshots" / kPlanRevision / "w.bin");
        InstalledNfsOrigin installed(origin_root);
        // The damage must come after the copy and the installation, since it changes one or the
        // other, and before the plan runs.
        sample.prepare(*installed.origin, repo);

        auto request = bench.request({{planned_sha256("w.bin", served, {origin_source()})}});
        request.origin = nfs_settings();
        request.origin_revision = kPlanRevision;
        auto result = bench.execute(std::move(request));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().display(), "all assigned sources failed for w.bin (origin: " + sample.attempt + ")");
        // An NFS failure is always the origin's side.
        EXPECT_EQ(plan_failure_category(result.error()), 9);
        // A count of exactly one also shows that a failed attempt does not open a second session.
        EXPECT_EQ(installed.origin->sessions_opened(), 1);
        EXPECT_EQ(installed.origin->sessions_live(), 0);
    }
}

}  // namespace
}  // namespace tamber_worker::transfer
