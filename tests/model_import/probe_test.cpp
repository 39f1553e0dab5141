// The folder probe and the repository plan against real directory trees:
// what a folder is taken for, which units it offers with which ids, and every
// path or entry it refuses.
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cache/hub_layout.hpp"
#include "model_import/probe.hpp"
#include "support/config_fixtures.hpp"
#include "support/private_mounts.hpp"
#include "support/hub_tree.hpp"

namespace tamber_worker::model_import {
namespace {

namespace fs = std::filesystem;
using protocol::ProbeFolderKind;
using protocol::ProbeImportUnit;
using protocol::SourceOwnership;
using test_support::write_text_file;

// A primary cache in a temporary folder, and a place for sources beside it.
class ProbeFixture : public ::testing::Test {
protected:
    // The primary cache is given through the environment. The other two variables are cleared so
    // that values set outside the test cannot reach the code under test. The sources folder is not
    // created here; each test builds what it needs.
    void SetUp() override {
        fs::create_directories(primary());
        env_.set("TMBR_CACHE_HOST_PATH", primary().string());
        env_.unset("HF_HOME");
        env_.unset("TMBR_MODELS_SHARED_PATH");
    }
    // The primary cache and the sources are siblings, so neither contains the other. Their common
    // parent does contain the primary cache, which one refusal below relies on.
    [[nodiscard]] fs::path primary() const { return root_.path() / "primary"; }
    [[nodiscard]] fs::path sources() const { return root_.path() / "sources"; }

    // The path is handed over as written, so a trailing slash or a ".." reaches the probe instead
    // of being tidied away here.
    static std::expected<SourceProbe, router::CommandError> probe(const fs::path& path) {
        return probe_model_folder(std::nullopt, path.string(), never_cancelled());
    }
    // A probe that succeeds unexpectedly yields a fixed text, so the comparison with an expected
    // error fails readably instead of reading an error that is not there.
    static std::string probe_error(const fs::path& path) {
        auto result = probe(path);
        return result ? std::string("<probe succeeded>") : result.error().display();
    }

