// Seeding into a mounted origin whose hub another user (uid 65534) may
// write, and into one whose file system refuses the rename flags: the answer
// is what lies under the origin's name, judged by the bytes the node
// verified, and no copy there is lost.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "cache/other_user.hpp"
#include "cache/source_tree.hpp"
#include "cache/weights_manifest.hpp"
#include "support/config_fixtures.hpp"
#include "support/file_helpers.hpp"
#include "support/hub_tree.hpp"
#include "support/no_rename_flags.hpp"
#include "support/session_harness.hpp"
#include "transfer/seed_origin.hpp"
#include "transfer/seed_staging.hpp"
#include "util/hashing.hpp"

namespace tamber_worker {
namespace {

namespace fs = std::filesystem;
using foreign_staging::kOtherUser;
using test_support::HubRepo;

const std::string kRepo = "org/name";
const std::string kDir = "models--org--name";
const std::string kOtherRevision = "fedcba9876543210fedcba9876543210fedcba98";

struct stat status_of(const fs::path& path) {
    struct stat status {};
    (void)::lstat(path.c_str(), &status);
    return status;
}

class SeedNamesTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root / "primary");
        fs::create_directories(hub());
        // A shared origin others write: a sticky hub, reached by the other user.
        for (const fs::path& above : {root.path(), root / "origin"}) {
            fs::permissions(above, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        }
        fs::permissions(hub(), fs::perms::all | fs::perms::sticky_bit);
        const json::Value document{
            {"image", "tamber/worker:test"},
            {"dataRoot", root.path().string()},
            {"cacheDisks", json::Value::array({json::Value{{"hostPath", (root / "primary").string()}}})},
            {"sharedOrigin", json::Value{{"kind", "path"}, {"hostPath", (root / "origin").string()}}},
        };
        test_support::write_text_file(root / "manifest.json", json::dump(document));
        router::ModuleContext base = *test_support::make_context(runtime, channel.sender);
        base.manifest_path = root / "manifest.json";
        context = std::make_shared<const router::ModuleContext>(std::move(base));
        local.emplace(root / "primary" / "hub", kDir);
        local->add_linked_file("config.json", "{\"a\":1}");
        local->add_linked_file("weights/model.safetensors", std::string(300000, 'w'));
    }

    [[nodiscard]] fs::path hub() const { return root / "origin" / "hub"; }
    [[nodiscard]] fs::path published() const { return hub() / kDir; }
    [[nodiscard]] fs::path marker() const { return hub() / (kDir + ".tmbr.lock"); }

    // A copy of the local repository as `name` in the origin's hub, at
    // `revision`, every file of the local length; its bytes all `fill`, or
    // the local ones. Another user's when `theirs`.
    fs::path plant(const std::string& name, std::optional<char> fill, bool theirs,
                   const std::string& revision = std::string(test_support::kRevisionA)) const {
        HubRepo copy(hub(), name, revision);
        for (const auto& [path, content] : local->files()) {
            copy.add_linked_file(path, fill ? std::string(content.size(), *fill) : content);
        }
        if (theirs) foreign_staging::give_to(copy.dir(), kOtherUser);
        return copy.dir();
    }

    // The request the command makes of the mounted seed.
    [[nodiscard]] transfer::MountedSeed request() const {
        return {.source = local->dir(),
                .destination = published(),
                .revision = local->revision(),
                .marker = R"({"source":"seed"})",
                .record = root / ("seed-staging-" + kDir + ".json"),
                .digests = {}};
    }

    router::CommandResult seed(std::optional<transfer::SeedServices> services = std::nullopt) {
        return runtime.run(transfer::seed_model_to_origin(*context, json::Value{{"hfRepo", kRepo}},
                                                         services ? *services : transfer::default_seed_services()));
    }

    // Every file of the published copy holds the local bytes.
    [[nodiscard]] bool holds_local_bytes(const fs::path& repo) const {
        for (const auto& [path, content] : local->files()) {
            if (testing::read_text(repo / "snapshots" / local->revision() / path) != content) return false;
        }
        return true;
    }
    [[nodiscard]] bool holds_fill(const fs::path& repo, char fill) const {
        for (const auto& [path, content] : local->files()) {
            if (testing::read_text(repo / "snapshots" / local->revision() / path) != std::string(content.size(), fill)) return false;
        }
        return true;
    }

