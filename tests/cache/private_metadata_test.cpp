/*
 * Checks when the sidecar of a private repository is believed. One group of tests writes a
 * complete repository to disk, spoils one thing and reads it back through read_private_metadata.
 * The others work in memory: they build manifests from path and size records and put them to
 * is_valid_for, or change the JSON text and give it to the parser. Most refusals stand beside an
 * accepted counterpart, so that a refusal can be traced to the one thing that differs.
 */
#include "cache/private_metadata.hpp"

#include <filesystem>
#include <functional>

#include <unistd.h>

#include <gtest/gtest.h>

#include "cache/hub_layout.hpp"
#include "support/config_fixtures.hpp"
#include "support/hub_tree.hpp"
#include "util/json.hpp"

namespace tamber_worker {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using test_support::write_text_file;

// A private repository as the import publishes it: snapshot named by the
// manifest's root digest, sidecar inside the repository directory.
struct PrivateRepo {
    // The order of the members matters: they are initialised in this order, "dir" is built from
    // "root", and "snapshot" needs both "dir" and the manifest's digest.
    TempDir root;
    fs::path dir = root / "hub" / "models--tmbr--my-model";
    protocol::WeightsManifest manifest =
        test_support::manifest_of({{"model.safetensors", std::string(64, 'w')}, {"config.json", "{}"}});
    fs::path snapshot = dir / "snapshots" / manifest.root_sha256;

    PrivateRepo() {
        // The files must match the manifest above in name and size (64 and 2 bytes), or the
        // sidecar would be refused before a test spoils anything.
        write_text_file(snapshot / "model.safetensors", std::string(64, 'w'));
        write_text_file(snapshot / "config.json", "{}");
        write_sidecar(metadata());
    }
    cache::PrivateModelMetadata metadata() const {
        cache::PrivateModelMetadata metadata{1, "tmbr/my-model", manifest, {}};
        // One architecture field is set and the others stay unset, so a test can see both a number
        // and a null in the output.
        metadata.architecture.hidden_size = 4096;
        return metadata;
    }
    void write_sidecar(const cache::PrivateModelMetadata& metadata) const {
        write_text_file(dir / cache::kPrivateSidecarName, json::dump_pretty(json::write(metadata)));
    }
    // Asks for the handle and revision the fixture was built with, whatever the sidecar says by
    // then.
    std::optional<cache::PrivateModelMetadata> read() const {
        return cache::read_private_metadata(dir, "tmbr/my-model", manifest.root_sha256);
    }
};

TEST(PrivateMetadata, ValidSidecarIsReadAndReported) {
    PrivateRepo repo;
    const auto metadata = repo.read();
    ASSERT_TRUE(metadata);
    // Holds only if writing and reading back lose nothing, the unset architecture fields included.
    EXPECT_EQ(*metadata, repo.metadata());
    const auto value = cache::private_metadata_json(repo.dir, "tmbr/my-model", repo.manifest.root_sha256);
    ASSERT_TRUE(value);
    // The first 40 characters reach just into the third key, which fixes the order of version and
    // handle and the compact form without spelling out the manifest.
    EXPECT_EQ(json::dump(*value).substr(0, 40), R"({"version":1,"handle":"tmbr/my-model","m)");
    EXPECT_EQ((*value)["architecture"]["hiddenSize"], 4096);
    EXPECT_TRUE((*value)["architecture"]["numHiddenLayers"].is_null());
    // For another repository or revision it says nothing.
    EXPECT_FALSE(cache::read_private_metadata(repo.dir, "tmbr/other", repo.manifest.root_sha256));
    EXPECT_FALSE(cache::read_private_metadata(repo.dir, "tmbr/my-model", std::string(64, 'a')));
}

TEST(PrivateMetadata, RefusedSidecarsAndSnapshots) {
    struct Case {
        std::string label;
        // Damages one thing in a repository that was valid until then.
        std::function<void(PrivateRepo&)> spoil;
    };
    const std::vector<Case> cases = {
        {"sidecar is a link",
         [](PrivateRepo& r) {
             fs::rename(r.dir / cache::kPrivateSidecarName, r.root / "real.json");
             fs::create_symlink(r.root / "real.json", r.dir / cache::kPrivateSidecarName);
         }},
        {"sidecar over 64 MiB",
         [](PrivateRepo& r) {
             // Makes the file longer than the limit by one byte without writing the content out;
             // the added part reads as zero bytes.
             ASSERT_EQ(::truncate((r.dir / cache::kPrivateSidecarName).c_str(), cache::kPrivateSidecarLimit + 1), 0);
         }},
        {"a file is missing", [](PrivateRepo& r) { fs::remove(r.snapshot / "config.json"); }},
        {"a file has another size", [](PrivateRepo& r) { write_text_file(r.snapshot / "config.json", "{ }"); }},
        {"a file resolves outside the repository",
         [](PrivateRepo& r) {
             // The content is the same as in the file it replaces, so name and size still agree
             // with the manifest and only the place the link leads to is wrong.
             write_text_file(r.root / "outside.json", "{}");
             fs::remove(r.snapshot / "config.json");
             fs::create_symlink(r.root / "outside.json", r.snapshot / "config.json");
         }},
        {"handle is not the repository",
         [](PrivateRepo& r) {
             auto metadata = r.metadata();
             metadata.handle = "tmbr/other";
             r.write_sidecar(metadata);
         }},
        {"slug not in normal form",
         [](PrivateRepo& r) {
             auto metadata = r.metadata();
             // Differs from the handle asked for only in its capitals, so a comparison that
             // ignored case would let it through.
             metadata.handle = "tmbr/My-Model";
             r.write_sidecar(metadata);
         }},
        {"wrong version",
         [](PrivateRepo& r) {
             auto metadata = r.metadata();
             metadata.version = 2;
             r.write_sidecar(metadata);
         }},
        {"manifest of another revision",
         [](PrivateRepo& r) {
             auto metadata = r.metadata();
             // The manifest lists another file, so its root digest is not the revision that read()
             // asks for.
             metadata.manifest = test_support::manifest_of({{"../escape", "{}"}});
             r.write_sidecar(metadata);
         }},
        {"not JSON", [](PrivateRepo& r) { write_text_file(r.dir / cache::kPrivateSidecarName, "{"); }},
    };
    for (const Case& c : cases) {
        PrivateRepo repo;
        // Proves that the untouched repository is accepted, so the refusal after spoil() comes
        // from the damage and not from the fixture.
        ASSERT_TRUE(repo.read()) << c.label;
        c.spoil(repo);
        EXPECT_FALSE(repo.read()) << c.label;
    }
}

TEST(PrivateMetadata, SlugRule) {
    // Capitals become small and a space becomes a hyphen; a run of dots shrinks to one;
    // punctuation at either end is dropped; a text with nothing usable left becomes "model"; and
    // 100 letters are cut to 64.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"My Model", "my-model"}, {"a..b", "a.b"}, {"--x__", "x"}, {"!!!", "model"}, {std::string(100, 'a'), std::string(64, 'a')},
    };
    for (const auto& [text, slug] : cases) EXPECT_EQ(cache::normalize_private_slug(text), slug) << text;
}


