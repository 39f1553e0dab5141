// The figures of bench/admission-churn.sh, not run with the suite: churn
// (one byte, then nothing) from 5,000 addresses in 20 /24 networks, made by other processes as
// fast as they can, against both listeners at their shipped limits, while
// clients from addresses never let in, a client let in before and the
// controller's address after a restart send their requests a little after
// connecting; and the resident memory of the process before, right after and
// a minute after such a flood.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "gateway/admission.hpp"
#include "gateway/admission_clients.hpp"
#include "gateway/gateway_bench.hpp"
#include "gateway/ports.hpp"
#include "gateway/transfer_bench.hpp"
#include "support/test_pki.hpp"

namespace tamber_worker::gateway_test {
namespace {

using namespace std::chrono_literals;

std::size_t churn_figure_setting(const char* name, std::size_t fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::stoul(value) : fallback;
}

// 127.0.1.1 … 127.0.20.250: 5,000 addresses in 20 /24 networks.
std::vector<std::string> flooding_addresses(std::size_t count) {
    std::vector<std::string> sources;
    for (std::size_t i = 0; i < count; ++i) sources.push_back(attacker_address(i));
    return sources;
}

// The churn of every process together.
class Flood {
public:
    // `first_byte`: what each churned connection sends (a silent one would
    // stay in the kernel of a listener that defers accepting).
    Flood(std::uint16_t port, std::chrono::seconds duration, std::size_t pool_places, FirstByte first_byte) {
        const std::size_t processes = churn_figure_setting("TMBR_CHURN_PROCESSES", 3);
        const std::size_t threads = churn_figure_setting("TMBR_CHURN_THREADS", 6);
        const std::size_t addresses = churn_figure_setting("TMBR_CHURN_ADDRESSES", 5000);
        // Each thread keeps a few open, so that together they hold the pool's
        // places several times over.
        const std::size_t kept = std::max<std::size_t>(1, 3 * pool_places / (processes * threads));
        for (std::size_t i = 0; i < processes; ++i) {
            churns_.push_back(std::make_unique<ChurnProcess>(port, duration, threads, kept, addresses, first_byte));
        }
    }
    // The connections opened a second, all processes together.
    double finish() {
        double rate = 0;
        for (auto& churn : churns_) rate += churn->finish();
        return rate;
    }

private:
    std::vector<std::unique_ptr<ChurnProcess>> churns_;
};

TEST(AdmissionChurnFigures, DISABLED_ChurnOfOneProcess) {
    const auto port = static_cast<std::uint16_t>(churn_figure_setting("TMBR_CHURN_PORT", 0));
    ASSERT_NE(port, 0);
    const auto started = std::chrono::steady_clock::now();
    ChurnAttack churn(port, flooding_addresses(churn_figure_setting("TMBR_CHURN_ADDRESSES", 5000)),
                      churn_figure_setting("TMBR_CHURN_THREADS", 6), churn_figure_setting("TMBR_CHURN_KEPT", 20),
                      std::chrono::seconds(churn_figure_setting("TMBR_CHURN_SECONDS", 20)), 0,
                      static_cast<FirstByte>(churn_figure_setting("TMBR_CHURN_FIRST_BYTE", 0)));
    const auto opened = static_cast<double>(churn.finish());
    std::printf("churned %.1f\n", opened / std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

// A listener as these clients reach it.
struct FigureListener {
    std::string name;
    std::uint16_t port = 0;
    SSL_CTX* tls = nullptr;
    std::string request;
    unsigned status = 0;
    // The pause between connecting (and the TLS handshake) and the request.
    std::chrono::milliseconds pause{};
    gateway::ListenerLimits limits;
};

// The gateway as a client with the data token reaches it.
FigureListener gateway_listener(GatewayBench& bench, SSL_CTX* tls, const gateway::ListenerLimits& limits,
                                std::chrono::milliseconds pause) {
    return {.name = "data gateway",
            .port = bench.port(),
            .tls = tls,
            .request = admission_request(fmt::format("/engine/{}/v1/models", bench.engine().port()),
                                         fmt::format("Authorization: Bearer {}\r\n", kDataToken), true),
            .status = 200,
            .pause = pause,
            .limits = limits};
}

// Whether one request on a connection of its own from `source` was answered.
bool answered_once(const FigureListener& listener, std::string_view source) {
    AdmissionLink link(source, listener.port, listener.tls);
    if (!link.connected() || !link.handshake()) return false;
    std::this_thread::sleep_for(listener.pause);
    return link.send(listener.request) && link.read_answer().status == listener.status;
}

struct Tally {
    std::atomic<std::size_t> tries{0};
    std::atomic<std::size_t> served{0};
    [[nodiscard]] std::string text() const {
        return fmt::format("{} of {} ({:.1f} %)", served.load(), tries.load(),
                           tries.load() == 0 ? 0.0 : 100.0 * static_cast<double>(served.load()) /
                                                         static_cast<double>(tries.load()));
    }
};

// Clients that try again and again while the flood lasts, from the
// addresses `source` gives, one try at a time.
std::thread keep_trying(const FigureListener& listener, Tally& tally, std::chrono::steady_clock::time_point until,
                        std::function<std::string()> source) {
    return std::thread([&listener, &tally, until, source = std::move(source)] {
        while (std::chrono::steady_clock::now() < until) {
            ++tally.tries;
            if (answered_once(listener, source())) ++tally.served;
        }
    });
}

// Floods `listener` for `seconds` and prints what each kind of client got.
// `controller` is an address let in before the listener restarted.
void print_figures(const FigureListener& listener, std::string_view let_in_before, std::string_view controller,
                   std::chrono::seconds seconds) {
    const std::uint64_t evicted_before = listener.limits.counters->evicted_connections.load();
    Flood flood(listener.port, seconds, listener.limits.pool->on_the_way_limit(),
                listener.tls != nullptr ? FirstByte::tls_record : FirstByte::request);
    // Let the flood fill the pool first.
    std::this_thread::sleep_for(2s);
    const auto until = std::chrono::steady_clock::now() + seconds - 3s;
    Tally strangers, known, restarted;
    std::atomic<std::size_t> next_stranger{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 2; ++i) {
        // 127.0.100.1 onwards: networks of their own, never let in.
        clients.push_back(keep_trying(listener, strangers, until, [&] {
            const std::size_t n = next_stranger++;
            return fmt::format("127.0.{}.{}", 100 + n / 250, 1 + n % 250);
        }));
    }
    clients.push_back(keep_trying(listener, known, until, [&] { return std::string(let_in_before); }));
    clients.push_back(keep_trying(listener, restarted, until, [&] { return std::string(controller); }));
    for (auto& client : clients) client.join();
    const double rate = flood.finish();
    std::printf("%s: churn %.0f connections/s from %zu addresses for %lld s (%llu evicted); new clients served %s; "
                "let-in client %s; address let in before the restart %s\n",
                listener.name.c_str(), rate, churn_figure_setting("TMBR_CHURN_ADDRESSES", 5000),
                static_cast<long long>(seconds.count()),
                static_cast<unsigned long long>(listener.limits.counters->evicted_connections.load() - evicted_before),
                strangers.text().c_str(), known.text().c_str(), restarted.text().c_str());
    std::fflush(stdout);
}

constexpr std::string_view kKnownClient = "127.0.0.9";
constexpr std::string_view kControllerAddress = "127.0.0.5";

FigureListener transfer_listener(TransferBench& bench, const gateway::ListenerLimits& limits) {
    return {.name = "model transfer",
            .port = bench.port(),
            .request = admission_request("/files/models/models--org--model/p.bin",
                                         fmt::format("Authorization: Bearer {}\r\n", mint_models_grant()), true),
            .status = 200,
            .pause = 50ms,
            .limits = limits};
}

// A listener started with `limits`, as `reach` makes it, until the end of `use`.
template <class Bench>
void with_listener(const gateway::ListenerLimits& limits,
                   const std::function<FigureListener(Bench&, const gateway::ListenerLimits&)>& reach,
                   const std::function<void(const FigureListener&)>& use) {
    Bench bench;
    if constexpr (std::is_same_v<Bench, TransferBench>) bench.repo().add_linked_file("p.bin", "peer bytes");
    bench.use_limits(limits);
    bench.start();
    if constexpr (std::is_same_v<Bench, GatewayBench>) {
        test_support::wait_until([&] { return gateway::gateway_bound_port() == bench.port(); });
    }
    use(reach(bench, limits));
}

// The controller's address let in by one listener, whose memory is then
// saved as the worker saves it when it stops; the next listener starts from
// that file, lets in the client known before the churn and is flooded.
template <class Bench>
void figures_across_a_restart(std::function<gateway::ListenerLimits()> make_limits, std::string_view name,
                              std::function<FigureListener(Bench&, const gateway::ListenerLimits&)> reach,
                              std::chrono::seconds seconds) {
    const testing::TempPkiDir state;
    const auto memory = state.path() / "let-in.json";
    const gateway::ListenerLimits before = make_limits();
    with_listener<Bench>(before, reach, [](const FigureListener& listener) {
        ASSERT_TRUE(answered_once(listener, kControllerAddress));
    });
    ASSERT_TRUE(before.pool->save_memory(memory).has_value());
    const gateway::ListenerLimits after = make_limits();
    after.pool->restore_memory(memory, name);
    with_listener<Bench>(after, reach, [&](const FigureListener& listener) {
        ASSERT_TRUE(answered_once(listener, kKnownClient));
        print_figures(listener, kKnownClient, kControllerAddress, seconds);
    });
}

TEST(AdmissionChurnFigures, DISABLED_Targets) {
    const auto seconds = std::chrono::seconds(churn_figure_setting("TMBR_CHURN_SECONDS", 20));
    const auto tls = admission_tls_client();
    figures_across_a_restart<GatewayBench>(
        [] { return gateway::make_data_gateway_limits(256); }, "data_gateway",
        [&tls](GatewayBench& bench, const gateway::ListenerLimits& limits) {
            return gateway_listener(bench, tls.get(), limits, 200ms);
        },
        seconds);
    figures_across_a_restart<TransferBench>([] { return gateway::make_listener_limits(64); }, "model_transfer",
                                            transfer_listener, seconds);
}

std::uint64_t resident_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
    }
    return 0;
}

// The gateway flooded for TMBR_CHURN_SECONDS (default 60); the resident set
// size of this process (the gateway and its stand-ins; the churn runs in
// other processes) idle, at the flood's end and every ten seconds after it.
TEST(AdmissionChurnFigures, DISABLED_MemoryAfterFlood) {
    // The allocator set up as the worker's runtime sets it.
    const core::Runtime as_the_worker(1, 1);
    const auto seconds = std::chrono::seconds(churn_figure_setting("TMBR_CHURN_SECONDS", 60));
    const auto limits = gateway::make_data_gateway_limits(256);
    GatewayBench bench;
    bench.use_limits(limits);
    bench.start();
    test_support::wait_until([&] { return gateway::gateway_bound_port() == bench.port(); });
    const auto tls = admission_tls_client();
    const FigureListener listener = gateway_listener(bench, tls.get(), limits, 0ms);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(answered_once(listener, kKnownClient));
    std::this_thread::sleep_for(5s);
    const std::uint64_t idle = resident_kib();
    Flood flood(listener.port, seconds, limits.pool->on_the_way_limit(), FirstByte::tls_record);
    const double rate = flood.finish();
    const std::uint64_t flooded = resident_kib();
    std::printf("memory: idle %.1f MiB; flood of %.0f connections/s for %lld s; at its end %.1f MiB\n",
                static_cast<double>(idle) / 1024, rate, static_cast<long long>(seconds.count()),
                static_cast<double>(flooded) / 1024);
    for (int tens = 1; tens <= 6; ++tens) {
        std::this_thread::sleep_for(10s);
        const std::uint64_t now = resident_kib();
        std::printf("memory: %d s after the flood %.1f MiB (%.2f x idle)\n", tens * 10,
                    static_cast<double>(now) / 1024, static_cast<double>(now) / static_cast<double>(idle));
    }
    EXPECT_TRUE(answered_once(listener, kKnownClient));
}

}  // namespace
}  // namespace tamber_worker::gateway_test
