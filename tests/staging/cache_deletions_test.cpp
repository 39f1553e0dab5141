// The deletion commands on real hub trees: every refusal leaves the tree as
// it was, removals free what they report, links are removed and never walked,
// and the shared origin is emptied over a mounted path and over NFS.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <fstream>
#include <functional>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "cache/cache_status.hpp"
#include "cache/foreign_staging.hpp"
#include "cache/hub_layout.hpp"
#include "cache/racing_user.hpp"
#include "cache/staging_purge.hpp"
#include "nfs/origin.hpp"
#include "cache/listing_fixture.hpp"
#include "staging/cache_fixture.hpp"
#include "support/dir_nfs_origin.hpp"
#include "support/docker_engine_stub.hpp"
#include "cache/weights_manifest.hpp"
#include "cache/target_locks.hpp"
#include "node/storage_roots.hpp"
#include "support/private_mounts.hpp"
#include "support/session_harness.hpp"

namespace tamber_worker {
namespace {

namespace fs = std::filesystem;
using cache_test::CachePlay;
using cache_test::kGiB;
using cache_test::repo_dir_in;
using cache_test::write_owner_marker;
using cache_test::write_sparse_file;
using test_support::HubRepo;

// Collects the repositories named in the events, in the order they were sent. It also expects the
// reason "removed" on each event, so an event of another kind fails the calling test.
std::vector<std::string> removed_repos_of(const std::vector<json::Value>& events) {
    std::vector<std::string> repos;
    for (const auto& event : events) {
        EXPECT_EQ(event.value("reason", ""), "removed");
        for (const auto& removed : event.value("removed", json::Value::array())) {
            repos.push_back(removed.value("hfRepo", ""));
        }
    }
    return repos;
}

TEST(DeleteUnownedModel, EveryRefusalNamesItsCodeAndRemovesNothing) {
    CachePlay play;
    // A real, unowned model that could be deleted; the NUL case and the link below are built on it
    // to show that neither reaches it.
    const fs::path model = HubRepo(play.hub(), "models--org--model").dir();
    const fs::path owned = HubRepo(play.hub(), "models--org--owned").dir();
    write_owner_marker(owned);
    // A private model whose identity validates, with the worker's marker: its own.
    const fs::path owned_private = listing_fixture::PrivateModelRepo(play.hub(), "valid").dir;
    write_owner_marker(owned_private);
    // It has the prefix but no name after it, so it is not a model entry.
    fs::create_directories(play.hub() / "models--");
    fs::create_directories(play.hub() / "notes");
    test_support::write_text_file(play.hub() / "models--org--file", "x");
    // The link leads to a deletable model, so a deletion that followed it would remove something
    // real.
    fs::create_symlink(model, play.hub() / "models--org--link");
    const fs::path outside = play.temp() / "elsewhere" / "models--org--outside";
    fs::create_directories(outside);

    // Each payload breaks one condition. The part before the colon is the code: a wrong type or
    // missing key is a bad payload, while a blank string gets a code of its own. The NUL byte is
    // added as a string of length one, because a literal would end there; a path cut at that byte
    // would name the deletable model itself.
    const struct {
        json::Value payload;
        std::string error;
    } cases[] = {
        {json::Value::object(), "bad payload: path is required"},
        {json::Value{{"path", 7}}, "bad payload: path is required"},
        {json::Value{{"path", " \t"}}, "unowned_path_required: path is required"},
        {json::Value{{"path", "/"}}, "unowned_path_outside_primary: selected path is not in the primary hub"},
        {json::Value{{"path", (play.hub() / "models--org--file").string()}},
         "unowned_path_not_directory: selected path is not a model directory"},
        {json::Value{{"path", (play.hub() / "models--org--link").string()}},
         "unowned_path_not_directory: selected path is not a model directory"},
        {json::Value{{"path", outside.string()}},
         "unowned_path_outside_primary: selected path is not in the primary hub"},
        {json::Value{{"path", (play.hub() / "models--").string()}},
         "unowned_path_not_model: selected directory is not a models--* entry"},
        {json::Value{{"path", (play.hub() / "notes").string()}},
         "unowned_path_not_model: selected directory is not a models--* entry"},
        {json::Value{{"path", (play.hub() / "models--org--absent").string()}},
         "unowned_path_unavailable: No such file or directory"},
        {json::Value{{"path", owned.string()}}, "unowned_model_owned: model has a .tmbr.lock marker"},
        {json::Value{{"path", owned_private.string()}}, "unowned_model_owned: model has a .tmbr.lock marker"},
        {json::Value{{"path", model.string() + std::string(1, '\0') + "/../x"}},
         "unowned_path_unavailable: Invalid argument"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(play.failure("cmd:delete_unowned_model", c.payload), c.error) << json::dump(c.payload);
    }
    // symlink_status looks at the entry itself, so each must still be there under its own name.
    for (const fs::path& kept :
         {model, owned, owned_private, outside, play.hub() / "models--org--file", play.hub() / "models--"}) {
        EXPECT_TRUE(fs::exists(fs::symlink_status(kept))) << kept;
    }
    EXPECT_TRUE(fs::is_symlink(play.hub() / "models--org--link"));
    // A refusal does not announce a change to the models.
    EXPECT_TRUE(play.models_events().empty());
}

TEST(DeleteUnownedModel, RemovesTheDirectoryAndItsMarkersAndReportsTheFreedSpace) {
    CachePlay play;
    HubRepo repo(play.hub(), "models--org--model");
    repo.add_linked_file("config.json", "{}");
    // A sparse file has its full length without taking the space on disk: 3 * kGiB / 2 is the 1.5
    // that the reply reports as freed. The few bytes of the other files do not show in that
    // figure.
    write_sparse_file(repo.dir() / "blobs" / "weights", 3 * kGiB / 2);
    // A private model whose identity does not validate counts as unowned even with a marker.
    const fs::path broken_private = HubRepo(play.hub(), "models--tmbr--broken").dir();
    write_owner_marker(broken_private);
    // The verification marker lies beside the repository folder, not in it, so removing the folder
    // alone would leave it behind.
    test_support::write_text_file(cache::path_with_suffix(repo.dir(), ".tmbr.manifest.ok"), "{}");
    // The inventory has to know both models before they go, so that their removal can show up in
    // the models events.
    play.inventory->rescan({});

    // The extra "." makes the request differ from the plain path; the reply carries the canonical
    // hub path instead of the text that was sent.
    auto removed = play.run("cmd:delete_unowned_model", json::Value{{"path", (play.hub() / "." / "models--org--model").string()}});
    ASSERT_TRUE(removed.has_value()) << removed.error().display();
    EXPECT_EQ(*removed, (json::Value{{"path", fs::canonical(play.hub()).string() + "/models--org--model"}, {"freedGb", 1.5}}));
    EXPECT_FALSE(fs::exists(repo.dir()));
    EXPECT_FALSE(fs::exists(cache::path_with_suffix(repo.dir(), ".tmbr.manifest.ok")));

    removed = play.run("cmd:delete_unowned_model", json::Value{{"path", broken_private.string()}});
    ASSERT_TRUE(removed.has_value()) << removed.error().display();
    EXPECT_FALSE(fs::exists(broken_private));
    // The ownership marker goes with the model, or it would mark a later folder of the same name
    // as owned.
    EXPECT_FALSE(fs::exists(cache::ownership_marker_path(broken_private)));
    EXPECT_EQ(removed_repos_of(play.models_events()), (std::vector<std::string>{"org/model", "tmbr/broken"}));
}

// An unowned-model deletion takes the model's permit as the other deletions
// do: while a staging (or any other holder) has it, the deletion waits and
// nothing is removed. Once it is free the folder named goes; a folder the
// holder put under the name meanwhile is not the one named: the deletion is
// refused, and both folders stay.
TEST(DeleteUnownedModel, WaitsForTheModelsPermitAndRemovesOnlyTheFolderNamed) {
    // Both runs are the same up to the moment the deletion waits; they differ in what lies under
    // the name when the permit is given back.
    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "another folder published under the name meanwhile" : "the folder left as it was");
        CachePlay play;
        const fs::path model = HubRepo(play.hub(), "models--org--model").dir();
        const fs::path set_aside = play.hub() / "set-aside";
        // The deletion names a path and the permit a repository id: models--org--model and
        // org/model have to lead to the same lock.
        auto lock = play.session.locks.lock_for("org/model", cache::ModelTarget::Primary);
        ASSERT_TRUE(lock.has_value());
        std::optional<cache::ModelTargetPermit> permit = (*lock)->try_acquire();
        ASSERT_TRUE(permit.has_value());

        auto reply = play.start("cmd:delete_unowned_model", json::Value{{"path", model.string()}});
        // A reply that is already there also ends the wait, so a deletion that did not queue fails
        // the next assertion at once instead of using up the timeout.
        test_support::wait_until([&] {
            return (*lock)->waiting() == 1 || reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        });
        ASSERT_EQ((*lock)->waiting(), 1u) << "the deletion did not wait for the model's permit";
        EXPECT_TRUE(fs::exists(model / "refs" / "main"));
        if (replaced) {
            // Moving the folder away and creating another leaves a valid model under the same
            // path, so a check by name alone would not notice the exchange.
            fs::rename(model, set_aside);
            (void)HubRepo(play.hub(), "models--org--model");
        }
        // Gives the permit back, and the waiting deletion goes on.
        permit.reset();
        ASSERT_EQ(reply.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        const auto result = reply.get();
        if (!replaced) {
            ASSERT_TRUE(result.has_value()) << result.error().display();
            // symlink_status makes sure that nothing is left under the name, not even a dangling
            // link.
            EXPECT_FALSE(fs::exists(fs::symlink_status(model)));
            continue;
        }
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().display().starts_with("unowned_delete_failed: ")) << result.error().display();
        // The start and end of the message are compared separately, as the full path between them
        // depends on the temporary folder.
        EXPECT_TRUE(result.error().display().ends_with("/models--org--model changed while it was checked"))
            << result.error().display();
        // Both copies are checked by a file inside them, which would be missing after a removal
        // that was begun and then broken off.
        EXPECT_TRUE(fs::exists(model / "refs" / "main"));
        EXPECT_TRUE(fs::exists(set_aside / "refs" / "main"));
    }
}

TEST(DeleteUnownedModel, AModelARunningEngineUsesStays) {
    CachePlay play;
    // The stub answers the engine queries over a socket, so a "running" container needs no Docker.
    testing::DockerEngineStub docker(play.temp() / "docker.sock");
    play.env.set("TMBR_ENGINE_RUNTIME", "docker");
    play.env.set("DOCKER_HOST", docker.docker_host());
    // The list names the container, and its details are asked for in a second request; the command
    // line that refers to the model is in the details.
    docker.script_json("/containers/json", R"([{"Id":"c1","Names":["/recipe-a"],"State":"running","Image":"e"}])");
    docker.script_json("/containers/c1/json",
                       R"({"Id":"c1","Name":"/recipe-a","Config":{"Cmd":["serve","/models/hub/models--org--busy"],"Env":[]}})");
    const fs::path busy = HubRepo(play.hub(), "models--org--busy").dir();
    // Owned, so the cached-model deletion below gets past the ownership check and reaches the
    // check for running workloads.
    write_owner_marker(HubRepo(play.hub(), "models--org--owned-busy").dir());

    EXPECT_EQ(play.failure("cmd:delete_unowned_model", json::Value{{"path", busy.string()}}),
              "unowned_model_in_use: model is referenced by a running workload");
    // The same container now names the model by repository id instead of by its folder; both forms
    // count as use.
    docker.script_json("/containers/c1/json",
                       R"({"Id":"c1","Name":"/recipe-a","Config":{"Cmd":["serve","org/owned-busy"],"Env":[]}})");
    EXPECT_EQ(play.failure("cmd:delete_cached_model", json::Value{{"repoId", "org/owned-busy"}}),
              "cached_model_in_use: model is referenced by a running workload");
    EXPECT_TRUE(fs::exists(busy));
    EXPECT_TRUE(fs::exists(play.hub() / "models--org--owned-busy"));

    // With no engine to ask, it is unknown whether the model is in use, and the deletion is
    // refused instead of going ahead.
    play.env.set("DOCKER_HOST", "unix://" + (play.temp() / "no-such.sock").string());
    EXPECT_TRUE(play.failure("cmd:delete_unowned_model", json::Value{{"path", busy.string()}})
                    .starts_with("capability unavailable: docker socket unavailable: "));
}

TEST(DeleteCachedModel, RemovesAnOwnedModelButKeepsItsVerificationMarker) {
    CachePlay play;
    HubRepo repo(play.hub(), "models--org--model");
    write_sparse_file(repo.dir() / "blobs" / "weights", 2 * kGiB);
    write_owner_marker(repo.dir());
    // The unowned-model deletion removes this marker as well; here it is expected to stay.
    const fs::path verified = cache::path_with_suffix(repo.dir(), ".tmbr.manifest.ok");
    test_support::write_text_file(verified, "{}");
    play.inventory->rescan({});

    auto removed = play.run("cmd:delete_cached_model", json::Value{{"repoId", "org/model"}});
    ASSERT_TRUE(removed.has_value()) << removed.error().display();
    // 2 GiB of sparse blob are reported as 2.0, and the path is the folder the repository id
    // stands for.
    EXPECT_EQ(*removed, (json::Value{{"path", repo.dir().string()}, {"freedGb", 2.0}}));
    EXPECT_FALSE(fs::exists(repo.dir()));
    EXPECT_FALSE(fs::exists(cache::ownership_marker_path(repo.dir())));
    EXPECT_TRUE(fs::exists(verified));
    EXPECT_EQ(removed_repos_of(play.models_events()), std::vector<std::string>{"org/model"});
}

TEST(DeleteCachedModel, AModelAlreadyGoneIsReportedRemovedWithNothingFreed) {
    CachePlay play;
    // The folder is not created. The marker lies beside it and can exist without it, as after a
    // model was removed by hand.
    const fs::path gone = repo_dir_in(play.hub(), "org/gone");
    write_owner_marker(gone);
    // The inventory is told that it holds the model, so the removal has something to report even
    // though there is nothing on disk.
    play.inventory->pretend({"org/gone"});

    auto removed = play.run("cmd:delete_cached_model", json::Value{{"repoId", "org/gone"}});
    ASSERT_TRUE(removed.has_value()) << removed.error().display();
    // Success with nothing freed: asking for a model that is already gone is no error, and the
    // leftover marker is cleared away.
    EXPECT_EQ(*removed, (json::Value{{"path", gone.string()}, {"freedGb", 0}}));
    EXPECT_FALSE(fs::exists(cache::ownership_marker_path(gone)));
    EXPECT_EQ(removed_repos_of(play.models_events()), std::vector<std::string>{"org/gone"});
}

TEST(DeleteCachedModel, OnlyAMissingDirectoryCountsAsGone) {
    CachePlay play;
    // The hub is a file: the repository cannot be looked at, which is not the same as absent.
    fs::remove_all(play.hub());
    // With a file in the hub's place, a look beneath it fails in another way than "no such entry".
    // Treating every failure as absence would report a removal that did not happen.
    test_support::write_text_file(play.hub(), "not a directory");
    play.inventory->pretend({"org/model"});

    // The part up to the bracket is fixed; the explanation after it is searched for separately.
    const std::string refused = "cached_primary_refused: refusing the cache folder: " + play.hub().string() + " (";
    // Both deletions have to give the same refusal, although they take different payloads.
    for (const auto& [type, payload] :
         {std::pair{"cmd:delete_cached_model", json::Value{{"repoId", "org/model"}}},
          std::pair{"cmd:delete_cached_model_files", json::Value{{"repoId", "org/model"}, {"groupKey", "a.gguf"}}}}) {
        const std::string answer = play.failure(type, payload);
        EXPECT_TRUE(answer.starts_with(refused)) << answer;
        EXPECT_NE(answer.find(" is not a folder; fix: "), std::string::npos) << answer;
    }
    EXPECT_TRUE(play.models_events().empty());
}

TEST(DeleteCachedModel, WaitsForAStageOfTheSameModelToEnd) {
    CachePlay play;
    // The marker is in place before the model is: the staged copy then counts as owned and the
    // deletion may remove it.
    write_owner_marker(repo_dir_in(play.hub(), "org/model"));
    // The backend stops in the middle of this model until release() is called, which keeps the
    // stage running for as long as the test needs.
    play.session.backend->hold("org/model");
    play.session.send("cmd:stage_resources", "stage-1", staging_test::stage_payload("op-1", "org/model"));
    // Starting the deletion before the stage is under way could let it go first and find nothing
    // to remove.
    test_support::wait_until([&] { return play.session.backend->staging_now().contains("org/model"); });

    auto deletion = play.start("cmd:delete_cached_model", json::Value{{"repoId", "org/model"}});
    // A timeout is the expected result: the deletion must still be waiting. The pause is kept
    // short because a passing test sits through all of it.
    EXPECT_EQ(deletion.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    play.session.backend->release("org/model");
    ASSERT_EQ(deletion.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // It ran after the stage had written the model, and removed it.
    auto removed = deletion.get();
    ASSERT_TRUE(removed.has_value()) << removed.error().display();
    EXPECT_FALSE(fs::exists(repo_dir_in(play.hub(), "org/model")));
    // The stage ended normally too, so the waiting deletion did not disturb it.
    EXPECT_EQ(play.session.reply_for("stage-1").value("success", false), true);
}

TEST(DeleteCachedModel, RefusalsKeepTheModel) {
    CachePlay play;
    const fs::path unowned = HubRepo(play.hub(), "models--org--unowned").dir();
    test_support::write_text_file(play.hub() / "models--org--file", "x");
    // The marker takes the file past the ownership check, so the refusal comes from its not being
    // a directory.
    write_owner_marker(play.hub() / "models--org--file");

    const struct {
        std::string type;
        json::Value payload;
        std::string error;
    } cases[] = {
        {"cmd:delete_cached_model", json::Value("org/unowned"), "bad payload: repoId is required"},
        {"cmd:delete_cached_model", json::Value{{"repoId", "  "}}, "cached_repo_required: a repo id is required"},
        {"cmd:delete_cached_model", json::Value{{"repoId", std::string("org/unowned\0/x", 14)}},
         "bad payload: repoId must not contain a NUL byte"},
        {"cmd:delete_cached_model", json::Value{{"repoId", "org/unowned"}},
         "cached_model_unowned: model has no .tmbr.lock marker; use the unowned-model audit"},
        {"cmd:delete_cached_model", json::Value{{"repoId", "org/file"}}, "cached_path_not_directory: not a model directory"},
        {"cmd:delete_cached_model_files", json::Value{{"repoId", "org/unowned"}}, "bad payload: groupKey is required"},
        {"cmd:delete_cached_model_files", json::Value{{"groupKey", "x"}}, "bad payload: repoId is required"},
        {"cmd:delete_cached_model_files", json::Value{{"repoId", " "}, {"groupKey", "x"}},
         "cached_repo_required: a repo id is required"},
        {"cmd:delete_cached_model_files", json::Value{{"repoId", "org/unowned"}, {"groupKey", "\u3000"}},
         "group_key_required: a GGUF quant group key is required"},
        {"cmd:delete_cached_model_files", json::Value{{"repoId", "org/unowned"}, {"groupKey", "a.gguf"}},
         "cached_model_unowned: model has no .tmbr.lock marker; use the unowned-model audit"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(play.failure(c.type, c.payload), c.error) << c.type << " " << json::dump(c.payload);
    }
    // A file inside the model is checked, which would be missing if a refusal came after the
    // removal had started.
    EXPECT_TRUE(fs::exists(unowned / "refs" / "main"));
    EXPECT_TRUE(fs::exists(play.hub() / "models--org--file"));
}

// ---------------------------------------------------------------------------
// cmd:delete_cached_model_files

// A GGUF repository: two shards of one Q4 file and one Q8 file, linked into blobs.
struct GgufRepo {
    // Marks the repository as owned, since the group deletion refuses a model without the marker.
    explicit GgufRepo(const fs::path& hub, std::string revision = std::string(test_support::kRevisionA))
        : repo(hub, "models--org--gguf", std::move(revision)) {
        write_owner_marker(repo.dir());
    }
    // Adds a snapshot entry the way the hub cache stores one: the data in blobs, and a link to it
    // in the snapshot. Returns the path of the link.
    fs::path link_blob(const std::string& relative, const std::string& blob, std::uint64_t size) {
        const fs::path target = repo.dir() / "blobs" / blob;
        // A blob that already exists is reused and its size left alone, so two entries can share
        // one blob.
        if (!fs::exists(target)) write_sparse_file(target, size);
        const fs::path link = repo.snapshot() / relative;
        fs::create_directories(link.parent_path());
        // The link is relative to its own folder: for q4/x.gguf it is ../../../blobs/ and the
        // blob's name, one step up more than for a file at the top of the snapshot. The folder has
        // to exist first, hence the call above.
        fs::create_symlink(fs::relative(target, link.parent_path()), link);
        return link;
    }
    HubRepo repo;
};

TEST(DeleteCachedModelFiles, RemovesEveryShardOfTheGroupAndTheBlobsOnlyTheyUsed) {
    CachePlay play;
    GgufRepo gguf(play.hub());
    gguf.link_blob("q4/Model-Q4_K_M-00001-of-00002.gguf", "shard1", kGiB);
    // The two shards have different sizes, so the freed amount tells which of the blobs was
    // removed.
    gguf.link_blob("q4/Model-Q4_K_M-00002-of-00002.gguf", "shard2", kGiB / 2);
    gguf.link_blob("Model-Q8_0.gguf", "q8", 2 * kGiB);
    gguf.link_blob("config.json", "config", 10);
    // A second revision shares the first shard's blob: that blob must stay.
    HubRepo older(play.hub(), "models--org--gguf", std::string(40, 'b'));
    fs::create_symlink("../../blobs/shard1", older.snapshot() / "kept-shard.bin");
    // Creating the second revision moved refs/main to it; the ref is set back to the revision
    // whose files are deleted.
    test_support::write_text_file(gguf.repo.dir() / "refs" / "main", gguf.repo.revision());

    // The key names the second shard in lower case, while the files are in mixed case. Any shard
    // stands for its whole group, whatever the case of the letters.
    auto removed = play.run("cmd:delete_cached_model_files",
                            json::Value{{"repoId", "org/gguf"}, {"groupKey", "q4/model-q4_k_m-00002-of-00002.gguf"}});
    ASSERT_TRUE(removed.has_value()) << removed.error().display();
    EXPECT_EQ(removed->value("path", ""), gguf.repo.dir().string());
    // The shard only this group used (0.5 GiB) is freed with the links; the shared one stays.
    EXPECT_EQ(removed->value("freedGb", -1.0), 0.5);
    // The folder q4 is empty after its links are gone and is removed with them.
    EXPECT_FALSE(fs::exists(fs::symlink_status(gguf.repo.snapshot() / "q4")));
    EXPECT_FALSE(fs::exists(gguf.repo.dir() / "blobs" / "shard2"));
    EXPECT_TRUE(fs::exists(gguf.repo.dir() / "blobs" / "shard1"));
    // Q8 is a group of its own in the same snapshot, so link and blob are both untouched.
    EXPECT_TRUE(fs::exists(gguf.repo.snapshot() / "Model-Q8_0.gguf"));
    EXPECT_TRUE(fs::exists(gguf.repo.dir() / "blobs" / "q8"));
    // The revision still resolves: refs/main is left alone.
    std::ifstream ref(gguf.repo.dir() / "refs" / "main");
    // The snapshot still holds other files, so the ref has no reason to move.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(ref), {}), gguf.repo.revision());
}

TEST(DeleteCachedModelFiles, NeverWalksIntoALinkedFolder) {
    CachePlay play;
    GgufRepo gguf(play.hub());
    gguf.link_blob("Model-Q4_K_M.gguf", "q4", 100);
    // An operator's own folder linked into the snapshot, and a whole snapshot that is a link.
    const fs::path own = play.temp() / "operator-models";
    // It has the very name of the group to be deleted, so following either link would match and
    // remove it.
    test_support::write_text_file(own / "Model-Q4_K_M.gguf", "mine");
    fs::create_directory_symlink(own, gguf.repo.snapshot() / "linked");
    // Forty characters look like a revision, so the name alone does not keep this link out of the
    // list of snapshots.
    fs::create_directory_symlink(own, gguf.repo.dir() / "snapshots" / std::string(40, 'c'));

    auto removed = play.run("cmd:delete_cached_model_files",
                            json::Value{{"repoId", "org/gguf"}, {"groupKey", "Model-Q4_K_M.gguf"}});
    ASSERT_TRUE(removed.has_value()) << removed.error().display();
    EXPECT_TRUE(fs::exists(own / "Model-Q4_K_M.gguf"));
    // The operator's link stays as well, since it is no file of the group.
    EXPECT_TRUE(fs::is_symlink(gguf.repo.snapshot() / "linked"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(gguf.repo.snapshot() / "Model-Q4_K_M.gguf")));
}

TEST(DeleteCachedModelFiles, RepointsOrRemovesTheMainRefOnceItsSnapshotIsEmpty) {
    CachePlay play;
    GgufRepo gguf(play.hub());
    gguf.link_blob("only.gguf", "only", 100);
    // A second revision of the same repository, for the ref to fall back on.
    HubRepo later(play.hub(), "models--org--gguf", std::string(40, 'd'));
    test_support::write_text_file(later.snapshot() / "other.gguf", "x");
    // HubRepo wrote refs/main for the later revision; the ref names the first again.
    test_support::write_text_file(gguf.repo.dir() / "refs" / "main", gguf.repo.revision());

    // The first snapshot had one file. Once that is gone the empty snapshot is removed, and
    // refs/main, which named it, is moved to the revision that is left.
    ASSERT_TRUE(play.run("cmd:delete_cached_model_files", json::Value{{"repoId", "org/gguf"}, {"groupKey", "only.gguf"}}));
    EXPECT_FALSE(fs::exists(gguf.repo.snapshot()));
    EXPECT_EQ(cache::resolve_ref_revision(gguf.repo.dir()), later.revision());

    // Now the last snapshot goes. There is no revision left to name, so the ref is removed while
    // the repository folder stays.
    ASSERT_TRUE(play.run("cmd:delete_cached_model_files", json::Value{{"repoId", "org/gguf"}, {"groupKey", "other.gguf"}}));
    EXPECT_FALSE(fs::exists(later.snapshot()));
    EXPECT_FALSE(fs::exists(gguf.repo.dir() / "refs" / "main"));
    EXPECT_TRUE(fs::exists(gguf.repo.dir()));
}

TEST(DeleteCachedModelFiles, AModelAlreadyGoneFreesNothing) {
    CachePlay play;
    // Only the marker exists: the model counts as owned, but has no folder.
    write_owner_marker(repo_dir_in(play.hub(), "org/gone"));
    auto removed = play.run("cmd:delete_cached_model_files", json::Value{{"repoId", "org/gone"}, {"groupKey", "a.gguf"}});
    ASSERT_TRUE(removed.has_value()) << removed.error().display();
    // -1 is the fallback, so a reply without the field would not pass for zero.
    EXPECT_EQ(removed->value("freedGb", -1.0), 0.0);
    // Unlike the whole-model deletion, nothing else is touched.
    EXPECT_TRUE(fs::exists(cache::ownership_marker_path(repo_dir_in(play.hub(), "org/gone"))));
}

// ---------------------------------------------------------------------------
// cmd:delete_origin_model

TEST(DeleteOriginModel, RemovesTheRepositoryAndItsMarkerFromAMountedOrigin) {
    CachePlay play;
    const fs::path repo = HubRepo(play.origin_hub(), "models--org--model").dir();
    write_owner_marker(repo);
    // A marker whose repository does not exist on the origin.
    const fs::path stray_marker = cache::ownership_marker_path(repo_dir_in(play.origin_hub(), "org/stray"));
    test_support::write_text_file(stray_marker, "{}");

    const json::Value present = play.run("cmd:delete_origin_model", json::Value{{"repoId", "org/model"}}).value();
    EXPECT_EQ(present, (json::Value{{"deleted", true}, {"origin", play.session.origin().string()}}));
    EXPECT_FALSE(fs::exists(repo));
    EXPECT_FALSE(fs::exists(cache::ownership_marker_path(repo)));

    const json::Value stray = play.run("cmd:delete_origin_model", json::Value{{"repoId", "org/stray"}}).value();
    // Nothing was there to delete, so the answer is false, yet the stray marker is cleaned up. The
    // fallback of true keeps a missing field from passing.
    EXPECT_EQ(stray.value("deleted", true), false);
    EXPECT_FALSE(fs::exists(stray_marker));
    // One rescan for each of the two deletions, including the one that found no repository.
    EXPECT_GE(play.inventory->rescans(), 2);

    // A blank id is a bad payload here, where the cached-model commands answer with a code of
    // their own.
    EXPECT_EQ(play.failure("cmd:delete_origin_model", json::Value{{"repoId", " "}}), "bad payload: repoId is required");
    // Removes the origin from the configuration; the command then answers with a plain sentence
    // instead of touching the old folder.
    play.set_shared_origin(nullptr);
    EXPECT_EQ(play.failure("cmd:delete_origin_model", json::Value{{"repoId", "org/model"}}),
              "No shared origin is configured on this node.");
}

// The mounted origin's other users judge its root from `/` and work beneath
// the folder they hold: when another user's link stands at the origin's name
// (the folder above it sticky and open to all; the link planted again
// whenever the name is free), the status row, the readiness probe, the
// deletion and the purge each refuse the origin, and the host folder it
// leads to is neither read, written nor changed; a link at a repository's
// name inside the origin gives the read-rate probe nothing to read.
TEST(OriginBehindAnotherUsersLink, EveryUserOfTheOriginRefusesIt) {
    CachePlay play;
    const fs::path top = play.temp();
    // Mode 1777: others may create names in the folder, but the sticky bit keeps them from
    // renaming or removing what is not theirs.
    fs::permissions(top, fs::perms::all | fs::perms::sticky_bit);
    const fs::path origin = play.session.origin();
    const fs::path host_dir = top / "host";
    // The megabyte of weights gives a read-rate probe something to measure, should it follow the
    // link.
    HubRepo(host_dir / "hub", "models--org--model").add_linked_file("weights.bin", std::string(1 << 20, 'w'));
    // Gives the purge something to remove in the host folder, should it get there.
    fs::create_directories(host_dir / "hub" / ".staging-tmp" / "models--org--model");
    const foreign_staging::HostFolder host(host_dir);

    // Within the origin, a repository's name another user holds with a link
    // to the host's repository: the read-rate probe reads no file through it.
    const fs::path origin_hub = play.origin_hub();
    fs::create_directories(origin_hub);
    fs::permissions(origin_hub, fs::perms::all | fs::perms::sticky_bit);
    {
        // The block ends the first racing user before the origin is moved, so the two arrangements
        // do not overlap.
        const fs::path planted = origin_hub / "models--org--host";
        const foreign_staging::RacingUser racer({.exchanges = {}, .plants = {{planted, host_dir / "hub" / "models--org--model"}}});
        // The other user works on its own time. Unless the link is seen in place first, the probe
        // could run too early and pass without having been tested.
        test_support::wait_until([&] { return fs::is_symlink(planted); });
        ASSERT_TRUE(fs::is_symlink(planted));
        const json::Value reply = play.run("cmd:probe_origin", json::Value{{"measure", true}}).value();
        // The origin itself is in order, so the probe succeeds; it just has no repository to read
        // from and reports no rate.
        EXPECT_EQ(reply.value("ok", false), true) << json::dump(reply);
        EXPECT_TRUE(reply["readMbps"].is_null()) << json::dump(reply);
    }
    host.expect_untouched();

    // The origin's own name held by another user's link to the host folder.
    fs::rename(origin, top / "origin.away");
    const foreign_staging::RacingUser racer({.exchanges = {}, .plants = {{origin, host_dir}}});
    test_support::wait_until([&] { return fs::is_symlink(origin); });
    ASSERT_TRUE(fs::is_symlink(origin));
    // The refusals share this beginning and name the origin by its configured path, not by the
    // folder the link leads to.
    const std::string refused = "refusing to read the shared origin " + origin.string();

    // Each entry is one user of the origin. They run one after another against the same planted
    // link, and the host folder is checked after each, so a change is traced to the user that made
    // it.
    const struct {
        const char* name;
        std::function<void()> run;
    } cases[] = {
        {"the status row",
         [&] {
             const node::CacheRoots roots = cache::load_cache_roots(play.context.manifest_path);
             const auto row = play.session.runtime.run(cache::shared_origin_status_row(roots, 1, play.context.blocking.get()));
             ASSERT_TRUE(row);
             // The row must not claim that the origin exists, and the next line expects no size: a
             // size would be that of the host folder's disk.
             EXPECT_FALSE(row->exists || row->readable || row->writable);
             EXPECT_FALSE(row->total_gb.has_value());
             EXPECT_TRUE(row->reason && row->reason->starts_with(refused)) << row->reason.value_or("");
         }},
        {"the readiness probe",
         [&] {
             const json::Value reply =
                 play.run("cmd:probe_origin", json::Value{{"measure", true}, {"hfRepo", "org/model"}}).value();
             // The fallback of true makes a reply without the field fail.
             EXPECT_EQ(reply.value("ok", true), false) << json::dump(reply);
             EXPECT_TRUE(reply["detail"].is_string() && reply["detail"].get<std::string>().starts_with(refused))
                 << json::dump(reply);
             EXPECT_TRUE(reply["readMbps"].is_null()) << json::dump(reply);
         }},
        {"the deletion",
         [&] {
             const std::string failed = play.failure("cmd:delete_origin_model", json::Value{{"repoId", "org/model"}});
             EXPECT_NE(failed.find(refused), std::string::npos) << failed;
         }},
        {"the shared purge",
         [&] {
             // The purge is called directly with the origin's path and answers with plain text, so
             // the check looks for the path in it.
             const auto purged = cache::purge_repo_staging_task(origin, "org/model");
             ASSERT_FALSE(purged);
             EXPECT_NE(purged.error().find(origin.string()), std::string::npos) << purged.error();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.run();
        host.expect_untouched();
        // Shows that the host's repository is still a real one with its ref, whatever the other
        // check looks at.
        EXPECT_TRUE(fs::is_regular_file(host_dir / "hub" / "models--org--model" / "refs" / "main"));
    }
}

// Another user (uid 65534) who can write the hub (0777 or 1777) exchanges a
// folder of the model at every level with a link to a host folder, again and
// again while each delete command runs: no host file is ever removed.
TEST(DeleteCommandsAgainstOthers, ExchangesAtEveryLevelNeverRemoveAHostFile) {
    using foreign_staging::give_to;
    using foreign_staging::kOtherUser;
    CachePlay play;
    // Walks from the hub up to and including the temporary folder and adds read and search
    // permission; without it the other user could not reach the hub and the exchange would not
    // take place.
    for (fs::path at = play.hub(); at != play.temp().parent_path(); at = at.parent_path()) {
        fs::permissions(at, fs::perms::others_read | fs::perms::others_exec | fs::perms::group_read |
                                fs::perms::group_exec, fs::perm_options::add);
    }
    fs::create_directories(play.origin_hub());
    const fs::path host_dir = play.temp() / "host";
    // A folder within the host folder, so a removal that goes in recursively has something to
    // damage at both depths.
    test_support::write_text_file(host_dir / "inner" / "file", "host file");
    const foreign_staging::HostFolder host(host_dir);
    // One deletion command with the hub it works in, whether the model must carry the owner's
    // marker, and how its payload is made from the repository path.
    struct Command {
        std::string type;
        std::function<fs::path()> hub;
        // The unowned deletion refuses a model with the marker, and the cached one refuses a model
        // without it.
        bool owned;
        std::function<json::Value(const fs::path& repo)> payload;
    };
    const std::vector<Command> commands = {
        {"cmd:delete_unowned_model", [&play] { return play.hub(); }, false,
         [](const fs::path& repo) { return json::Value{{"path", repo.string()}}; }},
        {"cmd:delete_cached_model", [&play] { return play.hub(); }, true,
         [](const fs::path&) { return json::Value{{"repoId", "org/model"}}; }},
        {"cmd:delete_origin_model", [&play] { return play.origin_hub(); }, true,
         [](const fs::path&) { return json::Value{{"repoId", "org/model"}}; }},
    };
    for (const Command& command : commands) {
        const fs::path hub = command.hub();
        // Sticky: a hub others may write without it is passed over as a cache that cannot serve.
        for (const fs::perms mode : {fs::perms::all | fs::perms::sticky_bit}) {
            fs::permissions(hub, mode);
            // Level 0 exchanges the repository itself, level 1 its blobs folder and level 2 the
            // folder deep inside blobs.
            for (int level = 0; level < 3; ++level) {
                SCOPED_TRACE(fmt::format("{}, hub mode {:04o}, level {}", command.type, static_cast<unsigned>(mode),
                                         level));
                // The outcome depends on timing, so each arrangement is tried more than once.
                for (int round = 0; round < 2; ++round) {
                    const fs::path repo = hub / "models--org--model";
                    fs::path exchanged = repo;
                    for (int depth = 0; depth < 3; ++depth) {
                        // At depth 1 the empty last part leaves a path with a trailing slash and
                        // no file name; the next line then takes the parent to get back to
                        // repo/blobs. Depth 2 gives repo/blobs/deep.
                        const fs::path at = depth == 0 ? repo : repo / "blobs" / (depth == 2 ? "deep" : "");
                        const fs::path folder = at.has_filename() ? at : at.parent_path();
                        // Twenty files in each folder make the removal take many steps, between
                        // which an exchange can fall.
                        for (int i = 0; i < 20; ++i) test_support::write_text_file(folder / fmt::format("f{}", i), "m");
                        if (depth == level) exchanged = folder;
                    }
                    test_support::write_text_file(repo / "refs" / "main", std::string(40, 'a'));
                    if (command.owned) write_owner_marker(repo);
                    // The repository is the worker's; the folders inside it another user's.
                    give_to(repo / "blobs", kOtherUser);
                    // The link lies beside the folder it is exchanged with, so both names are in
                    // the same directory and can be swapped by renaming.
                    const fs::path swap = exchanged.parent_path() / "swap";
                    fs::create_directory_symlink(host_dir, swap);
                    // lchown changes the owner of the link and not of the host folder it points
                    // to. The link has to belong to the other user, because in a sticky folder
                    // only an entry's owner may rename it. Giving files away needs privilege, so
                    // the test fails here without it.
                    ASSERT_EQ(::lchown(swap.c_str(), kOtherUser, kOtherUser), 0);
                    // At level 0 the repository is itself one of the two names, and the hub is
                    // sticky, so the other user has to own it to move it.
                    if (level == 0) give_to(repo, kOtherUser);
                    {
                        // The exchanges go on while this object lives; the block ends them before
                        // the host folder is examined. The reply is ignored, since both a refusal
                        // and a completed deletion are acceptable here.
                        const foreign_staging::RacingUser racer({.exchanges = {{exchanged, swap}}, .plants = {}});
                        (void)play.run(command.type, command.payload(repo));
                    }
                    host.expect_untouched();
                    // A first failure ends the test; going on would bury it under the results of
                    // the other rounds.
                    if (::testing::Test::HasFailure()) return;
                    // The names are collected before anything is removed, as changing a folder
                    // while iterating over it gives no certain result. remove_all takes away a
                    // link without following it, so the clean-up does not touch the host folder
                    // either.
                    std::vector<fs::path> left;
                    for (const auto& entry : fs::directory_iterator(hub)) left.push_back(entry.path());
                    for (const fs::path& entry : left) fs::remove_all(entry);
                }
            }
        }
    }
}

// The same for the removal of one GGUF group: the snapshot and a folder
// inside it are exchanged with a link to a host folder holding files of the
// group's names.
TEST(DeleteCommandsAgainstOthers, ExchangesInsideASnapshotNeverRemoveAHostFileOfTheGroup) {
    using foreign_staging::give_to;
    using foreign_staging::kOtherUser;
    CachePlay play;
    // As in the test above, opens the path down to the hub for the other user.
    for (fs::path at = play.hub(); at != play.temp().parent_path(); at = at.parent_path()) {
        fs::permissions(at, fs::perms::others_read | fs::perms::others_exec | fs::perms::group_read |
                                fs::perms::group_exec, fs::perm_options::add);
    }
    const fs::path host_dir = play.temp() / "host";
    // Files of the group's names lie at both depths of the host folder, since the exchange may
    // lead there from the snapshot or from its folder sub. With i = 0 the name is
    // q-00001-of-00020.gguf.
    for (int i = 0; i < 20; ++i) {
        test_support::write_text_file(host_dir / fmt::format("q-{:05}-of-00020.gguf", i + 1), "host");
        test_support::write_text_file(host_dir / "sub" / fmt::format("q-{:05}-of-00020.gguf", i + 1), "host");
    }
    const foreign_staging::HostFolder host(host_dir);
    const fs::path hub = play.hub();
    // Sticky: a hub others may write without it is passed over as a cache that cannot serve.
    for (const fs::perms mode : {fs::perms::all | fs::perms::sticky_bit}) {
        fs::permissions(hub, mode);
        // The empty level exchanges the whole snapshot, the other one the folder sub inside it.
        for (const std::string level : {"", "sub"}) {
            SCOPED_TRACE(fmt::format("hub mode {:04o}, level '{}'", static_cast<unsigned>(mode), level));
            for (int round = 0; round < 3; ++round) {
                HubRepo repo(hub, "models--org--model");
                for (int i = 0; i < 20; ++i) {
                    // Linked files at the top and plain files in sub, so both ways of holding a
                    // shard are removed under exchange.
                    repo.add_linked_file(fmt::format("q-{:05}-of-00020.gguf", i + 1), fmt::format("shard {}", i));
                    repo.add_plain_file(fmt::format("sub/q-{:05}-of-00020.gguf", i + 1), "shard");
                }
                write_owner_marker(repo.dir());
                // Makes the other user the owner of the snapshots and what is in them, so the
                // names to be exchanged are theirs to rename.
                give_to(repo.dir() / "snapshots", kOtherUser);
                const fs::path exchanged = level.empty() ? repo.snapshot() : repo.snapshot() / level;
                const fs::path swap = exchanged.parent_path() / "swap";
                // The link leads to the host folder of the same depth, where the names match those
                // the deletion is looking for.
                fs::create_directory_symlink(level.empty() ? host_dir : host_dir / "sub", swap);
                ASSERT_EQ(::lchown(swap.c_str(), kOtherUser, kOtherUser), 0);
                {
                    // The object has to be gone before the host folder is examined and the hub
                    // emptied, or exchanges would still be going on.
                    const foreign_staging::RacingUser racer({.exchanges = {{exchanged, swap}}, .plants = {}});
                    (void)play.run("cmd:delete_cached_model_files",
                                   json::Value{{"repoId", "org/model"}, {"groupKey", "q-00001-of-00020.gguf"}});
                }
                host.expect_untouched();
                if (::testing::Test::HasFailure()) return;
                std::vector<fs::path> left;
                for (const auto& entry : fs::directory_iterator(hub)) left.push_back(entry.path());
                for (const fs::path& entry : left) fs::remove_all(entry);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// The primary cache held from its check

// An owned GGUF model `dir_name` of the hub: a Q4 and a Q8 file, each a link
// to a blob of `size` bytes.
fs::path owned_gguf_model(const fs::path& hub, const std::string& dir_name, std::uint64_t size) {
    HubRepo repo(hub, dir_name);
    // Each pair is the name in the snapshot and the blob behind it. Deleting one group leaves the
    // other as a witness that nothing else was taken.
    for (const auto& [file, blob] : {std::pair{"Model-Q4_K_M.gguf", "q4"}, std::pair{"Model-Q8_0.gguf", "q8"}}) {
        write_sparse_file(repo.dir() / "blobs" / blob, size);
        fs::create_symlink(fs::path("../../blobs") / blob, repo.snapshot() / file);
    }
    // Written last, and needed by both cached-model commands, which refuse a model without it.
    write_owner_marker(repo.dir());
    return repo.dir();
}

// The primary's root is judged as a deletion arrives and held while it waits
// for the model: a root exchanged in the meantime with another folder (laid
// out the same) leads the deletion nowhere else. What it removes is in the
// folder judged, now under the other name; the other folder keeps all.
TEST(DeleteCommandsOnTheHeldPrimary, ARootExchangedWhileTheModelIsAwaitedLeavesTheOtherFolderAlone) {
    // The whole-model and the group deletion are both tried, as each has its own way down from the
    // held root to what it removes.
    const struct {
        const char* type;
        json::Value payload;
        // The entry the command removes, below a hub.
        fs::path removed;
    } cases[] = {
        {"cmd:delete_cached_model", json::Value{{"repoId", "org/model"}}, "models--org--model"},
        {"cmd:delete_cached_model_files", json::Value{{"repoId", "org/model"}, {"groupKey", "Model-Q4_K_M.gguf"}},
         fs::path("models--org--model") / "snapshots" / std::string(test_support::kRevisionA) / "Model-Q4_K_M.gguf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        CachePlay play;
        const fs::path judged = play.session.primary();
        const fs::path other = play.temp() / "other";
        // The two folders are laid out alike, so a deletion that looked the path up again would
        // succeed in the wrong one without any error.
        for (const fs::path& root : {judged, other}) owned_gguf_model(root / "hub", "models--org--model", kGiB);
        auto lock = play.session.locks.lock_for("org/model", cache::ModelTarget::Primary);
        ASSERT_TRUE(lock.has_value());
        // The test holds the model's permit, which stops the deletion between judging the root and
        // removing anything.
        std::optional<cache::ModelTargetPermit> permit = (*lock)->try_acquire();
        ASSERT_TRUE(permit.has_value());

        auto reply = play.start(c.type, c.payload);
        // A waiter on the lock shows that the command has arrived and judged the root; exchanging
        // the names earlier would make it judge the other folder.
        test_support::wait_until([&lock] { return (*lock)->waiting() == 1; });
        // From here on, the name judged leads to the folder that must be kept, and the name other
        // to the one the deletion holds.
        cache_test::exchange_names(judged, other);
        permit.reset();
        ASSERT_EQ(reply.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        const auto result = reply.get();
        ASSERT_TRUE(result.has_value()) << result.error().display();
        // The folder judged now lies under the other name.
        EXPECT_FALSE(fs::exists(fs::symlink_status(other / "hub" / c.removed)));
        // The folder that came under the primary's name during the wait still has the entry.
        EXPECT_TRUE(fs::exists(fs::symlink_status(judged / "hub" / c.removed)));
        // Blob and marker are checked too, since the deletions also remove those and not just the
        // entry in the snapshot.
        EXPECT_TRUE(fs::exists(judged / "hub" / "models--org--model" / "blobs" / "q4"));
        EXPECT_TRUE(fs::exists(cache::ownership_marker_path(judged / "hub" / "models--org--model")));
    }
}

// When no folder can serve as the primary, the default stands in refused
// (named, with the fix): no deletion, sweep or listing acts on it, whatever
// its hub holds. In mount and network namespaces of their own, with an empty
// /var/lib.
TEST(DeleteCommandsOnTheHeldPrimary, ARefusedPrimaryAnswersTheRefusalAndRemovesNothing) {
    const std::string folder(node::kDefaultPrimaryFolder);
    const fs::path hub = fs::path(folder) / "hub";
    // The code is the prefix before the common refusal text. The sweep and the listing have none,
    // so their answers begin with that text directly.
    const struct {
        const char* type;
        json::Value payload;
        const char* code;
    } cases[] = {
        {"cmd:delete_unowned_model", json::Value{{"path", (hub / "models--org--unowned").string()}},
         "unowned_primary_refused: "},
        {"cmd:delete_cached_model", json::Value{{"repoId", "org/owned"}}, "cached_primary_refused: "},
        {"cmd:delete_cached_model_files", json::Value{{"repoId", "org/owned"}, {"groupKey", "Model-Q4_K_M.gguf"}},
         "cached_primary_refused: "},
        {"cmd:evict_stale", json::Value{{"modelsOlderThanDays", 1}}, ""},
        {"cmd:list_unowned_models", json::Value::object(), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        // The checks run in a child process, where a failed gtest expectation would not reach this
        // one. They are collected in check and come back through the exit status, zero meaning
        // that all held.
        const int status = testing::in_private_mounts([&] {
            testing::ChildChecks check;
            // Others may write the default's parent: it cannot serve.
            if (const int refused = testing::refuse_the_default_cache_folder(); refused != 0) return refused;
            (void)HubRepo(hub, "models--org--unowned");
            // Owned and with GGUF files, so that apart from the refused primary the deletions
            // would find what they ask for.
            const fs::path owned = owned_gguf_model(hub, "models--org--owned", 10);
            // Unused for a month: a sweep would offer it.
            fs::last_write_time(owned, fs::file_time_type::clock::now() - std::chrono::hours(24 * 30));
            const auto listing = [&hub] { return cache_test::paths_beneath(hub); };
            // Taken after the models and their times are set and before the worker starts, so
            // anything the worker adds or removes shows up as a difference.
            const std::vector<std::string> before = listing();

            // The short wait for eviction advice keeps the sweep from holding up the test.
            CachePlay play({.eviction_advice_wait = std::chrono::seconds(1)});
            // The manifest's disk cannot serve either: others may write it.
            fs::permissions(play.session.primary(), fs::perms::all);
            const std::string answer = play.failure(c.type, c.payload);
            // The refusal names the default folder, although the manifest points to another one
            // that was turned down as well.
            check(answer.starts_with(std::string(c.code) + "the primary cache folder " + folder + " cannot serve: "),
                  "the refusal: " + answer);
            check(answer.find("chmod o-w /var/lib/tamber") != std::string::npos, "the fix: " + answer);
            // With an expected count of zero this returns what has been sent so far. The model is
            // 30 days old and the limit one day, so the sweep would have had a candidate.
            check(play.wait_for_sent("worker:eviction_advice_request", 0).empty(), "no model was offered");
            check(listing() == before, "the refused hub is as it was");
            check(play.models_events().empty(), "no models event");
            return check.status();
        });
        EXPECT_EQ(status, 0);
    }
}

// A shared origin reached over NFS, with a local folder in the server's place. The tests can count
// sessions and make single operations fail.
class DeleteNfsOriginModel : public ::testing::Test {
protected:
    void SetUp() override {
        served = std::make_shared<testing::DirNfsOrigin>(play.temp() / "nfs-export");
        fs::create_directories(served->root() / "hub");
        // The installed client is used by the whole process in place of a network connection, so
        // it is put in place before the origin is configured.
        nfs::install_origin_client(served);
        play.set_shared_origin(json::Value{{"kind", "nfs"}, {"host", "filer"}, {"export", "/srv/models"}});
    }
    // Takes the client out again, or later tests would be served from this fixture's folder.
    void TearDown() override { nfs::install_origin_client(nullptr); }

    CachePlay play;
    // Declared after play because its folder lies in play's temporary folder; members are
    // destroyed in reverse order, so this reference is dropped first.
    std::shared_ptr<testing::DirNfsOrigin> served;
};

TEST_F(DeleteNfsOriginModel, RemovesThroughOneSessionThatIsClosed) {
    const fs::path repo = HubRepo(served->root() / "hub", "models--org--model").dir();
    write_owner_marker(repo);

    const json::Value reply = play.run("cmd:delete_origin_model", json::Value{{"repoId", "org/model"}}).value();
    // An NFS origin is named by host and export, not by the local folder that stands in for it.
    EXPECT_EQ(reply, (json::Value{{"deleted", true}, {"origin", "nfs://filer/srv/models"}}));
    EXPECT_FALSE(fs::exists(repo));
    EXPECT_FALSE(fs::exists(cache::ownership_marker_path(repo)));
    // Repository and marker are removed in the same session, and none is left open afterwards.
    EXPECT_EQ(served->sessions_opened(), 1);
    EXPECT_EQ(served->sessions_live(), 0);
}

TEST_F(DeleteNfsOriginModel, AnEntryTheServerNoLongerHasIsNoFailure) {
    // A server that answers "no such entry" to removals of what is not there.
    served->fail_operation("remove_tree", "nfs origin rmdir models--org--model: NFS3ERR_NOENT");
    // Both removals, of the folder and of the marker, answer that the entry does not exist. That
    // is what the command wants to achieve, so it counts as nothing deleted and not as an error.
    served->fail_operation("remove", "nfs origin remove models--org--model.tmbr.lock: NFS3ERR_NOENT");
    const json::Value reply = play.run("cmd:delete_origin_model", json::Value{{"repoId", "org/model"}}).value();
    EXPECT_EQ(reply.value("deleted", true), false);

    // Now even the hub folder is missing on the server, which must lead to the same answer.
    fs::remove_all(served->root() / "hub");
    EXPECT_EQ(play.run("cmd:delete_origin_model", json::Value{{"repoId", "org/model"}}).value().value("deleted", true),
              false);
    EXPECT_EQ(served->sessions_live(), 0);
}

TEST_F(DeleteNfsOriginModel, AFailedRemovalFailsTheCommandWithTheOriginCategory) {
    HubRepo(served->root() / "hub", "models--org--model");
    // Unlike a missing entry, denied access means that the model is still there, so the command
    // has to fail.
    served->fail_operation("remove_tree", "nfs origin rmdir models--org--model: NFS3ERR_ACCES");
    auto failed = play.run("cmd:delete_origin_model", json::Value{{"repoId", "org/model"}});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().display(), "nfs origin rmdir models--org--model: NFS3ERR_ACCES");
    // The category is carried by the error beside the text, so it has to survive the way from the
    // origin client to the reply.
    EXPECT_EQ(failed.error().category(), std::optional<router::FailureCategory>(9));
    // The session is closed on the failing path as well.
    EXPECT_EQ(served->sessions_live(), 0);

    // Clears the failed removal first, so the next error can only come from opening the session.
    served->clear_failures();
    served->fail_open("nfs origin: nfs://filer/srv/models cannot be reached: timed out");
    EXPECT_EQ(play.failure("cmd:delete_origin_model", json::Value{{"repoId", "org/model"}}),
              "nfs origin: nfs://filer/srv/models cannot be reached: timed out");
}

}  // namespace
}  // namespace tamber_worker
