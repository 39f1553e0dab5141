// Raw clients of the two listeners for admission tests: connections from a
// chosen loopback address, plain or TLS (OpenSSL on the socket itself, so
// that every read and write has a hang guard), sending what the test says
// byte for byte, and reading answers as they come.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/types.h>

#include <openssl/ssl.h>

namespace tamber_worker::gateway_test {

// A plain connected socket to 127.0.0.1:port from `source` (its reads and
// writes give up after 30 s, a hang guard only); -1 when it could not connect.
int connect_socket(std::string_view source, std::uint16_t port);

// One connection to 127.0.0.1:port from `source`; plain unless given a TLS
// client context. Reads and writes give up after 30 s (a hang guard only).
class AdmissionLink {
public:
    AdmissionLink(std::string_view source, std::uint16_t port, SSL_CTX* tls = nullptr);
    ~AdmissionLink();
    AdmissionLink(const AdmissionLink&) = delete;
    AdmissionLink& operator=(const AdmissionLink&) = delete;

    [[nodiscard]] bool connected() const { return fd_ >= 0; }
    // Before the handshake: resumes `session` (a TLS client that keeps its
    // sessions); after reading an answer: the session of the last ticket the
    // server sent, to resume later (none on a plain link or before a ticket).
    void resume(SSL_SESSION* session);
    [[nodiscard]] std::shared_ptr<SSL_SESSION> session() const;
    // The handshake resumed a session.
    [[nodiscard]] bool resumed() const;
    // The TLS handshake (true at once for a plain link).
    [[nodiscard]] bool handshake();
    // The same with the client's first flight sent in pieces: the first
    // `cuts[0]` bytes, `pause`, the next `cuts[1]`, ..., then the rest.
    [[nodiscard]] bool handshake_in_pieces(const std::vector<std::size_t>& cuts, std::chrono::milliseconds pause);
    // Bytes on the socket itself, below TLS.
    [[nodiscard]] bool send_raw(std::string_view bytes);
    [[nodiscard]] bool send(std::string_view bytes);
    // Appends what comes next, `most` bytes at most; false at the
    // connection's end or on an error.
    [[nodiscard]] bool receive(std::string& into, std::size_t most = 16384);
    // The next answer's status and body; status 0 when the connection ended
    // before a whole answer (chunked bodies are left as they came).
    struct Answer {
        unsigned status = 0;
        std::string body;
        // It carried a Retry-After header.
        bool retry_after = false;
    };
    [[nodiscard]] Answer read_answer();
    // The status of the next answer, read as far as its head and left to
    // read_answer; 0 when the connection ended before the head.
    [[nodiscard]] unsigned next_status();
    // Reads until `text` has come; false when the connection ended first.
    [[nodiscard]] bool read_until(std::string_view text);
    // Waits until the server ends the connection; false when it stays.
    [[nodiscard]] bool ended_by_server();
    // Whether the server ended the connection, or ends it within `wait`
    // (a link that sent nothing, and was sent nothing).
    [[nodiscard]] bool ended_within(std::chrono::milliseconds wait);

private:
    int fd_ = -1;
    SSL* ssl_ = nullptr;
    // Received and not read yet.
    std::string pending_;
};

// A TLS client context that takes any server certificate: these tests are
// about admission, not about trust.
[[nodiscard]] std::shared_ptr<SSL_CTX> admission_tls_client();

// A request text of `method` `target` with `extra` header lines.
[[nodiscard]] std::string admission_request(std::string_view target, std::string_view extra = "",
                                            bool close = false);

// The loopback address numbered `n` of the attackers' range 127.0.1.x/127.0.2.x.
[[nodiscard]] std::string attacker_address(std::size_t n);

// Many slow or churning clients at once, kept going by a thread of their
// own until the attack is destroyed.
class SlowAttack {
public:
    enum class Shape {
        // A TLS record head and nothing more; on a plain listener, the
        // first byte of a request head.
        unfinished_handshake,
        // A request head sent a byte at a time.
        trickled_head,
        // One request without a credential, answered; then nothing.
        answered_then_idle,
        // The same, then a second head a byte at a time.
        answered_then_trickling,
        // The same request again and again on the connection.
        answered_then_repeated,
    };
    struct Setup {
        std::uint16_t port = 0;
        SSL_CTX* tls = nullptr;
        Shape shape = Shape::unfinished_handshake;
        // What an unauthenticated request is, and what it gets.
        std::string request;
        unsigned answer_status = 0;
        std::vector<std::string> sources;
        // How often the repeating and trickling shapes send.
        std::chrono::milliseconds pulse{200};
    };
    explicit SlowAttack(Setup setup);
    ~SlowAttack();
    SlowAttack(const SlowAttack&) = delete;
    SlowAttack& operator=(const SlowAttack&) = delete;

    // Connections that got as far as their shape asks.
    [[nodiscard]] std::size_t ready() const { return ready_; }

private:
    Setup setup_;
    std::vector<std::unique_ptr<AdmissionLink>> links_;
    std::size_t ready_ = 0;
    std::atomic<bool> stop_{false};
    std::thread pulse_;
};

// What a churning connection sends before it falls silent: the first byte
// of a TLS record, or of a request head. (Silent connections stay in the
// kernel of a listener that defers accepting: none reaches the listener.)
// (A type of its own: no flag or number passes for one.)
enum class FirstByte : unsigned char { none = 0, tls_record = 0x16, request = 'G' };

// Connections opened from `sources` in turn by `threads` threads for
// `duration`, at most `per_second` a second in all (0: as fast as they
// can); each thread keeps its last `kept` open and closes the one before.
class ChurnAttack {
public:
    // `first_byte`: what each connection sends before it falls silent.
    ChurnAttack(std::uint16_t port, std::vector<std::string> sources, std::size_t threads, std::size_t kept,
                std::chrono::milliseconds duration, std::size_t per_second = 0, FirstByte first_byte = FirstByte::none);
    ~ChurnAttack();
    ChurnAttack(const ChurnAttack&) = delete;
    ChurnAttack& operator=(const ChurnAttack&) = delete;

    // Blocks until the churn is over; the connections it opened.
    std::uint64_t finish();
    // Ends the churn now, before its duration is up; the connections it opened.
    std::uint64_t stop();

private:
    std::atomic<std::uint64_t> opened_{0};
    std::atomic<bool> stopping_{false};
    std::vector<std::thread> threads_;
};

// Churn from another process (this test executable again, running only
// AdmissionChurnFigures.DISABLED_ChurnOfOneProcess): `threads` threads open
// connections to 127.0.0.1:port from the first `addresses` attacker
// addresses for `duration`, each keeping its last `kept` open (and sending
// `first_byte` on each).
class ChurnProcess {
public:
    ChurnProcess(std::uint16_t port, std::chrono::seconds duration, std::size_t threads, std::size_t kept,
                 std::size_t addresses, FirstByte first_byte = FirstByte::none);
    // The disabled test `test` of this executable, run alone with `settings`
    // ("NAME=value") added to the environment; it prints "churned <rate>".
    ChurnProcess(const std::string& test, const std::vector<std::string>& settings);
    ~ChurnProcess();
    ChurnProcess(const ChurnProcess&) = delete;
    ChurnProcess& operator=(const ChurnProcess&) = delete;

    // Waits for the churn's end; the connections it opened a second.
    double finish();

private:
    int output_[2] = {-1, -1};
    pid_t pid_ = -1;
};

}  // namespace tamber_worker::gateway_test
