// The worker state file: its path, strict reading, private whole-file saves,
// the local models folder, and the merge of persisted lighting effects.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <sys/stat.h>

#include "support/config_fixtures.hpp"
#include "support/file_helpers.hpp"
#include "node/worker_state.hpp"

namespace tamber_worker {
namespace {

using testing::ScopedUmask;
using testing::read_text;
using testing::write_text;

using testing::ScopedEnv;
using testing::TempDir;

// Runs the worker state functions against real files in throwaway folders. A test either plants
// raw JSON in the state file or lets a save create it, then calls the functions and reads back the
// text, the mode bits or the inode. An unchanged inode means that the file was left alone and a
// new one that it was replaced, so the tests on rewriting compare st_ino before and after a call.
// Loading and saving take the state file's own path, while the persist functions take the
// manifest's path and find the state beside it.
struct stat status_of(const std::filesystem::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status;
}

// The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits: a
// regular file's 0100600 becomes 0600, which the tests can compare directly.
mode_t target_mode_of(const std::filesystem::path& path) { return status_of(path).st_mode & 07777; }

// A state directory with its manifest path (the manifest itself need not exist).
struct StateDir {
    // Must stay the first member: members are initialised in the order they are declared, and both
    // paths below are built from it.
    TempDir dir;
    std::filesystem::path manifest = dir / "manifest.json";
    // Has to match the path derived from the manifest, since tests hand over only the manifest and
    // then look for the result here.
    std::filesystem::path state = dir / "worker-state.json";
};

TEST(WorkerStatePath, LiesBesideTheManifest) {
    EXPECT_EQ(node::worker_state_path("/etc/tamber/manifest.json"), "/etc/tamber/worker-state.json");
    EXPECT_EQ(node::worker_state_path("/srv/x/m.json"), "/srv/x/worker-state.json");
    EXPECT_EQ(node::worker_state_path("m.json"), "worker-state.json");
    // Neither "/" nor an empty string names a file, so both give the fixed path under /etc/tamber,
    // not a file in the root or in the working folder.
    EXPECT_EQ(node::worker_state_path("/"), "/etc/tamber/worker-state.json");
    EXPECT_EQ(node::worker_state_path(""), "/etc/tamber/worker-state.json");
}

TEST(WorkerStateLoad, ReadsOnlyVersionOne) {
    StateDir dir;
    // A file that does not exist loads as the default state and is no error, so a worker without
    // saved state needs no special handling.
    auto missing = node::load_worker_state(dir.state);
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(*missing, node::WorkerLocalState{});

    // Columns count from one. For an unknown or repeated key they point at its closing quote: in
    // {"version":1,"extra":true} the key "extra" spans columns 14 to 20, hence column 20. For a
    // missing field they point at the closing brace. The array form gives the three fields by
    // position, so an empty array fails on its length.
    const struct {
        const char* content;
        const char* error;  // empty: loads
    } cases[] = {
        {R"({"version":1})", ""},
        {R"([1, "/m", [{"x":1}]])", ""},
        {R"({"version":1,"localModelsPath":null,"ledEffects":[]})", ""},
        {R"({"version":2})", "unsupported worker state v2"},
        {R"({"version":1,"extra":true})",
         "unknown field `extra`, expected one of `version`, `localModelsPath`, `ledEffects` at line 1 column 20"},
        {R"({"version":1,"version":1})", "duplicate field `version` at line 1 column 22"},
        {R"({"localModelsPath":"/m"})", "missing field `version` at line 1 column 24"},
        {R"({"version":1} x)", "expected end of input"},
        {R"({"version":1,"ledEffects":null})", "invalid type: null, expected a sequence"},
        {"[]", "invalid length 0, expected struct WorkerLocalState with 3 elements"},
    };
    for (const auto& c : cases) {
        write_text(dir.state, c.content);
        auto state = node::load_worker_state(dir.state);
        if (*c.error == '\0') {
            EXPECT_TRUE(state.has_value()) << c.content << ": " << (state ? "" : state.error().text);
            // The checks below read the error, which exists only when loading failed.
            continue;
        }
        ASSERT_FALSE(state.has_value()) << c.content;
        EXPECT_EQ(state.error().kind, core::IoError::Kind::InvalidData);
        // Looks for a part of the text, so a case may leave out the line and column, as the one
        // with trailing characters does.
        EXPECT_NE(state.error().text.find(c.error), std::string::npos) << state.error().text;
    }
}

TEST(WorkerStateSave, WritesPrettyPrivateTextAndNeverMakesTheManifestsFolder) {
    TempDir dir;
    // The folder is the manifest's: a missing one stays missing.
    const auto missing = dir / "nested" / "deeper" / "worker-state.json";
    const auto written = node::save_worker_state(missing, node::WorkerLocalState{});
    ASSERT_FALSE(written.has_value());
    // The failure keeps its "not found" kind, so a caller can tell a missing folder from other
    // write errors.
    EXPECT_TRUE(written.error().not_found()) << written.error().text;
    EXPECT_FALSE(std::filesystem::exists(dir / "nested"));

    const auto path = dir / "worker-state.json";
    // The mode must be 0600 whatever the umask. With 077 alone, a file created with default bits
    // would pass as well, because 0666 less 077 is 0600; with 022 it would come out as 0644 and
    // fail.
    for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
        ScopedUmask umask(mask);
        node::WorkerLocalState state;
        ASSERT_TRUE(node::save_worker_state(path, state).has_value());
        // An unset models path and an empty effect list are left out of the text, not written as
        // null or [].
        EXPECT_EQ(read_text(path), "{\n  \"version\": 1\n}\n");
        EXPECT_EQ(target_mode_of(path), 0600u);

        state.local_models_path = "/models";
        // Effects are held as plain JSON, so even an empty object, which describes no effect, is
        // written out as it is.
        state.led_effects.push_back(json::Value::object());
        ASSERT_TRUE(node::save_worker_state(path, state).has_value());
        EXPECT_EQ(read_text(path), "{\n  \"version\": 1,\n  \"localModelsPath\": \"/models\",\n  \"ledEffects\": [\n    {}\n  ]\n}\n");
    }
    EXPECT_FALSE(node::save_worker_state("/", node::WorkerLocalState{}).has_value());
}

TEST(LocalModelsPath, IsStoredTrimmedAndOnlyRewrittenWhenNeeded) {
    StateDir dir;
    auto before = node::load_local_models_path(dir.manifest);
    ASSERT_TRUE(before.has_value());
    // The outer value says that loading worked, the inner optional that no folder is stored.
    // Without a state file the first holds and the second is empty.
    EXPECT_FALSE(before->has_value());

    // Blank text trims to nothing and is refused before anything is written, so no state file
    // appears.
    const auto empty = node::persist_local_models_path(dir.manifest, " \t ");
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().kind, core::IoError::Kind::InvalidInput);
    EXPECT_EQ(empty.error().text, "local models path is empty");
    EXPECT_FALSE(std::filesystem::exists(dir.state));

