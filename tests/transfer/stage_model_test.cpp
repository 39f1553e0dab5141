#include "transfer/stage_model.hpp"

#include <atomic>
#include <cstdio>
#include <chrono>
#include <functional>
#include <map>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "cache/entry_owner.hpp"
#include "cache/foreign_staging.hpp"
#include "cache/hub_layout.hpp"
#include "router/model_inventory.hpp"
#include "cache/ownership_marker.hpp"
#include "cache/copy_errors.hpp"
#include "cache/source_tree.hpp"
#include "nfs/origin.hpp"
#include "router/events.hpp"
#include "support/config_fixtures.hpp"
#include "support/dir_nfs_origin.hpp"
#include "support/file_helpers.hpp"
#include "support/hub_tree.hpp"
#include "support/range_server.hpp"
#include "support/session_harness.hpp"
#include "transfer/plan_fixture.hpp"
#include "cache/foreign_staging.hpp"
#include "cache/other_user.hpp"
#include "cache/weights_manifest.hpp"
#include "util/json.hpp"
#include "util/unique_fd.hpp"

namespace tamber_worker {
namespace {

namespace fs = std::filesystem;
using test_support::HubRepo;
using test_support::kRevisionA;
using test_support::manifest_of;
using test_support::write_text_file;

constexpr std::string_view kStageRevisionB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
const std::vector<std::pair<std::string, std::string>> kStageFiles = {
    {"config.json", "{\"arch\":1}"},
    {"model.safetensors", std::string(5000, 'w')},
};

// Counts rescans of the models inventory; keeps nothing.
class StageCountingInventory final : public router::ModelInventory {
public:
    router::InventorySnapshot latest_snapshot() const override { return {}; }
    void rescan(const fs::path& /*manifest_path*/) override { ++rescans; }
    std::atomic<int> rescans{0};
};

ino_t stage_inode_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_ino;
}

// A node with a primary cache disk, a read-only cache disk and a shared
// origin, all real folders; the pipeline with the worker's services, counted.
class StageModelBench : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("TMBR_ENGINE_RUNTIME", "process");
        fs::create_directories(primary);
        fs::create_directories(read_only);
        fs::create_directories(origin);
        write_manifest(OriginKind::Path);
        services = transfer::default_stage_model_services();
        const auto listing = services.list_origin_snapshot;
        services.list_origin_snapshot = [this, listing](const node::SharedOrigin& shared, std::string repo,
                                                        boost::asio::thread_pool& pool) {
            ++origin_listings;
            return listing(shared, std::move(repo), pool);
        };
        const auto room = services.make_room;
        services.make_room = [this, room](const router::ModuleContext& context, cache::MakeRoomRequest request) {
            ++room_requests;
            return room(context, std::move(request));
        };
    }
    void TearDown() override { nfs::install_origin_client(nullptr); }

    enum class OriginKind { None, Path, Nfs };

    void write_manifest(OriginKind kind) {
        json::Value document{
            {"image", "tamber/worker:test"},
            {"dataRoot", temp.path().string()},
            {"cacheDisks", json::Value::array({json::Value{{"hostPath", primary.string()}},
                                               json::Value{{"hostPath", read_only.string()}, {"readOnly", true}}})},
        };
        if (kind == OriginKind::Path) document["sharedOrigin"] = json::Value{{"kind", "path"}, {"hostPath", origin.string()}};
        if (kind == OriginKind::Nfs) {
            document["sharedOrigin"] = json::Value{{"kind", "nfs"}, {"host", "127.0.0.1"}, {"export", "/models"}};
        }
        write_text_file(temp / "manifest.json", json::dump(document));
    }

    protocol::ModelRef model(bool with_manifest = true, bool downloadable = false) const {
        protocol::ModelRef ref;
        ref.hf_repo = "org/name";
        ref.source = "huggingface";
        ref.downloadable = downloadable;
        ref.revision = std::string(kRevisionA);
        if (with_manifest) ref.manifest = manifest_of(kStageFiles);
        return ref;
    }

    transfer::StageModelRequest request(protocol::ModelRef ref) {
        router::ModuleContext base = *test_support::make_context(runtime, channel.sender, inventory);
        base.manifest_path = temp / "manifest.json";
        transfer::StageModelRequest staged;
        staged.context = std::make_shared<const router::ModuleContext>(std::move(base));
        staged.model = std::move(ref);
        staged.operation_id = "op-1";
        return staged;
    }

    std::expected<transfer::StagedModelRoot, router::CommandError> stage(transfer::StageModelRequest staged) {
        return runtime.run(transfer::stage_model(std::move(staged), services));
    }

    // A repository with the files of `kStageFiles` (or others) at `revision`.
    static HubRepo repo_in(const fs::path& root, std::string_view revision = kRevisionA,
                           const std::vector<std::pair<std::string, std::string>>& files = kStageFiles) {
        HubRepo repo(cache::hub_dir(root), "models--org--name", std::string(revision));
        for (const auto& [path, content] : files) repo.add_linked_file(path, content);
        return repo;
    }

    [[nodiscard]] fs::path repo_dir() const { return cache::hub_repo_dir(primary, "org/name"); }
    [[nodiscard]] std::string marker() const { return testing::read_text(cache::ownership_marker_path(repo_dir())); }
    [[nodiscard]] std::vector<protocol::WsMessage> sent() { return drain.messages(); }

    testing::ScopedEnv env;
    testing::TempDir temp;
    fs::path primary = temp / "primary";
    fs::path read_only = temp / "ro";
    fs::path origin = temp / "origin";
    test_support::RunningRuntime runtime;
    router::OutboundChannel channel = router::make_outbound_queue(runtime.executor());
    test_support::FrameDrain drain{runtime, std::move(channel.receiver)};
    std::shared_ptr<StageCountingInventory> inventory = std::make_shared<StageCountingInventory>();
    transfer::StageModelServices services;
    std::atomic<int> origin_listings{0};
    std::atomic<int> room_requests{0};
};

