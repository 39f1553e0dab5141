#include "node/identity.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include "node/trusted_file.hpp"
#include "util/atomic_file.hpp"
#include "util/json_record.hpp"
#include "util/system_text.hpp"
#include "util/utf8.hpp"

namespace tamber_worker::node {

}  // namespace tamber_worker::node

namespace tamber_worker::json {
template <>
struct Codec<node::IdentityMeta> : RecordCodec<node::IdentityMeta> {
    static constexpr std::string_view name = "struct IdentityMeta";
    static constexpr auto fields = std::tuple{
        required("worker_id", &node::IdentityMeta::worker_id),   required("org_id", &node::IdentityMeta::org_id),
        required("role", &node::IdentityMeta::role),             required("not_after", &node::IdentityMeta::not_after),
        required("spki_pin", &node::IdentityMeta::spki_pin),     required("controller_url", &node::IdentityMeta::controller_url),
    };
};
}  // namespace tamber_worker::json

namespace tamber_worker::node {

namespace {

constexpr std::string_view kDefaultIdentityDir = "/etc/tamber/identity";
constexpr std::string_view kIdentityFile = "identity.json";
constexpr std::string_view kKeyFile = "key.pem";
constexpr std::string_view kCertFile = "cert.pem";
constexpr std::string_view kCaFile = "ca.pem";

// Named by the file the caller asked for (not its hidden temporary), so that the
// operator finds the folder the worker could not write.
core::WorkerError io_error(const std::filesystem::path& path, int error) {
    return core::WorkerError::io(fmt::format("{}: {}", path.string(), util::system_text(error)));
}

bool fsync_retrying(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

// A rename or a new entry in the held folder made durable; a folder that
// cannot be synced only leaves that in doubt.
void sync_folder_ignoring_failure(int folder) { (void)::fsync(folder); }

std::atomic<int> moves_until_fault{0};

int move_into_place(int folder, const std::string& from, const std::string& to) {
    if (moves_until_fault.load() > 0 && moves_until_fault.fetch_sub(1) == 1) {
        errno = EIO;
        return -1;
    }
    return ::renameat(folder, from.c_str(), folder, to.c_str());
}

// A folder a file of the host's identity cannot be written beneath: missing
// as the system says it; another user's (or one others may write) with the
// folder, why and the fix.
core::WorkerError folder_refused(const TrustedWriteError& error) {
    // What the system refused (missing, no folder, not made, not reached) is said in its words.
    if (!error.folder || error.folder->unusable || !error.folder->status_known) {
        return core::WorkerError::io(fmt::format("{}: {}", error.path, util::system_text(error.error.value())));
    }
    return core::WorkerError::config(error.text());
}

// The identity folder on a disk that is not mounted: what is there lies on
// the file system beneath the disk, and another identity once it is mounted
// (another controller, another key). It is never read, made or written; the
// start ends naming the fix, as it does for the id files.
std::optional<core::WorkerError> identity_folder_unmounted(const std::filesystem::path& dir) {
    const auto said = on_unmounted_disk(dir);
    if (!said) return std::nullopt;
    return core::WorkerError::config(
        fmt::format("the identity folder {}; mount the disk there (the identity is kept on it), or set "
                    "TMBR_IDENTITY_DIR to a folder on a disk that is mounted",
                    *said));
}

// The whole path: the operator must find the file (the folder may be another
// through TMBR_IDENTITY_DIR) and see why it could not be read.
core::WorkerError unreadable_file(const std::filesystem::path& path, std::string_view error) {
    return core::WorkerError::identity_store(fmt::format("{}: {}", path.string(), error));
}

// Why a file of the identity folder cannot be read. What the system refused
// is said in its own words; a file that cannot serve as it is (a FIFO, a link
// to nothing, another user's, too large), with its fix. Only the record's
// absence is "not enrolled".
core::WorkerError identity_read_error(const std::filesystem::path& path, const TrustedFileError& error, bool record) {
    // A folder in a file's place is said as the system says it.
    const bool unreadable = error.not_found() || error.kind == TrustedFileError::Kind::Unreadable ||
                            (error.kind == TrustedFileError::Kind::NotRegular && error.error == EISDIR);
    if (record && error.not_found()) return core::WorkerError::not_enrolled();
    // The identity folder (or one on its way) is a file: the host could
    // neither read an identity there nor keep one, so this is said with
    // the entry in the way rather than taken as "not enrolled".
    if (error.error == ENOTDIR) return core::WorkerError::identity_store(error.text());
    if (unreadable) return unreadable_file(path, util::system_text(error.error));
    return core::WorkerError::identity_store(error.text());
}

// A file of the identity folder, read as the worker reads every file it
// trusts, beneath the folder as it was opened and judged.
std::expected<std::string, core::WorkerError> read_identity_file(int folder, const std::filesystem::path& path,
                                                                 bool record) {
    auto read = read_trusted_file_beneath(folder, path, kIdentityFileLimit);
    if (!read) return std::unexpected(identity_read_error(path, read.error(), record));
    if (!util::is_valid_utf8(read->bytes)) return std::unexpected(unreadable_file(path, "stream did not contain valid UTF-8"));
    return std::move(read->bytes);
}

}  // namespace

std::filesystem::path identity_dir() {
    const char* value = std::getenv("TMBR_IDENTITY_DIR");
    if (value != nullptr && util::is_valid_utf8(value)) {
        return std::filesystem::path(value);
    }
    return std::filesystem::path(kDefaultIdentityDir);
}

std::string identity_meta_text(const IdentityMeta& meta) { return json::dump_pretty(json::write(meta)); }

std::expected<IdentityMeta, std::string> parse_identity_meta(std::string_view text) {
    auto meta = json::read_text<IdentityMeta>(text);
    if (!meta) {
        return std::unexpected(meta.error().text());
    }
    return std::move(*meta);
}

std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(util::system_text(errno));
    }
    std::string text;
    std::array<char, 16384> buffer;
    for (;;) {
        const ssize_t count = ::read(fd, buffer.data(), buffer.size());
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int error = errno;
            ::close(fd);
            return std::unexpected(util::system_text(error));
        }
        if (count == 0) {
            break;
        }
        text.append(buffer.data(), static_cast<std::size_t>(count));
    }
    ::close(fd);
    if (!util::is_valid_utf8(text)) {
        return std::unexpected(std::string("stream did not contain valid UTF-8"));
    }
    return text;
}