    ASSERT_TRUE(node::persist_local_models_path(dir.manifest, "  /srv/models \n").has_value());
    EXPECT_EQ(read_text(dir.state), "{\n  \"version\": 1,\n  \"localModelsPath\": \"/srv/models\"\n}\n");
    EXPECT_EQ(node::load_local_models_path(dir.manifest)->value_or(""), "/srv/models");

    // The same folder again: a private file is left alone (same inode) …
    const ino_t first = status_of(dir.state).st_ino;
    ASSERT_TRUE(node::persist_local_models_path(dir.manifest, "/srv/models").has_value());
    EXPECT_EQ(status_of(dir.state).st_ino, first);

    // … but one with wider bits is rewritten and repaired.
    ::chmod(dir.state.c_str(), 0644);
    ASSERT_TRUE(node::persist_local_models_path(dir.manifest, "/srv/models").has_value());
    EXPECT_NE(status_of(dir.state).st_ino, first);
    EXPECT_EQ(target_mode_of(dir.state), 0600u);

    // A state that cannot be read is an error, and the file stays as it was.
    write_text(dir.state, R"({"version":3})");
    EXPECT_EQ(node::persist_local_models_path(dir.manifest, "/other").error().text, "unsupported worker state v3");
    EXPECT_EQ(read_text(dir.state), R"({"version":3})");

    // A manifest path naming a folder has no state beside it: nothing lands in the folder's parent.
    const auto folder = dir.dir / "sub" / "etc";
    std::filesystem::create_directories(folder);
    // Both calls run while the list is built, before the first check. The second has no effects to
    // merge, so the folder is refused even when there is nothing to store.
    for (const auto& attempt : {node::persist_local_models_path(folder, "/m"), node::persist_led_effects(folder, {})}) {
        ASSERT_FALSE(attempt.has_value());
        EXPECT_EQ(attempt.error().kind, core::IoError::Kind::InvalidInput);
        EXPECT_NE(attempt.error().text.find("is a folder"), std::string::npos) << attempt.error().text;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.dir / "sub" / "worker-state.json"));
}

TEST(LocalModelsPath, DefaultManifestPathFollowsTheEnvironment) {
    StateDir dir;
    ScopedEnv env;
    // local_models_path takes no argument and finds the manifest through this variable, so it has
    // to point into the test's folder before the call.
    env.set("TMBR_MANIFEST_PATH", dir.manifest.string());
    ASSERT_TRUE(node::persist_local_models_path(dir.manifest, "/m").has_value());
    EXPECT_EQ(node::local_models_path()->value_or(""), "/m");
}

