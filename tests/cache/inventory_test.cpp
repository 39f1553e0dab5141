#include "cache/inventory.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "cache/hub_layout.hpp"
#include "cache/listing_fixture.hpp"
#include "cache/name_exchanger.hpp"
#include "cache/source_tree.hpp"
#include "support/enrollment_env.hpp"
#include "support/private_mounts.hpp"
#include "support/session_harness.hpp"

namespace tamber_worker::inventory_tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace listing_fixture;
using testing::TempDir;
using testing::run_to_end;

constexpr std::string_view kOlderRevision = "0000000000000000000000000000000000000000";

std::vector<std::string> entry_ids(const std::vector<json::Value>& entries) {
    std::vector<std::string> ids;
    for (const json::Value& entry : entries) ids.push_back(entry["hfRepo"].get<std::string>() + "@" +
                                                           entry["disk"].get<std::string>());
    return ids;
}

// Many small complete repositories, named so that they sort in creation order.
void fill_hub(const fs::path& hub, std::size_t count, std::string_view prefix = "m") {
    for (std::size_t i = 0; i < count; ++i) {
        complete_repo(hub, fmt::format("models--org--{}{:04}", prefix, i), 1);
    }
}

TEST(QuantLabel, TokenOfTheFileNameOrItsStem) {
    struct Case {
        std::string path;
        std::string label;
    };
    const std::vector<Case> cases = {
        {"model-Q4_K_M-00001-of-00002.gguf", "Q4_K_M"},
        {"dir/model.Q8_0.gguf", "Q8_0"},
        {"weights.gguf", "weights"},
        {"Model-bf16.GGUF", "bf16"},
        // The delimiter the first match consumed is not available to a second one.
        {"model.Q4_K_M-Q8_0.gguf", "Q4_K_M"},
        {"a.q5_1.b.IQ2_XS.gguf", "IQ2_XS"},
        {"mixed.Gguf", "mixed.Gguf"},
    };
    for (const Case& c : cases) EXPECT_EQ(cache::quant_label(c.path), c.label) << c.path;
}

TEST(QuantGroups, ShardsGroupOnceAndTheCurrentRevisionWins) {
    TempDir root;
    test_support::HubRepo repo(root / "hub", "models--org--gguf");
    add_sparse_file(repo, "model-Q4_K_M-00002-of-00002.gguf", 300);
    add_sparse_file(repo, "model-Q4_K_M-00001-of-00002.gguf", 200);
    add_sparse_file(repo, "model.Q8_0.gguf", 100);
    add_sparse_file(repo, "mmproj-model-f16.gguf", 50);
    // An older snapshot repeats one quantisation and adds another one.
    test_support::write_text_file(repo.dir() / "snapshots" / kOlderRevision / "model-Q4_K_M-00001-of-00002.gguf",
                                  std::string(7, 'x'));
    test_support::write_text_file(repo.dir() / "snapshots" / kOlderRevision / "old.Q2_K.gguf", std::string(9, 'x'));

    const std::vector<cache::QuantGroup> groups = cache::group_gguf_quants(repo.dir());
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0], (cache::QuantGroup{"old.Q2_K.gguf", "Q2_K", {"old.Q2_K.gguf"}, 9, std::string(kOlderRevision)}));
    EXPECT_EQ(groups[1], (cache::QuantGroup{"model.Q8_0.gguf", "Q8_0", {"model.Q8_0.gguf"}, 100, repo.revision()}));
    EXPECT_EQ(groups[2], (cache::QuantGroup{"model-q4_k_m.gguf",
                                            "Q4_K_M",
                                            {"model-Q4_K_M-00001-of-00002.gguf", "model-Q4_K_M-00002-of-00002.gguf"},
                                            500,
                                            repo.revision()}));
    EXPECT_EQ(json::dump(cache::quant_groups_to_json({groups[1]})),
              R"([{"groupKey":"model.Q8_0.gguf","label":"Q8_0","files":["model.Q8_0.gguf"],"weightBytes":100,)"
              R"("revision":")" + repo.revision() + R"("}])");
}

