/*
 * Decides from a new connection's first bytes whether it brings a ticket sealed with a standing
 * key. install ties the object to an SSL_CTX through an ex_data slot, so that OpenSSL's ticket
 * callback finds its way to ticket_key, which picks the key to seal or open with. issue_standing
 * marks the connection before it asks for a ticket, and the mark turns ticket_key to the standing
 * key. On the way in, proof_of peeks at the socket, offered_ticket walks to the ticket, and
 * proves_standing checks name and HMAC without decrypting. Both sides get their keys from current,
 * which renews them under the mutex.
 */
#include "gateway/standing_tickets.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include <sys/socket.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

namespace tamber_worker::gateway {

namespace {

constexpr std::size_t kRecordHead = 5;
constexpr std::size_t kHandshakeHead = 4;
constexpr unsigned kPreSharedKey = 41;
constexpr unsigned kSessionTicket = 35;
// A sealed ticket: its key's name, its IV, one cipher block at least, its HMAC.
constexpr std::size_t kNameSize = 16;
constexpr std::size_t kIvSize = 16;
constexpr std::size_t kMacSize = 32;
// 16 + 16 + 16 + 32 = 80 bytes. proves_standing refuses anything shorter before it reads the name
// or subtracts the MAC's size, so neither can run outside the ticket.
constexpr std::size_t kLeastTicket = kNameSize + kIvSize + 16 + kMacSize;

// The ex_data slots: a context's StandingTickets, and a connection's mark
// that a ticket of standing was asked for.
int context_slot() {
    // Registered once for the process, on first use; a negative index means OpenSSL refused, which
    // install checks.
    static const int slot = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return slot;
}

int standing_slot() {
    static const int slot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return slot;
}

// Reads lengths and skips bytes of a span, failing (for good) past its end.
class Walk {
public:
    explicit Walk(std::span<const unsigned char> bytes) : bytes_(bytes) {}
    [[nodiscard]] bool ok() const { return ok_; }
    [[nodiscard]] std::size_t left() const { return ok_ ? bytes_.size() : 0; }
    // Big-endian, as TLS writes its lengths: the bytes 01 02 give 258. A failure also returns 0,
    // so a caller must ask ok() before it trusts a 0.
    std::size_t number(std::size_t size) {
        std::size_t value = 0;
        if (!ok_ || bytes_.size() < size) {
            ok_ = false;
            return 0;
        }
        for (std::size_t i = 0; i < size; ++i) value = (value << 8) | bytes_[i];
        bytes_ = bytes_.subspan(size);
        return value;
    }
    std::span<const unsigned char> take(std::size_t size) {
        if (!ok_ || bytes_.size() < size) {
            ok_ = false;
            return {};
        }
        const auto taken = bytes_.first(size);
        bytes_ = bytes_.subspan(size);
        return taken;
    }
    // A piece prefixed by its length of `size` bytes.
    std::span<const unsigned char> piece(std::size_t size) { return take(number(size)); }

private:
    std::span<const unsigned char> bytes_;
    bool ok_ = true;
};

int ticket_key_callback(SSL* ssl, unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac,
                        int encrypting) {
    auto* tickets = static_cast<StandingTickets*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), context_slot()));
    if (tickets == nullptr) return -1;
    return tickets->ticket_key(ssl, name, iv, cipher, mac, encrypting);
}

// The HMAC-SHA256 of `data` with `key` into `out` (32 bytes).
bool seal_of(const std::array<unsigned char, 32>& key, std::span<const unsigned char> data,
             std::array<unsigned char, kMacSize>& out) {
    std::size_t size = 0;
    const bool sealed = EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(), data.data(),
                                  data.size(), out.data(), out.size(), &size) != nullptr &&
                        size == out.size();
    // OpenSSL's error queue belongs to the thread: an entry left here could make a later SSL call
    // on another connection look failed.
    if (!sealed) ERR_clear_error();
    return sealed;
}

}  // namespace

