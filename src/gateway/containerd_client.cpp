#include "gateway/containerd_client.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <grpcpp/completion_queue.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/async_stream.h>
#include <grpcpp/support/async_unary_call.h>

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

// gRPC drives a connection's I/O only while some thread polls a completion
// queue. This one thread polls the queue of every containerd channel and
// call of the process; each operation's tag is the function that resumes
// the coroutine waiting for it. (The queue-based API rather than gRPC's
// callback API: the latter's shared internal queue is torn down and rebuilt
// as channels come and go, which a channel per operation makes racy.)
class CompletionThread {
public:
    using Notice = std::function<void(bool ok)>;

    // Made once and never torn down: the process may end while a call is
    // still pending, and a queue shut down then would wait for it.
    static CompletionThread& instance() {
        static CompletionThread* const thread = new CompletionThread();
        return *thread;
    }

    grpc::CompletionQueue* queue() { return &queue_; }
    static void* tag(Notice notice) { return new Notice(std::move(notice)); }

private:
    CompletionThread() {
        std::thread([this] {
            void* tag = nullptr;
            bool ok = false;
            while (queue_.Next(&tag, &ok)) {
                std::unique_ptr<Notice> notice(static_cast<Notice*>(tag));
                (*notice)(ok);
            }
        }).detach();
    }

    grpc::CompletionQueue queue_;
};

using PlainExecutor = asio::io_context::executor_type;

// Resumes a waiting coroutine from the completion thread. That thread keeps
// only the plain I/O context executor, whose copies own nothing: had it kept
// the coroutine's strand, its copy could be the strand's last reference once
// the coroutine had resumed, and dropping it after the context was gone (a
// test's runtime torn down) would touch freed memory. The strand is reached
// again from the handler, on an I/O thread.
template <class Handler>
class Resumer {
public:
    explicit Resumer(Handler handler)
        : handler_(std::make_shared<Handler>(std::move(handler))) {
        auto executor = asio::get_associated_executor(*handler_);
        if (const auto* strand = executor.template target<asio::strand<PlainExecutor>>()) {
            plain_ = strand->get_inner_executor();
        } else if (const auto* plain = executor.template target<PlainExecutor>()) {
            plain_ = *plain;
        } else {
            other_ = std::move(executor);
        }
    }

    template <class... Args>
    void operator()(Args... args) const {
        auto resume = [handler = handler_, args...] {
            asio::get_associated_cancellation_slot(*handler).clear();
            (*handler)(args...);
        };
        if (!plain_) {
            asio::post(other_, std::move(resume));
            return;
        }
        asio::post(*plain_, [handler = handler_, resume = std::move(resume)]() mutable {
            asio::dispatch(asio::get_associated_executor(*handler), std::move(resume));
        });
    }

private:
    std::shared_ptr<Handler> handler_;
    std::optional<PlainExecutor> plain_;
    asio::any_io_executor other_;
};

// Awaits one queue operation that `start` begins with the tag it is given;
// yields the operation's ok. `keep_alive` holds what the operation writes
// into until its tag comes back, even if the waiting task is gone by then.
// A cancelled wait cancels the call; its operation then completes at once.
// Nothing is passed by value but `start`, which captures plain pointers
// only: GCC 12 destroys a temporary of a co_await expression twice.
template <class State, class Start>
asio::awaitable<bool> grpc_operation(grpc::ClientContext& context, const std::shared_ptr<State>& keep_alive,
                                     Start start) {
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
        [&context, &keep_alive, &start](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) {
                slot.assign([&context](asio::cancellation_type) { context.TryCancel(); });
            }
            start(CompletionThread::tag(
                [resume = Resumer(std::move(handler)), keep_alive](bool ok) { resume(ok); }));
        },
        asio::use_awaitable);
}

// Waits until the channel is connected: none, or why it is not
// ("transport error", "timed out").
asio::awaitable<std::optional<std::string>> wait_until_ready(const std::shared_ptr<grpc::Channel>& channel,
                                                             std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::system_clock::now() + limit;
    for (;;) {
        const grpc_connectivity_state state = channel->GetState(/*try_to_connect=*/true);
        if (state == GRPC_CHANNEL_READY) co_return std::nullopt;
        if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
            co_return std::string("transport error");
        }
        if (std::chrono::system_clock::now() >= deadline) co_return std::string("timed out");
        const bool changed = co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
            [&channel, state, deadline](auto handler) {
                channel->NotifyOnStateChange(
                    state, deadline, CompletionThread::instance().queue(),
                    CompletionThread::tag(
                        [resume = Resumer(std::move(handler)), channel](bool changed) { resume(changed); }));
            },
            asio::use_awaitable);
        if (!changed) co_return std::string("timed out");
    }
}

