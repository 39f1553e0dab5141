// The commands that refresh and read the cache picture: status rows and the
// snapshot the inventory command reads, the inventory kinds, hub caches found
// on the host, the unowned models of the primary hub, and the seeding command.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cache/hub_layout.hpp"
#include "cache/cache_status.hpp"
#include "cache/inventory.hpp"
#include "cache/origin_listing.hpp"
#include "core/task.hpp"
#include "node/storage_roots.hpp"
#include "cache/listing_fixture.hpp"
#include "staging/cache_fixture.hpp"
#include "staging/cache_scan.hpp"
#include "staging/helpers.hpp"
#include "support/private_mounts.hpp"
#include "support/session_harness.hpp"

namespace tamber_worker {
namespace {

namespace fs = std::filesystem;
using cache_test::CachePlay;
using cache_test::kGiB;
using cache_test::write_owner_marker;
using cache_test::write_sparse_file;
using test_support::HubRepo;

// The snapshot is followed through its life: the refresh publishes it, pull returns the same rows,
// and a delete empties it. The delete names a repository that does not exist, so even a delete
// that finds nothing invalidates.
TEST(CacheStatusCommands, RefreshPublishesWhatPullReadsUntilTheNextInvalidation) {
    CachePlay play;
    const json::Value rows = play.run("cmd:refresh_cache_status", json::Value::object()).value();
    ASSERT_TRUE(rows.is_array());
    ASSERT_EQ(rows.size(), 2u) << json::dump(rows);
    // The order of the rows matters: the primary comes first, then the origin.
    EXPECT_EQ(rows[0].value("path", ""), play.session.primary().string());
    EXPECT_EQ(rows[1].value("path", ""), play.session.origin().string());
    // The refresh also has the inventory rescanned, though this test never asks for that itself.
    EXPECT_GE(play.inventory->rescans(), 1);

    const json::Value cache = play.run("cmd:pull_inventory", json::Value{{"kinds", {"cache"}}}).value()["cache"];
    EXPECT_EQ(cache["cacheStatus"], rows);
    EXPECT_TRUE(cache["cacheReady"].is_object());
    // The fallback `true` is the opposite of what is expected, so a missing field fails here
    // instead of passing.
    EXPECT_EQ(cache.value("cacheCritical", true), false);
    EXPECT_EQ(cache.value("digest", "").size(), 16u);

    // Deleting from the origin invalidates the snapshot: the empty form until the next publication.
    ASSERT_TRUE(play.run("cmd:delete_origin_model", json::Value{{"repoId", "org/absent"}}).has_value());
    EXPECT_EQ(play.run("cmd:pull_inventory", json::Value{{"kinds", {"cache"}}}).value(),
              (json::Value{{"cache", {{"cacheStatus", json::Value::array()}, {"cacheReady", nullptr},
                                      {"cacheCritical", false}, {"digest", ""}}}}));
}

// The paths of the status rows, from a command's reply or the published snapshot.
std::vector<std::string> status_row_paths(const json::Value& rows) {
    std::vector<std::string> paths;
    // A row without a path becomes an empty string, which shows up as a difference in the
    // comparison.
    for (const json::Value& row : rows) paths.push_back(row.value("path", ""));
    return paths;
}

// A manifest that reads but breaks a rule counts as absent everywhere: the
// commands see the same cache roots as the periodic status task, and the
// operator is told once which file is ignored and what is used instead.
TEST(CacheStatusCommands, AnInvalidManifestCountsAsAbsentForCommandsAsForTheStatusTask) {
    CachePlay play;
    const fs::path fallback = play.temp() / "fallback";
    // With the manifest ignored, this variable supplies the only cache root, so one row with the
    // fallback's path shows that the manifest's disk and origin were both dropped.
    testing::ScopedEnv cache_path("TMBR_CACHE_HOST_PATH", fallback.string());
    // Only `maxSessions` breaks a rule. The disk and the origin are usable folders, so a command
    // that still honoured part of the manifest would return their rows or report the origin as
    // configured.
    json::Value document{
        {"image", "tamber/worker:test"},
        {"dataRoot", play.temp().string()},
        {"cacheDisks", json::Value::array({json::Value{{"hostPath", play.session.primary().string()}}})},
        {"sharedOrigin", json::Value{{"kind", "path"}, {"hostPath", play.session.origin().string()}}},
        {"peerServe", json::Value{{"maxSessions", 0}}},
    };
    test_support::write_text_file(play.context.manifest_path, json::dump(document));

    // The capture spans both commands and the status task, so the single warning expected at the
    // end covers every one of these manifest reads.
    test_support::LogCapture capture;
    const json::Value rows = play.run("cmd:refresh_cache_status", json::Value::object()).value();
    EXPECT_EQ(status_row_paths(rows), std::vector<std::string>{fallback.string()});
    EXPECT_EQ(play.run("cmd:probe_origin", json::Value::object()).value(), (json::Value{{"configured", false}}));

    // Drops what the refresh command published. Without this the wait below would end at once on
    // the command's snapshot and the comparison would say nothing about the task.
    cache::invalidate_cache_snapshots();
    const core::TaskHandle task = core::spawn_task(play.session.runtime.executor(), "storage status",
                                                   cache::storage_status_task(std::make_shared<const router::ModuleContext>(play.context)));
    test_support::wait_until([] { return !cache::latest_cache_status_snapshot().text.empty(); });
    // The wanted publication is in; the task is stopped so that it does not go on publishing while
    // the snapshot is read.
    task.abort();
    EXPECT_EQ(status_row_paths(cache::latest_cache_status_snapshot().value["status"]), status_row_paths(rows));
    // The snapshot belongs to the process, not to the play, so it is cleared before another test
    // can read it.
    cache::invalidate_cache_snapshots();

    const auto warnings = test_support::lines_with_message(capture.finish(), "a setting is ignored: its value does not read");
    ASSERT_EQ(warnings.size(), 1u) << "said once, however often the manifest is read";
    EXPECT_EQ(warnings[0]["fields"]["setting"], "node manifest");
    EXPECT_EQ(warnings[0]["fields"]["value"], play.context.manifest_path.string());
    EXPECT_EQ(warnings[0]["fields"]["error"], "manifest.peerServe.maxSessions must be positive");
}

TEST(CacheStatusCommands, PullAnswersEachKindAskedFor) {
    CachePlay play;
    HubRepo(play.hub(), "models--org--model");
    // The listing inventory starts empty and fills only on a rescan. It ignores the manifest path,
    // so an empty one will do.
    play.inventory->rescan({});

    // The number in the list is skipped and the repeated "models" is answered once, so four items
    // yield two keys, in the order in which they were first asked for.
    const json::Value both = play.run("cmd:pull_inventory", json::Value{{"kinds", {"models", 5, "cache", "models"}}}).value();
    std::vector<std::string> keys;
    for (const auto& [key, value] : both.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"models", "cache"}));
    EXPECT_EQ(both["models"]["models"], json::Value::array({json::Value{{"hfRepo", "org/model"}}}));
    EXPECT_EQ(both["models"].value("digest", "").size(), 16u);
    EXPECT_EQ(both["models"].value("truncated", true), false);

