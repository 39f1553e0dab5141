#include "gateway/admission_clients.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <charconv>
#include <cstdlib>
#include <deque>

#include <fmt/format.h>
#include <openssl/err.h>

extern char** environ;

namespace tamber_worker::gateway_test {

namespace {

// The limit holds for each blocking call, not for a whole answer: a server that sends one byte
// every 20 s never trips it. A call that runs out fails like any other error.
constexpr int kHangGuardSeconds = 30;

// The processors named by TMBR_CHURN_CPUS ("2-7", "2,4,6-7"), where the
// churning processes run so that they do not take the listeners' own; an
// empty set when unset or unreadable (they then run where this process does).
cpu_set_t churn_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    const char* text = std::getenv("TMBR_CHURN_CPUS");
    if (text == nullptr) return set;
    std::string_view rest(text);
    // Each turn takes one part off the front: "2,4,6-7" gives 2 to 2, 4 to 4 and 6 to 7. A part
    // without a dash is both ends of its own range.
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        const std::string_view part = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        const auto dash = part.find('-');
        unsigned first = 0;
        unsigned last = 0;
        const std::string_view low = part.substr(0, dash);
        const std::string_view high = dash == std::string_view::npos ? low : part.substr(dash + 1);
        // One part without a leading number, such as the middle of "2,,4", voids the whole list,
        // processors already added included, so a mistyped setting never pins the churn to half of
        // what was meant.
        if (std::from_chars(low.data(), low.data() + low.size(), first).ec != std::errc() ||
            std::from_chars(high.data(), high.data() + high.size(), last).ec != std::errc()) {
            CPU_ZERO(&set);
            return set;
        }
        // The bound on CPU_SETSIZE keeps CPU_SET inside the set and ends a huge range early. A
        // reversed range such as "7-2" adds nothing.
        for (unsigned cpu = first; cpu <= last && cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &set);
    }
    return set;
}


