// The container requests of the Docker Engine API client: create, start,
// inspect, logs, stop and remove.
#include <utility>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <fmt/format.h>

#include "docker/engine_api.hpp"
#include "docker/inspect_network.hpp"
#include "docker/log_stream.hpp"
#include "util/json_record.hpp"
#include "util/utf8.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker {

namespace docker::detail {
// The parts of a container inspection the engine runtime reads.
struct InspectedHealth {
    // Stays none when the health record names no status, which to_inspect passes on as an empty
    // health_status.
    std::optional<std::string> status;
};
struct InspectedState {
    // The two flags are plain bools, so an absent or null value reads as false. The optional
    // members below keep "not sent" apart from a real value.
    bool running = false;
    bool oom_killed = false;
    std::optional<std::int64_t> exit_code;
    std::optional<std::string> status;
    std::optional<InspectedHealth> health;
};
struct InspectedConfig {
    std::vector<std::string> cmd;
    std::vector<std::string> env;
    bool tty = false;
};
struct InspectedContainer {
    // Each part is optional so that to_inspect can tell a part the engine left out from one that
    // was sent with only default values.
    std::optional<InspectedState> state;
    std::optional<InspectedConfig> config;
    std::optional<InspectNetworkSettings> network_settings;
};
struct CreatedContainer {
    std::string id;
};
}  // namespace docker::detail

namespace json {

// As with the listings, null reads as an empty collection.
template <>
struct Codec<docker::detail::InspectedHealth> : RecordCodec<docker::detail::InspectedHealth> {
    using T = docker::detail::InspectedHealth;
    static constexpr std::string_view name = "struct Health";
    static constexpr auto fields = std::tuple{optional("Status", &T::status)};
    static constexpr RecordPolicy policy{.array = ArrayForm::Refuse};
};
template <>
struct Codec<docker::detail::InspectedState> : RecordCodec<docker::detail::InspectedState> {
    using T = docker::detail::InspectedState;
    static constexpr std::string_view name = "struct ContainerState";
    // Running and OOMKilled fall back to false, while the other three stay none when absent. An
    // exit code of 0 therefore remains distinct from no exit code at all.
    static constexpr auto fields = std::tuple{
        defaulted("Running", &T::running).null_as_default(),
        defaulted("OOMKilled", &T::oom_killed).null_as_default(),
        optional("ExitCode", &T::exit_code),
        optional("Status", &T::status),
        optional("Health", &T::health),
    };
    static constexpr RecordPolicy policy{.array = ArrayForm::Refuse};
};
template <>
struct Codec<docker::detail::InspectedConfig> : RecordCodec<docker::detail::InspectedConfig> {
    using T = docker::detail::InspectedConfig;
    static constexpr std::string_view name = "struct ContainerConfig";
    // A null or absent Cmd or Env gives an empty vector, so readers of ContainerConfig need no
    // separate check for null.
    static constexpr auto fields = std::tuple{
        defaulted("Cmd", &T::cmd).null_as_default(),
        defaulted("Env", &T::env).null_as_default(),
        defaulted("Tty", &T::tty).null_as_default(),
    };
    static constexpr RecordPolicy policy{.array = ArrayForm::Refuse};
};
template <>
struct Codec<docker::detail::InspectedContainer> : RecordCodec<docker::detail::InspectedContainer> {
    using T = docker::detail::InspectedContainer;
    static constexpr std::string_view name = "struct ContainerInspect";
    static constexpr auto fields = std::tuple{
        optional("State", &T::state),
        optional("Config", &T::config),
        optional("NetworkSettings", &T::network_settings),
    };
    static constexpr RecordPolicy policy{.array = ArrayForm::Refuse};
};
template <>
struct Codec<docker::detail::CreatedContainer> : RecordCodec<docker::detail::CreatedContainer> {
    using T = docker::detail::CreatedContainer;
    static constexpr std::string_view name = "struct ContainerCreateResponse";
    // The one required field among these records: a create reply without an id is useless to the
    // caller, so it fails to decode instead of yielding an empty id.
    static constexpr auto fields = std::tuple{required("Id", &T::id)};
    static constexpr RecordPolicy policy{.array = ArrayForm::Refuse};
};

}  // namespace json

