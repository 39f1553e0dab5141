// The RPC layer under the libnfs session, shared by its read and write
// halves (libnfs_session.cpp, libnfs_writes.cpp): one libnfs RPC context
// driven by the Asio reactor, the per-call state that lets a call be given
// up on while its reply may still come, and the small conversions between
// the wire's structures and the session's values. Private to src/nfs/: it
// includes the libnfs headers.
#pragma once

#include <arpa/inet.h>
#include <poll.h>

#include <chrono>
#include <cstring>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <nfsc/libnfs-zdr.h>
#include <nfsc/libnfs.h>
#include <nfsc/libnfs-raw.h>
#include <nfsc/libnfs-raw-mount.h>
#include <nfsc/libnfs-raw-nfs.h>
#include <nfsc/libnfs-raw-portmap.h>

#include "nfs/libnfs_session.hpp"

namespace tamber_worker::nfs {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

inline constexpr std::uint32_t kAuthStamp = 0x746D6272;
inline constexpr const char* kMachineName = "tamber-worker";

// Why one call gave no reply: its time ran out, or it failed below the NFS
// layer (connection, RPC, XDR) with the client's text.
struct CallFailure {
    bool timed_out = false;
    std::string text;
};


template <class Result>
struct CallState {
    explicit CallState(const asio::any_io_executor& executor) : done(executor, 1) {}

    std::mutex mutex;
    bool abandoned = false;
    std::optional<std::expected<Result, CallFailure>> outcome;
    std::function<Result(void*)> copy;
    asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
};

// What libnfs holds for one call; the callback deletes it, and libnfs calls
// every callback exactly once (a destroyed context cancels the rest).
template <class Result>
struct CallBox {
    std::shared_ptr<CallState<Result>> state;
};

// The client's texts for an RPC program that is not there, in the forms the
// mount failure's hint looks for.
inline std::string client_error_text(std::string text) {
    if (text.find("Program not available") != std::string::npos ||
        text.find("Program is not available") != std::string::npos) {
        return "PROG_UNAVAIL: " + text;
    }
    if (text.find("Program version mismatch") != std::string::npos) return "PROG_MISMATCH: " + text;
    return text;
}

template <class Result>
void call_finished(rpc_context* /*rpc*/, int status, void* data, void* private_data) {
    const std::unique_ptr<CallBox<Result>> box(static_cast<CallBox<Result>*>(private_data));
    CallState<Result>& state = *box->state;
    {
        const std::lock_guard lock(state.mutex);
        if (state.abandoned || state.outcome) return;
        switch (status) {
            case RPC_STATUS_SUCCESS:
                try {
                    state.outcome = state.copy(data);
                } catch (const std::exception& error) {
                    state.outcome = std::unexpected(CallFailure{false, error.what()});
                }
                break;
            case RPC_STATUS_TIMEOUT: state.outcome = std::unexpected(CallFailure{true, "timed out"}); break;
            case RPC_STATUS_CANCEL:
                state.outcome = std::unexpected(CallFailure{false, "the call was cancelled"});
                break;
            default:
                state.outcome = std::unexpected(CallFailure{
                    false, client_error_text(data != nullptr ? static_cast<const char*>(data) : "RPC error")});
                break;
        }
    }
    state.done.try_send(boost::system::error_code{});
}


// One libnfs RPC context (one TCP connection) driven by the Asio reactor.
// Every libnfs call on the context, the servicing of its socket included,
// runs under the connection's mutex; callbacks run inside `rpc_service` and
// only copy their reply out and signal the waiting call.
class RpcConnection : public std::enable_shared_from_this<RpcConnection> {
public:
    RpcConnection(asio::any_io_executor executor, rpc_context* rpc) : executor_(std::move(executor)), rpc_(rpc) {}

    RpcConnection(const RpcConnection&) = delete;
    RpcConnection& operator=(const RpcConnection&) = delete;

    ~RpcConnection() {
        if (descriptor_) (void)descriptor_->release();
        if (rpc_ != nullptr) rpc_destroy_context(rpc_);
    }

