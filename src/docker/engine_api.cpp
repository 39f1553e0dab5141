/*
 * Carries out HTTP exchanges with the Docker Engine over its Unix socket and turns the replies
 * into typed records or a DockerError. The client methods here all go through
 * DockerClient::request, which opens a new connection, sends, reads and sorts failures into kinds.
 * Those that return data use get_record, which passes the body of a successful reply to a decoder,
 * and the Codec tables map JSON fields to struct members. No connection is kept between calls. The
 * functions at the end locate the socket, build a client for it and judge container names.
 */
#include "docker/engine_api.hpp"
#include "docker/reply_stream.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <fmt/format.h>

#include "core/config.hpp"
#include "util/utf8.hpp"
#include "docker/inspect_network.hpp"
#include "util/awaitable_tuple.hpp"
#include "util/json_record.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker {

namespace docker::detail {
// The part of a container inspection that carries its addresses.
struct InspectReply {
    // Not optional, unlike the full inspection in container_ops.cpp: a caller that asks only for
    // addresses gets default settings when the engine sends none.
    InspectNetworkSettings network_settings;
};

}  // namespace docker::detail

namespace json {

using docker::ContainerPort;
using docker::ContainerSummary;
using docker::ImageSummary;
using docker::SystemInfo;

// The engine writes null for an empty list or map in several places, so
// every collection reads null as empty; absent fields take their defaults.
template <>
struct Codec<ContainerPort> : RecordCodec<ContainerPort> {
    using T = ContainerPort;
    static constexpr std::string_view name = "struct ContainerPort";
    // IP and PublicPort stay none when absent, which marks a port that is exposed but not
    // published. A missing PrivatePort reads as 0 instead.
    static constexpr auto fields = std::tuple{
        optional("IP", &T::ip),
        defaulted("PrivatePort", &T::private_port).null_as_default(),
        optional("PublicPort", &T::public_port),
        defaulted("Type", &T::type).null_as_default(),
    };
    static constexpr RecordPolicy policy{.array = ArrayForm::Refuse};
};

template <>
struct Codec<ContainerSummary> : RecordCodec<ContainerSummary> {
    using T = ContainerSummary;
    static constexpr std::string_view name = "struct ContainerSummary";
    // Id alone stays none when absent; the other fields become empty. Names may therefore be empty
    // in a decoded entry, which first_container_name allows for.
    static constexpr auto fields = std::tuple{
        optional("Id", &T::id),
        defaulted("Names", &T::names).null_as_default(),
        defaulted("Labels", &T::labels).null_as_default(),
        defaulted("Ports", &T::ports).null_as_default(),
        defaulted("State", &T::state).null_as_default(),
        defaulted("Image", &T::image).null_as_default(),
    };
    static constexpr RecordPolicy policy{.array = ArrayForm::Refuse};
};

template <>
struct Codec<ImageSummary> : RecordCodec<ImageSummary> {
    using T = ImageSummary;
    static constexpr std::string_view name = "struct ImageSummary";
    // An image without tags or digests may carry null in these lists; it decodes with empty
    // vectors, so one such image does not fail the listing.
    static constexpr auto fields = std::tuple{
        defaulted("Id", &T::id).null_as_default(),
        defaulted("RepoTags", &T::repo_tags).null_as_default(),
        defaulted("RepoDigests", &T::repo_digests).null_as_default(),
        defaulted("Size", &T::size).null_as_default(),
    };
    static constexpr RecordPolicy policy{.array = ArrayForm::Refuse};
};

template <>
struct Codec<SystemInfo> : RecordCodec<SystemInfo> {
    using T = SystemInfo;
    static constexpr std::string_view name = "struct SystemInfo";
    // An engine that reports no driver status gives an empty list, not a decode error.
    static constexpr auto fields = std::tuple{
        defaulted("DriverStatus", &T::driver_status).null_as_default(),
    };
    static constexpr RecordPolicy policy{.array = ArrayForm::Refuse};
};

template <>
struct Codec<docker::detail::InspectReply> : RecordCodec<docker::detail::InspectReply> {
    using T = docker::detail::InspectReply;
    static constexpr std::string_view name = "struct ContainerInspect";
    static constexpr auto fields = std::tuple{defaulted("NetworkSettings", &T::network_settings).null_as_default()};
    static constexpr RecordPolicy policy{.array = ArrayForm::Refuse};
};

}  // namespace json

