// A containerd stand-in on a Unix socket for the replies a real containerd
// will not give on demand: each gRPC method answers with a scripted reply
// (protobuf bytes) or status, whatever the request.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace tamber_worker::testing {

class ContainerdStandIn {
public:
    // Replies keyed by method path ("/containerd.services.content.v1.Content/Info");
    // a method without a reply answers NOT_FOUND.
    ContainerdStandIn(const std::filesystem::path& socket, std::map<std::string, std::string> replies);
    ~ContainerdStandIn();
    ContainerdStandIn(const ContainerdStandIn&) = delete;
    ContainerdStandIn& operator=(const ContainerdStandIn&) = delete;

    [[nodiscard]] bool listening() const;

private:
    struct Server;
    std::unique_ptr<Server> server_;
};

}  // namespace tamber_worker::testing
