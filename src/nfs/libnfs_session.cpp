#include "nfs/libnfs_session.hpp"

#include <arpa/inet.h>
#include <poll.h>

#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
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

#include "util/utf8.hpp"

namespace tamber_worker::nfs {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::uint32_t kAuthStamp = 0x746D6272;
constexpr const char* kMachineName = "tamber-worker";
constexpr std::uint32_t kDefaultTransferSize = 262'144;
constexpr std::uint32_t kMaxTransferSize = 1'048'576;
constexpr std::uint32_t kReaddirDircount = 65'536;
constexpr std::uint32_t kReaddirMaxcount = 524'288;
// Directories nested deeper than this below a removed name are taken for a
// cycle the server reports, not for a real tree.
constexpr std::uint32_t kRemoveDepthLimit = 64;
// A write loop restarts a file at most this often after a server restart.
constexpr int kWriteRestarts = 3;

constexpr int kMountProgram = 100005;
constexpr int kMountVersion = 3;
constexpr int kNfsProgram = 100003;
constexpr int kNfsVersion = 3;
constexpr int kPortmapPort = 111;

}  // namespace

// Why one call gave no reply: its time ran out, or it failed below the NFS
// layer (connection, RPC, XDR) with the client's text.
struct CallFailure {
    bool timed_out = false;
    std::string text;
};

