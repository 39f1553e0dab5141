/*
 * Carries out a self-update command: it obtains an executable with its signature, verifies them,
 * swaps the executable on disk and then either schedules a restart or starts a replacement process
 * for a handover. `run_self_update` orders the steps so that refusals and verification come before
 * the first write beside the executable; later failures put the backup back. File, hash and
 * download work goes through `run_blocking`, while the coroutine keeps the shared data in its
 * frame. An atomic flag admits one command at a time, and the handover record on disk guards the
 * time after the command has replied.
 */
#include "selfupdate/host_update.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/config.hpp"
#include "util/log.hpp"
#include "gateway/ports.hpp"
#include "node/node_lock.hpp"
#include "node/trusted_file.hpp"
#include "protocol/envelope.hpp"
#include "selfupdate/handover_command_error.hpp"
#include "selfupdate/handover_driver.hpp"
#include "selfupdate/release.hpp"
#include "selfupdate/update_marker.hpp"
#include "util/atomic_file.hpp"
#include "util/blocking.hpp"
#include "util/hashing.hpp"
#include "util/run_program.hpp"
#include "util/utf8.hpp"
#include "util/system_text.hpp"
#include "util/unique_fd.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::selfupdate {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using router::CommandError;
using router::CommandResult;

namespace {

const log::Target host_update_logger{"tamber_worker::selfupdate::host_update"};

constexpr std::string_view kNoSource = "no update source: no url/staged binary and no controller release endpoint";

// One self-update at a time in the process, held to the end of the command.
std::atomic<bool>& self_update_in_progress() {
    static std::atomic<bool> held{false};
    return held;
}

// Move-only holder of the process-wide flag. At most one instance has `held_` set, and that one
// clears the flag when it is destroyed, whichever way the command ends.
class SelfUpdateGuard {
public:
    // Does not wait: a second command gets nothing at once and can be refused instead of queueing
    // behind a long download.
    [[nodiscard]] static std::optional<SelfUpdateGuard> try_take() {
        bool expected = false;
        // Testing and setting are one atomic step, so of two commands arriving together on
        // different threads only one finds the flag false. A separate load and store would let
        // both through.
        if (!self_update_in_progress().compare_exchange_strong(expected, true)) return std::nullopt;
        return SelfUpdateGuard();
    }
    // Clears the source's `held_`, because the temporary made in `try_take` is destroyed after the
    // move into the optional and would otherwise release the flag while the command still runs.
    SelfUpdateGuard(SelfUpdateGuard&& other) noexcept : held_(std::exchange(other.held_, false)) {}
    SelfUpdateGuard(const SelfUpdateGuard&) = delete;
    SelfUpdateGuard& operator=(const SelfUpdateGuard&) = delete;
    SelfUpdateGuard& operator=(SelfUpdateGuard&&) = delete;
    ~SelfUpdateGuard() {
        if (held_) self_update_in_progress().store(false);
    }

private:
    // Private, so that a guard can only come from `try_take`, after the flag has really been won.
    SelfUpdateGuard() = default;
    bool held_ = true;
};

// A payload that is no object, a missing key and a value of another type all count as absent. With
// {"url": 5} the request has no url, and the search goes on to the staged files rather than
// failing.
std::optional<std::string> text_member(const json::Value& payload, std::string_view key) {
    if (!payload.is_object()) return std::nullopt;
    const auto found = payload.find(key);
    if (found == payload.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// An empty optional means the payload did not give the value, which is what selects the source
// later; an empty string would count as given.
struct UpdateRequest {
    std::optional<std::string> url;
    std::optional<std::string> signature;
    std::optional<std::string> signature_url;
    std::optional<std::string> binary;
    std::optional<std::string> signature_path;
    std::string version;
};

// "url" wins over "binaryUrl" when both are strings. A missing version becomes the empty string
// and goes like that into the marker, the log and the reply.
UpdateRequest read_update_request(const json::Value& payload) {
    UpdateRequest request;
    request.url = text_member(payload, "url");
    if (!request.url) request.url = text_member(payload, "binaryUrl");
    request.signature = text_member(payload, "signature");
    request.signature_url = text_member(payload, "signatureUrl");
    request.binary = text_member(payload, "binary");
    request.signature_path = text_member(payload, "signaturePath");
    request.version = text_member(payload, "version").value_or("");
    return request;
}

// A staged file the controller named, and its folder as opened and judged
// when the file was read from it: the file consumed once the update is
// installed is the one read, wherever the path leads meanwhile.
struct NamedFile {
    // Shared, because the executable and the signature may lie in the same folder and then use one
    // descriptor, which closes with its last user.
    std::shared_ptr<const util::UniqueFd> folder;
    fs::path path;
};

// The bytes held here are the ones verified, hashed and installed; nothing is read again from the
// source in between. `named` stays empty for downloads and for the default staged pair.
struct Artefact {
    std::string executable;
    std::string signature;
    // The staged files the controller named, to be consumed.
    std::vector<NamedFile> named;
};

std::expected<std::string, CommandError> download(const std::string& url, std::uint64_t cap) {
    auto body = download_to_file(url, cap);
    if (!body) return std::unexpected(CommandError::message(std::move(body.error())));
    return std::move(*body);
}

std::expected<std::string, CommandError> download_signature(const std::string& url) {
    auto body = download(url, kSignatureDownloadCap);
    if (!body) return body;
    // Applied to signatures only, which are handled as text from here on; the executable goes
    // through `download` without it.
    if (!util::is_valid_utf8(*body)) {
        return std::unexpected(CommandError::message("signature not UTF-8: invalid UTF-8 sequence"));
    }
    return body;
}

// The whole of the regular file open at `fd`.
std::expected<std::string, std::string> read_whole(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::unexpected(util::last_system_error().message());
    // Checked before reading, because a FIFO or a device has no meaningful size and a read from it
    // might wait or never reach an end.
    if (!S_ISREG(info.st_mode)) return std::unexpected(std::string("not a regular file"));
    std::string bytes;
    // The size only reserves memory. The loop reads until end of file, so a file that grew or
    // shrank since `fstat` is still taken as it is found.
    bytes.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[1 << 16];
    for (;;) {
        // A read may return fewer bytes than asked for, so only a result of 0 ends the loop. A
        // read interrupted by a signal (EINTR) is repeated.
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            bytes.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0) {
            break;
        } else if (errno != EINTR) {
            return std::unexpected(util::last_system_error().message());
        }
    }
    return bytes;
}

// The folder of the staged file `path`, opened and judged from `/` as a
// trusted file's is; `beside`, the folder of the other file of the pair, when
// both lie in the same one.
std::expected<std::shared_ptr<const util::UniqueFd>, node::TrustedFileError> open_staged_folder(
    const fs::path& path, const std::optional<NamedFile>& beside) {
    // Compares the paths as written: /a/x and /a/y share one descriptor, while /a/./y beside /a/x
    // is opened and judged on its own. Sharing also makes both files come from the same folder
    // even if the path is renamed between the two reads.
    if (beside && beside->path.parent_path() == path.parent_path()) return beside->folder;
    auto folder = node::open_trusted_file_folder(path);
    if (!folder) return std::unexpected(std::move(folder.error()));
    return std::make_shared<const util::UniqueFd>(std::move(*folder));
}

// The staged file at `path` read whole beneath its folder as opened and
// judged from `/`: without waiting on a FIFO, without following another
// user's link, a regular file of root's or the worker's user of at most
// `cap` bytes. The folder is handed back with it.
std::expected<std::pair<std::string, NamedFile>, node::TrustedFileError> read_staged(
    const fs::path& path, std::size_t cap, const std::optional<NamedFile>& beside) {
    auto folder = open_staged_folder(path, beside);
    if (!folder) return std::unexpected(std::move(folder.error()));
    // Reads beneath the descriptor, not through the folder's path again, so the folder that was
    // judged is the one the file comes from.
    auto read = node::read_trusted_file_beneath((*folder)->get(), path, cap);
    if (!read) return std::unexpected(std::move(read.error()));
    // The folder moves into the result, which keeps it open until the update is installed and
    // `remove_named_files` deletes beneath it.
    return std::pair{std::move(read->bytes), NamedFile{.folder = std::move(*folder), .path = path}};
}

std::string unreadable_staged(std::string_view what, const node::TrustedFileError& error) {
    return fmt::format("cannot read {} {}: {}; {}", what, error.path, error.why, error.fix);
}

// The staged executable and signature: the files the controller named, else
// the pair in the runtime folder. Nothing when nothing is named and the pair
// is not there whole. Blocking.
std::optional<std::expected<Artefact, CommandError>> read_staged_pair(const UpdateRequest& request,
                                                                      const fs::path& runtime_dir) {
    // Each path falls back separately: a request that names only the binary is paired with the
    // default signature in the runtime folder, and the other way round.
    const fs::path binary = request.binary ? fs::path(*request.binary) : runtime_dir / kStagedExecutableName;
    const fs::path signature_path =
        request.signature_path ? fs::path(*request.signature_path) : runtime_dir / kStagedSignatureName;
    // Files the controller named must be the ones installed: one that cannot
    // be read is an error, never a reason to take another release instead.
    const bool named = request.binary || request.signature_path;
    // `named` covers the pair as a whole. If only the binary is named and the default signature is
    // missing, that is an error too; only when neither is named may a missing file pass on to the
    // next source.
    const auto absent = [named](const auto& read) { return !named && !read && read.error().not_found(); };
    auto executable = read_staged(binary, kExecutableDownloadCap, std::nullopt);
    if (absent(executable)) return std::nullopt;
    if (!executable) {
        return std::unexpected(CommandError::bad_payload(unreadable_staged("new binary", executable.error())));
    }
    // Passes the executable's folder along, so that a signature beside it does not have the folder
    // opened and judged a second time.
    auto signature = read_staged(signature_path, kSignatureDownloadCap, executable->second);
    // A default executable without its signature counts as no staged pair at all, so the bytes
    // already read are dropped and the release endpoint gets its turn.
    if (absent(signature)) return std::nullopt;
    if (!signature) {
        return std::unexpected(CommandError::bad_payload(unreadable_staged("signature", signature.error())));
    }
    if (!util::is_valid_utf8(signature->first)) {
        return std::unexpected(
            CommandError::bad_payload(fmt::format("cannot read signature {}: not valid UTF-8", signature_path.string())));
    }
    Artefact artefact{.executable = std::move(executable->first), .signature = std::move(signature->first), .named = {}};
    // Only paths taken from the request are recorded for removal. With a named binary and the
    // default signature, `named` holds one entry.
    if (request.binary) artefact.named.push_back(std::move(executable->second));
    if (request.signature_path) artefact.named.push_back(std::move(signature->second));
    return artefact;
}

// The executable and its signature, from the first source the request and
// the host offer. Blocking.
std::expected<Artefact, CommandError> obtain_artefact(const UpdateRequest& request, const fs::path& runtime_dir,
                                                      const std::optional<std::string>& releases) {
    // A url settles the source: when its download fails, the command fails, and neither the staged
    // files nor the release endpoint is tried.
    if (request.url) {
        auto executable = download(*request.url, kExecutableDownloadCap);
        if (!executable) return std::unexpected(std::move(executable.error()));
        if (request.signature) return Artefact{std::move(*executable), *request.signature};
        // The signature comes from the payload's text if given, else from `signatureUrl`, else
        // from the executable's address with the suffix added: .../worker is paired with
        // .../worker.minisig.
        auto signature = download_signature(request.signature_url.value_or(*request.url + ".minisig"));
        if (!signature) return std::unexpected(std::move(signature.error()));
        return Artefact{std::move(*executable), std::move(*signature)};
    }

    // Two layers: an empty optional means no staged pair and lets the search go on, while a
    // present value ends it, whether it holds the artefact or an error.
    if (auto staged = read_staged_pair(request, runtime_dir)) return std::move(*staged);

    if (releases) {
        const std::string address = *releases + "/tamber-worker";
        auto executable = download(address, kExecutableDownloadCap);
        if (!executable) return std::unexpected(std::move(executable.error()));
        auto signature = download_signature(address + ".minisig");
        if (!signature) return std::unexpected(std::move(signature.error()));
        return Artefact{std::move(*executable), std::move(*signature)};
    }
    return std::unexpected(CommandError::message(std::string(kNoSource)));
}

// Writes `bytes` to a new file `name` beneath `folder` (replacing one left
// behind), synced.
std::expected<void, std::error_code> write_synced_at(int folder, const std::string& name, std::string_view bytes,
                                                     mode_t mode) {
    // O_NOFOLLOW makes the open fail when the name is a symbolic link, instead of writing to its
    // target. `mode` counts only for a newly created file; a leftover keeps its own permissions
    // until they are changed explicitly.
    const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return std::unexpected(util::last_system_error());
    // Synced before the caller renames the file into place, so that a power loss after the rename
    // does not leave the executable's name on missing contents.
    const bool written = util::write_all(fd, bytes) && ::fsync(fd) == 0;
    // Taken before `close`, which may overwrite errno.
    const std::error_code error = written ? std::error_code{} : util::last_system_error();
    ::close(fd);
    if (!written) return std::unexpected(error);
    return {};
}

// New executable in place of the running one, the running one kept as the
// backup: staged beside it, synced, then renamed over it. Every step is taken
// beneath the executable's folder as it was opened and judged from `/` once:
// root writes there only when no other user can change that folder or the
// path to it, and nothing renamed on the path meanwhile moves a write
// elsewhere. Blocking.
std::expected<void, CommandError> install_executable(const fs::path& executable, std::string_view bytes) {
    auto judged = node::open_trusted_folder_of(executable);
    if (!judged) {
        return std::unexpected(CommandError::message(
            fmt::format("cannot install the new binary beside {}: {}", executable.string(), judged.error().reason())));
    }
    // Borrowed from `judged`, which must therefore live until the last call that uses `folder`.
    const int folder = judged->fd.get();
    // Bare names for the calls relative to `folder`. An executable tamber-worker is staged as
    // tamber-worker.new and backed up as tamber-worker.bak; being in the same folder keeps the
    // final rename within one file system.
    const std::string name = executable.filename().string();
    const std::string staging = sibling_with_extension(name, "new").string();
    const std::string backup = sibling_with_extension(name, "bak").string();
    const fs::path backup_path = sibling_with_extension(executable, "bak");
    // The text is formatted before the body runs, so an errno reported in it is not disturbed by
    // the `unlinkat`. The staged file may not exist yet; that result is ignored.
    const auto fail = [&](std::string text) {
        ::unlinkat(folder, staging.c_str(), 0);
        return std::unexpected(CommandError::message(std::move(text)));
    };
    // Created as 0700, so other users cannot run a half-written file; it is opened to 0755 only
    // once the contents are written and synced.
    if (auto staged = write_synced_at(folder, staging, bytes, 0700); !staged) {
        return fail(fmt::format("cannot stage new binary: {}", staged.error().message()));
    }
    if (::fchmodat(folder, staging.c_str(), 0755, 0) != 0) {
        return fail(fmt::format("cannot chmod new binary: {}", util::last_system_error().message()));
    }

    // Opened once, so that the permissions and the bytes of the backup come from the same file.
    const util::UniqueFd running_file(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!running_file.valid()) {
        return fail(fmt::format("cannot create rollback backup {}: {}", backup_path.string(),
                                util::last_system_error().message()));
    }
    struct stat running {};
    if (::fstat(running_file.get(), &running) != 0) {
        return fail(fmt::format("cannot create rollback backup {}: {}", backup_path.string(),
                                util::last_system_error().message()));
    }
    // The backup is a copy, not a rename: the executable's name stays present throughout, and a
    // failure up to here leaves the installed file as it was.
    auto current = read_whole(running_file.get());
    if (!current) {
        return fail(fmt::format("cannot create rollback backup {}: {}", backup_path.string(), current.error()));
    }
    // The mask drops the file type and keeps the permission bits: a regular file with st_mode
    // 0100755 gives a backup with mode 0755.
    if (auto copied = util::write_file_atomic_at(folder, backup, backup_path.string(), *current,
                                                 {.mode = static_cast<mode_t>(running.st_mode & 07777)});
        !copied) {
        return fail(
            fmt::format("cannot create rollback backup {}: {}", backup_path.string(), copied.error().error.message()));
    }
    // The rename replaces the name in one step, so anyone starting the executable finds either the
    // old or the new file whole. The running process keeps its old file, which stays alive while
    // in use.
    if (::renameat(folder, staging.c_str(), folder, name.c_str()) != 0) {
        return fail(fmt::format("cannot swap binary: {}", util::last_system_error().message()));
    }
    (void)::fsync(folder);
    return {};
}

// Puts the previous executable back and forgets the update; both outcomes
// are ignored: the running process goes on as before either way.
void roll_back(const fs::path& executable, const fs::path& marker_path) {
    std::error_code ignored;
    fs::remove(marker_path, ignored);
    (void)restore_exe_backup(executable);
}

// Under the handover state lock: a stale record (and its claim) goes, a live
// one refuses; the new record is created exclusively, private and synced.
std::expected<void, node::HandoverError> write_new_handover_record(const fs::path& directory, const node::HandoverRecord& record,
                                                             std::int64_t now_ms) {
    // Held until the function returns, so that judging the old record, removing it and creating
    // the new one are one step for everyone who takes this lock.
    auto lock = node::HandoverStateLock::acquire(directory);
    if (!lock) return std::unexpected(std::move(lock.error()));
    const fs::path record_path = directory / node::kHandoverRecordFile;
    std::error_code error;
    // `symlink_status` does not follow links, so a dangling link under this name counts as present
    // and has to pass the checks below.
    if (fs::exists(fs::symlink_status(record_path, error))) {
        // A record that fails the check or cannot be read refuses the update. It is not treated as
        // stale, since it might belong to a handover still under way.
        if (auto checked = node::open_handover_record(record_path); !checked) return checked;
        auto existing = node::read_handover_record(record_path);
        if (!existing) return std::unexpected(std::move(existing.error()));
        if (existing->is_live(now_ms)) {
            return std::unexpected(node::HandoverError::state(fmt::format(
                "worker handover generation {} is still {}", existing->generation, as_str(existing->state))));
        }
        // `remove` returns false without an error when the file has gone meanwhile; only a real
        // error refuses.
        if (!fs::remove(record_path, error) && error) {
            return std::unexpected(node::HandoverError::record_io("remove stale handover record", error));
        }
        std::error_code ignored;
        // The claim belonged to the stale record. It is removed under the same lock, before the
        // new record appears, so the two are not seen together by a holder of the lock.
        fs::remove(directory / node::kHandoverClaimFile, ignored);
    }
    const std::string text = record.serialize();
    // O_EXCL fails if anything has the name again, so an existing record is never overwritten. The
    // mode is private because the record holds the token.
    const int fd = ::open(record_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(node::HandoverError::record_io("create handover record", util::last_system_error()));
    // The umask may have taken bits from the mode given to `open`; `fchmod` sets exactly 0600. The
    // chain stops at the first failure, so errno still belongs to it when it is read on the next
    // line.
    const bool persisted = ::fchmod(fd, 0600) == 0 && util::write_all(fd, text) && ::fsync(fd) == 0;
    const std::error_code persist_error = persisted ? std::error_code{} : util::last_system_error();
    ::close(fd);
    // A half-written record is removed, as it could otherwise make the next update fail when
    // reading it.
    if (!persisted) {
        std::error_code ignored;
        fs::remove(record_path, ignored);
        return std::unexpected(node::HandoverError::record_io("persist handover record", persist_error));
    }
    (void)util::fsync_directory(directory);
    return {};
}

// Starts `executable run` with the handover variables added to this
// process's environment, its standard streams inherited.
std::expected<pid_t, std::error_code> start_replacement(const fs::path& executable,
                                                        const std::map<std::string, std::string>& extra) {
    // `environment`, `program` and `run` own the memory that the spawn call receives as pointers,
    // so they must live until it returns. The child then has its own copy.
    const util::ChildEnvironment environment(extra);
    std::string program = executable.string();
    std::string run = "run";
    std::vector<char*> argv{program.data(), run.data(), nullptr};
    const util::ChildSpawnAttributes attributes;
    // Its standard streams only: the old generation's listeners and
    // connections end with the old generation.
    util::ChildFileActions actions;
    const posix_spawn_file_actions_t* file_actions = actions.get();
    if (actions.error() != 0) return std::unexpected(std::error_code(actions.error(), std::generic_category()));
    pid_t pid = 0;
    const int spawned =
        ::posix_spawn(&pid, program.c_str(), file_actions, attributes.get(), argv.data(), environment.envp());
    // `posix_spawn` returns the error number itself and does not report through errno.
    if (spawned != 0) return std::unexpected(std::error_code(spawned, std::generic_category()));
    return pid;
}

// The staged files the controller named are consumed once the new executable
// runs or is about to, beneath the folders they were read from; the default
// staged names stay.
void remove_named_files(const std::vector<NamedFile>& named) {
    // Deletes by bare name beneath the kept folder. Failures are ignored, because by now the new
    // executable is installed and a leftover staged file does not undo that.
    for (const NamedFile& file : named) (void)::unlinkat(file.folder->get(), file.path.filename().c_str(), 0);
}

// The answer for restart mode. `handover` false with `restart` true sets it apart from the
// handover reply, which carries the generation and the gateway port instead.
json::Value restart_reply(const std::string& version) {
    json::Value reply = json::Value::object();
    reply["ok"] = true;
    reply["handover"] = false;
    reply["restart"] = true;
    reply["version"] = version;
    return reply;
}

// Handover mode once the new executable is installed: the record, the flag,
// the replacement, then the driver. Every failure rolls the update back.
asio::awaitable<CommandResult> start_handover(const router::ModuleContext& context,
                                              const SelfUpdateEnvironment& environment, const UpdateRequest& request,
                                              const std::vector<NamedFile>& named,
                                              const fs::path& executable, const fs::path& marker_path,
                                              const std::string& digest, std::uint16_t own_port) {
    // On entry the new executable and its marker are already in place, so each early return has to
    // go through here; a plain error would leave the update installed without a replacement
    // running.
    const auto fail = [&](CommandError error) -> CommandResult {
        roll_back(executable, marker_path);
        return std::unexpected(std::move(error));
    };
    // Asked again although `run_self_update` asked before, because the download, the verification
    // and the installation have passed in between.
    if (!environment.owns_node_lock()) {
        co_return fail(CommandError::message("self-update handover must be prepared by the kernel lock owner"));
    }
    const fs::path directory = context.runtime_dir;
    // `create_directories` returns false without an error when the folder already exists, so only
    // an actual error counts.
    if (std::error_code error; !fs::create_directories(directory, error) && error) {
        co_return fail(
            CommandError::message(fmt::format("create handover directory {}: {}", directory.string(), error.message())));
    }
    const std::uint16_t gateway_port =
        replacement_gateway_port(own_port, gateway::configured_data_port(), handover_data_port());
    auto generation = node::random_hex(16);
    if (!generation) co_return fail(handover_error_to_command_error(generation.error()));
    auto token = node::random_hex(32);
    if (!token) co_return fail(handover_error_to_command_error(token.error()));
    // The start ticks go with the pid because the system may give the pid to another process after
    // this one ends; the pair still tells the two apart.
    const auto identity = node::current_process_identity();
    if (!identity) co_return fail(handover_error_to_command_error(identity.error()));
    // One reading of the clock serves the creation time, the expiry and the judgement of an older
    // record, so the three agree.
    const std::int64_t now_ms = protocol::unix_now_ms();
    node::HandoverRecord record{
        .generation = *generation,
        .token = *token,
        .expected_artifact_sha256 = digest,
        .old_pid = identity->pid,
        .old_start_ticks = identity->start_ticks,
        .gateway_port = gateway_port,
        .old_gateway_port = own_port,
        .created_at_ms = now_ms,
        .expires_at_ms = now_ms + node::kHandoverClaimWindowMs,
        .state = node::HandoverState::Prepared,
    };
    // Capturing by reference works because this coroutine waits for the job, and its frame keeps
    // the objects alive meanwhile.
    auto writing = [&directory, &record, now_ms] { return write_new_handover_record(directory, record, now_ms); };
    if (auto written = co_await util::run_blocking(context.blocking.get(), std::move(writing)); !written) {
        co_return fail(handover_error_to_command_error(written.error()));
    }

    const node::OldHandoverOwnership ownership{
        .generation = record.generation, .token = record.token, .record_path = directory / node::kHandoverRecordFile};
    // The order matters: the record is on disk and the flag is set before the replacement starts,
    // since the replacement is given a generation and token that refer to that record.
    node::handover_signals().set(node::HandoverSignals::Flag::HandoverActive, true);
    auto replacement = start_replacement(executable, {
                                                         {"TMBR_HANDOVER_GENERATION", record.generation},
                                                         {"TMBR_HANDOVER_TOKEN", record.token},
                                                         {"TMBR_HANDOVER_GATEWAY_PORT", std::to_string(gateway_port)},
                                                         {"TMBR_HANDOVER_OLD_PID", std::to_string(identity->pid)},
                                                     });
    // A pid of 0 or below is refused as well: to `kill` and `waitpid` such values mean groups of
    // processes, not one child.
    if (!replacement || *replacement <= 0) {
        // The record goes first, then `fail` restores the executable and removes the marker, so
        // that no live record blocks the next attempt.
        node::discard_handover_record(ownership, node::handover_signals());
        co_return fail(CommandError::message(
            replacement ? std::string("replacement worker has no process id")
                        : fmt::format("cannot start replacement worker: {}", replacement.error().message())));
    }
    // Only after the replacement has started: when the handover fails earlier, the named files are
    // still there for another attempt.
    remove_named_files(named);
    host_update_logger.info("worker replacement started for handover",
                {{"generation", record.generation}, {"pid", *replacement}, {"gateway_port", gateway_port}});
    // From here the driver owns the outcome, including a rollback. The command's guard ends with
    // the reply, and further updates are then refused for as long as the record is live.
    environment.drive_handover(context, StartedHandover{.ownership = ownership,
                                                        .replacement_pid = *replacement,
                                                        .executable = executable,
                                                        .marker_path = marker_path});

    json::Value reply = json::Value::object();
    reply["ok"] = true;
    reply["handover"] = true;
    reply["version"] = request.version;
    reply["generation"] = record.generation;
    reply["gatewayPort"] = gateway_port;
    co_return reply;
}

}  // namespace

std::uint16_t handover_data_port() {
    return core::env_nonzero_u16_or("TMBR_HANDOVER_DATA_PORT", kDefaultHandoverDataPort);
}

std::uint16_t replacement_gateway_port(std::uint16_t own_port, std::uint16_t configured_port,
                                       std::uint16_t handover_port) {
    // Successive handovers alternate between two ports. With 7000 configured and 7001 for
    // handover, a worker on 7000 sends its replacement to 7001, and the next one returns to 7000.
    // Were both 7000, the result would be the port still in use, so `run_self_update` refuses
    // equal ports.
    return own_port == configured_port ? handover_port : configured_port;
}

// Replaces an extension rather than appending one: tamber-worker becomes tamber-worker.bak, but
// worker.1 becomes worker.bak. Installation applies it to the bare name and to the full path, with
// the same file name as result.
fs::path sibling_with_extension(const fs::path& executable, std::string_view extension) {
    fs::path sibling = executable;
    sibling.replace_extension(extension);
    return sibling;
}

// The real process behind the hooks. The callables are asked at the moment of use, so the bound
// port or the lock is current, while `state_dir` is fixed when the environment is built.
SelfUpdateEnvironment SelfUpdateEnvironment::process() {
    return {
        .public_key = embedded_update_public_key,
        .owns_node_lock = [] { return node::owns_node_lock(); },
        .data_gateway_enabled = gateway::data_gateway_enabled,
        .systemd_readiness = systemd_handover_readiness,
        .executable = current_exe_path,
        .state_dir = default_state_dir(),
        .own_gateway_port = gateway::gateway_bound_port,
        .exit_after_reply = [](const router::ModuleContext& context) { spawn_exit_after_update_reply(context.executor); },
        .drive_handover =
            [](const router::ModuleContext& context, StartedHandover started) {
                // The driver outlives the command and its reference to the context, so it is given
                // shared ownership.
                spawn_handover_driver(context.to_arc(), std::move(started));
            },
    };
}

// Runs in three stages: refusals that cost nothing, then obtaining and verifying, then the changes
// to the disk. An error in the first two leaves the installed executable untouched. `environment`
// is taken by value, so it lives in the coroutine's frame across every wait.
asio::awaitable<CommandResult> run_self_update(json::Value payload, const router::ModuleContext& context,
                                               SelfUpdateEnvironment environment) {
    // Lives in the coroutine's frame, so the flag stays taken across each `co_await` and is
    // released at whichever `co_return` ends the command.
    auto guard = SelfUpdateGuard::try_take();
    if (!guard) co_return std::unexpected(CommandError::message("a worker self-update is already being prepared"));
    const std::optional<std::string> public_key = environment.public_key();
    if (!public_key) {
        co_return std::unexpected(
            CommandError::capability_unavailable("self-update is not configured (no signing key embedded)"));
    }
    const fs::path directory = context.runtime_dir;
    // An early refusal before any download. A missing or unreadable record lets the update go on
    // here; in handover mode `write_new_handover_record` judges it again under the state lock.
    auto reading = [record_path = directory / node::kHandoverRecordFile] { return node::read_handover_record(record_path); };
    if (auto record = co_await util::run_blocking(context.blocking.get(), std::move(reading));
        record && record->is_live(protocol::unix_now_ms())) {
        co_return std::unexpected(CommandError::message("a worker self-update handover is already active"));
    }
    if (!environment.owns_node_lock()) {
        co_return std::unexpected(
            CommandError::message("self-update is refused until this worker owns the kernel singleton lock"));
    }
    // The path is chosen before anything is installed: a gateway that serves
    // nothing yet has nothing to hand over, and its replacement could never
    // report ready.
    const std::uint16_t own_port = environment.data_gateway_enabled() ? environment.own_gateway_port() : 0;
    // Port 0 stands for a gateway that is disabled or not bound, and selects the plain restart.
    const bool handover_mode = own_port != 0;
    if (handover_mode) {
        if (const SystemdHandoverReadiness readiness = environment.systemd_readiness(); !readiness.ready) {
            co_return std::unexpected(CommandError::message(readiness.detail));
        }
        // Refused before anything is installed: the replacement could never
        // bind a port of its own.
        if (handover_data_port() == gateway::configured_data_port()) {
            co_return std::unexpected(CommandError::message("TMBR_HANDOVER_DATA_PORT must differ from TMBR_DATA_PORT"));
        }
    }

    const UpdateRequest request = read_update_request(payload);
    // The release endpoint is worked out here, before the job is queued, so the blocking thread
    // does not touch the context.
    auto obtaining = [&request, directory, releases = release_endpoint(context)] {
        return obtain_artefact(request, directory, releases);
    };
    auto artefact = co_await util::run_blocking(context.blocking.get(), std::move(obtaining));
    if (!artefact) co_return std::unexpected(std::move(artefact.error()));
    // Verifies and hashes the bytes in memory, the same ones that are installed below; a staged
    // file changed on disk after it was read has no effect. The digest is computed only for bytes
    // whose signature was accepted.
    auto checking = [&artefact, &public_key]() -> std::expected<std::string, std::string> {
        if (auto verified = verify_minisign_file(*public_key, artefact->executable, artefact->signature); !verified) {
            return std::unexpected(std::move(verified.error()));
        }
        return util::to_hex(util::sha256(artefact->executable));
    };
    const auto digest = co_await util::run_blocking(context.blocking.get(), std::move(checking));
    if (!digest) co_return std::unexpected(CommandError::message(digest.error()));

    // Looked up once, before the swap. The same path then serves the installation, the restore and
    // the start of the replacement.
    const auto executable = environment.executable();
    if (!executable) {
        co_return std::unexpected(CommandError::message(fmt::format("cannot locate exe: {}", executable.error().message())));
    }
    auto installing = [&executable, &artefact] { return install_executable(*executable, artefact->executable); };
    if (auto installed = co_await util::run_blocking(context.blocking.get(), std::move(installing)); !installed) {
        co_return std::unexpected(std::move(installed.error()));
    }
    // `clear` alone would keep the capacity, so `shrink_to_fit` asks for the memory back before a
    // second worker may start beside this one. From here on only the digest is needed.
    artefact->executable.clear();
    artefact->executable.shrink_to_fit();

    const fs::path marker_path = update_marker_path(environment.state_dir);
    const UpdateMarker marker{.state = std::string(kUpdateMarkerFresh),
                              .version = request.version,
                              .updated_at_ms = static_cast<std::uint64_t>(protocol::unix_now_ms())};
    auto marking = [&marker_path, &marker] { return save_update_marker(marker_path, marker); };
    // The new executable must not stay without its marker, so the backup goes back. Nothing has
    // been started or consumed at this point, and the command can be sent again.
    if (auto saved = co_await util::run_blocking(context.blocking.get(), std::move(marking)); !saved) {
        (void)restore_exe_backup(*executable);
        co_return std::unexpected(
            CommandError::message(fmt::format("cannot persist update probation marker: {}", saved.error().text)));
    }
    host_update_logger.info("new worker executable installed",
                {{"version", request.version}, {"sha256", *digest}, {"handover", handover_mode}});

    // In restart mode the installation is the last step that can fail. The exit is only scheduled
    // here, which leaves time for the reply returned below to be sent.
    if (!handover_mode) {
        remove_named_files(artefact->named);
        environment.exit_after_reply(context);
        co_return restart_reply(request.version);
    }
    // Awaited rather than started on its own, because `start_handover` takes references to locals
    // of this frame.
    co_return co_await start_handover(context, environment, request, artefact->named, *executable, marker_path, *digest, own_port);
}

}  // namespace tamber_worker::selfupdate