std::string lower_text(std::string_view text) {
    std::string out(text);
    // std::tolower is undefined for negative values, which a plain char above 127 may be, hence
    // the cast to unsigned char first.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

int connect_socket(std::string_view source, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Set before connect, as on Linux the send timeout bounds connecting too.
    const timeval guard{.tv_sec = kHangGuardSeconds, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard);
    // Without this the kernel may hold back small writes and join them, and the single bytes and
    // cut-up handshakes sent here would not arrive as separate pieces.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Many short connections from few addresses: no wait for a local port.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays 0, so bind fixes only the source address and the kernel picks a free local
    // port.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, std::string(source).c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

AdmissionLink::AdmissionLink(std::string_view source, std::uint16_t port, SSL_CTX* tls)
    : fd_(connect_socket(source, port)) {
    // A TLS link that could not connect keeps a null ssl_, just as a plain link does. The methods
    // therefore test fd_ before they take a null ssl_ to mean plain.
    if (fd_ >= 0 && tls != nullptr) {
        ssl_ = SSL_new(tls);
        SSL_set_fd(ssl_, fd_);
    }
}

AdmissionLink::~AdmissionLink() {
    // SSL_set_fd leaves the descriptor with its caller, so freeing the SSL does not close it.
    // SSL_free sends no TLS shutdown either: the server just sees the TCP connection end.
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
}

void AdmissionLink::resume(SSL_SESSION* session) {
    if (ssl_ != nullptr && session != nullptr) SSL_set_session(ssl_, session);
}

std::shared_ptr<SSL_SESSION> AdmissionLink::session() const {
    if (ssl_ == nullptr) return nullptr;
    // A copy: the link's own is marked not resumable when the link goes
    // without a TLS shutdown.
    SSL_SESSION* session = SSL_get0_session(ssl_);
    // SSL_get0_session lends its pointer without a reference. The duplicate has its own, which the
    // shared_ptr gives back, so the session can outlive this link.
    SSL_SESSION* copy = session != nullptr ? SSL_SESSION_dup(session) : nullptr;
    if (copy == nullptr) return nullptr;
    return std::shared_ptr<SSL_SESSION>(copy, SSL_SESSION_free);
}

bool AdmissionLink::resumed() const { return ssl_ != nullptr && SSL_session_reused(ssl_) == 1; }

bool AdmissionLink::handshake() {
    // Without this test a TLS link that failed to connect would pass for a plain one below and
    // report success.
    if (fd_ < 0) return false;
    return ssl_ == nullptr || SSL_connect(ssl_) == 1;
}

bool AdmissionLink::handshake_in_pieces(const std::vector<std::size_t>& cuts, std::chrono::milliseconds pause) {
    if (fd_ < 0 || ssl_ == nullptr) return false;
    // The first flight is made into memory, sent by hand, and the handshake
    // then goes on over the socket.
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    // The SSL now owns both memory BIOs, so they are not freed here, and `out` stays readable
    // until SSL_set_fd replaces them.
    SSL_set_bio(ssl_, in, out);
    // With nothing to read in `in`, this call can only write the ClientHello to `out` and stop,
    // wanting an answer. That is the expected result, not a failure.
    if (SSL_connect(ssl_) == 1) return false;
    std::string flight(static_cast<std::size_t>(BIO_ctrl_pending(out)), '\0');
    if (flight.empty() || BIO_read(out, flight.data(), static_cast<int>(flight.size())) != static_cast<int>(flight.size())) {
        return false;
    }
    std::string_view rest(flight);
    for (const std::size_t cut : cuts) {
        // Cuts of 1 and 4 on a flight of 517 bytes send 1, then 4, and the remaining 512 after the
        // loop. A cut longer than what is left takes just that, and later cuts then send nothing
        // but still pause.
        const std::size_t size = std::min(cut, rest.size());
        if (!send_raw(rest.substr(0, size))) return false;
        rest.remove_prefix(size);
        std::this_thread::sleep_for(pause);
    }
    if (!send_raw(rest)) return false;
    // Swaps the memory BIOs for the socket while the SSL keeps its handshake state, so the next
    // SSL_connect goes on by reading the server's reply.
    SSL_set_fd(ssl_, fd_);
    ERR_clear_error();
    return SSL_connect(ssl_) == 1;
}

bool AdmissionLink::send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
        // The kernel may take only part of the bytes, so the loop sends the rest. MSG_NOSIGNAL
        // turns a write to a closed connection into an error instead of a SIGPIPE.
        const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

bool AdmissionLink::send(std::string_view bytes) {
    if (fd_ < 0) return false;
    if (ssl_ == nullptr) return send_raw(bytes);
    ERR_clear_error();
    return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
}

bool AdmissionLink::receive(std::string& into, std::size_t most) {
    if (fd_ < 0) return false;
    char buffer[16384];
    // One call makes one read, so asking for more than 16384 bytes still yields at most that many.
    // Callers that need more call again.
    const std::size_t size = std::min(most, sizeof buffer);
    ssize_t got = 0;
    if (ssl_ == nullptr) {
        got = ::recv(fd_, buffer, size, 0);
    } else {
        ERR_clear_error();
        got = SSL_read(ssl_, buffer, static_cast<int>(size));
    }
    if (got <= 0) return false;
    into.append(buffer, static_cast<std::size_t>(got));
    return true;
}

bool AdmissionLink::read_until(std::string_view text) {
    // Only what came since the last look is looked through again.
    std::size_t from = 0;
    while (pending_.find(text, from) == std::string::npos) {
        // Steps back by one byte less than `text`, since a match may straddle two reads. With 10
        // bytes held and "\r\n\r\n" sought, the next search starts at 7 and finds a terminator
        // whose last byte comes later.
        from = pending_.size() - std::min(pending_.size(), text.empty() ? 0 : text.size() - 1);
        if (!receive(pending_)) return false;
    }
    return true;
}

unsigned AdmissionLink::next_status() {
    if (!read_until("\r\n\r\n")) return 0;
    unsigned status = 0;
    const std::string_view line(pending_);
    // "HTTP/1.1 " takes 9 characters, so the three digits stand at 9 to 11 and the line needs at
    // least 12. Nothing is removed from pending_, so read_answer sees the same head again.
    if (line.size() >= 12) std::from_chars(line.data() + 9, line.data() + 12, status);
    return status;
}

AdmissionLink::Answer AdmissionLink::read_answer() {
    if (!read_until("\r\n\r\n")) return {};
    const std::size_t head_end = pending_.find("\r\n\r\n") + 4;
    // Lowering the case lets the header searches match any spelling and moves no offsets. The body
    // is cut from pending_, which keeps its case.
    const std::string head = lower_text(std::string_view(pending_).substr(0, head_end));
    Answer answer;
    const std::string_view status_text = std::string_view(head).substr(std::min<std::size_t>(9, head.size()), 3);
    std::from_chars(status_text.data(), status_text.data() + status_text.size(), answer.status);
    std::size_t length = 0;
    // Holds until a length, chunked coding or a bodiless status says where the body ends.
    bool to_the_end = true;
    if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
        // 17 is the length of "\r\ncontent-length:". Skipping spaces cannot run off the head, as
        // the head ends in "\r\n\r\n".
        std::size_t start = at + 17;
        while (head[start] == ' ') ++start;
        std::from_chars(head.data() + start, head.data() + head.size(), length);
        to_the_end = false;
    } else if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
        if (!read_until("\r\n0\r\n\r\n")) return {};
        // The marker is 7 bytes long and counts as body. With the head ending at 100 and
        // "5\r\nhello\r\n0\r\n\r\n" after it, the marker is at 108 and the length is 108 + 7 - 100
        // = 15. For an empty body it starts at 98, in the head's own last line break, and the
        // length is 5.
        length = pending_.find("\r\n0\r\n\r\n") + 7 - head_end;
        to_the_end = false;
    } else if (answer.status == 204 || answer.status == 304) {
        to_the_end = false;
    }
    if (to_the_end) {
        while (receive(pending_)) {
        }
        length = pending_.size() - head_end;
    }
    while (pending_.size() < head_end + length) {
        if (!receive(pending_)) return {};
    }
    answer.retry_after = head.find("\r\nretry-after:") != std::string::npos;
    answer.body = pending_.substr(head_end, length);
    // Removes just this answer; bytes of a following one that came in the same read stay for the
    // next call.
    pending_.erase(0, head_end + length);
    return answer;
}