TEST(QuantGroups, LightestThirtyTwoKeptEqualWeightsByLabel) {
    TempDir root;
    test_support::HubRepo repo(root / "hub", "models--org--many");
    for (int i = 0; i < 40; ++i) add_sparse_file(repo, fmt::format("m{:02}.Q{}_K.gguf", i, i % 10), 1000 - i);
    add_sparse_file(repo, "b.Q5_0.gguf", 10);
    add_sparse_file(repo, "a.Q4_0.gguf", 10);
    const auto groups = cache::group_gguf_quants(repo.dir());
    ASSERT_EQ(groups.size(), 32u);
    EXPECT_EQ(groups[0].label, "Q4_0");
    EXPECT_EQ(groups[1].label, "Q5_0");
    EXPECT_EQ(groups[2].weight_bytes, 961u);
    EXPECT_EQ(groups[31].weight_bytes, 990u);

    test_support::HubRepo plain(root / "hub", "models--org--plain");
    plain.add_plain_file("model.safetensors", "w");
    EXPECT_TRUE(cache::group_gguf_quants(plain.dir()).empty());
    EXPECT_TRUE(cache::group_gguf_quants(root / "hub" / "models--org--absent").empty());
}

class InventoryScan : public ::testing::Test {
protected:
    TempDir root_;
    fs::path primary_ = root_ / "primary";
    fs::path extra_ = root_ / "extra";
    fs::path origin_dir_ = root_ / "origin";
    boost::asio::thread_pool pool_{2};

    node::CacheRoots roots() const {
        node::CacheRoots roots = primary_roots(primary_);
        roots.reference_roots.push_back(extra_.string());
        return roots;
    }
};

TEST_F(InventoryScan, EntriesOfEveryDiskWithTheirForm) {
    test_support::HubRepo gguf(primary_ / "hub", "models--org--gguf");
    add_sparse_file(gguf, "model.Q8_0.gguf", 3ull << 29);
    complete_repo(primary_ / "hub", "models--org--alpha", 5);
    PrivateModelRepo mine(primary_ / "hub", "mine");
    PrivateModelRepo lost(primary_ / "hub", "lost", false);
    // A private model whose revision does not resolve is left out too.
    PrivateModelRepo unresolved(primary_ / "hub", "unresolved");
    fs::remove(unresolved.dir / "refs" / "main");
    complete_repo(extra_ / "hub", "models--org--alpha", 5);
    complete_repo(origin_dir_ / "hub", "models--org--shared", 7);
    PrivateModelRepo shared_lost(origin_dir_ / "hub", "shared-lost", false);

    node::CacheRoots with_origin = roots();
    with_origin.shared_origin = path_origin(origin_dir_);
    const cache::ModelInventoryState state = run_to_end(cache::build_model_inventory(with_origin, pool_));
    EXPECT_FALSE(state.truncated);
    EXPECT_EQ(entry_ids(state.entries), (std::vector<std::string>{"org/alpha@primary", "org/gguf@primary",
                                                                  "tmbr/mine@primary", "org/alpha@extra",
                                                                  "org/shared@shared"}));
    EXPECT_EQ(state.digest, cache::models_inventory_digest(state.entries));

    const json::Value& quantised = state.entries[1];
    std::vector<std::string> keys;
    for (const auto& item : quantised.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"hfRepo", "revision", "sizeGb", "sizeBytes", "disk", "quants",
                                              "quantSelections"}));
    EXPECT_EQ(quantised["sizeGb"], 1.5);
    EXPECT_EQ(quantised["quants"], json::Value::array({"model.Q8_0.gguf"}));
    EXPECT_EQ(quantised["quantSelections"][0]["weightBytes"], 3ull << 29);
    EXPECT_FALSE(state.entries[0].contains("quants"));
    EXPECT_EQ(state.entries[2]["privateMetadata"]["handle"], "tmbr/mine");
    EXPECT_FALSE(state.entries[4].contains("quants"));
    EXPECT_EQ(state.entries[4]["sizeBytes"], 7u + 40u);

    // The switch off: the origin is not looked at.
    with_origin.shared_origin_inventory = false;
    EXPECT_EQ(run_to_end(cache::build_model_inventory(with_origin, pool_)).entries.size(), 4u);
}

