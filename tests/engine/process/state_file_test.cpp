/*
 * Checks the record a worker writes about its running engine groups, and how the next worker uses
 * it to stop groups left behind. persist_process_state_now writes the registry entries that belong
 * to one path; reap_orphaned_process_workloads reads such a file, signals the groups it names and
 * rewrites it. The registry and the group signal sender are shared by the whole test process, so
 * FakeEntries and SignalRecorder undo their changes when they go out of scope. Reaping tests use
 * real groups from OwnGroup, and these must exist before the record is written, because a group
 * younger than the file does not count as the recorded one.
 */
#include <csignal>
#include <functional>
#include <mutex>
#include <set>

#include <sys/wait.h>

#include "engine/gpu_claims.hpp"
#include "process_fixture.hpp"

namespace tamber_worker::engine::process::test {
namespace {

using namespace std::chrono_literals;

// Registry entries made up by a test, removed again when it ends.
class FakeEntries {
public:
    void add(const std::string& id, ProcessWorkload workload) {
        ids_.push_back(id);
        auto registry = process_workloads().lock();
        registry.insert(id, std::move(workload));
    }
    // The registry outlives the test, so an entry left behind would still be there for the tests
    // that follow.
    ~FakeEntries() {
        auto registry = process_workloads().lock();
        for (const auto& id : ids_) (void)registry.take(id);
    }

private:
    std::vector<std::string> ids_;
};

// An empty pgid makes a stopped workload. The default GPU text is untidy on purpose: "0, 2,x" has
// a blank and a non-number, and the record must show it as [0,2].
ProcessWorkload fake_workload(const std::filesystem::path& state_path, std::optional<std::int32_t> pgid,
                              std::string gpus = "0, 2,x") {
    ProcessWorkload workload;
    workload.spawn.program = "engine";
    workload.spawn.cuda_visible_devices = std::move(gpus);
    workload.engine = "vllm";
    workload.engine_image = "vllm/vllm-openai:v0.8.5";
    workload.state_path = state_path;
    workload.process_group = pgid;
    workload.port = 8000;
    return workload;
}

TEST(StateFile, WritesTheRunningEntriesOfItsPathWithExactKeys) {
    testing::TempDir dir;
    // Neither "nested" nor "run" exists yet, so writing the record has to create both.
    const auto state_path = process_state_path(dir.path() / "nested" / "run");
    FakeEntries entries;
    entries.add("process-900001", fake_workload(state_path, 900001));
    // Stopped (kept for a restart) and another file's entry: both left out.
    entries.add("process-900002", fake_workload(state_path, std::nullopt));
    entries.add("process-900003", fake_workload(dir.path() / "other.json", 900003));

    ASSERT_TRUE(persist_process_state_now(state_path));
    // The whole text is compared, which fixes key names, key order and the lack of spaces. Doubled
    // braces are fmt's escape for single ones.
    EXPECT_EQ(read_file(state_path),
              fmt::format(R"({{"supervisor_pid":{},"supervisor_instance_token":"{}","workloads":[)"
                          R"({{"workload_id":"process-900001","pgid":900001,"host":"127.0.0.1","port":8000,)"
                          R"("engine":"vllm","engine_image":"vllm/vllm-openai:v0.8.5","gpu_ids":[0,2]}}]}})",
                          ::getpid(), process_instance_token()));
    // The temporary file sits in the same folder as the record, as a rename replaces a file
    // atomically only within one filesystem. The pid in its name keeps two workers from writing to
    // the same one.
    EXPECT_EQ(process_state_temp_path(state_path),
              state_path.parent_path() / fmt::format("process-workloads.tmp-{}", ::getpid()));
    EXPECT_FALSE(std::filesystem::exists(process_state_temp_path(state_path)));
    EXPECT_TRUE(process_instance_token().starts_with(std::to_string(::getpid()) + ":"));
}

TEST(StateFile, FailuresKeepThePreviousFile) {
    testing::TempDir dir;
    { std::ofstream(dir / "file") << "x"; }
    // A regular file is where the runtime folder should be, so the write already fails at creating
    // the directory.
    const auto blocked = persist_process_state_now(process_state_path(dir / "file"));
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().kind(), ProcessRuntimeError::Kind::StateFile);
    EXPECT_TRUE(blocked.error().display().starts_with("create process state directory: ")) << blocked.error().display();
    EXPECT_EQ(blocked.error().category(), 10);

