// Whose a repository of a hub others may write is: in a sticky 1777 hub, the
// other user (uid 65534) puts folders, forged markers and links under a
// repository's name. The held repository refuses each of them, naming it and
// its owner, and never changes them or what they lead to; the worker's own
// repository is held through every step, relative to its descriptor.
#include "cache/repository.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache/foreign_staging.hpp"
#include "cache/hub_layout.hpp"
#include "cache/inventory.hpp"
#include "cache/listing_fixture.hpp"
#include "cache/ownership_marker.hpp"
#include "support/config_fixtures.hpp"
#include "support/file_helpers.hpp"
#include "support/hub_tree.hpp"

namespace tamber_worker {
namespace {

namespace fs = std::filesystem;
using foreign_staging::give_to;
using foreign_staging::HostFolder;
using foreign_staging::kOtherUser;
using test_support::HubRepo;
using test_support::write_text_file;

constexpr std::string_view kName = "models--org--name";

struct timespec modified_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mtim;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// A cache root whose hub is sticky and writable by everyone (1777), with the
// folders above it open for the other user to reach.
class StickyHub : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(hub);
        for (fs::path at = hub.parent_path(); at != root.path().parent_path(); at = at.parent_path()) {
            fs::permissions(at, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
        }
        fs::permissions(hub, fs::perms::all | fs::perms::sticky_bit);
    }

    [[nodiscard]] fs::path repo() const { return hub / std::string(kName); }
    [[nodiscard]] fs::path marker() const { return cache::ownership_marker_path(repo()); }

    static HubRepo model_in(const fs::path& hub_dir) {
        HubRepo made(hub_dir, kName);
        made.add_linked_file("model.Q4_K_M.gguf", "weights");
        return made;
    }

    testing::TempDir root;
    fs::path hub = root / "hub";
};

TEST_F(StickyHub, AnotherUsersEntryIsRefusedNamingItAndItsOwner) {
    // A host folder shaped like a repository, and a root-only host file.
    const fs::path host_dir = root / "host";
    model_in(host_dir);
    write_text_file(host_dir / "secret", "root only");
    fs::permissions(host_dir / "secret", fs::perms::owner_read | fs::perms::owner_write);
    const HostFolder host(host_dir);
    struct Case {
        std::string label;
        std::function<void()> plant;
        cache::RepositoryRefusal::Kind kind;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"another user's repository",
         [&] {
             model_in(hub);
             give_to(repo(), kOtherUser);
         },
         cache::RepositoryRefusal::Kind::Foreign, cache::owner_text(kOtherUser)},
        {"another user's repository with a forged marker",
         [&] {
             model_in(hub);
             write_text_file(marker(), "{}");
             give_to(repo(), kOtherUser);
             give_to(marker(), kOtherUser);
         },
         cache::RepositoryRefusal::Kind::Foreign, cache::owner_text(kOtherUser)},
        {"another user's link to a host repository",
         [&] {
             fs::create_directory_symlink(host_dir, repo());
             give_to(repo(), kOtherUser);
             write_text_file(marker(), "{}");
         },
         cache::RepositoryRefusal::Kind::NotFolder, "symbolic link"},
        {"another user's link to a root-only file",
         [&] {
             fs::create_symlink(host_dir / "secret", repo());
             give_to(repo(), kOtherUser);
         },
         cache::RepositoryRefusal::Kind::NotFolder, "symbolic link"},
        {"a plain file", [&] { write_text_file(repo(), "x"); }, cache::RepositoryRefusal::Kind::NotFolder,
         "not a repository folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        c.plant();
        const auto before = modified_of(repo());
        const auto secret_before = modified_of(host_dir / "secret");
        const auto opened = cache::Repository::open(hub, kName);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().kind, c.kind);
        EXPECT_NE(opened.error().text.find(repo().string()), std::string::npos) << opened.error().text;
        EXPECT_NE(opened.error().text.find(c.says), std::string::npos) << opened.error().text;
        // Nothing of it is the worker's: no marker makes it so.
        EXPECT_FALSE(cache::has_ownership_marker(repo()));
        EXPECT_TRUE(same_time(modified_of(repo()), before));
        EXPECT_TRUE(same_time(modified_of(host_dir / "secret"), secret_before));
        host.expect_untouched();
        fs::remove_all(repo());
        fs::remove(marker());
    }
    // A free name holds no repository.
    const auto free = cache::Repository::open(hub, kName);
    ASSERT_TRUE(free);
    EXPECT_FALSE(*free);
}

