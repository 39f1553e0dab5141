// The deletion commands against another user's repository in a sticky 1777
// primary hub: uid 65534 puts a repository of its own (with or without a
// forged ownership marker) at a model's name, and keeps exchanging its refs
// folder with a link to a host folder. The commands refuse it, naming it and
// its owner; nothing of it changes, and no host file is removed or rewritten.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "cache/entry_owner.hpp"
#include "cache/foreign_staging.hpp"
#include "cache/hub_layout.hpp"
#include "cache/racing_user.hpp"
#include "staging/cache_fixture.hpp"
#include "support/file_helpers.hpp"

namespace tamber_worker {
namespace {

namespace fs = std::filesystem;
using cache_test::CachePlay;
using cache_test::write_owner_marker;
using foreign_staging::give_to;
using foreign_staging::HostFolder;
using foreign_staging::kOtherUser;
using test_support::HubRepo;

// The primary hub made sticky and writable by everyone, reachable by the other user.
void open_hub_to_others(const CachePlay& play) {
    for (fs::path at = play.hub().parent_path(); at != play.temp().parent_path(); at = at.parent_path()) {
        fs::permissions(at, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    }
    fs::permissions(play.hub(), fs::perms::all | fs::perms::sticky_bit);
}

// uid 65534's repository of "org/model" with one GGUF group, its marker forged or not.
HubRepo foreign_repository(const CachePlay& play, bool forged_marker) {
    HubRepo repo(play.hub(), "models--org--model");
    repo.add_linked_file("only.Q4_K_M.gguf", "weights");
    if (forged_marker) {
        write_owner_marker(repo.dir());
        give_to(cache::ownership_marker_path(repo.dir()), kOtherUser);
    }
    give_to(repo.dir(), kOtherUser);
    return repo;
}

TEST(DeleteAnotherUsersRepository, EveryCommandRefusesItNamingItsOwnerAndChangesNothing) {
    CachePlay play;
    open_hub_to_others(play);
    const std::string owner = cache::owner_text(kOtherUser);
    for (const bool forged : {false, true}) {
        for (const std::string type : {"cmd:delete_cached_model", "cmd:delete_cached_model_files"}) {
            SCOPED_TRACE(fmt::format("{}, forged marker {}", type, forged));
            const HubRepo repo = foreign_repository(play, forged);
            const auto before = foreign_staging::contents_of(repo.dir());
            const std::string failure =
                play.failure(type, json::Value{{"repoId", "org/model"}, {"groupKey", "only.Q4_K_M.gguf"}});
            EXPECT_TRUE(failure.starts_with("cached_model_unowned: ")) << failure;
            EXPECT_NE(failure.find(repo.dir().string()), std::string::npos) << failure;
            EXPECT_NE(failure.find(owner), std::string::npos) << failure;
            EXPECT_EQ(foreign_staging::contents_of(repo.dir()), before);
            EXPECT_EQ(testing::read_text(repo.dir() / "refs" / "main"), repo.revision());
            EXPECT_EQ(fs::exists(cache::ownership_marker_path(repo.dir())), forged);
            fs::remove_all(repo.dir());
            fs::remove(cache::ownership_marker_path(repo.dir()));
        }
    }
    EXPECT_TRUE(play.models_events().empty());
}

// While the group is deleted, the other user exchanges `refs` with a link to
// a host folder holding a file named main, again and again: that file is
// never removed or rewritten, whether the repository is another user's with
// a forged marker or the worker's own left writable by everyone.
TEST(DeleteAnotherUsersRepository, RefsExchangedWithALinkNeverLeadTheRepairToAHostFile) {
    CachePlay play;
    open_hub_to_others(play);
    const fs::path host_dir = play.temp() / "host";
    test_support::write_text_file(host_dir / "main", "host ref");
    const HostFolder host(host_dir);
    for (const bool workers : {false, true}) {
        for (int round = 0; round < 10; ++round) {
            SCOPED_TRACE(fmt::format("worker's repository {}, round {}", workers, round));
            HubRepo repo = workers ? HubRepo(play.hub(), "models--org--model") : foreign_repository(play, true);
            if (workers) {
                repo.add_linked_file("only.Q4_K_M.gguf", "weights");
                write_owner_marker(repo.dir());
                fs::permissions(repo.dir(), fs::perms::all);
            }
            const fs::path swap = repo.dir() / "swap";
            fs::create_directory_symlink(host_dir, swap);
            ASSERT_EQ(::lchown(swap.c_str(), kOtherUser, kOtherUser), 0);
            std::string failure;
            {
                const foreign_staging::RacingUser racer({.exchanges = {{repo.dir() / "refs", swap}}, .plants = {}});
                failure = play.failure("cmd:delete_cached_model_files",
                                       json::Value{{"repoId", "org/model"}, {"groupKey", "only.Q4_K_M.gguf"}});
            }
            if (!workers) {
                EXPECT_NE(failure.find(cache::owner_text(kOtherUser)), std::string::npos) << failure;
                EXPECT_TRUE(fs::exists(repo.snapshot() / "only.Q4_K_M.gguf"));
            }
            EXPECT_EQ(testing::read_text(host_dir / "main"), "host ref");
            host.expect_untouched();
            if (::testing::Test::HasFailure()) return;
            fs::remove_all(repo.dir());
            fs::remove(cache::ownership_marker_path(repo.dir()));
        }
    }
}

}  // namespace
}  // namespace tamber_worker