// One unary call's state, alive until its last operation came back.
struct UnaryCall {
    std::shared_ptr<grpc::Channel> channel;
    grpc::ClientContext context;
    grpc::ByteBuffer request;
    grpc::ByteBuffer reply;
    grpc::Status status;
    std::unique_ptr<grpc::ClientAsyncResponseReader<grpc::ByteBuffer>> reader;
};

// How many replies of a server-streaming call are read ahead of the caller.
// containerd goes on sending while the caller forwards the last reply (a
// blob chunk being written to its client); once these wait, a slow caller
// holds containerd back instead of filling memory.
constexpr std::size_t kRepliesReadAhead = 4;

// A server-streaming call: one request, then its replies, read by the
// completion thread into `ready` up to kRepliesReadAhead ahead of the caller.
// Everything below the stream is guarded by the mutex.
struct StreamingCall {
    std::shared_ptr<grpc::Channel> channel;
    grpc::ClientContext context;
    grpc::ByteBuffer request;
    std::unique_ptr<grpc::GenericClientAsyncReaderWriter> stream;

    std::mutex mutex;
    std::deque<grpc::ByteBuffer> ready;  // replies read and not yet taken
    grpc::ByteBuffer incoming;           // where the read under way puts its reply
    bool reading = false;                // a read is with gRPC
    bool ending = false;                 // the replies are over; Finish is under way
    bool finished = false;               // `status` says how the call ended
    bool dropped = false;                // the caller is gone: replies are thrown away
    grpc::Status status;
    std::function<void()> waiter;        // resumes the caller waiting for a reply
};

void start_read(const std::shared_ptr<StreamingCall>& call);

void on_finished(const std::shared_ptr<StreamingCall>& call) {
    std::function<void()> wake;
    {
        const std::lock_guard lock(call->mutex);
        call->finished = true;
        wake = std::exchange(call->waiter, nullptr);
    }
    if (wake) wake();
}

void on_read(const std::shared_ptr<StreamingCall>& call, bool ok) {
    std::function<void()> wake;
    {
        const std::lock_guard lock(call->mutex);
        call->reading = false;
        if (!ok) {
            // No more replies; the status says how the stream ended.
            call->ending = true;
            call->stream->Finish(&call->status, CompletionThread::tag([call](bool) { on_finished(call); }));
        } else if (call->dropped) {
            // Read on to the failure the cancellation brings, so the call is finished.
            start_read(call);
        } else {
            call->ready.emplace_back();
            call->ready.back().Swap(&call->incoming);
            if (call->ready.size() < kRepliesReadAhead) start_read(call);
        }
        wake = std::exchange(call->waiter, nullptr);
    }
    if (wake) wake();
}

// Called with the call's mutex held.
void start_read(const std::shared_ptr<StreamingCall>& call) {
    call->reading = true;
    call->stream->Read(&call->incoming, CompletionThread::tag([call](bool ok) { on_read(call, ok); }));
}

// Waits until a reply is ready or the call has finished. A cancelled wait
// cancels the call, which then finishes at once.
asio::awaitable<void> wait_for_reply(const std::shared_ptr<StreamingCall>& call) {
    for (;;) {
        {
            const std::lock_guard lock(call->mutex);
            if (!call->ready.empty() || call->finished) co_return;
        }
        co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
            [&call](auto handler) {
                auto slot = asio::get_associated_cancellation_slot(handler);
                if (slot.is_connected()) {
                    slot.assign([raw = call.get()](asio::cancellation_type) { raw->context.TryCancel(); });
                }
                auto resume = [resumer = Resumer(std::move(handler))] { resumer(); };
                std::unique_lock lock(call->mutex);
                if (!call->ready.empty() || call->finished) {
                    lock.unlock();
                    resume();
                    return;
                }
                call->waiter = std::move(resume);
            },
            asio::use_awaitable);
    }
}

// Copies a reply into `into`, keeping the memory `into` already has.
void copy_reply(const grpc::ByteBuffer& buffer, std::string& into) {
    std::vector<grpc::Slice> slices;
    into.clear();
    if (!buffer.Dump(&slices).ok()) return;
    into.reserve(buffer.Length());
    for (const grpc::Slice& slice : slices) into.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
}

class GrpcReplyStream final : public ContainerdReplyStream {
public:
    explicit GrpcReplyStream(std::shared_ptr<StreamingCall> call) : call_(std::move(call)) {}
    // A call dropped before its end is cancelled; its state lives on until
    // gRPC handed back its last operation.
    ~GrpcReplyStream() override {
        const std::lock_guard lock(call_->mutex);
        if (call_->finished) return;
        call_->dropped = true;
        call_->ready.clear();
        call_->context.TryCancel();
        if (!call_->reading && !call_->ending) start_read(call_);
    }

