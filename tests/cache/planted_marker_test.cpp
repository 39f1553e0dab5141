// Root's own repository without a marker in a sticky 1777 hub, and whatever
// is put under its marker's name: another user's file, their link to root's
// marker of another repository, their folder, root's own link, folder or
// second name of another marker. None of them makes the repository the
// worker's: a staging does not replace it (its other refs, its ".no_exist"
// and its files stay), eviction does not offer it, and a marker removal
// leaves the other user's entry. Only the marker the worker writes does.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache/cache_copy.hpp"
#include "cache/eviction.hpp"
#include "cache/hub_layout.hpp"
#include "cache/other_user.hpp"
#include "cache/ownership_marker.hpp"
#include "support/config_fixtures.hpp"
#include "support/file_helpers.hpp"
#include "support/hub_tree.hpp"
#include "util/unique_fd.hpp"

namespace tamber_worker::planted_marker_tests {
namespace {

namespace fs = std::filesystem;
using foreign_staging::as_other_user;
using foreign_staging::kOtherUser;
using test_support::HubRepo;
using test_support::write_text_file;
using testing::TempDir;

const std::string kOtherRevision(40, 'b');

struct Case {
    const char* name;
    // Puts the entry under the marker's name of the repository `repo`;
    // `roots_marker` is root's real marker of another repository in the hub.
    std::function<void(const fs::path& repo, const fs::path& roots_marker)> plant;
    bool owned;
};

TEST(PlantedMarker, OnlyTheWorkersOwnMarkerMakesItsRepositoryTheWorkers) {
    const Case cases[] = {
        {"nothing", [](const fs::path&, const fs::path&) {}, false},
        {"another user's empty file",
         [](const fs::path& repo, const fs::path&) {
             const fs::path marker = cache::ownership_marker_path(repo);
             ASSERT_TRUE(as_other_user([&] {
                 const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                 return fd >= 0 && ::close(fd) == 0;
             }));
         },
         false},
        {"another user's link to root's marker",
         [](const fs::path& repo, const fs::path& roots_marker) {
             const fs::path marker = cache::ownership_marker_path(repo);
             ASSERT_TRUE(as_other_user([&] { return ::symlink(roots_marker.c_str(), marker.c_str()) == 0; }));
         },
         false},
        {"another user's folder",
         [](const fs::path& repo, const fs::path&) {
             const fs::path marker = cache::ownership_marker_path(repo);
             ASSERT_TRUE(as_other_user([&] { return ::mkdir(marker.c_str(), 0755) == 0; }));
         },
         false},
        {"root's link to root's marker",
         [](const fs::path& repo, const fs::path& roots_marker) {
             fs::create_symlink(roots_marker, cache::ownership_marker_path(repo));
         },
         false},
        {"root's folder",
         [](const fs::path& repo, const fs::path&) { fs::create_directory(cache::ownership_marker_path(repo)); }, false},
        {"a second name of root's marker",
         [](const fs::path& repo, const fs::path& roots_marker) {
             fs::create_hard_link(roots_marker, cache::ownership_marker_path(repo));
         },
         false},
        {"the worker's marker",
         [](const fs::path& repo, const fs::path&) {
             ASSERT_TRUE(cache::write_ownership_marker(repo, cache::lock_record_json("org/name", {}, "node", "upstream")));
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir temp;
        HubRepo source(temp / "origin" / "hub", "models--org--name");
        source.add_linked_file("model.safetensors", std::string(4096, 'm'));
        const fs::path hub = temp / "primary" / "hub";

        // Root's own repository that no worker staged: another revision,
        // another ref, its ".no_exist" and a file of its own.
        HubRepo unmanaged(hub, "models--org--name", kOtherRevision);
        unmanaged.add_plain_file("weights.bin", "root's weights");
        write_text_file(unmanaged.dir() / "refs" / "pr" / "1", kOtherRevision);
        write_text_file(unmanaged.dir() / ".no_exist" / kOtherRevision / "tokenizer.json", "");
        const fs::path destination = unmanaged.dir();
        // Root's marked repository beside it, whose marker a link or a
        // second name can lead to.
        HubRepo mine(hub, "models--org--mine");
        ASSERT_TRUE(cache::write_ownership_marker(mine.dir(), cache::lock_record_json("org/mine", {}, "node", "copy")));
        foreign_staging::open_hub_to_others(hub, temp.path().parent_path());

        const fs::path marker = cache::ownership_marker_path(destination);
        c.plant(destination, cache::ownership_marker_path(mine.dir()));
        struct stat planted {};
        const bool has_entry = ::lstat(marker.c_str(), &planted) == 0;

        EXPECT_EQ(cache::has_ownership_marker(destination), c.owned);
        std::vector<std::string> offered;
        const util::UniqueFd held(::open(hub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        ASSERT_TRUE(held.valid());
        for (const cache::HubModelEntry& entry :
             cache::evictable_entries(held.get(), cache::list_held_hub_models(held.get(), hub), false, {})) {
            offered.push_back(entry.name);
        }
        EXPECT_EQ(std::ranges::find(offered, "models--org--name") != offered.end(), c.owned);

        // The staging asks to replace another revision, as the pipeline does.
        cache::SharedCopyOptions options;
        options.replace_other_revision = true;
        const auto staged = cache::stage_from_shared_cache(source.dir(), destination, options);
        if (c.owned) {
            ASSERT_TRUE(staged) << staged.error().display();
            EXPECT_EQ(testing::read_text(destination / "refs" / "main"), source.revision());
            continue;
        }
        ASSERT_FALSE(staged);
        EXPECT_NE(staged.error().display().find("does not own"), std::string::npos) << staged.error().display();
        EXPECT_EQ(testing::read_text(destination / "refs" / "main"), kOtherRevision);
        EXPECT_EQ(testing::read_text(destination / "refs" / "pr" / "1"), kOtherRevision);
        EXPECT_TRUE(fs::exists(destination / ".no_exist" / kOtherRevision / "tokenizer.json"));
        EXPECT_EQ(testing::read_text(unmanaged.snapshot() / "weights.bin"), "root's weights");
        EXPECT_FALSE(fs::exists(destination / "snapshots" / source.revision()));

        // A removal of the marker takes only the worker's: what another user
        // or root put there by other means stays.
        cache::remove_ownership_marker(destination);
        struct stat after {};
        EXPECT_EQ(::lstat(marker.c_str(), &after) == 0, has_entry);
        if (has_entry) EXPECT_EQ(after.st_ino, planted.st_ino);
        EXPECT_TRUE(fs::exists(cache::ownership_marker_path(mine.dir())));
        if (has_entry && planted.st_uid == kOtherUser) EXPECT_EQ(after.st_uid, kOtherUser);
    }
}

}  // namespace
}  // namespace tamber_worker::planted_marker_tests
