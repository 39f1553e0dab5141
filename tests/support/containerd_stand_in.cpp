/*
 * Answers gRPC calls on a Unix socket with prepared bytes, without generated service code.
 * ScriptedService picks a reactor by method name: a scripted stream comes first, then a single
 * reply, and an unknown method ends with NOT_FOUND. Each call has its own reactor, which is driven
 * by gRPC's callbacks and deletes itself in OnDone. The replies belong to the service and are not
 * changed after construction; the stream counters are atomic because callbacks update them while a
 * test reads them.
 */
#include "support/containerd_stand_in.hpp"

#include <atomic>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>

namespace tamber_worker::testing {

// Named, not anonymous: the stand-in's server object holds the service.
namespace containerd_stand_in_detail {

// Reads the one request, then answers with the method's scripted reply.
class ScriptedReactor final : public grpc::ServerGenericBidiReactor {
public:
    ScriptedReactor(const std::map<std::string, std::string>& replies, const std::string& method) {
        const auto reply = replies.find(method);
        if (reply != replies.end()) {
            // The slice copies the bytes. The buffer is a member because the write goes on after
            // the function that starts it has returned.
            grpc::Slice slice(reply->second.data(), reply->second.size());
            reply_ = grpc::ByteBuffer(&slice, 1);
            has_reply_ = true;
        }
        StartRead(&request_);
    }

    // The request's content is never looked at; its arrival only triggers the answer.
    void OnReadDone(bool /*ok*/) override {
        if (!has_reply_) {
            Finish(grpc::Status(grpc::StatusCode::NOT_FOUND, "not scripted"));
            return;
        }
        StartWriteAndFinish(&reply_, grpc::WriteOptions(), grpc::Status::OK);
    }
    // The last callback of a call, so nothing uses the reactor afterwards.
    void OnDone() override { delete this; }

private:
    grpc::ByteBuffer request_;
    grpc::ByteBuffer reply_;
    bool has_reply_ = false;
};

struct StreamCounters {
    std::atomic<std::size_t> sent{0};
    std::atomic<std::size_t> ended{0};
};

// Reads the one request, then writes the scripted replies one at a time.
class StreamingReactor final : public grpc::ServerGenericBidiReactor {
public:
    StreamingReactor(const std::vector<std::string>& replies, StreamCounters& counters)
        : replies_(replies), counters_(counters) {
        StartRead(&request_);
    }

    void OnReadDone(bool /*ok*/) override { write_next(); }
    void OnWriteDone(bool ok) override {
        // A failed write means that no further reply can be delivered, so the rest are dropped.
        if (!ok) {
            Finish(grpc::Status(grpc::StatusCode::CANCELLED, "client went away"));
            return;
        }
        ++counters_.sent;
        write_next();
    }
    void OnDone() override {
        ++counters_.ended;
        delete this;
    }

private:
    void write_next() {
        // One write may be pending at a time, so each completed write starts the next. With two
        // replies, the third call finds next_ at 2 and finishes; an empty list finishes at once.
        if (next_ == replies_.size()) {
            Finish(grpc::Status::OK);
            return;
        }
        grpc::Slice slice(replies_[next_].data(), replies_[next_].size());
        ++next_;
        reply_ = grpc::ByteBuffer(&slice, 1);
        StartWrite(&reply_);
    }

    // Refers to the service's own list, which must outlive the call.
    const std::vector<std::string>& replies_;
    StreamCounters& counters_;
    grpc::ByteBuffer request_;
    grpc::ByteBuffer reply_;
    std::size_t next_ = 0;
};

class ScriptedService final : public grpc::CallbackGenericService {
public:
    ScriptedService(std::map<std::string, std::string> replies, std::map<std::string, std::vector<std::string>> streams)
        : replies_(std::move(replies)), streams_(std::move(streams)) {}
    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
        // A method found in both maps is answered as a stream.
        if (const auto stream = streams_.find(context->method()); stream != streams_.end()) {
            return new StreamingReactor(stream->second, counters);
        }
        return new ScriptedReactor(replies_, context->method());
    }

    StreamCounters counters;

private:
    std::map<std::string, std::string> replies_;
    std::map<std::string, std::vector<std::string>> streams_;
};

}  // namespace containerd_stand_in_detail

struct ContainerdStandIn::Server {
    Server(std::map<std::string, std::string> replies, std::map<std::string, std::vector<std::string>> streams)
        : service(std::move(replies), std::move(streams)) {}
    containerd_stand_in_detail::ScriptedService service;
    // Declared after the service it uses, so it is destroyed before it.
    std::unique_ptr<grpc::Server> server;
};

ContainerdStandIn::ContainerdStandIn(const std::filesystem::path& socket, std::map<std::string, std::string> replies,
                                     std::map<std::string, std::vector<std::string>> streams)
    : server_(std::make_unique<Server>(std::move(replies), std::move(streams))) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("unix:" + socket.string(), grpc::InsecureServerCredentials());
    builder.RegisterCallbackGenericService(&server_->service);
    // Gives null rather than throwing when the server cannot start, which listening() reports.
    server_->server = builder.BuildAndStart();
}

ContainerdStandIn::~ContainerdStandIn() {
    if (server_->server) server_->server->Shutdown();
}

bool ContainerdStandIn::listening() const { return server_->server != nullptr; }

std::size_t ContainerdStandIn::stream_replies_sent() const { return server_->service.counters.sent.load(); }

std::size_t ContainerdStandIn::streams_ended() const { return server_->service.counters.ended.load(); }

}  // namespace tamber_worker::testing