namespace {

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
std::string client_error_text(std::string text) {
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

}  // namespace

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

namespace {

nfs_fh3 wire_handle(const NfsFileHandle& handle) {
    nfs_fh3 wire{};
    wire.data.data_len = static_cast<u_int>(handle.size());
    wire.data.data_val = const_cast<char*>(reinterpret_cast<const char*>(handle.data()));
    return wire;
}

NfsFileHandle handle_of(const nfs_fh3& wire) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(wire.data.data_val);
    return NfsFileHandle(bytes, bytes + wire.data.data_len);
}

std::optional<NfsAttributes> attributes_of(const post_op_attr& attributes) {
    if (attributes.attributes_follow == 0) return std::nullopt;
    const fattr3& values = attributes.post_op_attr_u.attributes;
    return NfsAttributes{.kind = static_cast<std::uint32_t>(values.type), .size = values.size};
}

NfsVerifier verifier_of(const char* bytes) {
    NfsVerifier verifier{};
    std::memcpy(verifier.data(), bytes, verifier.size());
    return verifier;
}

std::string call_failure_text(std::string_view operation, const CallFailure& failure, std::chrono::seconds limit) {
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

// An attribute set that sets nothing, or only the size.
sattr3 attributes_to_set(std::optional<std::uint64_t> size = std::nullopt) {
    sattr3 attributes{};
    attributes.mode.set_it = 0;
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

// ---------------------------------------------------------------------------
// Connect and mount

struct Mounted {
    std::shared_ptr<RpcConnection> connection;
    NfsFileHandle root;
    std::uint16_t mount_port = 0;
};

asio::awaitable<std::expected<void, CallFailure>> connect(RpcConnection& connection, const std::string& address,
                                                          int port, Clock::time_point deadline) {
    auto connected = co_await connection.call<bool>(
        [&address, port](rpc_context* rpc, rpc_cb callback, void* box) {
            return rpc_connect_async(rpc, address.c_str(), port, callback, box);
        },
        [](void*) { return true; }, deadline);
    if (!connected) co_return std::unexpected(std::move(connected.error()));
    co_return std::expected<void, CallFailure>{};
}

asio::awaitable<std::expected<std::uint16_t, CallFailure>> portmap_port(RpcConnection& connection, int program,
                                                                         int version, std::string_view service,
                                                                         Clock::time_point deadline) {
    auto port = co_await connection.call<std::uint32_t>(
        [program, version](rpc_context* rpc, rpc_cb callback, void* box) {
            return rpc_pmap2_getport_async(rpc, program, version, IPPROTO_TCP, callback, box);
        },
        [](void* data) { return *static_cast<std::uint32_t*>(data); }, deadline);
    if (!port) co_return std::unexpected(std::move(port.error()));
    if (*port == 0 || *port > std::numeric_limits<std::uint16_t>::max()) {
        co_return std::unexpected(CallFailure{
            false, fmt::format("PROG_UNAVAIL: the portmapper knows no {} version 3 service over TCP", service)});
    }
    co_return static_cast<std::uint16_t>(*port);
}

// One connect-and-mount attempt, bounded as a whole by 8 seconds. libnfs
// picks the source port itself: it tries the reserved ports from 512 up
// and falls back to an ordinary one, so `privileged` changes nothing here.
asio::awaitable<NfsResult<Mounted>> connect_and_mount(const NfsOrigin& origin, const std::string& address,
                                                      bool /*privileged*/) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    const Clock::time_point deadline = Clock::now() + kNfsMountLimit;
    const std::string label = origin_label(origin);
    const std::uint32_t uid = origin.uid.value_or(0);
    const std::uint32_t gid = origin.gid.value_or(0);
    auto failed = [&](const CallFailure& failure) -> std::string {
        if (failure.timed_out || Clock::now() >= deadline) {
            return fmt::format("nfs origin: {} did not answer after {}s", label, kNfsMountLimit.count());
        }
        const bool no_v3 = failure.text.find("PROG_UNAVAIL") != std::string::npos ||
                           failure.text.find("ProgUnavail") != std::string::npos ||
                           failure.text.find("PROG_MISMATCH") != std::string::npos ||
                           failure.text.find("ProgMismatch") != std::string::npos;
        return fmt::format("nfs origin: mount {} failed: {}{}", label, failure.text,
                           no_v3 ? " (the server offers no NFSv3 service — it may be NFSv4-only; declare an "
                                   "already-mounted path instead)"
                                 : "");
    };
    auto fresh = [&]() { return RpcConnection::create(executor, uid, gid); };

    std::uint16_t mount_port = origin.mount_port.value_or(0);
    std::uint16_t nfs_port = origin.nfs_port.value_or(0);
    if (!origin.mount_port || !origin.nfs_port) {
        const auto portmap = fresh();
        if (!portmap) co_return std::unexpected(failed({false, "cannot create an RPC context"}));
        auto ports = co_await [&]() -> asio::awaitable<std::expected<void, CallFailure>> {
            if (auto connected = co_await connect(*portmap, address, kPortmapPort, deadline); !connected) {
                co_return std::unexpected(std::move(connected.error()));
            }
            if (!origin.mount_port) {
                auto port = co_await portmap_port(*portmap, kMountProgram, kMountVersion, "MOUNT", deadline);
                if (!port) co_return std::unexpected(std::move(port.error()));
                mount_port = *port;
            }
            if (!origin.nfs_port) {
                auto port = co_await portmap_port(*portmap, kNfsProgram, kNfsVersion, "NFS", deadline);
                if (!port) co_return std::unexpected(std::move(port.error()));
                nfs_port = *port;
            }
            co_return std::expected<void, CallFailure>{};
        }();
        portmap->shutdown();
        if (!ports) co_return std::unexpected(failed(ports.error()));
    }

    const auto mount = fresh();
    if (!mount) co_return std::unexpected(failed({false, "cannot create an RPC context"}));
    auto root = co_await [&]() -> asio::awaitable<std::expected<NfsFileHandle, CallFailure>> {
        if (auto connected = co_await connect(*mount, address, mount_port, deadline); !connected) {
            co_return std::unexpected(std::move(connected.error()));
        }
        struct MountReply {
            int status = 0;
            NfsFileHandle root;
        };
        auto reply = co_await mount->call<MountReply>(
            [&origin](rpc_context* rpc, rpc_cb callback, void* box) {
                return rpc_mount3_mnt_async(rpc, callback, const_cast<char*>(origin.export_path.c_str()), box);
            },
            [](void* data) {
                const auto* result = static_cast<mountres3*>(data);
                MountReply copied{.status = static_cast<int>(result->fhs_status), .root = {}};
                if (result->fhs_status == MNT3_OK) {
                    const fhandle3& handle = result->mountres3_u.mountinfo.fhandle;
                    const auto* bytes = reinterpret_cast<const std::uint8_t*>(handle.fhandle3_val);
                    copied.root.assign(bytes, bytes + handle.fhandle3_len);
                }
                return copied;
            },
            deadline);
        if (!reply) co_return std::unexpected(std::move(reply.error()));
        if (reply->status != MNT3_OK) {
            co_return std::unexpected(CallFailure{false, mountstat3_to_str(reply->status)});
        }
        co_return std::move(reply->root);
    }();
    mount->shutdown();
    if (!root) co_return std::unexpected(failed(root.error()));

    const auto connection = fresh();
    if (!connection) co_return std::unexpected(failed({false, "cannot create an RPC context"}));
    if (auto connected = co_await connect(*connection, address, nfs_port, deadline); !connected) {
        connection->shutdown();
        co_return std::unexpected(failed(connected.error()));
    }
    co_return Mounted{.connection = connection, .root = std::move(*root), .mount_port = mount_port};
}

std::uint32_t transfer_size(std::uint32_t maximum) {
    if (maximum == 0) return kDefaultTransferSize;
    return std::min(maximum, kMaxTransferSize);
}

}  // namespace

std::string nfs_status_name(int status) {
    const char* name = nfsstat3_to_str(status);
    return name != nullptr ? std::string(name) : fmt::format("NFS3ERR_{}", status);
}

LibnfsSession::LibnfsSession(std::shared_ptr<RpcConnection> connection, NfsOrigin origin, std::string address,
                             std::uint16_t mount_port, NfsFileHandle root, std::uint32_t read_size,
                             std::uint32_t write_size)
    : connection_(std::move(connection)),
      origin_(std::move(origin)),
      address_(std::move(address)),
      mount_port_(mount_port),
      root_(std::move(root)),
      read_size_(read_size),
      write_size_(write_size) {}

LibnfsSession::~LibnfsSession() {
    if (connection_) connection_->shutdown();
}

asio::awaitable<NfsResult<std::unique_ptr<LibnfsSession>>> LibnfsSession::open(const NfsOrigin& origin) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;