TEST_F(StageModelBench, VerifiedLocalCopyIsReturnedAtOnce) {
    repo_in(primary);
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 30);
    fs::last_write_time(repo_dir(), long_ago);
    const auto staged = stage(request(model()));
    ASSERT_TRUE(staged) << staged.error().display();
    EXPECT_EQ(staged->host_path, primary.string());
    EXPECT_EQ(origin_listings.load(), 0);
    EXPECT_EQ(room_requests.load(), 0);
    EXPECT_EQ(inventory->rescans.load(), 0);
    // A reused copy keeps what it had: no ownership marker appears; it is
    // only marked as just used.
    EXPECT_FALSE(fs::exists(cache::ownership_marker_path(repo_dir())));
    EXPECT_GT(fs::last_write_time(repo_dir()), long_ago + std::chrono::hours(24));
    for (const auto& message : sent()) EXPECT_NE(message.type, router::kModelsEventType);
}

TEST_F(StageModelBench, ForeignCopyFailingVerificationFailsAndStays) {
    repo_in(primary, kRevisionA, {{"config.json", "{\"arch\":2}"}, {"model.safetensors", std::string(5000, 'w')}});
    repo_in(origin);
    const auto staged = stage(request(model()));
    ASSERT_FALSE(staged);
    EXPECT_TRUE(staged.error().display().starts_with("Model \"org/name\" failed manifest verification: "))
        << staged.error().display();
    EXPECT_EQ(staged.error().category(), std::optional<router::FailureCategory>(8));
    EXPECT_TRUE(fs::exists(repo_dir() / "snapshots" / std::string(kRevisionA) / "config.json"));
}

TEST_F(StageModelBench, OwnedCopyFailingVerificationIsRestagedFromTheOrigin) {
    repo_in(primary, kRevisionA, {{"config.json", "{\"arch\":2}"}, {"model.safetensors", std::string(5000, 'w')}});
    write_text_file(cache::ownership_marker_path(repo_dir()), "{}");
    repo_in(origin);
    const auto staged = stage(request(model()));
    ASSERT_TRUE(staged) << staged.error().display();
    EXPECT_EQ(testing::read_text(repo_dir() / "snapshots" / std::string(kRevisionA) / "config.json"), "{\"arch\":1}");
    EXPECT_NE(marker().find("\"source\":\"copy\""), std::string::npos) << marker();
    EXPECT_EQ(origin_listings.load(), 1);
    EXPECT_EQ(inventory->rescans.load(), 1);
    // The copy went out as one stream credited to the shared cache.
    bool copying = false;
    for (const auto& message : sent()) {
        if (message.type == "worker:activity" && json::dump(message.payload).find("copying from shared cache") !=
                                                     std::string::npos) {
            copying = true;
        }
    }
    EXPECT_TRUE(copying);
}

// A repository in the shared origin that another user (uid 65534) owns may
// hold anything under its names: it is staged only when the weights
// manifest names every file of it (each then verified once copied); one of
// root's is staged as before, with or without a manifest.
TEST_F(StageModelBench, AnotherUsersRepositoryInTheOriginIsStagedOnlyWhenEveryFileIsVerified) {
    const struct {
        std::string name;
        bool foreign;
        bool with_manifest;
        std::vector<std::pair<std::string, std::string>> files;
        // A substring of the refusal; empty: staged.
        std::string refusal;
    } cases[] = {
        {"root's, no manifest", false, false, kStageFiles, ""},
        {"theirs, no manifest", true, false, kStageFiles, "belongs to uid 65534"},
        {"theirs, every file in the manifest", true, true, kStageFiles, ""},
        {"theirs, a file the manifest does not name", true, true,
         {kStageFiles[0], kStageFiles[1], {"extra.py", "import os"}}, "does not verify its file extra.py"},
        {"theirs, other bytes", true, true, {kStageFiles[0], {"model.safetensors", std::string(5000, 'x')}},
         "failed manifest verification after staging"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(origin);
        fs::remove_all(primary);
        fs::create_directories(primary);
        const HubRepo theirs = repo_in(origin, kRevisionA, c.files);
        if (c.foreign) {
            const fs::path folder = theirs.dir();
            ASSERT_EQ(::lchown(folder.c_str(), 65534, 65534), 0);
            for (const auto& entry : fs::recursive_directory_iterator(folder)) {
                ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0) << entry.path();
            }
        }
        const auto staged = stage(request(model(c.with_manifest)));
        if (c.refusal.empty()) {
            ASSERT_TRUE(staged) << staged.error().display();
            EXPECT_EQ(testing::read_text(repo_dir() / "snapshots" / std::string(kRevisionA) / "config.json"),
                      "{\"arch\":1}");
            continue;
        }
        ASSERT_FALSE(staged);
        EXPECT_NE(staged.error().display().find(c.refusal), std::string::npos) << staged.error().display();
        EXPECT_FALSE(fs::exists(repo_dir() / "snapshots" / std::string(kRevisionA) / "model.safetensors"));
    }
}

