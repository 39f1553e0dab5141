// The data gateway's TLS session tickets, and the standing some of them
// prove. Every ticket the gateway issues is sealed with a key of its own
// (AES-256-CBC and HMAC-SHA256, as OpenSSL seals its own): the tickets every
// TLS 1.3 handshake brings with a key of their own, and one more ticket,
// sent with the answer to the first request of a connection that showed the
// data token, with a key of standing. A client that resumes its session
// with that ticket (a controller whose TLS client keeps the last ticket it
// got) shows it in the ClientHello, before any request: the accept loop
// finds it in what the kernel hands over (the first record, nothing but the
// lengths walked to the ticket), checks its key's name and its seal (one
// HMAC), and the connection comes in as one that showed the data token. A
// ticket is only the gateway's word that some earlier connection showed the
// token: one seen on the wire and sent again without the session's secret
// fails the handshake at its first message.
//
// The keys of standing change every hour (the last hour's still prove) and
// whenever the data token changes; the others live as long as the gateway.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "gateway/admission_pool.hpp"
#include "gateway/credential_cell.hpp"

struct ssl_st;
struct ssl_ctx_st;

namespace tamber_worker::gateway {

class StandingTickets {
public:
    // How long a key of standing seals new tickets; it proves for one more.
    static constexpr auto kPeriod = std::chrono::hours(1);
    // The most of a ClientHello the accept loop looks at.
    static constexpr std::size_t kLookedAt = 4096;

    explicit StandingTickets(std::shared_ptr<CredentialCell<std::string>> data_token,
                             std::function<std::chrono::steady_clock::time_point()> clock = {});
    StandingTickets(const StandingTickets&) = delete;
    StandingTickets& operator=(const StandingTickets&) = delete;

    // Seals `context`'s tickets with these keys; false when OpenSSL refused
    // (its tickets are then its own, and none proves anything). `context`
    // must not outlive this.
    [[nodiscard]] bool install(ssl_ctx_st* context);
    // A request of the connection showed the data token: its next answer
    // carries a ticket of standing (once a connection; TLS 1.3 only).
    void issue_standing(ssl_st* ssl);
    // Whether `first_bytes`, the start of what a new connection sent, are
    // a ClientHello whose first record holds it whole and offers a ticket
    // of standing that is still good.
    [[nodiscard]] bool proves_standing(std::span<const unsigned char> first_bytes);
    // The same of what the kernel holds of `socket` (peeked, not taken).
    [[nodiscard]] ProofBeforeRequest proof_of(int socket);

    // For OpenSSL's ticket key callback.
    int ticket_key(ssl_st* ssl, unsigned char* name, unsigned char* iv, void* cipher, void* mac, int encrypting);

private:
    struct Key {
        std::array<unsigned char, 16> name{};
        std::array<unsigned char, 32> cipher{};
        std::array<unsigned char, 32> mac{};
    };
    struct Keys {
        Key plain;
        Key standing;
        std::optional<Key> last_standing;
        std::int64_t period = 0;
        std::string data_token;
    };
    // The keys now, the keys of standing renewed when their hour or the
    // data token changed.
    [[nodiscard]] Keys current();
    [[nodiscard]] static Key fresh_key();

    std::shared_ptr<CredentialCell<std::string>> data_token_;
    std::function<std::chrono::steady_clock::time_point()> clock_;
    std::mutex mutex_;
    Keys keys_;
};

// The first ticket a ClientHello offers (its first pre_shared_key identity,
// else its session_ticket extension), when the first record of `bytes`
// holds the whole ClientHello; none otherwise. Only lengths are walked.
[[nodiscard]] std::optional<std::span<const unsigned char>> offered_ticket(std::span<const unsigned char> bytes);

}  // namespace tamber_worker::gateway
