#include "gateway/containerd_client.hpp"

#include <cstdlib>
#include <limits>
#include <mutex>
#include <system_error>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/client_callback.h>

#include "protocol/containerd.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace asio = boost::asio;

namespace tamber_worker::gateway {

struct ContainerdChannel {
    std::shared_ptr<grpc::Channel> channel;
};

namespace {

namespace containerd = protocol::containerd;

constexpr std::string_view kDefaultContainerdSocket = "/run/containerd/containerd.sock";
constexpr std::string_view kDockerContainerdSocket = "/run/docker/containerd/containerd.sock";
// Image lists of hosts with many images exceed gRPC's default of 4 MiB.
constexpr int kMaxReplyBytes = 256 * 1024 * 1024;

// gRPC's own names for its status codes, as its documentation words them.
std::string_view status_code_description(grpc::StatusCode code) {
    switch (code) {
        case grpc::StatusCode::OK: return "The operation completed successfully";
        case grpc::StatusCode::CANCELLED: return "The operation was cancelled";
        case grpc::StatusCode::UNKNOWN: return "Unknown error";
        case grpc::StatusCode::INVALID_ARGUMENT: return "Client specified an invalid argument";
        case grpc::StatusCode::DEADLINE_EXCEEDED: return "Deadline expired before operation could complete";
        case grpc::StatusCode::NOT_FOUND: return "Some requested entity was not found";
        case grpc::StatusCode::ALREADY_EXISTS: return "Some entity that we attempted to create already exists";
        case grpc::StatusCode::PERMISSION_DENIED:
            return "The caller does not have permission to execute the specified operation";
        case grpc::StatusCode::RESOURCE_EXHAUSTED: return "Some resource has been exhausted";
        case grpc::StatusCode::FAILED_PRECONDITION:
            return "The system is not in a state required for the operation's execution";
        case grpc::StatusCode::ABORTED: return "The operation was aborted";
        case grpc::StatusCode::OUT_OF_RANGE: return "Operation was attempted past the valid range";
        case grpc::StatusCode::UNIMPLEMENTED: return "Operation is not implemented or not supported";
        case grpc::StatusCode::INTERNAL: return "Internal error";
        case grpc::StatusCode::UNAVAILABLE: return "The service is currently unavailable";
        case grpc::StatusCode::DATA_LOSS: return "Unrecoverable data loss or corruption";
        case grpc::StatusCode::UNAUTHENTICATED:
            return "The request does not have valid authentication credentials";
        default: return "Unknown error";
    }
}

std::string status_text(const grpc::Status& status) {
    const auto description = status_code_description(status.error_code());
    if (status.error_message().empty()) return std::string(description);
    return fmt::format("{}: {}", description, status.error_message());
}

std::string byte_buffer_text(const grpc::ByteBuffer& buffer) {
    std::vector<grpc::Slice> slices;
    std::string bytes;
    if (!buffer.Dump(&slices).ok()) return bytes;
    bytes.reserve(buffer.Length());
    for (const grpc::Slice& slice : slices) bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
    return bytes;
}

grpc::ByteBuffer byte_buffer_of(const std::string& bytes) {
    grpc::Slice slice(bytes.data(), bytes.size());
    return grpc::ByteBuffer(&slice, 1);
}

// Every call names the Docker Engine's namespace.
void prepare_context(grpc::ClientContext& context) {
    context.AddMetadata(std::string(containerd::kNamespaceHeader), std::string(containerd::kNamespace));
}

std::shared_ptr<grpc::Channel> make_channel(const std::filesystem::path& socket) {
    grpc::ChannelArguments arguments;
    arguments.SetMaxReceiveMessageSize(kMaxReplyBytes);
    // A channel of its own connection: nothing is shared with, or learnt
    // from, the channels of other operations (a failed attempt included).
    arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    arguments.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
    return grpc::CreateCustomChannel("unix:" + socket.string(), grpc::InsecureChannelCredentials(), arguments);
}

// Waits, without blocking a thread, until the channel is connected: none,
// or why it is not ("transport error", "timed out").
asio::awaitable<std::optional<std::string>> wait_until_ready(grpc::Channel& channel,
                                                             std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto pause = std::chrono::microseconds(200);
    for (;;) {
        const grpc_connectivity_state state = channel.GetState(/*try_to_connect=*/true);
        if (state == GRPC_CHANNEL_READY) co_return std::nullopt;
        if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
            co_return std::string("transport error");
        }
        if (std::chrono::steady_clock::now() >= deadline) co_return std::string("timed out");
        timer.expires_after(pause);
        co_await timer.async_wait(asio::use_awaitable);
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
    }
}

// One unary call: the gRPC callback completes the awaiting coroutine on its
// own executor. The state lives until the callback has run; a cancelled
// wait cancels the call, whose completion then resumes the task.
struct UnaryCallState {
    grpc::ClientContext context;
    grpc::ByteBuffer request;
    grpc::ByteBuffer reply;
    std::shared_ptr<grpc::Channel> channel;
};

asio::awaitable<grpc::Status> run_unary_call(std::shared_ptr<UnaryCallState> state, const std::string& method) {
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(grpc::Status)>(
        [state, &method](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) {
                slot.assign([state](asio::cancellation_type) { state->context.TryCancel(); });
            }
            auto executor = asio::get_associated_executor(handler);
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            grpc::GenericStub stub(state->channel);
            stub.UnaryCall(&state->context, method, grpc::StubOptions(), &state->request, &state->reply,
                           [shared, executor](grpc::Status status) {
                               asio::post(executor, [shared, status = std::move(status)]() mutable {
                                   asio::get_associated_cancellation_slot(*shared).clear();
                                   (*shared)(std::move(status));
                               });
                           });
        },
        asio::use_awaitable);
}