TEST_F(StageModelBench, ReferencedCopyWinsOverPlanAndOrigin) {
    const HubRepo referenced = repo_in(read_only);
    repo_in(origin);
    auto staged_request = request(model(true, true));
    protocol::ModelSourcePlan plan;
    plan.files.push_back({"config.json", 10, {protocol::ModelFileIntegrity::Sha256{"00"}},
                          {testing::upstream_source("http://127.0.0.1:9/never")}});
    staged_request.source_plan = plan;
    const auto staged = stage(std::move(staged_request));
    ASSERT_TRUE(staged) << staged.error().display();
    EXPECT_NE(marker().find("\"source\":\"extra\""), std::string::npos) << marker();
    // Linked: the data is the referenced disk's own.
    const std::string digest = test_support::sha256_hex(std::string(5000, 'w'));
    EXPECT_EQ(stage_inode_of(repo_dir() / "blobs" / digest), stage_inode_of(referenced.dir() / "blobs" / digest));
    bool linking = false;
    for (const auto& message : sent()) {
        linking = linking || (message.type == "worker:activity" &&
                              json::dump(message.payload).find("linking from referenced cache") != std::string::npos);
    }
    EXPECT_TRUE(linking);
}

TEST_F(StageModelBench, SharedTargetUsesTheMountedOriginWithoutListingOrEviction) {
    repo_in(origin);
    auto shared = request(model());
    shared.shared_target = true;
    const auto staged = stage(std::move(shared));
    ASSERT_TRUE(staged) << staged.error().display();
    EXPECT_EQ(staged->host_path, origin.string());
    EXPECT_EQ(staged->container_path, cache::load_cache_roots(temp / "manifest.json").primary.container_path);
    EXPECT_EQ(origin_listings.load(), 0);
    EXPECT_EQ(room_requests.load(), 0);
}