    void clear_hub() const {
        for (const auto& entry : fs::directory_iterator(hub())) fs::remove_all(entry.path());
    }

    testing::TempDir root;
    test_support::RunningRuntime runtime;
    router::OutboundChannel channel = router::make_outbound_queue(runtime.executor());
    std::shared_ptr<const router::ModuleContext> context;
    std::optional<HubRepo> local;
};

// What lies under the name before the seed decides the answer, with and
// without the node's verified digests (its verification marker): the same
// bytes are already present (marked only when the copy is the worker's),
// another user's copy of the same lengths is refused by name and never
// marked, a copy of the worker's own that differs is replaced.
TEST_F(SeedNamesTest, WhatLiesUnderTheNameDecidesTheAnswer) {
    enum class Answer { Seeded, Present, Refused };
    const struct {
        std::string what;
        std::function<void()> lay_out;
        Answer answer;
        bool marked;
    } cases[] = {
        {"nothing", [] {}, Answer::Seeded, true},
        {"another user's copy of the same lengths", [&] { plant(kDir, 'F', true); }, Answer::Refused, false},
        {"another user's copy of the same bytes", [&] { plant(kDir, std::nullopt, true); }, Answer::Present, false},
        {"the worker's own copy of the same bytes, unmarked", [&] { plant(kDir, std::nullopt, false); },
         Answer::Present, true},
        {"the worker's own copy of the same lengths", [&] { plant(kDir, 'F', false); }, Answer::Seeded, true},
        {"another user's copy of another revision", [&] { plant(kDir, 'F', true, kOtherRevision); }, Answer::Refused,
         false},
        {"another user's file",
         [&] {
             test_support::write_text_file(published(), "x");
             foreign_staging::give_to(published(), kOtherUser);
         },
         Answer::Refused, false},
    };
    for (const bool verified : {false, true}) {
        if (verified) {
            protocol::WeightsManifest manifest;
            manifest.version = 1;
            for (const auto& [path, content] : local->files()) {
                manifest.files.push_back({path, util::to_hex(util::sha256(content)), content.size()});
            }
            const auto written = cache::write_verification_marker(local->dir(), local->snapshot(), manifest, "node");
            ASSERT_TRUE(written) << written.error().display();
        }
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{}{}", c.what, verified ? ", verified digests" : ""));
            clear_hub();
            c.lay_out();
            const bool foreign_before = fs::exists(fs::symlink_status(published())) &&
                                        status_of(published()).st_uid == kOtherUser;
            const auto before = status_of(published());
            const auto outcome = seed();
            switch (c.answer) {
                case Answer::Seeded:
                    ASSERT_TRUE(outcome) << outcome.error().display();
                    EXPECT_EQ((*outcome)["seeded"], true);
                    EXPECT_TRUE(holds_local_bytes(published()));
                    EXPECT_EQ(status_of(published()).st_uid, ::geteuid());
                    break;
                case Answer::Present:
                    ASSERT_TRUE(outcome) << outcome.error().display();
                    EXPECT_EQ((*outcome)["seeded"], false);
                    EXPECT_EQ(status_of(published()).st_ino, before.st_ino) << "the copy there is kept";
                    break;
                case Answer::Refused:
                    ASSERT_FALSE(outcome) << json::dump(*outcome);
                    if (c.what.find("revision") != std::string::npos) {
                        EXPECT_NE(outcome.error().display().find(kOtherRevision), std::string::npos)
                            << outcome.error().display();
                    } else {
                        EXPECT_NE(outcome.error().display().find("uid 65534"), std::string::npos)
                            << outcome.error().display();
                    }
                    EXPECT_EQ(status_of(published()).st_ino, before.st_ino) << "their entry stays as it was";
                    break;
            }
            EXPECT_EQ(fs::exists(marker()), c.marked);
            if (foreign_before && c.answer != Answer::Seeded) {
                EXPECT_EQ(status_of(published()).st_uid, kOtherUser);
            }
        }
    }
}

