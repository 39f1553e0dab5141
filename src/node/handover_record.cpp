/*
 * Keeps the on-disk record by which an old worker generation and its replacement agree on a
 * handover, and moves it from state to state. Both sides advance it by the same cycle: take an
 * exclusive lock in the record's directory, read the record anew, check that generation and token
 * are still theirs, apply the transition in memory and write the result back. The plain read and
 * write functions take no lock, so code that changes the record must hold it around the whole
 * cycle. Processes are recognised by pid together with their start time from /proc, because a pid
 * alone may be reused.
 */
#include "node/handover_record.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "node/trusted_file.hpp"
#include "util/atomic_file.hpp"
#include "util/blocking.hpp"
#include "util/hashing.hpp"
#include "util/system_text.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"

namespace tamber_worker::node {

namespace {

// A record is a few hundred bytes; anything far larger is not one, and reading
// it whole would only cost memory.
constexpr std::size_t kMaxRecordBytes = 64 * 1024;

using Descriptor = util::UniqueFd;

// The directory of the handover files next to `record_path`: nothing for a
// path without a file name ("" or "/"), "" (the working directory) for a bare name.
std::optional<std::filesystem::path> record_directory(const std::filesystem::path& record_path) {
    if (!record_path.has_relative_path()) return std::nullopt;
    return record_path.parent_path();
}

HandoverError no_parent() { return HandoverError::state("handover record has no parent"); }

// Examines an open descriptor instead of a path, so the verdict holds for the very file the caller
// has open, whatever the name points to later. `stat_context` labels a failing fstat; a refusal
// has its own fixed text.
std::expected<void, HandoverError> check_private_file(int fd, const char* stat_context) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return std::unexpected(HandoverError::record_io(stat_context, util::last_system_error()));
    // The permission bits must equal 0600 exactly: 0644 is refused, and so is the stricter 0400. A
    // link count of 1 rules out a second hard link under another name.
    const bool private_file = S_ISREG(status.st_mode) && status.st_nlink == 1 && (status.st_mode & 0777) == 0600 &&
                              (status.st_uid == 0 || status.st_uid == ::geteuid());
    if (!private_file) {
        return std::unexpected(HandoverError::storage(
            "handover record must be a private, singly-linked regular file owned by root or the effective user"));
    }
    return {};
}

// Reads to end of file and does not ask for the size first, since files under /proc report a size
// of 0. The limit is inclusive: with 65536, a file of 65536 bytes is returned and one of 65537
// fails with file_too_large.
std::expected<std::string, std::error_code> read_small_file(const std::filesystem::path& path, std::size_t limit) {
    // Never through a symbolic link, and a FIFO put in the record's place must not hang the reader.
    Descriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (file.get() < 0) return std::unexpected(util::last_system_error());
    std::string contents;
    char buffer[4096];
    while (true) {
        const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
        if (count < 0) {
            // A signal arrived before any byte was read, so nothing is lost by trying again.
            if (errno == EINTR) continue;
            return std::unexpected(util::last_system_error());
        }
        if (count == 0) break;
        contents.append(buffer, static_cast<std::size_t>(count));
        if (contents.size() > limit) return std::unexpected(std::make_error_code(std::errc::file_too_large));
    }
    return contents;
}

// A folder of the handover files that cannot serve: missing (or not made)
// as the system says it, another user's with the folder, why and the fix.
HandoverError folder_error(const char* context, const TrustedWriteError& error) {
    // Without folder details the system's error code is what there is to report. This test must
    // stay first, because the next line dereferences `folder`.
    if (!error.folder) return HandoverError::record_io(context, error.error);
    if (error.folder->missing) return HandoverError::record_io(context, error.error);
    return HandoverError::storage(fmt::format("{}: {}", context, error.text()));
}

HandoverError record_encoding_error(const char* context, const json::ReadError& error) {
    return HandoverError::record_encoding(context, error.text());
}

const char* atomic_write_context(util::AtomicWriteStep step) {
    switch (step) {
        case util::AtomicWriteStep::Stage: return "stage handover record";
        case util::AtomicWriteStep::Persist: return "persist handover record";
        case util::AtomicWriteStep::Publish: return "publish handover record";
    }
    // Reached only by a value outside the enumerators; the function still has to return a valid
    // context string.
    return "persist handover record";
}

// States on whose writing the token, the expiry and the claim file are given up. AbortFinalized is
// among them although it may still move on to Aborted, and `is_live` does not treat it as ended.
bool is_terminal_step(HandoverState state) {
    return state == HandoverState::Complete || state == HandoverState::AbortFinalized ||
           state == HandoverState::Aborted;
}

}  // namespace