// A shared staging writes into the origin only once its root passed the
// path check: another user's link on its path (in a sticky folder) is
// refused, and nothing is written where it leads.
TEST_F(StageModelBench, ASharedStagingIntoAnOriginBehindAnotherUsersLinkIsRefused) {
    fs::permissions(temp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    const foreign_staging::HostFolder host(temp / "host");
    const fs::path shared_folder = temp / "shared";
    fs::create_directories(shared_folder);
    fs::permissions(shared_folder, fs::perms::all | fs::perms::sticky_bit);
    origin = shared_folder / "origin";
    ASSERT_TRUE(foreign_staging::as_other_user([&] { return ::symlink(host.dir.c_str(), origin.c_str()) == 0; }));
    write_manifest(OriginKind::Path);
    auto shared = request(model());
    shared.shared_target = true;
    const auto staged = stage(std::move(shared));
    ASSERT_FALSE(staged);
    EXPECT_NE(staged.error().display().find("cannot be staged into the shared origin"), std::string::npos)
        << staged.error().display();
    host.expect_untouched();
}

// After its check the shared origin is held: when its name leads elsewhere
// later (the folder renamed away, another user's link put in its place in
// the sticky folder above it), no step of the staging follows the name. A
// copy of the model where the link leads is neither served nor read, and
// nothing is written there.
TEST_F(StageModelBench, ASharedStagingKeepsToTheOriginItChecked) {
    fs::permissions(temp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    repo_in(temp / "host");
    const foreign_staging::HostFolder host(temp / "host");
    const fs::path shared_folder = temp / "shared";
    fs::create_directories(shared_folder);
    fs::permissions(shared_folder, fs::perms::all | fs::perms::sticky_bit);
    origin = shared_folder / "origin";
    fs::create_directories(origin);
    write_manifest(OriginKind::Path);
    const fs::path checked = shared_folder / "checked";
    // The free space is the first step after the check.
    bool swapped = false;
    services.usable_bytes = [&](const fs::path&) {
        if (!swapped) {
            swapped = true;
            fs::rename(origin, checked);
            EXPECT_TRUE(foreign_staging::as_other_user([&] { return ::symlink(host.dir.c_str(), origin.c_str()) == 0; }));
        }
        return std::optional<std::uint64_t>(std::uint64_t{1} << 40);
    };
    auto shared = request(model());
    shared.shared_target = true;
    const auto staged = stage(std::move(shared));
    ASSERT_TRUE(swapped);
    // The origin checked holds no copy: the staging has nowhere to take it from.
    ASSERT_FALSE(staged);
    EXPECT_NE(staged.error().display().find("absent from the shared origin"), std::string::npos)
        << staged.error().display();
    host.expect_untouched();
    // What the staging made, it made in the folder it checked.
    EXPECT_TRUE(fs::is_directory(checked / "hub"));
}

// The steps that write the model into a shared origin (the link from a
// read-only disk, the per-file plan) write into the origin checked, through
// its held root: when another folder the check would pass as well is put
// under the origin's name after the check, the model lands in the folder
// checked and the other folder gains nothing.
TEST_F(StageModelBench, ASharedStagingWritesIntoTheOriginItCheckedAtEveryStep) {
    const fs::path served = temp / "served.bin";
    testing::write_test_content(served, 4096, 7);
    const std::string content = testing::read_text(served);
    const testing::RangeServer hub_server(served);
    const fs::path shared_folder = temp / "shared";
    const fs::path checked = shared_folder / "checked";
    enum class Step { Link, Plan };
    for (const Step step : {Step::Link, Step::Plan}) {
        SCOPED_TRACE(step == Step::Link ? "link from the read-only disk" : "per-file plan");
        fs::remove_all(shared_folder);
        fs::remove_all(read_only);
        fs::create_directories(read_only);
        fs::create_directories(shared_folder);
        fs::permissions(shared_folder, fs::perms::all | fs::perms::sticky_bit);
        origin = shared_folder / "origin";
        fs::create_directories(origin);
        write_manifest(OriginKind::Path);
        // The free space is the first step after the check.
        bool swapped = false;
        services.usable_bytes = [&](const fs::path&) {
            if (!swapped) {
                swapped = true;
                fs::rename(origin, checked);
                fs::create_directories(origin);
            }
            return std::optional<std::uint64_t>(std::uint64_t{1} << 40);
        };
        std::string published;
        transfer::StageModelRequest shared;
        if (step == Step::Link) {
            repo_in(read_only);
            shared = request(model());
            published = "model.safetensors";
        } else {
            protocol::ModelRef ref = model(false, true);
            ref.manifest = manifest_of({{"weights.bin", content}});
            shared = request(std::move(ref));
            protocol::ModelSourcePlan plan;
            plan.files.push_back({"weights.bin", content.size(),
                                  {protocol::ModelFileIntegrity::Sha256{testing::sha256_of_file(served)}},
                                  {testing::upstream_source(hub_server.url())}});
            shared.source_plan = plan;
            published = "weights.bin";
        }
        shared.shared_target = true;
        const auto staged = stage(std::move(shared));
        ASSERT_TRUE(swapped);
        EXPECT_TRUE(staged) << staged.error().display();
        EXPECT_TRUE(fs::is_regular_file(cache::hub_repo_dir(checked, "org/name") / "snapshots" /
                                        std::string(kRevisionA) / published));
        EXPECT_TRUE(fs::is_empty(origin)) << "written under the origin's name after its check";
    }
}

// The same for the primary cache: its root is judged once and held, and
// every step after the check (the destination, the presence check, the
// reservations, the hub and its area, the markers) works through it. When the
// root's name is exchanged with another folder right after the check, the
// model lands in the folder judged (now under the other name) and the other
// folder gains nothing.
TEST_F(StageModelBench, APrimaryStagingWritesIntoTheRootItCheckedAtEveryStep) {
    const fs::path served = temp / "served.bin";
    testing::write_test_content(served, 4096, 7);
    const std::string content = testing::read_text(served);
    const testing::RangeServer hub_server(served);
    write_manifest(OriginKind::None);
    const fs::path other = temp / "other";
    enum class Step { Link, Plan };
    for (const Step step : {Step::Link, Step::Plan}) {
        SCOPED_TRACE(step == Step::Link ? "link from the read-only disk" : "per-file plan");
        for (const fs::path& folder : {primary, other, read_only}) {
            fs::remove_all(folder);
            fs::create_directories(folder);
        }
        // The free space is the first step after the check.
        bool swapped = false;
        services.usable_bytes = [&](const fs::path&) {
            if (!swapped) {
                swapped = true;
                EXPECT_EQ(::renameat2(AT_FDCWD, primary.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE), 0);
            }
            return std::optional<std::uint64_t>(std::uint64_t{1} << 40);
        };
        std::string published;
        transfer::StageModelRequest staging;
        if (step == Step::Link) {
            repo_in(read_only);
            staging = request(model());
            published = "model.safetensors";
        } else {
            protocol::ModelRef ref = model(false, true);
            ref.manifest = manifest_of({{"weights.bin", content}});
            staging = request(std::move(ref));
            protocol::ModelSourcePlan plan;
            plan.files.push_back({"weights.bin", content.size(),
                                  {protocol::ModelFileIntegrity::Sha256{testing::sha256_of_file(served)}},
                                  {testing::upstream_source(hub_server.url())}});
            staging.source_plan = plan;
            published = "weights.bin";
        }
        const auto staged = stage(std::move(staging));
        ASSERT_TRUE(swapped);
        EXPECT_TRUE(staged) << staged.error().display();
        const fs::path judged = cache::hub_repo_dir(other, "org/name");
        EXPECT_TRUE(fs::is_regular_file(judged / "snapshots" / std::string(kRevisionA) / published));
        EXPECT_TRUE(fs::is_regular_file(cache::ownership_marker_path(judged)));
        EXPECT_TRUE(fs::is_empty(primary)) << "written under the primary's name after its check";
    }
}

TEST_F(StageModelBench, ACopyAtAnotherRevisionIsNeverServedForAnExactRequest) {
    // The origin holds another revision only.
    repo_in(origin, kStageRevisionB);
    const auto refused = stage(request(model()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "Model \"org/name\" is on the shared origin at revision " + std::string(kStageRevisionB) +
                  ", not at the requested revision " + std::string(kRevisionA));
    EXPECT_FALSE(fs::exists(repo_dir()));

    // Nor the local copy of another revision; the worker's copy at B is
    // replaced by the origin's A and B's snapshot stays for its engines.
    fs::remove_all(origin / "hub");
    repo_in(origin);
    const HubRepo old = repo_in(primary, kStageRevisionB);
    write_text_file(cache::ownership_marker_path(repo_dir()), "{}");
    const auto staged = stage(request(model()));
    ASSERT_TRUE(staged) << staged.error().display();
    EXPECT_EQ(cache::resolve_ref_revision(repo_dir()), std::string(kRevisionA));
    EXPECT_EQ(testing::read_text(old.snapshot() / "model.safetensors"), std::string(5000, 'w'));
}

TEST_F(StageModelBench, RefusalsWhenNoWayObtainsTheModel) {
    struct Case {
        OriginKind origin;
        bool downloadable;
        bool direct;
        bool shared_target;
        std::string text;
    };
    const std::vector<Case> cases = {
        {OriginKind::Path, true, true, false, "Model \"org/name\" requires an immutable controller source plan"},
        {OriginKind::Path, true, false, false,
         "Model \"org/name\" is absent from the shared origin and no immutable source plan was supplied"},
        {OriginKind::None, true, false, false, "Model \"org/name\" requires an immutable controller source plan"},
        {OriginKind::Path, false, false, false,
         "Model \"org/name\" (source huggingface) cannot be downloaded by this worker and is absent from the shared "
         "origin cache. Stage it on the controller (Models → Import / Download) so the shared cache holds it, then "
         "relaunch."},
        {OriginKind::None, true, false, true, "Shared downloads require a writable mounted-path origin on this node"},
    };
    for (const Case& entry : cases) {
        write_manifest(entry.origin);
        auto staged_request = request(model(true, entry.downloadable));
        staged_request.direct_download = entry.direct;
        staged_request.shared_target = entry.shared_target;
        const auto staged = stage(std::move(staged_request));
        ASSERT_FALSE(staged) << entry.text;
        EXPECT_EQ(staged.error().display(), entry.text);
    }
}

TEST_F(StageModelBench, APlanWithoutAnExactRevisionNeverTakesTheLocalCopy) {
    repo_in(primary);
    auto staged_request = request(model(false, true));
    staged_request.model.revision.reset();
    protocol::ModelSourcePlan plan;
    plan.files.push_back({"config.json", kStageFiles[0].second.size(),
                          {protocol::ModelFileIntegrity::Sha256{test_support::sha256_hex(kStageFiles[0].second)}},
                          {testing::upstream_source("http://127.0.0.1:9/never")}});
    staged_request.source_plan = plan;
    const auto staged = stage(std::move(staged_request));
    ASSERT_FALSE(staged);
    EXPECT_NE(staged.error().display().find("a per-file source plan requires an exact model revision"),
              std::string::npos)
        << staged.error().display();
}

TEST_F(StageModelBench, DestinationWithoutRoomOrUnreadable) {
    services.usable_bytes = [](const fs::path&) { return std::optional<std::uint64_t>(0); };
    const auto full = stage(request(model()));
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().display(), "Models destination \"" + primary.string() + "\" has no usable space.");

    services.usable_bytes = [](const fs::path&) { return std::optional<std::uint64_t>(); };
    EXPECT_FALSE(stage(request(model())));

    // The shared target's root is the mounted origin, which is gone.
    fs::remove_all(origin);
    auto shared = request(model());
    shared.shared_target = true;
    const auto unreadable = stage(std::move(shared));
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().display(),
              "Models destination \"" + origin.string() + "\" is not readable by the worker.");
}

// The operator learns which folder could not be made, not only why.
TEST_F(StageModelBench, AHubThatCannotBeCreatedIsNamed) {
    test_support::write_text_file(primary / "hub", "a file where the hub belongs");
    const auto staged = stage(request(model()));
    ASSERT_FALSE(staged);
    EXPECT_TRUE(staged.error().display().starts_with("create primary hub: " + (primary / "hub").string() + ": "))
        << staged.error().display();
}

TEST_F(StageModelBench, PresentPlannedFilesWithoutManifestAreCheckedAgainstThePlan) {
    // Same size, other bytes: only the plan's digest tells them apart.
    const fs::path served = temp / "served.bin";
    testing::write_test_content(served, 4096, 3);
    const testing::RangeServer hub_server(served);
    repo_in(primary, kRevisionA, {{"weights.bin", std::string(4096, 'x')}});
    write_text_file(cache::ownership_marker_path(repo_dir()), "{}");

    auto staged_request = request(model(false, true));
    protocol::ModelSourcePlan plan;
    plan.files.push_back({"weights.bin", 4096, {protocol::ModelFileIntegrity::Sha256{testing::sha256_of_file(served)}},
                          {testing::upstream_source(hub_server.url())}});
    staged_request.source_plan = plan;
    const auto staged = stage(std::move(staged_request));
    ASSERT_TRUE(staged) << staged.error().display();
    EXPECT_EQ(testing::read_text(repo_dir() / "snapshots" / std::string(kRevisionA) / "weights.bin"),
              testing::read_text(served));
    EXPECT_NE(marker().find("\"source\":\"upstream\""), std::string::npos) << marker();
}

// The plan executor of the worker, then `after` once the model is published.
boost::asio::awaitable<std::expected<std::string, transfer::FetchError>> stage_publish_then(
    transfer::SourcePlanRequest run, std::function<void()> after) {
    auto done = co_await transfer::execute_source_plan(std::move(run));
    after();
    co_return done;
}

// The check after a planned staging takes the digests computed while the
// files were written: the published file is not opened again. A file that
// changes after publishing (another program replaces it, or writes to it) is
// read and found out, with or without a weights manifest.
TEST_F(StageModelBench, APlannedFileIsReadOnceAndAChangeAfterPublishingIsFound) {
    const fs::path served = temp / "served.bin";
    testing::write_test_content(served, (4u << 20) + 3, 5);
    const std::string content = testing::read_text(served);
    const testing::RangeServer hub_server(served);
    const fs::path published = repo_dir() / "snapshots" / std::string(kRevisionA) / "weights.bin";
    const std::string other(content.size(), 'o');

    enum class After { Nothing, Replaced, WrittenTo };
    struct Case {
        bool with_manifest;
        After after;
    };
    for (const Case c : {Case{true, After::Nothing}, Case{false, After::Nothing}, Case{true, After::Replaced},
                         Case{false, After::Replaced}, Case{true, After::WrittenTo}, Case{false, After::WrittenTo}}) {
        SCOPED_TRACE(::testing::Message() << "manifest " << c.with_manifest << ", after " << static_cast<int>(c.after));
        fs::remove_all(primary);
        fs::create_directories(primary);
        const util::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        ASSERT_TRUE(watch.valid());
        services.execute_plan = [&](transfer::SourcePlanRequest run) {
            return stage_publish_then(std::move(run), [&] {
                if (c.after == After::Replaced) {
                    const auto time = fs::last_write_time(published);
                    write_text_file(temp / "other.bin", other);
                    fs::last_write_time(temp / "other.bin", time);
                    fs::rename(temp / "other.bin", published);
                } else if (c.after == After::WrittenTo) {
                    write_text_file(published, other);
                    fs::last_write_time(published, fs::last_write_time(published) + std::chrono::seconds(1));
                }
                EXPECT_GE(::inotify_add_watch(watch.get(), published.c_str(), IN_OPEN | IN_ACCESS), 0);
            });
        };

        protocol::ModelRef ref = model(false, true);
        if (c.with_manifest) ref.manifest = manifest_of({{"weights.bin", content}});
        auto staged_request = request(std::move(ref));
        protocol::ModelSourcePlan plan;
        plan.files.push_back({"weights.bin", content.size(),
                              {protocol::ModelFileIntegrity::Sha256{testing::sha256_of_file(served)}},
                              {testing::upstream_source(hub_server.url())}});
        staged_request.source_plan = plan;
        const auto staged = stage(std::move(staged_request));

        if (c.after == After::Nothing) {
            ASSERT_TRUE(staged) << staged.error().display();
            char events[4096];
            EXPECT_LT(::read(watch.get(), events, sizeof events), 0) << "the published file was opened again";
            EXPECT_EQ(testing::read_text(published), content);
        } else {
            ASSERT_FALSE(staged);
            EXPECT_TRUE(staged.error().display().starts_with(
                "Model \"org/name\" failed manifest verification after staging: "))
                << staged.error().display();
            EXPECT_FALSE(fs::exists(repo_dir()));
        }
    }
}

TEST_F(StageModelBench, CopyFailingVerificationAfterStagingIsRemoved) {
    repo_in(origin, kRevisionA, {{"config.json", "{\"arch\":9}"}, {"model.safetensors", std::string(5000, 'w')}});
    const auto staged = stage(request(model()));
    ASSERT_FALSE(staged);
    EXPECT_TRUE(staged.error().display().starts_with("Model \"org/name\" failed manifest verification after staging: "))
        << staged.error().display();
    EXPECT_EQ(staged.error().category(), std::optional<router::FailureCategory>(8));
    EXPECT_FALSE(fs::exists(repo_dir()));
    EXPECT_FALSE(fs::exists(cache::verification_marker_path(repo_dir())));
}

TEST_F(StageModelBench, CopyFailingVerificationAfterStagingLeavesTheMainRefOnTheRevisionLeft) {
    // The worker's copy at B stays for its engines when the origin's A turns out damaged.
    const HubRepo old = repo_in(primary, kStageRevisionB);
    write_text_file(cache::ownership_marker_path(repo_dir()), "{}");
    repo_in(origin, kRevisionA, {{"config.json", "{\"arch\":9}"}, {"model.safetensors", std::string(5000, 'w')}});
    const auto staged = stage(request(model()));
    ASSERT_FALSE(staged);
    EXPECT_TRUE(staged.error().display().starts_with("Model \"org/name\" failed manifest verification after staging: "))
        << staged.error().display();
    EXPECT_FALSE(fs::exists(repo_dir() / "snapshots" / std::string(kRevisionA)));
    EXPECT_EQ(cache::resolve_ref_revision(repo_dir()), std::string(kStageRevisionB));
    EXPECT_TRUE(cache::has_resolved_snapshot(repo_dir()));
    EXPECT_EQ(testing::read_text(old.snapshot() / "model.safetensors"), std::string(5000, 'w'));
}

TEST_F(StageModelBench, NfsOriginIsFetchedIntoTheHub) {
    write_manifest(OriginKind::Nfs);
    nfs::install_origin_client(std::make_shared<testing::DirNfsOrigin>(origin));
    repo_in(origin);
    const auto staged = stage(request(model()));
    ASSERT_TRUE(staged) << staged.error().display();
    EXPECT_EQ(testing::read_text(repo_dir() / "snapshots" / std::string(kRevisionA) / "model.safetensors"),
              std::string(5000, 'w'));
    EXPECT_NE(marker().find("\"source\":\"copy\""), std::string::npos) << marker();
    EXPECT_FALSE(fs::exists(cache::hub_dir(primary) / ".staging-tmp" / "models--org--name.repo"));
    EXPECT_FALSE(fs::exists(cache::path_with_suffix(repo_dir(), cache::kStagingSuffix)));
}

// In a sticky 1777 hub another user (uid 65534) puts something of theirs
// under the model's name before the staging: a copy of the model (with or
// without a forged marker), or a link to a host folder shaped like the
// repository or to a root-only file. The staging refuses it, naming it (and
// its owner), before anything is copied; it is neither accepted, touched,
// carried, marked nor removed, and nothing it leads to changes.
TEST_F(StageModelBench, AnotherUsersEntryAtTheNameIsNeverAcceptedTouchedOrCarried) {
    using foreign_staging::give_to;
    using foreign_staging::kOtherUser;
    repo_in(origin);
    fs::create_directories(cache::hub_dir(primary));
    fs::permissions(cache::hub_dir(primary), fs::perms::all | fs::perms::sticky_bit);
    const fs::path host_dir = temp / "host";
    repo_in(host_dir.parent_path() / "host-root");
    fs::rename(cache::hub_dir(host_dir.parent_path() / "host-root") / "models--org--name", host_dir);
    const fs::path secret = temp / "secret";
    write_text_file(secret, "root only");
    fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
    const foreign_staging::HostFolder host(host_dir);
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 30);
    fs::last_write_time(host_dir, long_ago);
    fs::last_write_time(secret, long_ago);

    struct Case {
        std::string label;
        std::function<void()> plant;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"their copy of the model",
         [&] {
             repo_in(primary);
             fs::last_write_time(repo_dir(), long_ago);
             give_to(repo_dir(), kOtherUser);
         },
         cache::owner_text(kOtherUser)},
        {"their copy with a forged marker",
         [&] {
             repo_in(primary);
             fs::last_write_time(repo_dir(), long_ago);
             write_text_file(cache::ownership_marker_path(repo_dir()), "{}");
             give_to(repo_dir(), kOtherUser);
             give_to(cache::ownership_marker_path(repo_dir()), kOtherUser);
         },
         cache::owner_text(kOtherUser)},
        {"a link to a host repository",
         [&] {
             fs::create_directory_symlink(host_dir, repo_dir());
             give_to(repo_dir(), kOtherUser);
         },
         "symbolic link"},
        {"a link to a root-only file",
         [&] {
             fs::create_symlink(secret, repo_dir());
             give_to(repo_dir(), kOtherUser);
         },
         "symbolic link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        c.plant();
        const bool marked = fs::exists(fs::symlink_status(cache::ownership_marker_path(repo_dir())));
        const bool folder = fs::is_directory(fs::symlink_status(repo_dir()));
        const auto before = folder ? foreign_staging::contents_of(repo_dir()) : std::map<std::string, std::uintmax_t>{};
        const auto staged = stage(request(model()));
        ASSERT_FALSE(staged);
        const std::string text = staged.error().display();
        EXPECT_TRUE(text.starts_with("Model \"org/name\" cannot be staged: ")) << text;
        EXPECT_NE(text.find(repo_dir().string()), std::string::npos) << text;
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        if (folder) {
            EXPECT_EQ(foreign_staging::contents_of(repo_dir()), before);
            EXPECT_EQ(fs::last_write_time(repo_dir()), long_ago);
        }
        EXPECT_EQ(fs::exists(fs::symlink_status(cache::ownership_marker_path(repo_dir()))), marked);
        if (marked) EXPECT_EQ(testing::read_text(cache::ownership_marker_path(repo_dir())), "{}");
        EXPECT_EQ(fs::last_write_time(host_dir), long_ago);
        EXPECT_EQ(fs::last_write_time(secret), long_ago);
        host.expect_untouched();
        fs::remove_all(repo_dir());
        fs::remove(cache::ownership_marker_path(repo_dir()));
    }
    EXPECT_EQ(origin_listings.load(), 0);
    EXPECT_EQ(inventory->rescans.load(), 0);
}