std::optional<std::span<const unsigned char>> offered_ticket(std::span<const unsigned char> bytes) {
    Walk record(bytes);
    // A handshake record of TLS 1.x, holding the whole ClientHello.
    if (record.number(1) != 22 || record.number(1) != 3) return std::nullopt;
    record.number(1);
    Walk message(record.piece(2));
    if (!record.ok() || message.number(1) != 1) return std::nullopt;
    // A ClientHello split over several records states a length greater than what this record has
    // left, so the walk fails here and no ticket is reported.
    Walk hello(message.piece(3));
    if (!message.ok()) return std::nullopt;
    // Failure sticks in the walk, so these skips need no checks of their own; the one after the
    // extensions' length covers them all.
    hello.take(2 + 32);  // version, random
    hello.piece(1);      // session id
    hello.piece(2);      // cipher suites
    hello.piece(1);      // compression methods
    Walk extensions(hello.piece(2));
    if (!hello.ok()) return std::nullopt;
    std::optional<std::span<const unsigned char>> ticket;
    while (extensions.ok() && extensions.left() > 0) {
        const std::size_t type = extensions.number(2);
        const auto body = extensions.piece(2);
        if (!extensions.ok()) return std::nullopt;
        if (type == kPreSharedKey) {
            Walk identities(body);
            Walk first(identities.piece(2));
            const auto identity = first.piece(2);
            // Returned at once, so it wins over a session_ticket extension met earlier. Only the
            // first identity is looked at.
            if (first.ok() && !identity.empty()) return identity;
            return std::nullopt;
        }
        // An empty extension only says that the client supports tickets. A filled one is
        // remembered while the walk goes on, as a pre_shared_key may still follow.
        if (type == kSessionTicket && !body.empty()) ticket = body;
    }
    return ticket;
}

StandingTickets::StandingTickets(std::shared_ptr<CredentialCell<std::string>> data_token,
                                 std::function<std::chrono::steady_clock::time_point()> clock)
    : data_token_(std::move(data_token)), clock_(std::move(clock)) {
    keys_.plain = fresh_key();
    keys_.standing = fresh_key();
    const auto now = clock_ ? clock_() : std::chrono::steady_clock::now();
    // Whole hours since the clock's epoch: 7199 seconds give period 1, 7200 give period 2.
    keys_.period = now.time_since_epoch() / kPeriod;
    keys_.data_token = *data_token_->load();
}

StandingTickets::Key StandingTickets::fresh_key() {
    Key key;
    if (RAND_bytes(key.name.data(), static_cast<int>(key.name.size())) != 1 ||
        RAND_bytes(key.cipher.data(), static_cast<int>(key.cipher.size())) != 1 ||
        RAND_bytes(key.mac.data(), static_cast<int>(key.mac.size())) != 1) {
        ERR_clear_error();
        // Throwing keeps a key that is partly or wholly zeros from ever sealing a ticket.
        throw std::bad_alloc();
    }
    return key;
}

StandingTickets::Keys StandingTickets::current() {
    const auto now = clock_ ? clock_() : std::chrono::steady_clock::now();
    const std::int64_t period = now.time_since_epoch() / kPeriod;
    const auto token = data_token_->load();
    const std::lock_guard lock(mutex_);
    // Compared by content, so storing the same token again leaves the standing keys as they are.
    if (*token != keys_.data_token) {
        // What showed the old token proves nothing any more.
        keys_.data_token = *token;
        keys_.standing = fresh_key();
        keys_.last_standing.reset();
        keys_.period = period;
    } else if (period != keys_.period) {
        // Renewal happens on the first call after the hour turns, not on a timer. Going from
        // period 5 to 6 keeps the old key for one more hour; from 5 to 8 nobody called in between,
        // and the old key is already too old to prove anything.
        keys_.last_standing = period == keys_.period + 1 ? std::optional(keys_.standing) : std::nullopt;
        keys_.standing = fresh_key();
        keys_.period = period;
    }
    // A copy, so callers work without the lock and another thread's renewal cannot change a key
    // under them.
    return keys_;
}

bool StandingTickets::install(ssl_ctx_st* context) {
    if (context_slot() < 0 || standing_slot() < 0 || SSL_CTX_set_ex_data(context, context_slot(), this) != 1 ||
        SSL_CTX_set_tlsext_ticket_key_evp_cb(context, ticket_key_callback) != 1) {
        ERR_clear_error();
        return false;
    }
    return true;
}