// The name taken while the seed copies (after every check before it): by
// another user's repository of the same file lengths, the seed is refused
// by name and marks nothing; by one of the very bytes, it is already present
// and still not marked, the worker's staging gone.
TEST_F(SeedNamesTest, ANameTakenDuringTheCopyIsNeverCalledSeeded) {
    for (const std::optional<char> fill : {std::optional<char>('F'), std::optional<char>()}) {
        SCOPED_TRACE(fill ? "other bytes" : "the same bytes");
        clear_hub();
        bool planted = false;
        transfer::SeedServices services = transfer::default_seed_services();
        services.copy_to_mounted_origin = [&](transfer::MountedSeed seed_request, util::BandwidthLimiter&,
                                              boost::asio::thread_pool&)
            -> boost::asio::awaitable<std::expected<transfer::SeedOutcome, cache::CopyError>> {
            cache::SharedCopyOptions options;
            options.progress = [&](cache::ProgressUpdate, std::uint64_t) {
                if (!std::exchange(planted, true)) plant(kDir, fill, true);
            };
            co_return transfer::seed_staging::seed_into_mounted_origin(seed_request, options);
        };
        const auto outcome = seed(services);
        ASSERT_TRUE(planted) << "the copy reported no progress";
        if (fill) {
            ASSERT_FALSE(outcome) << json::dump(*outcome);
            EXPECT_NE(outcome.error().display().find("uid 65534"), std::string::npos) << outcome.error().display();
            EXPECT_NE(outcome.error().display().find(published().string()), std::string::npos);
            EXPECT_TRUE(holds_fill(published(), 'F'));
        } else {
            ASSERT_TRUE(outcome) << outcome.error().display();
            EXPECT_EQ((*outcome)["seeded"], false);
            for (const auto& entry : fs::directory_iterator(hub())) {
                EXPECT_EQ(entry.path().filename().string().find(".staging-tmp"), std::string::npos) << entry.path();
            }
        }
        EXPECT_EQ(status_of(published()).st_uid, kOtherUser);
        EXPECT_FALSE(fs::exists(marker())) << "no marker beside their folder";
    }
}

// The seed reads the local copy through descriptors from the repository
// folder: a link at snapshots/<rev> to a host folder is no snapshot (the
// host folder is never listed or published), a folder another user owns is
// refused, and a shutdown ends the walk.
TEST_F(SeedNamesTest, TheLocalListingFollowsNoLinkAndEndsAtShutdown) {
    const auto listed = transfer::local_snapshot_listing(local->dir());
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->files.size(), 2u);

    const fs::path host = root / "host-folder";
    fs::create_directories(host / "weights");
    test_support::write_text_file(host / "config.json", "{\"a\":1}");
    test_support::write_text_file(host / "weights" / "model.safetensors", std::string(300000, 'h'));
    const fs::path snapshot = local->snapshot();
    fs::rename(snapshot, root / "moved-snapshot");
    fs::create_directory_symlink(host, snapshot);
    EXPECT_FALSE(transfer::local_snapshot_listing(local->dir())) << "the link was followed";
    const auto refused = seed();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "This node does not hold a complete copy of \"org/name\".");
    EXPECT_FALSE(fs::exists(published()));
    fs::remove(snapshot);
    fs::rename(root / "moved-snapshot", snapshot);

    ASSERT_EQ(::chown(local->dir().c_str(), kOtherUser, kOtherUser), 0);
    const auto theirs = transfer::read_local_repository(local->dir());
    ASSERT_FALSE(theirs);
    EXPECT_NE(theirs.error().display().find("is not the worker's own (owned by uid 65534"), std::string::npos)
        << theirs.error().display();
    ASSERT_EQ(::chown(local->dir().c_str(), 0, 0), 0);

    cache::stop_walks_for_shutdown(true);
    const auto stopped = transfer::read_local_repository(local->dir());
    cache::stop_walks_for_shutdown(false);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, cache::CopyError::Kind::Cancelled);
}