    std::string address;
    boost::system::error_code literal_error;
    const asio::ip::address literal = asio::ip::make_address(origin.host, literal_error);
    if (!literal_error) {
        address = literal.to_string();
    } else {
        asio::ip::tcp::resolver resolver(executor);
        auto [error, results] = co_await resolver.async_resolve(
            origin.host, std::to_string(origin.nfs_port.value_or(2049)), asio::as_tuple(asio::use_awaitable));
        if (error) co_return std::unexpected(fmt::format("nfs origin: resolve host {}: {}", origin.host, error.message()));
        std::optional<asio::ip::address> chosen;
        for (const auto& entry : results) {
            if (entry.endpoint().address().is_v4()) {
                chosen = entry.endpoint().address();
                break;
            }
            if (!chosen) chosen = entry.endpoint().address();
        }
        if (!chosen) co_return std::unexpected(fmt::format("nfs origin: host {} has no address", origin.host));
        address = chosen->to_string();
    }

    auto mounted = co_await connect_and_mount(origin, address, true);
    if (!mounted) mounted = co_await connect_and_mount(origin, address, false);
    if (!mounted) co_return std::unexpected(std::move(mounted.error()));

    auto session = std::make_unique<LibnfsSession>(mounted->connection, origin, address, mounted->mount_port,
                                                   mounted->root, kDefaultTransferSize, kDefaultTransferSize);
    if (origin.subpath) {
        NfsFileHandle current = session->root_;
        std::string_view rest = *origin.subpath;
        while (!rest.empty()) {
            const std::size_t slash = rest.find('/');
            const std::string component(rest.substr(0, slash));
            rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
            if (component.empty()) continue;
            auto found = co_await session->lookup(current, component);
            std::optional<std::string> failure;
            if (!found) {
                failure = std::move(found.error());
            } else if (!*found || ((*found)->attributes && !(*found)->attributes->is(NfsEntryKind::directory))) {
                failure = fmt::format("nfs origin: subpath component \"{}\" not found under {}", component,
                                      origin_label(origin));
            }
            if (failure) {
                // The export was mounted: unmount it before giving up.
                co_await session->close();
                co_return std::unexpected(std::move(*failure));
            }
            current = std::move((*found)->handle);
        }
        session->root_ = std::move(current);
    }

    struct SizesReply {
        int status = NFS3_OK;
        std::uint32_t rtmax = 0;
        std::uint32_t wtmax = 0;
    };
    auto sizes = co_await run_call<SizesReply>(
        *session->connection_, "fsinfo",
        [&session](rpc_context* rpc, rpc_cb callback, void* box) {
            FSINFO3args args{};
            args.fsroot = wire_handle(session->root_);
            return rpc_nfs3_fsinfo_async(rpc, callback, &args, box);
        },
        [](void* data) {
            const auto* result = static_cast<FSINFO3res*>(data);
            SizesReply copied{.status = static_cast<int>(result->status)};
            if (result->status == NFS3_OK) {
                copied.rtmax = result->FSINFO3res_u.resok.rtmax;
                copied.wtmax = result->FSINFO3res_u.resok.wtmax;
            }
            return copied;
        });
    if (sizes && sizes->status == NFS3_OK) {
        session->read_size_ = transfer_size(sizes->rtmax);
        session->write_size_ = transfer_size(sizes->wtmax);
    }
    co_return std::move(session);
}

asio::awaitable<void> LibnfsSession::close() {
    if (!connection_) co_return;
    connection_->shutdown();
    connection_.reset();
    // UMNT on a connection of its own to the MOUNT service, at most 2 s;
    // whatever it gives is ignored.
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    const auto mount = RpcConnection::create(executor, origin_.uid.value_or(0), origin_.gid.value_or(0));
    if (!mount) co_return;
    const Clock::time_point deadline = Clock::now() + kNfsUnmountLimit;
    if (auto connected = co_await connect(*mount, address_, mount_port_, deadline); connected) {
        (void)co_await mount->call<bool>(
            [this](rpc_context* rpc, rpc_cb callback, void* box) {
                return rpc_mount3_umnt_async(rpc, callback, const_cast<char*>(origin_.export_path.c_str()), box);
            },
            [](void*) { return true; }, deadline);
    }
    mount->shutdown();
}