bool AdmissionLink::ended_by_server() {
    if (fd_ < 0) return true;
    char byte = 0;
    // What the server still sends is read and dropped, not kept in pending_, so no answer can be
    // read from the link afterwards.
    for (;;) {
        const ssize_t got = ::recv(fd_, &byte, 1, 0);
        if (got == 0 || (got < 0 && errno == ECONNRESET)) return true;
        // The hang guard ran out: it stays.
        if (got < 0) return false;
    }
}

bool AdmissionLink::ended_within(std::chrono::milliseconds wait) {
    if (fd_ < 0) return true;
    pollfd watched{.fd = fd_, .events = POLLIN, .revents = 0};
    if (::poll(&watched, 1, static_cast<int>(wait.count())) <= 0) return false;
    char byte = 0;
    // Peeking leaves the byte where it is. A waiting byte means that the server sent something,
    // which does not count as an end; end of stream or a reset does.
    const ssize_t got = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno == ECONNRESET);
}

std::shared_ptr<SSL_CTX> admission_tls_client() {
    // OpenSSL writes to a connection the server closed with plain send(),
    // whose SIGPIPE would end the test run.
    static const bool ignoring = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)ignoring;
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    return {context, SSL_CTX_free};
}

std::string admission_request(std::string_view target, std::string_view extra, bool close) {
    // Each line in `extra` brings its own "\r\n". The one after it here is the blank line that
    // ends the head.
    return fmt::format("GET {} HTTP/1.1\r\nHost: worker\r\n{}{}\r\n", target, extra,
                       close ? "Connection: close\r\n" : "");
}

