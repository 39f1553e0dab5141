// Process identity, record liveness and the replacement's transitions of the
// record in a temporary runtime directory.
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "node/handover_record.hpp"
#include "support/config_fixtures.hpp"
#include "support/file_helpers.hpp"

namespace tamber_worker {
namespace {

using testing::read_text;

using testing::ScopedEnv;
using testing::TempDir;

// Aborts on failure because gtest's ASSERT macros cannot be used in a function that returns a
// value.
std::uint64_t own_start_ticks() {
    const auto identity = node::current_process_identity();
    if (!identity) std::abort();
    return identity->start_ticks;
}

// A child process that waits until it is released; its identity is then known
// to belong to a live process.
class WaitingChild {
public:
    // `name`: the command name the child gives itself once its ticks have been read.
    explicit WaitingChild(std::string name = {}) {
        // Two pipes make the handshake: the parent's bytes, and finally its end of file, travel
        // over to_child, and the child's confirmation of the new name over from_child.
        int to_child[2];
        int from_child[2];
        if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) std::abort();
        // A second WaitingChild forked while this one lives inherits this one's write end. Closing
        // it in the parent then gives no end of file here until that second child is gone, so the
        // younger child has to be finished first, as reverse destruction order does.
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(to_child[1]);
            ::close(from_child[0]);
            // The child uses plain system calls and _exit from here on, so it runs no gtest code
            // and no exit handlers of the parent.
            char go = 0;
            // First wait: the parent reads the ticks under the ordinary name.
            if (::read(to_child[0], &go, 1) != 1) ::_exit(1);
            // The kernel keeps at most 15 bytes of a command name; a longer one would be cut
            // without an error.
            if (!name.empty()) ::prctl(PR_SET_NAME, name.c_str());
            (void)::write(from_child[1], "r", 1);
            // Second wait: end of file when the parent lets go.
            while (::read(to_child[0], &go, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(to_child[0]);
        ::close(from_child[1]);
        // The parent keeps one end of each pipe. Had the child kept its copy of the write end, it
        // would never see the end of file that ends it.
        release_ = to_child[1];
        renamed_ = from_child[0];
    }
    // Also covers a test that returns early from a failed ASSERT, so no child is left waiting.
    ~WaitingChild() { finish(); }

    [[nodiscard]] std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

    // Lets the child take its new name and waits until it has.
    void rename() {
        // Call this at most once per child: the child answers the first byte only and swallows
        // later ones in its second wait, so another call would block in the read for good.
        char done = 0;
        (void)::write(release_, "g", 1);
        (void)::read(renamed_, &done, 1);
    }

    // Lets the child end and reaps it.
    void finish() {
        // Makes a second call harmless, such as the destructor's after an explicit finish();
        // otherwise the descriptors would be closed twice.
        if (pid_ <= 0) return;
        ::close(release_);
        ::close(renamed_);
        // The status is ignored: a child that was never renamed sees end of file in its first wait
        // and exits with 1, which is no failure.
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    // Write end towards the child: one byte starts the renaming, closing it ends the child.
    int release_ = -1;
    // Read end on which the child reports that its new name is in place.
    int renamed_ = -1;
};

// A process is identified by its pid together with its start ticks, since the kernel hands out
// pids again. Both parts have to agree, and a zero in either matches nothing.
TEST(ProcessIdentity, OwnProcessMatchesOthersDoNot) {
    const auto identity = node::current_process_identity();
    ASSERT_TRUE(identity.has_value()) << identity.error().display();
    EXPECT_EQ(identity->pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_GT(identity->start_ticks, 0u);
    EXPECT_TRUE(node::process_identity_matches(identity->pid, identity->start_ticks));
    // Stands for a pid that was reused: the number is right, but the process started at another
    // time.
    EXPECT_FALSE(node::process_identity_matches(identity->pid, identity->start_ticks + 1));
    // No ticks recorded: never a match, even for a live pid.
    EXPECT_FALSE(node::process_identity_matches(identity->pid, 0));
    EXPECT_FALSE(node::process_identity_matches(0, identity->start_ticks));

    WaitingChild child;
    // The child is still blocked in its first wait, so it is certain to exist while its ticks are
    // read.
    const std::optional<std::uint64_t> child_ticks = node::read_process_start_ticks(child.pid());
    ASSERT_TRUE(child_ticks.has_value());
    EXPECT_TRUE(node::process_identity_matches(child.pid(), *child_ticks));
    child.finish();
    // Gone (or, should the pid come back so soon, another process with other ticks).
    EXPECT_FALSE(node::process_identity_matches(child.pid(), *child_ticks));
}

TEST(ProcessIdentity, CommandNameWithParenthesesAndBlanks) {
    // The name is built from the characters that delimit the stat line. A parser that stops at the
    // first closing parenthesis, or counts blanks from the start, would pick the wrong field.
    WaitingChild child(") 1 2 (x) ");
    const std::optional<std::uint64_t> before = node::read_process_start_ticks(child.pid());
    ASSERT_TRUE(before.has_value());
    child.rename();
    const std::string stat = read_text(fmt::format("/proc/{}/stat", child.pid()));
    // The kernel puts the name in parentheses unescaped, so ") 1 2 (x) " shows up as "() 1 2 (x)
    // )". This confirms that the awkward name really is in the file before the parser is judged on
    // it.
    ASSERT_NE(stat.find("() 1 2 (x) )"), std::string::npos) << stat;
    // Renaming does not change the start time, so the value read under the ordinary name is the
    // expected one.
    EXPECT_EQ(node::read_process_start_ticks(child.pid()), before);
}

TEST(ProcessIdentity, ParsingStatText) {
    // Twenty fields after the command name; the 20th is the start time.
    const std::string tail = "S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 777 19 20\n";
    // The fields are counted from the last ") ", which is why "(a) b) c)" still yields 777.
    // Counting S as the first field, 1 to 18 are the second to nineteenth and 777 the twentieth.
    // Too few fields, a letter within the digits, a minus sign and a number above the 64-bit
    // maximum each give nothing rather than a partial value.
    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
        {"42 (worker) " + tail, 777},
        {"42 (a) b) c) " + tail, 777},
        {"42 (x)\t" + tail, std::nullopt},  // the separator is ") " exactly
        {"42 (worker) S 1 2 3", std::nullopt},
        {"42 (worker) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 7x7 19\n", std::nullopt},
        {"42 (worker) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 -7 19\n", std::nullopt},
        {"42 (worker) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 99999999999999999999999 19\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(node::parse_process_start_ticks(text), expected);
    }
}

TEST(HandoverLiveness, ByStateDeadlineAndProcesses) {
    const std::uint32_t own_pid = static_cast<std::uint32_t>(::getpid());
    const std::uint64_t ticks = own_start_ticks();
    // A fixed clock passed to is_live, so the expiry cases do not depend on when the test runs.
    const std::int64_t now = 1'700'000'000'000;
    // One record to be judged: its state, its deadline, and whether the processes it names still
    // exist.
    struct Case {
        std::string name;
        node::HandoverState state;
        std::int64_t expires_at_ms;
        bool old_alive;
        std::optional<bool> replacement_alive;  // nothing: no replacement identity recorded
        bool live;
    };
    using enum node::HandoverState;
    // The deadline matters in the prepared state and is inclusive: expiry equal to now is live,
    // one millisecond earlier is not. A claimed record past its deadline is live as long as one of
    // its two processes is. Complete and aborted are over even with both processes alive, whereas
    // abort_finalized with the old process alive still counts as live.
    const std::vector<Case> cases = {
        {"prepared in time, old alive", Prepared, now, true, std::nullopt, true},
        {"prepared and expired, old alive", Prepared, now - 1, true, std::nullopt, false},
        {"claimed past the claim window, old alive", Claimed, now - 1, true, true, true},
        {"old alive, replacement dead", Draining, 0, true, false, true},
        {"old dead, replacement alive", Committing, 0, false, true, true},
        {"both dead", Draining, 0, false, false, false},
        {"old dead, no replacement", Claimed, now, false, std::nullopt, false},
        {"complete", Complete, now, true, true, false},
        {"aborted", Aborted, now, true, true, false},
        {"abort finalized, old alive", AbortFinalized, 0, true, std::nullopt, true},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        node::HandoverRecord record;
        record.state = item.state;
        record.expires_at_ms = item.expires_at_ms;
        record.old_pid = own_pid;
        // Both sides use this process's own pid, and a dead one is imitated by ticks that do not
        // match. That avoids starting and killing processes for each case.
        record.old_start_ticks = item.old_alive ? ticks : ticks + 1;
        // Without a replacement the two fields keep their defaults, as in a record nobody has
        // claimed.
        if (item.replacement_alive) {
            record.replacement_pid = own_pid;
            record.replacement_start_ticks = *item.replacement_alive ? ticks : ticks + 2;
        }
        EXPECT_EQ(record.is_live(now), item.live);
    }
}

// ---------------------------------------------------------------------------
// The replacement's transitions

class ReplacementTransitions : public ::testing::Test {
protected:
    // Puts this process in the place of a replacement: the environment the old worker would hand
    // over, a prepared record that agrees with it, and a claim file. The tests start from this
    // state and then change the record or the environment.
    void SetUp() override {
        env.set("TMBR_RUNTIME_DIR", dir.path().string());
        env.set("TMBR_HANDOVER_GENERATION", kGeneration);
        env.set("TMBR_HANDOVER_TOKEN", kToken);
        env.set("TMBR_HANDOVER_GATEWAY_PORT", "8302");
        env.set("TMBR_HANDOVER_OLD_PID", "4242");
        write_record(node::HandoverState::Prepared);
        std::ofstream(dir / "worker-handover.claim") << ::getpid() << "\n";
    }

    // Writes a whole new record in the given state without going through a transition, so a test
    // can start anywhere in the sequence. Fields not set here, such as the replacement's pid and
    // ticks, fall back to their defaults.
    void write_record(node::HandoverState state, std::string token = kToken) {
        node::HandoverRecord record;
        record.generation = kGeneration;
        record.token = std::move(token);
        record.expected_artifact_sha256 = "ab12";
        record.old_pid = 4242;
        record.old_start_ticks = 99;
        record.gateway_port = 8302;
        record.old_gateway_port = 8300;
        record.created_at_ms = 1'700'000'000'000;
        // The claim window runs from the creation time, here a fixed moment in the past.
        record.expires_at_ms = record.created_at_ms + node::kHandoverClaimWindowMs;
        record.state = state;
        ASSERT_TRUE(node::write_handover_record(record_path, record).has_value());
    }

    node::HandoverRecord current() {
        auto record = node::read_handover_record(record_path);
        // Reports the failure but returns a default record, because a function with a result
        // cannot use ASSERT; the caller's comparisons then run on that default.
        if (!record) ADD_FAILURE() << record.error().display();
        return record.value_or(node::HandoverRecord{});
    }

    // Runs a transition that must fail with `error` and leave the file as it was.
    void expect_refused(node::HandoverState target, std::string_view error) {
        // The raw text is compared rather than parsed fields, so a change to any part of the file
        // is noticed, and a file that does not parse can be checked as well.
        const std::string before = read_text(record_path);
        const auto advanced = node::advance_replacement_handover(target);
        ASSERT_FALSE(advanced.has_value());
        EXPECT_EQ(advanced.error().display(), error);
        EXPECT_EQ(read_text(record_path), before);
    }

    // Generation and token appear both in the environment and in the record. A transition is
    // accepted only when both pairs agree.
    static constexpr const char* kGeneration = "0123456789abcdef0123456789abcdef";
    static constexpr const char* kToken = "feedfacefeedfacefeedfacefeedfacefeedfacefeedfacefeedfacefeedface";

    ScopedEnv env;
    TempDir dir;
    // Initialised from dir, so it has to be declared after it.
    std::filesystem::path record_path = dir / "worker-handover.json";
};

TEST_F(ReplacementTransitions, ANormalHandoverStampsTheReplacementAndEndsSealed) {
    const std::uint32_t own_pid = static_cast<std::uint32_t>(::getpid());
    // The order is the protocol's: each target is accepted because the previous one has just been
    // written.
    for (const node::HandoverState target :
         {node::HandoverState::Claimed, node::HandoverState::ReplacementReady, node::HandoverState::DrainAuthorized}) {
        SCOPED_TRACE(as_str(target));
        const auto advanced = node::advance_replacement_handover(target);
        ASSERT_TRUE(advanced.has_value()) << advanced.error().display();
        const node::HandoverRecord record = current();
        EXPECT_EQ(record.state, target);
        EXPECT_EQ(record.replacement_pid, own_pid);
        // The ticks are stamped along with the pid, which lets a later liveness check tell this
        // process from another one given the same pid.
        EXPECT_EQ(record.replacement_start_ticks, own_start_ticks());
        EXPECT_EQ(record.token, kToken);
        EXPECT_TRUE(std::filesystem::exists(dir / "worker-handover.claim"));
    }
    EXPECT_EQ(node::replacement_handover_generation(), kGeneration);

    // The old generation drains and commits; then the replacement completes.
    node::HandoverRecord committing = current();
    committing.state = node::HandoverState::Committing;
    ASSERT_TRUE(node::write_handover_record(record_path, committing).has_value());
    ASSERT_TRUE(node::advance_replacement_handover(node::HandoverState::Complete).has_value());
    const node::HandoverRecord complete = current();
    EXPECT_EQ(complete.state, node::HandoverState::Complete);
    // Completion seals the record: the token is emptied and the expiry zeroed, the claim file
    // goes, while the generation stays readable.
    EXPECT_EQ(complete.token, "");
    EXPECT_EQ(complete.expires_at_ms, 0);
    EXPECT_EQ(complete.generation, kGeneration);
    EXPECT_FALSE(std::filesystem::exists(dir / "worker-handover.claim"));
    // The sealed record remains in place and still passes the checks made on opening it.
    EXPECT_TRUE(node::open_handover_record(record_path).has_value());

    // Sealed: the emptied token no longer matches anyone.
    expect_refused(node::HandoverState::Complete, "handover record no longer belongs to this replacement");
}

TEST_F(ReplacementTransitions, Refusals) {
    // Prepared may not jump over claimed and replacement_ready.
    expect_refused(node::HandoverState::DrainAuthorized, "handover state prepared cannot transition to drain_authorized");

    write_record(node::HandoverState::Claimed, "another-token");
    expect_refused(node::HandoverState::ReplacementReady, "handover record no longer belongs to this replacement");

    // The token is right again, so the refusal comes from the generation alone.
    write_record(node::HandoverState::Claimed);
    env.set("TMBR_HANDOVER_GENERATION", "fedcba9876543210fedcba9876543210");
    expect_refused(node::HandoverState::ReplacementReady, "handover record no longer belongs to this replacement");

    // The generation is still the foreign one, yet the answer differs: without a token the process
    // is no replacement at all, and that is decided before ownership of the record.
    env.unset("TMBR_HANDOVER_TOKEN");
    expect_refused(node::HandoverState::ReplacementReady, "this worker is not a handover replacement");
    EXPECT_EQ(node::replacement_handover_generation(), std::nullopt);
}

TEST_F(ReplacementTransitions, RecordAndLockProblemsWriteNothing) {
    // After a first transition the lock file exists, which the chmod below relies on.
    ASSERT_TRUE(node::advance_replacement_handover(node::HandoverState::Claimed).has_value());
    const std::filesystem::path lock_path = dir / "worker-handover.state.lock";
    // Read permission for the group is already enough for the lock file to be refused as not
    // private.
    ASSERT_EQ(::chmod(lock_path.c_str(), 0640), 0);
    expect_refused(node::HandoverState::ReplacementReady,
                   "handover record must be a private, singly-linked regular file owned by root or the effective user");
    // Restored so that the next refusals come from the record and not from the lock.
    ASSERT_EQ(::chmod(lock_path.c_str(), 0600), 0);

    // Truncating keeps the mode of the existing file, so the content is what gets refused. The
    // text ends after 14 characters, just where a value has to begin.
    std::ofstream(record_path, std::ios::trunc) << R"({"generation":)";
    expect_refused(node::HandoverState::ReplacementReady,
                   "parse handover record: syntax error while parsing value - unexpected end of input; expected "
                   "'[', '{', or a literal at line 1 column 14");

    std::filesystem::remove(record_path);
    const auto missing = node::advance_replacement_handover(node::HandoverState::ReplacementReady);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().display(), "read handover record: No such file or directory");
    // A failed transition must not create the record it could not read.
    EXPECT_FALSE(std::filesystem::exists(record_path));
}

TEST_F(ReplacementTransitions, AbortPathAndTerminalSteps) {
    write_record(node::HandoverState::DrainAuthorized);
    ASSERT_TRUE(node::advance_replacement_handover(node::HandoverState::AbortRequested).has_value());
    // Asking for the abort again is accepted, so a repeated request is no error.
    ASSERT_TRUE(node::advance_replacement_handover(node::HandoverState::AbortRequested).has_value());
    expect_refused(node::HandoverState::Complete, "handover state abort_requested cannot transition to complete");

    // abort_finalized also seals the record, whichever side writes it.
    write_record(node::HandoverState::OldResumed);
    // This call takes the directory and the handover environment as arguments instead of finding
    // them itself.
    ASSERT_TRUE(node::apply_replacement_transition(dir.path(), *node::HandoverEnv::from_env(), node::HandoverState::AbortFinalized)
                    .has_value());
    EXPECT_EQ(current().token, "");
    EXPECT_EQ(current().expires_at_ms, 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "worker-handover.claim"));
}

TEST_F(ReplacementTransitions, CompletedReplacementReportsNoGeneration) {
    node::HandoverSignals& signals = node::handover_signals();
    // These signals belong to the process, so a flag left behind by another test would spoil the
    // result; this check catches it first.
    ASSERT_FALSE(signals.is_set(node::HandoverSignals::Flag::ReplacementCommitted));
    EXPECT_EQ(node::replacement_handover_generation(), kGeneration);
    // The handover variables stay set, so the flag alone makes the generation disappear.
    signals.set(node::HandoverSignals::Flag::ReplacementCommitted, true);
    EXPECT_EQ(node::replacement_handover_generation(), std::nullopt);
    // Cleared again for the tests that follow in the same process.
    signals.set(node::HandoverSignals::Flag::ReplacementCommitted, false);
}

TEST_F(ReplacementTransitions, WaitsForTheStateLock) {
    // Declared outside the block on purpose. The future of std::async waits in its destructor, so
    // inside the block it would be destroyed before the lock is released and wait for a thread
    // that waits for that lock.
    std::future<std::expected<void, node::HandoverError>> advanced;
    {
        auto held = node::HandoverStateLock::acquire(dir.path());
        ASSERT_TRUE(held.has_value());
        // launch::async forces a thread of its own; a deferred call would not start until get(),
        // when the lock is already free.
        advanced = std::async(std::launch::async, [] { return node::advance_replacement_handover(node::HandoverState::Claimed); });
        // While the lock is held, the other side hands the record to another
        // generation; a transition that waited for the lock must see that.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The state still permits claiming, so the changed token is the only reason to refuse. A
        // transition that had read the record before taking the lock would go on with the old
        // token.
        write_record(node::HandoverState::Prepared, "replaced-token");
    }
    const auto result = advanced.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), "handover record no longer belongs to this replacement");
    EXPECT_EQ(current().state, node::HandoverState::Prepared);
}

// ---------------------------------------------------------------------------
// The old generation's side, on the same files

class OldGenerationTransitions : public ReplacementTransitions {
protected:
    // The record of the base fixture names pid 4242 as the old process; here it names this
    // process, which acts as the old generation. The default argument can be overridden to imitate
    // a stranger's record.
    void write_own_record(node::HandoverState state, std::uint32_t old_pid = static_cast<std::uint32_t>(::getpid())) {
        write_record(state);
        node::HandoverRecord record = current();
        record.old_pid = old_pid;
        ASSERT_TRUE(node::write_handover_record(record_path, record).has_value());
    }