asio::awaitable<NfsResult<NfsSpace>> LibnfsSession::fsstat() {
    struct SpaceReply {
        int status = NFS3_OK;
        NfsSpace space;
    };
    auto reply = co_await run_call<SpaceReply>(
        *connection_, "fsstat",
        [this](rpc_context* rpc, rpc_cb callback, void* box) {
            FSSTAT3args args{};
            args.fsroot = wire_handle(root_);
            return rpc_nfs3_fsstat_async(rpc, callback, &args, box);
        },
        [](void* data) {
            const auto* result = static_cast<FSSTAT3res*>(data);
            SpaceReply copied{.status = static_cast<int>(result->status), .space = {}};
            if (result->status == NFS3_OK) {
                copied.space.total_bytes = result->FSSTAT3res_u.resok.tbytes;
                copied.space.free_bytes = result->FSSTAT3res_u.resok.abytes;
            }
            return copied;
        });
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (reply->status != NFS3_OK) co_return std::unexpected(fmt::format("nfs origin fsstat: {}", nfs_status_name(reply->status)));
    co_return reply->space;
}

asio::awaitable<NfsLookupResult> LibnfsSession::lookup(const NfsFileHandle& directory, const std::string& name) {
    auto reply = co_await run_call<HandleReply>(
        *connection_, "lookup",
        [&directory, &name](rpc_context* rpc, rpc_cb callback, void* box) {
            LOOKUP3args args{};
            args.what.dir = wire_handle(directory);
            args.what.name = const_cast<char*>(name.c_str());
            return rpc_nfs3_lookup_async(rpc, callback, &args, box);
        },
        [](void* data) {
            const auto* result = static_cast<LOOKUP3res*>(data);
            HandleReply copied{.status = static_cast<int>(result->status), .handle = {}, .attributes = {}};
            if (result->status == NFS3_OK) {
                copied.handle = handle_of(result->LOOKUP3res_u.resok.object);
                copied.attributes = attributes_of(result->LOOKUP3res_u.resok.obj_attributes);
            }
            return copied;
        });
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (reply->status == NFS3ERR_NOENT) co_return std::optional<NfsFound>{};
    if (reply->status != NFS3_OK) {
        co_return std::unexpected(fmt::format("nfs origin lookup {}: {}", name, nfs_status_name(reply->status)));
    }
    co_return NfsFound{.handle = std::move(*reply->handle), .attributes = reply->attributes};
}

asio::awaitable<NfsResult<NfsAttributes>> LibnfsSession::getattr(const NfsFileHandle& object) {
    struct AttributesReply {
        int status = NFS3_OK;
        NfsAttributes attributes;
    };
    auto reply = co_await run_call<AttributesReply>(
        *connection_, "getattr",
        [&object](rpc_context* rpc, rpc_cb callback, void* box) {
            GETATTR3args args{};
            args.object = wire_handle(object);
            return rpc_nfs3_getattr_async(rpc, callback, &args, box);
        },
        [](void* data) {
            const auto* result = static_cast<GETATTR3res*>(data);
            AttributesReply copied{.status = static_cast<int>(result->status), .attributes = {}};
            if (result->status == NFS3_OK) {
                const fattr3& values = result->GETATTR3res_u.resok.obj_attributes;
                copied.attributes = {.kind = static_cast<std::uint32_t>(values.type), .size = values.size};
            }
            return copied;
        });
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (reply->status != NFS3_OK) co_return std::unexpected(fmt::format("nfs origin getattr: {}", nfs_status_name(reply->status)));
    co_return reply->attributes;
}

asio::awaitable<NfsResult<NfsDirPage>> LibnfsSession::readdirplus_page(const NfsFileHandle& directory,
                                                                       std::uint64_t cookie,
                                                                       const NfsVerifier& verifier) {
    struct PageReply {
        int status = NFS3_OK;
        NfsDirPage page;
    };
    auto reply = co_await run_call<PageReply>(
        *connection_, "readdirplus",
        [&directory, cookie, &verifier](rpc_context* rpc, rpc_cb callback, void* box) {
            READDIRPLUS3args args{};
            args.dir = wire_handle(directory);
            args.cookie = cookie;
            std::memcpy(args.cookieverf, verifier.data(), verifier.size());
            args.dircount = kReaddirDircount;
            args.maxcount = kReaddirMaxcount;
            return rpc_nfs3_readdirplus_async(rpc, callback, &args, box);
        },
        [cookie](void* data) {
            const auto* result = static_cast<READDIRPLUS3res*>(data);
            PageReply copied{.status = static_cast<int>(result->status), .page = {}};
            copied.page.cookie = cookie;
            if (result->status != NFS3_OK) return copied;
            const READDIRPLUS3resok& ok = result->READDIRPLUS3res_u.resok;
            copied.page.verifier = verifier_of(ok.cookieverf);
            copied.page.eof = ok.reply.eof != 0;
            // libnfs decodes the entries into memory that is not always
            // aligned for them: each one is copied out before it is read.
            for (const void* next = ok.reply.entries; next != nullptr;) {
                entryplus3 entry;
                std::memcpy(&entry, next, sizeof entry);
                next = entry.nextentry;
                copied.page.cookie = entry.cookie;
                const std::string name = util::utf8_lossy(entry.name != nullptr ? entry.name : "");
                if (name == "." || name == "..") continue;
                NfsDirEntry copied_entry{.name = name, .attributes = attributes_of(entry.name_attributes), .handle = {}};
                if (entry.name_handle.handle_follows != 0) {
                    copied_entry.handle = handle_of(entry.name_handle.post_op_fh3_u.handle);
                }
                copied.page.entries.push_back(std::move(copied_entry));
            }
            return copied;
        });
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (reply->status != NFS3_OK) co_return std::unexpected(fmt::format("nfs origin readdir: {}", nfs_status_name(reply->status)));
    co_return std::move(reply->page);
}

