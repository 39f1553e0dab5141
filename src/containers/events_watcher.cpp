/*
 * Follows the Docker Engine's event stream and keeps the worker's records in step with it. Each
 * event is reduced to a DockerEventView, or dropped if it concerns neither a managed nor an app
 * container. For managed containers, an ending releases routes, metrics and GPU claims and the
 * running-container snapshot is refreshed; both kinds are then reported to the controller when the
 * action has a reported name. The watcher loop subscribes again whenever the stream ends.
 */
#include "containers/events_watcher.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/log.hpp"
#include "docker/events_stream.hpp"
#include "docker/running_containers.hpp"
#include "engine/gpu_claims.hpp"
#include "engine/metrics_targets.hpp"
#include "engine/routes.hpp"
#include "router/events.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::containers {

namespace asio = boost::asio;

namespace {

const log::Target events_watcher_logger{"tamber_worker::containers::events_watcher"};

// A missing key, a value that is not a string or a parent that is not an object all read as empty
// text, so odd events cannot throw here.
std::string text_member(const json::Value& object, const char* key) {
    if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return {};
    return object[key].get<std::string>();
}

// One container can match several times, for example "die" and later "destroy", so the release
// steps in handle_docker_event may run repeatedly for the same id.
bool releases_engine(std::string_view action) {
    return action == "stop" || action == "die" || action == "destroy" || action == "oom";
}

bool changes_snapshot(std::string_view action) {
    return releases_engine(action) || action == "start" || action == "create";
}

}  // namespace

std::optional<DockerEventView> view_docker_event(const json::Value& event) {
    if (!event.is_object() || !event.contains("Action") || !event.contains("Actor")) return std::nullopt;
    DockerEventView view;
    view.action = text_member(event, "Action");
    const auto& actor = event["Actor"];
    view.id = text_member(actor, "ID");
    if (actor.is_object() && actor.contains("Attributes")) view.name = text_member(actor["Attributes"], "name");
    while (view.name.starts_with('/')) view.name.erase(0, 1);
    // The name decides whose container this is, so an event without one is dropped. A missing id
    // does not drop it.
    if (view.name.empty()) return std::nullopt;
    view.managed = docker::is_managed_container(view.name);
    view.app = view.name.starts_with(kAppContainerPrefix);
    if (!view.managed && !view.app) return std::nullopt;
    return view;
}

// "create" and "destroy" have no name here: they refresh the snapshot of a managed container but
// send nothing to the controller.
std::optional<std::string> container_event_name(std::string_view action) {
    if (action == "start") return "started";
    if (action == "stop") return "stopped";
    if (action == "die") return "died";
    if (action == "oom") return "oom";
    return std::nullopt;
}

// The bookkeeping comes before the report, so by the time the event is emitted the engine's routes
// and GPUs are released and the refresh has been awaited. App containers skip straight to the
// report.
asio::awaitable<void> handle_docker_event(const docker::DockerClient& client, const router::ModuleContext& context,
                                          const json::Value& event) {
    const auto view = view_docker_event(event);
    if (!view) co_return;
    if (view->managed) {
        if (releases_engine(view->action)) {
            engine::unregister_engine_routes(view->id);
            engine::remove_engine_metrics(view->id);
            engine::release_gpus(view->id);
        }
        if (changes_snapshot(view->action)) co_await docker::refresh_running_containers(client);
    }
    if (const auto name = container_event_name(view->action)) {
        router::emit_container_event(context.outbound, router::ContainerEvent{
                                                           .node_id = context.node_id,
                                                           .event = *name,
                                                           .container_id = view->id,
                                                           .container_name = view->name,
                                                       });
    }
}

// Never returns by itself; it runs until its task is cancelled or an exception leaves it. It owns
// the client and shares the context, which keeps both alive for the handler that refers to them.
asio::awaitable<void> run_docker_events_watcher(docker::DockerClient client,
                                                std::shared_ptr<const router::ModuleContext> context,
                                                std::chrono::steady_clock::duration resubscribe_delay) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
        const auto ended = co_await docker::stream_container_events(
            client, [&](json::Value event) -> asio::awaitable<void> { co_await handle_docker_event(client, *context, event); });
        events_watcher_logger.warn("docker events stream ended — resubscribing in 5s", {{"reason", ended}});
        // Without this pause an unreachable daemon, whose stream ends at once, would turn the loop
        // into a busy one.
        pause.expires_after(resubscribe_delay);
        co_await pause.async_wait(asio::use_awaitable);
    }
}

}  // namespace tamber_worker::containers