// A GGUF link is sized by the file it resolves to whatever links lie on its
// way, whether or not they have a GGUF name themselves; a link that leads
// nowhere gives no quantisation.
TEST_F(InventoryScan, AGgufLinkResolvesThroughTheOtherLinksOfItsTree) {
    struct Case {
        std::string name;
        std::function<void(test_support::HubRepo&)> make;
        std::uint64_t weight_bytes;  // 0: no quantisation listed
    };
    const std::vector<Case> cases = {
        {"direct", [](test_support::HubRepo& repo) { repo.add_linked_file("model.Q4_K_M.gguf", std::string(11, 'w')); },
         11},
        {"through a linked file",
         [](test_support::HubRepo& repo) {
             repo.add_linked_file("weights.bin", std::string(13, 'w'));
             fs::create_symlink("weights.bin", repo.snapshot() / "model.Q4_K_M.gguf");
         },
         13},
        {"through a linked folder",
         [](test_support::HubRepo& repo) {
             repo.add_linked_file("real/inner.bin", std::string(17, 'w'));
             fs::create_symlink("real", repo.snapshot() / "alias");
             fs::create_symlink("alias/inner.bin", repo.snapshot() / "model.Q4_K_M.gguf");
         },
         17},
        {"to a dangling link",
         [](test_support::HubRepo& repo) {
             fs::create_symlink("gone.bin", repo.snapshot() / "weights.bin");
             fs::create_symlink("weights.bin", repo.snapshot() / "model.Q4_K_M.gguf");
         },
         0},
    };
    for (const Case& c : cases) {
        const TempDir root;
        test_support::HubRepo repo(root / "hub", "models--org--linked");
        // Many other links beside it, as a snapshot of blobs has.
        for (int i = 0; i < 20; ++i) repo.add_linked_file(fmt::format("config{}.json", i), fmt::format("c{}", i));
        c.make(repo);
        const cache::ModelInventoryState state =
            run_to_end(cache::build_model_inventory(primary_roots(root.path()), pool_));
        if (entry_ids(state.entries) != std::vector<std::string>{"org/linked@primary"}) {
            ADD_FAILURE() << c.name << ": not listed";
            continue;
        }
        const json::Value& entry = state.entries[0];
        if (c.weight_bytes == 0 || !entry.contains("quants")) {
            EXPECT_EQ(entry.contains("quants"), c.weight_bytes != 0) << c.name;
            continue;
        }
        EXPECT_EQ(entry["quants"], json::Value::array({"model.Q4_K_M.gguf"})) << c.name;
        EXPECT_EQ(entry["quantSelections"][0]["weightBytes"], c.weight_bytes) << c.name;
    }
}

