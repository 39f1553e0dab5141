// Imports and removals of a folder another local user (uid 65534) owns and
// races: what is linked, moved, read, hashed, copied, removed and published
// is reached only with that user's rights, and what lands in the hub is the
// worker's own copy.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cache/other_user.hpp"
#include "cache/racing_user.hpp"
#include "cache/source_tree.hpp"
#include "model_import/cleanup.hpp"
#include "model_import/import_fixture.hpp"
#include "model_import/owner_access.hpp"
#include "model_import/probe.hpp"
#include "support/file_helpers.hpp"

namespace tamber_worker::model_import {
namespace {

namespace fs = std::filesystem;
using foreign_staging::as_other_user;
using foreign_staging::give_to;
using foreign_staging::kOtherUser;
using foreign_staging::RaceMoves;
using foreign_staging::RacingUser;
using import_fixture::ImportFixture;
using protocol::ImportMode;
using test_support::write_text_file;

enum class SourceKind { HubRepository, RawFolder };

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class ForeignSourceTest : public ImportFixture {
protected:
    void SetUp() override {
        ImportFixture::SetUp();
        open_sources_to_other_users();
        // A root-only file the other user would like to see published.
        fs::create_directories(root_.path() / "private");
        fs::permissions(root_.path() / "private", fs::perms::owner_all);
        write_text_file(secret(), kSecret);
        fs::permissions(secret(), fs::perms::owner_read | fs::perms::owner_write);
    }

    static constexpr std::string_view kSecret = "root-only secret bytes, 40 long........";

    [[nodiscard]] fs::path secret() const { return root_.path() / "private" / "secret"; }

    // A folder of the other user's beside the source, where it keeps what it
    // swaps in.
    fs::path spare() const {
        const fs::path dir = sources() / "spare";
        fs::create_directories(dir);
        give_to(dir, kOtherUser);
        return dir;
    }

    // A folder of the other user holding one weights file exactly as long as
    // the secret; `file` names it.
    fs::path make_source(SourceKind kind, fs::path& file) {
        const std::string weights(kSecret.size(), 'w');
        fs::path top;
        if (kind == SourceKind::HubRepository) {
            top = sources() / "hub-cache";
            test_support::HubRepo repo(top / "hub", "models--org--plain");
            repo.add_linked_file("config.json", R"({"model_type":"llama"})");
            const fs::path link = repo.add_linked_file("model.safetensors", weights);
            file = fs::canonical(link);
        } else {
            top = sources() / "raw-model";
            write_text_file(top / "config.json", R"({"hidden_size":64})");
            write_text_file(top / "model.safetensors", weights);
            file = top / "model.safetensors";
        }
        give_to(top, kOtherUser);
        return top;
    }

    // Every regular file below the primary cache (links not followed).
    std::vector<fs::path> cached_files() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::recursive_directory_iterator(primary())) {
            if (entry.is_regular_file() && !entry.is_symlink()) found.push_back(entry.path());
        }
        return found;
    }

    void expect_secret_never_cached() const {
        for (const fs::path& path : cached_files()) {
            EXPECT_NE(read_all(path), kSecret) << path << " holds the root-only file's bytes";
        }
    }

    // The race `watch` runs on a thread of its own until `done` (it may start
    // the racing user as `racer`).
    using RaceWatch = std::function<void(const std::atomic<bool>& done, std::unique_ptr<RacingUser>& racer)>;

    // Deletes the units `ids` of `probed` while `watch` runs beside; the
    // racing user stopped, all `host_files` regular files of `host` are left.
    static void expect_deletion_leaves_host(const protocol::ProbeModelFolderResponse& probed,
                                            const std::vector<std::string>& ids, const RaceWatch& watch,
                                            const fs::path& host, int host_files) {
        std::unique_ptr<RacingUser> racer;
        std::atomic<bool> done = false;
        std::thread watcher([&] { watch(done, racer); });
        (void)cleanup_model_folder_units(probed.canonical_path, probed, ids, std::nullopt);
        done = true;
        watcher.join();
        racer.reset();
        std::size_t left = 0;
        for (const auto& entry : fs::directory_iterator(host)) left += entry.is_regular_file() ? 1 : 0;
        EXPECT_EQ(left, static_cast<std::size_t>(host_files)) << "host files removed through the link";
    }
};

