// The LAN image registry: the pull side of the OCI distribution protocol,
// version 2, served on the data gateway from the images the Docker Engine
// keeps in containerd. Read-only: the version check, manifests by tag or by
// digest and blobs by digest, each with GET and HEAD.
//
// The handler does not know the listener. The gateway's router hands it each
// request whose path is "/v2/" or begins with it, with the node id of the
// client's verified worker certificate, and writes what it returns:
//
//     auto result = co_await serve_registry_v2(request, registry_context, peer_node_id);
//     (responses carry the request's HTTP version; keep-alive is the connection's to set)
//     if (!result) → write registry_refusal_response(result.error(), request)
//     else if (!result->blob) → write result->head as it is (HEAD answers carry
//         the full content-length and no body: do not call prepare_payload)
//     else → write result->head's header only, then
//         co_await result->blob->write_to(writer) with a BodyWriter over the
//         connection (or pull result->blob->next_pieces() until none); when it
//         fails, close the connection without finishing the response (the
//         client must see a short transfer, never a complete wrong one).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "gateway/containerd_client.hpp"

namespace tamber_worker::gateway {

// The switch of the registry, written by `cmd:registry_config` only and read
// once at the start of every request; off at process start.
[[nodiscard]] bool lan_registry_enabled();
void set_lan_registry_enabled(bool enabled);

inline constexpr std::size_t kMaxManifestBytes = 4 * 1024 * 1024;
inline constexpr std::string_view kDefaultManifestMediaType = "application/vnd.oci.image.manifest.v1+json";

// "tmbr/" and the hex digits of the repository's UTF-8 bytes, two per byte
// (1 to 255 bytes): the repository, or none when the name is not of that form.
[[nodiscard]] std::optional<std::string> decode_lan_repository_name(std::string_view name);

// Why a request gets no registry answer; the gateway's error responses.
enum class RegistryRefusal {
    NotFound,          // 404 "no such engine route"
    MethodNotAllowed,  // 405 "method not allowed"
    AuthRequired,      // 401 "registry authentication required" with the Basic challenge
    ListenerFull,      // 503 with Retry-After, and the connection closes: the grant passed, the gateway
                       // lets no more connections in
};

// The gateway's JSON error response of a refusal, in the request's HTTP
// version; the connection sets keep-alive as for any other response.
[[nodiscard]] boost::beast::http::response<boost::beast::http::string_body> registry_refusal_response(
    RegistryRefusal refusal, const boost::beast::http::request_header<>& request);

// What the registry reads of the gateway run that serves it. The credentials
// are read anew at every request, so a reload applies to the next one.
struct RegistryContext {
    // The current data token, the key registry grants are signed with.
    std::function<std::optional<std::string>()> data_token;
    // This worker's node id, the source every grant must name.
    std::function<std::optional<std::string>()> own_node_id;
    // The node manifest, read once per blob GET for the aggregate cap.
    std::filesystem::path manifest_path;
    // The pool for blocking jobs (the manifest read).
    boost::asio::thread_pool* blocking = nullptr;
    // The pacing step of one chunk of `bytes` under an aggregate cap in
    // MiB/s (0: none); empty: chunks leave at once.
    std::function<boost::asio::awaitable<void>(std::size_t bytes, std::uint32_t aggregate_mib_per_s)> pace_chunk;
    // Milliseconds since the Unix epoch; empty: the system clock.
    std::function<std::uint64_t()> now_ms;
    // Told that the request's grant passed; false: the request goes no
    // further (the gateway lets no more connections in, after the short wait
    // for a place another's request in flight holds). Empty: always true.
    std::function<boost::asio::awaitable<bool>()> let_in;
};

// Where a streamed body goes: the connection of the request.
class BodyWriter {
public:
    virtual ~BodyWriter() = default;
    // Sends one chunk and completes once the connection has taken it, so a
    // slow client holds the reading back; fails when the client is gone.
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<void, std::string>> write(std::string_view chunk) = 0;
};

// A blob's body: containerd's replies, one chunk each, paced, counted
// against the announced length. Dropping it cancels the containerd read.
class RegistryBlobBody {
public:
    RegistryBlobBody(ContainerdChannelPtr channel, ContainerdContentStream content, std::uint64_t size,
                     std::uint32_t aggregate_mib_per_s,
                     std::function<boost::asio::awaitable<void>(std::size_t, std::uint32_t)> pace_chunk);

    [[nodiscard]] std::uint64_t size() const { return size_; }

    // Streams the whole blob. Fails when containerd fails, when the writer
    // fails, or when containerd's bytes run longer or shorter than the
    // announced size; the response must then be aborted.
    [[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> write_to(BodyWriter& writer);

    // The same, for a server that pulls its bodies: the next chunk, paced
    // and counted, in the pieces containerd's reply was received in; none
    // once the whole blob went out; an error (after which the response must
    // be aborted) as above. The next reply is only asked of containerd when
    // the server comes back for it.
    [[nodiscard]] boost::asio::awaitable<std::expected<std::optional<BytePieces>, std::string>> next_pieces();
    // The same, each chunk in one string of its own.
    [[nodiscard]] boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> next_chunk();

private:
    ContainerdChannelPtr channel_;
    ContainerdContentStream content_;
    std::uint64_t size_;
    std::uint32_t aggregate_mib_per_s_;
    std::function<boost::asio::awaitable<void>(std::size_t, std::uint32_t)> pace_chunk_;
    std::uint64_t sent_ = 0;
};

struct RegistryResponse {
    // Status and headers, content-length included; the body of a manifest
    // GET; empty for HEAD, the version check and a blob.
    boost::beast::http::response<boost::beast::http::string_body> head;
    // A blob GET: the body to stream after the header.
    std::unique_ptr<RegistryBlobBody> blob;
};

// Answers one request under "/v2/". `peer_node_id`: the node id of the
// client's verified worker certificate, none without one (always refused).
[[nodiscard]] boost::asio::awaitable<std::expected<RegistryResponse, RegistryRefusal>> serve_registry_v2(
    const boost::beast::http::request_header<>& request, const RegistryContext& context,
    std::optional<std::string_view> peer_node_id);

}  // namespace tamber_worker::gateway
