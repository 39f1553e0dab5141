// A whole-repository staging, and a seed into a mounted origin, continue a
// kept file only from the very source file it was copied from. A blob replaced between two attempts (another file
// renamed over it, or rewritten in place) with the same length and other
// bytes is published whole and new, never as the old bytes followed by the
// new ones; an unchanged one is continued where it stopped.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "cache/cache_copy.hpp"
#include "cache/origin_copy.hpp"
#include "cache/source_tree.hpp"
#include "cache/copy_reports.hpp"
#include "nfs/origin.hpp"
#include "support/area_staging.hpp"
#include "support/config_fixtures.hpp"
#include "support/file_helpers.hpp"
#include "support/dir_nfs_origin.hpp"
#include "support/hub_tree.hpp"
#include "support/session_harness.hpp"
#include "transfer/seed_origin.hpp"
#include "transfer/seed_staging.hpp"

namespace tamber_worker::proven_resume_tests {
namespace {

namespace fs = std::filesystem;
using cache::ProgressUpdate;
using test_support::CopyReports;
using test_support::HubRepo;
using test_support::write_text_file;
using testing::TempDir;

constexpr std::uint64_t kMiB = 1024 * 1024;
const std::string kOldBytes(8 * kMiB, 'o');
const std::string kNewBytes(8 * kMiB, 'n');

enum class Change { None, RenamedOver, RewrittenInPlace };

struct Case {
    const char* name;
    Change change;
};
const Case kCases[] = {{"unchanged", Change::None},
                       {"another file renamed over it", Change::RenamedOver},
                       {"rewritten in place", Change::RewrittenInPlace}};

// The size of `kept`, the part of the old blob an interrupted attempt kept:
// 0 when there is no such part (missing, empty or whole).
std::uint64_t partly_kept_size(const fs::path& kept) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(kept, error);
    return error || size >= kOldBytes.size() ? 0 : size;
}

// Puts the new bytes in place of the source blob `blob` as `change` says.
void change_source(const fs::path& blob, Change change) {
    if (change == Change::RenamedOver) {
        const fs::path next = blob.string() + ".next";
        write_text_file(next, kNewBytes);
        fs::rename(next, blob);
    } else if (change == Change::RewrittenInPlace) {
        write_text_file(blob, kNewBytes);
    }
}

class ProvenResume : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override { source.add_linked_file("model.safetensors", kOldBytes); }
    void TearDown() override { cache::stop_walks_for_shutdown(false); }

    fs::path destination() const { return temp / "primary" / "hub" / "models--org--name"; }
    fs::path source_blob() const { return source.dir() / "blobs" / test_support::sha256_hex(kOldBytes); }
    fs::path published_blob() const { return destination() / "blobs" / test_support::sha256_hex(kOldBytes); }
    // What the source holds once it changed.
    const std::string& expected() const { return GetParam().change == Change::None ? kOldBytes : kNewBytes; }

    // Options that stop a copy once 4 MiB of the blob have been received.
    cache::SharedCopyOptions stopping_half_way() {
        cache::SharedCopyOptions options;
        options.stop = &stop_;
        options.progress = [this](ProgressUpdate kind, std::uint64_t bytes) {
            if (kind == ProgressUpdate::Received && (received_ += bytes) >= 4 * kMiB) stop_ = true;
        };
        return options;
    }

    TempDir temp;
    HubRepo source{temp / "origin" / "hub", "models--org--name"};

private:
    std::atomic<bool> stop_{false};
    std::uint64_t received_ = 0;
};

// The mounted copy stopped half way through the blob, the blob changed, the
// copy run again.
TEST_P(ProvenResume, MountedCopy) {
    const cache::SharedCopyOptions first = stopping_half_way();
    const auto stopped = cache::stage_from_shared_cache(source.dir(), destination(), first);
    ASSERT_FALSE(stopped);
    ASSERT_EQ(stopped.error().kind, cache::CopyError::Kind::Cancelled) << stopped.error().display();
    const fs::path kept = test_support::area_staging(destination(), test_support::kRevisionA) / "blobs" /
                          test_support::sha256_hex(kOldBytes);
    const std::uint64_t kept_bytes = partly_kept_size(kept);
    ASSERT_GT(kept_bytes, 0u) << "the first attempt kept part of " << kept;

    change_source(source_blob(), GetParam().change);
    CopyReports reports;
    const auto copied = cache::stage_from_shared_cache(source.dir(), destination(), {.progress = reports.callback()});
    ASSERT_TRUE(copied) << copied.error().display();
    EXPECT_TRUE(testing::read_text(published_blob()) == expected()) << "the published blob mixes two sources";
    if (GetParam().change == Change::None) {
        EXPECT_EQ(reports.sum(ProgressUpdate::Discarded), 0u);
    } else {
        EXPECT_EQ(reports.sum(ProgressUpdate::Discarded), kept_bytes);
    }
}