// The seed's listing of a mounted origin (before the seed, and to confirm
// it) opens the origin's root from `/`: reached through a folder of another
// user's, who may swap the name for a link to any folder at any moment, it
// reads nothing; reached through root's own folders, it reads the copy.
TEST_F(SeedNamesTest, TheOriginListingNeverFollowsAPathAnotherUserMayChange) {
    plant(kDir, std::nullopt, false);
    const fs::path theirs = root / "theirs";
    fs::create_directories(theirs);
    fs::create_directory_symlink(root / "origin", theirs / "origin");
    ASSERT_EQ(::lchown((theirs / "origin").c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(::chown(theirs.c_str(), kOtherUser, kOtherUser), 0);
    const transfer::SeedServices services = transfer::default_seed_services();
    struct Case {
        fs::path origin;
        bool read;
    };
    for (const Case& c : {Case{root / "origin", true}, Case{theirs / "origin", false}}) {
        const node::SharedOrigin origin{node::SharedOrigin::Path{c.origin.string()}};
        const auto listed = runtime.run(services.list_origin_snapshot(origin, kRepo));
        ASSERT_TRUE(listed) << c.origin << ": " << listed.error();
        EXPECT_EQ(listed->has_value(), c.read) << c.origin;
        if (c.read) EXPECT_EQ((*listed)->files.size(), 2u) << c.origin;
    }
}

// On a file system that refuses the rename flags (the filter answers EINVAL
// as NFS mounts and FUSE do): an old copy of the worker's own is replaced;
// one a seed moved aside and could not put back is put back by the next
// seed; and while another user takes the freed name again and again, the
// old copy is never lost: a seed that fails leaves it under its name or
// where its error says it waits.
TEST_F(SeedNamesTest, WithoutRenameFlagsTheOldCopyIsNeverLost) {
    const auto run = test_support::run_without_rename_flags([&]() -> std::string {
        std::string problems;
        const auto note = [&problems](const std::string& text) { problems += text + "\n"; };
        if (::renameat2(AT_FDCWD, "/nonexistent-a", AT_FDCWD, "/nonexistent-b", RENAME_NOREPLACE) == 0 ||
            errno != EINVAL) {
            note("the filter let RENAME_NOREPLACE through");
        }
        const cache::SharedCopyOptions options;

        plant(kDir, 'O', false);
        auto replaced = transfer::seed_staging::seed_into_mounted_origin(request(), options);
        if (!replaced) note("replace: " + replaced.error().display());
        if (!holds_local_bytes(published())) note("replace: the name does not hold the new copy");
        for (const auto& entry : fs::directory_iterator(hub())) {
            if (entry.path().filename().string().find("-replaced-") != std::string::npos) {
                note("replace: left " + entry.path().string());
            }
        }

        clear_hub();
        const fs::path waiting = plant(kDir + ".staging-tmp-replaced-0123456789abcdef", std::nullopt, false);
        const struct stat waiting_status = status_of(waiting);
        transfer::seed_staging::write_staging_record(
            transfer::seed_staging::aside_record_path(request().record),
            {.origin = {}, .repo = kDir, .revision = {}, .name = waiting.filename().string(),
             .device = static_cast<std::uint64_t>(waiting_status.st_dev),
             .inode = static_cast<std::uint64_t>(waiting_status.st_ino), .handle = {}});
        auto restored = transfer::seed_staging::seed_into_mounted_origin(request(), options);
        if (!restored || *restored != transfer::SeedOutcome::AlreadyPresent) {
            note("restore: " + (restored ? std::string("seeded") : restored.error().display()));
        }
        if (status_of(published()).st_ino != waiting_status.st_ino) note("restore: the waiting copy is not back");

        for (int round = 0; round < 6; ++round) {
            clear_hub();
            plant(kDir, 'O', false);
            foreign_staging::OtherUserRacer racer;
            const std::string name = published().string();
            racer.start([&name] {
                if (::mkdir(name.c_str(), 0755) == 0) {
                    const std::string inside = name + "/theirs";
                    (void)::mkdir(inside.c_str(), 0755);
                    ::usleep(200);
                    (void)::rmdir(inside.c_str());
                    (void)::rmdir(name.c_str());
                }
            });
            auto outcome = transfer::seed_staging::seed_into_mounted_origin(request(), options);
            racer.stop();
            const std::string label = fmt::format("round {}: ", round);
            if (outcome) {
                if (status_of(published()).st_uid != ::geteuid() || !holds_local_bytes(published())) {
                    note(label + "answered without the new copy under the name");
                }
                continue;
            }
            const std::string text = outcome.error().display();
            const std::size_t waits = text.find("waits at ");
            const fs::path old = waits == std::string::npos
                                     ? published()
                                     : hub() / text.substr(waits + 9, text.find(' ', waits + 9) - waits - 9);
            if (!holds_fill(old, 'O')) note(label + "the old copy is lost: " + text);
        }
        return problems;
    });
    if (!run.filtered) GTEST_SKIP() << run.report;
    EXPECT_EQ(run.report, "");
}

}  // namespace
}  // namespace tamber_worker
