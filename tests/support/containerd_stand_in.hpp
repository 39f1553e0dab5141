// A containerd stand-in on a Unix socket for the replies a real containerd
// will not give on demand: each gRPC method answers with a scripted reply
// (protobuf bytes) or status, or with a scripted stream of replies, whatever
// the request.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tamber_worker::testing {

class ContainerdStandIn {
public:
    // Replies keyed by method path ("/containerd.services.content.v1.Content/Info");
    // a method without a reply answers NOT_FOUND.
    // Methods in `streams` answer with their replies one after the other.
    ContainerdStandIn(const std::filesystem::path& socket, std::map<std::string, std::string> replies,
                      std::map<std::string, std::vector<std::string>> streams = {});
    ~ContainerdStandIn();
    ContainerdStandIn(const ContainerdStandIn&) = delete;
    ContainerdStandIn& operator=(const ContainerdStandIn&) = delete;

    [[nodiscard]] bool listening() const;
    // Stream replies gRPC has taken from the stand-in so far: it takes the
    // next only as the client's flow control lets it go.
    [[nodiscard]] std::size_t stream_replies_sent() const;
    // Streams that ended, completed or cancelled.
    [[nodiscard]] std::size_t streams_ended() const;

private:
    struct Server;
    std::unique_ptr<Server> server_;
};

}  // namespace tamber_worker::testing
