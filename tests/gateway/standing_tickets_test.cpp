// The gateway's tickets of standing as the accept loop judges them: real
// TLS 1.3 sessions (OpenSSL on both sides, in memory), their ClientHellos
// offered to the check whole, cut short and corrupted.
#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "gateway/credential_cell.hpp"
#include "gateway/standing_tickets.hpp"
#include "support/test_pki.hpp"

namespace tamber_worker::gateway_test {
namespace {

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

template <class T, void (*Free)(T*)>
struct Freed {
    void operator()(T* value) const { Free(value); }
};
using Context = std::unique_ptr<SSL_CTX, Freed<SSL_CTX, SSL_CTX_free>>;
using Connection = std::unique_ptr<SSL, Freed<SSL, SSL_free>>;
using Session = std::unique_ptr<SSL_SESSION, Freed<SSL_SESSION, SSL_SESSION_free>>;

// What `from` wrote so far, moved into `to`'s input; returns it.
Bytes carry(SSL* from, SSL* to) {
    Bytes moved;
    BIO* out = SSL_get_wbio(from);
    char buffer[4096];
    for (int got = 0; (got = BIO_read(out, buffer, sizeof buffer)) > 0;) {
        moved.insert(moved.end(), buffer, buffer + got);
    }
    if (!moved.empty()) BIO_write(SSL_get_rbio(to), moved.data(), static_cast<int>(moved.size()));
    return moved;
}

// Resumes a copy of `session`: the connection's own is marked not resumable
// when the connection goes without a TLS shutdown, as these do.
void resume(SSL* connection, SSL_SESSION* session) {
    SSL_SESSION* copy = SSL_SESSION_dup(session);
    SSL_set_session(connection, copy);
    SSL_SESSION_free(copy);
}

Connection in_memory(SSL_CTX* context, bool server) {
    Connection connection(SSL_new(context));
    SSL_set_bio(connection.get(), BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    server ? SSL_set_accept_state(connection.get()) : SSL_set_connect_state(connection.get());
    return connection;
}

// A gateway's TLS side with tickets of its own, and a client of it.
struct TicketsUnderTest {
    std::shared_ptr<gateway::CredentialCell<std::string>> token =
        std::make_shared<gateway::CredentialCell<std::string>>("token-1");
    std::shared_ptr<Clock::time_point> now = std::make_shared<Clock::time_point>(std::chrono::hours(100));
    gateway::StandingTickets tickets{token, [now = now] { return *now; }};
    Context server{SSL_CTX_new(TLS_server_method())};
    Context client{SSL_CTX_new(TLS_client_method())};

    TicketsUnderTest() {
        const auto ca = testing::TestCa::create("tickets ca");
        const auto leaf = ca.issue_server();
        BIO* cert = BIO_new_mem_buf(leaf.cert_pem.data(), static_cast<int>(leaf.cert_pem.size()));
        BIO* key = BIO_new_mem_buf(leaf.key_pem.data(), static_cast<int>(leaf.key_pem.size()));
        X509* x509 = PEM_read_bio_X509(cert, nullptr, nullptr, nullptr);
        EVP_PKEY* pkey = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
        SSL_CTX_use_certificate(server.get(), x509);
        SSL_CTX_use_PrivateKey(server.get(), pkey);
        X509_free(x509);
        EVP_PKEY_free(pkey);
        BIO_free(cert);
        BIO_free(key);
        SSL_CTX_set_verify(client.get(), SSL_VERIFY_NONE, nullptr);
        EXPECT_TRUE(tickets.install(server.get()));
    }

    // A session: a handshake (resuming `resumed` when given), one request
    // and its answer; with `standing`, the request showed the data token.
    // The session of the last ticket the client got; `hello` the ClientHello.
    Session session(bool standing, SSL_SESSION* resumed = nullptr, Bytes* hello = nullptr) {
        Connection server_side = in_memory(server.get(), true);
        Connection client_side = in_memory(client.get(), false);
        if (resumed != nullptr) resume(client_side.get(), resumed);
        bool first = true;
        for (int round = 0; round < 10 && !(SSL_is_init_finished(server_side.get()) && SSL_is_init_finished(client_side.get()));
             ++round) {
            SSL_do_handshake(client_side.get());
            const Bytes sent = carry(client_side.get(), server_side.get());
            if (first && hello != nullptr) *hello = sent;
            first = false;
            SSL_do_handshake(server_side.get());
            carry(server_side.get(), client_side.get());
        }
        EXPECT_TRUE(SSL_is_init_finished(client_side.get()));
        char byte = 'x';
        EXPECT_EQ(SSL_write(client_side.get(), &byte, 1), 1);
        carry(client_side.get(), server_side.get());
        EXPECT_EQ(SSL_read(server_side.get(), &byte, 1), 1);
        if (standing) tickets.issue_standing(server_side.get());
        EXPECT_EQ(SSL_write(server_side.get(), &byte, 1), 1);
        carry(server_side.get(), client_side.get());
        EXPECT_EQ(SSL_read(client_side.get(), &byte, 1), 1);
        return Session(SSL_SESSION_dup(SSL_get0_session(client_side.get())));
    }

    // The ClientHello of a new connection resuming `session`.
    Bytes hello_resuming(SSL_SESSION* session) {
        Connection client_side = in_memory(client.get(), false);
        resume(client_side.get(), session);
        SSL_do_handshake(client_side.get());
        Connection sink = in_memory(server.get(), true);
        return carry(client_side.get(), sink.get());
    }
};

TEST(StandingTickets, OnlyATicketOfStandingStillGoodProvesIt) {
    TicketsUnderTest under;
    const Session plain = under.session(false);
    const Session standing = under.session(true);
    Bytes hello;
    // A session of standing resumes (the gateway reads its own tickets) and
    // its ClientHello offers the ticket whole.
    const Session resumed = under.session(false, standing.get(), &hello);
    ASSERT_FALSE(hello.empty());
    EXPECT_TRUE(gateway::offered_ticket(hello).has_value());
    EXPECT_TRUE(under.tickets.proves_standing(hello));
    EXPECT_FALSE(under.tickets.proves_standing(under.hello_resuming(plain.get())));
    // A connection without a ticket, and bytes that are no ClientHello.
    const Session fresh = under.session(false, nullptr, &hello);
    EXPECT_FALSE(gateway::offered_ticket(hello).has_value());
    EXPECT_FALSE(under.tickets.proves_standing(hello));
    const std::string request = "GET / HTTP/1.1\r\n\r\n";
    EXPECT_FALSE(under.tickets.proves_standing(
        std::span(reinterpret_cast<const unsigned char*>(request.data()), request.size())));

    // It proves through the next hour, not the one after.
    const Bytes offered = under.hello_resuming(standing.get());
    *under.now += gateway::StandingTickets::kPeriod;
    EXPECT_TRUE(under.tickets.proves_standing(offered));
    *under.now += gateway::StandingTickets::kPeriod;
    EXPECT_FALSE(under.tickets.proves_standing(offered));
    // A new data token: what showed the old one proves nothing.
    const Session renewed = under.session(true);
    const Bytes renewed_hello = under.hello_resuming(renewed.get());
    EXPECT_TRUE(under.tickets.proves_standing(renewed_hello));
    under.token->store("token-2");
    EXPECT_FALSE(under.tickets.proves_standing(renewed_hello));
}

TEST(StandingTickets, ClientHellosCutShortOrCorruptedProveNothing) {
    TicketsUnderTest under;
    const Session standing = under.session(true);
    const Bytes hello = under.hello_resuming(standing.get());
    ASSERT_TRUE(under.tickets.proves_standing(hello));
    // Every prefix short of the whole record proves nothing (and reads
    // nothing past its end: the sanitizers would say).
    for (std::size_t size = 0; size < hello.size(); ++size) {
        EXPECT_FALSE(under.tickets.proves_standing(std::span(hello.data(), size))) << size;
    }
    // Any byte of the ticket changed: its seal fails. Any byte elsewhere:
    // the walk goes wherever the lengths say, never past the bytes.
    const auto ticket = gateway::offered_ticket(hello);
    ASSERT_TRUE(ticket);
    const auto ticket_at = static_cast<std::size_t>(ticket->data() - hello.data());
    for (std::size_t at = 0; at < hello.size(); ++at) {
        for (const unsigned char flip : {0x01, 0x80, 0xff}) {
            Bytes changed = hello;
            changed[at] ^= flip;
            const bool proves = under.tickets.proves_standing(changed);
            if (at >= ticket_at && at < ticket_at + ticket->size()) EXPECT_FALSE(proves) << at;
        }
    }
}

}  // namespace
}  // namespace tamber_worker::gateway_test
