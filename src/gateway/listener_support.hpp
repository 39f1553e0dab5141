// What both listeners share: the listening socket, the executor a connection
// runs on, and an accept loop that hands each admitted connection to its own
// task, keeps the listener within its share of descriptors and backs off when
// accepting fails (out of descriptors) instead of spinning.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "gateway/admission.hpp"
#include "gateway/open_sockets.hpp"

namespace tamber_worker::gateway {

// The executor below any strands wrapping `executor`: connections get a
// strand of their own on it, not one nested in the listener's.
[[nodiscard]] boost::asio::any_io_executor base_executor(const boost::asio::any_io_executor& executor);

// A fresh strand for one connection on `base`. Over the I/O context's own
// executor it fits inside an any_io_executor; a strand over a type-erased
// executor does not, and every operation of the connection then copied it
// into a heap block of its own to track its work.
[[nodiscard]] boost::asio::any_io_executor connection_strand(const boost::asio::any_io_executor& base);

// One admitted connection as the accept loop hands it over. Its members go
// in the order a connection must end in: it leaves admission, then its
// socket closes, then the listener counts the socket closed.
struct AcceptedConnection {
    OpenSockets::Slot slot;
    boost::asio::ip::tcp::socket socket;
    std::unique_ptr<ConnectionPermit> permit;
};

// How long the kernel keeps a new connection that has sent nothing before
// it hands it over anyway: its shortest, one retransmission of the SYN-ACK
// (about a second). Both listeners' clients speak first at once; one that
// is handed over silent (so, or through a SYN cookie) waits for its first
// bytes as a newcomer of the admission pool.
inline constexpr std::chrono::seconds kDeferredAcceptTime{1};

// The sources whose new connections the kernel queues apart on a
// listener's port (see ListeningPort): the addresses that lately proved
// the data token's standing, a controller's. The kernel hands each new
// connection to an accept queue as its SYN comes, long before the accept
// loop can see who it is; a flood of more connections than the listener
// takes at once queues before a controller's connection, which waits for
// everything queued before it to be drained. Its own queue, which the loop
// takes from in turn with the others, keeps it out of the flood's wait.
// Safe to call from any thread; once the port closes, nothing happens.
class FavouredSources {
public:
    // The most addresses kept; a new one beyond them takes the place of
    // the one proven longest ago.
    static constexpr std::size_t kMost = 8;
    // An address not proven again within this is no longer favoured (a
    // ticket of standing proves for two hours at most).
    static constexpr std::chrono::hours kFor{2};

    explicit FavouredSources(std::function<std::chrono::steady_clock::time_point()> clock = {})
        : clock_(std::move(clock)) {}

    // `address` proved the standing now: its new connections go to the
    // favoured queue (the kernel is told when the set changes).
    void favour(const boost::asio::ip::address& address);
    // The addresses favoured now, for tests.
    [[nodiscard]] std::vector<boost::asio::ip::address> addresses() const;
    // Whether any address was ever favoured: until then the favoured queue
    // stays empty, and the accept loop need not look at it. (Once one is,
    // one always is: an address expires only as another is proven.)
    [[nodiscard]] bool any() const { return any_.load(std::memory_order_acquire); }

private:
    friend class ListeningPort;
    struct Entry {
        boost::asio::ip::address address;
        std::chrono::steady_clock::time_point proven;
    };
    // Tells the kernel the set: a program that chooses each new
    // connection's queue by its source. False when it refused.
    bool steer_locked();
    // `socket` is one of the port's listening sockets; the favoured queue
    // is the `favoured_index`th to listen, the others (`shared_queues`)
    // come before it.
    bool attach(int socket, std::size_t shared_queues, std::size_t favoured_index);
    void detach();

    std::function<std::chrono::steady_clock::time_point()> clock_;
    mutable std::mutex mutex_;
    int socket_ = -1;
    std::size_t shared_queues_ = 0;
    std::size_t favoured_index_ = 0;
    std::vector<Entry> entries_;
    std::atomic<bool> any_{false};
};

// The listening sockets of one listener's port: its own accept queue, the
// ones opened beside it (each with an accept queue of its own in the kernel,
// see accept_connections; the last for the favoured sources alone), and the
// socket that keeps the port the listener's alone. The queues share the
// port (SO_REUSEPORT), which would let any other socket of the same user
// that asks to share it join them and take connections; once they are
// open, a bound socket that shares nothing (bound through TCP_REPAIR, which binds whatever else holds the
// port) sits on the port beside them, and with it on the port every other
// bind fails EADDRINUSE, as it does beside a listener of one queue. Where
// that socket cannot be made (no CAP_NET_ADMIN), the listener keeps one
// queue, opened without sharing.
class ListeningPort {
public:
    explicit ListeningPort(const boost::asio::any_io_executor& executor);
    ~ListeningPort();
    ListeningPort(const ListeningPort&) = delete;
    ListeningPort& operator=(const ListeningPort&) = delete;

