// The weights manifest of a cached revision and the shared origin probe, on
// real hub trees, a mounted origin folder and the directory-backed NFS origin.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <optional>

#include <gtest/gtest.h>

#include "cache/hub_layout.hpp"
#include "cache/target_locks.hpp"
#include "node/storage_roots.hpp"
#include "nfs/origin.hpp"
#include "staging/cache_fixture.hpp"
#include "support/dir_nfs_origin.hpp"
#include "support/private_mounts.hpp"
#include "support/session_harness.hpp"
#include "cache/weights_manifest.hpp"

namespace tamber_worker {
namespace {

namespace fs = std::filesystem;
using cache_test::CachePlay;
using test_support::HubRepo;

// Gives the two fields the command expects, so a test can spoil one value, or add a key, while the
// rest of the payload stays acceptable.
json::Value describe_payload(const std::string& repo, const std::string& revision) {
    return json::Value{{"hfRepo", repo}, {"revision", revision}};
}

// Takes its own copy of the text, so the caller's string keeps its case. The cast to unsigned char
// is needed because std::toupper is undefined for negative values, which a plain char may hold.
std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Spoils one part of the payload at a time and leaves the others valid, so the text that comes
// back can be blamed on that part alone.
TEST(DescribeModelFiles, RefusesIdsAndRevisionsThatAreNotExact) {
    CachePlay play;
    const std::string revision(40, 'a');
    const std::string id_text = "bad payload: hfRepo must be a complete safe repository id";
    // In turn: one slash too many, an empty name, an empty owner, a parent step on either side, a
    // blank, a backslash, and no slash at all. The revision is valid throughout, so the id is what
    // gets refused.
    for (const std::string repo : {"a/b/c", "a/", "/b", "../b", "a/..", "a b/c", "a\\b/c", "ab"}) {
        EXPECT_EQ(play.failure("cmd:describe_model_files", describe_payload(repo, revision)), id_text) << repo;
    }
    // One character short of 40, one over, the right length with a letter that is not hexadecimal,
    // and empty.
    for (const std::string& bad : {std::string(39, 'a'), std::string(41, 'a'), std::string(40, 'g'), std::string()}) {
        EXPECT_EQ(play.failure("cmd:describe_model_files", describe_payload("org/model", bad)),
                  "bad payload: revision must be an exact 40- or 64-character hexadecimal id");
    }
    json::Value extra = describe_payload("org/model", revision);
    // The payload is otherwise valid, so an additional key is enough for a refusal; it is not
    // silently ignored.
    extra["extra"] = 1;
    EXPECT_TRUE(play.failure("cmd:describe_model_files", extra).starts_with("bad payload: unknown field `extra`"));
    // Every allowed character passes the id check and reaches the cache.
    EXPECT_EQ(play.failure("cmd:describe_model_files", describe_payload("Org_1.x/Model-2_b.3", std::string(64, 'F'))),
              "model Org_1.x/Model-2_b.3 is not present in the primary cache: No such file or directory");
}

// Describes a snapshot of linked, nested and plain files, then changes a blob behind the command's
// back. The second answer tells whether the files were read again or the result of the first run
// was used.
TEST(DescribeModelFiles, ListsTheSnapshotThroughItsLinksAndTrustsItsOwnMarkerAfterwards) {
    CachePlay play;
    HubRepo repo(play.hub(), "models--org--model");
    repo.add_linked_file("config.json", "{\"a\":1}");
    repo.add_plain_file("nested/tokenizer.json", "tokens");
    const fs::path weights = repo.add_linked_file("weights.bin", "0123456789");
    // Written directly instead of through the repo helper, while the expected manifest is built
    // from repo.files(). The answer can match only if a name that starts with `.tmbr.` is left
    // out.
    test_support::write_text_file(repo.snapshot() / ".tmbr.partial", "skipped");

    // The revision is asked for in capitals and must still match the one the cache holds.
    auto described = play.run("cmd:describe_model_files", describe_payload("org/model", upper(repo.revision())));
    ASSERT_TRUE(described.has_value()) << described.error().display();
    const protocol::WeightsManifest expected = test_support::manifest_of(repo.files());
    EXPECT_EQ(*described, json::write(expected));

    // Same size, same time, other bytes: the verification marker vouches for
    // the files, so they are not read again.
    const fs::path blob = fs::canonical(weights);
    // The times are taken before the rewrite, because writing to the blob renews its modification
    // time.
    struct stat before {};
    ASSERT_EQ(::stat(blob.c_str(), &before), 0);
    // Both texts are ten bytes long, so the size stays the same. The stream is a temporary that
    // closes at the end of the statement: the bytes are written out before the times are put back,
    // and no late write can renew them.
    std::ofstream(blob, std::ios::trunc) << "abcdefghij";
    // utimensat expects the access time first and the modification time second. Whole timespec
    // values are passed, so the nanoseconds are restored too.
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, blob.c_str(), times, 0), 0);
    EXPECT_EQ(play.run("cmd:describe_model_files", describe_payload("org/model", repo.revision())).value(),
              json::write(expected));
}

