/*
 * Carries out the app commands for pulling an image, launching a container, removing a network and
 * purging an app's data. Each handler first reads its payload into a typed record and checks it,
 * and only then connects to the Docker Engine or changes the disk. A launch goes on in a fixed
 * order: data directory, network, container, start, each step using what the one before it made
 * ready. Launches in this process share one set of network names, through which they take turns
 * when they need the same network.
 */
#include "containers/apps_launch.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <set>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <fmt/format.h>

#include "containers/apps_data.hpp"
#include "containers/apps_rules.hpp"
#include "protocol/record_support.hpp"
#include "docker/images_event.hpp"
#include "transfer/image_aliases.hpp"
#include "transfer/image_pull.hpp"
#include "util/json_record.hpp"
#include "util/white_space.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::containers {

namespace asio = boost::asio;
using router::CommandError;
using router::CommandResult;

namespace {

// The payload's policy has to equal one of these exactly; app_launch refuses anything else before
// it creates something.
constexpr std::array<std::string_view, 4> kRestartPolicies = {"unless-stopped", "always", "on-failure", "no"};

// Gives the handlers one way to refuse a malformed payload: the record reader's error text becomes
// a bad-payload error.
template <class Payload>
std::expected<Payload, CommandError> read_apps_payload(const json::Value& payload) {
    auto record = json::read<Payload>(payload);
    if (!record) return std::unexpected(CommandError::bad_payload(record.error().text()));
    return std::move(*record);
}

// Percent-encodes everything outside the unreserved characters, so a "/" in a name becomes "%2F"
// and cannot add a segment to the request path.
std::string escaped(std::string_view text) { return boost::urls::encode(text, boost::urls::unreserved_chars); }

std::string network_path(std::string_view name) { return "/networks/" + escaped(name); }

// Whether a start failed because the host port is taken; the daemon's own words.
bool is_port_conflict(std::string_view text) {
    // The match is on the message text, so a failure worded differently is reported as a general
    // start error instead.
    return text.find("address already in use") != std::string_view::npos ||
           text.find("port is already allocated") != std::string_view::npos;
}

// The networks that a launch of this worker is creating right now. The
// engine's own duplicate check is not atomic (two creations at once can both
// succeed, and a container then cannot start on the ambiguous name), so the
// worker's launches take turns per network name.
class NetworkCreations {
public:
    // True only for the caller that put the name in. It does not wait for the name to come free,
    // so a coroutine can pause on a timer between tries instead of blocking its thread.
    bool try_claim(const std::string& name) {
        std::lock_guard lock(mutex_);
        return claimed_.insert(name).second;
    }
    void release(const std::string& name) {
        std::lock_guard lock(mutex_);
        claimed_.erase(name);
    }

private:
    // Guards claimed_ for the length of one insert or erase; it is not held while a network
    // request is under way.
    std::mutex mutex_;
    std::set<std::string> claimed_;
};

// One set for the whole process, since turns only work if every launch claims from the same one.
NetworkCreations& network_creations() {
    static NetworkCreations creations;
    return creations;
}

// Held while one launch finds or creates a network.
class NetworkCreationTurn {
public:
    // Does not claim the name itself: the caller must already have won it with try_claim, or the
    // destructor would release another launch's claim.
    explicit NetworkCreationTurn(std::string name) : name_(std::move(name)) {}
    NetworkCreationTurn(const NetworkCreationTurn&) = delete;
    NetworkCreationTurn& operator=(const NetworkCreationTurn&) = delete;
    // Releasing in the destructor covers each way out of ensure_network, errors and exceptions
    // included; a name left claimed would keep later launches waiting on it for good.
    ~NetworkCreationTurn() { network_creations().release(name_); }

private:
    std::string name_;
};

constexpr auto kNetworkTurnPause = std::chrono::milliseconds(20);

// Succeeds once the network is there, whether it was found or created. The claim is taken before
// the first look, so that of two launches in this process the second sees the network the first
// one made.
asio::awaitable<std::expected<void, CommandError>> ensure_network(const docker::DockerClient& client,
                                                                  const std::string& network) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    // Nothing suspends between a successful claim and the guard below, so the claim always gets an
    // owner that releases it.
    while (!network_creations().try_claim(network)) {
        pause.expires_after(kNetworkTurnPause);
        co_await pause.async_wait(asio::use_awaitable);
    }
    const NetworkCreationTurn turn(network);
    // A network that already exists is used as it is; its settings are not compared with anything.
    if (co_await network_exists(client, network)) co_return std::expected<void, CommandError>{};
    json::Value body = json::Value::object();
    body["Name"] = network;
    // Without it an engine before API 1.44 makes a second network of the same
    // name when two launches create it at once, and both containers then
    // fail to start on an ambiguous name.
    body["CheckDuplicate"] = true;
    const std::string text = json::dump(body);
    auto creating = client.request("POST", "/networks/create", text);
    auto created = co_await std::move(creating);
    if (created) co_return std::expected<void, CommandError>{};
    // Another launch may have created it at the same moment.
    if (co_await network_exists(client, network)) co_return std::expected<void, CommandError>{};
    // Reports why the creation failed, not the lookup after it, which only tells that the network
    // is still absent.
    co_return std::unexpected(CommandError::message(
        fmt::format("cannot create the network {}: {}", network, created.error().text())));
}

}  // namespace