asio::awaitable<NfsResult<std::vector<NfsDirEntry>>> LibnfsSession::read_dir_all(const NfsFileHandle& directory) {
    std::vector<NfsDirEntry> entries;
    std::uint64_t cookie = 0;
    NfsVerifier verifier{};
    for (;;) {
        auto page = co_await readdirplus_page(directory, cookie, verifier);
        if (!page) co_return std::unexpected(std::move(page.error()));
        const bool empty = page->entries.empty();
        for (NfsDirEntry& entry : page->entries) entries.push_back(std::move(entry));
        if (page->eof) break;
        if (empty && page->cookie == cookie) co_return std::unexpected("nfs origin readdir: server made no progress");
        cookie = page->cookie;
        verifier = page->verifier;
    }
    // An entry listed without attributes is asked for them (and for its
    // handle when that is missing too) rather than taken for an empty file.
    std::vector<NfsDirEntry> complete;
    complete.reserve(entries.size());
    for (NfsDirEntry& entry : entries) {
        if (!entry.attributes) {
            if (entry.handle) {
                auto attributes = co_await getattr(*entry.handle);
                if (!attributes) co_return std::unexpected(std::move(attributes.error()));
                entry.attributes = *attributes;
            } else {
                auto found = co_await lookup(directory, entry.name);
                if (!found) co_return std::unexpected(std::move(found.error()));
                if (!*found) continue;  // gone since the listing
                entry.handle = (*found)->handle;
                entry.attributes = (*found)->attributes;
                if (!entry.attributes) {
                    auto attributes = co_await getattr(*entry.handle);
                    if (!attributes) co_return std::unexpected(std::move(attributes.error()));
                    entry.attributes = *attributes;
                }
            }
        }
        complete.push_back(std::move(entry));
    }
    co_return complete;
}

namespace {

asio::awaitable<NfsResult<DataReply>> read_once(RpcConnection& connection, const NfsFileHandle& file,
                                                std::uint64_t offset, std::uint32_t count) {
    return run_call<DataReply>(
        connection, "read",
        [&file, offset, count](rpc_context* rpc, rpc_cb callback, void* box) {
            READ3args args{};
            args.file = wire_handle(file);
            args.offset = offset;
            args.count = count;
            return rpc_nfs3_read_async(rpc, callback, &args, box);
        },
        [](void* data) {
            const auto* result = static_cast<READ3res*>(data);
            DataReply copied{.status = static_cast<int>(result->status), .data = {}, .eof = false};
            if (result->status == NFS3_OK) {
                const READ3resok& ok = result->READ3res_u.resok;
                copied.data.assign(ok.data.data_val, ok.data.data_len);
                copied.eof = ok.eof != 0;
            }
            return copied;
        });
}

}  // namespace

asio::awaitable<NfsResult<std::string>> LibnfsSession::read_exact(const NfsFileHandle& file, std::uint64_t offset,
                                                                  std::uint64_t count) {
    std::string bytes;
    bytes.reserve(count);
    std::uint64_t position = offset;
    const std::uint64_t end = offset + count;
    while (position < end) {
        const auto piece = static_cast<std::uint32_t>(std::min<std::uint64_t>(read_size_, end - position));
        auto reply = co_await read_once(*connection_, file, position, piece);
        if (!reply) co_return std::unexpected(std::move(reply.error()));
        if (reply->status != NFS3_OK) co_return std::unexpected(fmt::format("nfs origin read: {}", nfs_status_name(reply->status)));
        if (reply->data.empty() || reply->data.size() > end - position) {
            if (reply->data.empty()) co_return std::unexpected("origin file ended before the planned size");
            reply->data.resize(end - position);
        }
        bytes += reply->data;
        position += reply->data.size();
        if (reply->eof && position < end) co_return std::unexpected("origin file ended before the planned size");
    }
    co_return bytes;
}

