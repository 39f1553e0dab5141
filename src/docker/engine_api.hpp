// The worker's client for the local Docker Engine API: HTTP/1.1 over the
// engine's Unix socket, one connection per request. Only the requests and the
// reply fields the worker relies on are modelled; every other field of a reply
// is ignored, so a newer engine that adds fields reads the same.
//
// Every request is bounded in time as a whole (connect, send, reply), so a
// daemon that hangs delays its caller by the client's limit at most. A failed
// connection, an error status, a reply cut short or a body that does not
// decode all come back as a `DockerError`; nothing the daemon sends can crash
// the worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "router/module.hpp"
#include "util/json.hpp"

namespace tamber_worker::docker {

// The daemon's socket when DOCKER_HOST names none.
inline constexpr std::string_view kDefaultDockerHost = "unix:///var/run/docker.sock";

// Bound on one whole request unless the caller sets another.
inline constexpr std::chrono::steady_clock::duration kDefaultRequestTimeout = std::chrono::seconds(10);

// The largest reply body the client accepts; a listing beyond it is refused
// rather than held in memory.
inline constexpr std::uint64_t kMaxReplyBodyBytes = 64ull * 1024 * 1024;

// What a stop request may take beyond the client's limit: the engine waits
// for the container's own grace period (10 s unless the image sets another)
// before it kills it, and only then answers.
inline constexpr std::chrono::steady_clock::duration kStopGraceAllowance = std::chrono::seconds(30);

class DockerError {
public:
    enum class Kind {
        Connect,    // the socket could not be reached
        Timeout,    // the request did not complete within the client's limit
        Transport,  // sending failed, or the reply was cut short or is not HTTP
        Status,     // the daemon answered with an error status
        Decode,     // the reply body is not the JSON the request expects
    };

    DockerError(Kind kind, std::string text, unsigned status = 0)
        : kind_(kind), text_(std::move(text)), status_(status) {}

    [[nodiscard]] Kind kind() const { return kind_; }
    // The HTTP status of a `Status` error; 0 otherwise.
    [[nodiscard]] unsigned status() const { return status_; }
    [[nodiscard]] const std::string& text() const { return text_; }

private:
    Kind kind_;
    std::string text_;
    unsigned status_;
};

// One port of a container listing.
struct ContainerPort {
    // The host address of a published port ("0.0.0.0", "127.0.0.1", "::").
    std::optional<std::string> ip;
    std::uint16_t private_port = 0;
    // The host port; none when the port is only exposed, not published.
    std::optional<std::uint16_t> public_port;
    std::string type;  // "tcp", "udp", "sctp"
};

// One entry of GET /containers/json.
struct ContainerSummary {
    std::optional<std::string> id;
    // As the engine lists them, with their leading "/".
    std::vector<std::string> names;
    std::map<std::string, std::string> labels;
    std::vector<ContainerPort> ports;
    std::string state;
    std::string image;
};

// One entry of GET /images/json.
struct ImageSummary {
    std::string id;
    std::vector<std::string> repo_tags;
    // Each a repository, "@" and a digest.
    std::vector<std::string> repo_digests;
    std::int64_t size = 0;
};

// What GET /containers/{id}/json tells of the container's addresses.
struct ContainerAddresses {
    // The top-level address of the container's network settings ("" when none).
    std::string ip_address;
    // Network name → the container's address on it ("" when none).
    std::map<std::string, std::string> networks;
};

// What GET /info tells of the storage driver: (name, value) pairs.
struct SystemInfo {
    std::vector<std::vector<std::string>> driver_status;
};

// A reply whose status was a success.
struct EngineReply {
    unsigned status = 0;
    std::string body;
    // The reply's Content-Type ("" when it sent none).
    std::string content_type;
};

// What GET /containers/{id}/json tells of the container's state.
struct ContainerState {
    bool running = false;
    bool oom_killed = false;
    // None while the engine has not recorded one.
    std::optional<std::int64_t> exit_code;
    // The engine's status name ("created", "running", "exited", …); none when it sent none.
    std::optional<std::string> status;
    // The status of the container's health record; none without a record or
    // when the record names no status.
    std::optional<std::string> health_status;
};

// What GET /containers/{id}/json tells of the container's configuration.
struct ContainerConfig {
    std::vector<std::string> cmd;
    // "NAME=value" entries.
    std::vector<std::string> env;
    bool tty = false;
};

// GET /containers/{id}/json, reduced to what the engine runtime reads; each
// part is none when the engine sent none.
struct ContainerInspect {
    std::optional<ContainerState> state;
    std::optional<ContainerConfig> config;
    std::optional<ContainerAddresses> network_settings;
};

// A handle on the daemon at one socket path. Holds no connection, so it is
// cheap to copy into other tasks; each request opens its own.
class DockerClient {
public:
    explicit DockerClient(std::filesystem::path socket_path,
                          std::chrono::steady_clock::duration request_timeout = kDefaultRequestTimeout)
        : socket_path_(std::move(socket_path)), request_timeout_(request_timeout) {}

    [[nodiscard]] const std::filesystem::path& socket_path() const { return socket_path_; }
    [[nodiscard]] std::chrono::steady_clock::duration request_timeout() const { return request_timeout_; }