    // The state path is a folder: the rename fails and the folder stays.
    const auto state_path = process_state_path(dir.path());
    std::filesystem::create_directory(state_path);
    const auto commit = persist_process_state_now(state_path);
    ASSERT_FALSE(commit);
    EXPECT_TRUE(commit.error().display().starts_with("commit process state: ")) << commit.error().display();
    EXPECT_TRUE(std::filesystem::is_directory(state_path));
}

TEST(StateFile, RecordReadsWithDefaultsAndRefusesRepeatedKeys) {
    // Leaves out the token and gpu_ids, which have defaults, and adds two unknown keys, which are
    // ignored. The pgid of -3 is read as it stands: judging group ids is left to the reaping.
    const auto read = json::read_text<PersistedProcessState>(
        R"({"supervisor_pid":7,"workloads":[{"workload_id":"process-1","pgid":-3,"host":"h","port":1,)"
        R"("engine":"","engine_image":"","extra":true}],"more":1})");
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_FALSE(read->supervisor_instance_token);
    EXPECT_TRUE(read->workloads.at(0).gpu_ids.empty());
    // An absent token is left out when written back, not written as null.
    EXPECT_EQ(json::dump(json::write(*read)).find("supervisor_instance_token"), std::string::npos);

    // A repeated key makes the record ambiguous, so it is refused rather than settled by taking
    // one of the values. The next line shows that "workloads" has no default.
    EXPECT_FALSE(json::read_text<PersistedProcessState>(R"({"supervisor_pid":7,"supervisor_pid":8,"workloads":[]})"));
    EXPECT_FALSE(json::read_text<PersistedProcessState>(R"({"supervisor_pid":7})"));
}

// A process group of the test's own: `sleep` leading a new group.
class OwnGroup {
public:
    OwnGroup() {
        // Parent and child both call setpgid, so the group exists whichever of them runs first.
        // Without the parent's call a test could signal the group before the child had made it.
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::setpgid(pid_, pid_);
    }
    ~OwnGroup() {
        // Once the leader has been waited for, its id may be given to another process, so it must
        // not be signalled again.
        if (!reaped_) {
            ::kill(-pid_, SIGKILL);
            (void)wait();
        }
    }
    [[nodiscard]] pid_t pgid() const { return pid_; }
    // How it ended: the signal, or 0 for a normal exit.
    int wait() {
        // Blocks until the sleep ends: a test that expects a signal hangs for up to 600 seconds if
        // none was sent. A second call finds no child, leaves status at 0 and so reads as a normal
        // exit.
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
        return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
    // A killed leader stays a zombie, which still has a process state, until it is waited for;
    // hence the second condition.
    [[nodiscard]] bool running() const { return process_state(pid_) && !process_ended(pid_); }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// Records every group signal; only the groups a test started are really signalled.
struct SignalRecorder {
    // The sender is a static function without an object, so its data is static as well and shared
    // by all recorders: only one may be alive at a time. The mutex is there because signals may be
    // sent from a runtime thread while the test reads the list.
    static inline std::mutex mutex;
    static inline std::set<pid_t> allowed;
    static inline std::vector<std::pair<pid_t, int>> sent;

    static bool send(pid_t pgid, int signal) {
        const std::lock_guard lock(mutex);
        // Recorded before the check, so an attempt on a group that is not allowed is still seen by
        // the test, although nothing is sent.
        sent.emplace_back(pgid, signal);
        if (!allowed.contains(pgid)) return false;
        return ::kill(-pgid, signal) == 0;
    }

    explicit SignalRecorder(std::set<pid_t> groups) {
        {
            // Groups and list are reset before the sender is installed, so no signal is judged by
            // an earlier test's groups.
            const std::lock_guard lock(mutex);
            allowed = std::move(groups);
            sent.clear();
        }
        previous_ = set_group_signal_sender(&SignalRecorder::send);
    }
    ~SignalRecorder() { set_group_signal_sender(previous_); }
    static std::vector<std::pair<pid_t, int>> signals() {
        const std::lock_guard lock(mutex);
        return sent;
    }

private:
    GroupSignalSender previous_;
};

class Reaping : public ProcessRuntimeTest {
protected:
    std::filesystem::path state_path() const { return process_state_path(context->runtime_dir); }

    void write_state(const std::string& text) {
        std::filesystem::create_directories(context->runtime_dir);
        // The stream is a temporary and closes at the end of the statement, so the text is on
        // file, with its modification time set, before reap() looks at it.
        std::ofstream(state_path()) << text;
    }

    std::expected<void, ProcessRuntimeError> reap() {
        return run(reap_orphaned_process_workloads(context->runtime_dir, runtime.blocking()));
    }
};

// A missing record is a normal first start: no error, and the runtime folder is not created just
// to look for it.
TEST_F(Reaping, NoFileDoesNothing) {
    ASSERT_TRUE(reap());
    EXPECT_FALSE(std::filesystem::exists(context->runtime_dir));
}

TEST_F(Reaping, AnEarlierWorkersGroupsAreStoppedAndTheFileIsRewritten) {
    // Two real groups, recorded first and last, with the unusable ids between them: the second is
    // only stopped if a refused entry does not end the loop.
    OwnGroup engine;
    OwnGroup second;
    SignalRecorder recorder({engine.pgid(), second.pgid()});
    // Written after both groups started; groups 0, 1, -4 and the test's own
    // are recorded too and must never be signalled.
    write_state(fmt::format(
        R"({{"supervisor_pid":1,"workloads":[)"
        R"({{"workload_id":"process-a","pgid":{},"host":"127.0.0.1","port":1,"engine":"e","engine_image":"i","gpu_ids":[1,2]}},)"
        R"({{"workload_id":"process-b","pgid":0,"host":"127.0.0.1","port":2,"engine":"e","engine_image":"i","gpu_ids":[5]}},)"
        R"({{"workload_id":"process-c","pgid":1,"host":"127.0.0.1","port":3,"engine":"e","engine_image":"i"}},)"
        R"({{"workload_id":"process-d","pgid":{},"host":"127.0.0.1","port":4,"engine":"e","engine_image":"i"}},)"
        R"({{"workload_id":"process-e","pgid":-4,"host":"127.0.0.1","port":5,"engine":"e","engine_image":"i"}},)"
        R"({{"workload_id":"process-f","pgid":{},"host":"127.0.0.1","port":6,"engine":"e","engine_image":"i"}}]}})",
        engine.pgid(), ::getpgrp(), second.pgid()));

    ASSERT_TRUE(reap());
    // SIGTERM alone ends a sleep, so a result of SIGKILL would mean that the reaping did not give
    // the group time to stop.
    EXPECT_EQ(engine.wait(), SIGTERM);
    EXPECT_EQ(second.wait(), SIGTERM);
    // Attempts on refused groups are in the list too, so even a signal that the recorder held back
    // fails here.
    for (const auto& [pgid, signal] : SignalRecorder::signals()) {
        EXPECT_TRUE(pgid == engine.pgid() || pgid == second.pgid()) << "signalled group " << pgid;
    }

    // Their GPUs count as recently used: a process claim, released.
    const auto claims = process_gpu_claims().claims();
    // process-b was recorded with group 0 and is not signalled, yet GPU 5 gets its claim: claims
    // follow the record, not the signals.
    for (const auto& [id, gpus] : {std::pair{"process-a", std::vector<std::uint32_t>{1, 2}},
                                   std::pair{"process-b", std::vector<std::uint32_t>{5}}}) {
        ASSERT_TRUE(claims.contains(id)) << id;
        EXPECT_EQ(claims.at(id).gpu_indices, gpus);
        EXPECT_TRUE(claims.at(id).process);
        EXPECT_TRUE(claims.at(id).released_at);
    }
    // Without gpu_ids there is no claim at all, not one with an empty list.
    EXPECT_FALSE(claims.contains("process-c"));

    // The new record carries this worker's pid and token and no workloads, so the groups just
    // stopped are not named to a later start.
    EXPECT_EQ(read_file(state_path()),
              fmt::format(R"({{"supervisor_pid":{},"supervisor_instance_token":"{}","workloads":[]}})", ::getpid(),
                          process_instance_token()));
    EXPECT_FALSE(std::filesystem::exists(process_state_temp_path(state_path())));

    // The file is now this worker's own: reaping again leaves it alone.
    ASSERT_TRUE(reap());
}

TEST_F(Reaping, AGroupWithTheSameIdStartedAfterTheFileIsNotTheRecordedOne) {
    write_state(R"({"supervisor_pid":1,"supervisor_instance_token":"1:5","workloads":[]})");
    const auto text_with = [](pid_t pgid) {
        return fmt::format(
            R"({{"supervisor_pid":1,"supervisor_instance_token":"1:5","workloads":[)"
            R"({{"workload_id":"process-x","pgid":{},"host":"127.0.0.1","port":1,"engine":"e","engine_image":"i"}}]}})",
            pgid);
    };
    OwnGroup newcomer;
    // The newcomer is allowed on purpose: a wrong signal would really end it, and running() would
    // show that.
    SignalRecorder recorder({newcomer.pgid()});
    write_state(text_with(newcomer.pgid()));
    // The file says it was written a minute ago, before the group existed:
    // its id was reused since, and the newcomer is left alone.
    std::filesystem::last_write_time(state_path(), std::filesystem::file_time_type::clock::now() - 60s);

    ASSERT_TRUE(reap());
    EXPECT_TRUE(SignalRecorder::signals().empty());
    EXPECT_TRUE(newcomer.running());
}

TEST_F(Reaping, AFileOfThisWorkerIsLeftAlone) {
    OwnGroup engine;
    SignalRecorder recorder({engine.pgid()});
    // The pid says 1 but the token is this worker's own, so it is the token that decides whose
    // record it is. Reaping it would stop the worker's own engines.
    const auto text = fmt::format(
        R"({{"supervisor_pid":1,"supervisor_instance_token":"{}","workloads":[)"
        R"({{"workload_id":"process-x","pgid":{},"host":"127.0.0.1","port":1,"engine":"e","engine_image":"i"}}]}})",
        process_instance_token(), engine.pgid());
    write_state(text);
    ASSERT_TRUE(reap());
    EXPECT_TRUE(SignalRecorder::signals().empty());
    EXPECT_TRUE(engine.running());
    // Left alone also means not rewritten: the text is the same to the byte.
    EXPECT_EQ(read_file(state_path()), text);
}

TEST_F(Reaping, UnreadableFilesAreStateFileErrors) {
    // JSON cut off in the middle is a parse error; the folder in the file's place further down
    // fails earlier, at reading.
    write_state(R"({"supervisor_pid":1,"workloads":[)");
    const auto broken = reap();
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().display().starts_with("parse process state: ")) << broken.error().display();
    EXPECT_EQ(broken.error().category(), 10);

    std::filesystem::remove(state_path());
    std::filesystem::create_directory(state_path());
    const auto folder = reap();
    ASSERT_FALSE(folder);
    EXPECT_TRUE(folder.error().display().starts_with("read process state: ")) << folder.error().display();
}

// The record names process groups the next start signals: one another user
// could write or choose (their runtime folder, their file, a link in the
// record's place, a runtime folder that leads into theirs) is refused, naming
// why, and no group is signalled.
TEST_F(Reaping, ARecordAnotherUserCouldChooseSignalsNothing) {
    // Any id other than root's and the worker's would do. Giving files away needs root or
    // CAP_CHOWN, so the chown assertions fail for an ordinary user.
    constexpr uid_t kOtherUser = 65534;
    const std::filesystem::path run = context->runtime_dir;
    const std::filesystem::path theirs = run_dir.path() / "theirs";
    struct Case {
        std::string name;
        std::function<void(const std::string& record)> arrange;
        std::string said;  // within the error
    };
    // lchown changes a link itself instead of its target. A failed ASSERT in a lambda leaves only
    // the lambda, so the case still runs on after it.
    const auto chown_to_them = [](const std::filesystem::path& path) {
        ASSERT_EQ(::lchown(path.c_str(), kOtherUser, kOtherUser), 0) << path;
    };
    const std::vector<Case> cases{
        {"their runtime folder",
         [&](const std::string& record) {
             write_state(record);
             chown_to_them(run);
         },
         "is owned by uid 65534"},
        {"their record",
         [&](const std::string& record) {
             write_state(record);
             chown_to_them(state_path());
         },
         "is owned by uid 65534, neither root nor the worker's user"},
        {"a link in the record's place",
         [&](const std::string& record) {
             // The link points to a file of the worker's own in the worker's own folder, which
             // leaves the link itself as the only reason to refuse.
             std::filesystem::create_directories(run);
             std::ofstream(run / "elsewhere.json") << record;
             std::filesystem::create_symlink("elsewhere.json", state_path());
         },
         "is a symbolic link, where the worker keeps a file of its own"},
        {"a runtime folder that leads into theirs",
         [&](const std::string& record) {
             // Both the link and the record belong to the worker; only the folder the link leads
             // to does not. The check therefore has to look at where the path ends up.
             std::filesystem::create_directories(theirs);
             std::ofstream(theirs / state_path().filename()) << record;
             chown_to_them(theirs);
             std::filesystem::create_symlink(theirs, run);
         },
         "is owned by uid 65534"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        // remove_all deletes a link without following it, so the folder behind it needs its own
        // call. Each case starts with neither path present.
        std::filesystem::remove_all(run);
        std::filesystem::remove_all(theirs);
        OwnGroup engine;
        // The engine is allowed here, so a signal sent by mistake would end it and be noticed
        // below.
        SignalRecorder recorder({engine.pgid()});
        item.arrange(fmt::format(
            R"({{"supervisor_pid":1,"workloads":[)"
            R"({{"workload_id":"process-x","pgid":{},"host":"127.0.0.1","port":1,"engine":"e","engine_image":"i"}}]}})",
            engine.pgid()));
        const auto reaped = reap();
        ASSERT_FALSE(reaped);
        EXPECT_TRUE(reaped.error().display().starts_with("read process state: ")) << reaped.error().display();
        EXPECT_NE(reaped.error().display().find(item.said), std::string::npos) << reaped.error().display();
        EXPECT_TRUE(SignalRecorder::signals().empty());
        EXPECT_TRUE(engine.running());
    }
    std::filesystem::remove_all(run);
    std::filesystem::remove_all(theirs);
}

// Nor is the record ever written into a runtime folder another user can change.
TEST(StateFile, IsNeverWrittenIntoAFolderAnotherUserCanChange) {
    testing::TempDir dir;
    const std::filesystem::path theirs = dir.path() / "theirs";
    std::filesystem::create_directories(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    // Three ways into the same foreign folder: directly, through a subfolder still to be created,
    // and through a link that is made just before its turn.
    for (const std::filesystem::path& run : {theirs, theirs / "below", dir.path() / "link"}) {
        SCOPED_TRACE(run.string());
        if (run.filename() == "link") std::filesystem::create_symlink(theirs, run);
        const auto written = persist_process_state_now(process_state_path(run));
        ASSERT_FALSE(written);
        EXPECT_NE(written.error().display().find("is owned by uid 65534"), std::string::npos)
            << written.error().display();
        // The refusal has to come before any change: neither "below" nor a temporary file may be
        // left in their folder.
        EXPECT_TRUE(std::filesystem::is_empty(theirs));
    }
}

}  // namespace
}  // namespace tamber_worker::engine::process::test
