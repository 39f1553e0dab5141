// The small containerd client the LAN registry and its readiness check need:
// finding and dialling containerd's Unix socket, and the four calls of the
// images and content services, each in the Docker Engine's namespace "moby".
//
// Nothing is kept between operations: each operation connects anew, makes
// its calls one after the other on that channel and drops it, which closes
// the socket. The gRPC library stays inside containerd_client.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "gateway/byte_pieces.hpp"

namespace tamber_worker::gateway {

inline constexpr std::string_view kContainerdSocketVariable = "TMBR_CONTAINERD_SOCKET";

// How long a candidate socket may take to complete the HTTP/2 handshake, and
// a unary call to be answered. Without them a daemon that accepts and never
// speaks would hold the readiness check, and with it the start of a
// controller session, for ever. Content reads have no limit: a blob may take
// long, and its read ends when the client that asked for it goes away.
inline constexpr std::chrono::seconds kContainerdConnectLimit{5};
inline constexpr std::chrono::seconds kContainerdCallLimit{15};

// An open channel to containerd; what it holds stays in the client's source.
struct ContainerdChannel;
using ContainerdChannelPtr = std::shared_ptr<ContainerdChannel>;

// The sockets to try, in order: TMBR_CONTAINERD_SOCKET when it is set and
// not blank (taken untrimmed), then containerd's and the Docker Engine's
// default paths. Read anew on every call.
[[nodiscard]] std::vector<std::filesystem::path> containerd_socket_path();

// The first candidate that exists and completes the handshake. Fails with
// "containerd socket not found" when none exists, else with
// "containerd socket unavailable (PATH: REASON; …)".
[[nodiscard]] boost::asio::awaitable<std::expected<ContainerdChannelPtr, std::string>> connect_containerd();

// One unary call carrying the namespace: the reply's bytes, or the error
// text ("containerd service unavailable: …", or a failed status's text).
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> containerd_unary_call(
    const ContainerdChannelPtr& channel, std::string_view method, std::string_view request);

// The replies of a server-streaming call, taken one at a time. A few are
// read ahead while the caller deals with the last one; past those, the next
// is only asked of containerd once the caller comes back, so a slow reader
// holds containerd back instead of filling memory. Dropping the stream
// cancels the call.
class ContainerdReplyStream {
public:
    virtual ~ContainerdReplyStream() = default;
    // Puts the next reply's bytes into `reply` (keeping the memory it has);
    // false once containerd ended the stream; the text of a failed status.
    // A cancelled wait cancels the call.
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<bool, std::string>> next(std::string& reply) = 0;
    // The same, with the reply's bytes left where they were received: the
    // pieces keep that memory until they are dropped. By default a copy
    // made by `next`.
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<bool, std::string>> next_pieces(BytePieces& reply);
};

// Starts a server-streaming call carrying the namespace; fails when the
// channel cannot take it or containerd refuses it before its first reply.
[[nodiscard]] boost::asio::awaitable<std::expected<std::unique_ptr<ContainerdReplyStream>, std::string>>
containerd_streaming_call(const ContainerdChannelPtr& channel, std::string_view method, std::string_view request);

// The typed calls. Replies that do not decode fail with the decoder's text.
// Texts are taken as views: callers keep them alive across the call (GCC 12
// destroys the temporaries of a co_await expression twice, so none is made there).
// Images/Get: the image's target descriptor digest; none when the reply has
// no image, no target or an empty digest.
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> containerd_image_target(
    const ContainerdChannelPtr& channel, std::string_view name);
// Content/Info: the content's size; none when the reply carries no info.
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<std::int64_t>, std::string>> containerd_content_size(
    const ContainerdChannelPtr& channel, std::string_view digest);
// Images/List with no filters; the reply only shows that the namespace can be read.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> containerd_list_images(
    const ContainerdChannelPtr& channel);

// Content/Read of a whole content, one chunk per reply.
class ContainerdContentStream {
public:
    explicit ContainerdContentStream(std::unique_ptr<ContainerdReplyStream> replies) : replies_(std::move(replies)) {}
    // The next chunk's bytes, left where gRPC received them (only an
    // unusually laid out reply is copied to be decoded); none at the end; a
    // failed status or a reply that does not decode is an error.
    [[nodiscard]] boost::asio::awaitable<std::expected<std::optional<BytePieces>, std::string>> next_pieces();

private:
    // What is looked at to find a reply's data: its offset and the data's key and length.
    static constexpr std::size_t kReplyHeadBytes = 64;
    std::unique_ptr<ContainerdReplyStream> replies_;
};

[[nodiscard]] boost::asio::awaitable<std::expected<ContainerdContentStream, std::string>> containerd_read_content(
    const ContainerdChannelPtr& channel, std::string_view digest);

}  // namespace tamber_worker::gateway