// A manifest over given (path, size) records, consistent by construction.
protocol::WeightsManifest manifest_over(const std::vector<std::pair<std::string, std::uint64_t>>& files) {
    protocol::WeightsManifest manifest;
    manifest.version = 1;
    for (const auto& [path, size] : files) {
        // The file digest is a filler of the right length. These tests open no files, so it never
        // has to match any content.
        manifest.files.push_back({path, std::string(64, 'c'), size});
        manifest.total_size += size;
    }
    // Computed last, over the finished list, so the digest agrees with the files and a refusal
    // cannot be blamed on it.
    manifest.root_sha256 = protocol::manifest_root_sha256(manifest.files);
    return manifest;
}

TEST(PrivateMetadata, ValidityFollowsEveryRule) {
    const auto base = manifest_over({{"model.safetensors", 10}, {"sub/config.json", 2}});
    auto valid = [](const cache::PrivateModelMetadata& metadata, const std::string& repo, const std::string& revision) {
        return metadata.is_valid_for(repo, revision);
    };
    const cache::PrivateModelMetadata good{1, "tmbr/m", base, {}};
    EXPECT_TRUE(valid(good, "tmbr/m", base.root_sha256));

    struct Case {
        std::string label;
        std::string slug;
        bool expected;
    };
    for (const Case& c : std::vector<Case>{{"one letter", "a", true},
                                           {"64 bytes", std::string(64, 'a'), true},
                                           {"65 bytes", std::string(65, 'a'), false},
                                           {"upper case", "Model", false},
                                           {"leading hyphen", "-model", false},
                                           {"trailing underscore", "model_", false},
                                           {"two hyphens", "my--model", false},
                                           {"two dots", "my..model", false},
                                           {"slash", "my/model", false},
                                           {"inner punctuation", "my-model_v1.5", true}}) {
        // The slug goes into both the handle and the repository asked for, so the two agree and
        // only the rule for slugs decides.
        EXPECT_EQ(valid({1, "tmbr/" + c.slug, base, {}}, "tmbr/" + c.slug, base.root_sha256), c.expected) << c.label;
    }
    // Here the two differ only in case, and the handle is not normalised to make them agree.
    EXPECT_FALSE(valid({1, "tmbr/M", base, {}}, "tmbr/m", base.root_sha256));
    EXPECT_FALSE(valid(good, "tmbr/m", base.root_sha256.substr(1)));
    std::string upper = base.root_sha256;
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_FALSE(valid(good, "tmbr/m", upper));

    // The largest accepted size is 2^53 - 1, and one more is refused. With a single file the total
    // equals the file's size, so this pair does not show which of the two is bounded.
    const auto limit = manifest_over({{"w", (1ull << 53) - 1}});
    EXPECT_TRUE(valid({1, "tmbr/m", limit, {}}, "tmbr/m", limit.root_sha256));
    const auto over = manifest_over({{"w", 1ull << 53}});
    EXPECT_FALSE(valid({1, "tmbr/m", over, {}}, "tmbr/m", over.root_sha256));

    // Zero is refused, and the upper end is 2^31 - 1 = 2147483647, itself still accepted.
    for (const auto& [heads, expected] : std::vector<std::pair<std::uint64_t, bool>>{
             {0, false}, {1, true}, {2147483647, true}, {2147483648, false}}) {
        cache::PrivateModelMetadata metadata = good;
        metadata.architecture.num_attention_heads = heads;
        EXPECT_EQ(valid(metadata, "tmbr/m", base.root_sha256), expected) << heads;
    }
    // A path is refused when one of its components starts with ".tmbr.", be it a folder or the
    // file; "b.tmbr.lock" only contains that text and passes. A path listed twice and an empty
    // list are refused too.
    for (const auto& [files, expected] : std::vector<std::pair<std::vector<std::pair<std::string, std::uint64_t>>, bool>>{
             {{{"a/.tmbr.lock", 1}}, false},
             {{{".tmbr.x/a", 1}}, false},
             {{{"a/b.tmbr.lock", 1}}, true},
             {{{"a", 1}, {"a", 1}}, false},
             {{}, false}}) {
        const auto manifest = manifest_over(files);
        EXPECT_EQ(valid({1, "tmbr/m", manifest, {}}, "tmbr/m", manifest.root_sha256), expected)
            << (files.empty() ? "no files" : files.front().first);
    }
    std::vector<std::pair<std::string, std::uint64_t>> many;
    // The bound is inclusive, so this makes 100001 files, f0 to f100000. Dropping the last one
    // below leaves exactly 100000, the largest accepted count.
    for (int i = 0; i <= 100000; ++i) many.emplace_back("f" + std::to_string(i), 1);
    const auto too_many = manifest_over(many);
    EXPECT_FALSE(valid({1, "tmbr/m", too_many, {}}, "tmbr/m", too_many.root_sha256));
    many.pop_back();
    const auto most = manifest_over(many);
    EXPECT_TRUE(valid({1, "tmbr/m", most, {}}, "tmbr/m", most.root_sha256));
}

