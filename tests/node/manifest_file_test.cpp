// The manifest file: its path, reading, validation, controller patches,
// install-manifest's merge, the summary, and saves that neither expose the
// file nor lose it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "node/manifest.hpp"
#include "support/config_fixtures.hpp"
#include "support/file_helpers.hpp"

namespace tamber_worker {
namespace {

using testing::ScopedUmask;
using testing::mode_of;
using testing::read_text;
using testing::write_text;

using testing::ScopedEnv;
using testing::TempDir;

// Reads the text without validating it, so tests can build manifests that break a rule, such as an
// empty dataRoot. A text that does not parse fails the test but still yields a default manifest,
// since EXPECT does not stop the caller.
node::Manifest manifest_of(const std::string& text) {
    auto manifest = json::read_text<node::Manifest>(text);
    EXPECT_TRUE(manifest.has_value()) << (manifest ? "" : manifest.error().text());
    return manifest.value_or(node::Manifest{});
}

// Directory iteration has no defined order, so the names are sorted to compare as a list. The save
// tests use this to show that no extra file stays behind.
std::vector<std::string> names_in(const std::filesystem::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Sets the process's file-creation mask for one test.
TEST(ManifestPath, ComesFromTheEnvironmentOnEveryCall) {
    ScopedEnv env;
    env.unset("TMBR_MANIFEST_PATH");
    EXPECT_EQ(node::manifest_path(), "/etc/tamber/manifest.json");
    // An empty value counts as unset and gives the default path, while the three spaces below are
    // taken as they are, without trimming.
    env.set("TMBR_MANIFEST_PATH", "");
    EXPECT_EQ(node::manifest_path(), "/etc/tamber/manifest.json");
    env.set("TMBR_MANIFEST_PATH", "   ");
    EXPECT_EQ(node::manifest_path(), "   ");
    env.set("TMBR_MANIFEST_PATH", "/tmp/m.json");
    EXPECT_EQ(node::manifest_path(), "/tmp/m.json");
}

TEST(ManifestFromJson, ReportsWhatIsWrongWithTheFile) {
    TempDir dir;
    const auto missing = node::Manifest::from_json(dir / "absent.json");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().not_found());

    // A directory exists but cannot be read as a manifest, so the error must differ from the one
    // for an absent file.
    const auto directory = node::Manifest::from_json(dir.path());
    ASSERT_FALSE(directory.has_value());
    EXPECT_FALSE(directory.error().not_found());

    const struct {
        const char* content;
        const char* error;
    } cases[] = {
        {"{\"image\":\"\",\"dataRoot\":\"/d\"} {}", "unexpected '{'; expected end of input at line 1 column 30"},
        {"{\"image\":\"\",\"dataRoot\":\"/d\"}\nx", "expected end of input at line 2 column 1"},
        {"{\"image\":\"\",\n\"dataRoot\":\"/d\",\n\"extra\":1}", "unknown field `extra`"},
        {"{\"image\":\"\xff\",\"dataRoot\":\"/d\"}", "stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        write_text(dir / "m.json", c.content);
        const auto manifest = node::Manifest::from_json(dir / "m.json");
        ASSERT_FALSE(manifest.has_value()) << c.content;
        // Trailing text, an unknown field and bad encoding share one kind, so only the message
        // tells them apart.
        EXPECT_EQ(manifest.error().kind, core::IoError::Kind::InvalidData) << c.content;
        EXPECT_NE(manifest.error().text.find(c.error), std::string::npos) << manifest.error().text;
    }

    // Whitespace around the object, here a tab before it and CR, LF and a space after it, is not
    // trailing content.
    write_text(dir / "m.json", "\t{\"image\":\"\",\"dataRoot\":\"/d\"}\r\n ");
    EXPECT_TRUE(node::Manifest::from_json(dir / "m.json").has_value());
}

TEST(ManifestValidate, FirstBrokenRuleWins) {
    // The first row breaks two rules, and dataRoot is reported before containerName. Blank means
    // more than ASCII spaces: a no-break space followed by a tab is still empty. The last row
    // passes, so a blank image, spaces around a real path and schemaVersion 99 are accepted.
    const struct {
        const char* manifest;
        const char* error;
    } cases[] = {
        {R"({"image":"","dataRoot":" ","containerName":" "})", "manifest.dataRoot is empty"},
        {R"({"image":"","dataRoot":"   "})", "manifest.dataRoot is empty"},
        {R"({"image":"","dataRoot":"\u00a0\t"})", "manifest.dataRoot is empty"},
        {R"({"image":"","dataRoot":"/d","containerName":""})", "manifest.containerName is empty"},
        {R"({"image":"","dataRoot":"/d","peerServe":{"maxSessions":0}})",
         "manifest.peerServe.maxSessions must be positive"},
        {R"({"image":" ","dataRoot":" /d ","schemaVersion":99})", ""},
    };
    for (const auto& c : cases) {
        const auto result = manifest_of(c.manifest).validate();
        // An empty expected string stands for success, so one comparison covers both outcomes.
        EXPECT_EQ(result ? "" : result.error(), c.error) << c.manifest;
    }
}

// The peerServe values differ from the defaults (enabled true, aggregateMiBps 0, maxSessions 4),
// so a member that a patch resets can be told from one it leaves alone.
constexpr const char* kPatchBase =
    R"({"image":"img","dataRoot":"/d","env":{"A":"1","B":"2"},"ledBinary":"/bin/led",)"
    R"("sharedOrigin":{"kind":"nfs","host":"h","export":"/e","nfsPort":2049},)"
    R"("cacheDisks":[{"hostPath":"/c"}],"peerServe":{"enabled":false,"aggregateMiBps":5,"maxSessions":9}})";

// Objects merge member by member, so {"env":{"A":null,"C":"3"}} removes A, adds C and keeps B.
// Arrays replace the old value whole. A null drops the member, and reading the result supplies the
// default: maxSessions goes from 9 to 4, and ledBinary becomes null. The merged whole is then read
// and validated again, which is why changing only the origin's kind to "path" fails for want of
// hostPath.
TEST(ManifestMergePatch, MergesTwoLevelsAndRefusesWhatReadingOrValidationRefuses) {
    const struct {
        const char* patch;
        const char* error;   // empty: the patch applies
        const char* member;  // then this member of the written manifest …
        const char* value;   // … is this
    } cases[] = {
        {"[]", "patch must be a JSON object", "", ""},
        {R"("x")", "patch must be a JSON object", "", ""},
        {"null", "patch must be a JSON object", "", ""},
        {R"({"secretsRef":null})", "secretsRef cannot be modified via patch", "", ""},
        {R"({"image":"x","secretsRef":{}})", "secretsRef cannot be modified via patch", "", ""},
        {R"({})", "", "env", R"({"A":"1","B":"2"})"},
        {R"({"env":{"A":null,"C":"3"}})", "", "env", R"({"B":"2","C":"3"})"},
        {R"({"env":{"Z":null}})", "", "env", R"({"A":"1","B":"2"})"},
        {R"({"cacheDisks":[]})", "", "cacheDisks", "[]"},
        {R"({"gpus":[0,1]})", "", "gpus", "[0,1]"},
        {R"({"gpus":"none"})", "", "gpus", R"("none")"},
        {R"({"ledBinary":null})", "", "ledBinary", "null"},
        {R"({"sharedOrigin":null})", "", "sharedOrigin", "null"},
        {R"({"sharedOrigin":{"host":"h2"}})", "", "sharedOrigin",
         R"({"kind":"nfs","host":"h2","export":"/e","subpath":null,"nfsPort":2049,"mountPort":null,"uid":null,"gid":null})"},
        {R"({"sharedOrigin":{"nfsPort":null}})", "", "sharedOrigin",
         R"({"kind":"nfs","host":"h","export":"/e","subpath":null,"nfsPort":null,"mountPort":null,"uid":null,"gid":null})"},
        {R"({"peerServe":{"maxSessions":null}})", "", "peerServe",
         R"({"enabled":false,"aggregateMiBps":5,"maxSessions":4})"},
        {R"({"peerServe":{"aggregateMiBps":7}})", "", "peerServe",
         R"({"enabled":false,"aggregateMiBps":7,"maxSessions":9})"},
        // The merged object already holds the canonical name, so the alias is a second one.
        {R"({"peerServe":{"aggregateMibps":7}})", "duplicate field `aggregateMiBps`", "", ""},
        {R"({"eviction":{"freeSpaceFloorGb":10}})", "", "eviction", R"({"allowUnmanaged":false,"freeSpaceFloorGb":10.0})"},
        {R"({"peerServe":{"maxSessions":0}})", "manifest.peerServe.maxSessions must be positive", "", ""},
        {R"({"image":null})", "invalid type: null, expected a string", "", ""},
        {R"({"dataRoot":"  "})", "manifest.dataRoot is empty", "", ""},
        {R"({"sharedOrigin":{"kind":"path"}})", "missing field `hostPath`", "", ""},
        {R"({"cacheDisks":[{"hostPath":"/x"}],"bogus":1})", "unknown field `bogus`, expected one of", "", ""},
        {R"({"ports":{"80":70000}})", "invalid value: integer `70000`, expected u16", "", ""},
    };
    const node::Manifest base = manifest_of(kPatchBase);
    for (const auto& c : cases) {
        // Each row patches a fresh copy, so rows do not build on one another and their order does
        // not matter.
        node::Manifest manifest = base;
        const auto result = manifest.merge_patch(*json::parse(c.patch));
        if (*c.error != '\0') {
            ASSERT_FALSE(result.has_value()) << c.patch;
            // Only the start is compared, because a message may go on, as the unknown-field one
            // does with its list of expected names.
            EXPECT_TRUE(result.error().starts_with(c.error)) << c.patch << ": " << result.error();
            // A refused patch must leave the manifest as it was, even when part of it was
            // acceptable: the row with "bogus" also carries a valid cacheDisks.
            EXPECT_EQ(manifest, base) << c.patch;
            continue;
        }
        ASSERT_TRUE(result.has_value()) << c.patch << ": " << result.error();
        // Comparing the dumped text also pins member order, filled-in nulls and number form: a
        // floor given as 10 is written as 10.0.
        EXPECT_EQ(json::write(manifest).at(c.member).dump(), c.value) << c.patch;
    }
}

// With no origin to merge into, the patch object becomes the whole origin. The same {"host":"h2"}
// succeeds on the patch base, where the kind comes from the existing origin.
TEST(ManifestMergePatch, ObjectIntoAnAbsentOriginNeedsItsKind) {
    node::Manifest manifest = manifest_of(R"({"image":"","dataRoot":"/d"})");
    const node::Manifest before = manifest;
    const auto result = manifest.merge_patch(*json::parse(R"({"sharedOrigin":{"host":"h2"}})"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "missing field `kind`");
    EXPECT_EQ(manifest, before);

    // The empty patch still validates: a manifest that only reading accepted fails.
    node::Manifest invalid = manifest_of(R"({"image":"","dataRoot":""})");
    // An empty patch changes nothing, so the error can only come from validating the merged
    // result.
    EXPECT_EQ(invalid.merge_patch(json::Value::object()).error(), "manifest.dataRoot is empty");
}

// The list own_env names variables that the rendering controls: one listed there but absent from
// the rendered manifest is dropped, as A is in the first row. Without the listing, A survives in
// the second row. Rendered values win for names present in both, and a listed name found in
// neither, like Q, has no effect.
TEST(ManifestMergeRendered, TakesTheRenderedIdentityFirstDiskAndEnvironment) {
    // Label and budget on /x make it visible whether the existing entry was kept or rebuilt from
    // the rendered one, which sets a different label. Only the first rendered disk takes part: if
    // its hostPath matches the first existing disk, that entry stays unchanged, otherwise it takes
    // the first place. So /z does not appear in any result, and /y stays. An empty rendered list
    // leaves the existing disks alone.
    const std::string disks_x_y = R"("cacheDisks":[{"hostPath":"/x","label":"keep","budgetGb":9},{"hostPath":"/y"}])";
    const struct {
        std::string existing;
        std::string rendered;
        std::vector<std::string> own_env;
        const char* member;
        const char* value;
    } cases[] = {
        {R"("env":{"A":"1","B":"2"})", R"("env":{"B":"3","C":"4"})", {"A"}, "env", R"({"B":"3","C":"4"})"},
        {R"("env":{"A":"1","B":"2"})", R"("env":{"B":"3","C":"4"})", {}, "env", R"({"A":"1","B":"3","C":"4"})"},
        {R"("env":{"A":"1","B":"2"})", R"("env":{"A":"9"})", {"A", "Q"}, "env", R"({"A":"9","B":"2"})"},
        {disks_x_y, R"("cacheDisks":[{"hostPath":"/x","label":"new"},{"hostPath":"/z"}])", {}, "cacheDisks",
         R"([{"hostPath":"/x","label":"keep","containerPath":null,"budgetGb":9.0,"readOnly":false},)"
         R"({"hostPath":"/y","label":null,"containerPath":null,"budgetGb":null,"readOnly":false}])"},
        {disks_x_y, R"("cacheDisks":[{"hostPath":"/w","readOnly":true},{"hostPath":"/z"}])", {}, "cacheDisks",
         R"([{"hostPath":"/w","label":null,"containerPath":null,"budgetGb":null,"readOnly":true},)"
         R"({"hostPath":"/y","label":null,"containerPath":null,"budgetGb":null,"readOnly":false}])"},
        {R"("cacheDisks":[])", R"("cacheDisks":[{"hostPath":"/w"},{"hostPath":"/z"}])", {}, "cacheDisks",
         R"([{"hostPath":"/w","label":null,"containerPath":null,"budgetGb":null,"readOnly":false}])"},
        {disks_x_y, R"("cacheDisks":[])", {}, "cacheDisks",
         R"([{"hostPath":"/x","label":"keep","containerPath":null,"budgetGb":9.0,"readOnly":false},)"
         R"({"hostPath":"/y","label":null,"containerPath":null,"budgetGb":null,"readOnly":false}])"},
        {R"("ports":{"1":1},"secretsRef":{"OLD":"/o"},"mode":"a","gpus":[1],"ledBinary":"/led")",
         R"("ports":{"2":2},"secretsRef":{"NEW":"/n"},"mode":"b","gpus":"all")", {}, "ports", R"({"2":2})"},
    };
    for (const auto& c : cases) {
        // Each row supplies only the members under test. They are spliced in after a comma, so a
        // row's fragment must not be empty or the text would not parse.
        const node::Manifest existing = manifest_of(R"({"image":"old","dataRoot":"/old",)" + c.existing + "}");
        const node::Manifest rendered = manifest_of(R"({"image":"new","dataRoot":"/new",)" + c.rendered + "}");
        const node::Manifest merged = node::merge_rendered_manifest(existing, rendered, c.own_env);
        EXPECT_EQ(json::write(merged).at(c.member).dump(), c.value) << c.existing << " + " << c.rendered;
        EXPECT_EQ(merged.image, "new");
        EXPECT_EQ(merged.data_root, "/new");
    }

    // The members the operator owns stay; the rendered identity replaces the rest.
    const node::Manifest existing = manifest_of(
        R"({"image":"old","dataRoot":"/old","gpus":[1],"containerName":"mine","restartPolicy":"no","ledBinary":"/led",)"
        R"("sharedOriginInventory":false,"externalRental":true,"peerServe":{"maxSessions":2},"secretsRef":{"OLD":"/o"},)"
        R"("eviction":{"allowUnmanaged":true},"sharedOrigin":{"kind":"path","hostPath":"/o"},"mode":"m","cluster":"c1"})");
    const node::Manifest rendered = manifest_of(
        R"({"image":"new","dataRoot":"/new","schemaVersion":3,"mode":"n","cluster":"c2","networkMode":"bridge",)"
        R"("containerName":"theirs","secretsRef":{"NEW":"/n"},"ports":{"80":8080}})");
    // Starting from the existing manifest means that any member not assigned below must survive
    // the merge. That includes containerName, which stays "mine" although the rendered text says
    // "theirs".
    node::Manifest expected = existing;
    expected.schema_version = 3;
    expected.image = "new";
    expected.data_root = "/new";
    expected.mode = "n";
    expected.cluster = "c2";
    expected.network_mode = "bridge";
    // Secrets and ports are replaced as whole maps, unlike env: OLD does not survive beside NEW.
    expected.secrets_ref = {{"NEW", "/n"}};
    expected.ports = {{"80", 8080}};
    EXPECT_EQ(node::merge_rendered_manifest(existing, rendered, {}), expected);
}

// The secrets appear as sorted key names only, though the input lists b before a. The environment
// is left out entirely, names included. Members the manifest omits show their defaults, such as
// maxSessions 4.
TEST(ManifestSummary, ShowsNamesOfSecretsButNeverTheirValues) {
    const node::Manifest manifest = manifest_of(
        R"({"image":"img","dataRoot":"/d","secretsRef":{"b":"x-secret","a":"y-secret"},"env":{"E":"e-value"},)"
        R"("cacheDisks":[{"hostPath":"/c","budgetGb":1}],"ports":{"8":1},"gpus":[3]})");
    const std::string summary = json::dump(manifest.summary());
    EXPECT_EQ(summary,
              R"({"schemaVersion":1,"image":"img","containerName":"tamber","mode":"worker","cluster":"default",)"
              R"("networkMode":"host","gpus":[3],"dataRoot":"/d","cacheDisks":[{"hostPath":"/c","label":null,)"
              R"("containerPath":null,"budgetGb":1.0,"readOnly":false}],"ports":{"8":1},"secretKeys":["a","b"],)"
              R"("ledBinary":null,"peerServe":{"enabled":true,"aggregateMiBps":0,"maxSessions":4},"externalRental":false})");
    // The closing quote is part of the search: it matches the end of "x-secret" or "y-secret" but
    // not the member name "secretKeys".
    EXPECT_EQ(summary.find("secret\""), std::string::npos);
    EXPECT_EQ(summary.find("e-value"), std::string::npos);
}

TEST(ManifestSave, WritesAPrivateFileWhateverTheUmaskOrTheOldMode) {
    const node::Manifest manifest = manifest_of(kPatchBase);
    // Neither the mask nor the 0644 of the file being replaced may shape the result. Under mask 0
    // a file created with default permissions would be open to others, and 022 would still leave
    // it readable.
    for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
        TempDir dir;
        const auto path = dir / "manifest.json";
        write_text(path, "old");
        ::chmod(path.c_str(), 0644);
        ScopedUmask umask(mask);
        ASSERT_TRUE(manifest.save(path).has_value());
        EXPECT_EQ(mode_of(path), 0600u) << "umask " << mask;
        // Any temporary file the save might use must be gone once it has succeeded.
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"manifest.json"});
    }
}

TEST(ManifestSave, SavedTextReadsBackAndSavesToTheSameBytes) {
    TempDir dir;
    const auto path = dir / "manifest.json";
    ASSERT_TRUE(manifest_of(kPatchBase).save(path).has_value());
    const std::string first = read_text(path);
    // The patch base gives no schemaVersion, so its presence here shows that defaults are written
    // out. Members come in a fixed order with two spaces of indentation, and the text ends at the
    // brace without a newline.
    EXPECT_TRUE(first.starts_with("{\n  \"schemaVersion\": 1,\n  \"image\": \"img\","));
    EXPECT_TRUE(first.ends_with("\n}"));
    auto again = node::Manifest::from_json(path);
    ASSERT_TRUE(again.has_value());
    // Saving what was just read must give the same bytes, so a read and save with no change in
    // between does not alter the file.
    ASSERT_TRUE(again->save(path).has_value());
    EXPECT_EQ(read_text(path), first);
}

TEST(ManifestSave, ReplacesASymbolicLinkRatherThanWritingThroughIt) {
    TempDir dir;
    const auto victim = dir / "victim";
    // The link's target holds a known text, so a save that followed the link would show up as a
    // change here.
    write_text(victim, "untouched");
    std::filesystem::create_symlink(victim, dir / "manifest.json");
    ASSERT_TRUE(manifest_of(kPatchBase).save(dir / "manifest.json").has_value());
    EXPECT_EQ(read_text(victim), "untouched");
    // The check looks at the entry itself without following it, so it passes only if the link has
    // given way to a regular file or other non-link entry.
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "manifest.json"));
    EXPECT_TRUE(node::Manifest::from_json(dir / "manifest.json").has_value());
}