    testing::TempDir root_;
    testing::ScopedEnv env_;
};

// Computes a unit id without the code under test. The hash takes a fixed prefix ending in a zero
// byte, then each field after its length as eight big-endian bytes. The lengths keep neighbouring
// fields apart: "ab" and "c" hash differently from "a" and "bc".
std::string python_unit_id(const std::string& kind, const std::string& repo, const std::string& revision,
                           const std::string& group) {
    // The script is placed between double quotes on the shell's command line, so it may use only
    // single quotes itself. Its line breaks are real ones, which Python needs for the loop body.
    const std::string script =
        "import hashlib,struct,sys\n"
        "h=hashlib.sha256(b'tamber-model-import-unit-v1\\x00')\n"
        "for t in sys.argv[1:]:\n"
        "  b=t.encode(); h.update(struct.pack('>Q',len(b))); h.update(b)\n"
        "print(h.hexdigest(),end='')\n";
    // The single quotes keep "My Model" one argument and pass an empty field as an empty argument.
    // Without them an empty field would vanish and its zero length would be missing from the hash.
    // A value containing a single quote would not survive this.
    const std::string command = "python3 -c \"" + script + "\" '" + kind + "' '" + repo + "' '" + revision + "' '" +
                                group + "'";
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    // An empty string equals no id, so a shell that cannot be started fails the comparison.
    if (pipe == nullptr) return output;
    char buffer[256];
    while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
    ::pclose(pipe);
    return output;
}

// The rows cover all three kinds of unit, with fields left empty where a kind has no use for them:
// a raw folder has only its path. A change in field order, length encoding or prefix shows up
// here.
TEST(ImportUnitIds, MatchAnIndependentComputation) {
    for (const auto& [kind, repo, revision, group] :
         std::vector<std::tuple<std::string, std::string, std::string, std::string>>{
             {"repository", "org/name", std::string(test_support::kRevisionA), ""},
             {"gguf_quant", "org/name-GGUF", std::string(test_support::kRevisionA), "model-q4_k_m.gguf"},
             {"raw_weights", "/srv/models/My Model", "", ""}}) {
        EXPECT_EQ(import_unit_id(kind, repo, revision, group), python_unit_id(kind, repo, revision, group)) << kind;
    }
}

// A token counts only when it stands between separators or at an end of the name, and the last one
// wins. Its spelling is kept as found. A name without such a token is its own label.
TEST(GgufLabels, TakeTheLastQuantisationTokenWithoutCase) {
    EXPECT_EQ(gguf_quant_label("model-Q4_K_M"), "Q4_K_M");
    EXPECT_EQ(gguf_quant_label("model.Q4_K_M.f16"), "f16");
    // The shard numbering after the token is no quantisation token, so the search still ends at
    // q8_0.
    EXPECT_EQ(gguf_quant_label("model-q8_0-00001-of-00002"), "q8_0");
    EXPECT_EQ(gguf_quant_label("Llama-IQ2_XXS"), "IQ2_XXS");
    EXPECT_EQ(gguf_quant_label("model-BF16"), "BF16");
    EXPECT_EQ(gguf_quant_label("model-MXFP4"), "MXFP4");
    EXPECT_EQ(gguf_quant_label("modelq4"), "modelq4");  // not at a separator
    EXPECT_EQ(gguf_quant_label("model-q4x"), "model-q4x");  // not followed by a separator
    // The suffix is matched without case, while the rest of the path keeps its capitals and its
    // folder.
    EXPECT_EQ(strip_gguf_suffix("a/B.GGUF"), "a/B");
}

// The slug is built from the last path component in lower case. Characters outside the permitted
// set become a hyphen, runs of separators shrink to one and separators at the ends are dropped.
TEST(ModelSlugs, FollowTheNamingRule) {
    EXPECT_EQ(suggest_model_slug("/srv/My Model 2.0"), "my-model-2.0");
    EXPECT_EQ(suggest_model_slug("/srv/__Llama..3__/"), "llama.3");
    // Nothing usable is left of this name, so a fixed fallback is returned instead of an empty
    // slug.
    EXPECT_EQ(suggest_model_slug("/srv/***"), "model");
    // A hundred letters are cut to 64, the longest slug.
    EXPECT_EQ(suggest_model_slug(std::string("/srv/") + std::string(100, 'A')), std::string(64, 'a'));
    EXPECT_EQ(suggest_model_slug("/srv/x_"), "x");
    // A backslash separates components as well, so a Windows path does not end up whole in the
    // slug.
    EXPECT_EQ(suggest_model_slug("C:\\models\\Qwen"), "qwen");
    // The two code points whose lower case holds an ASCII letter.
    EXPECT_EQ(suggest_model_slug("/srv/\xE2\x84\xAA" "elvin"), "kelvin");           // KELVIN SIGN
    // The lower case of this letter is an "i" followed by a combining dot. The dot is not
    // permitted in a slug and turns into the hyphen.
    EXPECT_EQ(suggest_model_slug("/srv/\xC4\xB0stanbul"), "i-stanbul");              // I WITH DOT ABOVE
    // The accented letter is not reduced to "e": it is replaced like any other foreign character,
    // and the separator this leaves at the end is dropped.
    EXPECT_EQ(suggest_model_slug("/srv/Caf\xC3\xA9"), "caf");
}

// The three quantisations weigh 800, 400 and twice 300 bytes and share a config and a tokenizer.
// These numbers carry the expected sizes, order and total below.
TEST_F(ProbeFixture, AHubCacheListsRepositoriesAndOneUnitPerQuantisation) {
    const fs::path hub = sources() / "cache" / "hub";
    test_support::HubRepo gguf(hub, "models--org--m-GGUF");
    gguf.add_linked_file("model-Q8_0.gguf", std::string(800, '8'));
    gguf.add_linked_file("model-Q4_K_M.gguf", std::string(400, '4'));
    gguf.add_linked_file("config.json", "{}");
    gguf.add_linked_file("tokenizer.json", std::string(10, 't'));
    gguf.add_linked_file("big-Q2_K-00001-of-00002.gguf", std::string(300, 'a'));
    gguf.add_linked_file("big-Q2_K-00002-of-00002.gguf", std::string(300, 'b'));
    test_support::HubRepo plain(hub, "models--a--plain");
    plain.add_linked_file("model.safetensors", std::string(50, 's'));
    // Ignored: repositories directly in the folder when it has a "hub".
    test_support::HubRepo ignored(sources() / "cache", "models--z--ignored");
    ignored.add_linked_file("x.bin", "x");

    // The empty last component adds a trailing slash, which the canonical path must not show. The
    // call needs "this" because the new variable already hides the method of the same name.
    auto probe = this->probe(sources() / "cache" / "");
    ASSERT_TRUE(probe) << probe.error().display();
    const auto& response = probe->response;
    EXPECT_EQ(response.kind, ProbeFolderKind::HubCache);
    EXPECT_EQ(response.canonical_path, (sources() / "cache").string());
    EXPECT_EQ(response.source_ownership, SourceOwnership::External);
    // The repositories come back sorted by id, although org/m-GGUF was created first.
    ASSERT_EQ(response.repositories.size(), 2u);
    EXPECT_EQ(response.repositories[0].hf_repo, "a/plain");
    EXPECT_EQ(response.repositories[1].hf_repo, "org/m-GGUF");
    EXPECT_EQ(response.repositories[1].source_relative_path, "hub/models--org--m-GGUF");
    EXPECT_TRUE(response.repositories[1].root_fully_listed);
    EXPECT_EQ(response.repo_count, 2u);

    // One unit stands for the plain repository and one for each of the three quantisations; the
    // two shards do not become units of their own.
    ASSERT_EQ(response.units.size(), 4u);
    const auto& plain_unit = std::get<ProbeImportUnit::Repository>(response.units[0].variant);
    EXPECT_EQ(plain_unit.id, import_unit_id("repository", "a/plain", test_support::kRevisionA, ""));
    EXPECT_EQ(plain_unit.size_bytes, 50u);
    std::vector<std::string> labels;
    for (std::size_t i = 1; i < 4; ++i) {
        const auto& unit = std::get<ProbeImportUnit::GgufQuant>(response.units[i].variant);
        labels.push_back(unit.label);
        // The shared bytes are the 2 of config.json and the 10 of tokenizer.json. Each
        // quantisation carries them in full, because each can be imported alone; Q4_K_M therefore
        // comes to 412.
        EXPECT_EQ(unit.shared_bytes, 12u);
        EXPECT_EQ(unit.size_bytes, unit.weight_bytes + 12u);
        EXPECT_EQ(unit.id, import_unit_id("gguf_quant", "org/m-GGUF", test_support::kRevisionA, unit.group_key));
    }
    // Q2_K stands between the others because its shards are added up: 600 lies between 400 and
    // 800. Its first shard alone, with 300, would have put it first.
    EXPECT_EQ(labels, (std::vector<std::string>{"Q4_K_M", "Q2_K", "Q8_0"}));  // smaller first
    const auto& sharded = std::get<ProbeImportUnit::GgufQuant>(response.units[2].variant);
    EXPECT_EQ(sharded.shard_count, 2u);
    // The units add up to 50 + 412 + 612 + 812 = 1886, which holds the 12 shared bytes three
    // times. Counted once they give 1862, and the two refs/main files of 40 bytes bring the total
    // to 1942.
    EXPECT_EQ(sharded.group_key, "big-q2_k.gguf");
    // Blobs counted once, links not again, refs/main included.
    EXPECT_EQ(response.total_bytes, 50u + 800 + 400 + 2 + 10 + 600 + 2 * 40);  // and refs/main
    EXPECT_TRUE(response.modes.link.available);
    EXPECT_TRUE(response.modes.move.available);
    // The plans follow the order of the repositories and their selections the order of the units,
    // so the first selection of the second plan is Q4_K_M. The weights of the other quantisations
    // must not be in it.
    ASSERT_EQ(probe->plans.size(), 2u);
    EXPECT_EQ(probe->plans[1].selections[0].file_indices.size(), 3u);  // Q4 weight + config + tokenizer
}

// Each repository holds one thing the listed units do not account for: weights in a second format,
// a blob without a link, or a second ref. Each must block the move with a reason of its own.
TEST_F(ProbeFixture, RepositoryCleanlinessDecidesMove) {
    const fs::path hub = sources() / "hub";
    test_support::HubRepo mixed(hub, "models--org--mixed");
    mixed.add_linked_file("model-Q4_0.gguf", "gguf");
    mixed.add_linked_file("model.safetensors", "st");
    test_support::HubRepo stray(hub, "models--org--stray");
    stray.add_plain_file("model.bin", "plain");
    write_text_file(stray.dir() / "blobs" / "orphan", "o");
    test_support::HubRepo extra_ref(hub, "models--org--refs");
    extra_ref.add_linked_file("w.bin", "w");
    // The extra ref names the very revision that is listed, and its mere presence still blocks the
    // move.
    write_text_file(extra_ref.dir() / "refs" / "other", std::string(test_support::kRevisionA));

    auto probe = this->probe(sources());
    ASSERT_TRUE(probe) << probe.error().display();
    const auto& repositories = probe->response.repositories;
    ASSERT_EQ(repositories.size(), 3u);
    EXPECT_EQ(repositories[0].modes.move.reason, "repository contains weights in another format that are not listed");
    EXPECT_EQ(probe->response.units.size(), 3u);  // the GGUF unit only for "mixed"
    // The results are sorted by id, not by creation: index 1 is "refs" and index 2 is "stray".
    EXPECT_EQ(repositories[1].modes.move.reason,
              "repository contains cache content that is not represented by the listed revision");
    EXPECT_EQ(repositories[2].modes.move.reason,
              "repository contains cached model blobs that are not referenced by the listed snapshot");
    // One repository that cannot be moved takes the move away from the whole folder, with a
    // general reason in place of the individual ones.
    EXPECT_FALSE(probe->response.modes.move.available);
    EXPECT_EQ(probe->response.modes.move.reason, "at least one repository cannot be moved safely");
}

TEST_F(ProbeFixture, RefusesPathsOutsideItsScope) {
    fs::create_directories(primary() / "hub" / "inside");
    fs::create_directories(primary() / "other");
    // The linked hub leads to a folder with a repository entry, so the refusal comes from the link
    // and not from an empty target.
    fs::create_directories(sources() / "real-hub" / "models--a--b");
    fs::create_directories(sources() / "linked");
    fs::create_symlink(sources() / "real-hub", sources() / "linked" / "hub");
    // The texts are compared in full, so the table also fixes which check speaks first: the root
    // folder and the parent of both trees are refused for containing the primary cache, not for
    // being out of scope.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "bad payload: path is required"},
        {"relative/path", "bad payload: path must be absolute"},
        {(sources() / ".." / "sources").string(), "path traversal ('..') is not allowed"},
        {"/", "source folder cannot be the primary cache or contain it"},
        {root_.path().string(), "source folder cannot be the primary cache or contain it"},
        {primary().string(), "source folder cannot be the primary cache or contain it"},
        {(primary() / "hub" / "inside").string(), "source folder is already inside the managed primary hub"},
        {"/etc", "source folder is outside the fixed browse scope and cache roots"},
        {"/var", "source folder is outside the fixed browse scope and cache roots"},
        {(sources() / "missing").string(), "cannot resolve source folder: No such file or directory"},
        {(sources() / "linked").string(),
         "symlinked directory " + (sources() / "linked" / "hub").string() + " is not allowed in an import source"},
    };
    for (const auto& [path, text] : cases) EXPECT_EQ(probe_error(path), text) << path;
    // Inside the primary folder but outside its hub: accepted as managed.
    write_text_file(primary() / "other" / "w.bin", "w");
    auto managed = probe(primary() / "other");
    ASSERT_TRUE(managed) << managed.error().display();
    EXPECT_EQ(managed->response.source_ownership, SourceOwnership::Managed);
}

// Each case adds one entry to an otherwise acceptable raw folder and expects the whole probe to
// fail, not the entry to be skipped.
TEST_F(ProbeFixture, RefusesEntriesItWillNotOpen) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> build;
        std::string text;  // "{}" stands for the folder
    };
    const std::vector<Case> cases = {
        {"fifo", [](const fs::path& d) { ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0600), 0); },
         "unsupported source entry {}/pipe"},
        {"device", [](const fs::path& d) { ASSERT_EQ(::mknod((d / "dev").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0); },
         "unsupported source entry {}/dev"},
        {"backslash", [](const fs::path& d) { write_text_file(d / "a\\b", "x"); },
         "invalid source path: expected a canonical relative path"},
        {"not utf-8", [](const fs::path& d) { write_text_file(d / "bad\xff", "x"); }, "source contains a non-UTF-8 path"},
        {"escaping link", [](const fs::path& d) { fs::create_symlink("/", d / "out"); },
         "symlink {}/out escapes the selected source folder"},
        {"link to a folder", [](const fs::path& d) { fs::create_directory(d / "sub"); fs::create_symlink("sub", d / "dir"); },
         "symlink {}/dir does not target a regular file"},
        {"too deep", [](const fs::path& d) {
             // The file lies in the seventeenth folder below the source, one level past the limit.
             fs::path deep = d;
             for (int i = 0; i < 17; ++i) deep /= "d";
             write_text_file(deep / "f", "x");
         },
         "source tree exceeds the maximum depth of 16"},
        {"empty", [](const fs::path& d) { fs::create_directories(d / "only" / "dirs"); },
         "raw model folder contains no regular files"},
    };
    for (const Case& c : cases) {
        // The index is taken from the element's address, which works only while the loop variable
        // is a reference into the vector. It gives each case a folder of its own.
        const fs::path dir = sources() / ("case-" + std::to_string(&c - cases.data()));
        fs::create_directories(dir);
        write_text_file(dir / "config.json", "{}");
        // The config file makes the folder a plausible model in the other cases. Here it has to
        // go, or the folder would not be without regular files.
        if (c.name == "empty") fs::remove(dir / "config.json");
        c.build(dir);
        std::string expected = c.text;
        // The folder's path is known only at run time, so the placeholder is filled in here.
        if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, dir.string());
        EXPECT_EQ(probe_error(dir), expected) << c.name;
    }
    // Sixteen levels are still read.
    const fs::path ok = sources() / "sixteen";
    fs::path deep = ok;
    for (int i = 0; i < 16; ++i) deep /= "d";
    write_text_file(deep / "f", "x");
    EXPECT_TRUE(probe(ok)) << probe_error(ok);
}