// A server-streaming call through the bidirectional reactor: one request,
// the writes closed, then one read at a time, each started only when the
// reader asks for the next reply. The reactor keeps itself alive until gRPC
// reports the call done.
class StreamingCall final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>,
                            public std::enable_shared_from_this<StreamingCall> {
public:
    // Resumes the waiting coroutine on its own executor.
    using Waiter = std::function<void()>;

    StreamingCall(std::shared_ptr<grpc::Channel> channel, std::string request)
        : channel_(std::move(channel)), request_(byte_buffer_of(request)) {
        prepare_context(context_);
    }

    void start(const std::string& method) {
        self_ = shared_from_this();
        grpc::GenericStub stub(channel_);
        stub.PrepareBidiStreamingCall(&context_, method, grpc::StubOptions(), this);
        StartWrite(&request_);
        StartWritesDone();
        StartCall();
    }

    void cancel() { context_.TryCancel(); }

    // Completes once the call has started answering (its headers arrived) or ended.
    asio::awaitable<void> wait_started() {
        co_await wait([this] { return started_ || done_; });
    }

    // The failed status once the call ended without starting.
    std::optional<std::string> refusal() {
        std::lock_guard lock(mutex_);
        if (started_ || !done_) return std::nullopt;
        if (!status_.ok()) return status_text(status_);
        return std::string("containerd ended the call without an answer");
    }

    // The next reply, none at the end, or the failed status's text.
    asio::awaitable<std::expected<std::optional<std::string>, std::string>> next() {
        {
            std::lock_guard lock(mutex_);
            if (!done_ && !read_pending_) {
                read_pending_ = true;
                read_finished_ = false;
                StartRead(&incoming_);
            }
        }
        co_await wait([this] { return read_finished_ || done_; });
        {
            std::lock_guard lock(mutex_);
            if (read_finished_ && read_ok_) {
                read_finished_ = false;
                co_return std::optional<std::string>(byte_buffer_text(incoming_));
            }
        }
        // The stream is over; its status says how it ended.
        co_await wait([this] { return done_; });
        std::lock_guard lock(mutex_);
        if (status_.ok()) co_return std::optional<std::string>();
        co_return std::unexpected(status_text(status_));
    }

    void OnReadInitialMetadataDone(bool /*ok*/) override {
        notify([this] { started_ = true; });
    }
    void OnReadDone(bool ok) override {
        notify([this, ok] {
            read_pending_ = false;
            read_finished_ = true;
            read_ok_ = ok;
        });
    }
    void OnDone(const grpc::Status& status) override {
        notify([this, &status] {
            done_ = true;
            status_ = status;
        });
        std::shared_ptr<StreamingCall> last;
        {
            std::lock_guard lock(mutex_);
            last = std::move(self_);
        }
        // `last` may be the final owner: nothing of this object is used after it goes.
    }

private:
    template <class Change>
    void notify(Change&& change) {
        std::optional<Waiter> waiter;
        {
            std::lock_guard lock(mutex_);
            change();
            if (waiter_ && ready_()) {
                waiter.emplace(std::move(*waiter_));
                waiter_.reset();
            }
        }
        if (waiter) {
            (*waiter)();
        }
    }

    template <class Ready>
    asio::awaitable<void> wait(Ready ready) {
        co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
            [this, ready](auto handler) {
                std::unique_lock lock(mutex_);
                if (ready()) {
                    lock.unlock();
                    auto executor = asio::get_associated_executor(handler);
                    asio::post(executor, std::move(handler));
                    return;
                }
                auto slot = asio::get_associated_cancellation_slot(handler);
                if (slot.is_connected()) {
                    slot.assign([weak = weak_from_this()](asio::cancellation_type) {
                        if (auto call = weak.lock()) call->cancel();
                    });
                }
                ready_ = ready;
                auto executor = asio::get_associated_executor(handler);
                auto shared = std::make_shared<decltype(handler)>(std::move(handler));
                waiter_.emplace([shared, executor] {
                    // The wait is over: a cancellation from now on has nothing to stop.
                    asio::get_associated_cancellation_slot(*shared).clear();
                    asio::post(executor, [shared] { (*shared)(); });
                });
            },
            asio::use_awaitable);
    }

    std::shared_ptr<grpc::Channel> channel_;
    grpc::ClientContext context_;
    grpc::ByteBuffer request_;
    grpc::ByteBuffer incoming_;

    std::mutex mutex_;
    std::shared_ptr<StreamingCall> self_;
    std::optional<Waiter> waiter_;
    std::function<bool()> ready_;
    bool started_ = false;
    bool read_pending_ = false;
    bool read_finished_ = false;
    bool read_ok_ = false;
    bool done_ = false;
    grpc::Status status_;
};

