/*
 * Serves one file over loopback HTTP with blocking sockets: one thread accepts, and each
 * connection gets a thread of its own. That thread reads a request, records it, takes a copy of
 * the faults that apply, and sends a head and then the body, until either side ends the
 * connection. The faults, the records, the counters and the list of open sockets are shared under
 * one mutex, while an atomic flag tells the loops to stop. Shutdown depends on order: the accept
 * thread ends first, then the open sockets are shut down, then their threads are joined.
 */
#include "support/range_server.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "util/hashing.hpp"

namespace tamber_worker::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// The most bytes handled in one pass of send_body, which looks at the stop flag between passes.
constexpr std::size_t kChunk = 256 * 1024;

// The byte range a request asks for, when its Range header is one we serve.
struct AskedRange {
    std::uint64_t first = 0;
    // Inclusive, as in the header; empty for an open range such as "bytes=100-".
    std::optional<std::uint64_t> last;
};

// "bytes=100-199" gives first 100 and last 199. A suffix range such as "bytes=-500" has its dash
// at position 0 and gives nothing, so answer() treats that request as one without a range.
std::optional<AskedRange> parse_range(std::string_view value) {
    constexpr std::string_view unit = "bytes=";
    if (!value.starts_with(unit)) return std::nullopt;
    value.remove_prefix(unit.size());
    const auto dash = value.find('-');
    if (dash == std::string_view::npos || dash == 0) return std::nullopt;
    AskedRange range;
    // stoull throws on text that does not start with a number and on values too large for it; both
    // end as no range.
    try {
        range.first = std::stoull(std::string(value.substr(0, dash)));
        if (dash + 1 < value.size()) range.last = std::stoull(std::string(value.substr(dash + 1)));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return range;
}

}  // namespace

struct RangeServer::Impl {
    std::filesystem::path content;
    std::uint64_t size = 0;
    // Nothing runs this context, as the accepts, reads and writes are all blocking calls. It is
    // declared before the acceptor so that it outlives it.
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread accept_thread;

    // Guards the members below except `stopping`, which is atomic because the loops read it
    // without the lock.
    mutable std::mutex mutex;
    RangeServerFaults faults;
    std::vector<RecordedRequest> recorded;
    // Descriptors of the connections being served, kept so that the destructor can wake threads
    // blocked on them.
    std::set<int> open_sockets;
    // Finished threads stay here too, until the destructor joins them.
    std::vector<std::thread> connection_threads;
    std::size_t open_count = 0;
    std::size_t peak = 0;
    std::size_t accepted = 0;
    std::atomic<bool> stopping{false};

    // The faults for one request, counting it against `times`.
    RangeServerFaults faults_for(std::uint64_t start) {
        const std::lock_guard lock(mutex);
        // Starts from no faults plus the three settings that hold whatever the count says; this is
        // what a request outside the count gets.
        RangeServerFaults applied;
        applied.trickle_bytes_per_second = faults.trickle_bytes_per_second;
        applied.corrupt_offset = faults.corrupt_offset;
        applied.required_authorization = faults.required_authorization;
        if (faults.times == 0) return applied;
        // A request with another start returns before the count is touched. With times 1 and
        // only_range_start 1000, a request from 0 is served normally, the first from 1000 gets the
        // faults, and the next from 1000 is normal again.
        if (faults.only_range_start && *faults.only_range_start != start) return applied;
        // A negative count is left as it is and so does not run out.
        if (faults.times > 0) --faults.times;
        return faults;
    }

    void accept_loop() {
        for (;;) {
            boost::system::error_code error;
            tcp::socket socket(io);
            acceptor.accept(socket, error);
            // Tested before the error and before any counting, so the connection the destructor
            // makes to wake this loop is neither counted nor served.
            if (stopping.load()) return;
            if (error) continue;
            const std::lock_guard lock(mutex);
            ++accepted;
            peak = std::max(peak, ++open_count);
            // The descriptor must be noted before the next line moves the socket into its thread.
            open_sockets.insert(socket.native_handle());
            connection_threads.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
        }
    }