asio::awaitable<NfsResult<std::string>> LibnfsSession::read_small_file(const NfsFileHandle& file, std::uint64_t limit) {
    const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(limit, kMaxTransferSize));
    auto reply = co_await read_once(*connection_, file, 0, count);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (reply->status != NFS3_OK) co_return std::unexpected(fmt::format("nfs origin read: {}", nfs_status_name(reply->status)));
    co_return std::move(reply->data);
}

asio::awaitable<NfsResult<std::string>> LibnfsSession::read_link(const NfsFileHandle& link) {
    auto reply = co_await run_call<DataReply>(
        *connection_, "readlink",
        [&link](rpc_context* rpc, rpc_cb callback, void* box) {
            READLINK3args args{};
            args.symlink = wire_handle(link);
            return rpc_nfs3_readlink_async(rpc, callback, &args, box);
        },
        [](void* data) {
            const auto* result = static_cast<READLINK3res*>(data);
            DataReply copied{.status = static_cast<int>(result->status), .data = {}, .eof = false};
            if (result->status == NFS3_OK && result->READLINK3res_u.resok.data != nullptr) {
                copied.data = result->READLINK3res_u.resok.data;
            }
            return copied;
        });
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (reply->status != NFS3_OK) co_return std::unexpected(fmt::format("nfs origin readlink: {}", nfs_status_name(reply->status)));
    co_return util::utf8_lossy(reply->data);
}

// ---------------------------------------------------------------------------
// Writes

asio::awaitable<NfsResult<NfsFileHandle>> LibnfsSession::create(const NfsFileHandle& directory,
                                                                const std::string& name, bool truncate) {
    auto reply = co_await run_call<HandleReply>(
        *connection_, "create",
        [&directory, &name, truncate](rpc_context* rpc, rpc_cb callback, void* box) {
            CREATE3args args{};
            args.where.dir = wire_handle(directory);
            args.where.name = const_cast<char*>(name.c_str());
            args.how.mode = UNCHECKED;
            args.how.createhow3_u.obj_attributes =
                truncate ? attributes_to_set(std::uint64_t{0}) : attributes_to_set();
            return rpc_nfs3_create_async(rpc, callback, &args, box);
        },
        [](void* data) {
            const auto* result = static_cast<CREATE3res*>(data);
            HandleReply copied{.status = static_cast<int>(result->status), .handle = {}, .attributes = {}};
            if (result->status == NFS3_OK && result->CREATE3res_u.resok.obj.handle_follows != 0) {
                copied.handle = handle_of(result->CREATE3res_u.resok.obj.post_op_fh3_u.handle);
            }
            return copied;
        });
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (reply->status != NFS3_OK) {
        co_return std::unexpected(fmt::format("nfs origin create {}: {}", name, nfs_status_name(reply->status)));
    }
    if (reply->handle) co_return std::move(*reply->handle);
    auto found = co_await lookup(directory, name);
    if (!found) co_return std::unexpected(std::move(found.error()));
    if (!*found) co_return std::unexpected(fmt::format("nfs origin create {}: no handle returned", name));
    co_return std::move((*found)->handle);
}

asio::awaitable<NfsResult<NfsFileHandle>> LibnfsSession::mkdir(const NfsFileHandle& directory, const std::string& name) {
    auto reply = co_await run_call<HandleReply>(
        *connection_, "mkdir",
        [&directory, &name](rpc_context* rpc, rpc_cb callback, void* box) {
            MKDIR3args args{};
            args.where.dir = wire_handle(directory);
            args.where.name = const_cast<char*>(name.c_str());
            args.attributes = attributes_to_set();
            return rpc_nfs3_mkdir_async(rpc, callback, &args, box);
        },
        [](void* data) {
            const auto* result = static_cast<MKDIR3res*>(data);
            HandleReply copied{.status = static_cast<int>(result->status), .handle = {}, .attributes = {}};
            if (result->status == NFS3_OK && result->MKDIR3res_u.resok.obj.handle_follows != 0) {
                copied.handle = handle_of(result->MKDIR3res_u.resok.obj.post_op_fh3_u.handle);
            }
            return copied;
        });
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (reply->status != NFS3_OK) {
        co_return std::unexpected(fmt::format("nfs origin mkdir {}: {}", name, nfs_status_name(reply->status)));
    }
    if (reply->handle) co_return std::move(*reply->handle);
    auto found = co_await lookup(directory, name);
    if (!found) co_return std::unexpected(std::move(found.error()));
    if (!*found) co_return std::unexpected(fmt::format("nfs origin mkdir {}: no handle returned", name));
    co_return std::move((*found)->handle);
}