// The GPU name, vendor and colour are fixed, so cases differ only in address, uuid and effect. The
// colour 1, 2, 3 is stored as the hex text "010203", and the three empty options leave no key in
// the stored entry.
node::DurableLedEffect effect_for(std::string pci, std::optional<std::string> uuid, std::string effect = "static") {
    return node::DurableLedEffect{node::LedGpuIdentity{std::move(pci), "rtx", "nvidia", std::move(uuid)},
                            node::LedEffectRequest{std::move(effect), {node::Rgb{1, 2, 3}}, std::nullopt, std::nullopt, std::nullopt}};
}

// Reads through the loader and dumps compactly, so comparisons do not depend on the file's
// indentation. If loading fails, the test is marked as failed and the list comes back empty.
json::Value stored_effects(const std::filesystem::path& path) {
    auto state = node::load_worker_state(path);
    EXPECT_TRUE(state.has_value());
    json::Value list = json::Value::array();
    if (state) {
        for (const auto& entry : state->led_effects) list.push_back(entry);
    }
    return list;
}

TEST(PersistLedEffects, KeepsOneEntryPerCard) {
    const std::string a = R"({"pciBdf":"0000:01:00.0","gpuName":"rtx","vendor":"nvidia","effect":"old"})";
    const std::string a_uuid =
        R"({"gpuUuid":"gpu-1","pciBdf":"0000:09:00.0","gpuName":"rtx","vendor":"nvidia","effect":"old"})";
    // The extra key "x" makes this entry unreadable as an effect, although its address, name and
    // vendor equal those of the entry above that can be matched.
    const std::string unreadable = R"({"pciBdf":"0000:01:00.0","gpuName":"rtx","vendor":"nvidia","effect":"old","x":1})";
    const std::string locate = R"({"pciBdf":"0000:01:00.0","gpuName":"rtx","vendor":"nvidia","effect":"locate"})";
    // When both sides have a uuid it alone decides, ignoring case: GPU-1 at 0000:02:00.0 replaces
    // gpu-1 at 0000:09:00.0 and is stored in lower case, while gpu-2 at 0000:09:00.0 is added
    // beside gpu-1. If either side lacks one, the trimmed address, name and vendor decide. The new
    // entry replaces the old one whole, so a stored uuid is lost when the new effect has none.
    const struct {
        const char* name;
        std::string stored;  // the "ledEffects" list before
        std::vector<node::DurableLedEffect> effects;
        std::string expected;  // the list after
    } cases[] = {
        {"uuid match replaces whatever the address",
         "[" + a_uuid + "]",
         {effect_for("0000:02:00.0", "GPU-1")},
         R"([{"gpuUuid":"gpu-1","pciBdf":"0000:02:00.0","gpuName":"rtx","vendor":"nvidia","effect":"static","colors":["010203"]}])"},
        {"different uuids are different cards",
         "[" + a_uuid + "]",
         {effect_for("0000:09:00.0", "gpu-2")},
         "[" + a_uuid +
             R"(,{"gpuUuid":"gpu-2","pciBdf":"0000:09:00.0","gpuName":"rtx","vendor":"nvidia","effect":"static","colors":["010203"]}])"},
        {"without a uuid the address, name and vendor decide",
         "[" + a + "]",
         {effect_for(" 0000:01:00.0 ", std::nullopt)},
         R"([{"pciBdf":"0000:01:00.0","gpuName":"rtx","vendor":"nvidia","effect":"static","colors":["010203"]}])"},
        {"an entry with a uuid matches a new effect without one by address",
         "[" + a_uuid + "]",
         {effect_for("0000:09:00.0", std::nullopt)},
         R"([{"pciBdf":"0000:09:00.0","gpuName":"rtx","vendor":"nvidia","effect":"static","colors":["010203"]}])"},
        {"unreadable and unconvertible entries stay in place and are never matched",
         "[" + unreadable + "," + locate + "," + a + "]",
         {effect_for("0000:01:00.0", std::nullopt)},
         "[" + unreadable + "," + locate +
             R"(,{"pciBdf":"0000:01:00.0","gpuName":"rtx","vendor":"nvidia","effect":"static","colors":["010203"]}])"},
        {"two effects for one card leave the later",
         "[]",
         {effect_for("0000:03:00.0", std::nullopt, "first"), effect_for("0000:03:00.0", std::nullopt, "second")},
         R"([{"pciBdf":"0000:03:00.0","gpuName":"rtx","vendor":"nvidia","effect":"second","colors":["010203"]}])"},
    };
    for (const auto& c : cases) {
        StateDir dir;
        // Written as raw text, so that entries which the merge itself would refuse to store can be
        // in the file beforehand.
        write_text(dir.state, R"({"version":1,"localModelsPath":"/m","ledEffects":)" + c.stored + "}");
        ASSERT_TRUE(node::persist_led_effects(dir.manifest, c.effects).has_value()) << c.name;
        // Compares the whole list as text, so the order of the entries and of their keys counts
        // too.
        EXPECT_EQ(json::dump(stored_effects(dir.state)), c.expected) << c.name;
        // The models folder shares the file with the effects, and a merge must carry it over.
        EXPECT_EQ(node::load_local_models_path(dir.manifest)->value_or(""), "/m") << c.name;
    }
}