    asio::awaitable<std::expected<bool, std::string>> next(std::string& reply) override {
        grpc::ByteBuffer taken;
        auto taking = take(taken);
        auto took = co_await std::move(taking);
        if (took && *took) copy_reply(taken, reply);
        co_return took;
    }

    // The reply's slices, referenced rather than copied: they keep the
    // memory gRPC received them into until the pieces are dropped.
    asio::awaitable<std::expected<bool, std::string>> next_pieces(BytePieces& reply) override {
        grpc::ByteBuffer taken;
        auto taking = take(taken);
        auto took = co_await std::move(taking);
        if (!took || !*took) co_return took;
        auto slices = std::make_shared<std::vector<grpc::Slice>>();
        reply.pieces.clear();
        if (taken.Dump(slices.get()).ok()) {
            reply.pieces.reserve(slices->size());
            for (const grpc::Slice& slice : *slices) {
                reply.pieces.emplace_back(reinterpret_cast<const char*>(slice.begin()), slice.size());
            }
        }
        reply.keep = std::move(slices);
        co_return true;
    }

private:
    // Takes the next reply; false once the stream ended.
    asio::awaitable<std::expected<bool, std::string>> take(grpc::ByteBuffer& taken) {
        co_await wait_for_reply(call_);
        const std::lock_guard lock(call_->mutex);
        if (call_->ready.empty()) {
            if (call_->status.ok()) co_return false;
            co_return std::unexpected(status_text(call_->status));
        }
        taken.Swap(&call_->ready.front());
        call_->ready.pop_front();
        if (!call_->reading && !call_->ending) start_read(call_);
        co_return true;
    }

    std::shared_ptr<StreamingCall> call_;
};

}  // namespace

asio::awaitable<std::expected<bool, std::string>> ContainerdReplyStream::next_pieces(BytePieces& reply) {
    std::string bytes;
    auto reading = next(bytes);
    auto read = co_await std::move(reading);
    if (read && *read) reply = BytePieces::of(std::move(bytes));
    co_return read;
}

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
        if (auto failure = co_await wait_until_ready(channel, kContainerdConnectLimit)) {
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
                                                                              std::string_view request) {
    if (auto failure = co_await wait_until_ready(channel->channel, kContainerdConnectLimit)) {
        co_return std::unexpected(fmt::format("containerd service unavailable: {}", *failure));
    }
    auto call = std::make_shared<UnaryCall>();
    UnaryCall* raw = call.get();
    raw->channel = channel->channel;
    raw->request = byte_buffer_of(std::string(request));
    prepare_context(raw->context);
    raw->context.set_deadline(std::chrono::system_clock::now() + kContainerdCallLimit);
    grpc::GenericStub stub(raw->channel);
    raw->reader = stub.PrepareUnaryCall(&raw->context, std::string(method), raw->request,
                                        CompletionThread::instance().queue());
    raw->reader->StartCall();
    (void)co_await grpc_operation(raw->context, call,
                                  [raw](void* tag) { raw->reader->Finish(&raw->reply, &raw->status, tag); });
    if (!raw->status.ok()) co_return std::unexpected(status_text(raw->status));
    co_return byte_buffer_text(raw->reply);
}

asio::awaitable<std::expected<std::unique_ptr<ContainerdReplyStream>, std::string>> containerd_streaming_call(
    const ContainerdChannelPtr& channel, std::string_view method, std::string_view request) {
    if (auto failure = co_await wait_until_ready(channel->channel, kContainerdConnectLimit)) {
        co_return std::unexpected(fmt::format("containerd service unavailable: {}", *failure));
    }
    auto call = std::make_shared<StreamingCall>();
    StreamingCall* raw = call.get();
    raw->channel = channel->channel;
    raw->request = byte_buffer_of(std::string(request));
    prepare_context(raw->context);
    grpc::GenericStub stub(raw->channel);
    raw->stream = stub.PrepareCall(&raw->context, std::string(method), CompletionThread::instance().queue());
    // A failed start or write shows again in the read and the status that follow.
    (void)co_await grpc_operation(raw->context, call, [raw](void* tag) { raw->stream->StartCall(tag); });
    (void)co_await grpc_operation(raw->context, call, [raw](void* tag) {
        raw->stream->WriteLast(raw->request, grpc::WriteOptions(), tag);
    });
    {
        const std::lock_guard lock(raw->mutex);
        start_read(call);
    }
    // A refusal may come as the stream's only status (containerd answers
    // NotFound that way): the first reply tells a refused call from a stream.
    co_await wait_for_reply(call);
    {
        const std::lock_guard lock(raw->mutex);
        if (raw->ready.empty() && !raw->status.ok()) co_return std::unexpected(status_text(raw->status));
    }
    co_return std::unique_ptr<ContainerdReplyStream>(std::make_unique<GrpcReplyStream>(call));
}

