// What the listener tests share: limits no slow client reaches in a test,
// and a data gateway started once it listens.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include <openssl/ssl.h>

#include "gateway/admission_clients.hpp"
#include "gateway/gateway_bench.hpp"
#include "gateway/ports.hpp"

namespace tamber_worker::gateway_test {

// Far beyond any test: slow clients are never closed by their deadlines here.
inline gateway::ListenerLimits patient(gateway::ListenerLimits limits) {
    limits.handshake_timeout = std::chrono::minutes(5);
    limits.header_timeout = std::chrono::minutes(5);
    return limits;
}

inline gateway::ListenerLimits patient_limits(std::size_t let_in) {
    return patient(gateway::make_listener_limits(let_in));
}

inline gateway::ListenerLimits patient_transfer_limits(std::size_t let_in) {
    return patient(gateway::make_model_transfer_limits(let_in));
}

// Starts `bench` as a data gateway with `limits`, once it listens; the
// client context its connections use.
inline std::shared_ptr<SSL_CTX> start_gateway(GatewayBench& bench, const gateway::ListenerLimits& limits) {
    bench.use_limits(limits);
    bench.start();
    test_support::wait_until([&] { return gateway::gateway_bound_port() == bench.port(); });
    return admission_tls_client();
}

}  // namespace tamber_worker::gateway_test