// Builds the engine's create request without contacting it. The launch must have passed
// app_launch's checks, and `bind_source` is the resolved directory from prepare_app_data_dir, so
// the engine binds the path that was judged.
json::Value app_container_body(const protocol::apps::LaunchPayload& launch, const std::filesystem::path& bind_source) {
    json::Value env = json::Value::array();
    for (const auto& [key, value] : launch.env) env.push_back(key + "=" + value);

    json::Value host_config = json::Value::object();
    host_config["Binds"] = json::Value::array({path_text(bind_source) + ":" + launch.container_data_path});
    json::Value body = json::Value::object();
    body["Image"] = launch.image;
    body["Env"] = std::move(env);
    if (launch.container_port) {
        const std::string port = fmt::format("{}/tcp", *launch.container_port);
        body["ExposedPorts"] = json::Value::object();
        body["ExposedPorts"][port] = json::Value::object();
        if (launch.host_port) {
            json::Value binding = json::Value::object();
            // Publishes the port on all of the host's IPv4 interfaces.
            binding["HostIp"] = "0.0.0.0";
            // The Engine API takes the host port as a string, not as a number.
            binding["HostPort"] = std::to_string(*launch.host_port);
            host_config["PortBindings"] = json::Value::object();
            host_config["PortBindings"][port] = json::Value::array({std::move(binding)});
        }
    }
    host_config["RestartPolicy"] = json::Value::object();
    // Only the policy's name is sent, so "on-failure" carries no limit on retries.
    host_config["RestartPolicy"]["Name"] = launch.restart_policy;
    json::Value log_config = json::Value::object();
    log_config["Type"] = "json-file";
    log_config["Config"] = json::Value::object();
    // Rotation keeps at most three files of 10 MB, so one container's log stays near 30 MB on
    // disk.
    log_config["Config"]["max-size"] = "10m";
    log_config["Config"]["max-file"] = "3";
    host_config["LogConfig"] = std::move(log_config);
    if (!launch.extra_hosts.empty()) host_config["ExtraHosts"] = launch.extra_hosts;
    if (launch.network) host_config["NetworkMode"] = *launch.network;
    // host_config is moved from here; any further host setting has to be added above this line.
    body["HostConfig"] = std::move(host_config);
    // The network is named twice: NetworkMode attaches the container to it, and the endpoint entry
    // under the same name carries the alias. Without an alias the endpoint stays an empty object.
    if (launch.network) {
        json::Value endpoint = json::Value::object();
        if (launch.network_alias) endpoint["Aliases"] = json::Value::array({*launch.network_alias});
        body["NetworkingConfig"] = json::Value::object();
        body["NetworkingConfig"]["EndpointsConfig"] = json::Value::object();
        body["NetworkingConfig"]["EndpointsConfig"][*launch.network] = std::move(endpoint);
    }
    return body;
}

