#include "support/containerd_stand_in.hpp"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>

namespace tamber_worker::testing {

namespace {

// Reads the one request, then answers with the method's scripted reply.
class ScriptedReactor final : public grpc::ServerGenericBidiReactor {
public:
    ScriptedReactor(const std::map<std::string, std::string>& replies, const std::string& method) {
        const auto reply = replies.find(method);
        if (reply != replies.end()) {
            grpc::Slice slice(reply->second.data(), reply->second.size());
            reply_ = grpc::ByteBuffer(&slice, 1);
            has_reply_ = true;
        }
        StartRead(&request_);
    }

    void OnReadDone(bool /*ok*/) override {
        if (!has_reply_) {
            Finish(grpc::Status(grpc::StatusCode::NOT_FOUND, "not scripted"));
            return;
        }
        StartWriteAndFinish(&reply_, grpc::WriteOptions(), grpc::Status::OK);
    }
    void OnDone() override { delete this; }

private:
    grpc::ByteBuffer request_;
    grpc::ByteBuffer reply_;
    bool has_reply_ = false;
};

class ScriptedService final : public grpc::CallbackGenericService {
public:
    explicit ScriptedService(std::map<std::string, std::string> replies) : replies_(std::move(replies)) {}
    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
        return new ScriptedReactor(replies_, context->method());
    }

private:
    std::map<std::string, std::string> replies_;
};

}  // namespace

struct ContainerdStandIn::Server {
    explicit Server(std::map<std::string, std::string> replies) : service(std::move(replies)) {}
    ScriptedService service;
    std::unique_ptr<grpc::Server> server;
};

ContainerdStandIn::ContainerdStandIn(const std::filesystem::path& socket, std::map<std::string, std::string> replies)
    : server_(std::make_unique<Server>(std::move(replies))) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("unix:" + socket.string(), grpc::InsecureServerCredentials());
    builder.RegisterCallbackGenericService(&server_->service);
    server_->server = builder.BuildAndStart();
}

ContainerdStandIn::~ContainerdStandIn() {
    if (server_->server) server_->server->Shutdown();
}

bool ContainerdStandIn::listening() const { return server_->server != nullptr; }

}  // namespace tamber_worker::testing