    // What the old generation remembers of its handover; generation and token equal those in the
    // record.
    node::OldHandoverOwnership owner{kGeneration, kToken, record_path};
};

TEST_F(OldGenerationTransitions, DrainCountsAndOwnership) {
    write_own_record(node::HandoverState::DrainAuthorized);
    // Draining may follow draining: each report replaces the stream count, here 3 and then 2.
    for (const std::uint64_t count : {3u, 2u}) {
        ASSERT_TRUE(node::advance_old_handover(owner, node::HandoverState::Draining, count).has_value());
        EXPECT_EQ(current().active_streams, count);
    }
    ASSERT_TRUE(node::advance_old_handover(owner, node::HandoverState::Committing, 0).has_value());
    EXPECT_EQ(current().state, node::HandoverState::Committing);
    EXPECT_EQ(current().active_streams, 0u);
    // Committing does not seal the record; the replacement still needs the token to complete it.
    EXPECT_EQ(current().token, kToken);

    const std::string before = read_text(record_path);
    // One stranger has the wrong token, the other the wrong generation; either difference is
    // enough to be turned away.
    for (const node::OldHandoverOwnership& stranger : {node::OldHandoverOwnership{kGeneration, "other", record_path},
                                                 node::OldHandoverOwnership{"other", kToken, record_path}}) {
        const auto advanced = node::advance_old_handover(stranger, node::HandoverState::Complete, 0);
        ASSERT_FALSE(advanced.has_value());
        EXPECT_EQ(advanced.error().display(), "handover record no longer belongs to the old generation");
    }
    EXPECT_EQ(read_text(record_path), before);
}

TEST_F(OldGenerationTransitions, AnAbortRequestStopsEverythingButResuming) {
    write_own_record(node::HandoverState::AbortRequested);
    const std::string before = read_text(record_path);
    // Even a repeated abort request from the old side is answered this way, and no refused call
    // stores its count of 1.
    for (const node::HandoverState target : {node::HandoverState::Draining, node::HandoverState::Committing, node::HandoverState::AbortRequested}) {
        const auto advanced = node::advance_old_handover(owner, target, 1);
        ASSERT_FALSE(advanced.has_value());
        // The kind sets the operator's abort apart from other failures without reading the
        // message.
        EXPECT_EQ(advanced.error().kind, node::HandoverError::Kind::OperatorAborted);
        EXPECT_EQ(read_text(record_path), before);
    }
    // The way out of an abort: the old worker resumes first, then finalizes, which seals the
    // record and removes the claim.
    ASSERT_TRUE(node::advance_old_handover(owner, node::HandoverState::OldResumed, 0).has_value());
    ASSERT_TRUE(node::advance_old_handover(owner, node::HandoverState::AbortFinalized, 0).has_value());
    EXPECT_EQ(current().token, "");
    EXPECT_EQ(current().expires_at_ms, 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "worker-handover.claim"));
}

