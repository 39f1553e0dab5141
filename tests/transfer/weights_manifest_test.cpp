/*
 * Checks when a verification marker may stand in for hashing a model's files again. A marker is a
 * JSON file beside the repository directory that ties a manifest to the size and modification time
 * of the snapshot's files. The tests write one, then change a file, the manifest or the marker's
 * text and expect it to be refused. The path rule and the root hash, on which that decision rests,
 * are tested before it, and the file stamps and error texts after it. MarkerTest builds a new tree
 * for each test, so none starts with a marker.
 */
#include "cache/weights_manifest.hpp"

#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/config_fixtures.hpp"
#include "support/hub_tree.hpp"

namespace tamber_worker {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using test_support::write_text_file;
using protocol::WeightsManifest;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Sets a file's modification time to `seconds` (nanoseconds 0).
void set_mtime(const fs::path& path, time_t seconds) {
    // The first entry is the access time, the second the modification time. With flags of 0 the
    // call follows links, so the target's time is set and not the link's.
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(RelativePathRule, CanonicalPathsOnly) {
    // The last path needs its length given, since a plain literal would end at the NUL and test
    // just "a".
    const std::vector<std::string> refused = {"", "/a", "a//b", "a/./b", "../a", "a/", "a\\b", "a/..",
                                              ".", std::string("a\0b", 3)};
    for (const std::string& path : refused) {
        const auto checked = cache::check_relative_path(path, "source plan file path");
        ASSERT_FALSE(checked) << path;
        EXPECT_EQ(checked.error(), "invalid source plan file path: expected a canonical relative path");
    }
    // Only whole segments of "." or ".." are refused. A leading dot, as in ".hidden", and a
    // segment of three dots are ordinary names.
    for (const std::string path : {"a", "a/b.c", ".hidden/x", "a/...", "snap/model-00001-of-00002.safetensors"}) {
        EXPECT_TRUE(cache::check_relative_path(path, "x")) << path;
    }
    // Joining applies the same rule before it builds a path, so a manifest cannot name a file
    // outside the directory.
    const auto joined = cache::join_manifest_path("/d", "../x");
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().display(), "invalid weights manifest file path: expected a canonical relative path");
    EXPECT_EQ(cache::join_manifest_path("/d", "a/b").value(), fs::path("/d/a/b"));
}

TEST(RootHash, IndependentOfOrderButManifestsStillDiffer) {
    const auto forward = test_support::manifest_of({{"a", "1"}, {"b", "22"}});
    const auto backward = test_support::manifest_of({{"b", "22"}, {"a", "1"}});
    EXPECT_EQ(forward.root_sha256, backward.root_sha256);
    // Equality compares the file lists in order, so two manifests with one root hash can still be
    // different manifests.
    EXPECT_FALSE(forward == backward);
    // The hashed text for one file: path, digest and size, each with a line feed.
    const protocol::ManifestFile one{"a", std::string(64, 'f'), 1};
    EXPECT_EQ(protocol::manifest_root_sha256({one}), test_support::sha256_hex("a\n" + std::string(64, 'f') + "\n1\n"));
}

class MarkerTest : public ::testing::Test {
protected:
    // Declared first because the repository is built inside it, and so destroyed last.
    TempDir root;
    test_support::HubRepo repo{root / "hub", "models--org--name"};
    protocol::WeightsManifest manifest;