// Both the folder and its marker must be the worker's user's.
TEST_F(StickyHub, AMarkerNeverMakesAnotherUsersFolderTheWorkers) {
    struct Case {
        bool folder_theirs;
        bool marker_theirs;
        bool owned;
    };
    for (const Case c : {Case{false, false, true}, Case{true, false, false}, Case{false, true, false},
                         Case{true, true, false}}) {
        SCOPED_TRACE(::testing::Message() << "folder theirs " << c.folder_theirs << ", marker theirs " << c.marker_theirs);
        model_in(hub);
        write_text_file(marker(), "{}");
        if (c.folder_theirs) give_to(repo(), kOtherUser);
        if (c.marker_theirs) give_to(marker(), kOtherUser);
        EXPECT_EQ(cache::has_ownership_marker(repo()), c.owned);
        fs::remove_all(repo());
        fs::remove(marker());
    }
}

TEST_F(StickyHub, TheWorkersOwnRepositoryIsHeldThroughEveryStep) {
    const HubRepo made = model_in(hub);
    fs::last_write_time(repo(), fs::file_time_type::clock::now() - std::chrono::hours(24 * 30));
    auto opened = cache::Repository::open(hub, kName);
    ASSERT_TRUE(opened && *opened) << (opened ? "" : opened.error().text);
    const cache::Repository& held = **opened;
    EXPECT_EQ(held.path(), repo());
    EXPECT_EQ(held.revision(), made.revision());
    EXPECT_TRUE(held.has_resolved_snapshot());
    EXPECT_EQ(held.snapshot_names(), std::vector<std::string>{made.revision()});
    held.touch();
    EXPECT_GT(fs::last_write_time(repo()), fs::file_time_type::clock::now() - std::chrono::hours(1));

    EXPECT_FALSE(held.marked());
    ASSERT_TRUE(held.write_marker("{\"by\":\"tamber-worker\"}"));
    EXPECT_TRUE(held.marked());
    EXPECT_TRUE(cache::has_ownership_marker(repo()));
    EXPECT_TRUE(held.still_named());

    // The folder moved away and another put in its place: the handle still
    // reads the folder it judged, and removes nothing under the name.
    fs::rename(repo(), hub / "moved");
    const HubRepo other(hub, kName, std::string(40, 'c'));
    EXPECT_FALSE(held.still_named());
    EXPECT_EQ(held.revision(), made.revision());
    EXPECT_FALSE(held.remove());
    EXPECT_TRUE(fs::exists(other.snapshot()));
    EXPECT_TRUE(fs::exists(hub / "moved" / "snapshots" / made.revision()));
}

// A link among the snapshots may point anywhere: the repair never names it,
// however new it looks; refs that is a link is never written through.
TEST_F(StickyHub, RepairWritesOnlyInsideTheRepositorysOwnRefs) {
    const std::string real(40, 'a');
    fs::create_directories(repo() / "snapshots" / real);
    fs::create_directories(root / "elsewhere");
    fs::last_write_time(repo() / "snapshots" / real, fs::file_time_type::clock::now() - std::chrono::hours(1));
    fs::create_directory_symlink(root / "elsewhere", repo() / "snapshots" / std::string(40, 'b'));
    {
        auto held = cache::Repository::open(hub, kName);
        ASSERT_TRUE(held && *held);
        ASSERT_TRUE((*held)->repair_main_ref());
        EXPECT_EQ(testing::read_text(repo() / "refs" / "main"), real);
        fs::remove_all(repo() / "snapshots" / real);
        ASSERT_TRUE((*held)->repair_main_ref());
        EXPECT_FALSE(fs::exists(fs::symlink_status(repo() / "refs" / "main"))) << "only a link is left: no revision";
    }

    // refs exchanged for a link to a host folder holding a file named main.
    const fs::path host_dir = root / "host-refs";
    write_text_file(host_dir / "main", "host file");
    const HostFolder host(host_dir);
    fs::remove_all(repo() / "refs");
    fs::create_directory_symlink(host_dir, repo() / "refs");
    for (const bool snapshot_left : {true, false}) {
        if (snapshot_left) fs::create_directories(repo() / "snapshots" / real);
        auto held = cache::Repository::open(hub, kName);
        ASSERT_TRUE(held && *held);
        EXPECT_EQ((*held)->revision(), std::nullopt);
        EXPECT_FALSE((*held)->repair_main_ref());
        EXPECT_EQ(testing::read_text(host_dir / "main"), "host file");
        host.expect_untouched();
        fs::remove_all(repo() / "snapshots" / real);
    }
}