class GrpcReplyStream final : public ContainerdReplyStream {
public:
    explicit GrpcReplyStream(std::shared_ptr<StreamingCall> call) : call_(std::move(call)) {}
    ~GrpcReplyStream() override { call_->cancel(); }

    asio::awaitable<std::expected<std::optional<std::string>, std::string>> next() override {
        co_return co_await call_->next();
    }

private:
    std::shared_ptr<StreamingCall> call_;
};

}  // namespace

std::vector<std::filesystem::path> containerd_socket_path() {
    std::vector<std::filesystem::path> candidates;
    if (const char* value = std::getenv(kContainerdSocketVariable.data());
        value != nullptr && util::is_valid_utf8(value) && !util::is_blank(value)) {
        candidates.emplace_back(value);
    }
    candidates.emplace_back(kDefaultContainerdSocket);
    candidates.emplace_back(kDockerContainerdSocket);
    return candidates;
}

asio::awaitable<std::expected<ContainerdChannelPtr, std::string>> connect_containerd() {
    std::vector<std::string> failures;
    for (const std::filesystem::path& candidate : containerd_socket_path()) {
        std::error_code error;
        (void)std::filesystem::symlink_status(candidate, error);
        if (error || !std::filesystem::exists(candidate, error)) continue;
        auto channel = make_channel(candidate);
        if (auto failure = co_await wait_until_ready(*channel, kContainerdConnectLimit)) {
            failures.push_back(fmt::format("{}: {}", candidate.string(), *failure));
            continue;
        }
        co_return std::make_shared<ContainerdChannel>(ContainerdChannel{std::move(channel)});
    }
    if (failures.empty()) co_return std::unexpected(std::string("containerd socket not found"));
    co_return std::unexpected(fmt::format("containerd socket unavailable ({})", fmt::join(failures, "; ")));
}