std::filesystem::path runtime_dir() {
    const char* value = std::getenv("TMBR_RUNTIME_DIR");
    // A value that is not UTF-8 is said at start as one that does not read.
    if (value != nullptr && *value != '\0' && util::is_valid_utf8(value)) return value;
    return "/run/tamber";
}

// The forward path runs Prepared, Claimed, ReplacementReady, DrainAuthorized, Draining,
// Committing, Complete; the abort path runs AbortRequested, OldResumed, AbortFinalized, Aborted. A
// state that allows itself as target can be stored again without moving, which is how Draining can
// be rewritten with a new stream count.
bool handover_transition_allowed(HandoverState from, HandoverState to) {
    using enum HandoverState;
    switch (from) {
        case Prepared: return to == Claimed;
        // Complete is open from here up to Committing, so a handover can finish without passing
        // through the drain states. From Prepared it is not, as nothing has claimed the handover
        // yet.
        case Claimed: return to == ReplacementReady || to == Complete;
        case ReplacementReady: return to == DrainAuthorized || to == Complete || to == AbortRequested;
        case DrainAuthorized:
            return to == DrainAuthorized || to == Draining || to == Complete || to == AbortRequested;
        case Draining: return to == Draining || to == Committing || to == Complete || to == AbortRequested;
        // From here an abort is no longer accepted; the one way on is Complete.
        case Committing: return to == Complete;
        case Complete: return false;
        case AbortRequested: return to == AbortRequested || to == OldResumed;
        case OldResumed: return to == AbortFinalized;
        case AbortFinalized: return to == AbortFinalized || to == Aborted;
        case Aborted: return false;
    }
    return false;
}

// Changes the object in memory and nothing on disk; the caller has to write the record afterwards.
// On refusal `state` keeps its old value.
std::expected<void, HandoverError> HandoverRecord::transition(HandoverState target) {
    if (!handover_transition_allowed(state, target)) {
        return std::unexpected(
            HandoverError::state(fmt::format("handover state {} cannot transition to {}", as_str(state), as_str(target))));
    }
    state = target;
    return {};
}

// A record counts as live while either recorded process still runs, unless it has ended or expired
// first. Expiry matters only in Prepared: a Draining record past `expires_at_ms` is still live as
// long as one process exists. An expiry equal to `now_ms` has not passed yet.
bool HandoverRecord::is_live(std::int64_t now_ms) const {
    if (state == HandoverState::Complete || state == HandoverState::Aborted) return false;
    if (state == HandoverState::Prepared && expires_at_ms < now_ms) return false;
    if (process_identity_matches(old_pid, old_start_ticks)) return true;
    // Both fields are optional and needed together; testing them first also guards the
    // dereferences that follow.
    return replacement_pid && replacement_start_ticks &&
           process_identity_matches(*replacement_pid, *replacement_start_ticks);
}

std::string HandoverRecord::serialize() const { return json::dump(json::write(*this)); }

json::Result<HandoverRecord> HandoverRecord::deserialize(std::string_view text) {
    return json::read_text<HandoverRecord>(text);
}

// Takes no lock. A caller that means to write the record back must already hold the state lock
// here, or it could overwrite a state stored between its read and its write.
std::expected<HandoverRecord, HandoverError> read_handover_record(const std::filesystem::path& path) {
    // Beneath its folder as judged from `/`: in another user's runtime folder
    // the record could send signals and hand the node to their process.
    auto text = read_trusted_file(path, kMaxRecordBytes, Links::Never);
    if (!text) {
        const TrustedFileError& error = text.error();
        // Only a system error that is not a trust refusal is reported as RecordIo with its code. A
        // trust refusal, even one carrying an errno, and an error without a code become Storage
        // with their own text.
        if (error.error != 0 && error.kind != TrustedFileError::Kind::NotTrusted) {
            return std::unexpected(
                HandoverError::record_io("read handover record", std::error_code(error.error, std::generic_category())));
        }
        return std::unexpected(HandoverError::storage(fmt::format("read handover record: {}", error.text())));
    }
    auto record = HandoverRecord::deserialize(text->bytes);
    if (!record) return std::unexpected(record_encoding_error("parse handover record", record.error()));
    return std::move(*record);
}

boost::asio::awaitable<std::expected<HandoverRecord, HandoverError>> read_handover_record_async(
    boost::asio::thread_pool& blocking, std::filesystem::path path) {
    // The job borrows the path: it runs to its end before this frame resumes.
    auto read = [&path] { return read_handover_record(path); };
    // `path` was taken by value and so lives in this coroutine's frame, which makes it valid for
    // the job even if the caller's own path is gone.
    co_return co_await util::run_blocking(blocking, std::move(read));
}