// The one entry bound, at a small size: the walk of a staging admits a tree
// of at most that many entries, and the inventory lists such a tree whole,
// alone or after others; one entry more is refused by both, named in a WARN.
// A scan whose budget a disk read before spent leaves the next disk out and
// says so (truncated), and the shared origin's rows still fill the room.
TEST_F(InventoryScan, ATreeTheStagingAdmitsIsListedWhole) {
    constexpr std::uint64_t kBound = 60;
    struct Case {
        const char* name;
        std::uint64_t primary_entries;
        bool extra_disk;
        bool listed;
        bool truncated;
    };
    const Case cases[] = {
        {"one entry less than the bound", kBound - 1, false, true, false},
        {"exactly the bound", kBound, false, true, false},
        {"one entry more than the bound", kBound + 1, false, false, false},
        {"exactly the bound, and a disk after it", kBound, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir temp;
        const fs::path primary = temp / "primary";
        const fs::path extra = temp / "extra";
        const fs::path origin = temp / "origin";
        // refs, refs/main, snapshots, the snapshot folder and its files.
        test_support::HubRepo large(primary / "hub", "models--org--large");
        for (std::uint64_t file = 4; file < c.primary_entries; ++file) {
            large.add_plain_file(fmt::format("f{:04}", file), "x");
        }
        auto folder = cache::SourceFolder::open_repository(large.dir());
        ASSERT_TRUE(folder);
        const auto shape = cache::read_tree_shape(*folder);
        ASSERT_TRUE(shape);
        ASSERT_EQ(shape->directories.size() + shape->files.size() + shape->links.size(), c.primary_entries);
        // The staging's walk at the same bound admits the tree or refuses it.
        EXPECT_EQ(cache::read_tree_shape(*folder, nullptr, {.entry_limit = kBound}).has_value(), c.listed);

        complete_repo(extra / "hub", "models--org--extra");
        complete_repo(origin / "hub", "models--org--shared");
        node::CacheRoots roots = primary_roots(primary);
        if (c.extra_disk) roots.reference_roots.push_back(extra.string());
        roots.shared_origin = path_origin(origin);

        test_support::LogCapture capture;
        const auto state = run_to_end(cache::build_model_inventory(roots, pool_, {.entry_limit = kBound}));
        const auto left_out = test_support::lines_with_message(capture.finish(), "repository left out of the models inventory");
        std::vector<std::string> expected;
        if (c.listed) expected.push_back("org/large@primary");
        expected.push_back("org/shared@shared");
        EXPECT_EQ(entry_ids(state.entries), expected);
        EXPECT_EQ(state.truncated, c.truncated);
        // Refused for itself: named once; left out by the spent budget: the
        // truncated flag says so, no line per repository.
        ASSERT_EQ(left_out.size(), c.listed ? 0u : 1u);
        if (!c.listed) EXPECT_EQ(left_out[0]["fields"]["repository"], large.dir().string());
    }
}

TEST_F(InventoryScan, StopsAtTheEntryLimitWithoutAskingTheOrigin) {
    fill_hub(primary_ / "hub", 600);
    InstalledDirOrigin origin(origin_dir_);
    complete_repo(origin_dir_ / "hub", "models--org--shared");
    node::CacheRoots with_origin = roots();
    with_origin.shared_origin = nfs_origin();
    cache::OriginInventoryCache listing_cache;
    const auto state =
        run_to_end(cache::build_model_inventory(with_origin, pool_, {.origin_cache = &listing_cache}));
    EXPECT_TRUE(state.truncated);
    ASSERT_EQ(state.entries.size(), 512u);
    EXPECT_EQ(state.entries.back()["hfRepo"], "org/m0511");
    EXPECT_EQ(origin->sessions_opened(), 0);
}

// Repositories whose revision has no snapshot are walked all the same, so
// they count towards the limit: a hub of them cannot make a scan walk on.
TEST_F(InventoryScan, RepositoriesWithoutTheirSnapshotCountTowardsTheLimit) {
    fill_hub(primary_ / "hub", 3);
    for (int index = 0; index < 520; ++index) {
        const fs::path repo = primary_ / "hub" / fmt::format("models--junk--j{:04}", index);
        fs::create_directories(repo / "refs");
        fs::create_directories(repo / "snapshots" / "other");
        test_support::write_text_file(repo / "refs" / "main", std::string(40, 'f'));
    }
    const auto state = run_to_end(cache::build_model_inventory(primary_roots(primary_), pool_));
    EXPECT_TRUE(state.truncated);
    EXPECT_LE(state.entries.size(), 3u);
}

TEST_F(InventoryScan, OriginIsAskedForOneMoreThanStillFits) {
    fill_hub(primary_ / "hub", 500);
    fill_hub(origin_dir_ / "hub", 20, "s");
    InstalledDirOrigin origin(origin_dir_);
    node::CacheRoots with_origin = roots();
    with_origin.shared_origin = nfs_origin();
    cache::OriginInventoryCache listing_cache;
    const auto state =
        run_to_end(cache::build_model_inventory(with_origin, pool_, {.origin_cache = &listing_cache}));
    EXPECT_TRUE(state.truncated);
    EXPECT_EQ(state.entries.size(), 512u);
    EXPECT_EQ(state.entries.back()["hfRepo"], "org/s0011");
    // The stored listing was made with a limit of 13 and holds 13 models.
    EXPECT_EQ(listing_cache.get(cache::shared_origin_label(nfs_origin()), 13, 60s)->size(), 13u);
    EXPECT_FALSE(listing_cache.get(cache::shared_origin_label(nfs_origin()), 14, 60s));

    // A second scan within the minute reuses it.
    (void)run_to_end(cache::build_model_inventory(with_origin, pool_, {.origin_cache = &listing_cache}));
    EXPECT_EQ(origin->sessions_opened(), 1);
}

TEST_F(InventoryScan, UnavailableOriginIsLoggedOnceAndLocalEntriesStay) {
    complete_repo(primary_ / "hub", "models--org--alpha");
    InstalledDirOrigin origin(origin_dir_);
    origin->fail_open("nfs origin mount: no answer after 8s");
    node::CacheRoots with_origin = roots();
    with_origin.shared_origin = nfs_origin();
    cache::OriginInventoryCache listing_cache;
    test_support::LogCapture capture;
    const auto state =
        run_to_end(cache::build_model_inventory(with_origin, pool_, {.origin_cache = &listing_cache}));
    // Every inventory asks again (the models event, the registration): the
    // same failure is not warned about again.
    (void)run_to_end(cache::build_model_inventory(with_origin, pool_, {.origin_cache = &listing_cache}));
    const auto lines = test_support::lines_with_message(capture.finish(), "shared origin inventory unavailable");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["level"], "WARN");
    EXPECT_EQ(lines[0]["fields"]["error"], "nfs origin mount: no answer after 8s");
    EXPECT_EQ(lines[0]["fields"]["origin"], "nfs://filer/srv/models");
    EXPECT_EQ(entry_ids(state.entries), std::vector<std::string>{"org/alpha@primary"});
    EXPECT_FALSE(listing_cache.get(cache::shared_origin_label(nfs_origin()), 1, 60s));
}

