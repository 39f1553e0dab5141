/*
 * Checks the JSON record of an ownership marker and the file that carries it. The record text
 * comes from lock_record_json; write_ownership_marker puts a text at ownership_marker_path(repo),
 * and the presence check and the removal are then tried on that same path. The tests on files work
 * in a temporary hub and put links, folders or a FIFO at the marker's name first. The last test
 * also covers the bounded reader and the exclusive creation of worker files, which must not follow
 * links either.
 */
#include "cache/ownership_marker.hpp"

#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "cache/hub_layout.hpp"
#include "cache/worker_file.hpp"
#include "support/config_fixtures.hpp"
#include "support/hub_tree.hpp"
#include "util/json.hpp"

namespace tamber_worker {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using test_support::write_text_file;

// Follows links, and gives an empty string when the file cannot be opened, so a comparison with
// non-empty text also fails for a missing file.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(OwnershipMarker, RecordKeysInOrderAndNullRevision) {
    // Taken before the record is made, so "staged_at" can equal it within the same second but
    // never be smaller while the clock runs forward.
    const std::uint64_t before = cache::unix_now_secs();
    const std::string text = cache::lock_record_json("org/name", std::nullopt, "node-1", "upstream");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '}');
    const auto record = json::parse(text);
    ASSERT_TRUE(record);
    // The keys are gathered in iteration order and compared as a sequence, so a reordered record
    // fails even when it holds the same keys.
    std::vector<std::string> keys;
    for (const auto& [key, value] : record->items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"repo", "revision", "node_id", "staged_at", "source", "by"}));
    EXPECT_TRUE((*record)["revision"].is_null());
    EXPECT_GE((*record)["staged_at"].get<std::uint64_t>(), before);
    EXPECT_EQ((*record)["by"], "tamber-worker");
    // None of the values passed in holds a space, so one found here could only come from the
    // formatting of the record.
    EXPECT_EQ(text.find(' '), std::string::npos);

    const auto with_revision = json::parse(cache::lock_record_json("tmbr/x", std::string("abc"), "n", "seed"));
    ASSERT_TRUE(with_revision);
    EXPECT_EQ((*with_revision)["revision"], "abc");
    EXPECT_EQ((*with_revision)["source"], "seed");
}

// Only a plain file counts: a link (dangling or not) and a folder under the
// marker's name are no marker (the other user's entries: planted_marker_test).
TEST(OwnershipMarker, PresenceIsAPlainFile) {
    TempDir root;
    const fs::path repo = root / "hub" / "models--org--name";
    fs::create_directories(repo);
    EXPECT_FALSE(cache::has_ownership_marker(repo));
    // Nothing is ever created at "nowhere", so this link dangles.
    fs::create_symlink(root / "nowhere", cache::ownership_marker_path(repo));
    EXPECT_FALSE(cache::has_ownership_marker(repo));
    fs::remove(cache::ownership_marker_path(repo));
    fs::create_directory(cache::ownership_marker_path(repo));
    EXPECT_FALSE(cache::has_ownership_marker(repo));
    fs::remove(cache::ownership_marker_path(repo));

    // The second text is shorter than the first (2 bytes after 11), so an overwrite that left old
    // bytes behind would show in the comparison below.
    ASSERT_TRUE(cache::write_ownership_marker(repo, "{\"first\":1}"));
    ASSERT_TRUE(cache::write_ownership_marker(repo, "{}"));
    EXPECT_EQ(read_file(cache::ownership_marker_path(repo)), "{}");
    // The marker is a sibling: the repository's removal alone leaves it.
    fs::remove_all(repo);
    EXPECT_TRUE(fs::exists(cache::ownership_marker_path(repo)));
    cache::remove_ownership_marker(repo);
    EXPECT_FALSE(fs::exists(cache::ownership_marker_path(repo)));
    // Removing a marker that is already gone must be harmless; the call only has to return.
    cache::remove_ownership_marker(repo);
}

// Someone who may write into a cache root plants something at the marker's
// name; the worker, running as root, must not write through it.
TEST(OwnershipMarker, PlantedLinksAndSpecialFilesAreRefused) {
    TempDir root;
    const fs::path repo = root / "hub" / "models--org--name";
    fs::create_directories(repo);
    const fs::path host_file = root / "host-file";
    write_text_file(host_file, "precious");
    const fs::path marker = cache::ownership_marker_path(repo);

    // A link is replaced by the marker written whole, never written through;
    // a FIFO or a folder at the name is refused.
    struct Plant {
        std::string label;
        std::function<void()> plant;
        // Whether the write is expected to succeed with this entry in place.
        bool written;
    };
    const std::vector<Plant> plants = {
        {"symbolic link", [&] { fs::create_symlink(host_file, marker); }, true},
        {"hard link", [&] { fs::create_hard_link(host_file, marker); }, true},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(marker.c_str(), 0600), 0); }, false},
        {"directory", [&] { fs::create_directory(marker); }, false},
    };
    for (const Plant& plant : plants) {
        plant.plant();
        const auto written = cache::write_ownership_marker(repo, cache::lock_record_json("org/name", {}, "n", "peer"));
        EXPECT_EQ(written.has_value(), plant.written) << plant.label;
        // For the hard link this is the telling check: both names share one inode, so writing in
        // place would change the host file although no link is followed.
        EXPECT_EQ(read_file(host_file), "precious") << plant.label;
        if (plant.written) {
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(marker))) << plant.label;
            EXPECT_NE(read_file(marker), "precious") << plant.label;
        }
        // Frees the name for the next plant. It removes the entry itself, not a link's target, and
        // also works for the empty folder.
        fs::remove(marker);
    }
    EXPECT_FALSE(cache::read_worker_file(root / "missing", 10));
    fs::create_symlink(host_file, root / "link");
    EXPECT_FALSE(cache::read_worker_file(root / "link", 100));
    // The text is 8 bytes long: a limit of 3 refuses the file instead of returning a cut text, and
    // a limit of exactly 8 still reads it.
    EXPECT_FALSE(cache::read_worker_file(host_file, 3));
    EXPECT_EQ(cache::read_worker_file(host_file, 8), "precious");

    EXPECT_TRUE(cache::create_worker_file_exclusive(root.path() / cache::kWriteProbeName));
    EXPECT_FALSE(cache::create_worker_file_exclusive(root.path() / cache::kWriteProbeName));
    // The link leads to an existing file, yet creation must fail on the name itself and leave the
    // target as it was.
    fs::create_symlink(host_file, root / "probe-link");
    EXPECT_FALSE(cache::create_worker_file_exclusive(root / "probe-link"));
    EXPECT_EQ(read_file(host_file), "precious");
}

}  // namespace
}  // namespace tamber_worker