TEST(PrivateMetadata, TheReaderRefusesAnythingButTheFormat) {
    const auto manifest = manifest_over({{"w", 3}});
    const std::string text = json::dump(json::write(cache::PrivateModelMetadata{1, "tmbr/m", manifest, {}}));
    // The unchanged text must parse, or the refusals below would prove nothing.
    ASSERT_TRUE(cache::parse_private_model_metadata(text));
    // Each call starts from a fresh parse of the good text, so changes do not add up from one
    // check to the next.
    auto spoil = [&](const std::function<void(json::Value&)>& change) {
        auto value = *json::parse(text);
        change(value);
        return cache::parse_private_model_metadata(json::dump(value));
    };
    EXPECT_FALSE(spoil([](json::Value& v) { v["extra"] = 1; }));
    EXPECT_FALSE(spoil([](json::Value& v) { v["architecture"]["numExperts"] = 8; }));
    // The key itself is required, while the empty object further down is accepted: the fields
    // inside it may be absent.
    EXPECT_FALSE(spoil([](json::Value& v) { v.erase("architecture"); }));
    EXPECT_FALSE(spoil([](json::Value& v) { v["version"] = -1; }));
    EXPECT_TRUE(spoil([](json::Value& v) { v["architecture"] = json::Value::object(); }));
    EXPECT_FALSE(cache::parse_private_model_metadata(text + " x"));
    // Written out as text because assigning a key again in a parsed value would replace it, not
    // repeat it.
    EXPECT_FALSE(cache::parse_private_model_metadata(R"({"version":1,"version":1,"handle":"tmbr/m","manifest":{},"architecture":{}})"));

    const cache::PrivateModelMetadata metadata{1, "tmbr/m", manifest, {}};
    // A file the manifest does not list does no harm; a listed one must be there with its exact
    // size.
    EXPECT_TRUE(cache::private_metadata_matches_files(metadata, "tmbr/m", manifest.root_sha256, {{"w", 3}, {"x", 9}}));
    EXPECT_FALSE(cache::private_metadata_matches_files(metadata, "tmbr/m", manifest.root_sha256, {{"w", 4}}));
    // Of two records for one path, the first with a wrong size does not spoil the match given by
    // the second.
    EXPECT_TRUE(cache::private_metadata_matches_files(metadata, "tmbr/m", manifest.root_sha256, {{"w", 4}, {"w", 3}}));
    EXPECT_FALSE(cache::private_metadata_matches_files(metadata, "tmbr/m", manifest.root_sha256, {}));
}

}  // namespace
}  // namespace tamber_worker
