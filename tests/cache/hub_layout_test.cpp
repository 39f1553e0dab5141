/*
 * Checks how the worker names, resolves, sizes, searches, lists and removes the repositories of a
 * hub on disk. Tests that need a hub build a small one in a temporary directory, change it with
 * links, odd names or replaced folders, and compare what the cache functions return with figures
 * worked out by hand. Where several functions answer the same question, by path, by descriptor or
 * through an opened repository, they are run on the same tree so that their answers cannot drift
 * apart. No state passes from one test to another.
 */
#include "cache/hub_layout.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache/repository.hpp"
#include "cache/source_tree.hpp"
#include "support/config_fixtures.hpp"
#include "support/exchanged_folders.hpp"
#include "support/file_helpers.hpp"
#include "support/hub_tree.hpp"
#include "util/unique_fd.hpp"

namespace tamber_worker {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using test_support::HubRepo;
using test_support::write_text_file;

// A directory name is "models--" followed by the id with each slash turned into "--". The way back
// splits at double hyphens only, so the single hyphen in tmbr/my-model survives.
TEST(HubNames, RepositoryDirectoryNamesAndBack) {
    struct Case {
        std::string id;
        std::string dir;
    };
    const std::vector<Case> cases = {
        {"org/name", "models--org--name"},
        {"a/b/c", "models--a--b--c"},
        {"plain", "models--plain"},
        {"tmbr/my-model", "models--tmbr--my-model"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cache::repo_dir_name(c.id), c.dir) << c.id;
        EXPECT_EQ(cache::repo_id_from_dir_name(c.dir), c.id) << c.dir;
    }
    // The prefix without an id names nothing, and other kinds of repository are refused rather
    // than read as models.
    EXPECT_EQ(cache::repo_id_from_dir_name("models--"), std::nullopt);
    EXPECT_EQ(cache::repo_id_from_dir_name("datasets--org--name"), std::nullopt);
    EXPECT_EQ(cache::hub_repo_dir("/c", "org/name"), fs::path("/c/hub/models--org--name"));
    // The marker's name is the whole directory name plus a suffix, which puts it beside the
    // repository and not inside it.
    EXPECT_EQ(cache::ownership_marker_path("/c/hub/models--org--name"), fs::path("/c/hub/models--org--name.tmbr.lock"));
}

// A ref counts when it holds exactly 40 or 64 hex digits, apart from a final line break. If main
// exists it alone decides, even when its content is invalid; otherwise the first name in byte
// order that does not start with a dot is taken.
TEST(HubRevisions, RefsResolveByTheirRules) {
    const std::string rev40(40, 'a');
    // The two revisions differ in length and digit, so a wrong result shows which ref was picked.
    const std::string rev64(64, 'b');
    struct Case {
        std::string label;
        std::vector<std::pair<std::string, std::string>> refs;  // name, content
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"main with a line break", {{"main", rev40 + "\n"}}, rev40},
        {"64 digits", {{"main", rev64}}, rev64},
        {"upper case kept", {{"main", "ABCDEF" + std::string(34, '0')}}, "ABCDEF" + std::string(34, '0')},
        {"39 digits", {{"main", std::string(39, 'a')}}, std::nullopt},
        {"41 digits", {{"main", std::string(41, 'a')}}, std::nullopt},
        {"not hex", {{"main", std::string(39, 'a') + "g"}}, std::nullopt},
        {"no main: first by bytes", {{"dev", rev64}, {"beta", rev40}}, rev40},
        {"an invalid main is not replaced by another ref", {{"main", "nope"}, {"dev", rev40}}, std::nullopt},
        {"empty refs", {}, std::nullopt},
        // A publish killed before its rename leaves only its temporary: the
        // repository has no revision yet, so the next staging publishes again.
        {"an interrupted publish's temporary is no ref", {{".main.tmbr-publish", rev40}}, std::nullopt},
        {"hidden names are passed over", {{".main.tmbr-publish", rev64}, {"dev", rev40}}, rev40},
    };
    for (const Case& c : cases) {
        TempDir root;
        const fs::path repo = root / "models--org--name";
        fs::create_directories(repo / "refs");
        // Files are written in the order listed. In the case without main, dev is written before
        // beta and beta must still win, so the choice goes by name and not by creation.
        for (const auto& [name, content] : c.refs) write_text_file(repo / "refs" / name, content);
        // Every reader of a repository's refs resolves them alike.
        EXPECT_EQ(cache::resolve_ref_revision(repo), c.expected) << c.label;
        const util::UniqueFd folder(::open(repo.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        EXPECT_EQ(cache::resolve_ref_revision_at(folder.get()), c.expected) << c.label;
        const auto held = cache::Repository::open_dir(repo);
        // The result has two levels, and both must hold before the repository can be used: the
        // call succeeded, and it yielded a repository.
        ASSERT_TRUE(held && *held) << c.label;
        EXPECT_EQ((*held)->revision(), c.expected) << c.label;
        const auto listed = cache::SourceFolder::open_own(repo);
        ASSERT_TRUE(listed) << c.label;
        EXPECT_EQ(cache::read_ref_revision(*listed), c.expected) << c.label;
    }
    TempDir root;
    // A missing repository is reported as having no revision, just like one with empty refs.
    EXPECT_EQ(cache::resolve_ref_revision(root / "no-repo"), std::nullopt);
}

// Having some snapshot is not enough: the folder must be the one named by the revision that the
// refs resolve to.
TEST(HubRevisions, ResolvedSnapshotMustBeTheResolvedRevision) {
    TempDir root;
    HubRepo repo(root.path(), "models--org--name");
    // A fresh HubRepo already has refs/main and the matching snapshot folder, even before a file
    // is added.
    EXPECT_TRUE(cache::has_resolved_snapshot(repo.dir()));

    // refs/main moves on; only the old revision has a snapshot.
    write_text_file(repo.dir() / "refs" / "main", std::string(40, 'c'));
    EXPECT_FALSE(cache::has_resolved_snapshot(repo.dir()));
    // The old snapshot folder is still there, but without refs no revision leads to it.
    fs::remove_all(repo.dir() / "refs");
    EXPECT_FALSE(cache::has_resolved_snapshot(repo.dir()));
    EXPECT_FALSE(cache::has_resolved_snapshot(root / "missing"));
}

// What lies at a ref's name, or at the refs and snapshot folders, in a hub
// others may write is read only as a plain file or folder of the repository
// itself: a link (to a file only root can read, or to another folder) is
// not followed, a FIFO not waited on, a file longer than a ref not read.
TEST(HubRevisions, OnlyThePlainFilesAndFoldersOfTheRepositoryAreRead) {
    const std::string revision(40, 'd');
    struct Case {
        const char* label;
        // The ref is the repository's own plain file (only the snapshot is planted).
        bool own_ref;
        // Called once refs and snapshots exist as empty folders and before anything is opened, so
        // a case can remove either folder and put a link in its place.
        std::function<void(const fs::path& repo, const fs::path& outside)> plant;
    };
    const auto ref_file = [](const fs::path& repo) { return repo / "refs" / "main"; };
    const std::vector<Case> cases = {
        {"main a link to a file only root can read", false,
         [&](const fs::path& repo, const fs::path& outside) {
             const fs::path secret = outside / "secret";
             // The target holds a valid revision, so following the link would show up as a
             // resolved ref even when the test runs as root and the file mode stops nothing.
             write_text_file(secret, revision);
             fs::permissions(secret, fs::perms::owner_read);
             fs::create_symlink(secret, ref_file(repo));
         }},
        {"main a FIFO", false,
         [&](const fs::path& repo, const fs::path&) { ASSERT_EQ(::mkfifo(ref_file(repo).c_str(), 0644), 0); }},
        {"main longer than a ref", false,
         [&](const fs::path& repo, const fs::path&) {
             // The first 40 characters alone would be a valid revision, so a reader that cut the
             // file at its limit or trimmed the spaces would wrongly accept it.
             write_text_file(ref_file(repo), revision + std::string(cache::kRefFileLimit, ' '));
         }},
        {"refs a link to another folder", false,
         [&](const fs::path& repo, const fs::path& outside) {
             write_text_file(outside / "refs" / "main", revision);
             // The folder is still empty, so a plain remove is enough; it has to go before the
             // link can take its name.
             fs::remove(repo / "refs");
             fs::create_symlink(outside / "refs", repo / "refs");
         }},
        {"the snapshot a link to another folder", true,
         [&](const fs::path& repo, const fs::path& outside) {
             write_text_file(ref_file(repo), revision);
             // The link's target really exists. A check that followed it would therefore find a
             // folder and answer true.
             fs::create_directories(outside / "snapshot");
             fs::create_symlink(outside / "snapshot", repo / "snapshots" / revision);
         }},
        {"snapshots a link to another folder", true,
         [&](const fs::path& repo, const fs::path& outside) {
             write_text_file(ref_file(repo), revision);
             fs::create_directories(outside / "snapshots" / revision);
             fs::remove(repo / "snapshots");
             fs::create_symlink(outside / "snapshots", repo / "snapshots");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir root;
        const fs::path repo = root / "hub" / "models--org--name";
        const fs::path outside = root / "outside";
        fs::create_directories(repo / "refs");
        fs::create_directories(repo / "snapshots");
        fs::create_directories(outside);
        c.plant(repo, outside);
        // With the repository's own ref the revision must still resolve, because only the snapshot
        // side was replaced; in the other cases nothing may resolve.
        const auto expected = c.own_ref ? std::optional<std::string>(revision) : std::nullopt;
        const util::UniqueFd folder(::open(repo.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(folder.valid());
        EXPECT_EQ(cache::resolve_ref_revision_at(folder.get()), expected);
        EXPECT_EQ(cache::resolve_ref_revision(repo), expected);
        // False in every case, for one of two reasons: no revision was resolved, or the revision's
        // folder can be reached only through a link.
        EXPECT_FALSE(cache::has_resolved_snapshot_at(folder.get()));
        EXPECT_FALSE(cache::has_resolved_snapshot(repo));
        const auto held = cache::Repository::open_dir(repo);
        ASSERT_TRUE(held && *held);
        EXPECT_FALSE((*held)->has_resolved_snapshot());
    }
}

// The hub's own tools count a repository as the sum of its blobs; the worker's
// walks must agree, whether a file is reached through a snapshot link or a
// second hard link.
TEST(HubSizes, EveryFileCountsOnceThroughLinksAndHardLinks) {
    TempDir root;
    const fs::path hub = root / "hub";
    HubRepo repo(hub, "models--org--name");
    repo.add_linked_file("config.json", std::string(100, 'c'));
    repo.add_linked_file("model.safetensors", std::string(5000, 'w'));
    repo.add_linked_file("sub/tokenizer.json", std::string(30, 't'));
    // The blobs hold 100 + 5000 + 30 = 5130 bytes and the ref 40, giving 5170. The links under
    // snapshots add nothing of their own.
    const std::uint64_t blobs = 5130 + 40;  // and refs/main

    EXPECT_EQ(cache::dir_size_bytes(repo.dir()), blobs);
    EXPECT_EQ(cache::tree_size_bytes(repo.dir()), blobs);

    // Gives the 5000-byte blob a second name. A walk that added up names instead of files would
    // now reach 10170.
    fs::create_hard_link(repo.dir() / "blobs" / test_support::sha256_hex(std::string(5000, 'w')),
                         repo.dir() / "hardlinked.bin");
    EXPECT_EQ(cache::dir_size_bytes(repo.dir()), blobs);
    EXPECT_EQ(cache::tree_size_bytes(repo.dir()), blobs);

    const util::UniqueFd held = test_support::hold_folder(hub);
    const auto models = cache::list_held_hub_models(held.get(), hub);
    ASSERT_EQ(models.size(), 1u);
    EXPECT_EQ(models[0].name, "models--org--name");
    // The listing's size covers the whole repository, refs/main included.
    EXPECT_EQ(models[0].size_bytes, blobs);
}

// A link back to an ancestor (or two links pointing at each other's
// directories) must not make a walk recurse until the stack runs out.
TEST(HubSizes, LinkCyclesEndAndCountOnce) {
    TempDir root;
    const fs::path repo = root / "models--org--name";
    write_text_file(repo / "snapshots" / "r" / "a" / "file.gguf", std::string(10, 'x'));
    // Relative links are resolved from the folder that holds them, so this one leads from a up to
    // snapshots, its own ancestor.
    fs::create_directory_symlink("../..", repo / "snapshots" / "r" / "a" / "up");
    fs::create_directory_symlink(repo / "snapshots", repo / "snapshots" / "r" / "self");
    fs::create_directories(repo / "p");
    fs::create_directories(repo / "q");
    // These two folders hold only links to each other, so they add no bytes, but a walk that
    // followed links would go back and forth between them.
    fs::create_directory_symlink("../q", repo / "p" / "to-q");
    fs::create_directory_symlink("../p", repo / "q" / "to-p");

    EXPECT_EQ(cache::tree_size_bytes(repo), 10u);
    EXPECT_EQ(cache::dir_size_bytes(repo), 10u);
    std::vector<std::string> gguf;
    cache::collect_gguf_files(repo / "snapshots", std::nullopt, gguf);
    // The file is listed once, under its real path, and not again through the links as something
    // like r/a/up/r/a/file.gguf.
    EXPECT_EQ(gguf, std::vector<std::string>{"r/a/file.gguf"});
}

// A linked folder may lead anywhere on the host: the walks sum the tree
// without entering one, whether it leads out or back inside.
TEST(HubSizes, LinkedFoldersAreNeverEntered) {
    TempDir root;
    write_text_file(root / "outside" / "host.bin", std::string(1000, 'h'));
    const fs::path repo = root / "models--org--name";
    write_text_file(repo / "snapshots" / "r" / "file.bin", std::string(10, 'x'));
    // Three steps up from r lead through snapshots and the repository to the temporary root, so
    // the link does reach the outside folder. Entering it would make the sum 1010.
    fs::create_directory_symlink("../../../outside", repo / "snapshots" / "r" / "out");
    fs::create_directory_symlink(root / "outside", repo / "absolute");
    fs::create_directory_symlink(".", repo / "snapshots" / "r" / "here");

    EXPECT_EQ(cache::tree_size_bytes(repo), 10u);
    EXPECT_EQ(cache::dir_size_bytes(repo), 10u);
}

// On shallow trees the two walks agree; this is where they part. dir_size_bytes stops at a fixed
// depth, while tree_size_bytes still counts the file one level further down, giving 7 + 1000.
TEST(HubSizes, DepthLimitOfTheInventoryWalk) {
    TempDir root;
    // Six directory levels below the start: counted. Seven: not.
    write_text_file(root / "1/2/3/4/5/6/counted", std::string(7, 'x'));
    write_text_file(root / "1/2/3/4/5/6/7/not-counted", std::string(1000, 'x'));
    EXPECT_EQ(cache::dir_size_bytes(root.path()), 7u);
    EXPECT_EQ(cache::tree_size_bytes(root.path()), 1007u);
}

// Only a suffix of two five-digit numbers marks a shard. It is then removed and the whole name,
// folder included, becomes lower case, so shards spelled differently share one base name. Any
// other name comes back unchanged, capitals too, as Model-Q4_K_M.gguf and x-1-of-2.gguf show.
TEST(HubGguf, ShardBaseNames) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Model-Q4_K_M-00001-of-00003.GGUF", "model-q4_k_m.gguf"},
        {"model-q4_k_m.gguf", "model-q4_k_m.gguf"},
        {"Model-Q4_K_M.gguf", "Model-Q4_K_M.gguf"},
        {"x-1-of-2.gguf", "x-1-of-2.gguf"},
        {"-00001-of-00002.gguf", ".gguf"},
        {"Q4/Model-Q4_K_M-00001-of-00002.gguf", "q4/model-q4_k_m.gguf"},
        {"weights.bin", "weights.bin"},
    };
    for (const auto& [name, base] : cases) EXPECT_EQ(cache::gguf_shard_base_name(name), base) << name;
}

// The extension and the mmproj prefix are matched in any letter case. Only a file name that starts
// with mmproj is left out, so model-mmproj.gguf stays.
TEST(HubGguf, CollectsWeightFilesButNoProjectors) {
    TempDir root;
    for (const char* name : {"mmproj-model-f16.gguf", "MMPROJ.gguf", "model-mmproj.gguf", "weights.GGUF", "README.md",
                             "Q8_0/m-Q8_0.gguf"}) {
        write_text_file(root / name, "x");
    }
    std::vector<std::string> found;
    cache::collect_gguf_files(root.path(), std::nullopt, found);
    // Directory order is unspecified, so the result is sorted before it is compared.
    std::ranges::sort(found);
    EXPECT_EQ(found, (std::vector<std::string>{"Q8_0/m-Q8_0.gguf", "model-mmproj.gguf", "weights.GGUF"}));

    std::vector<std::string> prefixed;
    // The prefix is put in front of each path, which is otherwise relative to the folder where the
    // walk starts.
    cache::collect_gguf_files(root / "Q8_0", std::string("base"), prefixed);
    EXPECT_EQ(prefixed, std::vector<std::string>{"base/m-Q8_0.gguf"});
}

// The token is found after a hyphen, dot or underscore and returned in the file's own spelling, so
// m_f32.gguf gives f32 and not F32.
TEST(HubGguf, QuantisationTokens) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"model-Q4_K_M.gguf", "Q4_K_M"}, {"model.IQ2_XS.gguf", "IQ2_XS"}, {"m-TQ1_0.gguf", "TQ1_0"},
        {"m-BF16.gguf", "BF16"},         {"m_f32.gguf", "f32"},           {"gpt-oss-MXFP4.gguf", "MXFP4"},
    };
    for (const auto& [name, token] : cases) {
        std::string found;
        EXPECT_TRUE(re2::RE2::PartialMatch(name, cache::gguf_quant_pattern(), &found)) << name;
        EXPECT_EQ(found, token) << name;
    }
    std::string none;
    // No separator stands before q4 here, so the pattern finds no token.
    EXPECT_FALSE(re2::RE2::PartialMatch("modelq4.gguf", cache::gguf_quant_pattern(), &none));
}

TEST(HubRemoval, RemovesOnlyRealDirectoriesWithTheirMarker) {
    TempDir root;
    const fs::path hub = root / "hub";
    HubRepo repo(hub, "models--org--name");
    repo.add_linked_file("w.bin", std::string(2048, 'w'));
    write_text_file(cache::ownership_marker_path(repo.dir()), "{}");
    write_text_file(hub / "plain-file", "x");
    // The link leads to the real repository, so a removal that followed it would delete the very
    // files checked further down.
    fs::create_directory_symlink(repo.dir(), hub / "models--link");

    const util::UniqueFd held(::open(hub.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(held.valid());
    const auto remove = [&](const std::string& name, std::uint64_t& freed) {
        // The hub is passed as an open descriptor together with the entry's name; the full path
        // goes along as well.
        return cache::remove_repo_dir(held.get(), name, hub / name, freed);
    };
    std::uint64_t freed = 0;
    EXPECT_EQ(remove("models--link", freed), false);
    EXPECT_EQ(remove("plain-file", freed), false);
    EXPECT_EQ(remove("absent", freed), false);
    // The three refused calls must leave the count at 0, so the figure checked after the real
    // removal belongs to that removal alone.
    EXPECT_EQ(freed, 0u);
    EXPECT_TRUE(fs::exists(repo.dir() / "refs" / "main"));

    EXPECT_EQ(remove("models--org--name", freed), true);
    // 2048 + 40 = 2088. The marker is deleted too, but its two bytes are not part of the count.
    EXPECT_EQ(freed, 2048u + 40);  // blob and refs/main
    EXPECT_FALSE(fs::exists(repo.dir()));
    EXPECT_FALSE(fs::exists(cache::ownership_marker_path(repo.dir())));
    EXPECT_TRUE(fs::exists(hub / "plain-file"));
}

// Names are chosen by their "models--" prefix alone, so the marker beside a repository is listed
// as well and callers that want only repositories have to sort it out themselves.
TEST(HubListing, ListsRepositoryEntriesOnly) {
    TempDir root;
    const fs::path hub = root / "hub";
    HubRepo(hub, "models--a--b");
    write_text_file(hub / "models--a--b.tmbr.lock", "{}");
    fs::create_directories(hub / ".staging-tmp");
    fs::create_directories(hub / "datasets--x--y");
    auto names = cache::list_repo_dir_names(hub);
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{"models--a--b", "models--a--b.tmbr.lock"}));
    EXPECT_TRUE(cache::list_repo_dir_names(root / "missing").empty());
    // An invalid descriptor gives an empty list, the same answer as a hub that does not exist.
    EXPECT_TRUE(cache::list_held_hub_models(-1, root / "missing").empty());
}

TEST(HubNames, InvalidUtf8IsReplaced) {
    EXPECT_EQ(cache::lossy_text("ok"), "ok");
    // The invalid byte becomes U+FFFD, which is EF BF BD in UTF-8, and its neighbours stay. The
    // literals are split because a "b" directly after \xff would be read as one more hex digit.
    EXPECT_EQ(cache::lossy_text("a\xff" "b"), "a\xEF\xBF\xBD" "b");
    // A valid two-byte character passes through unchanged.
    EXPECT_EQ(cache::lossy_text("\xC3\xA9"), "\xC3\xA9");
}

}  // namespace
}  // namespace tamber_worker