void StandingTickets::issue_standing(ssl_st* ssl) {
    // The mark doubles as the once-per-connection guard: a second call finds it and returns.
    if (ssl == nullptr || SSL_version(ssl) != TLS1_3_VERSION || SSL_get_ex_data(ssl, standing_slot()) != nullptr) return;
    // Marked before the ticket is made: the key callback reads the mark.
    static char marked = 0;
    SSL_set_ex_data(ssl, standing_slot(), &marked);
    // A refusal costs only the ticket; the connection goes on without it.
    if (SSL_new_session_ticket(ssl) != 1) ERR_clear_error();
}

int StandingTickets::ticket_key(ssl_st* ssl, unsigned char* name, unsigned char* iv, void* cipher, void* mac,
                                int encrypting) {
    const Keys keys = current();
    const Key* key = nullptr;
    if (encrypting == 1) {
        key = SSL_get_ex_data(ssl, standing_slot()) != nullptr ? &keys.standing : &keys.plain;
        // CBC needs an IV that cannot be predicted, so each ticket gets a random one.
        if (RAND_bytes(iv, static_cast<int>(kIvSize)) != 1) {
            ERR_clear_error();
            return -1;
        }
        // The name travels in the clear at the ticket's head, which is how the key is found again
        // when the ticket comes back.
        std::memcpy(name, key->name.data(), kNameSize);
    } else {
        for (const Key* known : {&keys.plain, &keys.standing, keys.last_standing ? &*keys.last_standing : nullptr}) {
            if (known != nullptr && std::memcmp(name, known->name.data(), kNameSize) == 0) key = known;
        }
        // Unknown (or of a key gone): a full handshake.
        if (key == nullptr) return 0;
    }
    auto* cipher_context = static_cast<EVP_CIPHER_CTX*>(cipher);
    const int started = encrypting == 1
                            ? EVP_EncryptInit_ex(cipher_context, EVP_aes_256_cbc(), nullptr, key->cipher.data(), iv)
                            : EVP_DecryptInit_ex(cipher_context, EVP_aes_256_cbc(), nullptr, key->cipher.data(), iv);
    char digest[] = "SHA256";
    // Must stay the same MAC key and digest that seal_of uses, or proves_standing would reject
    // every ticket sealed here.
    const OSSL_PARAM parameters[] = {
        OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, const_cast<unsigned char*>(key->mac.data()),
                                          key->mac.size()),
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
    if (started != 1 || EVP_MAC_CTX_set_params(static_cast<EVP_MAC_CTX*>(mac), parameters) != 1) {
        ERR_clear_error();
        return -1;
    }
    return 1;
}

bool StandingTickets::proves_standing(std::span<const unsigned char> first_bytes) {
    const auto ticket = offered_ticket(first_bytes);
    if (!ticket || ticket->size() < kLeastTicket) return false;
    const Keys keys = current();
    const Key* key = nullptr;
    // The plain key is left out on purpose: a ticket under it is genuine and can resume a session,
    // but says nothing about the data token.
    for (const Key* standing : {&keys.standing, keys.last_standing ? &*keys.last_standing : nullptr}) {
        if (standing != nullptr && std::memcmp(ticket->data(), standing->name.data(), kNameSize) == 0) key = standing;
    }
    if (key == nullptr) return false;
    // The seal covers name, IV and ciphertext: of an 80-byte ticket the first 48 bytes are hashed
    // and the last 32 compared, in constant time.
    const auto sealed = ticket->first(ticket->size() - kMacSize);
    std::array<unsigned char, kMacSize> seal{};
    return seal_of(key->mac, sealed, seal) &&
           CRYPTO_memcmp(seal.data(), ticket->data() + sealed.size(), kMacSize) == 0;
}

ProofBeforeRequest StandingTickets::proof_of(int socket) {
    std::array<unsigned char, kLookedAt> first{};
    // Peeking leaves the bytes in the socket for the TLS handshake to read. A ClientHello longer
    // than the buffer is cut short, so its record does not fit and it proves nothing.
    const ssize_t got = ::recv(socket, first.data(), first.size(), MSG_PEEK | MSG_DONTWAIT);
    // Nothing arrived yet, a closed peer and an error all count as no proof, and the connection is
    // left to go on as usual.
    if (got <= 0) return ProofBeforeRequest::none;
    return proves_standing(std::span(first.data(), static_cast<std::size_t>(got))) ? ProofBeforeRequest::data_token
                                                                                   : ProofBeforeRequest::none;
}

}  // namespace tamber_worker::gateway