asio::awaitable<NfsResult<NfsWriteReply>> LibnfsSession::write(const NfsFileHandle& file, std::uint64_t offset,
                                                               std::string_view data) {
    struct WriteReply {
        int status = NFS3_OK;
        NfsWriteReply reply;
    };
    auto reply = co_await run_call<WriteReply>(
        *connection_, "write",
        [&file, offset, data](rpc_context* rpc, rpc_cb callback, void* box) {
            WRITE3args args{};
            args.file = wire_handle(file);
            args.offset = offset;
            args.count = static_cast<count3>(data.size());
            args.stable = FILE_SYNC;
            args.data.data_len = static_cast<u_int>(data.size());
            args.data.data_val = const_cast<char*>(data.data());
            return rpc_nfs3_write_async(rpc, callback, &args, box);
        },
        [](void* reply_data) {
            const auto* result = static_cast<WRITE3res*>(reply_data);
            WriteReply copied{.status = static_cast<int>(result->status), .reply = {}};
            if (result->status == NFS3_OK) {
                const WRITE3resok& ok = result->WRITE3res_u.resok;
                copied.reply.count = ok.count;
                copied.reply.file_sync = ok.committed == FILE_SYNC;
                copied.reply.verifier = verifier_of(ok.verf);
            }
            return copied;
        });
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (reply->status != NFS3_OK) co_return std::unexpected(fmt::format("nfs origin write: {}", nfs_status_name(reply->status)));
    co_return reply->reply;
}

asio::awaitable<NfsResult<NfsVerifier>> LibnfsSession::commit(const NfsFileHandle& file) {
    struct CommitReply {
        int status = NFS3_OK;
        NfsVerifier verifier{};
    };
    auto reply = co_await run_call<CommitReply>(
        *connection_, "commit",
        [&file](rpc_context* rpc, rpc_cb callback, void* box) {
            COMMIT3args args{};
            args.file = wire_handle(file);
            args.offset = 0;
            args.count = 0;
            return rpc_nfs3_commit_async(rpc, callback, &args, box);
        },
        [](void* data) {
            const auto* result = static_cast<COMMIT3res*>(data);
            CommitReply copied{.status = static_cast<int>(result->status)};
            if (result->status == NFS3_OK) copied.verifier = verifier_of(result->COMMIT3res_u.resok.verf);
            return copied;
        });
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (reply->status != NFS3_OK) co_return std::unexpected(fmt::format("nfs origin commit: {}", nfs_status_name(reply->status)));
    co_return reply->verifier;
}

asio::awaitable<NfsResult<NfsWriteOutcome>> LibnfsSession::write_all(const NfsFileHandle& file, std::uint64_t base,
                                                                    std::string_view data) {
    std::size_t written = 0;
    while (written < data.size()) {
        const std::size_t piece = std::min<std::size_t>(write_size_, data.size() - written);
        auto reply = co_await write(file, base + written, data.substr(written, piece));
        if (!reply) co_return std::unexpected(std::move(reply.error()));
        if (reply->count == 0) co_return std::unexpected("nfs origin write: server accepted zero bytes");
        if (reply->count > piece) {
            co_return std::unexpected(
                fmt::format("nfs origin write: server accepted {} bytes of {} sent", reply->count, piece));
        }
        written += reply->count;
        if (!reply->file_sync) {
            auto committed = co_await commit(file);
            if (!committed) co_return std::unexpected(std::move(committed.error()));
            // A verifier that changed between the WRITE and its COMMIT means
            // the server restarted and may have dropped the uncommitted data.
            if (*committed != reply->verifier) co_return NfsWriteOutcome::verifier_changed;
        }
    }
    co_return NfsWriteOutcome::stored;
}

asio::awaitable<NfsResult<void>> LibnfsSession::write_file(const NfsFileHandle& directory, const std::string& name,
                                                           const std::string& bytes) {
    for (int attempt = 0;; ++attempt) {
        // The whole file is replaced: an existing, longer file is cut first.
        auto handle = co_await create(directory, name, true);
        if (!handle) co_return std::unexpected(std::move(handle.error()));
        auto outcome = co_await write_all(*handle, 0, bytes);
        if (!outcome) co_return std::unexpected(std::move(outcome.error()));
        if (*outcome == NfsWriteOutcome::stored) co_return NfsResult<void>{};
        if (attempt + 1 >= kWriteRestarts) {
            co_return std::unexpected(fmt::format("nfs origin write: the server kept restarting while {} was written", name));
        }
    }
}

asio::awaitable<NfsResult<void>> LibnfsSession::write_at(const NfsFileHandle& file, std::uint64_t offset,
                                                         const std::string& bytes) {
    auto outcome = co_await write_all(file, offset, bytes);
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    if (*outcome == NfsWriteOutcome::verifier_changed) {
        co_return std::unexpected("nfs origin write: the server restarted before the data was committed");
    }
    co_return NfsResult<void>{};
}

