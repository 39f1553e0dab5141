/*
 * Runs a small TLS server on a loopback port that completes handshakes, notes which server name
 * the client asked for, and closes the connection. The constructor loads a certificate from the
 * test CA, binds a port and starts one thread, which handles connections one after another. That
 * thread appends to a list under a mutex and signals a condition variable, on which a test waits
 * for a given number of names. The destructor joins the thread before the socket and TLS context
 * go away.
 */
#include "support/test_controller_session_extra.hpp"

#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tamber_worker::testing {

namespace {

SSL_CTX* server_context(const TestCa& ca) {
    const IssuedCert server = ca.issue_server();
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr) throw std::runtime_error("SSL_CTX_new");
    BIO* chain = BIO_new_mem_buf(server.full_chain_pem.data(), static_cast<int>(server.full_chain_pem.size()));
    X509* leaf = PEM_read_bio_X509(chain, nullptr, nullptr, nullptr);
    const bool leaf_ok = leaf != nullptr && SSL_CTX_use_certificate(context, leaf) == 1;
    // SSL_CTX_use_certificate takes its own reference, so the leaf is freed here either way.
    X509_free(leaf);
    // The leaf has been read already, so this loop goes on with the certificates after it until
    // none is left.
    while (X509* extra = PEM_read_bio_X509(chain, nullptr, nullptr, nullptr)) {
        SSL_CTX_add0_chain_cert(context, extra);  // takes ownership
    }
    BIO_free(chain);
    BIO* key_text = BIO_new_mem_buf(server.key_pem.data(), static_cast<int>(server.key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_text, nullptr, nullptr, nullptr);
    BIO_free(key_text);
    const bool key_ok = key != nullptr && SSL_CTX_use_PrivateKey(context, key) == 1;
    EVP_PKEY_free(key);
    if (!leaf_ok || !key_ok) {
        SSL_CTX_free(context);
        throw std::runtime_error("cannot load the recorder's certificate");
    }
    return context;
}

}  // namespace

SniRecorder::SniRecorder(const TestCa& ca) : context_(server_context(ca)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Port 0 lets the system choose; getsockname then writes the chosen port back into address.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

SniRecorder::~SniRecorder() {
    stopping_ = true;
    thread_.join();
    ::close(listener_);
    SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

void SniRecorder::serve() {
    while (!stopping_) {
        pollfd waiting{listener_, POLLIN, 0};
        // Waking every 50 ms lets the loop see stopping_ when no client connects.
        if (::poll(&waiting, 1, 50) != 1) continue;
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        // A client that stalls must not hold the recorder forever.
        timeval limit{5, 0};
        ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context_));
        SSL_set_fd(ssl, connection);
        if (SSL_accept(ssl) == 1) {
            // The name belongs to ssl, so it is copied before SSL_free. A failed handshake adds no
            // entry.
            const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
            std::lock_guard lock(mutex_);
            names_.push_back(name != nullptr ? std::optional<std::string>(name) : std::nullopt);
            changed_.notify_all();
        }
        SSL_free(ssl);
        ::close(connection);
    }
}

std::vector<std::optional<std::string>> SniRecorder::wait_for_names(std::size_t count,
                                                                    std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The wait's result is not checked: after a timeout the caller gets the names so far, possibly
    // fewer than count.
    changed_.wait_for(lock, timeout, [&] { return names_.size() >= count; });
    return names_;
}

}  // namespace tamber_worker::testing
