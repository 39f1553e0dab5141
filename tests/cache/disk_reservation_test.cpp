/*
 * Checks the registry that promises disk space to transfers. A request is granted only if the free
 * space covers what is already reserved on that device, the request itself and a floor that must
 * stay free. A reservation shrinks as its bytes are consumed and gives the rest back when
 * destroyed. The tests set the free space through an injected source, so the limits can be hit to
 * the byte, and they declare the registry before its reservations, so that the reservations are
 * destroyed first.
 */
#include "cache/disk_reservation.hpp"

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/config_fixtures.hpp"

namespace tamber_worker {
namespace {

namespace fs = std::filesystem;
using cache::DiskReservationError;
using cache::kReserveFloorBytes;
using testing::TempDir;

// A file system whose free space the test sets.
struct InjectedDisk {
    // Shared, because the registry keeps a source of its own while the test goes on changing the
    // value, and atomic, because several threads may read it. It starts at 0, so nothing can be
    // reserved until a test sets it.
    std::shared_ptr<std::atomic<std::uint64_t>> free = std::make_shared<std::atomic<std::uint64_t>>(0);

    // With a fragment size of 1 the number of blocks is the number of bytes, which lets a test be
    // a single byte short.
    cache::FilesystemFiguresSource source() const {
        return [free = free](const fs::path&) -> std::optional<cache::FilesystemFigures> {
            return cache::FilesystemFigures{1, 4096, free->load()};
        };
    }
};

TEST(DiskReservation, FreeSpaceUsesTheFragmentSizeUnlessItIsZero) {
    // 512 * 10 is 5120; with no fragment size the block size steps in, and 4096 * 10 is 40960.
    EXPECT_EQ(cache::free_bytes_of({512, 4096, 10}), 5120u);
    EXPECT_EQ(cache::free_bytes_of({0, 4096, 10}), 40960u);
    // The product does not fit in 64 bits. It must stop at the maximum, since a wrapped result
    // could make a huge disk look full.
    EXPECT_EQ(cache::free_bytes_of({4096, 4096, UINT64_MAX}), UINT64_MAX);
    TempDir dir;
    EXPECT_TRUE(cache::filesystem_free_bytes(dir.path()).has_value());
}

TEST(DiskReservation, ReservationsOnOneFileSystemSeeEachOther) {
    TempDir dir;
    InjectedDisk disk;
    cache::DiskReservationRegistry registry(disk.source());
    const std::uint64_t first_bytes = 1000;
    const std::uint64_t second_bytes = 500;
    // Room for the first request with 499 bytes to spare, while the second asks for 500.
    disk.free->store(first_bytes + kReserveFloorBytes + second_bytes - 1);

    auto first = registry.reserve(dir.path(), first_bytes);
    ASSERT_TRUE(first);
    const std::uint64_t device = first->device();
    EXPECT_EQ(registry.reserved_bytes_on(device), first_bytes);

    // One byte short of first + floor + second.
    auto second = registry.reserve(dir / "staging" / "x", second_bytes);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().display(),
              "not enough usable disk space on " + dir.path().string() +
                  ": the transfer needs 500 bytes and Tamber must leave 100 MiB free");
    // A refused request must leave nothing counted.
    EXPECT_EQ(registry.reserved_bytes_on(device), first_bytes);

    disk.free->store(first_bytes + kReserveFloorBytes + second_bytes);
    second = registry.reserve(dir / "staging" / "x", second_bytes);
    ASSERT_TRUE(second);
    // A path that does not exist yet is measured on its nearest existing ancestor.
    EXPECT_EQ(second->anchor(), dir.path());
    EXPECT_EQ(second->device(), device);
    EXPECT_EQ(registry.reserved_bytes_on(device), first_bytes + second_bytes);