    // The listener's own queue.
    [[nodiscard]] boost::asio::ip::tcp::acceptor& acceptor() { return own_; }
    // Every queue, the listener's own first, the favoured one (if any)
    // among them.
    [[nodiscard]] std::vector<boost::asio::ip::tcp::acceptor*> queues();
    // The queue that holds only the favoured sources' connections; none
    // where the kernel would not choose queues by source (the port's new
    // connections then spread over every queue by the kernel's hash).
    [[nodiscard]] boost::asio::ip::tcp::acceptor* favoured_queue() { return favoured_queue_; }
    // The sources the favoured queue is for (lives as long as its holders;
    // once the port closes it changes nothing).
    [[nodiscard]] const std::shared_ptr<FavouredSources>& favoured() const { return favoured_; }
    // Opens the queues on `endpoint` (see listen_on).
    [[nodiscard]] boost::system::error_code open(const boost::asio::ip::tcp::endpoint& endpoint,
                                                 std::string_view listener);

private:
    void close();

    boost::asio::ip::tcp::acceptor own_;
    std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>> beside_;
    boost::asio::ip::tcp::acceptor* favoured_queue_ = nullptr;
    std::shared_ptr<FavouredSources> favoured_ = std::make_shared<FavouredSources>();
    int plug_ = -1;
};

// Opens `port`'s queues on `endpoint` (reusing the address) and listens,
// with connections accepted only once their client has sent data: a
// connection that stays silent stays in the kernel (a few hundred bytes
// there) and costs the process no descriptor and the listener no place.
// Where the kernel refuses the deferral, the listener works without it (a
// WARN); where it refuses another queue, or the socket that keeps the port
// to the listener, the listener works with one queue (a WARN).
[[nodiscard]] boost::system::error_code listen_on(ListeningPort& port, const boost::asio::ip::tcp::endpoint& endpoint,
                                                  std::string_view listener);

// Starts one admitted connection on its socket's executor; must not block.
using ConnectionStarter = std::function<void(AcceptedConnection accepted)>;

// Where an accepted socket is to live: the executor of its connection.
using SocketPlace = std::function<boost::asio::any_io_executor()>;

// What a new connection proved as it came, from what the kernel holds of
// its socket (peeked, not taken); must be cheap and must not block.
using ProofCheck = std::function<ProofBeforeRequest(int socket)>;

// The sockets a listener of `limits` holds at most, whatever comes: its
// let-in limit and the places on the way in (each evicted or ended
// connection is closed before a new one takes its socket), and the one
// accepted to take the place of an evicted one.
[[nodiscard]] std::size_t listener_socket_bound(const ListenerLimits& limits);

// Accepts until cancelled, admitting each connection by its source address
// (see admission.hpp). A refused connection is closed at once; one the
// kernel handed over silent waits for its first bytes like any newcomer,
// but one whose client closed it before any byte is closed at accept and
// never admitted. Each wake-up takes what the kernel has queued (a batch at
// a time), from every queue of `port` in turn (the favoured queue first,
// but never twice in a row while the others have connections): the
// kernel fills them all, so a flood of more connections than the
// listener holds waits in the queues rather than overflow one, where the
// kernel drops new connections' SYNs (a second's wait each) as fast as it
// takes them in. While the listener holds its share of sockets and some of
// them are closing (evicted or ended), accepting waits for them rather
// than take more descriptors: a flood then waits in the kernel's queue,
// not in the process.
//
// Each connection is admitted in the loop as it is taken, before its socket
// joins any executor: one the pool refuses is closed at once. With `place`,
// each batch's admitted sockets live on the executor it names and are
// started there (one hand-over a batch); without it, each connection gets
// a fresh strand on the loop's base executor and is started in the loop.
// With `prove`, each connection is admitted with what it proved as it came.
[[nodiscard]] boost::asio::awaitable<void> accept_connections(ListeningPort& port,
                                                              ListenerLimits limits, std::string_view listener,
                                                              ConnectionStarter start, SocketPlace place = {},
                                                              ProofCheck prove = {});

// Says in one WARN that the process met its descriptor limit (EMFILE,
// ENFILE) in what `what` names (a listener, the engine relay; a string that
// outlives it): at the first meeting, and again only after a minute without
// one, however often it is met meanwhile.
class DescriptorLimitWarning {
public:
    explicit DescriptorLimitWarning(std::string_view what) : what_(what) {}
    // Whether `error` is the descriptor limit (warned about when due).
    bool met(const boost::system::error_code& error);

private:
    std::string_view what_;
    // When the limit was last met; none yet: the clock's lowest.
    std::atomic<std::chrono::steady_clock::rep> last_met_{std::chrono::steady_clock::duration::min().count()};
};

}  // namespace tamber_worker::gateway
