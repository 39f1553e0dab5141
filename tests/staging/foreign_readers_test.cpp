// The readers of a repository against another user's entry at its name, in a
// sticky 1777 primary hub: uid 65534 puts a repository of its own (with
// forged ownership and verification markers) or a link to a host folder
// shaped like the model's repository at "hub/models--org--model". Every file
// there matches what the controller asks for, so only the owner tells it
// apart. Each reader refuses it, naming it (and its owner), and changes
// nothing of it or of the host folder. The readers of a snapshot's files
// also refuse the worker's own repository whose snapshot links to a host
// file.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cache/entry_owner.hpp"
#include "cache/foreign_staging.hpp"
#include "cache/hub_layout.hpp"
#include "cache/ownership_marker.hpp"
#include "cache/weights_manifest.hpp"
#include "engine/gguf_file.hpp"
#include "protocol/weights_manifest.hpp"
#include "staging/cache_fixture.hpp"
#include "support/file_helpers.hpp"
#include "transfer/seed_origin.hpp"
#include "transfer/source_plan.hpp"
#include "transfer/weights_verification.hpp"

namespace tamber_worker {
namespace {

namespace fs = std::filesystem;
using cache_test::CachePlay;
using foreign_staging::contents_of;
using foreign_staging::give_to;
using foreign_staging::HostFolder;
using foreign_staging::kOtherUser;
using test_support::HubRepo;

constexpr std::string_view kGgufFile = "model.Q4_K_M.gguf";
constexpr std::string_view kTheirWeights = "their weights";

void open_primary_hub_to_others(const CachePlay& play) {
    foreign_staging::open_hub_to_others(play.hub(), play.temp().parent_path());
}

// The model's repository laid out in `hub` (as "models--org--model"), with
// both markers beside it, each vouching for it as the worker writes them.
HubRepo model_with_markers_in(const fs::path& hub) {
    HubRepo repo(hub, "models--org--model");
    repo.add_linked_file(std::string(kGgufFile), kTheirWeights);
    cache_test::write_owner_marker(repo.dir());
    return repo;
}

protocol::WeightsManifest manifest_of_their_weights() {
    protocol::WeightsManifest manifest;
    manifest.version = 1;
    manifest.files.push_back({std::string(kGgufFile), test_support::sha256_hex(kTheirWeights), kTheirWeights.size()});
    manifest.total_size = kTheirWeights.size();
    manifest.root_sha256 = protocol::manifest_root_sha256(manifest.files);
    return manifest;
}

TEST(ForeignRepositoryReaders, EveryReaderRefusesAnotherUsersEntryAtTheName) {
    CachePlay play;
    open_primary_hub_to_others(play);
    const fs::path repo_dir = play.hub() / "models--org--model";
    const protocol::WeightsManifest manifest = manifest_of_their_weights();
    const std::string owner = cache::owner_text(kOtherUser);

    // A reader answers the refusal's text, or "used" when it took the entry as the model.
    struct Reader {
        std::string name;
        std::function<std::string(const std::string& revision)> read;
        // Its refusal names the entry and why.
        bool says_why;
    };
    const std::vector<Reader> readers = {
        {"the controller's description",
         [&](const std::string& revision) {
             const std::string failure = play.failure(
                 "cmd:describe_model_files", json::Value{{"hfRepo", "org/model"}, {"revision", revision}});
             return failure.empty() ? std::string("used") : failure;
         },
         true},
        {"a launch's GGUF check",
         [&](const std::string&) {
             protocol::ModelRef model;
             model.hf_repo = "org/model";
             const auto resolved = engine::resolve_gguf_file(play.session.primary(), "/models", "process", model);
             return resolved ? std::string("used") : resolved.error();
         },
         true},
        {"the weights verification",
         [&](const std::string&) {
             const auto verified = play.session.runtime.run(transfer::verify_model_weights(
                 play.context, transfer::ModelWeights{"org/model", manifest}, repo_dir, std::nullopt, nullptr, true));
             return verified ? std::string("used") : verified.error().display();
         },
         true},
        {"the source plan's present files",
         [&](const std::string& revision) {
             const protocol::ModelSourcePlanFile file{.rel_path = std::string(kGgufFile), .size_bytes = kTheirWeights.size()};
             const bool present = transfer::planned_file_present_size(repo_dir, revision, kGgufFile) == kTheirWeights.size() ||
                                  transfer::missing_planned_files({file}, repo_dir, revision).empty();
             return present ? std::string("used") : std::string("not present");
         },
         false},
        {"the verification marker",
         [&](const std::string&) {
             return cache::read_verification_marker(repo_dir) ? std::string("used") : std::string("no marker");
         },
         false},
        {"the seed's verified digests",
         [&](const std::string& revision) {
             return transfer::verified_local_digests(std::nullopt, repo_dir, revision).empty() ? std::string("no digests")
                                                                                               : std::string("used");
         },
         false},
    };

    const fs::path host_dir = play.temp() / "host";
    const HubRepo host_repo = model_with_markers_in(host_dir);
    ASSERT_TRUE(cache::write_verification_marker(host_repo.dir(), host_repo.snapshot(), manifest, "node"));
    const HostFolder host(host_dir);
    struct Entry {
        std::string label;
        std::function<std::string()> plant;  // answers the revision
        std::string says;
        bool link;
        // Its refusals name the entry at the name.
        bool named = true;
        // The readers it is put to; every one when empty.
        std::vector<std::string> only = {};
    };
    const std::vector<Entry> entries = {
        {"another user's repository with forged markers",
         [&] {
             const HubRepo theirs = model_with_markers_in(play.hub());
             if (!cache::write_verification_marker(repo_dir, theirs.snapshot(), manifest, "node")) return std::string();
             give_to(repo_dir, kOtherUser);
             give_to(cache::ownership_marker_path(repo_dir), kOtherUser);
             give_to(cache::verification_marker_path(repo_dir), kOtherUser);
             return theirs.revision();
         },
         owner, false},
        {"another user's link to a host repository",
         [&] {
             fs::create_directory_symlink(host_repo.dir(), repo_dir);
             give_to(repo_dir, kOtherUser);
             return host_repo.revision();
         },
         "symbolic link", true},
        {"the worker's own repository whose snapshot links to a host file",
         [&] {
             const HubRepo own = model_with_markers_in(play.hub());
             const fs::path link = own.snapshot() / kGgufFile;
             fs::remove(link);
             fs::create_symlink(host_repo.dir() / "blobs" / test_support::sha256_hex(kTheirWeights), link);
             // A marker that took the host file's stamp as the snapshot's.
             if (!cache::write_verification_marker(repo_dir, own.snapshot(), manifest, "node")) return std::string();
             return own.revision();
         },
         "resolves outside its repository", false, false,
         {"the controller's description", "a launch's GGUF check", "the weights verification",
          "the source plan's present files", "the verification marker", "the seed's verified digests"}},
    };
    for (const Entry& entry : entries) {
        const std::string revision = entry.plant();
        ASSERT_FALSE(revision.empty());
        const auto before = contents_of(play.hub());
        for (const Reader& reader : readers) {
            if (!entry.only.empty() && std::ranges::find(entry.only, reader.name) == entry.only.end()) continue;
            SCOPED_TRACE(fmt::format("{}: {}", entry.label, reader.name));
            const std::string answer = reader.read(revision);
            EXPECT_NE(answer, "used");
            if (entry.link && reader.name == "the controller's description") {
                // The description's long-standing text for a link at the name.
                EXPECT_EQ(answer, "model repository resolves outside the primary cache");
            } else if (reader.says_why) {
                if (entry.named) EXPECT_NE(answer.find(repo_dir.string()), std::string::npos) << answer;
                EXPECT_NE(answer.find(entry.says), std::string::npos) << answer;
            }
        }
        EXPECT_EQ(contents_of(play.hub()), before);
        host.expect_untouched();
        fs::remove_all(repo_dir);
        for (const fs::path& marker : {cache::ownership_marker_path(repo_dir), cache::verification_marker_path(repo_dir)}) {
            fs::remove(marker);
        }
    }

    // The worker's own repository at the name is read by every one of them.
    const HubRepo own = model_with_markers_in(play.hub());
    ASSERT_TRUE(cache::write_verification_marker(repo_dir, own.snapshot(), manifest, "node"));
    for (const Reader& reader : readers) {
        EXPECT_EQ(reader.read(own.revision()), "used") << reader.name;
    }
}

// Beside the worker's own repository, only the worker's own verification
// marker vouches for it or is replaced or removed.
TEST(ForeignRepositoryReaders, AnotherUsersVerificationMarkerVouchesForNothingAndStays) {
    CachePlay play;
    open_primary_hub_to_others(play);
    const HubRepo own = model_with_markers_in(play.hub());
    const protocol::WeightsManifest manifest = manifest_of_their_weights();
    ASSERT_TRUE(cache::write_verification_marker(own.dir(), own.snapshot(), manifest, "node"));
    ASSERT_TRUE(cache::read_verification_marker(own.dir()));
    const fs::path marker = cache::verification_marker_path(own.dir());
    give_to(marker, kOtherUser);
    const std::string forged = testing::read_text(marker);

    EXPECT_FALSE(cache::read_verification_marker(own.dir()));
    EXPECT_FALSE(cache::verification_marker_is_current(own.dir(), own.snapshot(), manifest));
    const auto written = cache::write_verification_marker(own.dir(), own.snapshot(), manifest, "node");
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().display().find(cache::owner_text(kOtherUser)), std::string::npos)
        << written.error().display();
    cache::remove_verification_marker(own.dir());
    EXPECT_EQ(testing::read_text(marker), forged);

    // The worker's own marker is replaced whole and removed.
    fs::remove(marker);
    ASSERT_TRUE(cache::write_verification_marker(own.dir(), own.snapshot(), manifest, "node"));
    ASSERT_TRUE(cache::write_verification_marker(own.dir(), own.snapshot(), manifest, "node"));
    EXPECT_TRUE(cache::verification_marker_is_current(own.dir(), own.snapshot(), manifest));
    cache::remove_verification_marker(own.dir());
    EXPECT_FALSE(fs::exists(fs::symlink_status(marker)));
    // No temporary is left beside it.
    for (const auto& entry : fs::directory_iterator(play.hub())) {
        EXPECT_FALSE(entry.path().filename().native().ends_with(".tmp")) << entry.path();
    }
}

}  // namespace
}  // namespace tamber_worker