std::expected<WorkerIdentity, core::WorkerError> load_identity(const std::filesystem::path& dir) {
    if (auto unmounted = identity_folder_unmounted(dir)) return std::unexpected(std::move(*unmounted));
    const auto record_path = dir / kIdentityFile;
    // One folder, opened and judged once: the record and the files it goes
    // with are one set, never parts of two folders swapped on the way.
    auto folder = open_trusted_file_folder(record_path);
    if (!folder) return std::unexpected(identity_read_error(record_path, folder.error(), true));
    // Only a record that is not there means "not enrolled": start-up never
    // enrolls over an identity it merely failed to read.
    auto record_text = read_identity_file(folder->get(), record_path, true);
    if (!record_text) return std::unexpected(std::move(record_text.error()));
    auto meta = parse_identity_meta(*record_text);
    if (!meta) {
        // Never enrolled over: the record is the host's identity. The operator
        // restores it, or removes the folder to enroll the host anew.
        return std::unexpected(core::WorkerError::identity_store(
            fmt::format("{}: {} (restore the file, or remove {} and enroll the host again)", record_path.string(),
                        meta.error(), dir.string())));
    }

    WorkerIdentity identity{.meta = std::move(*meta)};
    const std::array<std::pair<std::string_view, std::string*>, 3> pem_files{{
        {kKeyFile, &identity.key_pem},
        {kCertFile, &identity.cert_pem},
        {kCaFile, &identity.ca_pem},
    }};
    for (const auto& [name, destination] : pem_files) {
        auto text = read_identity_file(folder->get(), dir / name, false);
        if (!text) return std::unexpected(std::move(text.error()));
        *destination = std::move(*text);
    }
    return identity;
}

std::expected<std::string, core::WorkerError> random_uuid_v4() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        return std::unexpected(core::WorkerError::certificate_generation("could not generate installation UUID"));
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text += '-';
        }
        text += fmt::format("{:02x}", bytes[i]);
    }
    return text;
}

std::expected<StagedFile, core::WorkerError> stage_file(int folder, const std::filesystem::path& target,
                                                  std::string_view bytes, mode_t mode) {
    auto uuid = random_uuid_v4();
    if (!uuid) {
        return std::unexpected(std::move(uuid.error()));
    }
    const std::string name = target.filename().empty() ? std::string("file") : target.filename().string();
    StagedFile staged{.temporary = fmt::format(".{}.{}.tmp", name, *uuid), .name = name, .target = target};

    const int fd =
        ::openat(folder, staged.temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        return std::unexpected(io_error(target, errno));
    }
    const bool written = ::fchmod(fd, mode) == 0 && util::write_all(fd, bytes) && fsync_retrying(fd);
    const int error = errno;
    if (::close(fd) != 0 && written) {
        const int close_error = errno;
        ::unlinkat(folder, staged.temporary.c_str(), 0);
        return std::unexpected(io_error(target, close_error));
    }
    if (!written) {
        ::unlinkat(folder, staged.temporary.c_str(), 0);
        return std::unexpected(io_error(target, error));
    }
    return staged;
}