// Builds one repository per fault in the same hub, then asks for them one by one. Since each has a
// name of its own, no fault can hide another.
TEST(DescribeModelFiles, EveryFaultOfTheCopyHasItsText) {
    CachePlay play;
    const std::string rev = std::string(test_support::kRevisionA);
    const fs::path elsewhere = play.temp() / "elsewhere";
    HubRepo outside(elsewhere / "hub", "models--org--outside");
    outside.add_plain_file("a.bin", "x");
    // The repository really lies under `elsewhere`; the hub holds just a link with the right name.
    // The lookup finds the name, and the refusal comes from where the link leads.
    fs::create_directory_symlink(outside.dir(), play.hub() / "models--org--outside");

    // A sound repository. The table asks it for a revision of forty b's, so the error has to name
    // both the revision held and the one wanted.
    HubRepo other(play.hub(), "models--org--other");
    other.add_plain_file("a.bin", "x");
    // The snapshot folder bears the right revision, but nothing records it as the current one, so
    // the folder alone does not make a complete revision.
    fs::create_directories(play.hub() / "models--org--norefs" / "snapshots" / rev);
    HubRepo incomplete(play.hub(), "models--org--incomplete");
    // The opposite of the case before: the revision is still recorded, but its snapshot folder is
    // gone.
    fs::remove_all(incomplete.snapshot());
    HubRepo escaping(play.hub(), "models--org--escaping");
    test_support::write_text_file(elsewhere / "secret", "s");
    // A link inside a snapshot is normal, as add_linked_file makes them too. This one is refused
    // because its target lies outside the repository's own folder.
    fs::create_symlink(elsewhere / "secret", escaping.snapshot() / "secret");
    HubRepo empty(play.hub(), "models--org--empty");
    // The one file present has a name the listing skips, so the snapshot ends up with nothing to
    // transfer although its folder is not empty.
    test_support::write_text_file(empty.snapshot() / ".tmbr.only", "x");

    const struct {
        std::string repo;
        std::string revision;
        std::string error;
    } cases[] = {
        {"org/outside", rev, "model repository resolves outside the primary cache"},
        {"org/other", std::string(40, 'b'), fmt::format("model org/other holds revision {}, not {}", rev, std::string(40, 'b'))},
        {"org/norefs", rev, "model org/norefs has no complete exact revision"},
        {"org/incomplete", rev, fmt::format("model org/incomplete revision {} is incomplete", rev)},
        {"org/escaping", rev, "model snapshot file \"secret\" resolves outside its repository"},
        {"org/empty", rev, "model snapshot contains no transferable files"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(play.failure("cmd:describe_model_files", describe_payload(c.repo, c.revision)), c.error) << c.repo;
    }
}

// Checks both sides of the limit on the same repository: 64 nested folders are accepted, 65 are
// refused.
TEST(DescribeModelFiles, WalksSixtyFourLevelsDeepButNoDeeper) {
    CachePlay play;
    HubRepo repo(play.hub(), "models--org--deep");
    std::string nested;
    // Appends `d/` 64 times, so w.bin lies in the 64th folder below the snapshot.
    for (int level = 0; level < 64; ++level) nested += "d/";
    repo.add_plain_file(nested + "w.bin", "deep");
    ASSERT_TRUE(play.run("cmd:describe_model_files", describe_payload("org/deep", repo.revision())).has_value());

    // One more `d/` makes 65 levels. The model was described successfully a moment ago, so the
    // refusal also shows that the earlier success does not spare the tree a new walk.
    test_support::write_text_file(repo.snapshot() / (nested + "d/w.bin"), "deeper");
    EXPECT_EQ(play.failure("cmd:describe_model_files", describe_payload("org/deep", repo.revision())),
              "model snapshot exceeds the maximum depth of 64");
}

// The primary is judged as the command arrives and held while it waits for
// the model: a root exchanged in the meantime with another folder holding
// the same model at another revision is never read. What is described is
// the judged folder's revision, now under the other name.
TEST(DescribeModelFiles, ARootExchangedWhileTheModelIsAwaitedIsDescribedAsJudged) {
    CachePlay play;
    const fs::path judged = play.session.primary();
    const fs::path other = play.temp() / "other";
    // Both folders hold a model of the same name, but with different revisions and files, so the
    // answer reveals which of them was read.
    HubRepo held(judged / "hub", "models--org--model", std::string(test_support::kRevisionA));
    held.add_linked_file("judged.bin", "judged");
    HubRepo elsewhere(other / "hub", "models--org--model", std::string(40, 'b'));
    elsewhere.add_linked_file("other.bin", "other");
    // The test takes the model's permit for the primary first, which forces the command to queue
    // for it and opens a gap in which the folders can be exchanged.
    auto lock = play.session.locks.lock_for("org/model", cache::ModelTarget::Primary);
    ASSERT_TRUE(lock.has_value());
    std::optional<cache::ModelTargetPermit> permit = (*lock)->try_acquire();
    ASSERT_TRUE(permit.has_value());

    auto reply = play.start("cmd:describe_model_files", describe_payload("org/model", held.revision()));
    // One waiter means the command has arrived and is queued for the model. Exchanging the names
    // sooner could let it judge the other folder, and the test would prove nothing.
    test_support::wait_until([&lock] { return (*lock)->waiting() == 1; });
    cache_test::exchange_names(judged, other);
    // Gives the permit back, which lets the queued command go on, now that the names are
    // exchanged.
    permit.reset();
    // The wait has a limit because reply.get() would block for good if the command never finished.
    ASSERT_EQ(reply.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto described = reply.get();
    ASSERT_TRUE(described.has_value()) << described.error().display();
    EXPECT_EQ(*described, json::write(test_support::manifest_of(held.files())));
}

// When no folder can serve as the primary, the default stands in refused
// (named, with the fix): neither the model description nor the module's
// capability reads it, whatever its hub holds, and nothing is written
// there. In mount and network namespaces of their own, with an empty
// /var/lib.
TEST(DescribeModelFiles, ARefusedPrimaryAnswersTheRefusalAndReadsNothingThere) {
    const std::string folder(node::kDefaultPrimaryFolder);
    const fs::path hub = fs::path(folder) / "hub";
    const std::string refusal = "the primary cache folder " + folder + " cannot serve: ";
    // The text each answers: the command's failure, or the capability's detail.
    const struct {
        // Names the row in the failure trace, since both rows run the same checks.
        const char* what;
        std::function<std::string(CachePlay&, const std::string&)> answer;
    } cases[] = {
        {"cmd:describe_model_files",
         [](CachePlay& play, const std::string& revision) {
             return play.failure("cmd:describe_model_files", describe_payload("org/model", revision));
         }},
        {"capability",
         [](CachePlay& play, const std::string&) { return play.session.module->describe(play.context).detail; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The body runs in the private namespaces and hands back just a number, so its checks are
        // gathered in `check` and returned as a status instead of using the EXPECT macros.
        const int status = testing::in_private_mounts([&] {
            testing::ChildChecks check;
            // Others may write the default's parent: it cannot serve.
            if (const int refused = testing::refuse_the_default_cache_folder(); refused != 0) return refused;
            // A complete model waits in the refused folder, so a command that ignored the refusal
            // would have something to describe.
            HubRepo repo(hub, "models--org--model");
            repo.add_linked_file("w.bin", "weights");
            const auto listing = [&hub] { return cache_test::paths_beneath(hub); };
            // Listed before CachePlay is created, so anything its setup wrote there would show up
            // as a difference too.
            const std::vector<std::string> before = listing();

            CachePlay play;
            // The manifest's disk cannot serve either: others may write it.
            fs::permissions(play.session.primary(), fs::perms::all);
            const std::string answer = c.answer(play, repo.revision());
            check(answer.starts_with(refusal), "the refusal: " + answer);
            // The message must also carry the command that would make the folder acceptable, not
            // just the reason for the refusal.
            check(answer.find("chmod o-w /var/lib/tamber") != std::string::npos, "the fix: " + answer);
            check(listing() == before, "the refused hub is as it was");
            return check.status();
        });
        // 77 is the status for namespaces that cannot be had here. It skips the test instead of
        // failing it; any other nonzero status is a failure.
        if (status == 77) GTEST_SKIP() << "mount and network namespaces are not available";
        EXPECT_EQ(status, 0);
    }
}

// ---------------------------------------------------------------------------
// cmd:probe_origin

TEST(ProbeOrigin, WithoutAnOriginSaysSo) {
    // Even with `measure` asked for, the reply has `configured` as its one key, so a reader must
    // check that before looking for the others.
    CachePlay play;
    play.set_shared_origin(nullptr);
    EXPECT_EQ(play.run("cmd:probe_origin", json::Value{{"measure", true}}).value(), (json::Value{{"configured", false}}));
}

TEST(ProbeOrigin, MeasuresAMountedOriginAndLooksForTheModel) {
    CachePlay play;
    HubRepo repo(play.origin_hub(), "models--org--model");
    repo.add_linked_file("weights.bin", std::string(3 * 1024 * 1024, 'w'));
    repo.add_linked_file("config.json", "{}");

    const json::Value measured = play.run("cmd:probe_origin", json::Value{{"measure", true}, {"hfRepo", "org/model"}}).value();
    // The fallback passed to value() is the opposite of what is expected, here and in the similar
    // checks below, so a missing key fails the check instead of passing by default.
    EXPECT_EQ(measured.value("configured", false), true);
    EXPECT_EQ(measured.value("ok", false), true);
    EXPECT_TRUE(measured["detail"].is_null());
    EXPECT_EQ(measured.value("origin", ""), play.session.origin().string());
    ASSERT_TRUE(measured["readMbps"].is_number()) << json::dump(measured);
    EXPECT_GT(measured["readMbps"].get<double>(), 0);
    EXPECT_EQ(measured["repo"], (json::Value{{"present", true}, {"revision", repo.revision()}}));
    std::vector<std::string> keys;
    for (const auto& [key, value] : measured.items()) keys.push_back(key);
    // The expected names are not in alphabetical order, so this also pins the order in which the
    // reply lists them. `detail` is null here and must still be present.
    EXPECT_EQ(keys, (std::vector<std::string>{"configured", "ok", "detail", "origin", "readMbps", "repo"}));

    const struct {
        json::Value payload;
        // True in every row: measuring takes a `measure` that is really true, and neither the text
        // \"yes\" nor a missing key counts.
        json::Value read_mbps_is_null;
        // With a wrong revision, `present` is false but the revision actually held is still
        // reported. A model that is absent gives a null revision, and an id that cannot be looked
        // up makes the whole `repo` null.
        json::Value repo;
    } cases[] = {
        {json::Value{{"measure", "yes"}, {"hfRepo", "org/model"}, {"revision", std::string(40, 'b')}}, true,
         json::Value{{"present", false}, {"revision", repo.revision()}}},
        {json::Value{{"hfRepo", "org/model"}, {"revision", repo.revision()}}, true,
         json::Value{{"present", true}, {"revision", repo.revision()}}},
        {json::Value{{"hfRepo", "org/absent"}}, true, json::Value{{"present", false}, {"revision", nullptr}}},
        {json::Value{{"hfRepo", 5}}, true, nullptr},
        // Not the repository before the NUL: a lookup that fails.
        {json::Value{{"hfRepo", std::string("org/model\0x", 11)}}, true, nullptr},
    };
    for (const auto& c : cases) {
        // value() needs a successful reply, so even a malformed id must not fail the probe as a
        // whole.
        const json::Value reply = play.run("cmd:probe_origin", c.payload).value();
        EXPECT_EQ(reply["readMbps"].is_null(), c.read_mbps_is_null.get<bool>()) << json::dump(c.payload);
        EXPECT_EQ(reply["repo"], c.repo) << json::dump(c.payload);
    }
}

TEST(ProbeOrigin, EmptyBlobsGiveNoRateAndAMissingMountIsReported) {
    CachePlay play;
    HubRepo repo(play.origin_hub(), "models--org--model");
    // The blob has no bytes to time, so the rate must be null, not zero or a division by zero.
    repo.add_linked_file("empty.bin", "");
    EXPECT_TRUE(play.run("cmd:probe_origin", json::Value{{"measure", true}}).value()["readMbps"].is_null());

    // Without its folder the origin counts as not mounted. The rate and the model are both asked
    // for below, and both must come back null beside the reason.
    fs::remove_all(play.session.origin());
    const json::Value missing = play.run("cmd:probe_origin", json::Value{{"measure", true}, {"hfRepo", "org/model"}}).value();
    EXPECT_EQ(missing.value("ok", true), false);
    EXPECT_EQ(missing.value("detail", ""), "shared origin not mounted at " + play.session.origin().string());
    EXPECT_TRUE(missing["readMbps"].is_null());
    EXPECT_TRUE(missing["repo"].is_null());
}

// Goes through a working origin, then one whose reads fail, then one that cannot be opened, and
// counts the open sessions after the first and last of these.
TEST(ProbeOrigin, MeasuresAnNfsOriginAndClosesEverySession) {
    CachePlay play;
    // Shared ownership lets the test keep its hold on the origin after installing it, to inject
    // failures and count sessions.
    auto served = std::make_shared<testing::DirNfsOrigin>(play.temp() / "nfs-export");
    HubRepo repo(served->root() / "hub", "models--org--model");
    // 2,097,169 bytes is an odd number, so reading in blocks of an even size ends with a short
    // read.
    repo.add_linked_file("weights.bin", std::string(2 * 1024 * 1024 + 17, 'w'));
    nfs::install_origin_client(served);
    // The subpath has a slash at both ends. The origin reported below joins host, export and
    // subpath with single slashes and has none at the end.
    play.set_shared_origin(json::Value{{"kind", "nfs"}, {"host", "filer"}, {"export", "/srv/models"}, {"subpath", "/hub-root/"}});

    const json::Value reply = play.run("cmd:probe_origin", json::Value{{"measure", true}, {"hfRepo", "org/model"}}).value();
    EXPECT_EQ(reply.value("ok", false), true) << json::dump(reply);
    EXPECT_EQ(reply.value("origin", ""), "nfs://filer/srv/models/hub-root");
    EXPECT_TRUE(reply["readMbps"].is_number()) << json::dump(reply);
    EXPECT_EQ(reply["repo"], (json::Value{{"present", true}, {"revision", repo.revision()}}));
    EXPECT_EQ(served->sessions_live(), 0);

    // A failed read costs the rate alone: the probe still replies, with `readMbps` null.
    served->fail_operation("read_exact", "nfs origin read: NFS3ERR_IO");
    EXPECT_TRUE(play.run("cmd:probe_origin", json::Value{{"measure", true}}).value()["readMbps"].is_null());
    // When no session can be opened, the probe itself reports failure, and this text must arrive
    // in `detail` unchanged.
    served->fail_open("nfs origin: nfs://filer/srv/models/hub-root cannot be reached: refused");
    const json::Value down = play.run("cmd:probe_origin", json::Value{{"measure", true}, {"hfRepo", "org/model"}}).value();
    EXPECT_EQ(down.value("ok", true), false);
    EXPECT_EQ(down.value("detail", ""), "nfs origin: nfs://filer/srv/models/hub-root cannot be reached: refused");
    EXPECT_TRUE(down["repo"].is_null());
    // The failed read and the failed open must not leave a session behind either.
    EXPECT_EQ(served->sessions_live(), 0);
    // The client was installed through a free function, not on `play`, so it must be taken out by
    // hand or it would remain for later tests.
    nfs::install_origin_client(nullptr);
}

}  // namespace
}  // namespace tamber_worker