// The plan walks a repository's active snapshot with the probe's own walk,
// but words its refusals for the snapshot and keeps what only it records.
TEST_F(ProbeFixture, ThePlanWalksTheSnapshotAndSpeaksOfIt) {
    // A case expects either an error or a plan; with a plan, the extra entry must cost the
    // repository its move and nothing more.
    struct Case {
        std::string name;
        std::function<void(test_support::HubRepo&)> build;
        std::string error;        // "{}" stands for the snapshot; empty: the plan succeeds
        std::string move_reason;  // when it succeeds
    };
    const std::vector<Case> cases = {
        {"fifo", [](test_support::HubRepo& r) { ASSERT_EQ(::mkfifo((r.snapshot() / "pipe").c_str(), 0600), 0); },
         "unsupported snapshot entry {}/pipe", ""},
        {"not utf-8", [](test_support::HubRepo& r) { r.add_plain_file("bad\xff", "x"); },
         "snapshot contains a non-UTF-8 path", ""},
        {"backslash", [](test_support::HubRepo& r) { r.add_plain_file("a\\b", "x"); },
         "invalid snapshot file path: expected a canonical relative path", ""},
        {"escaping link", [](test_support::HubRepo& r) { fs::create_symlink("/", r.snapshot() / "out"); },
         "symlink {}/out escapes the selected source folder", ""},
        {"absolute link", [](test_support::HubRepo& r) {
             // The target is the repository's own blob, so the plan can read it. After a rename
             // the link would still name the old place, which is why only the move is refused.
             fs::create_symlink(r.dir() / "blobs" / test_support::sha256_hex("w"), r.snapshot() / "abs.bin");
         },
         "", "source cannot be renamed safely because it contains an absolute symlink"},
        {"link out of the repository",
         [this](test_support::HubRepo& r) {
             // This file is outside the repository but within the boundary passed to the plan, so
             // the link is accepted, unlike the one to "/" above. It is made relative so that the
             // reason for absolute links cannot apply instead.
             write_text_file(sources() / "outside.bin", "o");
             fs::create_symlink(fs::relative(sources() / "outside.bin", r.snapshot()), r.snapshot() / "o.bin");
         },
         "", "repository links to model content outside its own root"},
    };
    for (const Case& c : cases) {
        test_support::HubRepo repo(sources() / ("hub-" + std::to_string(&c - cases.data())), "models--org--m");
        repo.add_linked_file("w.bin", "w");
        c.build(repo);
        PlanInput input;
        input.hf_repo = "org/m";
        input.revision = repo.revision();
        input.repo_dir = repo.dir();
        input.source_root = repo.dir();
        // The boundary is wider than the repository: links may lead anywhere below the sources
        // folder before they count as escaping.
        input.boundary = sources();
        auto plan = plan_repository(input, never_cancelled());
        if (!c.error.empty()) {
            std::string expected = c.error;
            if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, repo.snapshot().string());
            EXPECT_EQ(plan ? "<plan succeeded>" : plan.error().display(), expected) << c.name;
            continue;
        }
        ASSERT_TRUE(plan) << c.name << ": " << plan.error().display();
        EXPECT_EQ(plan->repository.modes.move.reason, c.move_reason) << c.name;
        // The two files are w.bin and the added link. A link to the same blob as w.bin is still a
        // file of its own in the plan.
        EXPECT_EQ(plan->files.size(), 2u) << c.name;
    }
}

