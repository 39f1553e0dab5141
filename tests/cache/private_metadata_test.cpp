#include "cache/private_metadata.hpp"

#include <filesystem>
#include <functional>

#include <unistd.h>

#include <gtest/gtest.h>

#include "cache/hub_layout.hpp"
#include "support/config_fixtures.hpp"
#include "support/hub_tree.hpp"

namespace tamber_worker {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using test_support::write_text_file;

// A private repository as the import publishes it: snapshot named by the
// manifest's root digest, sidecar inside the repository directory.
struct PrivateRepo {
    TempDir root;
    fs::path dir = root / "hub" / "models--tmbr--my-model";
    protocol::WeightsManifest manifest =
        test_support::manifest_of({{"model.safetensors", std::string(64, 'w')}, {"config.json", "{}"}});
    fs::path snapshot = dir / "snapshots" / manifest.root_sha256;

    PrivateRepo() {
        write_text_file(snapshot / "model.safetensors", std::string(64, 'w'));
        write_text_file(snapshot / "config.json", "{}");
        write_sidecar(metadata());
    }
    cache::PrivateModelMetadata metadata() const {
        cache::PrivateModelMetadata metadata{1, "tmbr/my-model", manifest, {}};
        metadata.architecture.hidden_size = 4096;
        return metadata;
    }
    void write_sidecar(const cache::PrivateModelMetadata& metadata) const {
        write_text_file(dir / cache::kPrivateSidecarName, json::dump_pretty(json::write(metadata)));
    }
    std::optional<cache::PrivateModelMetadata> read() const {
        return cache::read_private_metadata(dir, "tmbr/my-model", manifest.root_sha256);
    }
};

TEST(PrivateMetadata, ValidSidecarIsReadAndReported) {
    PrivateRepo repo;
    const auto metadata = repo.read();
    ASSERT_TRUE(metadata);
    EXPECT_EQ(*metadata, repo.metadata());
    const auto value = cache::private_metadata_json(repo.dir, "tmbr/my-model", repo.manifest.root_sha256);
    ASSERT_TRUE(value);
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
             ASSERT_EQ(::truncate((r.dir / cache::kPrivateSidecarName).c_str(), cache::kPrivateSidecarLimit + 1), 0);
         }},
        {"a file is missing", [](PrivateRepo& r) { fs::remove(r.snapshot / "config.json"); }},
        {"a file has another size", [](PrivateRepo& r) { write_text_file(r.snapshot / "config.json", "{ }"); }},
        {"a file resolves outside the repository",
         [](PrivateRepo& r) {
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
             metadata.manifest = test_support::manifest_of({{"../escape", "{}"}});
             r.write_sidecar(metadata);
         }},
        {"not JSON", [](PrivateRepo& r) { write_text_file(r.dir / cache::kPrivateSidecarName, "{"); }},
    };
    for (const Case& c : cases) {
        PrivateRepo repo;
        ASSERT_TRUE(repo.read()) << c.label;
        c.spoil(repo);
        EXPECT_FALSE(repo.read()) << c.label;
    }
}

TEST(PrivateMetadata, SlugRule) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"My Model", "my-model"}, {"a..b", "a.b"}, {"--x__", "x"}, {"!!!", "model"}, {std::string(100, 'a'), std::string(64, 'a')},
    };
    for (const auto& [text, slug] : cases) EXPECT_EQ(cache::normalize_private_slug(text), slug) << text;
}

}  // namespace
}  // namespace tamber_worker
