/*
 * Filters the managed containers out of an engine listing and keeps the latest published list,
 * with its digest, in one slot shared by the whole process. A refresh awaits the listing, filters
 * it, and publishes it only on success; publishing sorts, digests and then replaces both fields
 * under the slot's mutex, and readers take a copy under the same mutex. No lock is held across a
 * co_await, so a slow listing does not block a reader.
 */
#include "docker/running_containers.hpp"

#include <algorithm>
#include <mutex>

#include "util/hashing.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::docker {

namespace {

struct SnapshotSlot {
    std::mutex mutex;
    RunningContainersSnapshot snapshot;
};

// Lives for the whole process: sessions come and go, the snapshot stays.
SnapshotSlot& snapshot_slot() {
    // Function-local, so it is built on first use, and C++ guarantees a single construction even
    // when threads race here.
    static SnapshotSlot slot;
    return slot;
}

}  // namespace

std::vector<ManagedContainer> managed_containers_of(const std::vector<ContainerSummary>& listing) {
    std::vector<ManagedContainer> managed;
    for (const ContainerSummary& container : listing) {
        std::optional<std::string> name = first_container_name(container);
        if (!name || !is_managed_container(*name) || !container.id) continue;
        managed.emplace_back(*container.id, std::move(*name));
    }
    return managed;
}

boost::asio::awaitable<std::optional<std::vector<ManagedContainer>>> try_list_managed_containers(
    const DockerClient& client) {
    auto listing = co_await client.list_containers(/*all=*/true);
    if (!listing) co_return std::nullopt;
    co_return managed_containers_of(*listing);
}

boost::asio::awaitable<std::vector<ManagedContainer>> list_managed_containers(const DockerClient& client) {
    auto listed = co_await try_list_managed_containers(client);
    co_return listed.value_or(std::vector<ManagedContainer>{});
}

boost::asio::awaitable<void> refresh_running_containers(const DockerClient& client) {
    auto listed = co_await try_list_managed_containers(client);
    if (listed) running_containers_digest(std::move(*listed));
}

std::string containers_digest(const std::vector<ManagedContainer>& sorted) {
    std::string lines;
    for (const auto& [id, name] : sorted) {
        // Separators go only between lines: (a1, x) and (b2, y) give "a1/x", a newline and "b2/y".
        if (!lines.empty()) lines.push_back('\n');
        lines += id;
        lines.push_back('/');
        lines += name;
    }
    return util::fnv1a_hex_digest(lines);
}

void running_containers_digest(std::vector<ManagedContainer> containers) {
    // Pairs compare by id, then by name, each as bytes.
    std::ranges::stable_sort(containers);
    // Computed before the list is moved away, and outside the lock, which then covers only two
    // moves.
    std::string digest = containers_digest(containers);
    SnapshotSlot& slot = snapshot_slot();
    const std::lock_guard lock(slot.mutex);
    slot.snapshot.containers = std::move(containers);
    slot.snapshot.digest = std::move(digest);
}

RunningContainersSnapshot running_containers_snapshot() {
    SnapshotSlot& slot = snapshot_slot();
    const std::lock_guard lock(slot.mutex);
    return slot.snapshot;
}

}  // namespace tamber_worker::docker