// In a raw folder every name counts with its full size, whereas a hub cache counts a blob once
// however many links lead to it.
TEST_F(ProbeFixture, ARawFolderCountsLinkedFilesAndOffersOneUnit) {
    const fs::path raw = sources() / "My Model";
    write_text_file(raw / "model.safetensors", std::string(1000, 'w'));
    write_text_file(raw / "config.json", "{}");
    fs::create_symlink("model.safetensors", raw / "alias.safetensors");
    fs::create_hard_link(raw / "config.json", raw / "config-copy.json");

    auto probe = this->probe(raw);
    ASSERT_TRUE(probe) << probe.error().display();
    const auto& response = probe->response;
    EXPECT_EQ(response.kind, ProbeFolderKind::RawWeights);
    // The weights count twice, as the file and through the symlink (2 x 1000), and the 2 bytes of
    // the config twice through the hard link: 2004 in all.
    EXPECT_EQ(response.total_bytes, 2000u + 2 + 2);
    EXPECT_EQ(response.suggested_slug, "my-model");
    ASSERT_EQ(response.units.size(), 1u);
    const auto& unit = std::get<ProbeImportUnit::RawWeights>(response.units[0].variant);
    // A raw folder has neither repository id nor revision, so its canonical path identifies it and
    // the other two fields stay empty.
    EXPECT_EQ(unit.id, import_unit_id("raw_weights", raw.string(), "", ""));
    EXPECT_EQ(unit.label, "my-model");
    EXPECT_TRUE(unit.modes.link.available);
    EXPECT_TRUE(unit.modes.move.available);

    // The target lies in the same folder, but the link spells out its full path and would miss it
    // after a rename. The relative alias above did not prevent the move.
    fs::create_symlink(raw / "config.json", raw / "absolute.json");
    auto absolute = this->probe(raw);
    ASSERT_TRUE(absolute);
    EXPECT_EQ(absolute->response.modes.move.reason,
              "source cannot be renamed safely (different filesystem or absolute symlink)");
    EXPECT_TRUE(absolute->response.modes.link.available);
}

