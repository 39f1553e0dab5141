#include "gateway/listener_support.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <cerrno>
#include <expected>
#include <chrono>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <linux/filter.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/log.hpp"

namespace tamber_worker::gateway {

namespace asio = boost::asio;

namespace {

const log::Target listener_support_logger{"tamber_worker::gateway::serve"};

constexpr auto kFirstAcceptPause = std::chrono::milliseconds(5);
constexpr auto kLongestAcceptPause = std::chrono::seconds(1);
// A descriptor limit met again within this is the same shortage.
constexpr auto kDescriptorLimitQuiet = std::chrono::minutes(1);

}  // namespace

asio::any_io_executor base_executor(const asio::any_io_executor& executor) {
    asio::any_io_executor current = executor;
    while (const auto* strand = current.target<asio::strand<asio::any_io_executor>>()) {
        current = strand->get_inner_executor();
    }
    return current;
}

asio::any_io_executor connection_strand(const asio::any_io_executor& base) {
    using Plain = asio::io_context::executor_type;
    using Tracked = std::decay_t<decltype(asio::prefer(std::declval<Plain>(), asio::execution::outstanding_work.tracked))>;
    if (const auto* plain = base.target<Plain>()) return asio::make_strand(*plain);
    if (const auto* tracked = base.target<Tracked>()) return asio::make_strand(*tracked);
    return asio::make_strand(base);
}

std::size_t listener_socket_bound(const ListenerLimits& limits) {
    if (!limits.pool) return std::max<std::size_t>(limits.max_connections, 1);
    return limits.pool->let_in_limit() + limits.pool->on_the_way_limit();
}

namespace {

// Opens `acceptor` on `endpoint` as one of a port's accept queues: reusing
// the address, sharing the port with the others when `shared` (set on
// every one of them before it binds), and accepting a connection only once
// its client has sent data. `deferral` gets the kernel's refusal of that
// last, if it refused.
boost::system::error_code open_accept_queue(asio::ip::tcp::acceptor& acceptor, const asio::ip::tcp::endpoint& endpoint,
                                            bool shared, std::optional<std::error_code>& deferral) {
    boost::system::error_code error;
    acceptor.open(endpoint.protocol(), error);
    if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
    const int on = 1;
    if (!error && shared && ::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
        error = {errno, boost::system::system_category()};
    }
    if (!error) acceptor.bind(endpoint, error);
    if (error) return error;
    const int seconds = static_cast<int>(kDeferredAcceptTime.count());
    if (::setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds) != 0) {
        deferral = std::error_code(errno, std::generic_category());
    }
    acceptor.listen(asio::socket_base::max_listen_connections, error);
    return error;
}

// A socket bound to `endpoint`'s port that shares nothing, beside the
// queues that share it: TCP_REPAIR (CAP_NET_ADMIN) binds it whatever holds
// the port, and it keeps the bucket from then on in the state of a port one
// socket holds alone, so every later bind on the port fails EADDRINUSE
// (the kernel's quick way past the check for sharers, which remembers the
// last sharer's user, is closed by its bind too). Repair is turned off
// again at once: it stays bound, never listening, never connected.
std::expected<int, std::error_code> plug_port(const asio::ip::tcp::endpoint& endpoint) {
    const int plug = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (plug < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    const auto failed = [plug] {
        const std::error_code error(errno, std::generic_category());
        ::close(plug);
        return std::unexpected(error);
    };
    const int on = 1;
    if (endpoint.protocol() == asio::ip::tcp::v6() &&
        ::setsockopt(plug, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
        return failed();
    }
    if (::setsockopt(plug, IPPROTO_TCP, TCP_REPAIR, &on, sizeof on) != 0) return failed();
    if (::bind(plug, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) return failed();
    const int off = TCP_REPAIR_OFF_NO_WP;
    if (::setsockopt(plug, IPPROTO_TCP, TCP_REPAIR, &off, sizeof off) != 0) return failed();
    return plug;
}

// A program the kernel runs for each new connection on a port's shared
// listening sockets (SO_ATTACH_REUSEPORT_CBPF, classic BPF: loads relative
// to the network header, taken in network order) that names the socket
// whose queue it joins: the favoured one for a favoured source, otherwise
// one of the others by its source address and port. The kernel's own
// choice, kept for every connection not favoured, is by its addresses and
// ports too: a SYN and the segment that completes it through a SYN cookie
// find the same socket, which the cookie's check needs.
class QueueChoice {
public:
    QueueChoice(const std::vector<asio::ip::address>& favoured, std::size_t shared_queues,
                std::size_t favoured_index) {
        constexpr auto net = static_cast<std::uint32_t>(SKF_NET_OFF);
        const Label v6 = label(), spread = label(), to_favoured = label();
        // The IP version: the high half of the first byte.
        op(BPF_LD | BPF_B | BPF_ABS, net);
        op(BPF_ALU | BPF_RSH | BPF_K, 4);
        jump(BPF_JMP | BPF_JEQ | BPF_K, 6, v6, kNext);
        // IPv4: the source at 12 (kept in M[0]); the source port after the
        // header's length (its first byte's low half, in words).
        op(BPF_LD | BPF_W | BPF_ABS, net + 12);
        for (const auto& address : favoured) {
            if (address.is_v4()) jump(BPF_JMP | BPF_JEQ | BPF_K, address.to_v4().to_uint(), to_favoured, kNext);
        }
        op(BPF_ST, 0);
        op(BPF_LDX | BPF_B | BPF_MSH, net);
        op(BPF_LD | BPF_H | BPF_IND, net);
        jump(BPF_JMP | BPF_JA, 0, spread, spread);
        // IPv6: the source at 8, four words (the last kept); the source port
        // right after the fixed header (extension headers before it only
        // change which shared queue a connection joins).
        place(v6);
        for (const auto& address : favoured) {
            if (!address.is_v6()) continue;
            const auto bytes = address.to_v6().to_bytes();
            const Label not_this = label();
            for (std::uint32_t word = 0; word < 4; ++word) {
                const std::uint32_t value = (std::uint32_t{bytes[word * 4]} << 24) |
                                            (std::uint32_t{bytes[word * 4 + 1]} << 16) |
                                            (std::uint32_t{bytes[word * 4 + 2]} << 8) | bytes[word * 4 + 3];
                op(BPF_LD | BPF_W | BPF_ABS, net + 8 + word * 4);
                jump(BPF_JMP | BPF_JEQ | BPF_K, value, word == 3 ? to_favoured : kNext, not_this);
            }
            place(not_this);
        }
        op(BPF_LD | BPF_W | BPF_ABS, net + 20);
        op(BPF_ST, 0);
        op(BPF_LD | BPF_H | BPF_ABS, net + 40);
        // The source port with the source's last word, mixed (a client's
        // ports are all even, or all odd, as the system chose them).
        place(spread);
        op(BPF_LDX | BPF_MEM, 0);
        op(BPF_ALU | BPF_XOR | BPF_X, 0);
        op(BPF_ALU | BPF_MUL | BPF_K, 0x9e3779b1U);
        op(BPF_ALU | BPF_RSH | BPF_K, 16);
        op(BPF_ALU | BPF_MOD | BPF_K, static_cast<std::uint32_t>(shared_queues));
        op(BPF_RET | BPF_A, 0);
        place(to_favoured);
        op(BPF_RET | BPF_K, static_cast<std::uint32_t>(favoured_index));
        for (const auto& [at, target, true_branch] : jumps_) {
            const std::size_t distance = labels_[target] - at - 1;
            if (code_[at].code == (BPF_JMP | BPF_JA)) {
                code_[at].k = static_cast<std::uint32_t>(distance);
            } else if (true_branch) {
                code_[at].jt = static_cast<std::uint8_t>(distance);
            } else {
                code_[at].jf = static_cast<std::uint8_t>(distance);
            }
        }
    }

    // Attaches the program to `socket`'s group of sockets sharing the port
    // (replacing the one before); false with errno when the kernel refused.
    bool attach(int socket) {
        const sock_fprog program{.len = static_cast<unsigned short>(code_.size()), .filter = code_.data()};
        return ::setsockopt(socket, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &program, sizeof program) == 0;
    }

private:
    using Label = std::size_t;
    static constexpr Label kNext = static_cast<Label>(-1);
    Label label() {
        labels_.push_back(kNext);
        return labels_.size() - 1;
    }
    void place(Label at) { labels_[at] = code_.size(); }
    void op(std::uint16_t code, std::uint32_t k) { code_.push_back(sock_filter{code, 0, 0, k}); }
    void jump(std::uint16_t code, std::uint32_t k, Label if_true, Label if_false) {
        if (if_true != kNext) jumps_.push_back({code_.size(), if_true, true});
        if (if_false != kNext && code != (BPF_JMP | BPF_JA)) jumps_.push_back({code_.size(), if_false, false});
        op(code, k);
    }
    struct Jump {
        std::size_t at;
        Label target;
        bool true_branch;
    };
    std::vector<sock_filter> code_;
    std::vector<std::size_t> labels_;
    std::vector<Jump> jumps_;
};

// An address as the kernel sees a connection's source: an IPv4 address
// mapped into IPv6 is the IPv4 one.
asio::ip::address as_source(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    return address;
}

// The listening sockets of one port, each with an accept queue of its own
// in the kernel, up to net.core.somaxconn long. The kernel spreads new
// connections over them by their addresses and ports and drops a SYN, or
// the segment that would complete a connection, that finds its queue full:
// its client tries again only a second later (the SYN) or after its
// retransmission time. A flood of more connections than the listener holds
// and one queue takes fill that queue and keep it full, and then the
// kernel drops as much of everyone's connecting as it takes in, a
// controller's too; with queues enough for the flood it drops none, and a
// new connection waits its turn in a queue instead. Four of the system's
// usual 4,096 hold a flood of 12,000 connections beyond the listener's own.
// One more holds only the favoured sources' connections.
constexpr std::size_t kSharedQueues = 4;
constexpr std::size_t kListeningQueues = kSharedQueues + 1;

}  // namespace

void FavouredSources::favour(const asio::ip::address& given) {
    const asio::ip::address address = as_source(given);
    const auto now = clock_ ? clock_() : std::chrono::steady_clock::now();
    const std::lock_guard lock(mutex_);
    bool changed = std::erase_if(entries_, [now](const Entry& entry) { return now - entry.proven > kFor; }) > 0;
    const auto known =
        std::ranges::find_if(entries_, [&address](const Entry& entry) { return entry.address == address; });
    if (known != entries_.end()) {
        known->proven = now;
    } else {
        if (entries_.size() >= kMost) {
            entries_.erase(std::ranges::min_element(entries_, {}, &Entry::proven));
        }
        entries_.push_back({address, now});
        changed = true;
        any_.store(true, std::memory_order_release);
    }
    if (changed && !steer_locked() && socket_ >= 0) {
        listener_support_logger.debug("could not tell the kernel the favoured sources",
                                      {{"error", std::error_code(errno, std::generic_category()).message()}});
    }
}

std::vector<asio::ip::address> FavouredSources::addresses() const {
    const std::lock_guard lock(mutex_);
    std::vector<asio::ip::address> all;
    for (const auto& entry : entries_) all.push_back(entry.address);
    return all;
}

bool FavouredSources::steer_locked() {
    if (socket_ < 0) return false;
    std::vector<asio::ip::address> favoured;
    for (const auto& entry : entries_) favoured.push_back(entry.address);
    return QueueChoice(favoured, shared_queues_, favoured_index_).attach(socket_);
}

bool FavouredSources::attach(int socket, std::size_t shared_queues, std::size_t favoured_index) {
    const std::lock_guard lock(mutex_);
    socket_ = socket;
    shared_queues_ = shared_queues;
    favoured_index_ = favoured_index;
    if (steer_locked()) return true;
    socket_ = -1;
    return false;
}

void FavouredSources::detach() {
    const std::lock_guard lock(mutex_);
    socket_ = -1;
}

ListeningPort::ListeningPort(const asio::any_io_executor& executor) : own_(executor) {}

ListeningPort::~ListeningPort() { close(); }

void ListeningPort::close() {
    boost::system::error_code ignored;
    favoured_->detach();
    favoured_queue_ = nullptr;
    beside_.clear();
    if (own_.is_open()) own_.close(ignored);
    if (plug_ >= 0) ::close(plug_);
    plug_ = -1;
}

std::vector<asio::ip::tcp::acceptor*> ListeningPort::queues() {
    std::vector<asio::ip::tcp::acceptor*> all{&own_};
    for (const auto& beside : beside_) all.push_back(beside.get());
    return all;
}

boost::system::error_code ListeningPort::open(const asio::ip::tcp::endpoint& endpoint, std::string_view listener) {
    close();
    std::optional<std::error_code> deferral;
    boost::system::error_code error = open_accept_queue(own_, endpoint, true, deferral);
    if (deferral) {
        listener_support_logger.warn("the kernel refused deferred accepting; silent connections will be accepted",
                                     {{"listener", listener}, {"error", deferral->message()}});
    }
    if (error) return error;
    // The others on the port the listener's own is bound to (chosen by the
    // kernel when `endpoint` names none).
    const auto bound = own_.local_endpoint(error);
    if (error) return error;
    for (std::size_t i = 1; i < kListeningQueues; ++i) {
        auto beside = std::make_unique<asio::ip::tcp::acceptor>(own_.get_executor());
        std::optional<std::error_code> ignored;  // (the listener's own queue warned of it)
        error = open_accept_queue(*beside, bound, true, ignored);
        if (error) {
            listener_support_logger.warn("could not open another accept queue on the listener's port",
                                         {{"listener", listener}, {"error", error.message()}});
            break;
        }
        beside_.push_back(std::move(beside));
    }
    if (const auto plug = plug_port(bound)) {
        plug_ = *plug;
        // The last to listen holds the favoured sources' connections, the
        // others everyone else's.
        if (beside_.size() + 1 == kListeningQueues) {
            if (favoured_->attach(own_.native_handle(), kSharedQueues, kSharedQueues)) {
                favoured_queue_ = beside_.back().get();
            } else {
                listener_support_logger.warn(
                    "could not keep a queue of the listener's port for the controller's connections",
                    {{"listener", listener}, {"error", std::error_code(errno, std::generic_category()).message()}});
            }
        }
        return {};
    } else {
        listener_support_logger.warn(
            "could not keep the listener's port to itself beside its other accept queues; one queue only",
            {{"listener", listener}, {"error", plug.error().message()}});
    }
    // One queue that shares nothing, as the kernel keeps a port alone.
    close();
    error = open_accept_queue(own_, bound, false, deferral);
    return error;
}

boost::system::error_code listen_on(ListeningPort& port, const asio::ip::tcp::endpoint& endpoint,
                                    std::string_view listener) {
    return port.open(endpoint, listener);
}

bool DescriptorLimitWarning::met(const boost::system::error_code& error) {
    if (error != asio::error::no_descriptors && error != boost::system::errc::too_many_files_open_in_system) {
        return false;
    }
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    const auto last = last_met_.exchange(now);
    const auto quiet = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kDescriptorLimitQuiet).count();
    if (last > now - quiet) return true;
    rlimit limit{};
    const bool known = ::getrlimit(RLIMIT_NOFILE, &limit) == 0;
    listener_support_logger.warn("out of file descriptors; backing off",
                                 {{"where", what_},
                                  // (Named here: the category's own text is a virtual call,
                                  // which the sanitizers cannot vet with no descriptor free.)
                                  {"error", error == asio::error::no_descriptors ? "EMFILE: the process's limit"
                                                                                  : "ENFILE: the system's limit"},
                                  {"descriptor_limit", known ? nlohmann::ordered_json(limit.rlim_cur)
                                                             : nlohmann::ordered_json(nullptr)}});
    return true;
}

namespace {

using AcceptWake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// What every connection of one accept loop is admitted with.
struct LoopAdmission {
    ListenerLimits limits;
    std::string_view listener;
    ConnectionStarter start;
};

// Starts an admitted connection on its socket's executor.
void start_admitted(AcceptedConnection accepted, const LoopAdmission& admission) {
    boost::system::error_code ignored;
    // A response goes out in several writes (head, chunks, TLS records):
    // without this each small one after the first waits for the client's
    // delayed acknowledgement.
    accepted.socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    admission.start(std::move(accepted));
}

// The client closed the connection before sending anything: the kernel
// handed it over at its FIN (a flood that closes its own connections).
// Nothing is left to serve on it.
bool closed_before_any_byte(int socket) {
    char first = 0;
    for (;;) {
        const ssize_t got = ::recv(socket, &first, 1, MSG_PEEK | MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        return got == 0 || (got < 0 && errno == ECONNRESET);
    }
}

// One connection the kernel had queued: its descriptor and its source, or
// why none came (would_block: the queue is empty).
struct Taken {
    int socket = -1;
    asio::ip::tcp::endpoint peer;
    boost::system::error_code error;
};

Taken take_queued_from(asio::ip::tcp::acceptor& acceptor) {
    Taken taken;
    for (;;) {
        sockaddr_storage from{};
        socklen_t length = sizeof from;
        taken.socket = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC);
        if (taken.socket >= 0) {
            length = std::min<socklen_t>(length, static_cast<socklen_t>(taken.peer.capacity()));
            std::memcpy(taken.peer.data(), &from, length);
            taken.peer.resize(length);
            return taken;
        }
        // A connection that ended in the queue: the next one.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        const int error = errno == EWOULDBLOCK ? EAGAIN : errno;
        taken.error = boost::system::error_code(error, boost::system::system_category());
        return taken;
    }
}

// The loop's listening sockets: the port's queues, the listener's own first.
class ListeningQueues {
public:
    explicit ListeningQueues(ListeningPort& port)
        : queues_(port.queues()), favoured_(port.favoured_queue()), favoured_sources_(port.favoured()),
          waits_(std::make_shared<Waits>(port.acceptor().get_executor())) {
        for (auto* queue : queues_) {
            boost::system::error_code ignored;
            queue->native_non_blocking(true, ignored);
            if (queue != favoured_) shared_.push_back(queue);
        }
    }
    ListeningQueues(const ListeningQueues&) = delete;
    ListeningQueues& operator=(const ListeningQueues&) = delete;
    // The waits still armed end with the loop.
    ~ListeningQueues() {
        boost::system::error_code ignored;
        for (auto* queue : queues_) queue->cancel(ignored);
    }

    // One queued connection, taking from the shared queues in turn;
    // would_block when every queue is empty. The favoured queue is looked
    // at first, but never twice in a row while the others have
    // connections: its sources wait only for their own, and however many
    // they send, everyone else gets every other turn.
    Taken take() {
        Taken taken;
        const bool favoured = favoured_ != nullptr && favoured_sources_->any();
        const bool favoured_first = favoured && !favoured_last_;
        favoured_last_ = false;
        if (favoured_first && take_favoured(taken)) return taken;
        for (std::size_t tried = 0; tried < shared_.size(); ++tried) {
            asio::ip::tcp::acceptor& queue = *shared_[next_];
            next_ = (next_ + 1) % shared_.size();
            taken = take_queued_from(queue);
            if (taken.error != asio::error::would_block) return taken;
        }
        if (favoured && !favoured_first) take_favoured(taken);
        return taken;
    }

    // Until some queue has a connection (or the loop is cancelled): one
    // wait per queue, each armed again only once it has ended.
    asio::awaitable<void> wait() {
        if (queues_.size() == 1) {
            (void)co_await queues_[0]->async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
            co_return;
        }
        for (std::size_t i = 0; i < queues_.size(); ++i) {
            if (waits_->armed[i].exchange(true)) continue;
            queues_[i]->async_wait(asio::socket_base::wait_read,
                                   [waits = waits_, i](const boost::system::error_code&) {
                                       waits->armed[i] = false;
                                       waits->ready.try_send(boost::system::error_code());
                                   });
        }
        (void)co_await waits_->ready.async_receive(asio::as_tuple(asio::use_awaitable));
    }

private:
    // Whether the favoured queue had a connection (or an error) for `taken`.
    bool take_favoured(Taken& taken) {
        taken = take_queued_from(*favoured_);
        favoured_last_ = taken.error != asio::error::would_block;
        return favoured_last_;
    }
    // What a queue's wait reports to when it ends (kept by the waits still
    // armed, which may end on another thread of the loop's context).
    struct Waits {
        explicit Waits(const asio::any_io_executor& executor) : ready(executor, 1) {}
        std::array<std::atomic<bool>, kListeningQueues> armed{};
        AcceptWake ready;
    };
    std::vector<asio::ip::tcp::acceptor*> queues_;
    asio::ip::tcp::acceptor* favoured_;
    std::shared_ptr<FavouredSources> favoured_sources_;
    std::vector<asio::ip::tcp::acceptor*> shared_;
    bool favoured_last_ = false;
    std::shared_ptr<Waits> waits_;
    std::size_t next_ = 0;
};

// What the accept loop takes from the kernel's queue at one wake-up before
// it lets other work run, and what it hands to one connection thread at once.
constexpr std::size_t kAcceptBatch = 16;

// Withdraws the loop's waker when the loop ends.
struct AcceptWakerWithdrawal {
    OpenSockets& sockets;
    ~AcceptWakerWithdrawal() {
        sockets.waiting(false);
        sockets.set_waker({});
    }
};

}  // namespace

asio::awaitable<void> accept_connections(ListeningPort& port, ListenerLimits limits,
                                         std::string_view listener, ConnectionStarter start, SocketPlace place,
                                         ProofCheck prove) {
    const auto loop = co_await asio::this_coro::executor;
    const auto connections = base_executor(loop);
    const std::shared_ptr<OpenSockets> sockets = limits.sockets;
    const std::shared_ptr<ListenerCounters> counters = limits.counters;
    const std::size_t bound = listener_socket_bound(limits);
    auto admission =
        std::make_shared<const LoopAdmission>(LoopAdmission{std::move(limits), listener, std::move(start)});
    auto wake = std::make_shared<AcceptWake>(loop, 1);
    sockets->set_waker([wake] { wake->try_send(boost::system::error_code()); });
    const AcceptWakerWithdrawal withdrawal{*sockets};
    // Closing: evicted or ended, its socket not closed yet.
    const auto must_wait = [&] {
        const std::size_t open = sockets->count();
        return open >= bound && open > counters->active_connections.load();
    };
    DescriptorLimitWarning limit_warning(listener);
    const auto protocol = port.acceptor().local_endpoint().protocol();
    // Accepted by hand, until the queues are empty: the sockets must not block.
    ListeningQueues queues(port);
    auto pause = std::chrono::steady_clock::duration(kFirstAcceptPause);
    for (;;) {
        while (must_wait()) {
            sockets->waiting(true);
            if (!must_wait()) {
                sockets->waiting(false);
                break;
            }
            // Whatever ended the wait (a wake-up or the channel closing), the
            // loop looks again; only cancellation ends it.
            (void)co_await wake->async_receive(asio::as_tuple(asio::use_awaitable));
            sockets->waiting(false);
            if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
        }
        // Everything the kernel has queued, up to a batch, with no round
        // through the I/O context per connection; with `place`, one
        // connection thread gets the whole batch in one hand-over.
        Taken taken;
        asio::any_io_executor batch_place;
        std::vector<AcceptedConnection> batch;
        for (std::size_t count = 0; count < kAcceptBatch && !must_wait(); ++count) {
            taken = queues.take();
            if (taken.error) break;
            pause = kFirstAcceptPause;
            // (Closed at once; it never took a place.)
            if (closed_before_any_byte(taken.socket)) {
                ::close(taken.socket);
                continue;
            }
            // Admitted here, before the socket joins an executor: one the
            // pool refuses is closed at once and holds no descriptor while
            // it waits for a connection thread, so the loop goes on taking
            // from the queues. (One the kernel handed over silent, after the
            // deferral or through a SYN cookie, is admitted like any: it
            // waits for its first bytes.)
            OpenSockets::Slot slot = OpenSockets::take(sockets);
            const ProofBeforeRequest proof = prove ? prove(taken.socket) : ProofBeforeRequest::none;
            auto permit = admit_connection(admission->limits, listener, taken.peer.address(), taken.socket, proof);
            if (!permit) {
                ::close(taken.socket);
                continue;  // (its slot given back after the close)
            }
            if (place && !batch_place) batch_place = place();
            asio::ip::tcp::socket socket(place ? batch_place : connection_strand(connections));
            boost::system::error_code assigned;
            socket.assign(protocol, taken.socket, assigned);
            if (assigned) {
                permit.reset();
                ::close(taken.socket);
                continue;
            }
            AcceptedConnection accepted{std::move(slot), std::move(socket), std::move(permit)};
            if (place) {
                batch.push_back(std::move(accepted));
            } else {
                start_admitted(std::move(accepted), *admission);
            }
        }
        if (!batch.empty()) {
            asio::post(batch_place, [batch = std::move(batch), admission]() mutable {
                for (auto& accepted : batch) start_admitted(std::move(accepted), *admission);
            });
        }
        if (!taken.error) {
            // A whole batch (or the listener's share): others run before the next.
            co_await asio::post(loop, asio::use_awaitable);
            continue;
        }
        if (taken.error == asio::error::would_block) {
            // (Whatever ends the wait, the queue is looked at again.)
            co_await queues.wait();
            if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
            continue;
        }
        // Out of descriptors or memory: accepting again at once would spin.
        if (!limit_warning.met(taken.error)) {
            listener_support_logger.debug("accept failed", {{"listener", listener}, {"error", taken.error.message()}});
        }
        asio::steady_timer timer(loop, pause);
        co_await timer.async_wait(asio::use_awaitable);
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
        pause = std::min<std::chrono::steady_clock::duration>(pause * 2, kLongestAcceptPause);
    }
}

}  // namespace tamber_worker::gateway