TEST_F(InventoryScan, ProcessInventoryRescansFromTheManifestOnItsOwnLoop) {
    complete_repo(primary_ / "hub", "models--org--alpha");
    complete_repo(origin_dir_ / "hub", "models--org--remote");
    InstalledDirOrigin origin(origin_dir_);
    const fs::path manifest = write_node_manifest(root_.path(), primary_, {}, nfs_origin("rescan-host", "/e"));
    cache::OriginInventoryCache listing_cache;
    cache::CacheModelInventory inventory({.origin_cache = &listing_cache});
    EXPECT_TRUE(inventory.latest_snapshot().entries.empty());
    EXPECT_EQ(inventory.latest_state().digest, "");

    inventory.rescan(manifest);
    EXPECT_EQ(entry_ids(inventory.latest_snapshot().entries),
              (std::vector<std::string>{"org/alpha@primary", "org/remote@shared"}));
    EXPECT_EQ(inventory.latest_state().digest, cache::models_inventory_digest(inventory.latest_snapshot().entries));
    EXPECT_EQ(origin->sessions_opened(), 1);
    EXPECT_EQ(origin->sessions_closed(), 1);
    inventory.clear();
    EXPECT_TRUE(inventory.latest_snapshot().entries.empty());
}

// After a staging into the local caches the inventory reads them again but
// takes a mounted origin's rows from its last listing while that listing
// holds every model the scan asks the origin for; a whole rescan reads the
// origin anew, and so does the local one once more of the origin fits than
// the last listing, cut at its limit, held.
TEST_F(InventoryScan, ALocalRescanKeepsTheOriginsListingWhileItHoldsEveryModelAskedFor) {
    // The manifest's disk is there from the start: it is the primary scanned.
    fs::create_directories(primary_);
    complete_repo(origin_dir_ / "hub", "models--org--shared");
    const fs::path manifest = write_node_manifest(root_.path(), primary_, {}, path_origin(origin_dir_));
    cache::CacheModelInventory inventory;
    inventory.rescan(manifest);
    ASSERT_EQ(entry_ids(inventory.latest_snapshot().entries), std::vector<std::string>{"org/shared@shared"});

    complete_repo(primary_ / "hub", "models--org--staged");
    complete_repo(origin_dir_ / "hub", "models--org--later");
    inventory.rescan_local(manifest);
    EXPECT_EQ(entry_ids(inventory.latest_snapshot().entries),
              (std::vector<std::string>{"org/staged@primary", "org/shared@shared"}));
    EXPECT_EQ(inventory.latest_state().digest, cache::models_inventory_digest(inventory.latest_snapshot().entries));
    inventory.rescan(manifest);
    EXPECT_EQ(entry_ids(inventory.latest_snapshot().entries),
              (std::vector<std::string>{"org/staged@primary", "org/later@shared", "org/shared@shared"}));

    // 510 local models leave room for two of the origin's three: its listing
    // is cut at three (one more than fits).
    complete_repo(origin_dir_ / "hub", "models--org--third");
    fill_hub(primary_ / "hub", 509);
    inventory.rescan(manifest);
    EXPECT_TRUE(inventory.latest_state().truncated);
    ASSERT_EQ(inventory.latest_snapshot().entries.size(), cache::kInventoryEntryLimit);
    for (std::size_t index = 0; index < 10; ++index) {
        fs::remove_all(primary_ / "hub" / fmt::format("models--org--m{:04}", index));
    }
    inventory.rescan_local(manifest);
    const auto entries = inventory.latest_snapshot().entries;
    EXPECT_FALSE(inventory.latest_state().truncated);
    ASSERT_EQ(entries.size(), 503u);
    EXPECT_EQ(entry_ids(std::vector<json::Value>(entries.end() - 3, entries.end())),
              (std::vector<std::string>{"org/later@shared", "org/shared@shared", "org/third@shared"}));
}