TEST_F(ProbeFixture, ASelectedRepositoryMustBeComplete) {
    // The name marks this as a repository, but there is no ref and no snapshot in it. It is
    // refused as incomplete instead of being read as a raw folder.
    fs::create_directories(sources() / "models--org--half" / "snapshots");
    EXPECT_EQ(probe_error(sources() / "models--org--half"), "selected Hugging Face repository is incomplete");
    test_support::HubRepo repo(sources(), "models--org--whole");
    repo.add_linked_file("w.bin", "w");
    auto probe = this->probe(repo.dir());
    ASSERT_TRUE(probe) << probe.error().display();
    EXPECT_EQ(probe->response.kind, ProbeFolderKind::HubRepository);
    // The repository itself was selected, so its path relative to the source is the folder itself.
    EXPECT_EQ(probe->response.repositories.at(0).source_relative_path, ".");
    // A hub folder with only incomplete repositories.
    fs::create_directories(sources() / "c" / "hub" / "models--a--b");
    // A plain file with a repository's name prefix does not become a repository, complete or
    // otherwise.
    write_text_file(sources() / "c" / "hub" / "models--file", "x");
    EXPECT_EQ(probe_error(sources() / "c"), "Hugging Face cache contains no complete repositories");
    // More than 512 repository entries are refused, complete or not.
    for (int i = 0; i < 512; ++i) fs::create_directory(sources() / "c" / "hub" / ("models--many--" + std::to_string(i)));
    // The 512 new folders join models--a--b, which makes at least 513. None of them is complete,
    // yet the message differs from the one above, so the number is checked before completeness.
    EXPECT_EQ(probe_error(sources() / "c"), "source contains more than 512 Hugging Face repositories");
}