namespace docker {

namespace {

namespace asio = boost::asio;

// An id or name is escaped rather than trusted into the request line.
std::string escaped(std::string_view text) { return boost::urls::encode(text, boost::urls::unreserved_chars); }

// Only the id is escaped; rest is appended as it stands and must already be a valid path or query.
// The id "a/b" with "/start" gives "/containers/a%2Fb/start", so a slash in an id cannot add a
// path segment.
std::string container_path(std::string_view id, std::string_view rest) {
    return fmt::format("/containers/{}{}", escaped(id), rest);
}

// Takes the reply apart by moving its strings and vectors out, so the reply must not be read
// afterwards. Parts that are none in the reply stay none in the result.
ContainerInspect to_inspect(detail::InspectedContainer&& reply) {
    ContainerInspect inspect;
    if (reply.state) {
        // The nested health record is flattened into health_status here: no record and a record
        // without a status both end as none, and a caller cannot tell them apart.
        inspect.state = ContainerState{
            .running = reply.state->running,
            .oom_killed = reply.state->oom_killed,
            .exit_code = reply.state->exit_code,
            .status = std::move(reply.state->status),
            .health_status = reply.state->health ? std::move(reply.state->health->status) : std::nullopt,
        };
    }
    if (reply.config) {
        inspect.config = ContainerConfig{.cmd = std::move(reply.config->cmd), .env = std::move(reply.config->env),
                                         .tty = reply.config->tty};
    }
    if (reply.network_settings) {
        // The same conversion serves decode_container_addresses, so both kinds of inspection
        // report addresses by the same rules.
        inspect.network_settings = detail::to_addresses(std::move(*reply.network_settings));
    }
    return inspect;
}

}  // namespace

// Needs no connection, only a body, and inspect_container passes its replies through here. The
// target serves only to name the request in an error.
std::expected<ContainerInspect, DockerError> decode_container_inspect(std::string_view target, std::string_view body) {
    auto inspected = detail::decode_reply<detail::InspectedContainer>(target, body);
    if (!inspected) return std::unexpected(std::move(inspected.error()));
    return to_inspect(std::move(*inspected));
}

std::expected<std::string, DockerError> decode_created_container(std::string_view target, std::string_view body) {
    auto created = detail::decode_reply<detail::CreatedContainer>(target, body);
    if (!created) return std::unexpected(std::move(created.error()));
    return std::move(created->id);
}

// The coroutine starts when it is awaited, so the name, the JSON value and the client must still
// be alive then. The name is escaped because it sits in a query: "a&b" is sent as "a%26b" and
// cannot begin a second parameter.
asio::awaitable<std::expected<std::string, DockerError>> DockerClient::create_container(
    std::string_view name, const json::Value& body) const {
    const std::string target = "/containers/create?name=" + escaped(name);
    // Kept in a local of this coroutine, because request only takes a view of the body and reads
    // it after the connection is made. The local lives until the exchange is over.
    const std::string text = json::dump(body);
    auto reply = co_await request("POST", target, text);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return decode_created_container(target, reply->body);
}

// Only a status from 200 to 299 counts as success. The engine answers 304 for a container that is
// already running, which reaches the caller as a Status error with status() 304; stop_container
// treats that answer differently.
asio::awaitable<std::expected<void, DockerError>> DockerClient::start_container(std::string_view id) const {
    const std::string target = container_path(id, "/start");
    // Nothing is sent yet: the awaitable is lazy, and the exchange begins at the co_await below.
    // It is also move-only, hence the std::move there.
    auto starting = request("POST", target);
    auto reply = co_await std::move(starting);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return std::expected<void, DockerError>{};
}

// Asks the same endpoint as inspect_container_addresses but keeps the state and configuration as
// well as the addresses.
asio::awaitable<std::expected<ContainerInspect, DockerError>> DockerClient::inspect_container(
    std::string_view id) const {
    const std::string target = container_path(id, "/json");
    auto reply = co_await request("GET", target);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return decode_container_inspect(target, reply->body);
}

asio::awaitable<std::expected<std::string, DockerError>> DockerClient::container_logs(std::string_view id,
                                                                                      unsigned tail_lines,
                                                                                      bool tty) const {
    // follow=false matters here: request waits for the complete reply, and a followed log would
    // stay open until the deadline and end as a time-out. A tail_lines of 50 ends the query with
    // "tail=50".
    const std::string target = container_path(
        id, fmt::format("/logs?stdout=true&stderr=true&follow=false&timestamps=false&since=0&until=0&tail={}",
                        tail_lines));
    auto reply = co_await request("GET", target);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // Without a TTY the body is taken as framed whatever the Content-Type says. With a TTY it is
    // framed only if the Content-Type equals the multiplexed type exactly, so the header can
    // overrule tty=true but not tty=false.
    const bool framed = !tty || reply->content_type == kMultiplexedStreamType;
    // The frames come off before the UTF-8 repair. In the other order, the binary frame headers
    // would be altered as invalid text and the frames could no longer be taken apart.
    co_return util::utf8_lossy(framed ? demultiplex_log_stream(reply->body) : reply->body);
}

asio::awaitable<std::expected<void, DockerError>> DockerClient::stop_container(std::string_view id) const {
    constexpr unsigned kNotModified = 304;
    // A second client on the same socket with a longer limit; with the default of 10 s it allows
    // 10 + 30 = 40 s. It is a local of this coroutine because request reads its members throughout
    // the exchange. A time-out message names the longer limit too.
    const DockerClient patient(socket_path_, request_timeout_ + kStopGraceAllowance);
    const std::string target = container_path(id, "/stop");
    auto stopping = patient.request("POST", target);
    auto reply = co_await std::move(stopping);
    // The engine answers 304 when the container is already stopped. request reports that as a
    // Status error, being outside 200 to 299, and it is turned back into success here. Other
    // failures, including other statuses such as 404, go to the caller.
    if (!reply && !(reply.error().kind() == DockerError::Kind::Status && reply.error().status() == kNotModified)) {
        co_return std::unexpected(std::move(reply.error()));
    }
    co_return std::expected<void, DockerError>{};
}

// Without force the engine refuses to remove a running container, and the refusal comes back as a
// Status error.
asio::awaitable<std::expected<void, DockerError>> DockerClient::remove_container(std::string_view id,
                                                                                 bool force) const {
    const std::string query = fmt::format("?force={}&v=false&link=false", force ? "true" : "false");
    // The query follows the id directly, with no further path segment: "abc" with force gives
    // "/containers/abc?force=true&v=false&link=false". With v=false the container's anonymous
    // volumes are left in place.
    const std::string target = container_path(id, query);
    auto removing = request("DELETE", target);
    auto reply = co_await std::move(removing);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return std::expected<void, DockerError>{};
}

}  // namespace docker
}  // namespace tamber_worker