// The NFS fetch left a staging with the blob cut short, the blob changed on
// the origin, the fetch run again.
TEST_P(ProvenResume, NfsFetch) {
    test_support::RunningRuntime runtime{2, 2};
    auto client = std::make_shared<testing::DirNfsOrigin>(temp / "origin");
    nfs::install_origin_client(client);
    CopyReports reports;
    cache::OriginCopyRequest request{
        .repo_id = "org/name",
        .repo_dir = destination(),
        .origin = node::SharedOrigin{node::SharedOrigin::Nfs{.host = "127.0.0.1", .export_path = "/models"}},
        .progress = reports.callback(),
        .blocking = &runtime.blocking(),
    };
    // Someone's repository in the way: the fetch stages everything and stops before publishing.
    write_text_file(destination() / "blobs" / "theirs", "theirs");
    ASSERT_FALSE(runtime.run(cache::fetch_whole_repo_nfs(request)));
    fs::remove_all(destination());
    const fs::path kept = test_support::area_staging(destination()) / "blobs" / test_support::sha256_hex(kOldBytes);
    fs::resize_file(kept, 4 * kMiB + 3);

    change_source(source_blob(), GetParam().change);
    CopyReports again;
    request.progress = again.callback();
    const auto fetched = runtime.run(cache::fetch_whole_repo_nfs(request));
    nfs::install_origin_client(nullptr);
    ASSERT_TRUE(fetched) << fetched.error();
    EXPECT_TRUE(testing::read_text(published_blob()) == expected()) << "the published blob mixes two sources";
    if (GetParam().change == Change::None) {
        EXPECT_EQ(again.sum(ProgressUpdate::Received), kOldBytes.size() - (4 * kMiB + 3));
    } else {
        EXPECT_EQ(again.sum(ProgressUpdate::Discarded), 4 * kMiB + 3);
        EXPECT_EQ(again.sum(ProgressUpdate::Received), kNewBytes.size());
    }
}

// A seed into a mounted origin stopped half way through the blob, the node's
// own copy of the blob changed (the model staged again), the seed run again.
TEST_P(ProvenResume, MountedSeed) {
    const fs::path origin_hub = temp / "seed-origin" / "hub";
    fs::create_directories(temp / "seed-origin");
    fs::create_directories(temp / "state");
    const transfer::MountedSeed request{.source = source.dir(),
                                        .destination = origin_hub / "models--org--name",
                                        .revision = std::string(test_support::kRevisionA),
                                        .marker = R"({"source":"seed"})",
                                        .record = temp / "state" / "seed-staging-models--org--name.json",
                                        .digests = {}};
    const cache::SharedCopyOptions first = stopping_half_way();
    const auto stopped = transfer::seed_staging::seed_into_mounted_origin(request, first);
    ASSERT_FALSE(stopped);
    ASSERT_EQ(stopped.error().kind, cache::CopyError::Kind::Cancelled) << stopped.error().display();
    fs::path kept;
    for (const auto& entry : fs::directory_iterator(origin_hub)) {
        if (entry.path().filename().string().find("-seed-") != std::string::npos) {
            kept = entry.path() / "blobs" / test_support::sha256_hex(kOldBytes);
        }
    }
    const std::uint64_t kept_bytes = partly_kept_size(kept);
    ASSERT_GT(kept_bytes, 0u) << "the first attempt kept part of " << kept;

    change_source(source_blob(), GetParam().change);
    CopyReports reports;
    const auto seeded = transfer::seed_staging::seed_into_mounted_origin(request, {.progress = reports.callback()});
    ASSERT_TRUE(seeded) << seeded.error().display();
    EXPECT_EQ(*seeded, transfer::SeedOutcome::Seeded);
    EXPECT_TRUE(testing::read_text(request.destination / "blobs" / test_support::sha256_hex(kOldBytes)) == expected())
        << "the published blob mixes two sources";
    if (GetParam().change == Change::None) {
        EXPECT_EQ(reports.sum(ProgressUpdate::Discarded), 0u);
    } else {
        EXPECT_EQ(reports.sum(ProgressUpdate::Discarded), kept_bytes);
    }
    // The record of the kept files' sources goes with the staging.
    EXPECT_FALSE(fs::exists(transfer::seed_staging::staging_sources_path(request.record)));
}

INSTANTIATE_TEST_SUITE_P(Changes, ProvenResume, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             switch (info.param.change) {
                                 case Change::None: return std::string("Unchanged");
                                 case Change::RenamedOver: return std::string("RenamedOver");
                                 case Change::RewrittenInPlace: return std::string("RewrittenInPlace");
                             }
                             return std::string("Other");
                         });

}  // namespace
}  // namespace tamber_worker::proven_resume_tests
