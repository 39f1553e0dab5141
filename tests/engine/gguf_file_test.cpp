/*
 * Checks how a model reference is turned into the path of the one GGUF file an engine is launched
 * on. The revision picks a snapshot folder in the cache, the files there are grouped so that a
 * sharded set counts as one choice, and a pin selects among several groups. Failures come back as
 * texts that name the model and what is missing. The tests build small repositories on disk with
 * GgufCache and compare whole paths or whole messages.
 */
#include "engine/gguf_file.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/config_fixtures.hpp"
#include "support/hub_tree.hpp"

namespace tamber_worker::engine {
namespace {

namespace fs = std::filesystem;
using test_support::kRevisionA;
using test_support::write_text_file;

constexpr std::string_view kGgufRepo = "org/model-GGUF";
constexpr std::string_view kOtherRevision = "fedcba9876543210fedcba9876543210fedcba98";

// A staged GGUF repository under a cache root, the ref naming `kRevisionA`.
class GgufCache {
public:
    // The snapshot folder is created even for an empty file list, because a test may put a link
    // into it afterwards.
    explicit GgufCache(const std::vector<std::string>& files) {
        write_text_file(repo() / "refs" / "main", kRevisionA);
        fs::create_directories(snapshot(kRevisionA));
        for (const auto& file : files) write_text_file(snapshot(kRevisionA) / file, "gguf");
    }
    [[nodiscard]] fs::path root() const { return temp.path(); }
    // The cache folder of a repository is "models--" plus its id with the slash written as "--",
    // so "org/model-GGUF" becomes "models--org--model-GGUF".
    [[nodiscard]] fs::path repo() const { return temp.path() / "hub" / "models--org--model-GGUF"; }
    [[nodiscard]] fs::path snapshot(std::string_view revision) const { return repo() / "snapshots" / revision; }

    // With the defaults there is no pin and no revision, so the ref decides the snapshot and the
    // repository must hold a single choice.
    std::expected<std::string, std::string> resolve(std::optional<std::string> pinned = std::nullopt,
                                                    std::optional<std::string> revision = std::nullopt,
                                                    std::string_view runtime = "process") const {
        protocol::ModelRef model;
        model.hf_repo = std::string(kGgufRepo);
        model.gguf_file = std::move(pinned);
        model.revision = std::move(revision);
        // Both roots are passed on each call and the runtime decides which one the answer starts
        // with. The doubled slash at the end of "/models//" checks that the result is still joined
        // with a single one.
        return resolve_gguf_file(root(), "/models//", runtime, model);
    }