    void serve(tcp::socket socket) {
        // sendfile raises SIGPIPE when the client went away; keep it pending
        // on this thread instead of ending the test process.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        const int fd = socket.native_handle();
        // Each connection has its own descriptor. If the open fails, the loop below is skipped and
        // the connection closes without an answer.
        const int file = ::open(content.c_str(), O_RDONLY | O_CLOEXEC);
        // Lives across requests, because a read may already take in the start of the next one.
        boost::beast::flat_buffer buffer;
        while (!stopping.load() && file >= 0) {
            http::request<http::empty_body> request;
            boost::system::error_code error;
            http::read(socket, buffer, request, error);
            if (error) break;
            if (!answer(socket, file, request)) break;
            if (!request.keep_alive()) break;
        }
        if (file >= 0) ::close(file);
        // Held until the socket is closed: the destructor shuts down descriptors from the set
        // under the same lock, so it cannot hit a number that was closed here and reused
        // elsewhere.
        const std::lock_guard lock(mutex);
        open_sockets.erase(fd);
        --open_count;
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

    // Keeps an absent header (empty optional) apart from one that is present with an empty value.
    static std::optional<std::string> header(const http::request<http::empty_body>& request, http::field field) {
        const auto found = request.find(field);
        if (found == request.end()) return std::nullopt;
        return std::string(found->value());
    }

    // Answers one request; false when the connection must close.
    bool answer(tcp::socket& socket, int file, const http::request<http::empty_body>& request) {
        const auto range_header = header(request, http::field::range);
        {
            // Recorded before any fault is chosen, so refused and redirected requests show up in
            // requests() as well.
            const std::lock_guard lock(mutex);
            recorded.push_back({std::string(request.target()), range_header, header(request, http::field::authorization),
                                header(request, http::field::user_agent),
                                request.version() == 11 ? "1.1" : "1.0"});
        }
        std::optional<AskedRange> asked = range_header ? parse_range(*range_header) : std::nullopt;
        // Counted here, before the authorization check, so a request answered 401 can still use up
        // one of `times`.
        const RangeServerFaults applied = faults_for(asked ? asked->first : 0);

        http::response<http::empty_body> head;
        head.version(request.version());
        head.keep_alive(request.keep_alive());
        head.set(http::field::server, "range-server");
        // A length of 0 marks the answer as complete, so the connection can carry another request;
        // the result is false only when the write failed.
        const auto send_head_only = [&](http::status status) {
            head.result(status);
            head.content_length(0);
            boost::system::error_code error;
            http::write(socket, head, error);
            return !error;
        };
        // The checks from here on run in a fixed order and the first match answers: authorization,
        // redirect, status, then 416. A missing header also differs from the required value.
        if (applied.required_authorization &&
            header(request, http::field::authorization) != applied.required_authorization) {
            return send_head_only(http::status::unauthorized);
        }
        if (applied.redirect_to) {
            head.set(http::field::location, *applied.redirect_to);
            return send_head_only(http::status::found);
        }
        if (applied.status) {
            if (applied.retry_after) head.set(http::field::retry_after, *applied.retry_after);
            return send_head_only(static_cast<http::status>(*applied.status));
        }
        // A start at or past the end gets 416 without any fault set, and even with ignore_range,
        // since this comes first. On an empty file that is every range.
        if (asked && (applied.refuse_range || asked->first >= size)) {
            head.set(http::field::content_range, fmt::format("bytes */{}", size));
            return send_head_only(http::status::range_not_satisfiable);
        }

        std::uint64_t first = 0;
        std::uint64_t end = size;  // exclusive
        // For a file of 1000 bytes and "bytes=100-199", first is 100 and end is 200. With
        // extra_bytes 50, end becomes 250, and with content_range_shift 10 the header says "bytes
        // 110-259/1000" while the body still holds bytes 100 to 249.
        if (asked && !applied.ignore_range) {
            first = asked->first;
            end = asked->last ? std::min(*asked->last + 1, size) : size;
            end = std::min(end + applied.extra_bytes, size);
            head.result(http::status::partial_content);
            // The sum is made in signed numbers so that the shift may be negative.
            const auto announced = static_cast<std::uint64_t>(static_cast<std::int64_t>(first) +
                                                              applied.content_range_shift);
            head.set(http::field::content_range,
                     fmt::format("bytes {}-{}/{}", announced, announced + (end - first) - 1,
                                 applied.content_range_total.value_or(size)));
        } else {
            head.result(http::status::ok);
        }
        head.set(http::field::accept_ranges, "bytes");
        // Announces the full length even when cut_after will stop the body early, which is how the
        // client can tell that bytes are missing.
        head.content_length(end - first);
        boost::system::error_code error;
        http::write(socket, head, error);
        if (error) return false;
        return send_body(socket, file, first, end, applied);
    }

    bool send_body(tcp::socket& socket, int file, std::uint64_t first, std::uint64_t end,
                   const RangeServerFaults& applied) {
        // cut_after counts from the start of this body, not from the start of the file.
        const std::uint64_t limit = applied.cut_after ? std::min(end, first + *applied.cut_after) : end;
        // Without trickling or corruption the kernel copies straight from file to socket, and no
        // buffer is needed.
        const bool plain = applied.trickle_bytes_per_second == 0 && !applied.corrupt_offset;
        const auto started = std::chrono::steady_clock::now();
        std::vector<char> chunk(plain ? 0 : kChunk);
        std::uint64_t at = first;
        while (at < limit && !stopping.load()) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(limit - at, kChunk));
            if (plain) {
                // sendfile reads at this offset and leaves the file's own position alone. It may
                // send less than asked, so `at` moves on by what was really sent.
                off_t offset = static_cast<off_t>(at);
                const ssize_t sent = ::sendfile(socket.native_handle(), file, &offset, want);
                if (sent < 0 && errno == EINTR) continue;
                if (sent <= 0) return false;
                at += static_cast<std::uint64_t>(sent);
                continue;
            }
            std::size_t step = want;
            if (applied.trickle_bytes_per_second > 0) {
                // About a twentieth of a second's worth per step, and at least one byte: a rate of
                // 1000 gives steps of 50 bytes, a rate of 10 gives steps of 1.
                step = static_cast<std::size_t>(
                    std::min<std::uint64_t>(want, std::max<std::uint64_t>(applied.trickle_bytes_per_second / 20, 1)));
                // Reckoned from the start of the body rather than from the last step, so small
                // delays do not add up: at a rate of 1000, the piece after 500 bytes is due at 0.5
                // seconds.
                const double due = static_cast<double>(at - first) / static_cast<double>(applied.trickle_bytes_per_second);
                std::this_thread::sleep_until(started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                            std::chrono::duration<double>(due)));
            }
            const ssize_t got = ::pread(file, chunk.data(), step, static_cast<off_t>(at));
            if (got <= 0) return false;
            // The offset is a place in the file, so only answers that cover it are changed. With
            // offset 300000 and a chunk read at 262144, the byte at index 37856 is altered.
            if (applied.corrupt_offset && *applied.corrupt_offset >= at &&
                *applied.corrupt_offset < at + static_cast<std::uint64_t>(got)) {
                chunk[*applied.corrupt_offset - at] ^= 0x5A;
            }
            boost::system::error_code error;
            asio::write(socket, asio::buffer(chunk.data(), static_cast<std::size_t>(got)), error);
            if (error) return false;
            at += static_cast<std::uint64_t>(got);
        }
        // Reached with bytes left only after a cut or when stopping; without cut_after, `stall`
        // has no effect.
        if (at < end && applied.stall) {
            // Silent, with the connection open, until the client gives up.
            for (int i = 0; i < 1200 && !stopping.load(); ++i) {
                // Short naps, up to 1200 of them or about a minute, so that the destructor need
                // not wait for the whole silence.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        // A cut response ends the connection with the body unfinished.
        return at == end;
    }
};