namespace docker {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;
using Stream = beast::basic_stream<asio::local::stream_protocol, asio::any_io_executor, beast::unlimited_rate_policy>;

using util::kTuple;

// A sockaddr_un holds at most this many bytes of path plus its terminator.
constexpr std::size_t kMaxSocketPathBytes = 107;

// Whole seconds are written as seconds and the rest as milliseconds: 10000 ms gives "10 s", 1500
// ms gives "1500 ms". Fractions of a millisecond are cut off, so half a millisecond reads as "0
// s".
std::string describe_duration(Clock::duration duration) {
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    if (milliseconds % 1000 == 0) return fmt::format("{} s", milliseconds / 1000);
    return fmt::format("{} ms", milliseconds);
}

// A plain function pointer, so a decoder carries no state; the decode functions below have this
// shape.
template <class Record>
using ReplyDecoder = std::expected<Record, DockerError> (*)(std::string_view target, std::string_view body);

// The target is used again after the request, to name it in a decode error, and the client is held
// by reference. Both must outlive the await, so callers await this directly and pass a literal or
// a string from their own coroutine.
template <class Record>
asio::awaitable<std::expected<Record, DockerError>> get_record(const DockerClient& client, std::string_view target,
                                                               ReplyDecoder<Record> decode) {
    auto reply = co_await client.request("GET", target);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return decode(target, reply->body);
}

}  // namespace

std::expected<std::vector<ContainerSummary>, DockerError> decode_container_listing(std::string_view target,
                                                                                  std::string_view body) {
    return detail::decode_reply<std::vector<ContainerSummary>>(target, body);
}

std::expected<std::vector<ImageSummary>, DockerError> decode_image_listing(std::string_view target,
                                                                          std::string_view body) {
    return detail::decode_reply<std::vector<ImageSummary>>(target, body);
}

// Decodes only the network settings and then moves them into the conversion, so the rest of a
// large inspection reply is never stored in the record.
std::expected<ContainerAddresses, DockerError> decode_container_addresses(std::string_view target,
                                                                          std::string_view body) {
    auto reply = detail::decode_reply<detail::InspectReply>(target, body);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return detail::to_addresses(std::move(reply->network_settings));
}

std::expected<SystemInfo, DockerError> decode_system_info(std::string_view target, std::string_view body) {
    return detail::decode_reply<SystemInfo>(target, body);
}

