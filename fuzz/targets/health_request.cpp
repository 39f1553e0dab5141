// The health endpoint's handling of a request, over a real loopback
// connection to the real listener: whatever a client sends, it gets the one
// health answer and the connection ends.
#include <cstddef>
#include <cstdint>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "fuzz_support.hpp"
#include "loopback_client.hpp"
#include "node/health.hpp"

namespace tamber_worker::fuzz {
namespace {

// Requests are cut to this size: the answer never depends on the request,
// and longer ones only slow the fuzzer down.
constexpr std::size_t kRequestRead = 1024;

struct Endpoint {
    boost::asio::io_context io;
    node::HealthState state;
    node::HandoverSignals signals;
    std::uint16_t port = 0;
    std::string answer;

    Endpoint() {
        state.set_enrollment_mode(true);
        state.set_controller_count(2);
        std::promise<std::uint16_t> bound;
        boost::asio::co_spawn(io,
                              node::run_health_endpoint({.bind = "127.0.0.1",
                                                         .state = &state,
                                                         .signals = &signals,
                                                         .on_listening =
                                                             [&bound](const boost::asio::ip::tcp::endpoint& endpoint) {
                                                                 bound.set_value(endpoint.port());
                                                             }}),
                              boost::asio::detached);
        std::thread([this] { io.run(); }).detach();
        port = bound.get_future().get();
        answer = node::health_response(state.body());
    }
};

}  // namespace
}  // namespace tamber_worker::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tamber_worker;
    static fuzz::Endpoint* const endpoint = new fuzz::Endpoint();
    const std::string_view request = fuzz::as_text(data, size).substr(0, fuzz::kRequestRead);
    const std::string received = fuzz::round_trip(endpoint->port, request);
    if (received != endpoint->answer) std::fprintf(stderr, "received %zu bytes: %s\n", received.size(), received.c_str());
    fuzz::require(received == endpoint->answer, "every request gets the health answer");
    return 0;
}