// A shutdown while the shared origin is listed ends the staging there, as
// cancelled: not as an origin that could not be listed, with the staging
// going on to make room and to the next source.
TEST_F(StageModelBench, AShutdownDuringTheOriginListingEndsTheStagingCancelled) {
    repo_in(origin);
    const auto listing = services.list_origin_snapshot;
    services.list_origin_snapshot = [listing](const node::SharedOrigin& shared, std::string repo,
                                              boost::asio::thread_pool& pool) {
        cache::stop_walks_for_shutdown(true);
        return listing(shared, std::move(repo), pool);
    };
    test_support::LogCapture capture;
    const auto staged = stage(request(model()));
    cache::stop_walks_for_shutdown(false);
    const auto lines = capture.finish();
    ASSERT_FALSE(staged);
    EXPECT_NE(staged.error().display().find("staging stopped while the shared origin was listed"), std::string::npos)
        << staged.error().display();
    EXPECT_NE(staged.error().display().find(cache::kCancelledByOperator), std::string::npos);
    EXPECT_TRUE(test_support::lines_with_message(lines, "shared origin unavailable — continuing without it").empty());
    EXPECT_EQ(origin_listings.load(), 1);
    EXPECT_EQ(room_requests.load(), 0);
    EXPECT_FALSE(fs::exists(repo_dir()));
}