// Runs the exchange in a fixed order: check the path and method, connect, send, read, then judge
// the status. The first failure ends it. The stream, message, buffer and parser are locals of the
// coroutine, so they outlive the operations that use them, and leaving by any path closes the
// socket.
asio::awaitable<std::expected<EngineReply, DockerError>> DockerClient::request(
    std::string_view method, std::string_view target_view, std::optional<std::string_view> json_body) const {
    // Copied into the coroutine because the message and the error texts need it after suspensions.
    const std::string target(target_view);
    const std::string path = socket_path_.string();
    // Checked before the endpoint is built, since Asio's endpoint constructor throws on a path
    // that does not fit. A path of 107 bytes passes and one of 108 gives a Connect error.
    if (path.size() > kMaxSocketPathBytes) {
        co_return std::unexpected(DockerError(
            DockerError::Kind::Connect, fmt::format("cannot connect to the Docker Engine at {}: path too long", path)));
    }
    // The lookup is case-sensitive: "GET" is known and "get" is not. An unknown method is refused
    // before a socket is opened.
    const http::verb verb = http::string_to_verb(method);
    if (verb == http::verb::unknown) {
        co_return std::unexpected(
            DockerError(DockerError::Kind::Transport, fmt::format("unknown HTTP method {}", method)));
    }

    // The stream's own timer and its reads and writes must not run at the
    // same time on a multi-threaded runtime, or a time-out may read as a
    // plain cancellation: they share a strand.
    Stream stream(asio::make_strand(co_await asio::this_coro::executor));
    // One deadline for the whole exchange: each step gets what is left of it.
    const Clock::time_point deadline = Clock::now() + request_timeout_;
    // Captures by reference, so it may only be used while this coroutine's locals exist. The
    // deadline it compares with is the same one given to the stream.
    const auto failure = [&](const boost::system::error_code& error, std::string_view step) {
        // The stream reports its time-out as a cancellation when the timer
        // and the operation finish together; the deadline tells them apart
        // from an abort of the awaiting task.
        const bool expired = error == beast::error::timeout ||
                             (error == asio::error::operation_aborted && Clock::now() >= deadline);
        // Tested before the step, so a connect that runs out of time is reported as Timeout and
        // not as Connect.
        if (expired) {
            return DockerError(DockerError::Kind::Timeout,
                               fmt::format("Docker Engine request {} timed out after {}", target,
                                           describe_duration(request_timeout_)));
        }
        // Must match the step name given after async_connect below. The other step names are
        // worded to follow "failed while", as in "failed while sending".
        if (step == "connect") {
            return DockerError(DockerError::Kind::Connect,
                               fmt::format("cannot connect to the Docker Engine at {}: {}", path, error.message()));
        }
        return DockerError(DockerError::Kind::Transport,
                           fmt::format("Docker Engine request {} failed while {}: {}", target, step, error.message()));
    };

    // The same instant is set again before the write and the read, so no step restarts the clock.
    // With a 10 s limit, a connect that takes 3 s leaves 7 s for sending and reading together.
    stream.expires_at(deadline);
    const asio::local::stream_protocol::endpoint endpoint(path);
    // The token makes the error come back as a value instead of an exception, so it can be mapped
    // to a DockerError. The write and the read do the same.
    auto [connect_error] = co_await stream.async_connect(endpoint, kTuple);
    if (connect_error) co_return std::unexpected(failure(connect_error, "connect"));

    // 11 is Beast's notation for HTTP/1.1. The target goes in as given; escaping ids and names is
    // up to the callers.
    http::request<http::string_body> request_message{verb, target, 11};
    // The engine needs a Host header; the name itself is never looked at.
    request_message.set(http::field::host, "docker");
    request_message.set(http::field::user_agent, "tamber-worker");
    // A request without a body, such as a start or stop, gets no Content-Type. An empty but
    // present body still gets one.
    if (json_body) {
        request_message.set(http::field::content_type, "application/json");
        request_message.body() = std::string(*json_body);
    }
    // Must come after the body is set, because it derives Content-Length from it. A POST without a
    // body gets a length of 0, while a GET without one gets no length header.
    request_message.prepare_payload();

    stream.expires_at(deadline);
    auto [write_error, written] = co_await http::async_write(stream, request_message, kTuple);
    (void)written;
    if (write_error) co_return std::unexpected(failure(write_error, "sending"));

    beast::flat_buffer buffer;
    // A parser is used instead of a bare response because the body limit can only be set on a
    // parser.
    http::response_parser<http::string_body> parser;
    // Replaces Beast's smaller default limit for responses. A body over 64 MiB makes the read
    // fail, which the caller sees as a Transport error.
    parser.body_limit(kMaxReplyBodyBytes);
    stream.expires_at(deadline);
    // Completes only when the whole message has arrived. A connection closed in the middle gives
    // an error, so a truncated body never reaches a decoder.
    auto [read_error, read] = co_await http::async_read(stream, buffer, parser, kTuple);
    (void)read;
    if (read_error) co_return std::unexpected(failure(read_error, "reading the reply"));

    boost::system::error_code ignored;
    // The reply is already complete at this point and the connection is not used again, so an
    // error while shutting it down must not spoil the result.
    stream.socket().shutdown(asio::local::stream_protocol::socket::shutdown_both, ignored);

    // Moves the message out of the parser, which must not be used afterwards.
    auto response = parser.release();
    const unsigned status = response.result_int();
    // Everything outside 200 to 299 is an error, 304 included. stop_container relies on finding
    // that number in the error's status(), so it is passed on here along with the text.
    if (status < 200 || status > 299) {
        co_return std::unexpected(DockerError(
            DockerError::Kind::Status,
            fmt::format("Docker Engine answered {} to {}: {}", status, target, error_reply_message(response.body())),
            status));
    }
    // The header lookup gives a view into the response, which ends with this coroutine, so the
    // value is copied. A missing header gives an empty string.
    std::string content_type(response[http::field::content_type]);
    co_return EngineReply{status, std::move(response.body()), std::move(content_type)};
}

