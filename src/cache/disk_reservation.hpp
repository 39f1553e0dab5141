// Space promised to transfers in flight, per file system. Several transfers may
// write to one disk at once; each checks before it starts that the disk can
// take what it will write, counting what the others have already been promised,
// and the worker always leaves 100 MiB of every file system free.
//
// A path that does not exist yet (a staging directory about to be created) is
// measured on its nearest existing ancestor, its anchor.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace tamber_worker::cache {

// Kept free on every file system beyond everything reserved on it.
inline constexpr std::uint64_t kReserveFloorBytes = 100ull * 1024 * 1024;

// What the file-system statistics call reports.
struct FilesystemFigures {
    std::uint64_t fragment_size = 0;
    std::uint64_t block_size = 0;
    // Blocks available to unprivileged users.
    std::uint64_t available_blocks = 0;
};

// statvfs of a path; none when the call fails.
using FilesystemFiguresSource = std::function<std::optional<FilesystemFigures>(const std::filesystem::path&)>;
[[nodiscard]] std::optional<FilesystemFigures> statvfs_figures(const std::filesystem::path& path);
// fstatvfs of a folder the caller holds; none when the call fails.
using FolderFiguresSource = std::function<std::optional<FilesystemFigures>(int folder)>;
[[nodiscard]] std::optional<FilesystemFigures> fstatvfs_figures(int folder);

// Free bytes from the figures: the fragment size (the block size when that is
// 0) times the available blocks, saturating.
[[nodiscard]] std::uint64_t free_bytes_of(const FilesystemFigures& figures);

// The path itself when it exists (links followed), else its nearest existing ancestor.
[[nodiscard]] std::optional<std::filesystem::path> filesystem_anchor(const std::filesystem::path& path);

// Bytes available to unprivileged users on the file system of the path's anchor.
[[nodiscard]] std::optional<std::uint64_t> filesystem_free_bytes(const std::filesystem::path& path);
// The same on the file system of the folder held by `folder`.
[[nodiscard]] std::optional<std::uint64_t> filesystem_free_bytes_at(int folder);

struct FilesystemIdentity {
    std::filesystem::path anchor;
    std::uint64_t device = 0;
};
[[nodiscard]] std::optional<FilesystemIdentity> filesystem_identity(const std::filesystem::path& path);

struct DiskReservationError {
    enum class Kind {
        CannotResolveFilesystem,  // the requested path
        CannotReadFreeSpace,      // the anchor
        RegistryUnavailable,
        ReserveExhausted,   // the anchor
        InsufficientSpace,  // the anchor and the requested bytes
    };

    Kind kind = Kind::CannotResolveFilesystem;
    std::filesystem::path path;
    std::uint64_t requested_bytes = 0;

    [[nodiscard]] std::string display() const;
    bool operator==(const DiskReservationError&) const = default;
};

class DiskReservation;

// The bytes reserved per file system (keyed by device number). One per
// process (`process_disk_reservations`); tests build their own with injected
// figures.
class DiskReservationRegistry {
public:
    explicit DiskReservationRegistry(FilesystemFiguresSource figures = statvfs_figures,
                                     FolderFiguresSource folder_figures = fstatvfs_figures);
    DiskReservationRegistry(const DiskReservationRegistry&) = delete;
    DiskReservationRegistry& operator=(const DiskReservationRegistry&) = delete;

    [[nodiscard]] std::expected<DiskReservation, DiskReservationError> reserve(const std::filesystem::path& path,
                                                                               std::uint64_t bytes);
    // 0 when nothing is reserved on the device.
    [[nodiscard]] std::uint64_t reserved_bytes_on(std::uint64_t device) const;
    // Free bytes of the path's anchor through this registry's figures.
    [[nodiscard]] std::optional<std::uint64_t> free_bytes(const std::filesystem::path& path) const;
    // Free bytes of the file system of the folder held by `folder`, through
    // this registry's figures of a folder.
    [[nodiscard]] std::optional<std::uint64_t> free_bytes_at(int folder) const;

private:
    friend class DiskReservation;
    // Takes up to `bytes` off the device's entry, removing it once it reaches 0.
    void give_back(std::uint64_t device, std::uint64_t bytes);

    FilesystemFiguresSource figures_;
    FolderFiguresSource folder_figures_;
    mutable std::mutex mutex_;
    std::map<std::uint64_t, std::uint64_t> reserved_;
};

[[nodiscard]] DiskReservationRegistry& process_disk_reservations();
// `reserved_bytes_on` of the process registry.
[[nodiscard]] std::uint64_t reserved_bytes_on(std::uint64_t device);

// One transfer's reservation; dropping it returns what it still holds.
class DiskReservation {
public:
    // A reservation in the process registry.
    [[nodiscard]] static std::expected<DiskReservation, DiskReservationError> reserve(
        const std::filesystem::path& path, std::uint64_t bytes);

    DiskReservation(DiskReservation&& other) noexcept;
    DiskReservation& operator=(DiskReservation&& other) noexcept;
    DiskReservation(const DiskReservation&) = delete;
    DiskReservation& operator=(const DiskReservation&) = delete;
    ~DiskReservation();

    // `bytes` have been written and leave the reservation (never more than it
    // still holds). Safe from any thread while the owner keeps the handle.
    void consume(std::uint64_t bytes);
    // The file system still holds the floor beyond everything reserved on it.
    [[nodiscard]] std::expected<void, DiskReservationError> check_headroom() const;

    [[nodiscard]] const std::filesystem::path& anchor() const { return anchor_; }
    [[nodiscard]] std::uint64_t device() const { return device_; }
    [[nodiscard]] std::uint64_t bytes() const { return bytes_.load(); }

private:
    friend class DiskReservationRegistry;
    DiskReservation(DiskReservationRegistry* registry, std::filesystem::path anchor, std::uint64_t device,
                    std::uint64_t bytes)
        : registry_(registry), anchor_(std::move(anchor)), device_(device), bytes_(bytes) {}
    void release();

    DiskReservationRegistry* registry_ = nullptr;
    std::filesystem::path anchor_;
    std::uint64_t device_ = 0;
    std::atomic<std::uint64_t> bytes_{0};
};

}  // namespace tamber_worker::cache