// Any failed request counts as "not there", an unreachable engine included. ensure_network can
// live with that, because its creation attempt then fails and reports the cause.
asio::awaitable<bool> network_exists(const docker::DockerClient& client, std::string_view name) {
    const std::string path = network_path(name);
    auto inspecting = client.request("GET", path);
    auto inspected = co_await std::move(inspecting);
    co_return inspected.has_value();
}

// `context` is a reference and is used again after the pull, so the caller must keep it alive
// until the coroutine ends.
asio::awaitable<CommandResult> app_pull(json::Value payload, const router::ModuleContext& context) {
    auto pull = read_apps_payload<protocol::apps::PullPayload>(payload);
    if (!pull) co_return std::unexpected(std::move(pull.error()));
    // Trimmed before the checks, so an image of blanks only is refused as missing, and the pull,
    // the error text and the use marker all see the same reference.
    const std::string image(util::trim_white_space(pull->image));
    if (image.empty()) co_return std::unexpected(CommandError::bad_payload("image is required"));
    if (auto problem = protocol::nul_byte_problem("image", image)) {
        co_return std::unexpected(CommandError::bad_payload(std::move(*problem)));
    }
    auto client = docker::connect_docker();
    if (!client) co_return std::unexpected(std::move(client.error()));
    // The progress records are read as they come and dropped; a pull may
    // take as long as the download does, as long as the daemon keeps talking.
    // Named first: GCC 12 destroys the temporaries of a co_await expression twice.
    const transfer::PullParams params = transfer::image_pull_params(image);
    // Left empty: the pull is made without registry credentials.
    const std::optional<transfer::RegistryCredentials> no_credentials;
    auto pulling = transfer::pull_image(*client, params, no_credentials, [](const json::Value&) {});
    auto pulled = co_await std::move(pulling);
    if (!pulled) co_return std::unexpected(CommandError::message(fmt::format("pull {}: {}", image, pulled.error())));

    // Reached only after a successful pull, so a failed one leaves no use marker and sends no
    // images event.
    transfer::touch_image_use_marker(context.runtime_dir, image);
    co_await docker::send_images_event(context);
    json::Value reply = json::Value::object();
    reply["ok"] = true;
    co_return reply;
}