// Any success status will do; the body is not looked at.
asio::awaitable<std::expected<void, DockerError>> DockerClient::ping() const {
    auto reply = co_await request("GET", "/_ping");
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return std::expected<void, DockerError>{};
}

// Both targets are string literals, so the view given to get_record stays valid across its
// suspensions.
asio::awaitable<std::expected<std::vector<ContainerSummary>, DockerError>> DockerClient::list_containers(
    bool all) const {
    co_return co_await get_record<std::vector<ContainerSummary>>(
        *this, all ? "/containers/json?all=true&size=false" : "/containers/json", decode_container_listing);
}

asio::awaitable<std::expected<std::vector<ImageSummary>, DockerError>> DockerClient::list_images() const {
    co_return co_await get_record<std::vector<ImageSummary>>(*this, "/images/json", decode_image_listing);
}

asio::awaitable<std::expected<ContainerAddresses, DockerError>> DockerClient::inspect_container_addresses(
    std::string_view id) const {
    // An id is hex in practice; anything else is escaped rather than trusted
    // into the request line.
    const std::string target =
        fmt::format("/containers/{}/json", boost::urls::encode(id, boost::urls::unreserved_chars));
    // The target is a local of this coroutine and is awaited here, so it is still alive when
    // get_record hands it to the decoder after the reply.
    co_return co_await get_record<ContainerAddresses>(*this, target, decode_container_addresses);
}

asio::awaitable<std::expected<SystemInfo, DockerError>> DockerClient::system_info() const {
    co_return co_await get_record<SystemInfo>(*this, "/info", decode_system_info);
}

std::filesystem::path docker_socket_path() {
    constexpr std::string_view kUnixScheme = "unix://";
    const char* value = std::getenv("DOCKER_HOST");
    std::string_view address = value != nullptr ? std::string_view(value) : std::string_view();
    if (!address.starts_with(kUnixScheme) || address.size() == kUnixScheme.size() || !util::is_valid_utf8(address)) {
        // Only a local socket is spoken to: any other address (or bytes that are no text) is said once.
        if (!address.empty()) core::warn_ignored_setting("DOCKER_HOST", address, kDefaultDockerHost);
        address = kDefaultDockerHost;
    }
    return std::filesystem::path(std::string(address.substr(kUnixScheme.size())));
}

// Checks only that something exists at the path, not that it is a socket or that anyone listens
// there. The client gets the default request timeout.
std::expected<DockerClient, router::CommandError> connect_docker() {
    std::filesystem::path path = docker_socket_path();
    std::error_code error;
    // The overload with an error code does not throw: if the path cannot be examined, for example
    // for lack of permission, it returns false and the caller gets the same "Socket not found"
    // answer.
    if (path.empty() || !std::filesystem::exists(path, error)) {
        return std::unexpected(router::CommandError::capability_unavailable(
            fmt::format("docker socket unavailable: Socket not found: {}", path.string())));
    }
    return DockerClient(std::move(path));
}

// Compares only the start of the name: "infer-a" matches, while "my-infer-a" does not.
// "bench-infer-" needs its own entry for that reason.
bool is_engine_container_name(std::string_view name) {
    static constexpr std::array<std::string_view, 4> kManagedEnginePrefixes = {
        "recipe-", "bench-infer-", "engine-test-", "infer-"};
    return std::ranges::any_of(kManagedEnginePrefixes,
                               [&](std::string_view prefix) { return name.starts_with(prefix); });
}

// Drops one slash at most, so "/recipe-x" is managed but "//recipe-x" is not, because a slash is
// left in front of the prefix.
bool is_managed_container(std::string_view name) {
    if (name.starts_with('/')) name.remove_prefix(1);
    return is_engine_container_name(name);
}

// Looks at the first name only: the names "/" and "/a" give none, even though the second is
// usable. "//a" gives "a". The result is a copy and does not depend on the container afterwards.
std::optional<std::string> first_container_name(const ContainerSummary& container) {
    if (container.names.empty()) return std::nullopt;
    std::string_view name = container.names.front();
    while (name.starts_with('/')) name.remove_prefix(1);
    if (name.empty()) return std::nullopt;
    return std::string(name);
}

}  // namespace docker
}  // namespace tamber_worker