std::string attacker_address(std::size_t n) { return fmt::format("127.0.{}.{}", 1 + n / 250, 1 + n % 250); }

SlowAttack::SlowAttack(Setup setup) : setup_(std::move(setup)) {
    for (std::size_t i = 0; i < setup_.sources.size(); ++i) {
        auto link = std::make_unique<AdmissionLink>(setup_.sources[i], setup_.port, setup_.tls);
        bool ready = link->connected();
        // The explicit length of 5 keeps the record head's final zero byte, at which a view of the
        // bare literal would stop.
        if (setup_.shape == Shape::unfinished_handshake) {
            // The head of a TLS record and nothing of its ClientHello.
            if (ready && setup_.tls != nullptr) ready = link->send_raw(std::string_view("\x16\x03\x01\x02\x00", 5));
            if (ready && setup_.tls == nullptr) ready = link->send_raw(std::string_view("G"));
        } else {
            ready = ready && link->handshake();
            if (setup_.shape == Shape::trickled_head) {
                // The head has no blank line yet, so each "a" the thread adds only lengthens the
                // X-Slow value and the request never completes.
                ready = ready && link->send("GET / HTTP/1.1\r\nX-Slow: ");
            } else {
                ready = ready && link->send(setup_.request) && link->read_answer().status == setup_.answer_status;
                if (setup_.shape == Shape::answered_then_trickling) ready = ready && link->send("GET / HTTP/1.1\r\nX-Slow: ");
            }
        }
        if (ready) ++ready_;
        links_.push_back(std::move(link));
    }
    // These shapes send nothing more, so no thread starts; pulse_ is then not joinable, which the
    // destructor allows for.
    if (setup_.shape == Shape::unfinished_handshake || setup_.shape == Shape::answered_then_idle) return;
    // Started last, because the thread walks links_ without a lock and the vector must not grow
    // from here on.
    pulse_ = std::thread([this] {
        while (!stop_.load()) {
            for (auto& link : links_) {
                if (!link->connected()) continue;
                // Failing sends are connections the server closed.
                if (setup_.shape == Shape::answered_then_repeated) {
                    (void)link->send(setup_.request);
                } else {
                    (void)link->send("a");
                }
            }
            std::this_thread::sleep_for(setup_.pulse);
        }
    });
}

SlowAttack::~SlowAttack() {
    stop_ = true;
    // The thread uses links_ and setup_, so it must be over before the members go. The wait lasts
    // up to a round of sends and one pulse.
    if (pulse_.joinable()) pulse_.join();
}

ChurnAttack::ChurnAttack(std::uint16_t port, std::vector<std::string> sources, std::size_t threads, std::size_t kept,
                         std::chrono::milliseconds duration, std::size_t per_second, FirstByte first_byte) {
    const auto end = std::chrono::steady_clock::now() + duration;
    for (std::size_t t = 0; t < threads; ++t) {
        threads_.emplace_back([this, port, sources, t, threads, kept, end, per_second, first_byte] {
            std::deque<int> open;
            // Starting at t and stepping by the thread count shares out the sources without a
            // common counter. Of 3 threads on 5 sources, the first takes 0, 3, 1, 4, 2 and the
            // second 1, 4, 2, 0, 3.
            std::size_t next = t;
            const auto started = std::chrono::steady_clock::now();
            std::uint64_t mine = 0;
            while (!stopping_.load() && std::chrono::steady_clock::now() < end) {
                if (per_second > 0) {
                    // This thread's share of the rate.
                    const auto due = started + std::chrono::microseconds(mine * 1'000'000 * threads / per_second);
                    // At 200 a second over 4 threads, each thread's attempts are due 20 ms apart,
                    // its fourth at 60 ms. A time already past does not wait, so a late thread
                    // catches up.
                    std::this_thread::sleep_until(due);
                }
                const int fd = connect_socket(sources[next % sources.size()], port);
                next += threads;
                // Counted before the check, so a failed attempt uses up its turn in the rate but
                // is not added to opened_.
                ++mine;
                if (fd < 0) continue;
                const auto byte = static_cast<char>(first_byte);
                if (first_byte != FirstByte::none) (void)::send(fd, &byte, 1, MSG_NOSIGNAL);
                opened_.fetch_add(1);
                open.push_back(fd);
                // With `kept` at 2 the third connection closes the first. With 0 each is closed as
                // soon as it is opened.
                if (open.size() > kept) {
                    ::close(open.front());
                    open.pop_front();
                }
            }
            for (const int fd : open) ::close(fd);
        });
    }
}