// Both parameters are taken by value because the coroutine's frame must own them across its
// suspensions. A later failure leaves the data directory and the network in place, and a repeated
// launch accepts both as they are; only a container that did not start is removed.
asio::awaitable<CommandResult> app_launch(json::Value payload, std::filesystem::path manifest_path) {
    auto launch = read_apps_payload<protocol::apps::LaunchPayload>(payload);
    if (!launch) co_return std::unexpected(std::move(launch.error()));
    // From here to the manifest read nothing is changed, so a payload refused by one of these
    // checks leaves no trace on the host.
    if (auto problem = protocol::apps::check_launch_texts(*launch)) {
        co_return std::unexpected(CommandError::bad_payload(std::move(*problem)));
    }
    if (auto checked = check_app_container_name(launch->name); !checked) co_return std::unexpected(checked.error());
    if (auto checked = check_app_data_subdir(launch->data_subdir); !checked) co_return std::unexpected(checked.error());
    if (util::is_blank(launch->container_data_path)) {
        co_return std::unexpected(CommandError::bad_payload("containerDataPath is required"));
    }
    if (std::ranges::find(kRestartPolicies, launch->restart_policy) == kRestartPolicies.end()) {
        co_return std::unexpected(
            CommandError::bad_payload(fmt::format("unsupported restartPolicy {}", launch->restart_policy)));
    }
    // The network name is judged with the others, before anything changes.
    if (launch->network) {
        if (auto checked = check_app_container_name(*launch->network); !checked) {
            co_return std::unexpected(checked.error());
        }
    }
    const auto data_root = read_data_root(manifest_path);
    if (!data_root) co_return std::unexpected(data_root.error());
    // An empty root is a readable manifest that declares none, unlike the read error above. It
    // must stop here, as joining the subfolder to an empty path would give one relative to the
    // working directory.
    if (data_root->empty()) {
        co_return std::unexpected(
            CommandError::message("the node manifest declares no dataRoot \u2014 cannot place the app's data"));
    }
    // The first step that changes the host: it creates the directory and sets its mode.
    const auto bind_source = prepare_app_data_dir(*data_root, launch->data_subdir);
    if (!bind_source) co_return std::unexpected(bind_source.error());
    const json::Value body = app_container_body(*launch, *bind_source);

    auto client = docker::connect_docker();
    if (!client) co_return std::unexpected(std::move(client.error()));
    // The network has to be ready before the container, whose body already names it as its network
    // mode.
    if (launch->network) {
        if (auto ready = co_await ensure_network(*client, *launch->network); !ready) {
            co_return std::unexpected(std::move(ready.error()));
        }
    }
    // On success this holds the container's id, which the start, the removal and the reply all use
    // instead of the name.
    auto created = co_await client->create_container(launch->name, body);
    if (!created) {
        co_return std::unexpected(CommandError::message(fmt::format("create_container: {}", created.error().text())));
    }
    auto started = co_await client->start_container(*created);
    // The container exists by now though it never ran. Removing it frees its name, which would
    // otherwise make the next launch under that name fail at creation.
    if (!started) {
        (void)co_await client->remove_container(*created, /*force=*/true);
        const std::string& why = started.error().text();
        // A taken port is something the user can change, so it gets a message naming the port
        // instead of the daemon's long text.
        if (is_port_conflict(why)) {
            co_return std::unexpected(
                CommandError::message(fmt::format("host port {} is already in use", launch->host_port.value_or(0))));
        }
        co_return std::unexpected(CommandError::message(fmt::format("start_container: {}", why)));
    }
    json::Value reply = json::Value::object();
    reply["containerId"] = std::move(*created);
    co_return reply;
}

// Only a bad payload, a refused name or a failed connection is an error. When the engine does not
// delete the network, for example because it is absent or a container still uses it, the reply is
// {"removed": false}.
asio::awaitable<CommandResult> app_network_remove(json::Value payload) {
    auto request = read_apps_payload<protocol::apps::NetworkPayload>(payload);
    if (!request) co_return std::unexpected(std::move(request.error()));
    if (auto checked = check_app_container_name(request->network); !checked) co_return std::unexpected(checked.error());
    auto client = docker::connect_docker();
    if (!client) co_return std::unexpected(std::move(client.error()));
    const std::string path = network_path(request->network);
    auto removing = client->request("DELETE", path);
    auto removed = co_await std::move(removing);
    json::Value reply = json::Value::object();
    reply["removed"] = removed.has_value();
    co_return reply;
}

// Not a coroutine: the whole deletion runs on the calling thread before it returns, which can take
// a while for a large tree. The engine is not asked, so containers are neither stopped nor looked
// for.
CommandResult app_purge_data(const json::Value& payload, const std::filesystem::path& manifest_path) {
    auto request = read_apps_payload<protocol::apps::PurgePayload>(payload);
    if (!request) return std::unexpected(std::move(request.error()));
    // Checked before the manifest is read; purge_app_data later judges the resolved path as well,
    // since a well-formed name can still lead elsewhere through a link.
    if (auto checked = check_app_data_subdir(request->data_subdir); !checked) return std::unexpected(checked.error());
    const auto data_root = read_data_root(manifest_path);
    if (!data_root) return std::unexpected(data_root.error());
    if (data_root->empty()) {
        return std::unexpected(CommandError::message("the node manifest declares no dataRoot \u2014 nothing to purge"));
    }
    auto purged = purge_app_data(*data_root, request->data_subdir);
    if (!purged) return std::unexpected(std::move(purged.error()));
    json::Value reply = json::Value::object();
    reply["ok"] = true;
    // A directory that is already gone is a success too: "ok" stays true and "removed" is false,
    // so a purge can be repeated.
    reply["removed"] = *purged == PurgeOutcome::Removed;
    return reply;
}

}  // namespace tamber_worker::containers