// A primary the walk from `/` refuses, in each way someone other than root
// may change it, is not read: none of its models is listed, a WARN says why,
// and the read-only disk's models still are.
TEST_F(InventoryScan, APrimaryTheWalkRefusesIsNotRead) {
    struct Case {
        std::string_view name;
        // The folder opened to others, and the one the refusal names.
        fs::path opened;
    };
    const std::vector<Case> cases = {
        {"the primary's folder", primary_},
        {"a folder above it", root_.path()},
        {"its hub", primary_ / "hub"},
    };
    complete_repo(primary_ / "hub", "models--org--primary");
    complete_repo(extra_ / "hub", "models--org--extra");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(::chmod(c.opened.c_str(), 0777), 0);
        test_support::LogCapture capture;
        const cache::ModelInventoryState state = run_to_end(cache::build_model_inventory(roots(), pool_));
        const auto warned = test_support::lines_with_message(
            capture.finish(), "primary cache folder refused: its models are left out of the inventory");
        ASSERT_EQ(::chmod(c.opened.c_str(), 0755), 0);
        EXPECT_EQ(entry_ids(state.entries), std::vector<std::string>{"org/extra@extra"});
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_EQ(warned[0]["fields"]["path"], primary_.string());
        const std::string reason = warned[0]["fields"]["reason"].get<std::string>();
        EXPECT_TRUE(reason.starts_with(c.opened.string() + " (owner uid 0")) << reason;
        EXPECT_NE(reason.find("; fix: chmod o-w " + c.opened.string()), std::string::npos) << reason;
    }
    // Closed again: listed.
    EXPECT_EQ(entry_ids(run_to_end(cache::build_model_inventory(roots(), pool_)).entries),
              (std::vector<std::string>{"org/primary@primary", "org/extra@extra"}));
}