    // GET /_ping.
    [[nodiscard]] boost::asio::awaitable<std::expected<void, DockerError>> ping() const;
    // GET /containers/json: every container (`all`, with all=true&size=false)
    // or the running ones only (the engine's default listing).
    [[nodiscard]] boost::asio::awaitable<std::expected<std::vector<ContainerSummary>, DockerError>>
    list_containers(bool all) const;
    // GET /images/json: the top-level images.
    [[nodiscard]] boost::asio::awaitable<std::expected<std::vector<ImageSummary>, DockerError>> list_images() const;
    // GET /containers/{id}/json, reduced to the container's addresses.
    [[nodiscard]] boost::asio::awaitable<std::expected<ContainerAddresses, DockerError>> inspect_container_addresses(
        std::string_view id) const;
    // POST /containers/create?name={name} with the given JSON body; gives the
    // new container's id.
    [[nodiscard]] boost::asio::awaitable<std::expected<std::string, DockerError>> create_container(
        std::string_view name, const json::Value& body) const;
    // POST /containers/{id}/start.
    [[nodiscard]] boost::asio::awaitable<std::expected<void, DockerError>> start_container(std::string_view id) const;
    // GET /containers/{id}/json.
    [[nodiscard]] boost::asio::awaitable<std::expected<ContainerInspect, DockerError>> inspect_container(
        std::string_view id) const;
    // GET /containers/{id}/logs of stdout and stderr, the last `tail_lines`
    // lines without timestamps, as text (invalid UTF-8 replaced). The output
    // of a container without a TTY comes in frames, which are taken apart
    // here; `tty` says how the container was created.
    [[nodiscard]] boost::asio::awaitable<std::expected<std::string, DockerError>> container_logs(
        std::string_view id, unsigned tail_lines, bool tty) const;
    // POST /containers/{id}/stop with the engine's own grace period (no "t"):
    // the request is allowed that long on top of the client's limit. An
    // already stopped container is a success.
    [[nodiscard]] boost::asio::awaitable<std::expected<void, DockerError>> stop_container(std::string_view id) const;
    // DELETE /containers/{id}?force=…&v=false&link=false.
    [[nodiscard]] boost::asio::awaitable<std::expected<void, DockerError>> remove_container(std::string_view id,
                                                                                            bool force) const;
    // POST /containers/{id}/stop?t={stop_timeout}: the engine kills the
    // container after that grace; the request is allowed that long on top of
    // the client's limit. An already stopped container is a success.
    [[nodiscard]] boost::asio::awaitable<std::expected<void, DockerError>> stop_container(
        std::string_view id, std::chrono::seconds stop_timeout) const;
    // POST /containers/{id}/restart?t={stop_timeout}, allowed like a stop.
    [[nodiscard]] boost::asio::awaitable<std::expected<void, DockerError>> restart_container(
        std::string_view id, std::chrono::seconds stop_timeout) const;
    // POST /containers/{id}/kill with the engine's default signal.
    [[nodiscard]] boost::asio::awaitable<std::expected<void, DockerError>> kill_container(std::string_view id) const;
    // GET /containers/{id}/logs of stdout and stderr, not followed, without
    // timestamps, `tail` lines ("all" or a count): the bytes of every frame
    // in the order the engine sent them, unframed output kept as it is.
    [[nodiscard]] boost::asio::awaitable<std::expected<std::string, DockerError>> container_log_bytes(
        std::string_view id, std::string_view tail) const;
    // GET /info, reduced to the storage driver's status.
    [[nodiscard]] boost::asio::awaitable<std::expected<SystemInfo, DockerError>> system_info() const;

    // One request (`target` is the path with its query); a success status
    // gives the body, any other status a `Status` error carrying the daemon's
    // "message" when it sent one. The texts are copied before the first
    // suspension.
    [[nodiscard]] boost::asio::awaitable<std::expected<EngineReply, DockerError>> request(
        std::string_view method, std::string_view target,
        std::optional<std::string_view> json_body = std::nullopt) const;

private:
    std::filesystem::path socket_path_;
    std::chrono::steady_clock::duration request_timeout_;
};

// The reply bodies of the requests above, read as each request reads them;
// `target` names the request in a `Decode` error.
[[nodiscard]] std::expected<std::vector<ContainerSummary>, DockerError> decode_container_listing(
    std::string_view target, std::string_view body);
[[nodiscard]] std::expected<std::vector<ImageSummary>, DockerError> decode_image_listing(std::string_view target,
                                                                                        std::string_view body);
[[nodiscard]] std::expected<ContainerAddresses, DockerError> decode_container_addresses(std::string_view target,
                                                                                        std::string_view body);
[[nodiscard]] std::expected<ContainerInspect, DockerError> decode_container_inspect(std::string_view target,
                                                                                    std::string_view body);
[[nodiscard]] std::expected<SystemInfo, DockerError> decode_system_info(std::string_view target,
                                                                        std::string_view body);
// The new container's id.
[[nodiscard]] std::expected<std::string, DockerError> decode_created_container(std::string_view target,
                                                                               std::string_view body);

// The socket path DOCKER_HOST names: its "unix://" address, else (unset, or
// another scheme such as tcp) the default socket. Read anew on every call.
[[nodiscard]] std::filesystem::path docker_socket_path();

// The client with the local defaults. Sends nothing to the daemon: it fails
// only when no file exists at the socket path ("Socket not found: {}"), as a
// capability-unavailable "docker socket unavailable: {}". A daemon that is
// not answering shows at the first request.
[[nodiscard]] std::expected<DockerClient, router::CommandError> connect_docker();

// Whether `name` begins with one of the managed engine prefixes ("recipe-",
// "bench-infer-", "engine-test-", "infer-"); exact and case-sensitive.
[[nodiscard]] bool is_engine_container_name(std::string_view name);
// `is_engine_container_name` after dropping one leading "/", as the engine lists names.
[[nodiscard]] bool is_managed_container(std::string_view name);

// The first name of a listed container without any of its leading "/"; none
// when it has no name or only slashes.
[[nodiscard]] std::optional<std::string> first_container_name(const ContainerSummary& container);

}  // namespace tamber_worker::docker