// Waits out the whole duration unless stop was called before.
ChurnAttack::~ChurnAttack() { finish(); }

std::uint64_t ChurnAttack::stop() {
    stopping_.store(true);
    return finish();
}

std::uint64_t ChurnAttack::finish() {
    for (auto& thread : threads_) {
        // Lets finish run again, as it does when a test calls it and the destructor follows.
        if (thread.joinable()) thread.join();
    }
    return opened_.load();
}

ChurnProcess::ChurnProcess(std::uint16_t port, std::chrono::seconds duration, std::size_t threads, std::size_t kept,
                           std::size_t addresses, FirstByte first_byte)
    : ChurnProcess("AdmissionChurnFigures.DISABLED_ChurnOfOneProcess",
                   {fmt::format("TMBR_CHURN_PORT={}", port), fmt::format("TMBR_CHURN_SECONDS={}", duration.count()),
                    fmt::format("TMBR_CHURN_THREADS={}", threads), fmt::format("TMBR_CHURN_KEPT={}", kept),
                    fmt::format("TMBR_CHURN_ADDRESSES={}", addresses),
                    fmt::format("TMBR_CHURN_FIRST_BYTE={}", static_cast<unsigned>(first_byte))}) {}

ChurnProcess::ChurnProcess(const std::string& test, const std::vector<std::string>& settings) {
    // pid_ stays -1 here, so finish returns 0 without reading or waiting.
    if (::pipe(output_) != 0) return;
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
    environment.insert(environment.end(), settings.begin(), settings.end());
    // The test's name begins with DISABLED_, so gtest would skip it without this flag, even when
    // the filter names it.
    std::vector<std::string> arguments = {"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                          "--gtest_filter=" + test};
    // The arrays point into the strings of `arguments` and `environment`, which must not change
    // until the spawn has returned.
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output_[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, output_[0]);
    if (::posix_spawn(&pid_, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    // Threads inherit the affinity of the thread that starts them, so setting it on the child's
    // first thread covers those it starts afterwards.
    if (const cpu_set_t processors = churn_processors(); pid_ > 0 && CPU_COUNT(&processors) > 0) {
        (void)::sched_setaffinity(pid_, sizeof processors, &processors);
    }
    // The parent's copy of the pipe's write end has to be closed as well, or the reads in finish
    // would never see the end of the output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(output_[1]);
}

ChurnProcess::~ChurnProcess() { (void)finish(); }

double ChurnProcess::finish() {
    if (pid_ <= 0) return 0;
    std::string text;
    char buffer[4096];
    // Reads to the end before waiting: a child blocked on a full pipe would never exit, and
    // waitpid would never return.
    for (ssize_t got; (got = ::read(output_[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(output_[0]);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Makes a second call, such as the destructor's, return 0 at once instead of waiting for a
    // child already reaped.
    pid_ = -1;
    const auto at = text.find("churned ");
    // "churned " is 8 characters long, and std::stod stops at the first character that is not part
    // of the number. Output without the word, as from a child that failed early, counts as 0.
    return at == std::string::npos ? 0 : std::stod(text.substr(at + 8));
}

}  // namespace tamber_worker::gateway_test
