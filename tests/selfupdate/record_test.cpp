// The handover record: its JSON form, the transition table, the file rules and
// the handover error texts.
#include "node/handover_record.hpp"
#include "selfupdate/handover_command_error.hpp"

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "router/module.hpp"
#include "support/config_fixtures.hpp"
#include "support/file_helpers.hpp"

namespace tamber_worker {
namespace {

using testing::read_text;

using testing::TempDir;
using namespace std::chrono_literals;

// Serves both as parser input and as the exact text expected back from serialize(), so its key
// order and lack of whitespace matter. Adding a field to the record, or moving one, means changing
// this string too.
constexpr std::string_view kFullRecord =
    R"({"generation":"0123456789abcdef0123456789abcdef","token":"tok","expectedArtifactSha256":"ab12",)"
    R"("oldPid":4242,"oldStartTicks":987654,"replacementPid":4343,"replacementStartTicks":987700,)"
    R"("gatewayPort":8302,"oldGatewayPort":8300,"activeStreams":3,"systemdBarrierFailures":1,)"
    R"("createdAtMs":1700000000000,"expiresAtMs":1700000600000,"state":"draining"})";

// Sets the mode with chmod because a newly created file gets its mode through the umask, and a
// truncated existing file keeps its old one. The stream is a temporary, so the text is flushed and
// the file closed before the chmod. A failed ASSERT here leaves only this helper; the calling test
// goes on.
void write_with_mode(const std::filesystem::path& path, std::string_view text, mode_t mode = 0600) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

TEST(HandoverRecordJson, WritesCompactlyInDeclarationOrderAndReadsBack) {
    // Parsing and then comparing serialize() with the same text covers both directions: a field
    // that was dropped, reordered or reformatted would break the equality below.
    const auto record = node::HandoverRecord::deserialize(kFullRecord);
    ASSERT_TRUE(record.has_value()) << record.error().text();
    EXPECT_EQ(record->old_pid, 4242u);
    EXPECT_EQ(record->replacement_start_ticks, 987700u);
    EXPECT_EQ(record->state, node::HandoverState::Draining);
    EXPECT_EQ(record->serialize(), kFullRecord);

    // A record with nearly everything at its default: unset replacement fields are written as null
    // rather than left out, and empty strings and zeros also stay in the output.
    node::HandoverRecord fresh;
    fresh.generation = "g";
    fresh.state = node::HandoverState::ReplacementReady;
    EXPECT_EQ(fresh.serialize(),
              R"({"generation":"g","token":"","expectedArtifactSha256":"","oldPid":0,"oldStartTicks":0,)"
              R"("replacementPid":null,"replacementStartTicks":null,"gatewayPort":0,"oldGatewayPort":0,)"
              R"("activeStreams":0,"systemdBarrierFailures":0,"createdAtMs":0,"expiresAtMs":0,)"
              R"("state":"replacement_ready"})");
}

TEST(HandoverRecordJson, EveryStateNameRoundTrips) {
    // Walks the enum by number, which relies on the states being contiguous from 0 with Aborted
    // last. A state added after Aborted would be skipped here and in the transition test.
    for (int value = 0; value <= static_cast<int>(node::HandoverState::Aborted); ++value) {
        node::HandoverRecord record;
        record.state = static_cast<node::HandoverState>(value);
        const auto back = node::HandoverRecord::deserialize(record.serialize());
        ASSERT_TRUE(back.has_value()) << back.error().text();
        EXPECT_EQ(back->state, record.state) << as_str(record.state);
    }
}

// kFullRecord with one key's member replaced (or, with an empty replacement, removed).
std::string with_member(std::string_view key, std::string_view member, std::string text = std::string(kFullRecord)) {
    // The quotes and colon are part of the needle, so the key matches as a whole name and not as
    // the tail of a longer one. The key must be present in the text, since the result of find is
    // not checked.
    const std::string needle = fmt::format("\"{}\":", key);
    const std::size_t start = text.find(needle);
    // The member is taken to end at the first comma or closing brace, which is enough for the flat
    // record, whose values contain neither.
    std::size_t end = text.find_first_of(",}", start);
    if (member.empty()) {
        // A removed member must take one comma with it to leave valid JSON. Normally that is the
        // one after it; the last member has none, so the one before it goes instead: removing
        // "state" turns `,"state":"draining"}` into `}`.
        if (text[end] == ',') ++end;
        else if (text[start - 1] == ',') return text.erase(start - 1, end - start + 1);
        return text.erase(start, end - start);
    }
    // The replacement is inserted as raw text, key included, so a case can swap in a bad value,
    // several members or the same key twice. The separators on either side stay as they were.
    return text.replace(start, end - start, member);
}

TEST(HandoverRecordJson, Reading) {
    struct Case {
        std::string name;
        std::string text;
        std::string error;  // empty: reads
    };
    // The numeric cases sit just past each type's range: 4294967296 is 2^32 and 65536 is 2^16. A
    // missing systemdBarrierFailures reads, while an explicit null is refused. The truncated case
    // keeps 40 characters, which cuts the generation after 25 of its 32 digits, inside an open
    // string. Nested with_member calls remove two members, the inner one first.
    const std::vector<Case> cases = {
        {"no barrier failures", with_member("systemdBarrierFailures", ""), ""},
        {"no replacement identity", with_member("replacementPid", "", with_member("replacementStartTicks", "")), ""},
        {"unknown key", with_member("state", R"("state":"claimed","later":{"x":[1]})"), ""},
        {"keys in another order",
         R"({"state":"prepared","expiresAtMs":2,"createdAtMs":1,"activeStreams":0,"oldGatewayPort":8300,)"
         R"("gatewayPort":8302,"oldStartTicks":9,"oldPid":7,"expectedArtifactSha256":"d","token":"t","generation":"g"})",
         ""},
        {"no state", with_member("state", ""), "missing field `state`"},
        {"no token", with_member("token", ""), "missing field `token`"},
        {"state outside the table", with_member("state", R"("state":"finished")"), "unknown variant `finished`"},
        {"pid beyond u32", with_member("oldPid", R"("oldPid":4294967296)"), "invalid value: integer `4294967296`"},
        {"port beyond u16", with_member("gatewayPort", R"("gatewayPort":65536)"), "invalid value: integer `65536`"},
        {"negative ticks", with_member("oldStartTicks", R"("oldStartTicks":-1)"), "invalid value: integer `-1`"},
        {"text pid", with_member("oldPid", R"("oldPid":"4242")"), "invalid type: string \"4242\""},
        {"null barrier failures", with_member("systemdBarrierFailures", R"("systemdBarrierFailures":null)"),
         "invalid type: null"},
        {"token twice", with_member("token", R"("token":"a","token":"b")"), "duplicate field `token`"},
        {"not an object", R"("prepared")", "invalid type: string \"prepared\""},
        {"truncated", std::string(kFullRecord.substr(0, 40)), "missing closing quote"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        const auto record = node::HandoverRecord::deserialize(item.text);
        if (item.error.empty()) {
            EXPECT_TRUE(record.has_value()) << record.error().text();
        } else {
            ASSERT_FALSE(record.has_value());
            // Matches a fragment only, so the parser may add detail such as a position around it
            // without breaking the case.
            EXPECT_NE(record.error().text().find(item.error), std::string::npos) << record.error().text();
        }
    }
    // Removes the pid alone, to show that the two replacement fields are read independently: the
    // ticks keep 987700 while the pid is empty.
    const auto absent = node::HandoverRecord::deserialize(with_member("replacementPid", ""));
    ASSERT_TRUE(absent.has_value());
    EXPECT_FALSE(absent->replacement_pid.has_value());
    EXPECT_EQ(absent->replacement_start_ticks, 987700u);
    // The table above only shows that a record without this count is readable; here the value it
    // falls back to is pinned at 0.
    const auto no_failures = node::HandoverRecord::deserialize(with_member("systemdBarrierFailures", ""));
    ASSERT_TRUE(no_failures.has_value());
    EXPECT_EQ(no_failures->systemd_barrier_failures, 0u);
}

TEST(HandoverStateMachine, TransitionTable) {
    using enum node::HandoverState;
    // Lists the permitted targets per source state; any pair not listed must be refused. Four
    // states may repeat themselves: DrainAuthorized, Draining, AbortRequested and AbortFinalized.
    // Committing can only go on to Complete, so an abort is no longer possible there, and Complete
    // and Aborted lead nowhere. A state without a row would not be tried as a source.
    const std::map<node::HandoverState, std::set<node::HandoverState>> allowed = {
        {Prepared, {Claimed}},
        {Claimed, {ReplacementReady, Complete}},
        {ReplacementReady, {DrainAuthorized, Complete, AbortRequested}},
        {DrainAuthorized, {DrainAuthorized, Draining, Complete, AbortRequested}},
        {Draining, {Draining, Committing, Complete, AbortRequested}},
        {Committing, {Complete}},
        {Complete, {}},
        {AbortRequested, {AbortRequested, OldResumed}},
        {OldResumed, {AbortFinalized}},
        {AbortFinalized, {AbortFinalized, Aborted}},
        {Aborted, {}},
    };
    for (const auto& [from, targets] : allowed) {
        // Tries each target for each source, so a transition that becomes allowed by accident
        // fails just as a lost one does.
        for (int value = 0; value <= static_cast<int>(Aborted); ++value) {
            const auto to = static_cast<node::HandoverState>(value);
            SCOPED_TRACE(fmt::format("{} -> {}", as_str(from), as_str(to)));
            node::HandoverRecord record;
            record.state = from;
            // A marker in an unrelated field, checked after both outcomes, to show that
            // transition() changes nothing but the state.
            record.token = "kept";
            const auto moved = record.transition(to);
            if (targets.contains(to)) {
                EXPECT_TRUE(moved.has_value());
                EXPECT_EQ(record.state, to);
            } else {
                ASSERT_FALSE(moved.has_value());
                EXPECT_EQ(moved.error().kind, node::HandoverError::Kind::State);
                EXPECT_EQ(moved.error().display(),
                          fmt::format("handover state {} cannot transition to {}", as_str(from), as_str(to)));
                // A refused transition must leave the record as it was, so a caller can still
                // report or store the state it was really in.
                EXPECT_EQ(record.state, from);
            }
            EXPECT_EQ(record.token, "kept");
        }
    }
}

// ---------------------------------------------------------------------------
// Files

class HandoverFiles : public ::testing::Test {
protected:
    // Must stay declared before record_path, whose initializer uses it: members are initialized in
    // declaration order. Each test gets its own fixture object, and so its own pair.
    TempDir dir;
    std::filesystem::path record_path = dir / "worker-handover.json";
};

// The state lock file is held to the same rule and reports this same text, so the lock test
// compares against it too.
constexpr std::string_view kNotPrivate =
    "handover record must be a private, singly-linked regular file owned by root or the effective user";

TEST_F(HandoverFiles, PrivateFileCheck) {
    struct Case {
        std::string name;
        // Puts the case's file, link or other object at the given path, or nothing at all for the
        // missing case.
        std::function<void(const std::filesystem::path&)> make;
        std::string error;  // empty: passes
    };
    // Each refused object breaks one rule while keeping the others where it can, so the failure
    // points at that rule. Mode 0700 gives nothing to other users and is refused all the same. The
    // fifo also guards against hanging: a plain blocking open for reading would wait for a writer
    // that never comes.
    const std::vector<Case> cases = {
        {"private", [](const auto& path) { write_with_mode(path, "{}"); }, ""},
        {"readable by others", [](const auto& path) { write_with_mode(path, "{}", 0644); }, std::string(kNotPrivate)},
        {"executable", [](const auto& path) { write_with_mode(path, "{}", 0700); }, std::string(kNotPrivate)},
        {"second link",
         [&](const auto& path) {
             // The file is private in itself; the second name raises its link count to 2, and that
             // alone must get it refused.
             write_with_mode(path, "{}");
             std::filesystem::create_hard_link(path, dir / "other-name");
         },
         std::string(kNotPrivate)},
        {"symbolic link to a private file",
         [&](const auto& path) {
             // The target would pass on its own, so a refusal shows that the link itself is judged
             // and not what it points to.
             write_with_mode(dir / "target", "{}");
             std::filesystem::create_symlink(dir / "target", path);
         },
         std::string(kNotPrivate)},
        {"directory",
         [](const auto& path) {
             // The directory is given mode 0600 as well, so that its type and not its permissions
             // is what fails.
             std::filesystem::create_directory(path);
             ::chmod(path.c_str(), 0600);
         },
         std::string(kNotPrivate)},
        {"fifo", [](const auto& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, std::string(kNotPrivate)},
        {"missing", [](const auto&) {}, "open handover record: No such file or directory"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        // The cases share one directory and one record path, so leftovers must go first: mkfifo,
        // for instance, fails if the path exists. remove_all deletes a symbolic link itself, not
        // its target.
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) std::filesystem::remove_all(entry);
        item.make(record_path);
        const auto checked = node::open_handover_record(record_path);
        if (item.error.empty()) {
            EXPECT_TRUE(checked.has_value()) << checked.error().display();
        } else {
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(checked.error().display(), item.error);
        }
    }
}

TEST_F(HandoverFiles, OwnerMustBeRootOrTheEffectiveUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
    write_with_mode(record_path, "{}");
    // The mode stays 0600 and the link count 1, so ownership is the only rule broken. As the test
    // runs as root here, both permitted owners are uid 0.
    ASSERT_EQ(::chown(record_path.c_str(), 65534, 65534), 0);
    const auto checked = node::open_handover_record(record_path);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().display(), kNotPrivate);
}

TEST_F(HandoverFiles, WriteIsWholePrivateAndCreatesTheDirectory) {
    // Neither "run" nor "tamber" exists yet, so the write has to create more than one directory
    // level.
    const std::filesystem::path nested = dir / "run" / "tamber" / "worker-handover.json";
    const auto record = node::HandoverRecord::deserialize(kFullRecord);
    ASSERT_TRUE(record.has_value());
    ASSERT_TRUE(node::write_handover_record(nested, *record).has_value());
    EXPECT_EQ(read_text(nested), kFullRecord);
    // Runs the written file through the same check that readers' files must pass, instead of
    // repeating the mode and link rules here.
    EXPECT_TRUE(node::open_handover_record(nested).has_value());
    // Only the record is left in the directory: no temporary file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(nested.parent_path()), {}), 1);

    // An existing record with loose permissions is replaced by a private one.
    write_with_mode(record_path, "old", 0644);
    ASSERT_TRUE(node::write_handover_record(record_path, *record).has_value());
    EXPECT_TRUE(node::open_handover_record(record_path).has_value());

    // std::filesystem gives "/" as the parent of "/", not an empty path, so testing for an empty
    // parent alone would not catch this case.
    const auto rootless = node::write_handover_record("/", *record);
    ASSERT_FALSE(rootless.has_value());
    EXPECT_EQ(rootless.error().display(), "handover record has no parent");

    // A regular file stands where the parent directory should be, so creating that directory
    // fails. Only the prefix is compared, as the rest is the system's own wording.
    write_with_mode(dir / "file", "x");
    const auto blocked = node::write_handover_record(dir / "file" / "worker-handover.json", *record);
    ASSERT_FALSE(blocked.has_value());
    EXPECT_TRUE(blocked.error().display().starts_with("create handover directory: ")) << blocked.error().display();
}

TEST_F(HandoverFiles, ReadErrors) {
    // The same missing file is reported with "open" by open_handover_record and with "read" here:
    // the prefix tells which operation failed.
    const auto missing = node::read_handover_record(record_path);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, node::HandoverError::Kind::RecordIo);
    EXPECT_EQ(missing.error().display(), "read handover record: No such file or directory");

    write_with_mode(record_path, "{\n  \"generation\": 5\n}");
    const auto garbled = node::read_handover_record(record_path);
    ASSERT_FALSE(garbled.has_value());
    EXPECT_EQ(garbled.error().kind, node::HandoverError::Kind::RecordEncoding);
    EXPECT_EQ(garbled.error().display(),
              "parse handover record: invalid type: integer `5`, expected a string at line 2 column 17");

    // A link is not followed, and a huge file is not taken in whole.
    std::filesystem::remove(record_path);
    // The target holds a valid, private record, so following the link would make the read succeed.
    write_with_mode(dir / "elsewhere", kFullRecord);
    std::filesystem::create_symlink(dir / "elsewhere", record_path);
    EXPECT_EQ(node::read_handover_record(record_path).error().kind, node::HandoverError::Kind::RecordIo);
    std::filesystem::remove(record_path);
    // 1 << 20 is 1048576 bytes of blanks. Had the file been read and parsed, the failure would be
    // a parse error; "File too large" shows that its size stopped it first.
    write_with_mode(record_path, std::string(1 << 20, ' '));
    EXPECT_EQ(node::read_handover_record(record_path).error().display(), "read handover record: File too large");
}

TEST_F(HandoverFiles, ReadOnThePoolForBlockingJobs) {
    boost::asio::thread_pool blocking(1);
    boost::asio::io_context io;
    const auto read = [&](std::filesystem::path path) {
        // co_spawn only schedules the coroutine; it makes progress once io.run() is called, and
        // the future then carries its result back to this thread.
        auto future = boost::asio::co_spawn(io, node::read_handover_record_async(blocking, std::move(path)),
                                            boost::asio::use_future);
        // An io_context that has run out of work is stopped, and a further run() would return at
        // once, leaving future.get() waiting forever. The restart lets the helper be called
        // repeatedly.
        io.restart();
        io.run();
        return future.get();
    };
    write_with_mode(record_path, kFullRecord);
    const auto record = read(record_path);
    ASSERT_TRUE(record.has_value()) << record.error().display();
    EXPECT_EQ(record->serialize(), kFullRecord);

    // Valid JSON of the wrong shape, so the error comes from decoding the record and not from
    // reading the file.
    write_with_mode(record_path, "[]");
    EXPECT_EQ(read(record_path).error().kind, node::HandoverError::Kind::RecordEncoding);
    EXPECT_EQ(read(dir / "absent").error().display(), "read handover record: No such file or directory");
    blocking.join();
}

TEST_F(HandoverFiles, StateLockFileMustBePrivate) {
    const std::filesystem::path lock_path = dir / "worker-handover.state.lock";
    {
        // Created on first use, private.
        auto lock = node::HandoverStateLock::acquire(dir.path());
        // The surrounding block ends this lock's lifetime before the next acquire on the same
        // directory. The file itself stays behind, as the chmod after the block needs it.
        ASSERT_TRUE(lock.has_value()) << lock.error().display();
        struct stat status {};
        ASSERT_EQ(::stat(lock_path.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600u);
    }
    // An existing lock file with loose permissions is refused and not tightened, unlike a loose
    // record, which a write replaces.
    ASSERT_EQ(::chmod(lock_path.c_str(), 0644), 0);
    const auto loose = node::HandoverStateLock::acquire(dir.path());
    ASSERT_FALSE(loose.has_value());
    EXPECT_EQ(loose.error().display(), kNotPrivate);

    // Restores the mode first, so that the second link is the only thing left to object to.
    ASSERT_EQ(::chmod(lock_path.c_str(), 0600), 0);
    std::filesystem::create_hard_link(lock_path, dir / "second");
    EXPECT_EQ(node::HandoverStateLock::acquire(dir.path()).error().display(), kNotPrivate);

    std::filesystem::remove(dir / "second");
    std::filesystem::remove(lock_path);
    // The link's target is private, yet the open itself fails on the link, which is why the text
    // is the system's error and not the privacy message.
    write_with_mode(dir / "target", "");
    std::filesystem::create_symlink(dir / "target", lock_path);
    EXPECT_EQ(node::HandoverStateLock::acquire(dir.path()).error().display(),
              "open handover state lock: Too many levels of symbolic links");

    // Taking the lock does not create its directory, whereas write_handover_record does create the
    // one it needs.
    EXPECT_EQ(node::HandoverStateLock::acquire(dir / "absent").error().display(),
              "open handover state lock: No such file or directory");
    // Takes the path of the record, not of a folder. The operation given would report success, so
    // the error can only come from with_handover_state_lock itself.
    const auto operation_ran = node::with_handover_state_lock("/", [] { return std::expected<void, node::HandoverError>{}; });
    EXPECT_EQ(operation_ran.error().display(), "handover record has no parent");
}

// The hand-over files choose who takes the node over: in a runtime folder
// another user can change (theirs, or reached through a link to theirs) the
// record is neither read nor written, nor the state lock made.
TEST_F(HandoverFiles, NeverTakenFromNorWrittenIntoAnotherUsersFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing a folder's owner needs root";
    const std::filesystem::path theirs = dir / "theirs";
    std::filesystem::create_directories(theirs);
    // The record is valid, private and still owned by root. Only the folder around it changes
    // hands, so the refusals below must come from looking at the folder.
    write_with_mode(theirs / "worker-handover.json", kFullRecord);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    // The link sits in our own directory and belongs to us, so the owner has to be checked on the
    // folder it leads to.
    std::filesystem::create_symlink(theirs, dir / "link");
    const auto record = node::HandoverRecord::deserialize(kFullRecord);
    ASSERT_TRUE(record.has_value());
    for (const std::filesystem::path& folder : {theirs, dir / "link"}) {
        SCOPED_TRACE(folder.string());
        const auto read = node::read_handover_record(folder / "worker-handover.json");
        ASSERT_FALSE(read.has_value());
        // The kind is Storage, not RecordIo: the place was refused, as opposed to a read that
        // failed.
        EXPECT_EQ(read.error().kind, node::HandoverError::Kind::Storage);
        EXPECT_NE(read.error().display().find("is owned by uid 65534"), std::string::npos) << read.error().display();

        const auto lock = node::HandoverStateLock::acquire(folder);
        ASSERT_FALSE(lock.has_value());
        EXPECT_NE(lock.error().display().find("is owned by uid 65534"), std::string::npos) << lock.error().display();

        // "below" does not exist, so its owner cannot be asked; the check has to reach the
        // existing folder above it before anything is created.
        const auto written = node::write_handover_record(folder / "below" / "worker-handover.json", *record);
        ASSERT_FALSE(written.has_value());
        EXPECT_NE(written.error().display().find("is owned by uid 65534"), std::string::npos)
            << written.error().display();
        // Counts in the real folder for both routes: the one entry is the record placed there at
        // the start, so neither a lock file, a temporary file nor "below" was left.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(theirs), {}), 1);
    }
}

// ---------------------------------------------------------------------------
// Errors

TEST(HandoverErrorText, TimeoutAndDurations) {
    // The arguments are what was awaited, how long, the generation, the last state seen and the
    // advice, which follows the semicolon unchanged.
    const node::HandoverError timeout = node::HandoverError::timed_out(
        "controller authorization to drain the old gateway", 300s, "0123456789abcdef0123456789abcdef",
        node::HandoverState::ReplacementReady,
        "keep both gateways active, inspect proxy quorum, then retry or abort from the controller");
    EXPECT_EQ(timeout.display(),
              "timed out after 300s waiting for controller authorization to drain the old gateway in handover "
              "generation 0123456789abcdef0123456789abcdef (last state: replacement_ready); keep both gateways "
              "active, inspect proxy quorum, then retry or abort from the controller");

    // The largest unit that gives at least 1 is used, with trailing zeros dropped: 1500us is
    // 1.5ms, while 1s + 1ns needs all nine decimals. Seconds are not turned into minutes, and a
    // negative duration shows as 0ns.
    const std::vector<std::pair<std::chrono::nanoseconds, std::string>> durations = {
        {300s, "300s"}, {1500ms, "1.5s"},   {250ms, "250ms"},   {1s + 1ns, "1.000000001s"},
        {12us, "12µs"}, {1500us, "1.5ms"},  {5ns, "5ns"},       {0ns, "0ns"},
        {1001ns, "1.001µs"}, {-3s, "0ns"},
    };
    for (const auto& [duration, text] : durations) EXPECT_EQ(node::compact_duration(duration), text);
}

TEST(HandoverErrorText, CommandErrors) {
    const std::error_code missing = std::make_error_code(std::errc::no_such_file_or_directory);
    // The flag says whether the command error must carry a failure category. Those about the
    // storage or the record's reading and encoding do; state, abort, timeout and systemd errors
    // carry none.
    const std::vector<std::pair<node::HandoverError, bool>> cases = {
        {node::HandoverError::state("this worker is not a handover replacement"), false},
        {node::HandoverError::operator_aborted(), false},
        {node::HandoverError::timed_out("x", 1s, "g", node::HandoverState::Draining, "y"), false},
        {node::HandoverError::systemd("no systemd"), false},
        {node::HandoverError::systemd_io("connect systemd notify socket", missing), false},
        {node::HandoverError::storage(std::string(kNotPrivate)), true},
        {node::HandoverError::record_io("read handover record", missing), true},
        {node::HandoverError::record_encoding("parse handover record", "EOF while parsing"), true},
    };
    for (const auto& [error, classified] : cases) {
        SCOPED_TRACE(error.display());
        const router::CommandError command = selfupdate::handover_error_to_command_error(error);
        // The conversion may add a category but must pass the message on word for word.
        EXPECT_EQ(command.display(), error.display());
        EXPECT_EQ(command.category(), classified ? std::optional<router::FailureCategory>(10) : std::nullopt);
    }
}

TEST(HandoverSecrets, RandomHex) {
    // The argument counts bytes, and each byte becomes two digits: 16 gives 32 characters and 32
    // gives 64.
    const auto generation = node::random_hex(16);
    const auto token = node::random_hex(32);
    ASSERT_TRUE(generation.has_value() && token.has_value());
    EXPECT_EQ(generation->size(), 32u);
    EXPECT_EQ(token->size(), 64u);
    EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos);
    // Two independent draws of 16 bytes agree with a chance of 1 in 2^128, so equal values would
    // mean that the output is not random.
    EXPECT_NE(*generation, node::random_hex(16).value());
}

TEST(HandoverPolling, PollDeadline) {
    // Taken before the calls, so any clock reading inside them is no earlier. The lower bounds
    // therefore hold however slowly the test runs; upper bounds would not.
    const auto before = std::chrono::steady_clock::now();
    const auto far = before + 1h;
    // A step below a millisecond still waits one, so a loop never spins.
    EXPECT_GE(node::poll_deadline(0ms, far) - before, 1ms);
    EXPECT_GE(node::poll_deadline(250ms, far) - before, 250ms);
    // Never beyond the deadline.
    const auto near = before + 10ms;
    // The one-hour step is cut to the deadline itself, so equality holds even if the 10ms have
    // already passed.
    EXPECT_EQ(node::poll_deadline(1h, near), near);
    // A deadline already past is returned as it is: it takes precedence over the one-millisecond
    // minimum, so the wait ends at once.
    EXPECT_EQ(node::poll_deadline(1h, before - 1s), before - 1s);
    EXPECT_GE(node::deadline_after(300s) - before, 300s);
}

}  // namespace
}  // namespace tamber_worker