asio::awaitable<std::expected<std::string, std::string>> containerd_unary_call(const ContainerdChannelPtr& channel,
                                                                              std::string_view method,
                                                                              std::string request) {
    if (auto failure = co_await wait_until_ready(*channel->channel, kContainerdConnectLimit)) {
        co_return std::unexpected(fmt::format("containerd service unavailable: {}", *failure));
    }
    auto state = std::make_shared<UnaryCallState>();
    state->channel = channel->channel;
    state->request = byte_buffer_of(request);
    prepare_context(state->context);
    state->context.set_deadline(std::chrono::system_clock::now() + kContainerdCallLimit);
    const std::string method_path(method);
    const grpc::Status status = co_await run_unary_call(state, method_path);
    if (!status.ok()) co_return std::unexpected(status_text(status));
    co_return byte_buffer_text(state->reply);
}

asio::awaitable<std::expected<std::unique_ptr<ContainerdReplyStream>, std::string>> containerd_streaming_call(
    const ContainerdChannelPtr& channel, std::string_view method, std::string request) {
    if (auto failure = co_await wait_until_ready(*channel->channel, kContainerdConnectLimit)) {
        co_return std::unexpected(fmt::format("containerd service unavailable: {}", *failure));
    }
    auto call = std::make_shared<StreamingCall>(channel->channel, std::move(request));
    call->start(std::string(method));
    auto stream = std::make_unique<GrpcReplyStream>(call);
    co_await call->wait_started();
    if (auto refusal = call->refusal()) co_return std::unexpected(std::move(*refusal));
    co_return std::unique_ptr<ContainerdReplyStream>(std::move(stream));
}

asio::awaitable<std::expected<std::optional<std::string>, std::string>> containerd_image_target(
    const ContainerdChannelPtr& channel, std::string name) {
    auto reply = co_await containerd_unary_call(channel, containerd::kImagesGetMethod,
                                                containerd::encode(containerd::GetImageRequest{std::move(name)}));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    auto decoded = containerd::decode_get_image_response(*reply);
    if (!decoded) co_return std::unexpected(decoded.error().text());
    if (!decoded->image || !decoded->image->target || decoded->image->target->digest.empty()) {
        co_return std::optional<std::string>();
    }
    co_return std::optional<std::string>(std::move(decoded->image->target->digest));
}

asio::awaitable<std::expected<std::optional<std::int64_t>, std::string>> containerd_content_size(
    const ContainerdChannelPtr& channel, std::string digest) {
    auto reply = co_await containerd_unary_call(channel, containerd::kContentInfoMethod,
                                                containerd::encode(containerd::InfoRequest{std::move(digest)}));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    auto decoded = containerd::decode_info_response(*reply);
    if (!decoded) co_return std::unexpected(decoded.error().text());
    if (!decoded->info) co_return std::optional<std::int64_t>();
    co_return std::optional<std::int64_t>(decoded->info->size);
}

asio::awaitable<std::expected<void, std::string>> containerd_list_images(const ContainerdChannelPtr& channel) {
    auto reply = co_await containerd_unary_call(channel, containerd::kImagesListMethod,
                                                containerd::encode(containerd::ListImagesRequest{}));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    auto decoded = containerd::decode_list_images_response(*reply);
    if (!decoded) co_return std::unexpected(decoded.error().text());
    co_return std::expected<void, std::string>();
}

asio::awaitable<std::expected<std::optional<std::string>, std::string>> ContainerdContentStream::next() {
    auto reply = co_await replies_->next();
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (!reply->has_value()) co_return std::optional<std::string>();
    auto decoded = containerd::decode_read_content_response(**reply);
    if (!decoded) co_return std::unexpected(decoded.error().text());
    co_return std::optional<std::string>(std::move(decoded->data));
}

asio::awaitable<std::expected<ContainerdContentStream, std::string>> containerd_read_content(
    const ContainerdChannelPtr& channel, std::string digest) {
    auto replies = co_await containerd_streaming_call(
        channel, containerd::kContentReadMethod,
        containerd::encode(containerd::ReadContentRequest{.digest = std::move(digest), .offset = 0, .size = 0}));
    if (!replies) co_return std::unexpected(std::move(replies.error()));
    co_return ContainerdContentStream(std::move(*replies));
}

}  // namespace tamber_worker::gateway