TEST(ManifestSave, MissingDirectoryIsNotFoundAndCreatesNothing) {
    TempDir dir;
    const auto saved = manifest_of(kPatchBase).save(dir / "absent" / "manifest.json");
    ASSERT_FALSE(saved.has_value());
    EXPECT_TRUE(saved.error().not_found());
    // An empty listing shows that the save neither created the missing directory nor left a file
    // in its parent.
    EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(ManifestSave, AFailedWriteLeavesTheOldFileByteForByte) {
    TempDir dir;
    const auto path = dir / "manifest.json";
    const std::string old_text = "{\"image\":\"\",\"dataRoot\":\"/old\"}";
    write_text(path, old_text);

    node::Manifest big = manifest_of(kPatchBase);
    // 200 values of 100 characters come to at least 20,000 bytes, well beyond the 4096-byte limit
    // set below, so the save cannot fit.
    for (int i = 0; i < 200; ++i) big.env["VARIABLE_" + std::to_string(i)] = std::string(100, 'v');

    // A file-size limit makes the write itself fail half-way.
    struct rlimit previous {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    // By default SIGXFSZ ends the process. With it ignored, a write beyond the limit returns an
    // error that the save can report.
    const auto previous_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = previous;
    // Only the soft limit is lowered. The hard limit stays, so the old value can be restored
    // without privileges.
    limited.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    // The limit and handler are put back before the result is checked, because a failing ASSERT
    // leaves the test at once, and the limit applies to the whole process.
    const auto saved = big.save(path);
    ::setrlimit(RLIMIT_FSIZE, &previous);
    ::signal(SIGXFSZ, previous_handler);

    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(read_text(path), old_text);
    // The failed save must also clear away whatever it had partly written.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"manifest.json"});
}

TEST(ManifestUpdateLock, ConcurrentPatchesAreAllKept) {
    TempDir dir;
    const auto path = dir / "manifest.json";
    ASSERT_TRUE(manifest_of(R"({"image":"","dataRoot":"/d"})").save(path).has_value());

    constexpr int kWriters = 8;
    constexpr int kRounds = 10;
    std::vector<std::thread> writers;
    for (int writer = 0; writer < kWriters; ++writer) {
        // The writer number is captured by value because the loop variable changes while threads
        // run. The references stay valid because the threads are joined before the test reads the
        // result.
        writers.emplace_back([&, writer] {
            for (int round = 0; round < kRounds; ++round) {
                // The lock is taken before reading and held until the save is done. If the read
                // came first, two writers could start from the same text and the later save would
                // drop the other's variable. Declaring it inside the loop limits it to one round,
                // so writers can interleave.
                auto lock = node::ManifestUpdateLock::acquire(path);
                ASSERT_TRUE(lock.has_value());
                auto manifest = node::Manifest::from_json(path);
                ASSERT_TRUE(manifest.has_value());
                json::Value patch = json::Value::object();
                // Names such as W3_7 are unique to one writer and round, so a lost update shows as
                // a missing entry rather than an overwritten one. The patch names only its own
                // variable, and the merge keeps the others.
                patch["env"][fmt::format("W{}_{}", writer, round)] = "x";
                // A failing ASSERT here leaves only this thread's lambda, so that writer stops
                // early and the others carry on.
                ASSERT_TRUE(manifest->merge_patch(patch).has_value());
                ASSERT_TRUE(manifest->save(path).has_value());
            }
        });
    }
    for (auto& writer : writers) writer.join();

    auto final_manifest = node::Manifest::from_json(path);
    ASSERT_TRUE(final_manifest.has_value());
    // Eight writers with ten rounds each must leave 80 variables, and any lost update makes the
    // count smaller.
    EXPECT_EQ(final_manifest->env.size(), static_cast<std::size_t>(kWriters * kRounds));
}

// Taking the lock does not create the directory, and it reports the same not-found condition as a
// save into a missing directory.
TEST(ManifestUpdateLock, MissingDirectoryIsNotFound) {
    TempDir dir;
    const auto lock = node::ManifestUpdateLock::acquire(dir / "absent" / "manifest.json");
    ASSERT_FALSE(lock.has_value());
    EXPECT_TRUE(lock.error().not_found());
}

}  // namespace
}  // namespace tamber_worker