    void SetUp() override {
        // The order matters to the tests below: files[0] is this file with 300 bytes, files[1] the
        // config with 2.
        repo.add_linked_file("model.safetensors", std::string(300, 'w'));
        repo.add_plain_file("config/config.json", "{}");
        manifest = test_support::manifest_of(repo.files());
    }
    bool current() const { return cache::verification_marker_is_current(repo.dir(), repo.snapshot(), manifest); }
    // The assertion leaves only this helper, so after a failed write the calling test still runs
    // on with the failure recorded.
    void write_marker() {
        const auto written = cache::write_verification_marker(repo.dir(), repo.snapshot(), manifest, "node-1");
        ASSERT_TRUE(written) << written.error().display();
    }
};

TEST_F(MarkerTest, WrittenBesideTheRepositoryAndAcceptedUntilAFileChanges) {
    EXPECT_FALSE(current());
    write_marker();
    // The suffix is added to the repository directory's name, which puts the marker next to the
    // directory and not inside it.
    const fs::path marker = root / "hub" / "models--org--name.tmbr.manifest.ok";
    EXPECT_EQ(cache::verification_marker_path(repo.dir()), marker);
    const std::string text = read_file(marker);
    // Comparing the start of the text fixes the order of the keys as well as their values.
    EXPECT_TRUE(text.starts_with(R"({"version":2,"manifest":{"version":1,"files":[{"path":"model.safetensors","sha256":")"));
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_FALSE(fs::exists(marker.string() + ".tmp"));
    EXPECT_TRUE(current());

    // A marker by another node counts as well.
    auto read = cache::read_verification_marker(repo.dir());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->node_id, "node-1");
    read->node_id = "node-2";
    EXPECT_TRUE(cache::verification_marker_matches(*read, manifest, repo.snapshot()));

    // Touching a file (same content, new time) makes the marker stale.
    set_mtime(repo.snapshot() / "config/config.json", 1000000);
    // The content is untouched here; the new time alone is enough. Writing the marker again takes
    // the new stamp and makes it current.
    EXPECT_FALSE(current());
    write_marker();
    EXPECT_TRUE(current());

    cache::remove_verification_marker(repo.dir());
    EXPECT_FALSE(current());
    // Removing a marker that is already gone must do no harm.
    cache::remove_verification_marker(repo.dir());
}

TEST_F(MarkerTest, ManifestsAMarkerNeverVouchesFor) {
    write_marker();
    auto marker = *cache::read_verification_marker(repo.dir());
    // The same manifest goes into the marker and into the request, so the two always agree. A
    // refusal can then come only from a rule the manifest itself breaks.
    auto accepted_with = [&](const protocol::WeightsManifest& other) {
        cache::VerificationMarker copy = marker;
        copy.manifest = other;
        return cache::verification_marker_matches(copy, other, repo.snapshot());
    };
    // The unchanged manifest has to pass first, or the refusals below would prove nothing.
    ASSERT_TRUE(accepted_with(manifest));

    struct Case {
        std::string label;
        std::function<void(protocol::WeightsManifest&)> change;
    };
    const std::vector<Case> cases = {
        {"version 2 manifest", [](protocol::WeightsManifest& m) { m.version = 2; }},
        {"upper-case digest",
         [](protocol::WeightsManifest& m) {
             for (char& c : m.files[0].sha256) c = static_cast<char>(std::toupper(c));
             // The root hash is computed again after the change, here and in the cases below that
             // alter files, so that it does not cause the refusal in place of the rule under test.
             m.root_sha256 = protocol::manifest_root_sha256(m.files);
         }},
        {"total does not add up", [](protocol::WeightsManifest& m) { m.total_size += 1; }},
        {"wrong root hash", [](protocol::WeightsManifest& m) { m.root_sha256 = std::string(64, '0'); }},
        {"no files",
         [](protocol::WeightsManifest& m) {
             m.files.clear();
             m.total_size = 0;
             m.root_sha256 = protocol::manifest_root_sha256({});
         }},
        {"size of 2^53",
         [](protocol::WeightsManifest& m) {
             // 2^53 is one more than the largest integer that JSON readers using doubles can be
             // relied on to hold exactly. Total and root hash are adjusted to fit.
             m.files[0].size = 9007199254740992ull;
             m.total_size = m.files[0].size + m.files[1].size;
             m.root_sha256 = protocol::manifest_root_sha256(m.files);
         }},
        {"path breaks the rule",
         [](protocol::WeightsManifest& m) {
             m.files[1].path = "config//config.json";
             m.root_sha256 = protocol::manifest_root_sha256(m.files);
         }},
        {"duplicate path",
         [](protocol::WeightsManifest& m) {
             m.files[1] = m.files[0];
             // Both entries are now the 300-byte file, so the total has to be 600 to add up.
             m.total_size = 600;
             m.root_sha256 = protocol::manifest_root_sha256(m.files);
         }},
    };
    for (const Case& c : cases) {
        protocol::WeightsManifest changed = manifest;
        c.change(changed);
        EXPECT_FALSE(accepted_with(changed)) << c.label;
    }

    protocol::WeightsManifest many = manifest;
    many.files.resize(100001, manifest.files[0]);
    EXPECT_FALSE(accepted_with(many));

    // The same files in another order: same root hash, another manifest.
    protocol::WeightsManifest reordered = manifest;
    std::swap(reordered.files[0], reordered.files[1]);
    EXPECT_FALSE(cache::verification_marker_matches(marker, reordered, repo.snapshot()));

    // Right count, one path twice and another left out.
    cache::VerificationMarker repeated = marker;
    // The marker still has two stamps for two files, so a comparison of counts alone would accept
    // it.
    repeated.files[1] = repeated.files[0];
    EXPECT_FALSE(cache::verification_marker_matches(repeated, manifest, repo.snapshot()));
    cache::VerificationMarker old_version = marker;
    // This is the marker's own version, 2 when written, and is separate from the manifest's
    // version, which is 1.
    old_version.version = 1;
    EXPECT_FALSE(cache::verification_marker_matches(old_version, manifest, repo.snapshot()));
}

TEST_F(MarkerTest, MarkerFilesThatAreNoMarker) {
    const fs::path path = cache::verification_marker_path(repo.dir());
    write_marker();
    const std::string good = read_file(path);

    auto value = *json::parse(good);
    value["extra"] = true;
    write_text_file(path, json::dump(value));
    EXPECT_TRUE(cache::read_verification_marker(repo.dir())) << "unknown keys are skipped";

    const std::vector<std::pair<std::string, std::string>> broken = {
        {"trailing text", good + "x"},
        {"missing node_id", [&] {
             auto v = *json::parse(good);
             v.erase("node_id");
             return json::dump(v);
         }()},
        {"duplicate key", good.substr(0, good.size() - 1) + R"(,"node_id":"again"})"},
        {"negative size", [&] {
             auto v = *json::parse(good);
             // This is the marker's own list of stamps, not the file list inside its manifest.
             v["files"][0]["size"] = -1;
             return json::dump(v);
         }()},
        {"empty", ""},
    };
    for (const auto& [label, text] : broken) {
        write_text_file(path, text);
        EXPECT_FALSE(cache::read_verification_marker(repo.dir())) << label;
    }
    // White space after the value is accepted, unlike the "x" in the first broken case.
    write_text_file(path, good + "\n  ");
    EXPECT_TRUE(cache::read_verification_marker(repo.dir()));
}

TEST_F(MarkerTest, WriteFailures) {
    // Writing takes the stamp of each file in the manifest, so a file that has gone stops it.
    fs::remove(repo.snapshot() / "config/config.json");
    auto written = cache::write_verification_marker(repo.dir(), repo.snapshot(), manifest, "n");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().display(), "cannot stat verified file \"config/config.json\"");