// An origin whose copy of the model holds more entries than the bound is an
// origin that answered: its warning names the bound as the reason (not an
// origin that is unavailable), and so does the answer.
TEST_F(StageModelBench, AnOriginTreeOverTheEntryBoundIsLoggedWithTheBound) {
    repo_in(origin);
    const std::string bound = fmt::format("the tree holds more than {} entries", cache::kSourceEntryLimit);
    const std::string refused = fmt::format("{}refusing {}: {}", cache::kOriginSnapshotRefused,
                                            cache::hub_repo_dir(origin, "org/name").string(), bound);
    services.list_origin_snapshot = [refused](const node::SharedOrigin&, std::string, boost::asio::thread_pool&)
        -> boost::asio::awaitable<std::expected<std::optional<cache::OriginSnapshot>, std::string>> {
        co_return std::unexpected(refused);
    };
    test_support::LogCapture capture;
    const auto staged = stage(request(model()));
    const auto lines = capture.finish();
    ASSERT_FALSE(staged);
    EXPECT_NE(staged.error().display().find(bound), std::string::npos) << staged.error().display();
    EXPECT_TRUE(test_support::lines_with_message(lines, "shared origin unavailable — continuing without it").empty());
    const auto warned = test_support::lines_with_message(lines, "the shared origin's copy of the model is refused");
    ASSERT_EQ(warned.size(), 1u);
    const std::string reason = warned[0]["fields"].value("reason", std::string());
    EXPECT_NE(reason.find(bound), std::string::npos) << reason;
    EXPECT_EQ(reason.find(cache::kOriginSnapshotRefused), std::string::npos) << reason;
}

