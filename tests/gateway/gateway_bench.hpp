// A running data gateway for tests: identity and gateway credentials made
// with test CAs, a stand-in engine on loopback registered in the route
// table, curl as the client.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/task.hpp"
#include "gateway/admission.hpp"
#include "gateway/data_gateway.hpp"
#include "gateway/transfer_bench.hpp"
#include "support/session_harness.hpp"
#include "support/test_pki.hpp"

namespace tamber_worker::gateway_test {

inline constexpr std::string_view kDataToken = "data-token-1";
inline constexpr std::string_view kScrapeToken = "scrape-token-1";

// A stand-in engine: "/sse" sends "data: one", waits until the test saw it,
// then sends "data: two"; "/silent" (and "/silent/metrics") says nothing until then; "/echo" answers
// with what it received; "/sized/metrics?bytes=N" N bytes of "m", chunked;
// anything else a small JSON answer with its own Content-Length. It keeps the request line of every request it received.
class StandInEngine {
public:
    StandInEngine();
    ~StandInEngine();
    [[nodiscard]] std::uint16_t port() const { return port_; }
    // Lets "/sse" send its second event and "/silent" answer.
    void release_second_event();
    [[nodiscard]] bool second_event_timed_out() const { return timed_out_.load(); }
    // "METHOD target" of each request received since the last call, in order.
    [[nodiscard]] std::vector<std::string> take_requests();

private:
    void serve(boost::asio::ip::tcp::socket socket);

    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::vector<std::thread> handlers_;
    std::mutex mutex_;
    std::condition_variable released_cv_;
    bool released_ = false;
    std::vector<std::string> requests_;
    std::atomic<bool> timed_out_{false};
    std::atomic<bool> stopping_{false};
};

class GatewayBench {
public:
    GatewayBench();
    ~GatewayBench();

    [[nodiscard]] test_support::RunningRuntime& runtime() { return runtime_; }
    [[nodiscard]] fs::path identity_dir() const { return root_ / "identity"; }
    [[nodiscard]] const fs::path& root() const { return root_.path(); }
    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] StandInEngine& engine() { return engine_; }
    [[nodiscard]] std::string url(std::string_view path) const;
    [[nodiscard]] std::string engine_url(std::string_view tail) const;
    [[nodiscard]] const testing::TestCa& worker_ca() const { return worker_ca_; }
    [[nodiscard]] const testing::TestCa& controller_ca() const { return controller_ca_; }
    // curl arguments that trust the server and present `client` when given.
    [[nodiscard]] std::vector<std::string> tls_args(const testing::IssuedCert* client = nullptr,
                                                    const testing::TestCa* server_ca = nullptr) const;
    // A client certificate of the worker CA (or another) with these SAN URIs.
    [[nodiscard]] testing::IssuedCert client_cert(std::vector<std::string> uris,
                                                  const testing::TestCa* ca = nullptr) const;

    void write_gateway_files(const testing::TestCa& server_ca, std::string_view token) const;
    void write_worker_identity(const testing::TestCa& ca) const;
    // Before `start`: how many connection threads serve (0: the default).
    void use_connection_threads(std::size_t count) { connection_threads_ = count; }
    // Before `start`: connection limits (with their time limits) of its own.
    void use_limits(gateway::ListenerLimits limits) { limits_ = std::move(limits); }
    // Before `start`: the whole time a relayed request body may take.
    void use_body_total_timeout(std::chrono::steady_clock::duration limit) { body_total_timeout_ = limit; }
    // Before `start`: the time a scraper has to take an answer in hand.
    void use_scrape_answer_time(std::chrono::steady_clock::duration limit) { scrape_answer_time_ = limit; }
    // Serves "/v2/" through `registry` when one is given.
    void start(std::shared_ptr<gateway::RegistryHandler> registry = nullptr);
    // Stops the gateway and waits until it has ended.
    void stop();

private:
    test_support::RunningRuntime runtime_;
    testing::TempPkiDir root_;
    testing::TestCa worker_ca_;
    testing::TestCa controller_ca_;
    std::uint16_t port_ = 0;
    std::size_t connection_threads_ = 0;
    std::optional<gateway::ListenerLimits> limits_;
    std::optional<std::chrono::steady_clock::duration> body_total_timeout_;
    std::optional<std::chrono::steady_clock::duration> scrape_answer_time_;
    StandInEngine engine_;
    core::TaskHandle gateway_;
};

}  // namespace tamber_worker::gateway_test