// The primary's name is exchanged again and again between two folders, each
// with a model of its own: every scan lists the models of the one folder it
// judged, never those of both, and never none.
TEST_F(InventoryScan, AnExchangedPrimaryGivesTheModelsOfTheOneFolderJudged) {
    const fs::path other = root_ / "other";
    complete_repo(primary_ / "hub", "models--org--first");
    complete_repo(other / "hub", "models--org--second");
    const std::vector<std::string> first = {"org/first@primary"};
    const std::vector<std::string> second = {"org/second@primary"};
    node::CacheRoots only_primary = primary_roots(primary_);

    testing::NameExchanger exchanger(primary_, other);
    for (int scan = 0; scan < 300; ++scan) {
        const std::vector<std::string> ids =
            entry_ids(cache::build_model_inventory_blocking(only_primary).entries);
        ASSERT_TRUE(ids == first || ids == second) << scan << ": " << fmt::format("{}", fmt::join(ids, ", "));
    }
    EXPECT_GT(exchanger.stop(), 0);
}

// Reading the roots for a scan makes no folder, whichever primary they fall
// back to: with the manifest's disk missing the primary is the default
// folder, which only the start and a staging make. Run with a private
// /var/lib of its own, so that the default lies there and not on the host.
TEST(InventoryRescan, AScanWithAnUnusableDiskMakesNoFolder) {
    struct Case {
        std::string_view name;
        std::function<void(const fs::path& manifest)> read;
    };
    const std::vector<Case> cases = {
        {"rescan", [](const fs::path& manifest) { cache::CacheModelInventory().rescan(manifest); }},
        {"local rescan", [](const fs::path& manifest) { cache::CacheModelInventory().rescan_local(manifest); }},
        {"the roots", [](const fs::path& manifest) { (void)cache::load_cache_roots(manifest); }},
    };
    const fs::path default_state = fs::path(node::kDefaultPrimaryFolder).parent_path();
    for (const Case& c : cases) {
        TempDir root;
        const fs::path origin = root / "origin";
        complete_repo(origin / "hub", "models--org--shared");
        const fs::path manifest = write_node_manifest(root.path(), root / "absent-disk", {}, path_origin(origin));
        const int status = testing::in_private_tmpfs(default_state.parent_path(), [&] {
            ::unsetenv("TMBR_CACHE_HOST_PATH");
            ::unsetenv("HF_HOME");
            // The worker state read beside the test's manifest, not the host's.
            ::setenv("TMBR_MANIFEST_PATH", manifest.c_str(), 1);
            if (cache::load_cache_roots(manifest).primary.host_path != node::kDefaultPrimaryFolder) return 2;
            c.read(manifest);
            return fs::exists(default_state) ? 1 : 0;
        }, "size=16m,mode=0755");
        if (status == 77) GTEST_SKIP() << "no private mount namespace";
        EXPECT_EQ(status, 0) << c.name << (status == 1 ? ": made " + default_state.string() : "");
    }
}

// A read-only disk holding a hostile repository: nothing outside the
// repository is counted, reported or walked; its own GGUF file still is.
TEST_F(InventoryScan, ARepositoryLinkingOutOfItsDiskIsJudgedByWhatItHolds) {
    const test_support::HubRepo hostile = hostile_repo(extra_ / "hub", root_ / "outside");
    complete_repo(primary_ / "hub", "models--org--alpha", 5);
    const cache::ModelInventoryState state = run_to_end(cache::build_model_inventory(roots(), pool_));
    ASSERT_EQ(entry_ids(state.entries), (std::vector<std::string>{"org/alpha@primary", "org/hostile@extra"}));
    const json::Value& entry = state.entries[1];
    // The blob and refs/main.
    EXPECT_EQ(entry["sizeBytes"], 16u + 40u);
    EXPECT_EQ(entry["quants"], json::Value::array({"model.Q4_K_M.gguf"}));
    EXPECT_EQ(entry["quantSelections"][0]["weightBytes"], 16u);
    EXPECT_EQ(cache::group_gguf_quants(hostile.dir()).size(), 1u);
    // What a copy of it is expected to occupy.
    EXPECT_EQ(cache::repository_bytes(hostile.dir()), 16u + 40u);
}

}  // namespace
}  // namespace tamber_worker::inventory_tests
