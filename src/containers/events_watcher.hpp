// Follows the Docker Engine's container events while a session lasts: for
// the worker's engine containers it lets go of what the worker held for one
// that stopped (relay routes, metrics target, GPU claim) and refreshes the
// container snapshot; for engines and companion apps alike it tells the
// controller about starts, stops, deaths and out-of-memory kills.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "docker/engine_api.hpp"
#include "router/module.hpp"

namespace tamber_worker::containers {

inline constexpr std::chrono::seconds kEventsResubscribeDelay{5};
inline constexpr std::string_view kAppContainerPrefix = "tmbr-app-";

// What one event is about, derived from its "Action" and "Actor".
struct DockerEventView {
    std::string action;
    std::string id;
    // The "name" attribute without its leading "/".
    std::string name;
    bool managed = false;
    bool app = false;
};

// None for an event without an action or actor, without a name, or about a
// container that is neither an engine nor a companion app.
[[nodiscard]] std::optional<DockerEventView> view_docker_event(const json::Value& event);

// The controller's name of an action ("started", "stopped", "died", "oom"),
// none for actions it is not told about.
[[nodiscard]] std::optional<std::string> container_event_name(std::string_view action);

// Handles one event: clean-up and snapshot refresh for engines, then the
// controller event.
[[nodiscard]] boost::asio::awaitable<void> handle_docker_event(const docker::DockerClient& client,
                                                               const router::ModuleContext& context,
                                                               const json::Value& event);

// The task body: subscribes, handles every event in order and, when the
// stream ends, warns once and subscribes again after `resubscribe_delay`.
[[nodiscard]] boost::asio::awaitable<void> run_docker_events_watcher(
    docker::DockerClient client, std::shared_ptr<const router::ModuleContext> context,
    std::chrono::steady_clock::duration resubscribe_delay = kEventsResubscribeDelay);

}  // namespace tamber_worker::containers