TEST(PersistLedEffects, WritesOnlyWhenSomethingChanged) {
    StateDir dir;
    // Nothing to merge and no file: the default state is created.
    ASSERT_TRUE(node::persist_led_effects(dir.manifest, {}).has_value());
    EXPECT_EQ(read_text(dir.state), "{\n  \"version\": 1\n}\n");

    ASSERT_TRUE(node::persist_led_effects(dir.manifest, {effect_for("0000:01:00.0", "u")}).has_value());
    const ino_t first = status_of(dir.state).st_ino;
    // Merging the same effect again gives the same list, and an empty merge changes nothing, so
    // neither call may replace the file.
    ASSERT_TRUE(node::persist_led_effects(dir.manifest, {effect_for("0000:01:00.0", "u")}).has_value());
    ASSERT_TRUE(node::persist_led_effects(dir.manifest, {}).has_value());
    EXPECT_EQ(status_of(dir.state).st_ino, first);

    ::chmod(dir.state.c_str(), 0640);
    // Wider mode bits are reason enough to rewrite: nothing is merged here, yet the 0640 file is
    // replaced by one with 0600.
    ASSERT_TRUE(node::persist_led_effects(dir.manifest, {}).has_value());
    EXPECT_NE(status_of(dir.state).st_ino, first);
    EXPECT_EQ(target_mode_of(dir.state), 0600u);
}

TEST(PersistLedEffects, ARefusedEffectLeavesTheFileUntouched) {
    StateDir dir;
    // Compact on purpose: any save would indent the text, so even a rewrite with equal content
    // would show in the comparison.
    const std::string before = R"({"version":1,"ledEffects":[{"x":1}]})";
    write_text(dir.state, before);
    // In the first case a valid effect comes before the refused one, so storing them one by one
    // would leave the first behind; the call takes all or none. In the second the address is a
    // single blank, which counts as missing.
    const struct {
        std::vector<node::DurableLedEffect> effects;
        core::IoError::Kind kind;
        const char* error;
    } cases[] = {
        {{effect_for("0000:01:00.0", std::nullopt), effect_for("0000:02:00.0", std::nullopt, "locate")},
         core::IoError::Kind::InvalidInput,
         "Locate is transient and cannot be persisted"},
        {{effect_for(" ", std::nullopt)}, core::IoError::Kind::InvalidInput,
         "LED identity requires a PCI address, GPU name and vendor"},
    };
    for (const auto& c : cases) {
        const auto result = node::persist_led_effects(dir.manifest, c.effects);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, c.kind);
        EXPECT_EQ(result.error().text, c.error);
        EXPECT_EQ(read_text(dir.state), before);
    }
}

TEST(WorkerStateLock, ConcurrentWritersLoseNothing) {
    StateDir dir;
    constexpr int kWriters = 6;
    std::vector<std::thread> writers;
    for (int writer = 0; writer < kWriters; ++writer) {
        // The writer's number is copied, because the loop variable changes while the thread runs.
        // The folder is taken by reference, which holds because all threads are joined before it
        // goes away.
        writers.emplace_back([&, writer] {
            for (int round = 0; round < 5; ++round) {
                // Eight addresses are set aside per writer and five used, so none is shared:
                // writer 1 ends at 12 (0c), and the highest is 5 * 8 + 4 = 44 (2c).
                const std::string pci = fmt::format("0000:{:02x}:00.0", writer * 8 + round);
                ASSERT_TRUE(node::persist_led_effects(dir.manifest, {effect_for(pci, std::nullopt)}).has_value());
                // Changes the other field of the same file. If reading and saving were not one
                // locked step, this save could put back an older effect list and drop entries that
                // other threads had just added.
                ASSERT_TRUE(node::persist_local_models_path(dir.manifest, fmt::format("/m{}", writer)).has_value());
            }
        });
    }
    for (auto& writer : writers) writer.join();
    // 6 writers with 5 rounds each make 30 distinct entries; a lost update would leave fewer.
    EXPECT_EQ(stored_effects(dir.state).size(), static_cast<std::size_t>(kWriters * 5));
}

}  // namespace
}  // namespace tamber_worker