std::expected<void, core::WorkerError> write_private_file(const std::filesystem::path& target, std::string_view bytes) {
    // Root writes only beneath a folder no other user can change, judged
    // from `/`; every step after is taken beneath that very folder.
    const std::filesystem::path parent = target.parent_path();
    if (auto unmounted = identity_folder_unmounted(parent.empty() ? std::filesystem::path(".") : parent)) {
        return std::unexpected(std::move(*unmounted));
    }
    auto judged = open_trusted_folder_of(target);
    if (!judged) return std::unexpected(folder_refused(judged.error()));
    const int folder = judged->fd.get();
    auto staged = stage_file(folder, target, bytes, 0600);
    if (!staged) {
        return std::unexpected(std::move(staged.error()));
    }
    if (::renameat(folder, staged->temporary.c_str(), folder, staged->name.c_str()) != 0) {
        const int error = errno;
        ::unlinkat(folder, staged->temporary.c_str(), 0);
        return std::unexpected(io_error(target, error));
    }
    sync_folder_ignoring_failure(folder);
    return {};
}

std::expected<void, core::WorkerError> write_identity_files(const std::filesystem::path& dir, const IdentityFiles& files) {
    // Made, and judged from `/`, before anything is changed in it: another
    // user's folder is never made private to root nor written into.
    if (auto unmounted = identity_folder_unmounted(dir)) return std::unexpected(std::move(*unmounted));
    auto judged = make_trusted_folder(dir);
    if (!judged) return std::unexpected(folder_refused(judged.error()));
    // Every step below is taken beneath this descriptor: the set lands
    // whole in the folder judged, whatever its path leads to meanwhile.
    const int folder = judged->fd.get();
    // Best effort: a directory whose mode cannot be changed (read-only bind
    // mount of an existing tree) still takes private files.
    (void)::fchmod(folder, 0700);

    const std::string record = identity_meta_text(files.meta);
    // "identity.json" last: while it is missing the host counts as not enrolled,
    // so every other file must already be in place when it appears.
    const std::array<std::tuple<std::string_view, std::string_view, mode_t>, 4> set{{
        {kKeyFile, files.key_pem, 0600},
        {kCertFile, files.cert_pem, 0600},
        {kCaFile, files.ca_pem, 0644},
        {kIdentityFile, record, 0600},
    }};

    std::vector<StagedFile> staged;
    auto discard = [&](const std::vector<StagedFile>& list) {
        for (const StagedFile& file : list) {
            ::unlinkat(folder, file.temporary.c_str(), 0);
        }
    };
    for (const auto& [name, bytes, mode] : set) {
        auto file = stage_file(folder, dir / name, bytes, mode);
        if (!file) {
            discard(staged);
            return std::unexpected(std::move(file.error()));
        }
        staged.push_back(std::move(*file));
    }

    // Keep the files being replaced under hidden names until the new set is
    // complete, so that a failure part way can put the old identity back.
    auto backup_tag = random_uuid_v4();
    if (!backup_tag) {
        discard(staged);
        return std::unexpected(std::move(backup_tag.error()));
    }
    std::vector<StagedFile> backups;
    for (const StagedFile& file : staged) {
        std::string backup = fmt::format(".{}.{}.old", file.name, *backup_tag);
        if (::linkat(folder, file.name.c_str(), folder, backup.c_str(), 0) == 0) {
            backups.push_back({.temporary = std::move(backup), .name = file.name, .target = file.target});
        } else if (errno != ENOENT) {
            const int error = errno;
            discard(backups);
            discard(staged);
            return std::unexpected(io_error(file.target, error));
        }
    }

    auto restore = [&] {
        for (const StagedFile& backup : backups) {
            (void)::renameat(folder, backup.temporary.c_str(), folder, backup.name.c_str());
            // A target that was never replaced still is the backup's inode, and
            // rename between two links of one file does nothing: drop the name.
            (void)::unlinkat(folder, backup.temporary.c_str(), 0);
        }
    };
    // Without the old record a crash during the moves leaves "not enrolled"
    // (start-up enrolls again) rather than an old record over a new key.
    if (::unlinkat(folder, std::string(kIdentityFile).c_str(), 0) != 0 && errno != ENOENT) {
        const int error = errno;
        discard(backups);
        discard(staged);
        return std::unexpected(io_error(dir / kIdentityFile, error));
    }
    for (std::size_t i = 0; i < staged.size(); ++i) {
        if (move_into_place(folder, staged[i].temporary, staged[i].name) != 0) {
            const int error = errno;
            std::vector<StagedFile> left(staged.begin() + static_cast<std::ptrdiff_t>(i), staged.end());
            discard(left);
            // Files of the new set that had no predecessor are taken away again.
            for (std::size_t j = 0; j < i; ++j) {
                const bool had_backup = std::ranges::any_of(
                    backups, [&](const StagedFile& backup) { return backup.name == staged[j].name; });
                if (!had_backup) {
                    ::unlinkat(folder, staged[j].name.c_str(), 0);
                }
            }
            restore();
            sync_folder_ignoring_failure(folder);
            return std::unexpected(io_error(staged[i].target, error));
        }
    }
    sync_folder_ignoring_failure(folder);
    discard(backups);
    return {};
}

namespace identity_detail {
void fail_nth_identity_move(int n) { moves_until_fault.store(n); }
}  // namespace identity_detail

}  // namespace tamber_worker::node