    // Four bytes where the manifest declares two: a marker is not written for files that do not
    // fit it.
    write_text_file(repo.snapshot() / "config/config.json", "{  }");
    written = cache::write_verification_marker(repo.dir(), repo.snapshot(), manifest, "n");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().display(), "verified file \"config/config.json\" has 4 bytes, expected 2");

    // A directory where the marker goes: the rename fails and the temporary file goes.
    write_text_file(repo.snapshot() / "config/config.json", "{}");
    const fs::path marker = cache::verification_marker_path(repo.dir());
    // A file cannot be renamed over a directory. The entry inside shows afterwards that the
    // directory was left alone.
    fs::create_directories(marker / "occupied");
    written = cache::write_verification_marker(repo.dir(), repo.snapshot(), manifest, "n");
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().display().starts_with("publish manifest verification marker: "));
    EXPECT_FALSE(fs::exists(marker.string() + ".tmp"));
    EXPECT_TRUE(fs::exists(marker / "occupied"));

    // A marker name that is not valid UTF-8 is refused before anything is written.
    const fs::path odd = root / "hub" / "models--odd\xff";
    // The byte 0xff never occurs in UTF-8. The marker takes its name from this directory, which is
    // created so that the name is the only obstacle.
    fs::create_directories(odd);
    written = cache::write_verification_marker(odd, repo.snapshot(), manifest, "n");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().display(), "verification marker path is not valid UTF-8");
    EXPECT_FALSE(fs::exists(cache::verification_marker_path(odd).string() + ".tmp"));
}