asio::awaitable<NfsResult<void>> LibnfsSession::symlink(const NfsFileHandle& directory, const std::string& name,
                                                        const std::string& target) {
    auto reply = co_await run_call<StatusReply>(
        *connection_, "symlink",
        [&directory, &name, &target](rpc_context* rpc, rpc_cb callback, void* box) {
            SYMLINK3args args{};
            args.where.dir = wire_handle(directory);
            args.where.name = const_cast<char*>(name.c_str());
            args.symlink.symlink_attributes = attributes_to_set();
            args.symlink.symlink_data = const_cast<char*>(target.c_str());
            return rpc_nfs3_symlink_async(rpc, callback, &args, box);
        },
        [](void* data) { return StatusReply{static_cast<int>(static_cast<SYMLINK3res*>(data)->status)}; });
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (reply->status != NFS3_OK) {
        co_return std::unexpected(fmt::format("nfs origin symlink {}: {}", name, nfs_status_name(reply->status)));
    }
    co_return NfsResult<void>{};
}

asio::awaitable<NfsResult<void>> LibnfsSession::rename(const NfsFileHandle& directory, const std::string& from,
                                                       const std::string& to) {
    auto reply = co_await run_call<StatusReply>(
        *connection_, "rename",
        [&directory, &from, &to](rpc_context* rpc, rpc_cb callback, void* box) {
            RENAME3args args{};
            args.from.dir = wire_handle(directory);
            args.from.name = const_cast<char*>(from.c_str());
            args.to.dir = wire_handle(directory);
            args.to.name = const_cast<char*>(to.c_str());
            return rpc_nfs3_rename_async(rpc, callback, &args, box);
        },
        [](void* data) { return StatusReply{static_cast<int>(static_cast<RENAME3res*>(data)->status)}; });
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (reply->status != NFS3_OK) {
        co_return std::unexpected(
            fmt::format("nfs origin rename {} → {}: {}", from, to, nfs_status_name(reply->status)));
    }
    co_return NfsResult<void>{};
}

asio::awaitable<NfsResult<void>> LibnfsSession::remove(const NfsFileHandle& directory, const std::string& name) {
    auto reply = co_await run_call<StatusReply>(
        *connection_, "remove",
        [&directory, &name](rpc_context* rpc, rpc_cb callback, void* box) {
            REMOVE3args args{};
            args.object.dir = wire_handle(directory);
            args.object.name = const_cast<char*>(name.c_str());
            return rpc_nfs3_remove_async(rpc, callback, &args, box);
        },
        [](void* data) { return StatusReply{static_cast<int>(static_cast<REMOVE3res*>(data)->status)}; });
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (reply->status != NFS3_OK && reply->status != NFS3ERR_NOENT) {
        co_return std::unexpected(fmt::format("nfs origin remove {}: {}", name, nfs_status_name(reply->status)));
    }
    co_return NfsResult<void>{};
}

asio::awaitable<NfsResult<void>> LibnfsSession::rmdir(const NfsFileHandle& directory, const std::string& name) {
    auto reply = co_await run_call<StatusReply>(
        *connection_, "rmdir",
        [&directory, &name](rpc_context* rpc, rpc_cb callback, void* box) {
            RMDIR3args args{};
            args.object.dir = wire_handle(directory);
            args.object.name = const_cast<char*>(name.c_str());
            return rpc_nfs3_rmdir_async(rpc, callback, &args, box);
        },
        [](void* data) { return StatusReply{static_cast<int>(static_cast<RMDIR3res*>(data)->status)}; });
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (reply->status != NFS3_OK && reply->status != NFS3ERR_NOENT) {
        co_return std::unexpected(fmt::format("nfs origin rmdir {}: {}", name, nfs_status_name(reply->status)));
    }
    co_return NfsResult<void>{};
}

asio::awaitable<NfsResult<void>> LibnfsSession::remove_tree(const NfsFileHandle& directory, const std::string& name) {
    co_return co_await remove_tree_level(directory, name, 0);
}

asio::awaitable<NfsResult<void>> LibnfsSession::remove_tree_level(const NfsFileHandle& directory,
                                                                  const std::string& name, std::uint32_t depth) {
    if (depth > kRemoveDepthLimit) co_return std::unexpected("nfs origin: tree too deep to remove");
    auto found = co_await lookup(directory, name);
    if (!found) co_return std::unexpected(std::move(found.error()));
    if (!*found) co_return NfsResult<void>{};
    const NfsFound& object = **found;
    if (!object.attributes || !object.attributes->is(NfsEntryKind::directory)) {
        co_return co_await remove(directory, name);
    }
    auto entries = co_await read_dir_all(object.handle);
    if (!entries) co_return std::unexpected(std::move(entries.error()));
    for (const NfsDirEntry& entry : *entries) {
        const bool is_directory = entry.attributes && entry.attributes->is(NfsEntryKind::directory);
        NfsResult<void> removed;
        if (is_directory) {
            removed = co_await remove_tree_level(object.handle, entry.name, depth + 1);
        } else {
            removed = co_await remove(object.handle, entry.name);
        }
        if (!removed) co_return std::unexpected(std::move(removed.error()));
    }
    co_return co_await rmdir(directory, name);
}

}  // namespace tamber_worker::nfs
