// A minimal HTTPS server in front of the LAN registry handler, standing where
// the data gateway will: TLS with an optional client certificate checked
// against a test CA, the certificate's common name as the peer's node id,
// HTTP/1.1 keep-alive, and every request handed to `serve_registry_v2`. It
// lets real registry clients (skopeo, curl) pull from the handler.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "gateway/registry_v2.hpp"

namespace tamber_worker::testing {

class RegistryTlsServer {
public:
    // Listens on 127.0.0.1 (a free port) with its own I/O thread.
    RegistryTlsServer(const std::string& cert_pem, const std::string& key_pem, const std::string& client_ca_pem,
                      gateway::RegistryContext context);
    ~RegistryTlsServer();
    RegistryTlsServer(const RegistryTlsServer&) = delete;
    RegistryTlsServer& operator=(const RegistryTlsServer&) = delete;

    [[nodiscard]] std::uint16_t port() const;
    // Blob bodies that ended with an error (the connection was then closed).
    [[nodiscard]] std::size_t aborted_bodies() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tamber_worker::testing