TEST_F(ProbeFixture, AnotherFileSystemTakesLinkAwayButNotMove) {
    const fs::path raw = sources() / "raw";
    write_text_file(raw / "config.json", "{}");
    fs::create_directories(raw / "mounted");
    // Only root may add to the mounted folder (a tmpfs is made 1777 otherwise).
    const int status = testing::in_private_tmpfs(raw / "mounted", [&] {
        // The body reports through its return value: 1 for a failed probe, 2 for link, 3 for move
        // and 4 for the mounted folder probed alone. The value 77 is kept for missing mount
        // namespaces.
        write_text_file(raw / "mounted" / "w.bin", "weights");
        auto probe = this->probe(raw);
        if (!probe) {
            // The number 1 alone would not tell why the probe failed, so its error is printed.
            std::fprintf(stderr, "%s\n", probe.error().display().c_str());
            return 1;
        }
        const auto& modes = probe->response.modes;
        if (modes.link.available || modes.link.reason != std::string(kOtherFilesystemReason)) return 2;
        if (!modes.move.available) return 3;  // the folder itself lies on the primary's file system
        // A whole folder on the other file system cannot be moved either.
        auto other = this->probe(raw / "mounted");
        if (!other || other->response.modes.move.available || other->response.modes.link.available) return 4;
        return 0;
    }, "size=16m,mode=0755");
    if (status == 77) GTEST_SKIP() << "mount namespaces are not available";
    EXPECT_EQ(status, 0);
}