    // A context whose calls carry the worker's AUTH_SYS credential.
    static std::shared_ptr<RpcConnection> create(asio::any_io_executor executor, std::uint32_t uid,
                                                 std::uint32_t gid) {
        rpc_context* rpc = rpc_init_context();
        if (rpc == nullptr) return nullptr;
        AUTH* auth = libnfs_authunix_create(kMachineName, uid, gid, 0, nullptr);
        if (auth != nullptr) {
            // The credential body opens with its stamp (RFC 5531 authsys_parms).
            if (auth->ah_cred.oa_base != nullptr && auth->ah_cred.oa_length >= 4) {
                const std::uint32_t stamp = htonl(kAuthStamp);
                std::memcpy(auth->ah_cred.oa_base, &stamp, sizeof stamp);
            }
            rpc_set_auth(rpc, auth);
        }
        return std::make_shared<RpcConnection>(std::move(executor), rpc);
    }

    // Issues one call (`issue(rpc, callback, private_data)` returns libnfs's
    // result) and waits for its reply until `deadline`; `copy` turns the
    // reply into `Result` inside the callback, while its data is valid.
    template <class Result, class Issue, class Copy>
    asio::awaitable<std::expected<Result, CallFailure>> call(Issue issue, Copy copy, Clock::time_point deadline) {
        const asio::any_io_executor executor = co_await asio::this_coro::executor;
        auto state = std::make_shared<CallState<Result>>(executor);
        state->copy = std::move(copy);
        {
            const std::lock_guard lock(mutex_);
            std::optional<CallFailure> refused;
            if (rpc_ == nullptr) {
                refused = CallFailure{false, "the connection is closed"};
            } else if (broken_) {
                refused = CallFailure{false, broken_text_};
            } else {
                auto* box = new CallBox<Result>{state};
                if (issue(rpc_, &call_finished<Result>, box) != 0) {
                    delete box;
                    refused = CallFailure{false, client_error_text(error_text())};
                } else {
                    arm();
                }
            }
            if (refused) co_return std::unexpected(std::move(*refused));
        }
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(executor, deadline);
        (void)co_await (state->done.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                        timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        const std::lock_guard lock(state->mutex);
        if (state->outcome) co_return std::move(*state->outcome);
        // Given up: the reply, should it still come, finds the call abandoned.
        state->abandoned = true;
        co_return std::unexpected(CallFailure{true, "no answer"});
    }

    // Ends the connection: stops watching its socket and destroys the
    // context, which cancels every call still in flight.
    void shutdown() {
        const std::lock_guard lock(mutex_);
        drop_descriptor();
        if (rpc_ != nullptr) rpc_destroy_context(std::exchange(rpc_, nullptr));
    }

private:
    std::string error_text() const {
        const char* text = rpc_ != nullptr ? rpc_get_error(rpc_) : nullptr;
        return text != nullptr && *text != '\0' ? std::string(text) : std::string("RPC error");
    }

    void drop_descriptor() {
        if (!descriptor_) return;
        boost::system::error_code ignored;
        descriptor_->cancel(ignored);
        (void)descriptor_->release();
        descriptor_.reset();
        ++generation_;
        reading_ = writing_ = false;
    }

    // Watches the socket for what libnfs waits for; called after every call
    // issued and every servicing, since both may change it.
    void arm() {
        if (rpc_ == nullptr || broken_) return;
        const int fd = rpc_get_fd(rpc_);
        if (fd < 0) return;
        if (!descriptor_ || descriptor_->native_handle() != fd) {
            drop_descriptor();
            descriptor_.emplace(executor_, fd);
        }
        const int events = rpc_which_events(rpc_);
        if ((events & POLLIN) != 0 && !reading_) {
            reading_ = true;
            descriptor_->async_wait(asio::posix::descriptor_base::wait_read,
                                    [self = shared_from_this(), generation = generation_](boost::system::error_code error) {
                                        self->on_ready(POLLIN, generation, error);
                                    });
        }
        if ((events & POLLOUT) != 0 && !writing_) {
            writing_ = true;
            descriptor_->async_wait(asio::posix::descriptor_base::wait_write,
                                    [self = shared_from_this(), generation = generation_](boost::system::error_code error) {
                                        self->on_ready(POLLOUT, generation, error);
                                    });
        }
    }

    void on_ready(int events, std::uint64_t generation, boost::system::error_code error) {
        const std::lock_guard lock(mutex_);
        if (generation != generation_) return;
        (events == POLLIN ? reading_ : writing_) = false;
        if (rpc_ == nullptr || broken_ || error == asio::error::operation_aborted) return;
        if (error) events |= POLLERR;
        if (rpc_service(rpc_, events) < 0) {
            broken_ = true;
            broken_text_ = client_error_text(error_text());
            drop_descriptor();
            // Every call still in flight fails now rather than at its limit.
            rpc_disconnect(rpc_, broken_text_.c_str());
            return;
        }
        arm();
    }

    asio::any_io_executor executor_;
    std::recursive_mutex mutex_;
    rpc_context* rpc_ = nullptr;
    std::optional<asio::posix::stream_descriptor> descriptor_;
    std::uint64_t generation_ = 0;
    bool reading_ = false;
    bool writing_ = false;
    bool broken_ = false;
    std::string broken_text_;
};


inline nfs_fh3 wire_handle(const NfsFileHandle& handle) {
    nfs_fh3 wire{};
    wire.data.data_len = static_cast<u_int>(handle.size());
    wire.data.data_val = const_cast<char*>(reinterpret_cast<const char*>(handle.data()));
    return wire;
}

inline NfsFileHandle handle_of(const nfs_fh3& wire) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(wire.data.data_val);
    return NfsFileHandle(bytes, bytes + wire.data.data_len);
}

inline NfsAttributes attributes_from(const fattr3& values) {
    return NfsAttributes{.kind = static_cast<std::uint32_t>(values.type),
                         .size = values.size,
                         .uid = values.uid,
                         .gid = values.gid,
                         .mode = values.mode & 07777,
                         .fsid = values.fsid,
                         .fileid = values.fileid,
                         .mtime_ns = values.mtime.seconds * 1'000'000'000ull + values.mtime.nseconds,
                         .ctime_ns = values.ctime.seconds * 1'000'000'000ull + values.ctime.nseconds};
}

inline std::optional<NfsAttributes> attributes_of(const post_op_attr& attributes) {
    if (attributes.attributes_follow == 0) return std::nullopt;
    return attributes_from(attributes.post_op_attr_u.attributes);
}

inline NfsVerifier verifier_of(const char* bytes) {
    NfsVerifier verifier{};
    std::memcpy(verifier.data(), bytes, verifier.size());
    return verifier;
}

inline std::string call_failure_text(std::string_view operation, const CallFailure& failure, std::chrono::seconds limit) {
    if (failure.timed_out) return fmt::format("nfs origin {}: no answer after {}s", operation, limit.count());
    return fmt::format("nfs origin {}: {}", operation, failure.text);
}

// One NFS procedure under the per-call limit, its failures below the NFS
// layer worded with the operation's name.
template <class Result, class Issue, class Copy>
asio::awaitable<NfsResult<Result>> run_call(RpcConnection& connection, std::string_view operation, Issue issue,
                                            Copy copy) {
    auto reply = co_await connection.call<Result>(std::move(issue), std::move(copy), Clock::now() + kNfsCallLimit);
    if (!reply) co_return std::unexpected(call_failure_text(operation, reply.error(), kNfsCallLimit));
    co_return std::move(*reply);
}

// An attribute set that sets nothing, or only the size and the mode.
inline sattr3 attributes_to_set(std::optional<std::uint64_t> size = std::nullopt,
                                std::optional<std::uint32_t> mode = std::nullopt) {
    sattr3 attributes{};
    attributes.mode.set_it = mode ? 1 : 0;
    if (mode) attributes.mode.set_mode3_u.mode = *mode;
    attributes.uid.set_it = 0;
    attributes.gid.set_it = 0;
    attributes.size.set_it = size ? 1 : 0;
    if (size) attributes.size.set_size3_u.size = *size;
    attributes.atime.set_it = DONT_CHANGE;
    attributes.mtime.set_it = DONT_CHANGE;
    return attributes;
}

struct StatusReply {
    int status = NFS3_OK;
};

struct HandleReply {
    int status = NFS3_OK;
    std::optional<NfsFileHandle> handle;
    std::optional<NfsAttributes> attributes;
};

struct DataReply {
    int status = NFS3_OK;
    std::string data;
    bool eof = false;
};

}  // namespace tamber_worker::nfs
