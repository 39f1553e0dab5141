// The process-wide list of the managed containers the local Docker Engine
// knows (every state, not only running), with a 16-digit digest of it. The
// digest travels in every heartbeat so that a change of the set shows as a
// change of one short text; the list itself answers the inventory command.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "docker/engine_api.hpp"

namespace tamber_worker::docker {

// (container id, container name without its leading "/").
using ManagedContainer = std::pair<std::string, std::string>;

struct RunningContainersSnapshot {
    // Sorted by id, then name.
    std::vector<ManagedContainer> containers;
    // "" before the first publication; 16 lower-case hex digits after any.
    std::string digest;

    bool operator==(const RunningContainersSnapshot&) const = default;
};

// The managed containers of one listing of every container, in the order
// listed. Never fails: a failed listing gives an empty list, silently.
[[nodiscard]] boost::asio::awaitable<std::vector<ManagedContainer>> list_managed_containers(
    const DockerClient& client);

// The managed containers among listed ones: the first name without its
// leading slashes, kept when managed and when the container has an id.
[[nodiscard]] std::vector<ManagedContainer> managed_containers_of(const std::vector<ContainerSummary>& listing);

// The digest of a sorted list: FNV-1a of the lines "{id}/{name}" joined by "\n".
[[nodiscard]] std::string containers_digest(const std::vector<ManagedContainer>& sorted);

// The managed containers of a successful listing; none when the listing
// failed.
[[nodiscard]] boost::asio::awaitable<std::optional<std::vector<ManagedContainer>>> try_list_managed_containers(
    const DockerClient& client);

// Lists the managed containers and publishes them. A failed listing leaves
// the snapshot as it was: a daemon that did not answer once says nothing
// about which containers exist.
[[nodiscard]] boost::asio::awaitable<void> refresh_running_containers(const DockerClient& client);

// Publishes `containers` as the process-wide snapshot: sorts them, digests
// them and replaces the previous snapshot whole. The latest publisher wins.
void running_containers_digest(std::vector<ManagedContainer> containers);

// A copy of the current snapshot.
[[nodiscard]] RunningContainersSnapshot running_containers_snapshot();

}  // namespace tamber_worker::docker