    // Only the shape is checked here, as the reply's containers are not set up by this test.
    const json::Value containers = play.run("cmd:pull_inventory", json::Value{{"kinds", {"containers"}}}).value();
    EXPECT_TRUE(containers["containers"]["containers"].is_array());
    EXPECT_TRUE(containers["containers"]["digest"].is_string());

    // A list holding only a number is refused like an empty one, because nothing usable is left in
    // it. One unknown kind refuses the whole request, even beside a valid "models".
    const struct {
        json::Value payload;
        std::string error;
    } refusals[] = {
        {json::Value::object(), "bad payload: kinds must be a non-empty array"},
        {json::Value{{"kinds", json::Value::array()}}, "bad payload: kinds must be a non-empty array"},
        {json::Value{{"kinds", {5}}}, "bad payload: kinds must be a non-empty array"},
        {json::Value{{"kinds", "models"}}, "bad payload: kinds must be a non-empty array"},
        {json::Value{{"kinds", {"models", "gpus"}}}, "bad payload: unknown inventory kind: gpus"},
    };
    for (const auto& refusal : refusals) {
        EXPECT_EQ(play.failure("cmd:pull_inventory", refusal.payload), refusal.error) << json::dump(refusal.payload);
    }
}

// The one entry bound, at a small size, through the inventory command: a
// repository of one entry less than the bound, and one of exactly the bound
// (as large as a staging admits), is listed whole beside the shared origin's
// rows; one entry more is left out, named in a WARN, and nothing else is.
TEST(ModelsInventoryCommand, ListsATreeOfTheEntryBoundWholeAndLeavesOneMoreOut) {
    constexpr std::uint64_t kBound = 60;
    const struct {
        const char* name;
        std::uint64_t entries;
        bool listed;
    } cases[] = {
        {"one entry less than the bound", kBound - 1, true},
        {"exactly the bound", kBound, true},
        {"one entry more than the bound", kBound + 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CachePlay play;
        // Replaces the fixture's simple listing with the real scanner, as only that one counts
        // entries. The small limit keeps the trees quick to build.
        auto inventory = std::make_shared<cache::CacheModelInventory>(cache::InventoryScanOptions{.entry_limit = kBound});
        play.context.inventory = inventory;
        // refs, refs/main, snapshots, the snapshot folder and its files.
        HubRepo large(play.hub(), "models--org--large");
        // Counting starts at 4 for the four entries named above. For 59 entries the loop adds 55
        // files, for 60 it adds 56, and for 61 it adds 57, which is one entry too many.
        for (std::uint64_t file = 4; file < c.entries; ++file) large.add_plain_file(fmt::format("f{:04}", file), "x");
        HubRepo shared(play.origin_hub(), "models--org--shared");
        shared.add_plain_file("config.json", "{}");

        test_support::LogCapture capture;
        // The rescan is called directly and within the capture, so its warning is recorded and the
        // pull below reads its result.
        inventory->rescan(play.context.manifest_path);
        const json::Value models = play.run("cmd:pull_inventory", json::Value{{"kinds", {"models"}}}).value()["models"];
        const auto left_out = test_support::lines_with_message(capture.finish(), "repository left out of the models inventory");
        std::vector<std::string> listed;
        for (const json::Value& entry : models["models"]) {
            // The disk is part of the compared text, so a repository listed under the wrong cache
            // fails as well as a missing one.
            listed.push_back(entry.value("hfRepo", "") + "@" + entry.value("disk", ""));
        }
        std::vector<std::string> expected;
        if (c.listed) expected.push_back("org/large@primary");
        expected.push_back("org/shared@shared");
        EXPECT_EQ(listed, expected);
        // Leaving out a repository that is too large does not mark the list as truncated; the
        // warning is what reports it.
        EXPECT_EQ(models.value("truncated", true), false);
        ASSERT_EQ(left_out.size(), c.listed ? 0u : 1u);
        if (!c.listed) EXPECT_EQ(left_out[0]["fields"]["repository"], large.dir().string());
    }
}

// The scan writes its probe only into a folder no one but root or the
// worker's user can change: another user's cache, or one others may write,
// is said not writable and nothing is made in it (its time is unchanged).
TEST(ScanModelCaches, WritesItsProbeOnlyWhereNoOneElseCanChangeTheFolder) {
    struct Case {
        const char* name;
        uid_t owner;
        mode_t mode;
        bool writable;
    };
    // The last case has root as owner and the sticky bit set, yet still counts as not writable:
    // the write permission for others decides. The expected answers therefore depend on owner and
    // mode together.
    const Case cases[] = {
        {"root's folder", 0, 0755, true},
        {"another user's folder", 65534, 0755, false},
        {"root's folder others may write", 0, 01777, false},
    };
    CachePlay play;
    const auto known = staging::known_cache_roots(staging::load_cache_roots(play.context.manifest_path)).value();
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = play.temp() / fmt::format("cache-{}", ++round);
        HubRepo(root / "hub", "models--org--a").add_plain_file("w.bin", "abc");
        // Giving a folder to another user needs privilege, so without it the test stops here.
        ASSERT_EQ(::chown(root.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(::chmod(root.c_str(), c.mode), 0);
        // Making or removing an entry updates a folder's modification time. Setting an old, fixed
        // time after all other preparation means that even a probe deleted again straight away
        // would leave a trace.
        const struct timespec old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, root.c_str(), old, 0), 0);
        const auto rows = staging::scan_hub_caches({root}, known);
        ASSERT_EQ(rows.size(), 1u);
        // The fallback is the opposite of the expected value, so a row without the field fails.
        EXPECT_EQ(rows[0].value("writable", !c.writable), c.writable);
        EXPECT_EQ(rows[0].value("ownerUid", 0u), c.owner);
        struct stat after {};
        ASSERT_EQ(::stat(root.c_str(), &after), 0);
        // Checked only for the refused folders, since a writable one does get a probe and its time
        // may move.
        if (!c.writable) EXPECT_EQ(after.st_mtim.tv_sec, 1'000'000'000) << "a probe was made in the folder";
    }
}

TEST(ScanModelCaches, FindsHubCachesTheWorkerDoesNotUseYet) {
    CachePlay play;
    const fs::path a = play.temp() / "cache-a";
    HubRepo(a / "hub", "models--org--a").add_plain_file("w.bin", "abc");
    const fs::path b = play.temp() / "cache-b";
    HubRepo(b / "hub", "models--org--b1");
    // The sparse file gives this cache a size of exactly 1 GiB, which the scan must report as 1.0
    // by file length, not by disk blocks in use.
    write_sparse_file(HubRepo(b / "hub", "models--org--b2").dir() / "blobs" / "w", kGiB);
    const fs::path incomplete = play.temp() / "cache-incomplete";
    // Has a model folder with blobs but no snapshot, so it must not count as a hub cache.
    fs::create_directories(incomplete / "hub" / "models--org--half" / "blobs");
    HubRepo(play.hub(), "models--org--primary");
    fs::create_directory_symlink(a, play.temp() / "link-to-a");

    // Seven candidates yield two rows. `b` is given by its hub folder but reported by its root,
    // the link resolves to `a` and adds no second row, and the primary is already known. The
    // incomplete cache, the absent path and a folder without a hub are passed over.
    const std::vector<fs::path> candidates{
        a, b / "hub", play.temp() / "link-to-a", play.session.primary(), incomplete, play.temp() / "absent", "/etc",
    };
    const auto known = staging::known_cache_roots(staging::load_cache_roots(play.context.manifest_path)).value();
    const auto rows = staging::scan_hub_caches(candidates, known);
    ASSERT_EQ(rows.size(), 2u);
    // The three bytes in `a` round down to 0.0 GB. The whole row is compared, so an added or
    // missing field fails too.
    EXPECT_EQ(rows[0], (json::Value{{"path", fs::canonical(a).string()}, {"repoCount", 1}, {"totalGb", 0.0},
                                    {"writable", true}, {"ownerUid", ::geteuid()}}));
    EXPECT_EQ(rows[1].value("path", ""), fs::canonical(b).string());
    EXPECT_EQ(rows[1].value("repoCount", 0), 2);
    EXPECT_EQ(rows[1].value("totalGb", 0.0), 1.0);

    std::vector<fs::path> many;
    // Every one of these forty folders qualifies on its own, so the size of the result is set by
    // the scan's cap and not by the candidates.
    for (int i = 0; i < 40; ++i) {
        const fs::path root = play.temp() / fmt::format("many-{}", i);
        HubRepo(root / "hub", "models--org--m");
        many.push_back(root);
    }
    EXPECT_EQ(staging::scan_hub_caches(many, known).size(), staging::kMaxFoundCaches);

    // The command gets no candidates in its payload, so the environment leads it to `a`. The check
    // looks for that one row among any others, because the host may have caches of its own.
    play.env.set("HF_HOME", a.string());
    const json::Value reply = play.run("cmd:scan_model_caches", json::Value::object()).value();
    const auto& caches = reply["caches"];
    EXPECT_TRUE(std::ranges::any_of(caches, [&](const json::Value& row) {
        return row.value("path", "") == fs::canonical(a).string();
    })) << json::dump(reply);
}

// The primary is known by the folder judged: with its root's name exchanged
// with another hub cache after the judgement, the judged folder is not
// listed under the other name, nor is the other one under the primary's.
TEST(ScanModelCaches, ThePrimaryIsKnownByTheFolderJudgedWhateverItsNameHolds) {
    // Rows are written as name and repository count, and the counts differ on purpose: the primary
    // holds two repositories and the other cache one. "other:2" would thus mean that the judged
    // primary was listed under the other name.
    const struct {
        const char* name;
        bool exchanged;
        std::vector<std::string> rows;
    } cases[] = {
        {"as judged", false, {"other:1"}},
        {"names exchanged after the judgement", true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CachePlay play;
        const fs::path primary = play.session.primary();
        const fs::path other = play.temp() / "other";
        HubRepo(play.hub(), "models--org--p1");
        HubRepo(play.hub(), "models--org--p2");
        HubRepo(other / "hub", "models--org--o");
        // Must come before the exchange: this is the judgement that the later scan has to hold on
        // to.
        const auto known = staging::known_cache_roots(staging::load_cache_roots(play.context.manifest_path));
        ASSERT_TRUE(known.has_value()) << known.error();
        // From here the primary's path leads to the other cache and the other path to the judged
        // primary. Neither may be listed, so the expected rows are empty.
        if (c.exchanged) cache_test::exchange_names(primary, other);

        std::vector<std::string> rows;
        for (const json::Value& row : staging::scan_hub_caches({primary, other}, *known)) {
            const fs::path path = row.value("path", "");
            // Any path but the other cache's is kept in full, so an unexpected row shows in the
            // failure message where it came from.
            rows.push_back((path == fs::canonical(other) ? "other" : path.string()) + ":" +
                           std::to_string(row.value("repoCount", 0)));
        }
        EXPECT_EQ(rows, c.rows);
    }
}

// When no folder can serve as the primary, the default stands in refused
// (named, with the fix): the scan answers the refusal and reads none of the
// candidates. In mount and network namespaces of their own, with an empty
// /var/lib.
TEST(ScanModelCaches, ARefusedPrimaryAnswersTheRefusal) {
    const std::string folder(node::kDefaultPrimaryFolder);
    // The function reports by number: 77 when a namespace or mount is not available, which becomes
    // a skip, 3 when the folders cannot be prepared, 1 for a wrong answer and 0 for success.
    const int status = testing::in_private_mounts([&] {
        if (::unshare(CLONE_NEWNET) != 0) return 77;
        // The empty tmpfs hides the host's folder, so the steps below neither meet nor change a
        // real default cache. `mkdir` is subject to the umask, which is why `chmod` then sets the
        // mode again.
        if (::mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755,size=16m") != 0) return 77;
        // Others may write the default's parent: it cannot serve.
        if (::mkdir("/var/lib/tamber", 0777) != 0 || ::chmod("/var/lib/tamber", 0777) != 0) return 3;
        // The default folder holds a proper model, so the refusal comes from the permissions of
        // its parent and not from an empty cache.
        HubRepo(fs::path(folder) / "hub", "models--org--model");
        CachePlay play;
        // The manifest's disk cannot serve either: others may write it.
        fs::permissions(play.session.primary(), fs::perms::all);
        // Both folders must already be unusable at this point: if the manifest's disk could serve,
        // the default would not be considered and no refusal would come.
        const std::string answer = play.failure("cmd:scan_model_caches", json::Value::object());
        if (!answer.starts_with("the primary cache folder " + folder + " cannot serve: ") ||
            answer.find("chmod o-w /var/lib/tamber") == std::string::npos) {
            std::fprintf(stderr, "the refusal: %s\n", answer.c_str());
            return 1;
        }
        return 0;
    });
    if (status == 77) GTEST_SKIP() << "mount and network namespaces are not available";
    EXPECT_EQ(status, 0);
}

TEST(ListUnownedModels, ListsWhatTheWorkerMayNotCallItsOwn) {
    CachePlay play;
    HubRepo unowned(play.hub(), "models--org--unowned");
    write_sparse_file(unowned.dir() / "blobs" / "w", kGiB);
    // There is no `refs` folder here, so no revision can be read. The model must still be listed,
    // with a null revision.
    fs::create_directories(play.hub() / "models--org--norefs" / "blobs");
    write_owner_marker(HubRepo(play.hub(), "models--org--owned").dir());
    // Carries the worker's marker like the owned model above, yet is expected in the list: for
    // this private name the marker alone is not enough without a valid identity.
    write_owner_marker(HubRepo(play.hub(), "models--tmbr--private").dir());
    // A private model whose identity validates, with the worker's marker: its own.
    write_owner_marker(listing_fixture::PrivateModelRepo(play.hub(), "valid").dir);
    // This link and the plain file after it have names like model folders but are not directories,
    // so neither may appear.
    fs::create_directory_symlink(unowned.dir(), play.hub() / "models--org--link");
    test_support::write_text_file(play.hub() / "models--org--file", "x");

    const json::Value reply = play.run("cmd:list_unowned_models", json::Value::object()).value();
    const json::Value& models = reply["models"];
    // Of the seven entries in the hub three remain: the two without a marker and the private one
    // without a valid identity. They come sorted by repository name, which the indexes below rely
    // on.
    ASSERT_EQ(models.size(), 3u) << json::dump(reply);
    EXPECT_EQ(models[0].value("hfRepo", ""), "org/norefs");
    EXPECT_TRUE(models[0]["revision"].is_null());
    EXPECT_EQ(models[0].value("reason", ""), "unowned");
    EXPECT_EQ(models[1].value("hfRepo", ""), "org/unowned");
    EXPECT_EQ(models[1].value("revision", ""), unowned.revision());
    EXPECT_EQ(models[1].value("path", ""), unowned.dir().string());
    EXPECT_EQ(models[1].value("sizeGb", 0.0), 1.0);
    EXPECT_GT(models[1].value("lastModifiedAt", 0ll), 0);
    EXPECT_EQ(models[2].value("hfRepo", ""), "tmbr/private");
    EXPECT_EQ(models[2].value("reason", ""), "private_identity_invalid");
    std::vector<std::string> keys;
    // Collects the names in the order sent, so the comparison fixes the order of the fields as
    // well as their presence.
    for (const auto& [key, value] : models[1].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"hfRepo", "revision", "path", "sizeGb", "lastModifiedAt", "reason"}));
    // The total is the sum over the listed models, to which only the sparse file adds a noticeable
    // amount.
    EXPECT_EQ(reply.value("totalGb", 0.0), 1.0);
}

TEST(SeedModelToOrigin, HandsThePayloadToTheSeeding) {
    CachePlay play;
    HubRepo held(play.origin_hub(), "models--org--model");
    held.add_plain_file("w.bin", "abc");
    // "Already present" is said only of the node's own bytes: its copy is there to compare.
    HubRepo local(play.hub(), "models--org--model", held.revision());
    local.add_plain_file("w.bin", "abc");
    const json::Value payload{{"hfRepo", "org/model"}, {"revision", held.revision()}};

    const json::Value present = play.run("cmd:seed_model_to_origin", payload).value();
    EXPECT_EQ(present.value("seeded", true), false);
    EXPECT_EQ(present.value("reason", ""), "already present in the shared origin");

    // Removes the origin from the manifest; the next command sees the change because the file is
    // read anew.
    play.set_shared_origin(nullptr);
    EXPECT_TRUE(play.failure("cmd:seed_model_to_origin", payload).starts_with(
        "This node has no shared cache origin distinct from its own cache, so \"org/model\" has nowhere to be published."));
    // A name of blanks counts as missing. The origin is still absent here, so this answer also
    // shows that the payload is checked before the origin.
    EXPECT_TRUE(play.failure("cmd:seed_model_to_origin", json::Value{{"hfRepo", " "}}).ends_with("hfRepo is required"));
}

TEST(SeedModelToOrigin, AfterASeedTheCachePictureIsReadAfreshAndTheInventoryRescanned) {
    CachePlay play;
    HubRepo local(play.hub(), "models--org--model");
    local.add_linked_file("w.bin", "abc");
    ASSERT_TRUE(play.run("cmd:refresh_cache_status", json::Value::object()).has_value());
    const json::Value empty_status{{"cache", {{"cacheStatus", json::Value::array()}, {"cacheReady", nullptr},
                                              {"cacheCritical", false}, {"digest", ""}}}};
    // Makes sure that there is a published snapshot to lose; otherwise the comparison with the
    // empty form after the seed would pass without proving anything.
    ASSERT_NE(play.run("cmd:pull_inventory", json::Value{{"kinds", {"cache"}}}).value(), empty_status);
    // Plants an entry in the origin listing cache shared by the whole process, to see whether the
    // seed clears it.
    cache::process_origin_inventory_cache().put("listed before the seed", 10, {});
    // Read after the refresh, which rescans too, so a higher count later can only come from the
    // seed.
    const int rescans = play.inventory->rescans();

    const json::Value seeded = play.run("cmd:seed_model_to_origin", json::Value{{"hfRepo", "org/model"}}).value();
    EXPECT_EQ(seeded.value("seeded", false), true) << json::dump(seeded);
    // The reply alone is not enough: the origin must hold a snapshot that resolves.
    EXPECT_TRUE(cache::has_resolved_snapshot(play.origin_hub() / "models--org--model"));

    EXPECT_EQ(play.run("cmd:pull_inventory", json::Value{{"kinds", {"cache"}}}).value(), empty_status);
    // The allowed age of one hour is far longer than the test takes, so a miss means that the
    // entry was dropped and not that it expired.
    EXPECT_FALSE(cache::process_origin_inventory_cache().get("listed before the seed", 10, std::chrono::hours(1)));
    EXPECT_GT(play.inventory->rescans(), rescans);
}

}  // namespace
}  // namespace tamber_worker