std::expected<void, HandoverError> write_handover_record(const std::filesystem::path& path,
                                                         const HandoverRecord& record) {
    // The directory itself is not used further; this turns a path without a file name into the
    // fixed "no parent" error before anything is written.
    const std::optional<std::filesystem::path> directory = record_directory(path);
    if (!directory) return std::unexpected(no_parent());
    auto written = write_trusted_file(path, record.serialize(), {.mode = 0600}, MakeMissing::Yes);
    if (!written) {
        // A failure that carries folder details is reported against the directory. Any other is
        // named after the step that failed, so a failing Publish reads "publish handover record".
        if (written.error().folder) return std::unexpected(folder_error("create handover directory", written.error()));
        return std::unexpected(HandoverError::record_io(atomic_write_context(written.error().step), written.error().error));
    }
    return {};
}

std::expected<void, HandoverError> open_handover_record(const std::filesystem::path& path) {
    // O_PATH opens nothing for reading: a symbolic link is examined as the link
    // itself (and refused as not regular), a FIFO or device is never touched.
    Descriptor file(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0) return std::unexpected(HandoverError::record_io("open handover record", util::last_system_error()));
    // fstat works on an O_PATH descriptor, so the check needs no read permission on the file. The
    // descriptor closes on return, and the caller gets a verdict, not an open file.
    return check_private_file(file.get(), "stat handover record");
}

// Creates the lock file on first use, checks it, then blocks the calling thread without a time
// limit until the lock is free. The lock sits on a file of its own because the record can be
// unlinked during a handover, and a lock on a removed file would not exclude a process opening the
// new one.
std::expected<HandoverStateLock, HandoverError> HandoverStateLock::acquire(const std::filesystem::path& directory) {
    const std::filesystem::path path = directory / kHandoverStateLockFile;
    auto folder = open_trusted_folder_of(path);
    if (!folder) return std::unexpected(folder_error("open handover state lock", folder.error()));
    const std::string name(kHandoverStateLockFile);
    // Opened relative to the folder's descriptor, so the file is created in the folder that was
    // just examined even if the path is redirected meanwhile.
    const int fd = ::openat(folder->fd.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) return std::unexpected(HandoverError::record_io("open handover state lock", util::last_system_error()));
    // From here `lock` owns the descriptor, and each early return below closes it.
    HandoverStateLock lock(fd);
    if (auto checked = check_private_file(fd, "stat handover record"); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    // A signal can interrupt the wait, which then simply starts again; any other failure means the
    // lock is not held.
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) return std::unexpected(HandoverError::record_io("lock handover state", util::last_system_error()));
    }
    return lock;
}

