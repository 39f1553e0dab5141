// The crash-loop guard and the update marker it reads: counting starts of a
// fresh update, rolling back to the backup executable, and never claiming a
// rollback that did not happen.
#include <fstream>

#include <functional>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cache/foreign_staging.hpp"
#include "cache/racing_user.hpp"
#include "selfupdate/crash_loop_guard.hpp"
#include "support/exchanged_folders.hpp"
#include "support/config_fixtures.hpp"
#include "support/enrollment_env.hpp"
#include "support/session_harness.hpp"
#include "selfupdate/update_marker.hpp"

namespace tamber_worker {
namespace {

using testing::TempDir;
using testing::file_mode;
using testing::read_file;

// The clock is a fixed number of milliseconds handed to the guard, so the edges of the 120 s
// window can be tested to the millisecond without waiting.
constexpr std::uint64_t kNow = 1'800'000'000'000;
// The update lies 60 s before kNow. Starts are counted by their age against the current time, not
// against this value: a stored start at kNow - 120'000 is older than the update and still counts.
// The value also tells one update from another when probation ends.
constexpr std::uint64_t kUpdatedAt = kNow - 60'000;

// Opening the stream truncates an existing file, so a loop can call this again to put back the
// contents a former case replaced.
void write_text(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The boots passed in are the starts already recorded; the start under test is added by the guard
// itself, so two recent entries here make the third start. The default version is the one that
// appears in the expected rollback reasons.
selfupdate::UpdateMarker fresh_marker(std::vector<std::uint64_t> boots, std::optional<std::string> version = "2.0.0") {
    return {.state = "fresh", .version = std::move(version), .updated_at_ms = kUpdatedAt, .boots = std::move(boots)};
}

// The fixture holds one temporary folder with a state folder and an executable. The paths are
// plain members that a test may reassign, and a test looping over cases keeps the same folder
// throughout, so it must reset whatever an earlier case changed.
class CrashLoopGuard : public ::testing::Test {
public:
    // This must stay the first member: members are initialised in declaration order, and the two
    // paths below are built from it.
    TempDir root_;
    std::filesystem::path state_dir_ = root_ / "state";
    std::filesystem::path executable_ = root_ / "bin" / "tamber-worker";
    // While this is set, looking up the running executable fails with this error instead of giving
    // executable_.
    std::optional<std::error_code> executable_failure_;

    // Just the executable is written here. The marker and the backup are left to the tests, since
    // their absence is itself a case.
    void SetUp() override {
        write_text(executable_, "new executable");
    }

    std::filesystem::path marker_path() const { return selfupdate::update_marker_path(state_dir_); }
    std::filesystem::path backup() const { return selfupdate::exe_backup_path(executable_); }

    // An ASSERT in a void helper returns from the helper alone, so a failed save is reported but
    // the calling test goes on.
    void store(const selfupdate::UpdateMarker& marker) const { ASSERT_TRUE(selfupdate::save_update_marker(marker_path(), marker)); }

    // The executable callback captures this and reads the fixture when it is called, so a test can
    // change executable_ or executable_failure_ beforehand; the options must not outlive the
    // fixture. The time is copied into its callback.
    selfupdate::CrashLoopGuardOptions options(std::uint64_t now = kNow) const {
        return {.state_dir = state_dir_,
                .executable = [this]() -> std::expected<std::filesystem::path, std::error_code> {
                    if (executable_failure_) return std::unexpected(*executable_failure_);
                    return executable_;
                },
                .now_ms = [now] { return now; }};
    }

    struct Run {
        selfupdate::CrashLoopVerdict verdict;
        std::vector<json::Value> lines;
    };
    // The capture has to exist before the check runs and be finished after it, or the check's log
    // lines would be lost. A call is not a mere query: with a fresh marker it records a start on
    // disk, so calling it twice counts two starts.
    Run run(std::uint64_t now = kNow) const {
        test_support::LogCapture capture;
        const selfupdate::CrashLoopVerdict verdict = selfupdate::check_crash_loop(options(now));
        return {verdict, capture.finish()};
    }

    // The marker is loaded from disk anew on each call, so the tests judge what a later start
    // would find.
    std::optional<selfupdate::UpdateMarker> marker() const { return selfupdate::load_update_marker(marker_path()); }
};

// Message and level must both match: the right message logged at another level counts as zero.
std::size_t count_lines(const std::vector<json::Value>& lines, std::string_view message, std::string_view level) {
    std::size_t count = 0;
    for (const auto& line : test_support::lines_with_message(lines, message)) {
        count += line["level"] == level ? 1 : 0;
    }
    return count;
}

TEST_F(CrashLoopGuard, MarkersThatAreNotFreshAreLeftAlone) {
    struct Case {
        const char* name;
        // Without a value no marker file is written at all, which differs from a file that cannot
        // be parsed.
        std::optional<std::string> text;
    };
    // The last two entries say "fresh" but do not make a usable marker: one is cut off JSON, the
    // other lacks updated_at_ms. They are treated like the settled states: the start proceeds and
    // the file keeps its bytes.
    const std::vector<Case> cases{
        {"no marker", std::nullopt},
        {"stable", R"({"state":"stable","version":"2.0.0","updated_at_ms":1,"boots":[]})"},
        {"rolled back", R"({"state":"rolled_back","version":"2.0.0","updated_at_ms":1,"boots":[1,2,3],)"
                        R"("rolled_back":true,"rollback_reason":"3 restarts within 120s of update to 2.0.0"})"},
        {"failed rollback", R"({"state":"rollback_failed","version":"2.0.0","updated_at_ms":1,"boots":[1,2,3]})"},
        {"not JSON", "{\"state\":\"fresh\","},
        {"missing updated_at_ms", R"({"state":"fresh","version":"2.0.0","boots":[]})"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        std::filesystem::remove_all(state_dir_);
        if (test.text) write_text(marker_path(), *test.text);
        // With a backup in place a mistaken rollback would succeed and show up as "old executable"
        // in the check below.
        write_text(backup(), "old executable");

        const Run result = run();
        // The probation field is left at its default in the expected verdict, so this also checks
        // that no probation is reported for a marker that is not fresh.
        EXPECT_EQ(result.verdict, (selfupdate::CrashLoopVerdict{.proceed = true}));
        // Where there was no marker, the guard must not create one.
        EXPECT_EQ(std::filesystem::exists(marker_path()), test.text.has_value());
        if (test.text) {
            EXPECT_EQ(read_file(marker_path()), *test.text);
        }
        EXPECT_EQ(read_file(executable_), "new executable");
        EXPECT_TRUE(result.lines.empty());
    }
}

// Start-up must not wait on a FIFO at the marker's path nor read a huge file
// whole: either counts as no marker.
TEST_F(CrashLoopGuard, AMarkerThatIsNotASmallFileCountsAsNone) {
    // This text is a complete fresh marker, and trailing spaces keep it valid JSON. If the padded
    // file were read, the verdict would carry 1 as its probation time, so the plain verdict
    // expected below shows that it was not used.
    const std::string fresh = R"({"state":"fresh","version":"2.0.0","updated_at_ms":1,"boots":[1,2]})";
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> arrange;
    };
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
    // guard that opened it that way would hang the test rather than fail it.
    const std::vector<Case> cases{
        {"a FIFO", [](const auto& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
        {"a fresh marker padded past a mebibyte",
         [&](const auto& path) { write_text(path, fresh + std::string(1024 * 1024, ' ')); }},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        std::filesystem::remove_all(state_dir_);
        // mkfifo does not create missing folders, so the state folder removed above must be made
        // again first.
        std::filesystem::create_directories(state_dir_);
        test.arrange(marker_path());
        write_text(backup(), "old executable");

        const Run result = run();
        EXPECT_EQ(result.verdict, (selfupdate::CrashLoopVerdict{.proceed = true}));
        EXPECT_EQ(read_file(executable_), "new executable");
        EXPECT_TRUE(result.lines.empty());
    }
}

TEST_F(CrashLoopGuard, FreshMarkerCountsStartsWithinTheWindow) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> boots;
        // These are the starts expected in the saved marker: the stored ones still inside the
        // window, in their old order, followed by the present start.
        std::vector<std::uint64_t> kept;
    };
    // A start is dropped once it is more than 120'000 ms old. In the last case kNow - 120'001 goes
    // and kNow - 1'000 stays, which with the present start makes two, one short of a rollback.
    const std::vector<Case> cases{
        {"first start", {}, {kNow}},
        {"one recent start", {kNow - 30'000}, {kNow - 30'000, kNow}},
        {"old starts are dropped", {kNow - 200'000, kNow - 130'000}, {kNow}},
        {"just outside the window", {kNow - 120'001, kNow - 1'000}, {kNow - 1'000, kNow}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        store(fresh_marker(test.boots));
        write_text(backup(), "old executable");

        const Run result = run();
        // The verdict hands back the marker's updated_at_ms, the value finish_probation needs to
        // recognise the same update later.
        EXPECT_EQ(result.verdict, (selfupdate::CrashLoopVerdict{.proceed = true, .probation_updated_at_ms = kUpdatedAt}));
        const auto saved = marker();
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->state, "fresh");
        EXPECT_EQ(saved->boots, test.kept);
        EXPECT_FALSE(saved->rolled_back);
        EXPECT_EQ(read_file(executable_), "new executable");
        // The backup has to survive these starts, because a later one may still need it for a
        // rollback.
        EXPECT_TRUE(std::filesystem::exists(backup()));
    }
}

// Two stored starts and the present one make three, the number that triggers the rollback.
TEST_F(CrashLoopGuard, ThirdStartWithinTheWindowRestoresTheBackup) {
    // An entry exactly at the window's edge and one in the future (a clock step) both count.
    for (const auto& boots : {std::vector<std::uint64_t>{kNow - 10'000, kNow - 5'000},
                              std::vector<std::uint64_t>{kNow - 120'000, kNow + 5'000}}) {
        store(fresh_marker(boots));
        // The previous pass left the old executable here and used up the backup, so both are
        // written again before the next one.
        write_text(executable_, "new executable");
        write_text(backup(), "old executable");

        const Run result = run();
        EXPECT_EQ(result.verdict, (selfupdate::CrashLoopVerdict{.proceed = false}));
        EXPECT_EQ(read_file(executable_), "old executable");
        // The backup is renamed over the executable, not copied, so nothing remains at its path
        // after a successful rollback.
        EXPECT_FALSE(std::filesystem::exists(backup()));
        const auto saved = marker();
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->state, "rolled_back");
        EXPECT_TRUE(saved->rolled_back);
        EXPECT_EQ(saved->rollback_reason, "3 restarts within 120s of update to 2.0.0");
        EXPECT_EQ(saved->updated_at_ms, kUpdatedAt);
        const auto restarted = test_support::lines_with_message(result.lines,
                                                                "rolled back a crash-looping self-update; restarting");
        ASSERT_EQ(restarted.size(), 1u);
        EXPECT_EQ(restarted[0]["level"], "WARN");
        EXPECT_EQ(restarted[0]["fields"]["reason"], "3 restarts within 120s of update to 2.0.0");
    }
}

// An absent version and an empty one must give the same text, so that the reason does not end in a
// blank.
TEST_F(CrashLoopGuard, ReasonNamesUnknownVersion) {
    for (const auto& version : {std::optional<std::string>(), std::optional<std::string>("")}) {
        store(fresh_marker({kNow - 2'000, kNow - 1'000}, version));
        write_text(backup(), "old executable");
        EXPECT_FALSE(run().verdict.proceed);
        EXPECT_EQ(marker()->rollback_reason, "3 restarts within 120s of update to (unknown)");
    }
}

TEST_F(CrashLoopGuard, ExecutableWithAnExtensionHasItsBackupBesideIt) {
    executable_ = root_ / "bin" / "worker.bin";
    write_text(executable_, "new executable");
    // The extension is replaced, not added to: worker.bin is paired with worker.bak. The path is
    // spelled out instead of taken from backup(), so the test does not lean on the function that
    // derives it.
    write_text(root_ / "bin" / "worker.bak", "old executable");
    store(fresh_marker({kNow - 2'000, kNow - 1'000}));
    EXPECT_FALSE(run().verdict.proceed);
    EXPECT_EQ(read_file(executable_), "old executable");
}

// A failed restore must not be recorded as a rollback: the new executable
// is still the one that runs. Whether a backup is there is what the restore
// saw beneath the judged folder: a folder it refused is an ERROR naming that
// folder, never "no .bak", however the path looks.
TEST_F(CrashLoopGuard, FailedRestoreIsRecordedAsSuchAndStartGoesOn) {
    struct Case {
        const char* name;
        std::function<void(CrashLoopGuard&)> arrange;
        const char* message;
        const char* level;
        // This is a part of the stored rollback_reason, which joins the crash-loop text and the
        // cause of the failed restore with a semicolon.
        const char* failure;
        bool needs_root = false;
    };
    // Only a backup that is truly absent is a WARN; the other failures are an ERROR. The second
    // case puts a folder with contents at the backup's path, and a folder cannot be renamed over a
    // regular file.
    const std::vector<Case> cases{
        {"no backup", [](CrashLoopGuard&) {}, "crash-loop detected but no .bak to restore", "WARN", "is missing"},
        {"backup cannot be renamed over the executable",
         [](CrashLoopGuard& test) { std::filesystem::create_directories(test.backup() / "inside"); },
         "crash-loop rollback: cannot restore .bak", "ERROR", "restore rollback backup: "},
        {"running executable unknown",
         [](CrashLoopGuard& test) { test.executable_failure_ = std::make_error_code(std::errc::no_such_file_or_directory); },
         "crash-loop rollback: cannot restore .bak", "ERROR", "cannot find the running executable: "},
        {"no backup in a folder another user owns",
         [](CrashLoopGuard& test) {
             test.executable_ = test.root_ / "theirs" / "tamber-worker";
             write_text(test.executable_, "new executable");
             foreign_staging::give_to(test.executable_.parent_path(), foreign_staging::kOtherUser);
         },
         "crash-loop rollback: cannot restore .bak", "ERROR", "(owner uid 65534", true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Skipping by continue leaves the remaining cases in force, where GTEST_SKIP would end the
        // whole test.
        if (test.needs_root && ::geteuid() != 0) continue;
        // The executable's path must be reset before backup() is called, since backup() is derived
        // from it; otherwise the removal below would act beside the executable of an earlier case.
        executable_ = root_ / "bin" / "tamber-worker";
        // remove_all is needed because one case leaves a folder with contents at this path.
        std::filesystem::remove_all(backup());
        executable_failure_.reset();
        store(fresh_marker({kNow - 2'000, kNow - 1'000}));
        test.arrange(*this);

        const Run result = run();
        // The start proceeds although three starts were counted: nothing was restored, so a
        // restart would only run the same executable again.
        EXPECT_EQ(result.verdict, (selfupdate::CrashLoopVerdict{.proceed = true}));
        EXPECT_EQ(read_file(executable_), "new executable");
        EXPECT_EQ(count_lines(result.lines, test.message, test.level), 1u);
        EXPECT_TRUE(
            test_support::lines_with_message(result.lines, "rolled back a crash-looping self-update; restarting").empty());
        const auto saved = marker();
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->state, "rollback_failed");
        EXPECT_FALSE(saved->rolled_back);
        ASSERT_TRUE(saved->rollback_reason);
        EXPECT_TRUE(saved->rollback_reason->starts_with("3 restarts within 120s of update to 2.0.0; "))
            << *saved->rollback_reason;
        EXPECT_NE(saved->rollback_reason->find(test.failure), std::string::npos) << *saved->rollback_reason;

        // Later starts leave it alone.
        const std::string before = read_file(marker_path());
        // One second later the old starts are still inside the window, but the state is no longer
        // "fresh", so nothing is counted and no second restore is tried.
        EXPECT_EQ(run(kNow + 1'000).verdict, (selfupdate::CrashLoopVerdict{.proceed = true}));
        EXPECT_EQ(read_file(marker_path()), before);
    }
}

TEST_F(CrashLoopGuard, SuccessiveStartsOfOneUpdate) {
    struct Case {
        const char* name;
        std::uint64_t spacing_ms;
        bool rolls_back_at_third;
    };
    // At 50 s the third start comes at kNow + 100'000, when the first is 100 s old and still
    // counts, making three. At 121 s each start finds the one before it just outside the window,
    // so the list never grows past one entry.
    for (const Case& test : {Case{"50 s apart", 50'000, true}, Case{"121 s apart", 121'000, false}}) {
        SCOPED_TRACE(test.name);
        store(fresh_marker({}));
        write_text(executable_, "new executable");
        write_text(backup(), "old executable");
        // The order matters: each run saves its start in the marker, and the next run counts from
        // there.
        EXPECT_TRUE(run(kNow).verdict.proceed);
        EXPECT_TRUE(run(kNow + test.spacing_ms).verdict.proceed);
        EXPECT_EQ(run(kNow + 2 * test.spacing_ms).verdict.proceed, !test.rolls_back_at_third);
        EXPECT_EQ(marker()->state, test.rolls_back_at_third ? "rolled_back" : "fresh");
    }
}

TEST(UpdateMarkerFile, ReadsDefaultsAndWritesWhole) {
    TempDir root;
    const auto path = selfupdate::update_marker_path(root / "state");
    EXPECT_EQ(path, root / "state" / "tamber-update.json");
    write_text(path, R"({"state":"fresh","version":"2.0.0","updated_at_ms":5,"extra":1})");
    const auto loaded = selfupdate::load_update_marker(path);
    ASSERT_TRUE(loaded);
    // Keys absent from the file take the struct's defaults, here no boots and no rollback, and the
    // unknown key "extra" does not make the load fail.
    EXPECT_EQ(*loaded, (selfupdate::UpdateMarker{.state = "fresh", .version = "2.0.0", .updated_at_ms = 5}));

    const selfupdate::UpdateMarker marker{.state = "rolled_back", .version = "3.1.0", .updated_at_ms = 7, .boots = {1, 2},
                              .rolled_back = true, .rollback_reason = "why"};
    ASSERT_TRUE(selfupdate::save_update_marker(path, marker));
    // The whole text is compared, so key order, two-space indentation and the lack of a final
    // newline are part of what is checked. The "extra" key of the earlier file is gone, as saving
    // replaces the contents and merges nothing.
    EXPECT_EQ(read_file(path), "{\n  \"state\": \"rolled_back\",\n  \"version\": \"3.1.0\",\n  \"updated_at_ms\": 7,\n"
                               "  \"boots\": [\n    1,\n    2\n  ],\n  \"rolled_back\": true,\n"
                               "  \"rollback_reason\": \"why\"\n}");
    // The file was first created by a plain stream with ordinary permissions, so saving must bring
    // an existing marker to owner-only access too.
    EXPECT_EQ(file_mode(path), 0600);
    EXPECT_EQ(selfupdate::load_update_marker(path), marker);
    // Nothing is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root / "state"), {}), 1);

    // A bare file name has an empty parent path, and this is reported as an error instead of
    // writing to the current folder.
    const auto no_parent = selfupdate::save_update_marker("tamber-update.json", marker);
    ASSERT_FALSE(no_parent);
    EXPECT_EQ(no_parent.error().text, "update marker has no parent");
}

TEST(UpdateMarkerFile, BackupPathsAndExecutablePath) {
    EXPECT_EQ(selfupdate::exe_backup_path("/usr/local/bin/tamber-worker"), "/usr/local/bin/tamber-worker.bak");
    EXPECT_EQ(selfupdate::exe_backup_path("/opt/worker.bin"), "/opt/worker.bak");
    // Linux adds this suffix to the target of /proc/self/exe once the running file has been
    // unlinked or replaced, as happens in an update. It has to go before a backup path is derived
    // from it.
    EXPECT_EQ(selfupdate::strip_deleted_suffix("/usr/local/bin/tamber-worker (deleted)"), "/usr/local/bin/tamber-worker");
    EXPECT_EQ(selfupdate::strip_deleted_suffix("/usr/local/bin/tamber-worker"), "/usr/local/bin/tamber-worker");
    const auto own = selfupdate::current_exe_path();
    ASSERT_TRUE(own);
    // This is the name of the test program itself, so renaming its build target means changing
    // this line.
    EXPECT_EQ(own->filename(), "test_selfupdate");

    TempDir root;
    const auto missing = selfupdate::restore_exe_backup(root / "worker");
    ASSERT_FALSE(missing);
    // The flag lets a caller tell an absent backup from a restore that was refused or failed,
    // without parsing the text.
    EXPECT_TRUE(missing.error().missing);
    EXPECT_EQ(missing.error().text, fmt::format("rollback backup {} is missing", (root / "worker.bak").string()));
}

// The backup is put back beneath the executable's folder as opened and
// judged from `/`, as the update wrote it there. Where the path to the
// executable runs through another user's folder, and that user exchanges the
// executable's folder with a link to a folder of root's again and again, no
// rollback renames anything: each one names the folder, and neither the
// executable's folder nor root's changes.
TEST(UpdateMarkerFile, ABackupBelowAFolderAnotherUserCanChangeIsNeverPutBack) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
    using foreign_staging::kOtherUser;
    namespace fs = std::filesystem;
    TempDir root;
    // The other user must be able to pass through the temporary folder to reach the folder given
    // to them below.
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    const fs::path theirs = root / "theirs";
    const fs::path host = root / "host";
    write_text(theirs / "bin" / "tamber-worker", "new executable");
    write_text(theirs / "bin" / "tamber-worker.bak", "old executable");
    write_text(host / "tamber-worker", "root's own program");
    write_text(host / "tamber-worker.bak", "the backup of root's own program");
    // Exchanging "bin" with this link makes the executable's path lead into host, which holds
    // files of the same two names. A restore that simply followed the path would then rename
    // root's backup over root's program.
    fs::create_directory_symlink(host, theirs / "swap");
    foreign_staging::give_to(theirs, kOtherUser);
    const fs::path executable = theirs / "bin" / "tamber-worker";
    const foreign_staging::HostFolder roots(host);
    // The folder is held open before the race because its name may refer to the link by the end;
    // the descriptor stays with the folder itself.
    const util::UniqueFd executables = test_support::hold_folder(theirs / "bin");
    {
        // The racer lives only within these braces, so it is destroyed before the folders are
        // examined below.
        const foreign_staging::RacingUser racer({.exchanges = {{theirs / "bin", theirs / "swap"}}, .plants = {}});
        // Repeating the restore lets it meet the exchange at different moments; every attempt must
        // be refused.
        for (int attempt = 0; attempt < 8; ++attempt) {
            SCOPED_TRACE(attempt);
            const auto restored = selfupdate::restore_exe_backup(executable);
            ASSERT_FALSE(restored);
            EXPECT_FALSE(restored.error().missing);
            EXPECT_NE(restored.error().text.find("cannot restore rollback backup beside " + executable.string()),
                      std::string::npos)
                << restored.error().text;
            // The folder named is the one above both exchanged names, so the error reads the same
            // whichever of them stands at "bin".
            EXPECT_NE(restored.error().text.find(theirs.string() + " (owner uid 65534"), std::string::npos)
                << restored.error().text;
        }
    }
    roots.expect_untouched();
    // Both names are still there, so the backup was not renamed, and no extra file was left beside
    // them.
    EXPECT_EQ(test_support::names_beneath(executables.get()),
              (std::vector<std::string>{"tamber-worker", "tamber-worker.bak"}));
    EXPECT_EQ(test_support::read_beneath(executables.get(), "tamber-worker"), "new executable");
}

TEST(UpdateMarkerFile, ProbationEndsOnlyForTheSameFreshUpdate) {
    TempDir root;
    const auto path = selfupdate::update_marker_path(root.path());
    struct Case {
        const char* name;
        selfupdate::UpdateMarker stored;
        std::string expected_state;
        std::vector<std::uint64_t> expected_boots;
    };
    // Probation ends only if the state is still "fresh" and updated_at_ms is equal. The second
    // marker differs by a single millisecond and is kept; the third has the right time but was
    // already rolled back, so its state and boots stay. Where probation does end, the boots are
    // cleared.
    const std::vector<Case> cases{
        {"same update", fresh_marker({kNow - 1}), "stable", {}},
        {"another update", {.state = "fresh", .updated_at_ms = kUpdatedAt + 1, .boots = {kNow}}, "fresh", {kNow}},
        {"rolled back meanwhile", {.state = "rolled_back", .updated_at_ms = kUpdatedAt, .boots = {kNow}},
         "rolled_back", {kNow}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        ASSERT_TRUE(selfupdate::save_update_marker(path, test.stored));
        selfupdate::finish_probation(path, kUpdatedAt);
        const auto after = selfupdate::load_update_marker(path);
        ASSERT_TRUE(after);
        EXPECT_EQ(after->state, test.expected_state);
        EXPECT_EQ(after->boots, test.expected_boots);
    }
    // With no marker on disk, ending probation must not create one.
    std::filesystem::remove(path);
    selfupdate::finish_probation(path, kUpdatedAt);
    EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace tamber_worker
