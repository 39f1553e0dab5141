/*
 * Keeps, for one staging, an append-only log and an in-memory map of the source identity each path
 * was copied from, so that a continued copy can tell whether its kept bytes still match. Opening
 * reads the log into the map once; after that proven answers from the map alone, while record
 * appends to the log first and then updates the map. One mutex guards both, so threads may share
 * the object.
 */
#include "cache/staging_sources.hpp"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "cache/file_copy.hpp"
#include "cache/staging_area.hpp"

namespace tamber_worker::cache {

namespace {

// A record larger than this is not read: its staging starts over.
constexpr off_t kRecordLimit = 256LL * 1024 * 1024;

std::string record_name(std::string_view staged) { return fmt::format("{}{}", staged, kStagingSourcesSuffix); }

CopyError record_failed(const std::string& display, int error) {
    return {CopyError::Kind::Context, fmt::format("cannot write the source record {}", display),
            {error, std::generic_category()}};
}

// The pairs of the record's text; a last pair cut short is left out.
std::map<std::string, std::string> parse(std::string_view text) {
    std::map<std::string, std::string> known;
    while (true) {
        const std::size_t path_end = text.find('\0');
        if (path_end == std::string_view::npos) break;
        const std::size_t identity_end = text.find('\0', path_end + 1);
        if (identity_end == std::string_view::npos) break;
        // For "a\0X\0" path_end is 1 and identity_end is 3, so a maps to X and four bytes are
        // dropped. Assignment lets a later pair replace an earlier one: a further (a, Y) leaves a
        // mapped to Y.
        known[std::string(text.substr(0, path_end))] = std::string(text.substr(path_end + 1, identity_end - path_end - 1));
        text.remove_prefix(identity_end + 1);
    }
    return known;
}

}  // namespace

// The change time is included because a rewrite that sets the modification time back still moves
// it. The text is stored and later compared whole, so any change to this format leaves earlier
// records unproven.
std::string mounted_source_identity(const struct stat& status) {
    return fmt::format("mounted dev={} ino={} size={} ctime={}.{:09} mtime={}.{:09}", status.st_dev, status.st_ino,
                       status.st_size, status.st_ctim.tv_sec, status.st_ctim.tv_nsec, status.st_mtim.tv_sec,
                       status.st_mtim.tv_nsec);
}

// Public because std::make_shared in open_at has to reach it.
StagingSources::StagingSources(util::UniqueFd file, std::string display, std::map<std::string, std::string> known)
    : file_(std::move(file)), display_(std::move(display)), known_(std::move(known)) {}

std::expected<std::shared_ptr<StagingSources>, CopyError> StagingSources::open(const StagingArea& area,
                                                                              std::string_view staged, bool fresh) {
    const std::string name = record_name(staged);
    return open_at(area.fd(), name, area.display(name), fresh);
}

std::expected<std::shared_ptr<StagingSources>, CopyError> StagingSources::open_at(int folder, const std::string& name,
                                                                                 std::string display, bool fresh) {
    // Inside a folder of the worker's own; never a link.
    util::UniqueFd file(
        ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | (fresh ? O_TRUNC : 0), 0600));
    if (!file.valid()) return std::unexpected(record_failed(display, errno));
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return std::unexpected(record_failed(display, errno));
    std::string text;
    // A record of exactly 256 MiB is still read; one byte more empties it.
    if (!S_ISREG(status.st_mode) || status.st_size > kRecordLimit) {
        // Unusable: every kept file goes unproven, and the record starts over.
        if (::ftruncate(file.get(), 0) != 0) return std::unexpected(record_failed(display, errno));
    } else {
        text.resize(static_cast<std::size_t>(status.st_size));
        std::size_t have = 0;
        while (have < text.size()) {
            const ssize_t got = ::pread(file.get(), text.data() + have, text.size() - have, static_cast<off_t>(have));
            if (got < 0 && errno == EINTR) continue;
            // End of file or a read error ends the loop without failing: what arrived is parsed,
            // and a path with no pair in it is simply unproven.
            if (got <= 0) break;
            have += static_cast<std::size_t>(got);
        }
        text.resize(have);
    }
    return std::make_shared<StagingSources>(std::move(file), std::move(display), parse(text));
}

void StagingSources::remove(const StagingArea& area, std::string_view staged) {
    (void)::unlinkat(area.fd(), record_name(staged).c_str(), 0);
}

bool StagingSources::proven(const std::string& path, std::string_view identity) const {
    const std::lock_guard lock(mutex_);
    const auto found = known_.find(path);
    return found != known_.end() && found->second == identity;
}

std::expected<void, CopyError> StagingSources::record(const std::string& path, std::string_view identity) {
    const std::lock_guard lock(mutex_);
    // An unchanged pair is not appended again, so repeated attempts on the same source do not grow
    // the log.
    if (const auto found = known_.find(path); found != known_.end() && found->second == identity) return {};
    // NUL can end both parts because neither a file path nor the identity text contains one.
    std::string pair = path;
    pair.push_back('\0');
    pair.append(identity);
    pair.push_back('\0');
    // One append: pairs of several copiers never interleave.
    if (auto written = write_all(file_.get(), pair.data(), pair.size()); !written) {
        return std::unexpected(record_failed(display_, written.error().value()));
    }
    // Updated only after the append succeeded, so proven does not vouch for a pair the log failed
    // to take.
    known_[path] = std::string(identity);
    return {};
}

}  // namespace tamber_worker::cache