// A link or a move of another user's folder would publish that user's
// inodes, which it could rewrite afterwards: whatever mode is asked for, the
// folder is copied, the copy is root's and the source stays.
TEST_F(ForeignSourceTest, AnotherUsersFolderIsCopiedInEveryModeAndTheCopyIsRoots) {
    struct Case {
        SourceKind kind;
        ImportMode mode;
    };
    const Case cases[] = {
        {SourceKind::HubRepository, ImportMode::Copy}, {SourceKind::HubRepository, ImportMode::Link},
        {SourceKind::HubRepository, ImportMode::Move}, {SourceKind::RawFolder, ImportMode::Copy},
        {SourceKind::RawFolder, ImportMode::Link},     {SourceKind::RawFolder, ImportMode::Move},
    };
    int round = 0;
    for (const Case& item : cases) {
        SCOPED_TRACE(::testing::Message() << "kind " << static_cast<int>(item.kind) << " mode "
                                        << protocol::import_mode_name(item.mode));
        fs::remove_all(hub());
        fs::remove_all(sources());
        fs::create_directories(sources());
        fs::path file;
        const fs::path source = make_source(item.kind, file);
        struct stat source_status {};
        ASSERT_EQ(::stat(file.c_str(), &source_status), 0);

        auto request = request_for(source, item.mode, "op-" + std::to_string(++round));
        for (const auto& unit : request.expected.units) {
            EXPECT_FALSE(unit.modes().link.available);
            EXPECT_FALSE(unit.modes().move.available);
            EXPECT_TRUE(unit.modes().copy.available);
            EXPECT_TRUE(copied_instead(unit.modes().link)) << unit.modes().link.reason.value_or("");
        }
        auto outcome = run(std::move(request));
        ASSERT_TRUE(outcome) << error_of(outcome);
        EXPECT_EQ((*outcome)["status"], "completed");
        if (item.mode != ImportMode::Copy) {
            EXPECT_NE((*outcome)["summary"].get<std::string>().find("published as a copy"), std::string::npos)
                << (*outcome)["summary"];
        }
        // The source is left as it was.
        struct stat after {};
        ASSERT_EQ(::stat(file.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, source_status.st_ino);
        const auto files = cached_files();
        EXPECT_FALSE(files.empty());
        for (const fs::path& path : files) {
            struct stat cached {};
            ASSERT_EQ(::lstat(path.c_str(), &cached), 0);
            EXPECT_EQ(cached.st_uid, 0u) << path;
            EXPECT_NE(cached.st_ino, source_status.st_ino) << path << " is the other user's inode";
        }
    }
}

// A link of a repository that leads out of it, to a file in a folder of
// another user's beside it, reaches that file with the rights of each user
// who could have chosen its path: the link's (the repository's owner) and
// the folder's. A file each of them can read is copied whatever the mode
// asked (never its inode published), and the copy is root's; a file one of
// them cannot read is never published, also when root could read it.
TEST_F(ForeignSourceTest, ALinkOutOfTheRepositoryIsReadWithTheRightsOfTheFoldersOwner) {
    constexpr uid_t kThirdUser = 65533;
    struct Case {
        const char* name;
        uid_t repository_owner;
        uid_t folder_owner;
        mode_t folder_mode;
        uid_t file_owner;
        mode_t file_mode;
        ImportMode mode;
        bool published;
    };
    const Case cases[] = {
        {"root's repository, the user's own file, linked", 0, kOtherUser, 0755, kOtherUser, 0644, ImportMode::Link, true},
        {"root's repository, the user's own file, moved", 0, kOtherUser, 0755, kOtherUser, 0644, ImportMode::Move, true},
        {"root's repository, the user's own file, copied", 0, kOtherUser, 0755, kOtherUser, 0644, ImportMode::Copy, true},
        {"root's repository, a file only root can read, in the user's folder", 0, kOtherUser, 0755, 0, 0600,
         ImportMode::Copy, false},
        // The repository's owner made the link, the folder's owner the
        // file: read only with the rights of each, and the repository's
        // owner cannot even pass the folder.
        {"one user's repository, a file only the other user can read", kOtherUser, kThirdUser, 0700, kThirdUser, 0600,
         ImportMode::Copy, false},
        {"the other user's repository, a file only the first user can read", kThirdUser, kOtherUser, 0700, kOtherUser,
         0600, ImportMode::Copy, false},
        {"one user's repository, a file both users can read in the other user's folder", kOtherUser, kThirdUser, 0755,
         kThirdUser, 0644, ImportMode::Copy, true},
        // A file only the repository's owner can read, in another user's
        // folder: not put there by that folder's owner as far as its rights
        // tell, and not read with the repository owner's.
        {"one user's repository, its own file behind the other user's folder", kOtherUser, kThirdUser, 0755,
         kOtherUser, 0600, ImportMode::Copy, false},
        {"the other user's repository, its own file behind the first user's folder", kThirdUser, kOtherUser, 0755,
         kThirdUser, 0600, ImportMode::Copy, false},
        // Nobody but root could have put it there, but the repository's
        // owner chose it: read with that user's rights, never root's.
        {"one user's repository, a file only root can read, in root's folder", kOtherUser, 0, 0755, 0, 0600,
         ImportMode::Copy, false},
    };
    const std::string content(kSecret.size(), 's');
    int round = 0;
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        fs::remove_all(hub());
        fs::remove_all(sources());
        fs::create_directories(sources());
        const fs::path top = sources() / "hub-cache";
        test_support::HubRepo repo(top / "hub", "models--org--plain");
        repo.add_linked_file("config.json", R"({"model_type":"llama"})");
        const fs::path shared = top / "shared";
        const fs::path target = shared / "weights.bin";
        write_text_file(target, content);
        give_to(shared, item.folder_owner);
        ASSERT_EQ(::chmod(shared.c_str(), item.folder_mode), 0);
        ASSERT_EQ(::lchown(target.c_str(), item.file_owner, item.file_owner), 0);
        ASSERT_EQ(::chmod(target.c_str(), item.file_mode), 0);
        fs::create_symlink("../../../../shared/weights.bin", repo.snapshot() / "model.safetensors");
        if (item.repository_owner != 0) give_to(repo.dir(), item.repository_owner);
        struct stat source_status {};
        ASSERT_EQ(::stat(target.c_str(), &source_status), 0);

        auto request = request_for(top, item.mode, "op-" + std::to_string(++round));
        for (const auto& unit : request.expected.units) {
            EXPECT_FALSE(unit.modes().link.available);
            EXPECT_FALSE(unit.modes().move.available);
            EXPECT_TRUE(copied_instead(unit.modes().link)) << unit.modes().link.reason.value_or("");
        }
        auto outcome = run(std::move(request));
        ASSERT_TRUE(outcome) << error_of(outcome);
        EXPECT_EQ((*outcome)["published"].size(), item.published ? 1u : 0u) << json::dump(*outcome);
        bool found = false;
        for (const fs::path& path : cached_files()) {
            if (read_all(path) != content) continue;
            found = true;
            struct stat cached {};
            ASSERT_EQ(::lstat(path.c_str(), &cached), 0);
            EXPECT_EQ(cached.st_uid, 0u) << path;
            EXPECT_NE(cached.st_ino, source_status.st_ino) << path << " is the linked file's inode";
        }
        EXPECT_EQ(found, item.published);
        // The linked file stays where it was.
        struct stat after {};
        ASSERT_EQ(::stat(target.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, source_status.st_ino);
    }
}

// Two repositories of one hub folder, each of a different user and readable
// by that user only: each is read with its own owner's rights, so both are
// copied (the rights of the first would not reach the second).
TEST_F(ForeignSourceTest, EachRepositoryIsReadWithItsOwnersRights) {
    constexpr uid_t kThirdUser = 65533;
    const fs::path top = sources() / "hub-cache";
    struct Repository {
        const char* dir;
        uid_t owner;
        std::string weights;
    };
    const Repository repositories[] = {
        {"models--org--first", kThirdUser, std::string(300, '1')},
        {"models--org--second", kOtherUser, std::string(300, '2')},
    };
    for (const Repository& item : repositories) {
        test_support::HubRepo repo(top / "hub", item.dir);
        repo.add_linked_file("config.json", R"({"model_type":"llama"})");
        repo.add_linked_file("model.safetensors", item.weights);
        give_to(repo.dir(), item.owner);
        for (const auto& entry : fs::recursive_directory_iterator(repo.dir())) {
            if (entry.is_symlink()) continue;
            fs::permissions(entry.path(), entry.is_directory() ? fs::perms::owner_all
                                                              : fs::perms::owner_read | fs::perms::owner_write);
        }
        fs::permissions(repo.dir(), fs::perms::owner_all);
    }
    auto outcome = run(request_for(top, ImportMode::Copy));
    ASSERT_TRUE(outcome) << error_of(outcome);
    EXPECT_EQ((*outcome)["status"], "completed") << json::dump(*outcome);
    EXPECT_EQ((*outcome)["published"].size(), 2u) << json::dump(*outcome);
    for (const Repository& item : repositories) {
        const fs::path published =
            hub() / item.dir / "snapshots" / test_support::kRevisionA / "model.safetensors";
        EXPECT_EQ(read_all(published), item.weights) << published;
        struct stat status {};
        ASSERT_EQ(::stat(published.c_str(), &status), 0) << published;
        EXPECT_EQ(status.st_uid, 0u) << published;
    }
}

// The other user swaps its weights file for a link to a root-only file of the
// same size, again and again, while the import hashes and copies it: the
// root-only bytes are never published (the import fails or copies the
// user's own file).
TEST_F(ForeignSourceTest, AFileSwappedForALinkToARootOnlyFileIsNeverPublished) {
    for (const SourceKind kind : {SourceKind::HubRepository, SourceKind::RawFolder}) {
        SCOPED_TRACE(static_cast<int>(kind));
        fs::remove_all(hub());
        fs::remove_all(sources());
        fs::create_directories(sources());
        fs::path file;
        const fs::path source = make_source(kind, file);
        const fs::path swapped = spare() / "swap";
        ASSERT_TRUE(as_other_user([&] { return ::symlink(secret().c_str(), swapped.c_str()) == 0; }));
        const auto request = request_for(source, ImportMode::Copy);
        {
            const RacingUser racer(RaceMoves{{{file, swapped}}, {}});
            for (int attempt = 0; attempt < 30; ++attempt) {
                auto copy = request;
                copy.operation_id = "op-" + std::to_string(attempt);
                (void)run(std::move(copy));
                expect_secret_never_cached();
                fs::remove_all(hub());
            }
        }
    }
}

// The other user swaps a sub-folder of its folder for a link to a root-owned
// host folder once cmd:delete_model_folder_units has begun removing it (its
// files named as the host's are): no host file goes.
TEST_F(ForeignSourceTest, ASubFolderSwappedForALinkDuringDeletionRemovesNoHostFile) {
    const fs::path host = root_.path() / "host";
    constexpr int kHostFiles = 200;
    constexpr int kEntries = 4000;
    for (const SourceKind kind : {SourceKind::HubRepository, SourceKind::RawFolder}) {
        SCOPED_TRACE(static_cast<int>(kind));
        fs::remove_all(sources());
        fs::remove_all(host);
        fs::create_directories(sources());
        fs::create_directories(host);
        for (int i = 0; i < kHostFiles; ++i) write_text_file(host / ("host-file-" + std::to_string(i)), "host file");
        fs::path file;
        const fs::path source = make_source(kind, file);
        // Enough entries that the removal takes a while, some named as the host's files.
        const fs::path folder =
            kind == SourceKind::HubRepository
                ? source / "hub" / "models--org--plain" / "snapshots" / test_support::kRevisionA / "extras"
                : source / "shards";
        for (int i = 0; i < kHostFiles; ++i) write_text_file(folder / ("host-file-" + std::to_string(i)), "x");
        for (int i = kHostFiles; i < kEntries; ++i) write_text_file(folder / ("pad-" + std::to_string(i)), "x");
        give_to(source, kOtherUser);
        auto probe = probe_model_folder(std::nullopt, source.string(), never_cancelled());
        ASSERT_TRUE(probe) << probe.error().display();
        std::vector<std::string> ids;
        for (const auto& unit : probe->response.units) ids.push_back(unit.id());
        const fs::path aside = spare() / "aside";
        ASSERT_TRUE(as_other_user([&] { return ::symlink(host.c_str(), aside.c_str()) == 0; }));

        // The swapping starts once the folder's first entry went.
        const auto watch = [&](const std::atomic<bool>& done, std::unique_ptr<RacingUser>& racer) {
            while (!done) {
                std::error_code error;
                std::size_t count = 0;
                for (fs::directory_iterator at(folder, error), end; !error && at != end; at.increment(error)) ++count;
                if (error || count < static_cast<std::size_t>(kEntries)) {
                    racer = std::make_unique<RacingUser>(RaceMoves{{{folder, aside}}, {}});
                    return;
                }
            }
        };
        expect_deletion_leaves_host(probe->response, ids, watch, host, kHostFiles);
    }
}

// Removing another user's folder without any race: the user's rights suffice.
TEST_F(ForeignSourceTest, AnotherUsersFolderIsRemovedWithItsOwnersRights) {
    for (const SourceKind kind : {SourceKind::HubRepository, SourceKind::RawFolder}) {
        SCOPED_TRACE(static_cast<int>(kind));
        fs::remove_all(sources());
        fs::create_directories(sources());
        fs::path file;
        const fs::path source = make_source(kind, file);
        auto probe = probe_model_folder(std::nullopt, source.string(), never_cancelled());
        ASSERT_TRUE(probe) << probe.error().display();
        std::vector<std::string> ids;
        for (const auto& unit : probe->response.units) ids.push_back(unit.id());
        auto removed = cleanup_model_folder_units(probe->response.canonical_path, probe->response, ids, std::nullopt);
        ASSERT_TRUE(removed) << removed.error().display();
        EXPECT_EQ(removed->deleted_unit_ids.size(), ids.size());
        EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << file;
    }
}

// Root's repository whose weights are a link to another user's file: the
// file is read with that user's rights, but the repository itself is root's
// and is removed by the worker (that user could not remove root's entries).
TEST_F(ForeignSourceTest, ARepositoryLinkingToAnotherUsersFileIsRemovedWithItsOwnRights) {
    const fs::path top = sources() / "hub-cache";
    test_support::HubRepo repo(top / "hub", "models--org--plain");
    repo.add_linked_file("config.json", R"({"model_type":"llama"})");
    const fs::path shared = top / "shared";
    write_text_file(shared / "weights.bin", std::string(64, 's'));
    give_to(shared, kOtherUser);
    fs::permissions(shared, fs::perms::owner_all);
    fs::permissions(shared / "weights.bin", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_symlink("../../../../shared/weights.bin", repo.snapshot() / "model.safetensors");
    auto probe = probe_model_folder(std::nullopt, top.string(), never_cancelled());
    ASSERT_TRUE(probe) << probe.error().display();
    std::vector<std::string> ids;
    for (const auto& unit : probe->response.units) ids.push_back(unit.id());
    ASSERT_EQ(ids.size(), 1u);
    auto removed = cleanup_model_folder_units(probe->response.canonical_path, probe->response, ids, std::nullopt);
    ASSERT_TRUE(removed) << removed.error().display();
    EXPECT_EQ(removed->deleted_unit_ids, ids);
    EXPECT_FALSE(fs::exists(fs::symlink_status(repo.snapshot() / "model.safetensors")));
    EXPECT_TRUE(fs::exists(shared / "weights.bin")) << "the linked file is not the repository's";
}

// Two users' repositories in a hub both may write (sticky 1777), each
// readable by its owner alone: deleting every unit removes each with its own
// owner's rights (one user's rights cannot reach the other's files).
TEST_F(ForeignSourceTest, EachRepositoryIsRemovedWithItsOwnersRights) {
    constexpr uid_t kThirdUser = 65533;
    const fs::path top = sources() / "hub-cache";
    const std::pair<const char*, uid_t> repositories[] = {{"models--org--first", kThirdUser},
                                                          {"models--org--second", kOtherUser}};
    for (const auto& [dir, owner] : repositories) {
        test_support::HubRepo repo(top / "hub", dir);
        repo.add_linked_file("config.json", R"({"model_type":"llama"})");
        repo.add_linked_file("model.safetensors", std::string(300, 'w'));
        give_to(repo.dir(), owner);
        for (const auto& entry : fs::recursive_directory_iterator(repo.dir())) {
            if (!entry.is_symlink()) fs::permissions(entry.path(), fs::perms::owner_all);
        }
        fs::permissions(repo.dir(), fs::perms::owner_all);
    }
    fs::permissions(top / "hub", fs::perms::all | fs::perms::sticky_bit);
    auto probe = probe_model_folder(std::nullopt, top.string(), never_cancelled());
    ASSERT_TRUE(probe) << probe.error().display();
    std::vector<std::string> ids;
    for (const auto& unit : probe->response.units) ids.push_back(unit.id());
    ASSERT_EQ(ids.size(), 2u);
    auto removed = cleanup_model_folder_units(probe->response.canonical_path, probe->response, ids, std::nullopt);
    ASSERT_TRUE(removed) << removed.error().display();
    EXPECT_EQ(removed->deleted_unit_ids.size(), 2u);
    for (const auto& [dir, owner] : repositories) EXPECT_FALSE(fs::exists(top / "hub" / dir)) << dir;
}

// A link the other user plants at the repository's name in a hub it may
// write (sticky 1777), while the import copies, is neither followed nor
// taken for the published model.
TEST_F(ForeignSourceTest, ALinkPlantedAtTheHubNameDuringTheCopyIsNotFollowed) {
    fs::create_directories(hub());
    foreign_staging::open_hub_to_others(hub(), root_.path());
    const fs::path raw = sources() / "big-model";
    write_text_file(raw / "config.json", R"({"hidden_size":64})");
    {
        std::ofstream out(raw / "model.safetensors", std::ios::binary);
        const std::string chunk(1 << 20, 'w');
        for (int i = 0; i < 160; ++i) out << chunk;
    }
    // A first import under another name gives the revision the decoy shows.
    auto first = request_for(raw, ImportMode::Copy, "op-first");
    first.slug = "first";
    auto done = run(std::move(first));
    ASSERT_TRUE(done) << error_of(done);
    const std::string revision = read_all(hub() / "models--tmbr--first" / "refs" / "main");
    ASSERT_EQ(revision.size(), 64u);

    // The other user's decoy: the same revision, no files.
    const fs::path decoy = sources() / "decoy";
    fs::create_directories(decoy / "refs");
    fs::create_directories(decoy / "snapshots" / revision);
    write_text_file(decoy / "refs" / "main", revision);
    give_to(decoy, kOtherUser);

    auto second = request_for(raw, ImportMode::Copy, "op-second");
    second.slug = "second";
    const fs::path name = hub() / "models--tmbr--second";
    const auto staging_made = [&] {
        std::error_code error;
        for (fs::directory_iterator at(hub() / ".staging-tmp", error), end; !error && at != end; at.increment(error)) {
            if (at->path().filename().string().starts_with("models--tmbr--second.import-")) return true;
        }
        return false;
    };
    std::atomic<bool> planted = false;
    std::atomic<bool> finished = false;
    std::thread planter([&] {
        // Once the copy is under way, the link goes in, made as that user
        // makes it (no fork while the import runs).
        while (!planted && !finished) {
            if (staging_made()) {
                planted = ::symlink(decoy.c_str(), name.c_str()) == 0 &&
                          ::lchown(name.c_str(), kOtherUser, kOtherUser) == 0;
            }
            std::this_thread::yield();
        }
    });
    auto outcome = run(std::move(second));
    finished = true;
    planter.join();
    ASSERT_TRUE(planted.load());
    ASSERT_TRUE(outcome) << error_of(outcome);
    EXPECT_EQ((*outcome)["published"].size(), 0u) << json::dump(*outcome);
    EXPECT_EQ((*outcome)["status"], "failed") << json::dump(*outcome);
    EXPECT_TRUE(fs::is_symlink(name));
    EXPECT_TRUE(fs::is_empty(decoy / "snapshots" / revision));
}

// The refs of another user's repository are read with that user's rights,
// beneath the repository and never through a link: a refs/main that links
// (symbolically, or by a hard link to a file of root's own folder) to a file
// only root can read does not give that file's content as the revision,
// whether the repository or its hub is probed. A hard link to a file the
// user can read is read as the user reads it.
TEST_F(ForeignSourceTest, AnotherUsersRefIsReadWithItsRights) {
    const std::string hidden = "feedface" "feedface" "feedface" "feedface" "feedface";
    struct Case {
        const char* name;
        bool hard_link;
        mode_t file_mode;
        bool whole_hub;
        bool resolves;
    };
    const Case cases[] = {
        {"a link to a file only root can read, repository probed", false, 0600, false, false},
        {"a link to a file only root can read, hub probed", false, 0600, true, false},
        {"a hard link to a file only root can read, repository probed", true, 0600, false, false},
        {"a hard link to a file only root can read, hub probed", true, 0600, true, false},
        {"a hard link to a file the user can read", true, 0644, false, true},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        fs::remove_all(sources());
        fs::create_directories(sources());
        const fs::path top = sources() / "hub-cache";
        test_support::HubRepo repo(top / "hub", "models--org--plain");
        repo.add_linked_file("config.json", R"({"model_type":"llama"})");
        // A snapshot under the hidden revision, so that only the ref decides.
        write_text_file(repo.dir() / "snapshots" / hidden / "config.json", R"({"model_type":"llama"})");
        fs::remove(repo.dir() / "refs" / "main");
        give_to(top, kOtherUser);
        // Root's file: in root's own folder for a hard link, else in the
        // user's repository (a link out of the source is refused anyway).
        const fs::path target = item.hard_link ? root_.path() / "private" / "revision" : repo.dir() / "kept";
        fs::remove(target);
        write_text_file(target, hidden);
        ASSERT_EQ(::chmod(target.c_str(), item.file_mode), 0);
        if (item.hard_link) {
            fs::create_hard_link(target, repo.dir() / "refs" / "main");
        } else {
            fs::create_symlink("../kept", repo.dir() / "refs" / "main");
            ASSERT_EQ(::lchown((repo.dir() / "refs" / "main").c_str(), kOtherUser, kOtherUser), 0);
        }

        auto probe = probe_model_folder(std::nullopt, (item.whole_hub ? top : repo.dir()).string(), never_cancelled());
        ASSERT_EQ(probe.has_value(), item.resolves) << (probe ? "" : probe.error().display());
        if (!probe) {
            EXPECT_EQ(probe.error().display().find(hidden), std::string::npos) << probe.error().display();
            continue;
        }
        ASSERT_EQ(probe->response.repositories.size(), 1u);
        EXPECT_EQ(probe->response.repositories[0].revision, hidden);
    }
}

// A file is read only with the rights of each user who could have chosen
// its path: whoever made the link that leads to it and owns any entry on the
// way, its own included; never with its owner's alone, and never with the
// rights of the first foreign entry a walk happened to meet.
TEST_F(ForeignSourceTest, AFileIsReadOnlyWithTheRightsOfEachUserWhoCouldHaveChosenItsPath) {
    constexpr uid_t kThirdUser = 65533;
    const std::string secret(kSecret.size(), 'b');
    struct Case {
        const char* name;
        // Lays the source out below `top`; the hub repository whose units
        // are imported.
        std::function<std::string(const fs::path& top)> shape;
        bool published;
    };
    // A file of the third user's, readable by that user alone (or by all).
    const auto third_users_file = [&](const fs::path& file, mode_t mode) {
        write_text_file(file, secret);
        ASSERT_EQ(::lchown(file.c_str(), kThirdUser, kThirdUser), 0);
        ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    };
    // Root's repository whose weights are another user's link, in a folder
    // of theirs, to the third user's file of `mode`.
    const auto their_link_in_roots_repository = [&](mode_t mode) {
        return [&, mode](const fs::path& top) {
            test_support::HubRepo repo(top / "hub", "models--org--plain");
            repo.add_linked_file("config.json", R"({"model_type":"llama"})");
            third_users_file(repo.dir() / "blobs" / "private", mode);
            const fs::path folder = repo.snapshot() / "weights";
            fs::create_directories(folder);
            fs::create_symlink("../../../blobs/private", folder / "model.safetensors");
            give_to(folder, kOtherUser);
            return std::string("org/plain");
        };
    };
    const Case cases[] = {
        {"one user's link to another user's private blob in a hub both share",
         [&](const fs::path& top) {
             const fs::path hub = top / "hub";
             test_support::HubRepo theirs(hub, "models--org--theirs");
             theirs.add_linked_file("config.json", R"({"model_type":"llama"})");
             give_to(theirs.dir(), kThirdUser);
             third_users_file(theirs.dir() / "blobs" / "private", 0600);
             test_support::HubRepo mine(hub, "models--org--mine");
             mine.add_linked_file("config.json", R"({"model_type":"llama"})");
             fs::create_symlink("../../../models--org--theirs/blobs/private", mine.snapshot() / "model.safetensors");
             give_to(mine.dir(), kOtherUser);
             fs::permissions(hub, fs::perms::all | fs::perms::sticky_bit);
             return std::string("org/mine");
         },
         false},
        {"another user's link in root's repository to a third user's private file",
         their_link_in_roots_repository(0600), false},
        {"another user's link in root's repository to a file every user can read",
         their_link_in_roots_repository(0644), true},
    };
    int round = 0;
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        fs::remove_all(hub());
        fs::remove_all(sources());
        fs::create_directories(sources());
        const fs::path top = sources() / "hub-cache";
        const std::string repo_id = item.shape(top);
        auto request = request_for(top, ImportMode::Copy, "op-" + std::to_string(++round));
        request.selected_unit_ids.clear();
        for (const auto& repository : request.expected.repositories) {
            if (repository.hf_repo != repo_id) continue;
            request.selected_unit_ids = repository.unit_ids;
        }
        ASSERT_FALSE(request.selected_unit_ids.empty());
        for (const auto& unit : request.expected.units) EXPECT_FALSE(unit.modes().link.available);
        auto outcome = run(std::move(request));
        ASSERT_TRUE(outcome) << error_of(outcome);
        EXPECT_EQ((*outcome)["published"].size(), item.published ? 1u : 0u) << json::dump(*outcome);
        if (!item.published) {
            EXPECT_EQ((*outcome)["failed"].size(), 1u) << json::dump(*outcome);
            for (const auto& failed : (*outcome)["failed"]) {
                EXPECT_NE(failed["reason"].get<std::string>().find("Permission denied"), std::string::npos)
                    << json::dump(*outcome);
            }
        }
        bool found = false;
        for (const fs::path& path : cached_files()) found = found || read_all(path) == secret;
        EXPECT_EQ(found, item.published);
    }
}

// A link of another user's on the selected path itself, into a folder only
// root can enter: the folder is judged as reached through that link, so it
// is only copied, with that user's rights, which do not reach it.
TEST_F(ForeignSourceTest, ALinkOnTheSelectedPathIsFollowedOnlyWithTheRightsOfItsMaker) {
    const fs::path model = root_.path() / "private" / "model";
    write_text_file(model / "config.json", R"({"hidden_size":64})");
    write_text_file(model / "model.safetensors", kSecret);
    const fs::path own = sources() / "own";
    fs::create_directories(own);
    fs::create_symlink(model, own / "model");
    give_to(own, kOtherUser);
    const fs::path selected = own / "model";

    auto probe = probe_model_folder(std::nullopt, selected.string(), never_cancelled());
    ASSERT_TRUE(probe) << probe.error().display();
    EXPECT_EQ(probe->response.canonical_path, model.string());
    EXPECT_FALSE(probe->response.modes.link.available);
    EXPECT_FALSE(probe->response.modes.move.available);
    EXPECT_TRUE(copied_instead(probe->response.modes.move)) << probe->response.modes.move.reason.value_or("");
    // As selected (copied instead of moved), and by the path the probe
    // resolved, which no longer matches what was probed.
    const std::pair<ImportMode, fs::path> requests[] = {
        {ImportMode::Copy, selected}, {ImportMode::Move, selected}, {ImportMode::Copy, model}};
    int round = 0;
    for (const auto& [mode, path] : requests) {
        auto request = request_for(selected, mode, "op-" + std::to_string(++round));
        request.path = path.string();
        auto outcome = run(std::move(request));
        if (outcome) EXPECT_EQ((*outcome)["published"].size(), 0u) << json::dump(*outcome);
        expect_secret_never_cached();
        EXPECT_TRUE(fs::exists(model / "model.safetensors"));
    }
}

// A folder of root's model folder that others may add entries to (an empty
// sticky 1777 `tmp/` a tool left): the tree is no longer root's alone. It is
// neither linked nor moved, and its deletion, while another user adds a
// folder there and swaps it for a link to a host folder, removes nothing
// through that link.
TEST_F(ForeignSourceTest, AFolderOthersMayAddToMakesTheTreeOnlyCopiedAndRemovedBeneathHeldFolders) {
    const fs::path host = root_.path() / "host";
    constexpr int kHostFiles = 200;
    constexpr int kEntries = 3000;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        fs::remove_all(sources());
        fs::remove_all(host);
        fs::create_directories(host);
        for (int i = 0; i < kHostFiles; ++i) write_text_file(host / ("host-file-" + std::to_string(i)), "host file");
        const fs::path raw = sources() / "raw-model";
        write_text_file(raw / "config.json", R"({"hidden_size":64})");
        write_text_file(raw / "model.safetensors", "weights");
        for (int i = 0; i < kEntries; ++i) write_text_file(raw / ("pad-" + std::to_string(i)), "x");
        // The sticky folder's name the removal lists last of a few, so that
        // the other user's folder is there by the time it is reached.
        std::string sticky;
        std::size_t latest = 0;
        for (const char* name : {"tmp", ".cache", "scratch", "work", "t0", "t1", "t2", "t3", "t4", "t5"}) {
            fs::create_directory(raw / name);
            std::size_t position = 0;
            for (const auto& entry : fs::directory_iterator(raw)) {
                if (entry.path().filename() == name) break;
                ++position;
            }
            if (sticky.empty() || position > latest) {
                if (!sticky.empty()) fs::remove(raw / sticky);
                sticky = name;
                latest = position;
            } else {
                fs::remove(raw / name);
            }
        }
        fs::permissions(raw / sticky, fs::perms::all | fs::perms::sticky_bit);

        auto probe = probe_model_folder(std::nullopt, raw.string(), never_cancelled());
        ASSERT_TRUE(probe) << probe.error().display();
        for (const auto& unit : probe->response.units) {
            EXPECT_FALSE(unit.modes().move.available);
            EXPECT_FALSE(unit.modes().link.available);
            EXPECT_TRUE(copied_instead(unit.modes().move)) << unit.modes().move.reason.value_or("");
        }
        std::vector<std::string> ids;
        for (const auto& unit : probe->response.units) ids.push_back(unit.id());

        // Once the removal began: the other user's folder, named as the host's
        // files, swapped again and again for a link to the host folder.
        const fs::path planted = raw / sticky / "x";
        const fs::path aside = spare() / "aside";
        const auto watch = [&](const std::atomic<bool>& done, std::unique_ptr<RacingUser>& racer) {
            while (!done) {
                if (fs::exists(raw / "pad-0") && fs::exists(raw / ("pad-" + std::to_string(kEntries - 1)))) continue;
                (void)as_other_user([&] {
                    if (::mkdir(planted.c_str(), 0755) != 0) return false;
                    for (int i = 0; i < kHostFiles; ++i) {
                        const std::string file = (planted / ("host-file-" + std::to_string(i))).string();
                        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                        if (fd >= 0) ::close(fd);
                    }
                    return ::symlink(host.c_str(), aside.c_str()) == 0;
                });
                racer = std::make_unique<RacingUser>(RaceMoves{{{planted, aside}}, {}});
                return;
            }
        };
        expect_deletion_leaves_host(probe->response, ids, watch, host, kHostFiles);
    }
}

// A source of more entries than every tree the worker reads may hold is
// refused; one entry less is measured.
TEST_F(ForeignSourceTest, TheProbeKeepsTheEntryBoundOfEveryTreeTheWorkerReads) {
    const fs::path dir = sources() / "tree";
    for (int i = 0; i < 4; ++i) write_text_file(dir / ("f" + std::to_string(i)), "x");
    struct Case {
        std::uint64_t listed_before;
        bool refused;
    };
    constexpr std::uint64_t kLimit = cache::kSourceEntryLimit;
    for (const Case item : {Case{kLimit - 5, false}, Case{kLimit - 4, false}, Case{kLimit - 3, true}}) {
        auto measured = measure_source_tree(dir, dir, 0, false, never_cancelled(), item.listed_before);
        EXPECT_EQ(!measured, item.refused) << item.listed_before;
        if (!measured) EXPECT_NE(measured.error().display().find("more than 1000000 entries"), std::string::npos);
    }
}

}  // namespace
}  // namespace tamber_worker::model_import