asio::awaitable<std::expected<std::optional<std::string>, std::string>> containerd_image_target(
    const ContainerdChannelPtr& channel, std::string_view name) {
    const std::string request = containerd::encode(containerd::GetImageRequest{std::string(name)});
    auto reply = co_await containerd_unary_call(channel, containerd::kImagesGetMethod, request);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    auto decoded = containerd::decode_get_image_response(*reply);
    if (!decoded) co_return std::unexpected(decoded.error().text());
    if (!decoded->image || !decoded->image->target || decoded->image->target->digest.empty()) {
        co_return std::optional<std::string>();
    }
    co_return std::optional<std::string>(std::move(decoded->image->target->digest));
}

asio::awaitable<std::expected<std::optional<std::int64_t>, std::string>> containerd_content_size(
    const ContainerdChannelPtr& channel, std::string_view digest) {
    const std::string request = containerd::encode(containerd::InfoRequest{std::string(digest)});
    auto reply = co_await containerd_unary_call(channel, containerd::kContentInfoMethod, request);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    auto decoded = containerd::decode_info_response(*reply);
    if (!decoded) co_return std::unexpected(decoded.error().text());
    if (!decoded->info) co_return std::optional<std::int64_t>();
    co_return std::optional<std::int64_t>(decoded->info->size);
}

asio::awaitable<std::expected<void, std::string>> containerd_list_images(const ContainerdChannelPtr& channel) {
    const std::string request = containerd::encode(containerd::ListImagesRequest{});
    auto reply = co_await containerd_unary_call(channel, containerd::kImagesListMethod, request);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    auto decoded = containerd::decode_list_images_response(*reply);
    if (!decoded) co_return std::unexpected(decoded.error().text());
    co_return std::expected<void, std::string>();
}

asio::awaitable<std::expected<std::optional<BytePieces>, std::string>> ContainerdContentStream::next_pieces() {
    BytePieces reply;
    auto reading = replies_->next_pieces(reply);
    auto read = co_await std::move(reading);
    if (!read) co_return std::unexpected(std::move(read.error()));
    if (!*read) co_return std::optional<BytePieces>();
    const std::size_t total = reply.size();
    // The reply's first bytes tell where its data lies; only a reply laid
    // out otherwise is gathered to be decoded whole.
    std::array<char, kReplyHeadBytes> head{};
    std::size_t head_size = 0;
    for (const std::string_view piece : reply.pieces) {
        const std::size_t taken = std::min(piece.size(), head.size() - head_size);
        std::copy_n(piece.data(), taken, head.data() + head_size);
        head_size += taken;
        if (head_size == head.size()) break;
    }
    if (const auto layout = containerd::locate_read_content_data({head.data(), head_size}, total)) {
        // The pieces from the data's start on.
        std::size_t skip = layout->data_start;
        auto& pieces = reply.pieces;
        auto first = pieces.begin();
        while (first != pieces.end() && skip >= first->size()) {
            skip -= first->size();
            ++first;
        }
        pieces.erase(pieces.begin(), first);
        if (!pieces.empty()) pieces.front().remove_prefix(skip);
        co_return std::optional<BytePieces>(std::move(reply));
    }
    auto whole = std::make_shared<std::string>(reply.joined());
    reply = {};
    auto decoded = containerd::decode_read_content_chunk(*whole);
    if (!decoded) co_return std::unexpected(decoded.error().text());
    BytePieces data;
    if (!decoded->data.empty()) data.pieces.push_back(decoded->data);
    data.keep = std::move(whole);
    co_return std::optional<BytePieces>(std::move(data));
}

asio::awaitable<std::expected<ContainerdContentStream, std::string>> containerd_read_content(
    const ContainerdChannelPtr& channel, std::string_view digest) {
    const std::string request =
        containerd::encode(containerd::ReadContentRequest{.digest = std::string(digest), .offset = 0, .size = 0});
    auto replies = co_await containerd_streaming_call(channel, containerd::kContentReadMethod, request);
    if (!replies) co_return std::unexpected(std::move(replies.error()));
    co_return ContainerdContentStream(std::move(*replies));
}

}  // namespace tamber_worker::gateway