// The name was free when the staging began; another user renames a copy of
// their own (at another revision) in while the origin is listed. What the
// staging publishes replaces only a repository of the worker's: theirs is
// left as it was, and none of its revisions is carried into root's.
TEST_F(StageModelBench, AFolderRenamedInDuringTheStagingIsNeitherReplacedNorCarried) {
    using foreign_staging::give_to;
    using foreign_staging::kOtherUser;
    repo_in(origin);
    const auto listing = services.list_origin_snapshot;
    services.list_origin_snapshot = [this, listing](const node::SharedOrigin& shared, std::string repo,
                                                    boost::asio::thread_pool& pool) {
        repo_in(primary, kStageRevisionB);
        give_to(repo_dir(), kOtherUser);
        return listing(shared, std::move(repo), pool);
    };
    const auto staged = stage(request(model()));
    ASSERT_FALSE(staged);
    struct stat status {};
    ASSERT_EQ(::lstat(repo_dir().c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, kOtherUser);
    EXPECT_EQ(cache::resolve_ref_revision(repo_dir()), std::string(kStageRevisionB));
    EXPECT_FALSE(fs::exists(repo_dir() / "snapshots" / std::string(kRevisionA)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(cache::ownership_marker_path(repo_dir()))));
    EXPECT_EQ(inventory->rescans.load(), 0);
}

}  // namespace
}  // namespace tamber_worker
