// The container requests the controller drives directly: stop and restart
// with a grace period, kill, and a one-off read of a container's log.
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <fmt/format.h>

#include "docker/engine_api.hpp"
#include "docker/log_stream.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::docker {

namespace {

namespace asio = boost::asio;

std::string container_target(std::string_view id, std::string_view rest) {
    return fmt::format("/containers/{}{}", boost::urls::encode(id, boost::urls::unreserved_chars), rest);
}

// The engine answers a stop or restart only once the container's grace is
// over (and the kill that may follow is done), so the request is given that
// long on top of the client's own limit.
DockerClient allowing_grace(const DockerClient& client, std::chrono::seconds grace) {
    return DockerClient(client.socket_path(), client.request_timeout() + grace);
}

}  // namespace

asio::awaitable<std::expected<void, DockerError>> DockerClient::stop_container(std::string_view id,
                                                                               std::chrono::seconds stop_timeout) const {
    constexpr unsigned kNotModified = 304;
    const std::string target = container_target(id, fmt::format("/stop?t={}", stop_timeout.count()));
    const DockerClient patient = allowing_grace(*this, stop_timeout);
    auto posting = patient.request("POST", target);
    auto reply = co_await std::move(posting);
    if (!reply && !(reply.error().kind() == DockerError::Kind::Status && reply.error().status() == kNotModified)) {
        co_return std::unexpected(std::move(reply.error()));
    }
    co_return std::expected<void, DockerError>{};
}

asio::awaitable<std::expected<void, DockerError>> DockerClient::restart_container(
    std::string_view id, std::chrono::seconds stop_timeout) const {
    const std::string target = container_target(id, fmt::format("/restart?t={}", stop_timeout.count()));
    const DockerClient patient = allowing_grace(*this, stop_timeout);
    auto posting = patient.request("POST", target);
    auto reply = co_await std::move(posting);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return std::expected<void, DockerError>{};
}

asio::awaitable<std::expected<void, DockerError>> DockerClient::kill_container(std::string_view id) const {
    const std::string target = container_target(id, "/kill");
    auto killing = request("POST", target);
    auto reply = co_await std::move(killing);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return std::expected<void, DockerError>{};
}

asio::awaitable<std::expected<std::string, DockerError>> DockerClient::container_log_bytes(std::string_view id,
                                                                                         std::string_view tail) const {
    const std::string target = container_target(
        id, fmt::format("/logs?stdout=true&stderr=true&follow=false&timestamps=false&since=0&tail={}",
                        boost::urls::encode(tail, boost::urls::unreserved_chars)));
    auto reply = co_await request("GET", target);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // Engines before API 1.42 label framed and unframed logs alike, so the
    // bytes decide: output that does not start a frame is kept as it is.
    co_return demultiplex_log_stream(reply->body);
}

}  // namespace tamber_worker::docker