// The source is left with -1, so its destructor closes nothing and the lock is released once, by
// the new owner.
HandoverStateLock::HandoverStateLock(HandoverStateLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

HandoverStateLock::~HandoverStateLock() {
    // Closing the last descriptor of the open file releases the flock.
    if (fd_ >= 0) ::close(fd_);
}

// Runs `operation` with the lock held and passes its result on; if the lock cannot be had,
// `operation` does not run. It must not take the same lock again: flock belongs to the open file,
// so a second acquire in the same process would wait for the first forever.
std::expected<void, HandoverError> with_handover_state_lock(
    const std::filesystem::path& record_path, const std::function<std::expected<void, HandoverError>()>& operation) {
    const std::optional<std::filesystem::path> directory = record_directory(record_path);
    if (!directory) return std::unexpected(no_parent());
    auto lock = HandoverStateLock::acquire(*directory);
    if (!lock) return std::unexpected(std::move(lock.error()));
    return operation();
}

// ---------------------------------------------------------------------------
// Process identity

std::optional<std::uint64_t> parse_process_start_ticks(std::string_view stat) {
    // The command name (field 2) is in parentheses and may contain anything,
    // ") " included; the fields after the last ") " are plain numbers and letters.
    const std::size_t separator = stat.rfind(") ");
    if (separator == std::string_view::npos) return std::nullopt;
    std::string_view rest = stat.substr(separator + 2);
    constexpr std::string_view kBlanks = " \t\n\r\f\v";
    // Field 22 of the file is the 20th after the command name (state is the first).
    constexpr int kStartTimeIndex = 19;
    // Counts blank-separated items after the command name. In "42 (x) S 1 ..." index 0 is "S",
    // which is field 3 of the file, so index 19 is field 22. Running out of items earlier yields
    // nothing.
    for (int index = 0;; ++index) {
        const std::size_t begin = rest.find_first_not_of(kBlanks);
        if (begin == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(begin);
        // The last item may have no blank after it; find_first_of then gives npos, which is cut
        // back to the remaining length.
        const std::size_t end = std::min(rest.find_first_of(kBlanks), rest.size());
        const std::string_view item = rest.substr(0, end);
        if (index == kStartTimeIndex) {
            std::uint64_t ticks = 0;
            const auto [stop, error] = std::from_chars(item.data(), item.data() + item.size(), ticks);
            // The whole item must be a number that fits: "12x", a minus sign or an overflow is
            // refused instead of giving a partial value.
            if (error != std::errc{} || stop != item.data() + item.size()) return std::nullopt;
            return ticks;
        }
        rest.remove_prefix(end);
    }
}

// A process that has gone, an unreadable file and an unparsable one all give nothing, so callers
// cannot tell them apart.
std::optional<std::uint64_t> read_process_start_ticks(std::uint32_t pid) {
    auto stat = read_small_file(fmt::format("/proc/{}/stat", pid), kMaxRecordBytes);
    if (!stat) return std::nullopt;
    return parse_process_start_ticks(*stat);
}

// With pid 42 recorded at 1000 ticks, a later process that got pid 42 at 5000 ticks does not
// match. A vanished process gives an empty optional, which is unequal to any number. A recorded 0
// counts as unknown and matches nothing.
bool process_identity_matches(std::uint32_t pid, std::uint64_t start_ticks) {
    if (start_ticks == 0) return false;
    return read_process_start_ticks(pid) == start_ticks;
}

std::expected<ProcessIdentity, HandoverError> current_process_identity() {
    const auto pid = static_cast<std::uint32_t>(::getpid());
    const std::optional<std::uint64_t> ticks = read_process_start_ticks(pid);
    if (!ticks) return std::unexpected(HandoverError::state("read current worker process identity from /proc"));
    return ProcessIdentity{pid, *ticks};
}

// Returns two characters per byte, so 16 bytes give 32 hex digits; 0 gives an empty string without
// asking for randomness. `bytes` must fit an int, the length type RAND_bytes takes.
std::expected<std::string, HandoverError> random_hex(std::size_t bytes) {
    std::string random(bytes, '\0');
    if (bytes > 0 &&
        RAND_bytes(reinterpret_cast<unsigned char*>(random.data()), static_cast<int>(bytes)) != 1) {
        return std::unexpected(HandoverError::state("generate handover secret: GetRandomFailed"));
    }
    return util::to_hex(std::span(reinterpret_cast<const unsigned char*>(random.data()), bytes));
}

// ---------------------------------------------------------------------------
// The replacement's side

std::optional<std::string> replacement_handover_generation() {
    // The environment variables outlast the handover, so without this test a replacement that has
    // finished would still report itself as being in one.
    if (handover_signals().is_set(HandoverSignals::Flag::ReplacementCommitted)) return std::nullopt;
    std::optional<HandoverEnv> environment = HandoverEnv::from_env();
    if (!environment) return std::nullopt;
    return std::move(environment->generation);
}

// Must run under the state lock, as it reads, changes and rewrites the record. The changes are
// made to a copy in memory, so an error before the final write leaves the stored record as it was.
std::expected<void, HandoverError> apply_replacement_transition(const std::filesystem::path& directory,
                                                                const HandoverEnv& environment,
                                                                HandoverState target) {
    const std::filesystem::path record_path = directory / kHandoverRecordFile;
    auto record = read_handover_record(record_path);
    if (!record) return std::unexpected(std::move(record.error()));
    // The file may by now describe a different handover; generation and token must both match
    // before anything is changed.
    if (record->generation != environment.generation || record->token != environment.token) {
        return std::unexpected(HandoverError::state("handover record no longer belongs to this replacement"));
    }
    if (auto moved = record->transition(target); !moved) return moved;
    const auto identity = current_process_identity();
    if (!identity) return std::unexpected(identity.error());
    // Stored on each step, this identity lets `is_live` keep the record alive through the
    // replacement once the old process has exited.
    record->replacement_pid = identity->pid;
    record->replacement_start_ticks = identity->start_ticks;
    if (is_terminal_step(target)) {
        // Nobody may claim or advance this handover any more.
        record->token.clear();
        record->expires_at_ms = 0;
        std::error_code ignored;
        std::filesystem::remove(directory / kHandoverClaimFile, ignored);
    }
    return write_handover_record(record_path, *record);
}

std::expected<void, HandoverError> locked_replacement_transition(const HandoverEnv& environment,
                                                                 HandoverState target) {
    // Looked up once, so that the lock and the record are certain to be in the same directory.
    const std::filesystem::path directory = runtime_dir();
    return with_handover_state_lock(directory / kHandoverRecordFile,
                                    [&] { return apply_replacement_transition(directory, environment, target); });
}

std::expected<void, HandoverError> advance_replacement_handover(HandoverState target) {
    const std::optional<HandoverEnv> environment = HandoverEnv::from_env();
    if (!environment) return std::unexpected(HandoverError::state("this worker is not a handover replacement"));
    return locked_replacement_transition(*environment, target);
}

// ---------------------------------------------------------------------------
// The old generation's side

std::expected<void, HandoverError> advance_old_handover(const OldHandoverOwnership& owner, HandoverState target,
                                                        std::uint64_t active_streams) {
    // Mirrors the replacement's cycle, but compares against the ownership details the old process
    // holds in memory and leaves both process identities in the record untouched.
    return with_handover_state_lock(owner.record_path, [&]() -> std::expected<void, HandoverError> {
        auto record = read_handover_record(owner.record_path);
        if (!record) return std::unexpected(std::move(record.error()));
        if (record->generation != owner.generation || record->token != owner.token) {
            return std::unexpected(HandoverError::state("handover record no longer belongs to the old generation"));
        }
        // Answers with a distinct error kind, so the caller can tell a requested abort from an
        // illegal move. If a Draining update finds AbortRequested, it gets OperatorAborted and the
        // record stays as it is; only OldResumed goes through.
        if (record->state == HandoverState::AbortRequested && target != HandoverState::OldResumed) {
            return std::unexpected(HandoverError::operator_aborted());
        }
        if (auto moved = record->transition(target); !moved) return moved;
        // Stored even when the state repeats, so a Draining to Draining call publishes the current
        // count.
        record->active_streams = active_streams;
        if (is_terminal_step(target)) {
            record->token.clear();
            record->expires_at_ms = 0;
            std::error_code ignored;
            std::filesystem::remove(owner.record_path.parent_path() / kHandoverClaimFile, ignored);
        }
        return write_handover_record(owner.record_path, *record);
    });
}

void discard_handover_record(const OldHandoverOwnership& owner, HandoverSignals& signals) {
    (void)with_handover_state_lock(owner.record_path, [&]() -> std::expected<void, HandoverError> {
        auto record = read_handover_record(owner.record_path);
        if (!record) return std::unexpected(std::move(record.error()));
        // The pid is compared as well, so only the process recorded as the old generation can
        // delete the record, even if another one knows the generation and token.
        if (record->generation != owner.generation || record->token != owner.token ||
            record->old_pid != static_cast<std::uint32_t>(::getpid())) {
            return std::unexpected(HandoverError::state("refusing to remove a handover owned by another generation"));
        }
        // The claim file goes before the record: an interruption between the two leaves a record
        // without a claim, not a claim without its record.
        std::error_code ignored;
        std::filesystem::remove(owner.record_path.parent_path() / kHandoverClaimFile, ignored);
        if (::unlink(owner.record_path.c_str()) != 0) {
            return std::unexpected(HandoverError::record_io("remove aborted handover record", util::last_system_error()));
        }
        return {};
    });
    // Cleared whatever became of the record, since the result above is dropped. Otherwise a failed
    // removal would leave this process marked as in a handover and its waiters asleep.
    signals.set(HandoverSignals::Flag::HandoverActive, false);
    signals.set(HandoverSignals::Flag::SessionYielded, false);
}

// ---------------------------------------------------------------------------
// Polling loops

std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::duration duration) {
    // The steady clock keeps the deadline unaffected by changes to the system time.
    return std::chrono::steady_clock::now() + duration;
}

// Gives the time of the next poll, not later than the overall deadline. With a step of 250 ms and
// 100 ms left it returns the deadline itself; once that has passed it returns a time in the past,
// so the loop has to test for expiry on its own.
std::chrono::steady_clock::time_point poll_deadline(std::chrono::steady_clock::duration step,
                                                    std::chrono::steady_clock::time_point deadline) {
    // At least 1 ms, so that a step of zero or less does not turn the loop into a busy spin.
    const std::chrono::steady_clock::duration wait =
        std::max<std::chrono::steady_clock::duration>(step, std::chrono::milliseconds(1));
    return std::min(std::chrono::steady_clock::now() + wait, deadline);
}

}  // namespace tamber_worker::node