    testing::TempDir temp;
};

// The path expected for the process runtime, which starts at the real cache root.
std::string in_snapshot(const GgufCache& cache, std::string_view file, std::string_view revision = kRevisionA) {
    return fmt::format("{}/hub/models--org--model-GGUF/snapshots/{}/{}", cache.root().string(), revision, file);
}

TEST(GgufResolution, OneQuantisationPerGroupAndThePinChoosesAmongSeveral) {
    const GgufCache cache({"model-Q8_0.gguf", "split/model-Q4_K_M-00002-of-00002.gguf",
                           "split/model-Q4_K_M-00001-of-00002.gguf", "mmproj-model-f16.gguf", "README.md"});
    // Four GGUF files are staged but only two choices are listed: both shards fall into one group,
    // and the mmproj file is not counted as a model. The group is named without the shard numbers
    // and in lower case, while the single file keeps its spelling.
    const std::string both = "model {} stages 2 GGUF quantisations side by side "
                             "(model-Q8_0.gguf, split/model-q4_k_m.gguf); pin the file to launch on the recipe "
                             "(gguf_file) or keep a single quantisation";
    EXPECT_EQ(cache.resolve(), std::unexpected(fmt::format(fmt::runtime(both), kGgufRepo)));

    const struct {
        std::string pinned;
        std::string file;
    } pins[] = {
        {"split/model-q4_k_m.gguf", "split/model-Q4_K_M-00001-of-00002.gguf"},  // a sharded set's base name
        {"model-Q4_K_M-00002-of-00002.gguf", "split/model-Q4_K_M-00001-of-00002.gguf"},  // any shard, by last name
        // The set's base name as the shards spell it, with or without its folder.
        {"model-Q4_K_M.gguf", "split/model-Q4_K_M-00001-of-00002.gguf"},
        {"split/model-Q4_K_M.gguf", "split/model-Q4_K_M-00001-of-00002.gguf"},
        {"model-Q8_0.gguf", "model-Q8_0.gguf"},
        {"  model-Q8_0.gguf\n", "model-Q8_0.gguf"},
    };
    // Whichever way the set is pinned, the answer is its first shard, even when the pin names the
    // second. White space around a pin is ignored.
    for (const auto& pin : pins) EXPECT_EQ(cache.resolve(pin.pinned), in_snapshot(cache, pin.file)) << pin.pinned;

    // The mmproj file has "f16" in its name but does not satisfy this pin, nor does it appear
    // among the staged choices.
    EXPECT_EQ(cache.resolve("model-F16.gguf"),
              std::unexpected(std::string("model org/model-GGUF does not stage the pinned GGUF file \"model-F16.gguf\"; "
                                          "staged: model-Q8_0.gguf, split/model-q4_k_m.gguf")));
}

TEST(GgufResolution, AShardedSetAloneIsOneFileAndTheRootFollowsTheRuntime) {
    const GgufCache cache({"m-00002-of-00003.gguf", "m-00001-of-00003.gguf", "m-00003-of-00003.gguf"});
    // Three shards make one group, so no pin is needed, and the shard numbered 1 is returned
    // although it was not the first one written.
    EXPECT_EQ(cache.resolve(), in_snapshot(cache, "m-00001-of-00003.gguf"));
    // The shards are looked up under the cache root, where the fixture wrote them, but the path
    // returned begins with the models root given to resolve_gguf_file.
    EXPECT_EQ(cache.resolve(std::nullopt, std::nullopt, "docker"),
              fmt::format("/models/hub/models--org--model-GGUF/snapshots/{}/m-00001-of-00003.gguf", kRevisionA));
}

TEST(GgufResolution, MissingPiecesAreNamed) {
    // A repository with nothing but an mmproj file counts as having no model file.
    const GgufCache without_gguf({"config.json", "mmproj-f16.gguf"});
    EXPECT_EQ(without_gguf.resolve(), std::unexpected(std::string(
                                          "model org/model-GGUF has no .gguf file in its staged snapshot — this "
                                          "engine loads a local GGUF file")));
    // With a pin the message is about the pin instead, and the empty list of choices reads "none".
    EXPECT_EQ(without_gguf.resolve("x.gguf"),
              std::unexpected(std::string(
                  "model org/model-GGUF does not stage the pinned GGUF file \"x.gguf\"; staged: none")));

    const GgufCache dangling({"a.gguf"});
    // The ref now names a revision without a snapshot folder. The snapshot of kRevisionA is still
    // there, but it is not used in its place.
    write_text_file(dangling.repo() / "refs" / "main", kOtherRevision);
    EXPECT_EQ(dangling.resolve(), std::unexpected(fmt::format(
                                      "model org/model-GGUF snapshot {} is missing from the cache", kOtherRevision)));
    // Without the ref nothing names a revision, so the model counts as not staged even though a
    // snapshot folder exists.
    fs::remove(dangling.repo() / "refs" / "main");
    EXPECT_EQ(dangling.resolve(), std::unexpected(std::string("model org/model-GGUF is not staged (no revision ref)")));
}

// The engine reads every shard of the set chosen: each must lie in the
// repository. Links into its blobs are its own; a shard or a folder that
// links out of it is refused, naming the file.
TEST(GgufResolution, EveryFileOfTheChosenSetLiesInTheRepository) {
    const testing::TempDir host;
    // Both shards really exist outside the cache, so a refusal below cannot come from a link that
    // leads nowhere.
    for (const char* shard : {"m-00001-of-00002.gguf", "m-00002-of-00002.gguf"}) write_text_file(host.path() / shard, "host");
    // Relative to the snapshots folder, as is each link in the table.
    const fs::path second = fs::path(kRevisionA) / "m-00002-of-00002.gguf";
    const struct {
        std::string label;
        std::vector<std::string> files;
        // What is linked below the snapshots folder, and where to.
        fs::path link;
        fs::path target;
        // The file the refusal names; the first shard is launched when empty.
        std::string refused;
    } cases[] = {
        {"a shard linked into the repository's blobs", {"m-00001-of-00002.gguf"}, second, "../../blobs/b2", ""},
        {"a later shard linked to a host file", {"m-00001-of-00002.gguf"}, second, host.path() / "m-00002-of-00002.gguf",
         "m-00002-of-00002.gguf"},
        {"the set's folder linked to a host folder", {}, fs::path(kRevisionA) / "split", host.path(),
         "split/m-00001-of-00002.gguf"},
    };
    for (const auto& c : cases) {
        // The last case stages no files of its own, so the set is found only through the linked
        // folder.
        const GgufCache cache(c.files);
        write_text_file(cache.repo() / "blobs" / "b2", "gguf");
        // A relative target is resolved from the folder that holds the link. From
        // snapshots/<revision>, "../../blobs/b2" climbs to the repository and then enters its
        // blobs.
        fs::create_symlink(c.target, cache.repo() / "snapshots" / c.link);
        const auto resolved = cache.resolve();
        if (c.refused.empty()) {
            EXPECT_EQ(resolved, in_snapshot(cache, "m-00001-of-00002.gguf")) << c.label;
        } else {
            // In the second case the first shard, the one that would be launched, is an ordinary
            // file. The refusal comes from the second shard, which shows that the whole set is
            // checked and not just the path returned.
            EXPECT_EQ(resolved, std::unexpected(fmt::format("model org/model-GGUF cannot be launched: model snapshot file "
                                                            "\"{}\" resolves outside its repository",
                                                            c.refused)))
                << c.label;
        }
    }
}

TEST(GgufResolution, ARevisionIsAPathOnlyAsOneStagedFolderName) {
    const GgufCache cache({"model-Q8_0.gguf"});
    // The two snapshots hold different file names, so the result tells which one was read.
    write_text_file(cache.snapshot(kOtherRevision) / "model-Q2_K.gguf", "older");
    // A file the controller must never be able to hand to an engine.
    write_text_file(cache.root() / "hub" / "secret.gguf", "not a model");

    EXPECT_EQ(cache.resolve(std::nullopt, std::string(kOtherRevision)),
              in_snapshot(cache, "model-Q2_K.gguf", kOtherRevision));
    // Spaces around a revision are trimmed before it is compared with the folder names.
    EXPECT_EQ(cache.resolve(std::nullopt, " " + std::string(kOtherRevision) + " "),
              in_snapshot(cache, "model-Q2_K.gguf", kOtherRevision));
    // Joined to the snapshots folder, "../.." would lead to the hub folder, where secret.gguf
    // lies. "not-staged" is a valid folder name but no such folder exists, so it takes the same
    // way back to the ref.
    for (const char* revision : {"../..", "..", ".", "x/../../..", "", "not-staged"}) {
        EXPECT_EQ(cache.resolve(std::nullopt, std::string(revision)), in_snapshot(cache, "model-Q8_0.gguf"))
            << "revision \"" << revision << "\" falls back to the ref";
    }
}

TEST(GgufResolution, PlainPathComponents) {
    for (const char* plain : {"main", kRevisionA.data(), "v1.0", "..."}) EXPECT_TRUE(is_plain_path_component(plain)) << plain;
    // The last entry is given with its length of 3, because a plain C string would end at the zero
    // byte and be checked as "a". In the list above, "..." is accepted: only one or two dots have
    // a special meaning in a path.
    for (std::string_view not_plain : {std::string_view(""), std::string_view("."), std::string_view(".."),
                                       std::string_view("a/b"), std::string_view("/"), std::string_view("a\0b", 3)}) {
        EXPECT_FALSE(is_plain_path_component(not_plain)) << not_plain;
    }
    EXPECT_EQ(snapshot_file_path("org/m", "abc", "d/e.gguf"), "hub/models--org--m/snapshots/abc/d/e.gguf");
}

}  // namespace
}  // namespace tamber_worker::engine