// The size is measured once here, so the file should not change while it is served. Port 0 lets
// the system pick a free port. The thread starts last: a failed step before it throws with no
// thread running, and clients can connect as soon as the constructor returns.
RangeServer::RangeServer(std::filesystem::path content) : impl_(std::make_unique<Impl>()) {
    impl_->content = std::move(content);
    impl_->size = std::filesystem::file_size(impl_->content);
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    impl_->accept_thread = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

RangeServer::~RangeServer() {
    // Set before anything is woken, because the loops look at it right after a blocking call
    // returns.
    impl_->stopping.store(true);
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    // Wake the accept call with a connection of our own.
    {
        boost::system::error_code ignored;
        tcp::socket poke(impl_->io);
        poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()), ignored);
    }
    // Once this thread has ended no connection can be added, so the lists taken below are
    // complete.
    impl_->accept_thread.join();
    std::vector<std::thread> threads;
    {
        const std::lock_guard lock(impl_->mutex);
        for (const int fd : impl_->open_sockets) ::shutdown(fd, SHUT_RDWR);
        threads.swap(impl_->connection_threads);
    }
    // Joined outside the lock, since serve() needs that lock to finish.
    for (auto& thread : threads) thread.join();
}

std::uint16_t RangeServer::port() const {
    boost::system::error_code ignored;
    return impl_->acceptor.local_endpoint(ignored).port();
}

std::string RangeServer::url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port(), path); }

// Replaces the whole set, the remaining count included; a request that already took its copy keeps
// the old faults.
void RangeServer::set_faults(const RangeServerFaults& faults) {
    const std::lock_guard lock(impl_->mutex);
    impl_->faults = faults;
}

std::vector<RecordedRequest> RangeServer::requests() const {
    const std::lock_guard lock(impl_->mutex);
    return impl_->recorded;
}

// The connection counters keep their values.
void RangeServer::clear_requests() {
    const std::lock_guard lock(impl_->mutex);
    impl_->recorded.clear();
}

std::size_t RangeServer::peak_connections() const {
    const std::lock_guard lock(impl_->mutex);
    return impl_->peak;
}

std::size_t RangeServer::accepted_connections() const {
    const std::lock_guard lock(impl_->mutex);
    return impl_->accepted;
}

// The generator's sequence is fixed by the C++ standard, so the same seed gives the same content,
// and a smaller size gives the beginning of a larger one.
void write_test_content(const std::filesystem::path& path, std::uint64_t size, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<std::uint64_t> block(64 * 1024);
    std::uint64_t left = size;
    while (left > 0) {
        for (auto& word : block) word = random();
        // A block is 524288 bytes, and the last is cut to fit: a size of 600000 is written as
        // 524288 and then 75712.
        const std::size_t bytes = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size() * 8));
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(bytes));
        left -= bytes;
    }
}

std::string sha256_of_file(const std::filesystem::path& path) {
    util::Sha256 hash;
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // The last read usually comes up short and fails the stream, yet its bytes still count, so
        // they are hashed before the loop tests the stream again.
        const auto got = in.gcount();
        if (got > 0) hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    }
    return util::to_hex(hash.finish());
}

}  // namespace tamber_worker::testing