// A repository folder made for a publish is the worker's own: made when the
// name is free, taken when it is the worker's already, and another user's
// folder or link there is refused, never taken as made.
TEST_F(StickyHub, AFolderMadeForAPublishIsNeverAnotherUsers) {
    const fs::path host_dir = root / "host";
    fs::create_directories(host_dir);
    const HostFolder host(host_dir);
    struct Case {
        std::string label;
        std::function<void()> plant;
        std::optional<cache::RepositoryRefusal::Kind> refused;
    };
    const std::vector<Case> cases = {
        {"a free name", [] {}, std::nullopt},
        {"the worker's own folder", [&] { fs::create_directory(repo()); }, std::nullopt},
        {"another user's folder",
         [&] {
             fs::create_directory(repo());
             give_to(repo(), kOtherUser);
         },
         cache::RepositoryRefusal::Kind::Foreign},
        {"another user's link to a host folder",
         [&] {
             fs::create_directory_symlink(host_dir, repo());
             give_to(repo(), kOtherUser);
         },
         cache::RepositoryRefusal::Kind::NotFolder},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        c.plant();
        const auto made = cache::Repository::make(hub, kName);
        if (c.refused) {
            ASSERT_FALSE(made);
            EXPECT_EQ(made.error().kind, *c.refused);
            EXPECT_NE(made.error().text.find(repo().string()), std::string::npos) << made.error().text;
        } else {
            ASSERT_TRUE(made) << made.error().text;
            struct stat status {};
            ASSERT_EQ(::fstat(made->fd(), &status), 0);
            EXPECT_EQ(status.st_uid, ::geteuid());
            EXPECT_TRUE(made->still_named());
        }
        host.expect_untouched();
        fs::remove_all(repo());
    }
}

// What lies below a held repository is opened beneath it: the snapshot's
// links into blobs/ are followed, a link out of the repository is not, and
// the folder held is read whatever the name holds later.
TEST_F(StickyHub, FilesAreOpenedBeneathTheHeldRepositoryOnly) {
    HubRepo made = model_in(hub);
    write_text_file(root / "outside", "host bytes");
    fs::create_symlink(root / "outside", made.snapshot() / "absolute");
    fs::create_symlink("../../../../outside", made.snapshot() / "relative");
    auto opened = cache::Repository::open(hub, kName);
    ASSERT_TRUE(opened && *opened);
    const cache::Repository& held = **opened;
    const std::string snapshot = "snapshots/" + made.revision();
    const auto weights = held.status_beneath(snapshot + "/model.Q4_K_M.gguf");
    ASSERT_TRUE(weights);
    EXPECT_TRUE(S_ISREG(weights->st_mode));
    EXPECT_EQ(weights->st_size, 7);
    const auto link = held.status_beneath(snapshot + "/model.Q4_K_M.gguf", false);
    ASSERT_TRUE(link);
    EXPECT_TRUE(S_ISLNK(link->st_mode));
    for (const char* out : {"/absolute", "/relative"}) {
        const auto refused = held.open_beneath(snapshot + out, O_RDONLY);
        ASSERT_FALSE(refused) << out;
        EXPECT_EQ(refused.error().value(), EXDEV) << out;
        EXPECT_FALSE(held.status_beneath(snapshot + out)) << out;
    }

    fs::rename(repo(), hub / "moved");
    fs::create_directories(repo() / "snapshots" / made.revision());
    EXPECT_TRUE(held.status_beneath(snapshot + "/model.Q4_K_M.gguf"));
    EXPECT_EQ(testing::read_text(held.held_path() / snapshot / "model.Q4_K_M.gguf"), "weights");
}

// The inventory of the primary hub lists the worker's repositories only.
TEST_F(StickyHub, TheInventoryLeavesOutAnotherUsersRepository) {
    listing_fixture::complete_repo(hub, "models--org--mine");
    listing_fixture::complete_repo(hub, "models--org--theirs");
    write_text_file(cache::ownership_marker_path(hub / "models--org--theirs"), "{}");
    give_to(hub / "models--org--theirs", kOtherUser);
    give_to(cache::ownership_marker_path(hub / "models--org--theirs"), kOtherUser);
    const fs::path host_dir = root / "host";
    listing_fixture::complete_repo(host_dir, "models--org--linked");
    fs::create_directory_symlink(host_dir / "models--org--linked", hub / "models--org--linked");
    give_to(hub / "models--org--linked", kOtherUser);

    const cache::ModelInventoryState state = cache::build_model_inventory_blocking(listing_fixture::primary_roots(root.path()));
    ASSERT_EQ(state.entries.size(), 1U);
    EXPECT_EQ(state.entries[0]["hfRepo"], "org/mine");
    EXPECT_EQ(state.entries[0]["disk"], "primary");
}

}  // namespace
}  // namespace tamber_worker
