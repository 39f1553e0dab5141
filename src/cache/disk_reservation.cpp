/*
 * Measures free space and keeps a per-device count of bytes promised to writers. A reservation
 * resolves its path to an existing ancestor, reads that file system's figures and, under the
 * registry's mutex, is granted only if the free bytes cover earlier promises, the floor and the
 * new request. The returned handle then carries its share: consuming, releasing, destroying or
 * overwriting it hands bytes back to the registry that issued it. The handle's own amount is
 * atomic and the registry's map is guarded by the mutex, so the two are updated one after the
 * other, not as one step.
 */
#include "cache/disk_reservation.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include <sys/stat.h>
#include <sys/statvfs.h>

#include "cache/hub_layout.hpp"
#include "util/saturating.hpp"

namespace tamber_worker::cache {

namespace {

// Every stat failure counts as absent, not just a missing name. A dangling link therefore sends
// the anchor search on to the parent folder.
bool exists_through_links(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

std::optional<FilesystemFigures> statvfs_figures(const std::filesystem::path& path) {
    struct statvfs figures {};
    if (::statvfs(path.c_str(), &figures) != 0) return std::nullopt;
    return FilesystemFigures{figures.f_frsize, figures.f_bsize, figures.f_bavail};
}

std::optional<FilesystemFigures> fstatvfs_figures(int folder) {
    struct statvfs figures {};
    if (::fstatvfs(folder, &figures) != 0) return std::nullopt;
    return FilesystemFigures{figures.f_frsize, figures.f_bsize, figures.f_bavail};
}

// For example, 4096-byte fragments with 25600 available blocks give 104857600 bytes, exactly the
// floor. An overflowing product becomes UINT64_MAX instead of wrapping to a small figure.
std::uint64_t free_bytes_of(const FilesystemFigures& figures) {
    const std::uint64_t unit = figures.fragment_size != 0 ? figures.fragment_size : figures.block_size;
    std::uint64_t product = 0;
    return __builtin_mul_overflow(unit, figures.available_blocks, &product) ? UINT64_MAX : product;
}

std::optional<std::filesystem::path> filesystem_anchor(const std::filesystem::path& path) {
    // The system calls take a C string, so an embedded NUL would cut the path short and measure a
    // different one.
    if (path.empty() || path.native().find('\0') != std::string::npos) return std::nullopt;
    std::filesystem::path current = path;
    while (!exists_through_links(current)) {
        std::filesystem::path parent = current.parent_path();
        // The climb ends at the root, which is its own parent, or when a relative path runs out: a
        // missing "a/b" tries "a" and then gives up, without falling back to the working
        // directory.
        if (parent.empty() || parent == current) return std::nullopt;
        current = std::move(parent);
    }
    return current;
}

std::optional<std::uint64_t> filesystem_free_bytes(const std::filesystem::path& path) {
    return process_disk_reservations().free_bytes(path);
}

std::optional<std::uint64_t> filesystem_free_bytes_at(int folder) {
    return process_disk_reservations().free_bytes_at(folder);
}

std::optional<FilesystemIdentity> filesystem_identity(const std::filesystem::path& path) {
    auto anchor = filesystem_anchor(path);
    if (!anchor) return std::nullopt;
    struct stat info {};
    // The anchor can disappear after the search found it, so this second stat may still fail.
    if (::stat(anchor->c_str(), &info) != 0) return std::nullopt;
    return FilesystemIdentity{std::move(*anchor), static_cast<std::uint64_t>(info.st_dev)};
}

std::string DiskReservationError::display() const {
    const std::string where = lossy_text(path.native());
    switch (kind) {
        case Kind::CannotResolveFilesystem:
            return "cannot resolve filesystem for " + where;
        case Kind::CannotReadFreeSpace:
            return "cannot read free space for " + where;
        case Kind::RegistryUnavailable:
            return "disk reservation registry is unavailable";
        // The 100 MiB in both messages is literal text, so a change to kReserveFloorBytes has to
        // be repeated here.
        case Kind::ReserveExhausted:
            return "disk reserve exhausted on " + where + ": Tamber must leave 100 MiB free";
        case Kind::InsufficientSpace:
            return "not enough usable disk space on " + where + ": the transfer needs " +
                   std::to_string(requested_bytes) + " bytes and Tamber must leave 100 MiB free";
    }
    return {};
}

DiskReservationRegistry::DiskReservationRegistry(FilesystemFiguresSource figures, FolderFiguresSource folder_figures)
    : figures_(std::move(figures)), folder_figures_(std::move(folder_figures)) {}

std::optional<std::uint64_t> DiskReservationRegistry::free_bytes(const std::filesystem::path& path) const {
    const auto anchor = filesystem_anchor(path);
    if (!anchor) return std::nullopt;
    const auto figures = figures_(*anchor);
    if (!figures) return std::nullopt;
    return free_bytes_of(*figures);
}

std::optional<std::uint64_t> DiskReservationRegistry::free_bytes_at(int folder) const {
    const auto figures = folder_figures_(folder);
    if (!figures) return std::nullopt;
    return free_bytes_of(*figures);
}

// The floor counts once per device, not once per reservation. With 1000 MiB free and 300 MiB held,
// a request for 600 MiB needs exactly 1000 and is granted; one byte more is refused. A request for
// 0 bytes still needs the held bytes plus the floor.
std::expected<DiskReservation, DiskReservationError> DiskReservationRegistry::reserve(
    const std::filesystem::path& path, std::uint64_t bytes) {
    auto identity = filesystem_identity(path);
    if (!identity) return std::unexpected(DiskReservationError{DiskReservationError::Kind::CannotResolveFilesystem, path});
    // Measured outside the lock; compared and recorded under one hold of it,
    // so two reservations on one file system always see each other.
    const auto figures = figures_(identity->anchor);
    if (!figures) {
        return std::unexpected(DiskReservationError{DiskReservationError::Kind::CannotReadFreeSpace, identity->anchor});
    }
    const std::uint64_t free = free_bytes_of(*figures);
    const std::lock_guard lock(mutex_);
    const auto entry = reserved_.find(identity->device);
    const std::uint64_t held = entry == reserved_.end() ? 0 : entry->second;
    // Saturating sums stop a huge request from wrapping round to a small total that would pass the
    // comparison.
    const std::uint64_t needed = util::saturating_add(util::saturating_add(held, kReserveFloorBytes), bytes);
    if (free < needed) {
        return std::unexpected(
            DiskReservationError{DiskReservationError::Kind::InsufficientSpace, identity->anchor, bytes});
    }
    reserved_[identity->device] = util::saturating_add(held, bytes);
    // The handle is moved into the result while the mutex is still held. The emptied temporary
    // must not call give_back when destroyed, since that would lock the same mutex again; the move
    // constructor ensures this by clearing its registry and bytes.
    return DiskReservation(this, std::move(identity->anchor), identity->device, bytes);
}

std::uint64_t DiskReservationRegistry::reserved_bytes_on(std::uint64_t device) const {
    const std::lock_guard lock(mutex_);
    const auto entry = reserved_.find(device);
    return entry == reserved_.end() ? 0 : entry->second;
}

void DiskReservationRegistry::give_back(std::uint64_t device, std::uint64_t bytes) {
    const std::lock_guard lock(mutex_);
    const auto entry = reserved_.find(device);
    const std::uint64_t held = entry == reserved_.end() ? 0 : entry->second;
    // A missing entry reads as 0 held and always lands in this branch, so the other one can use
    // the iterator. With 500 held, returning 200 leaves 300, and returning 500 erases the entry.
    if (bytes >= held) {
        if (entry != reserved_.end()) reserved_.erase(entry);
    } else {
        entry->second = held - bytes;
    }
}

DiskReservationRegistry& process_disk_reservations() {
    // Never destroyed: reservations may be dropped during process exit.
    static auto* registry = new DiskReservationRegistry();
    return *registry;
}

std::uint64_t reserved_bytes_on(std::uint64_t device) { return process_disk_reservations().reserved_bytes_on(device); }

std::expected<DiskReservation, DiskReservationError> DiskReservation::reserve(const std::filesystem::path& path,
                                                                              std::uint64_t bytes) {
    return process_disk_reservations().reserve(path, bytes);
}

DiskReservation::DiskReservation(DiskReservation&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)),
      anchor_(std::move(other.anchor_)),
      device_(other.device_),
      bytes_(other.bytes_.exchange(0)) {}

DiskReservation& DiskReservation::operator=(DiskReservation&& other) noexcept {
    if (this != &other) {
        // The old share goes back before the fields are overwritten; otherwise it would stay
        // counted on its device. The self-assignment test keeps this from dropping the handle's
        // own bytes.
        release();
        registry_ = std::exchange(other.registry_, nullptr);
        anchor_ = std::move(other.anchor_);
        device_ = other.device_;
        bytes_ = other.bytes_.exchange(0);
    }
    return *this;
}

DiskReservation::~DiskReservation() { release(); }

void DiskReservation::release() {
    // Swapping in 0 claims the remainder exactly once, so a repeated release returns nothing
    // further.
    const std::uint64_t old = bytes_.exchange(0);
    if (old == 0 || registry_ == nullptr) return;
    registry_->give_back(device_, old);
}

void DiskReservation::consume(std::uint64_t bytes) {
    std::uint64_t previous = bytes_.load();
    // A failed exchange reloads `previous`, so each retry subtracts from the current amount and
    // concurrent consumers cannot return the same bytes twice.
    while (!bytes_.compare_exchange_weak(previous, util::saturating_sub(previous, bytes))) {
    }
    if (previous == 0 || registry_ == nullptr) return;
    // Only what was really taken goes back: from 100 held, consuming 30 returns 30, and then
    // consuming 100 returns the remaining 70. Until this call the registry counts too much rather
    // than too little.
    registry_->give_back(device_, std::min(bytes, previous));
}

std::expected<void, DiskReservationError> DiskReservation::check_headroom() const {
    const auto free = registry_ ? registry_->free_bytes(anchor_) : filesystem_free_bytes(anchor_);
    if (!free) return std::unexpected(DiskReservationError{DiskReservationError::Kind::CannotReadFreeSpace, anchor_});
    // The total includes this handle's own unconsumed bytes. With 250 MiB reserved on the device,
    // 350 MiB free passes and one byte less fails.
    const std::uint64_t reserved = registry_ ? registry_->reserved_bytes_on(device_) : 0;
    if (*free < util::saturating_add(reserved, kReserveFloorBytes)) {
        return std::unexpected(DiskReservationError{DiskReservationError::Kind::ReserveExhausted, anchor_});
    }
    return {};
}

}  // namespace tamber_worker::cache