// What an earlier clean-up left of a snapshot counts as empty only when it
// holds folders alone, read beneath the repository folder: a link on the way
// to the snapshot is never followed (refused), and one inside it is no folder.
TEST(ResidualSnapshot, HoldsFoldersOnlyReadBeneathTheRepositoryNeverThroughALink) {
    const std::string revision(test_support::kRevisionA);
    struct Case {
        const char* what;
        // Shapes the repository; `outside` is a folder beside it.
        std::function<void(const fs::path& repo, const fs::path& snapshot, const fs::path& outside)> shape;
        // None: refused.
        std::optional<bool> holds_folders_only;
        std::string revision;
    };
    // Moves the real folder outside and leaves a link in its place. The content stays reachable
    // and unchanged, so only the link can cause the refusal. The name is captured by value because
    // the returned function outlives this call.
    const auto link_in = [](std::string linked) {
        return [linked](const fs::path& repo, const fs::path&, const fs::path& outside) {
            fs::rename(repo / linked, outside);
            fs::create_symlink(outside, repo / linked);
        };
    };
    const Case cases[] = {
        {"folders alone",
         [](const fs::path&, const fs::path& snapshot, const fs::path&) { fs::create_directories(snapshot / "a" / "b"); },
         true, revision},
        {"a file deep down",
         [](const fs::path&, const fs::path& snapshot, const fs::path&) { write_text_file(snapshot / "a" / "w", "w"); },
         false, revision},
        {"a sub folder that is a link to an empty folder",
         [](const fs::path&, const fs::path& snapshot, const fs::path& outside) {
             // The linked folder is empty, so following the link would find folders only and
             // answer true. The expected false shows that the link itself is judged.
             fs::create_directories(outside);
             fs::create_symlink(outside, snapshot / "a");
         },
         false, revision},
        {"the snapshot a link to an empty folder", link_in("snapshots/" + revision), std::nullopt,
         revision},
        {"the snapshots folder a link", link_in("snapshots"), std::nullopt, revision},
        {"a revision that is no folder name", [](const fs::path&, const fs::path&, const fs::path&) {}, std::nullopt,
         ".."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs a fresh folder, since several of them create or fill the same outside
        // path.
        testing::TempDir temp;
        test_support::HubRepo repo(temp / "hub", "models--org--m");
        c.shape(repo.dir(), repo.snapshot(), temp / "outside");

        // The reader is given the folder that holds both the hub and the outside folder, so a
        // link's target still lies below it.
        SourceRefReader reader(temp.path());
        const auto held = reader.snapshot_holds_folders_only(repo.dir(), c.revision, 18);
        // An expectation without a value means the call must fail, which is kept apart from the
        // answer false: a refused path says nothing about what the snapshot holds.
        if (c.holds_folders_only) {
            ASSERT_TRUE(held) << held.error().display();
            EXPECT_EQ(*held, *c.holds_folders_only);
        } else {
            EXPECT_FALSE(held);
        }
    }
}

}  // namespace
}  // namespace tamber_worker::model_import