    // Written bytes already lower the free space a real file system reports, so they leave the
    // reservation, or they would be taken off twice. Of 500 bytes 300 remain.
    second.value().consume(200);
    EXPECT_EQ(registry.reserved_bytes_on(device), first_bytes + 300);
    // More than it still holds takes only what it holds.
    second.value().consume(1000);
    EXPECT_EQ(second->bytes(), 0u);
    EXPECT_EQ(registry.reserved_bytes_on(device), first_bytes);
    second = std::unexpected(DiskReservationError{});  // released after full consumption: no change
    EXPECT_EQ(registry.reserved_bytes_on(device), first_bytes);
    // Assigning an error destroys the reservation held in the `expected`, which returns its 1000
    // bytes.
    first = std::unexpected(DiskReservationError{});
    EXPECT_EQ(registry.reserved_bytes_on(device), 0u);
}

TEST(DiskReservation, ZeroBytesNeedsOnlyTheFloor) {
    TempDir dir;
    InjectedDisk disk;
    cache::DiskReservationRegistry registry(disk.source());
    // One byte below the floor even an empty request is refused.
    disk.free->store(kReserveFloorBytes - 1);
    EXPECT_FALSE(registry.reserve(dir.path(), 0));
    disk.free->store(kReserveFloorBytes);
    const auto reservation = registry.reserve(dir.path(), 0);
    ASSERT_TRUE(reservation);
    EXPECT_EQ(reservation->bytes(), 0u);
}

TEST(DiskReservation, HeadroomCheckWhileWriting) {
    TempDir dir;
    InjectedDisk disk;
    cache::DiskReservationRegistry registry(disk.source());
    // Exactly enough for the reservation and the floor. The check must not count the reservation's
    // own bytes twice, or it would fail here at once.
    disk.free->store(kReserveFloorBytes + 4096);
    auto reservation = registry.reserve(dir.path(), 4096);
    ASSERT_TRUE(reservation);
    EXPECT_TRUE(reservation->check_headroom());
    // Something else filled the disk meanwhile.
    disk.free->store(kReserveFloorBytes + 4095);
    const auto exhausted = reservation->check_headroom();
    ASSERT_FALSE(exhausted);
    EXPECT_EQ(exhausted.error().display(),
              "disk reserve exhausted on " + dir.path().string() + ": Tamber must leave 100 MiB free");
}

TEST(DiskReservation, ErrorTextsNameThePathOrItsAnchor) {
    // This source has no figures for any path, so the error arises after the existing ancestor was
    // found and names that ancestor.
    cache::DiskReservationRegistry no_figures([](const fs::path&) { return std::nullopt; });
    TempDir dir;
    const auto unreadable = no_figures.reserve(dir / "a" / "b", 1);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().display(), "cannot read free space for " + dir.path().string());

    // No part of this relative path exists, so there is no ancestor to measure and the message
    // gives the path as it was asked for.
    const auto unresolved = no_figures.reserve("no-such-relative-dir-3f1/x", 1);
    ASSERT_FALSE(unresolved);
    EXPECT_EQ(unresolved.error().display(), "cannot resolve filesystem for no-such-relative-dir-3f1/x");

    // Built by hand, as only the wording of this kind is checked.
    EXPECT_EQ(DiskReservationError{DiskReservationError::Kind::RegistryUnavailable}.display(),
              "disk reservation registry is unavailable");
}

TEST(DiskReservation, SeparateFileSystemsDoNotShareReservations) {
    TempDir dir;
    struct stat tmp_info {}, shm_info {};
    // The test needs two different device numbers; where `/dev/shm` is absent or on the same
    // device it is skipped.
    if (::stat(dir.path().c_str(), &tmp_info) != 0 || ::stat("/dev/shm", &shm_info) != 0 ||
        tmp_info.st_dev == shm_info.st_dev) {
        GTEST_SKIP() << "no second file system to compare with";
    }
    InjectedDisk disk;
    cache::DiskReservationRegistry registry(disk.source());
    // Both paths are told the same free space, enough for one request of 1000. The second succeeds
    // only because reservations are counted per device.
    disk.free->store(kReserveFloorBytes + 1000);
    auto on_tmp = registry.reserve(dir.path(), 1000);
    auto on_shm = registry.reserve("/dev/shm", 1000);
    ASSERT_TRUE(on_tmp);
    ASSERT_TRUE(on_shm);
    EXPECT_NE(on_tmp->device(), on_shm->device());
    EXPECT_EQ(registry.reserved_bytes_on(on_tmp->device()), 1000u);
    EXPECT_EQ(registry.reserved_bytes_on(on_shm->device()), 1000u);
}

// Many transfers racing for one disk never promise more than it holds.
TEST(DiskReservation, ConcurrentReservationsNeverOvercommit) {
    TempDir dir;
    InjectedDisk disk;
    cache::DiskReservationRegistry registry(disk.source());
    constexpr std::uint64_t kEach = 1 << 20;
    // Room for 10 of the 40 requests. Were checking and counting not one step, two threads could
    // both be granted the last place.
    disk.free->store(kReserveFloorBytes + 10 * kEach);
    std::atomic<int> granted{0};
    // The slots exist before the threads start and each thread fills only its own, so the vector
    // needs no lock. They also keep the granted reservations alive; freed early, their space could
    // be granted again.
    std::vector<std::optional<cache::DiskReservation>> held(40);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < held.size(); ++i) {
        threads.emplace_back([&, i] {
            if (auto reservation = registry.reserve(dir.path(), kEach)) {
                held[i].emplace(std::move(*reservation));
                ++granted;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(granted.load(), 10);
    const auto device = cache::filesystem_identity(dir.path())->device;
    EXPECT_EQ(registry.reserved_bytes_on(device), 10 * kEach);
    // Destroying the ten reservations must bring the count back to exactly 0.
    held.clear();
    EXPECT_EQ(registry.reserved_bytes_on(device), 0u);
}

}  // namespace
}  // namespace tamber_worker