TEST_F(OldGenerationTransitions, DiscardRemovesOnlyItsOwnRecordAndAlwaysClearsTheFlags) {
    // A separate set of signals, so the flags of the whole process are not touched.
    node::HandoverSignals signals;
    const auto raise = [&] {
        signals.set(node::HandoverSignals::Flag::HandoverActive, true);
        signals.set(node::HandoverSignals::Flag::SessionYielded, true);
    };
    const auto cleared = [&] {
        return !signals.is_set(node::HandoverSignals::Flag::HandoverActive) &&
               !signals.is_set(node::HandoverSignals::Flag::SessionYielded);
    };

    // Another process's handover at the same path stays.
    write_own_record(node::HandoverState::Claimed, 4242);
    raise();
    node::discard_handover_record(owner, signals);
    EXPECT_TRUE(cleared());
    EXPECT_TRUE(std::filesystem::exists(record_path));
    // The claim file stays together with the record it belongs to.
    EXPECT_TRUE(std::filesystem::exists(dir / "worker-handover.claim"));

    write_own_record(node::HandoverState::Claimed);
    raise();
    node::discard_handover_record(owner, signals);
    EXPECT_TRUE(cleared());
    EXPECT_FALSE(std::filesystem::exists(record_path));
    EXPECT_FALSE(std::filesystem::exists(dir / "worker-handover.claim"));

    // Nothing left to remove: the flags are still cleared.
    raise();
    node::discard_handover_record(owner, signals);
    EXPECT_TRUE(cleared());
}

TEST(RuntimeDir, FromTheEnvironmentUnchanged) {
    ScopedEnv env;
    env.unset("TMBR_RUNTIME_DIR");
    EXPECT_EQ(node::runtime_dir(), "/run/tamber");
    env.set("TMBR_RUNTIME_DIR", "");
    // An empty variable is treated like a missing one.
    EXPECT_EQ(node::runtime_dir(), "/run/tamber");
    env.set("TMBR_RUNTIME_DIR", " /tmp/x ");
    // The blanks are kept: the value is used as it stands, without trimming.
    EXPECT_EQ(node::runtime_dir(), " /tmp/x ");
}

}  // namespace
}  // namespace tamber_worker