// A link planted at the temporary name must not carry the marker's text into
// another file.
TEST_F(MarkerTest, PlantedLinkAtTheTemporaryNameIsNotWrittenThrough) {
    const fs::path host_file = root / "host-file";
    write_text_file(host_file, "precious");
    const fs::path temporary = cache::verification_marker_path(repo.dir()).string() + ".tmp";
    fs::create_symlink(host_file, temporary);
    write_marker();
    EXPECT_EQ(read_file(host_file), "precious");
    EXPECT_TRUE(current());
    // The marker goes through a new file of its own: what was planted is left as it is.
    EXPECT_TRUE(fs::is_symlink(temporary));

    fs::remove(temporary);
    // A hard link is the same file under another name, so refusing to follow symbolic links would
    // not be enough here: opening the temporary name for writing would still reach the host file.
    fs::create_hard_link(host_file, temporary);
    write_marker();
    EXPECT_EQ(read_file(host_file), "precious");
    EXPECT_TRUE(current());
}

TEST(FileStamp, RegularFilesOnlyFollowingLinks) {
    TempDir dir;
    write_text_file(dir / "f", "abc");
    set_mtime(dir / "f", 1700000000);
    fs::create_symlink(dir / "f", dir / "link");
    fs::create_symlink(dir / "none", dir / "dangling");
    const auto stamp = cache::stat_regular_file(dir / "link");
    ASSERT_TRUE(stamp);
    EXPECT_EQ(stamp->size, 3u);
    // 1700000000 seconds times 10^9. Size and time are those of the target, although the path
    // given was the link.
    EXPECT_EQ(stamp->mtime_ns, 1700000000000000000);
    EXPECT_FALSE(cache::stat_regular_file(dir / "dangling"));
    EXPECT_FALSE(cache::stat_regular_file(dir.path()));
    set_mtime(dir / "f", -5);
    // Times before 1970 are stored as 0, so -5 seconds does not become a negative stamp.
    EXPECT_EQ(cache::stat_regular_file(dir / "f")->mtime_ns, 0);
}

TEST(WeightsErrorText, DisplayTexts) {
    using Kind = cache::WeightsError::Kind;
    EXPECT_EQ((cache::WeightsError{Kind::MarkerPath, {}, {}}).display(), "verification marker path is not valid UTF-8");
    EXPECT_EQ((cache::WeightsError{Kind::Serialize, "x", {}}).display(), "serialize manifest verification marker: x");
    // A cancelled run and a transfer refused at admission show the same words; only the kind tells
    // them apart.
    EXPECT_EQ((cache::WeightsError{Kind::Cancelled, {}, {}}).display(), "Model transfer cancelled by the operator");
    EXPECT_EQ((cache::WeightsError{Kind::TaskPanicked, "boom", {}}).display(), "verification task panicked: boom");
    EXPECT_EQ(cache::with_io_context("open /x", std::make_error_code(std::errc::no_such_file_or_directory)).display(),
              "open /x: No such file or directory");
}

}  // namespace
}  // namespace tamber_worker
