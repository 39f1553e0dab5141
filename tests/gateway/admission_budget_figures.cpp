// The figures of bench/admission-budget.sh, not run with the suite: both
// listeners at their shipped limits against churn (one byte, then nothing) made by other
// processes as fast as they can, in three shapes: 1,000 addresses that were
// let in once each with a cheap credential (the scrape token, a transfer
// grant) before the listener restarted; 200 and 2,000 /24s spread over 8
// /16s; 20 /24s, with the clients never seen before inside them (a NAT's
// neighbours of the flood). Meanwhile the controller's address (let in
// before the restart) and clients never seen before send their requests a
// little after connecting.
// And one grant's node holding 300 keep-alive connections while other peers
// ask for files.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gateway/admission.hpp"
#include "gateway/admission_clients.hpp"
#include "gateway/gateway_bench.hpp"
#include "gateway/ports.hpp"
#include "gateway/transfer_bench.hpp"
#include "support/test_pki.hpp"


// (A namespace of its own: the suite is built as one unit.)
namespace tamber_worker::gateway_test::budget_figures {
namespace {

using namespace std::chrono_literals;

std::size_t setting(const char* name, std::size_t fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::stoul(value) : fallback;
}

std::string text_setting(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

// 1,000 addresses in four /24s (127.0.31.x to 127.0.34.x).
std::vector<std::string> insiders() {
    std::vector<std::string> sources;
    for (std::size_t i = 0; i < 1000; ++i) sources.push_back(fmt::format("127.0.{}.{}", 31 + i % 4, 1 + i / 4));
    return sources;
}

// `networks` /24s over the 8 /16s 127.10.0.0 to 127.17.0.0, a few addresses each.
std::vector<std::string> thin(std::size_t networks) {
    std::vector<std::string> sources;
    for (std::size_t i = 0; i < 5000; ++i) {
        const std::size_t network = i % networks;
        sources.push_back(fmt::format("127.{}.{}.{}", 10 + network % 8, network / 8 % 250, 1 + i / networks % 250));
    }
    return sources;
}

// 5,000 addresses in the 20 /24s 127.0.1.x to 127.0.20.x (.1 to .250).
std::vector<std::string> twenty_networks() {
    std::vector<std::string> sources;
    for (std::size_t i = 0; i < 5000; ++i) sources.push_back(attacker_address(i));
    return sources;
}

std::vector<std::string> layout(const std::string& name) {
    if (name == "insiders") return insiders();
    if (name == "neighbours") return twenty_networks();
    if (name == "thin2000") return thin(2000);
    return thin(200);
}

// One churning process: this executable again, running only the churn.
// Each churned connection sends `first_byte` (a silent one would stay in the
// kernel of a listener that defers accepting).
std::unique_ptr<ChurnProcess> churn_process(std::uint16_t port, std::chrono::seconds duration, std::size_t threads,
                                            std::size_t kept, const std::string& shape, FirstByte first_byte) {
    return std::make_unique<ChurnProcess>(
        "AdmissionBudgetFigures.DISABLED_ChurnOfOneProcess",
        std::vector<std::string>{fmt::format("TMBR_CHURN_PORT={}", port),
                                 fmt::format("TMBR_CHURN_FIRST_BYTE={}", static_cast<unsigned>(first_byte)),
                                 fmt::format("TMBR_CHURN_SECONDS={}", duration.count()),
                                 fmt::format("TMBR_CHURN_THREADS={}", threads), fmt::format("TMBR_CHURN_KEPT={}", kept),
                                 fmt::format("TMBR_CHURN_LAYOUT={}", shape)});
}

TEST(AdmissionBudgetFigures, DISABLED_ChurnOfOneProcess) {
    const auto port = static_cast<std::uint16_t>(setting("TMBR_CHURN_PORT", 0));
    ASSERT_NE(port, 0);
    const auto started = std::chrono::steady_clock::now();
    ChurnAttack churn(port, layout(text_setting("TMBR_CHURN_LAYOUT", "thin200")), setting("TMBR_CHURN_THREADS", 6),
                      setting("TMBR_CHURN_KEPT", 20), std::chrono::seconds(setting("TMBR_CHURN_SECONDS", 20)), 0,
                      static_cast<FirstByte>(setting("TMBR_CHURN_FIRST_BYTE", 0)));
    const auto opened = static_cast<double>(churn.finish());
    std::printf("churned %.1f\n",
                opened / std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

// A listener as its clients reach it.
struct Reached {
    std::string name;
    std::uint16_t port = 0;
    SSL_CTX* tls = nullptr;
    // The controller's request (the data token), and another credential's.
    std::string request;
    std::string insider_request;
    // The pause between connecting (and the TLS handshake) and the request.
    std::chrono::milliseconds pause{};
    gateway::ListenerLimits limits;
};

bool served_once(const Reached& listener, std::string_view source, const std::string& request) {
    AdmissionLink link(source, listener.port, listener.tls);
    if (!link.connected() || !link.handshake()) return false;
    std::this_thread::sleep_for(listener.pause);
    return link.send(request) && link.read_answer().status == 200;
}

struct Tally {
    std::atomic<std::size_t> tries{0};
    std::atomic<std::size_t> served{0};
    [[nodiscard]] std::string text() const {
        return fmt::format("{} of {} ({:.1f} %)", served.load(), tries.load(),
                           tries.load() == 0 ? 0.0
                                             : 100.0 * static_cast<double>(served.load()) /
                                                   static_cast<double>(tries.load()));
    }
};

std::thread keep_trying(const Reached& listener, Tally& tally, std::chrono::steady_clock::time_point until,
                        std::function<std::string()> source) {
    return std::thread([&listener, &tally, until, source = std::move(source)] {
        while (std::chrono::steady_clock::now() < until) {
            ++tally.tries;
            if (served_once(listener, source(), listener.request)) ++tally.served;
        }
    });
}

constexpr std::string_view kController = "127.0.0.5";

// Churns `shape` against `listener` for `seconds` and prints what the
// controller and clients never seen before got.
void print_churn_figures(const Reached& listener, const std::string& shape, std::chrono::seconds seconds) {
    const std::size_t processes = setting("TMBR_CHURN_PROCESSES", 3);
    const std::size_t threads = setting("TMBR_CHURN_THREADS", 6);
    const std::size_t kept = std::max<std::size_t>(1, 3 * listener.limits.pool->on_the_way_limit() / (processes * threads));
    const std::uint64_t evicted_before = listener.limits.counters->evicted_connections.load();
    const std::uint64_t refused_before = listener.limits.counters->rejected_connections.load();
    std::vector<std::unique_ptr<ChurnProcess>> churns;
    for (std::size_t i = 0; i < processes; ++i) {
        churns.push_back(churn_process(listener.port, seconds, threads, kept, shape,
                                       listener.tls != nullptr ? FirstByte::tls_record : FirstByte::request));
    }
    std::this_thread::sleep_for(2s);
    const auto until = std::chrono::steady_clock::now() + seconds - 3s;
    Tally strangers, controller;
    std::atomic<std::size_t> next_stranger{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 2; ++i) {
        clients.push_back(keep_trying(listener, strangers, until, [&] {
            const std::size_t n = next_stranger++;
            // Behind a NAT of the flooding networks: their addresses .251 to
            // .254, which the churn does not use.
            if (shape == "neighbours") return fmt::format("127.0.{}.{}", 1 + n % 20, 251 + n / 20 % 4);
            // 127.0.100.1 onwards: networks of their own, never let in.
            return fmt::format("127.0.{}.{}", 100 + n / 250 % 150, 1 + n % 250);
        }));
    }
    clients.push_back(keep_trying(listener, controller, until, [] { return std::string(kController); }));
    for (auto& client : clients) client.join();
    double rate = 0;
    for (auto& churn : churns) rate += churn->finish();
    std::printf("%s, %s: churn %.0f connections/s for %lld s (%llu evicted, %llu refused); new clients served %s; "
                "controller's address %s\n",
                listener.name.c_str(), shape.c_str(), rate, static_cast<long long>(seconds.count()),
                static_cast<unsigned long long>(listener.limits.counters->evicted_connections.load() - evicted_before),
                static_cast<unsigned long long>(listener.limits.counters->rejected_connections.load() - refused_before),
                strangers.text().c_str(), controller.text().c_str());
    std::fflush(stdout);
}

template <class Bench>
void with_listener(const gateway::ListenerLimits& limits, const std::function<Reached(Bench&)>& reach,
                   const std::function<void(const Reached&)>& use) {
    Bench bench;
    if constexpr (std::is_same_v<Bench, TransferBench>) bench.repo().add_linked_file("p.bin", "peer bytes");
    bench.use_limits(limits);
    bench.start();
    if constexpr (std::is_same_v<Bench, GatewayBench>) {
        test_support::wait_until([&] { return gateway::gateway_bound_port() == bench.port(); });
    }
    Reached reached = reach(bench);
    reached.limits = limits;
    use(reached);
}

// The controller's address, and for the insiders' churn the 1,000 insiders,
// let in by one listener whose memory is saved; the next listener starts
// from that file and is churned.
template <class Bench>
void figures_of(std::function<gateway::ListenerLimits()> make_limits, const std::function<Reached(Bench&)>& reach,
                std::chrono::seconds seconds) {
    std::istringstream shapes(text_setting("TMBR_BUDGET_SHAPES", "insiders thin200 thin2000 neighbours"));
    for (std::string shape; shapes >> shape;) {
        const testing::TempPkiDir state;
        const auto memory = state.path() / "let-in.json";
        const gateway::ListenerLimits before = make_limits();
        with_listener<Bench>(before, reach, [&](const Reached& listener) {
            ASSERT_TRUE(served_once(listener, kController, listener.request));
            if (shape != "insiders") return;
            // Eight at a time: a loaded machine takes a while over a thousand.
            std::atomic<std::size_t> let_in{0};
            const auto all = insiders();
            std::vector<std::thread> letting;
            for (std::size_t t = 0; t < 8; ++t) {
                letting.emplace_back([&, t] {
                    for (std::size_t i = t; i < all.size(); i += 8) {
                        if (served_once(listener, all[i], listener.insider_request)) ++let_in;
                    }
                });
            }
            for (auto& thread : letting) thread.join();
            std::printf("%s: %zu of 1000 insiders let in once\n", listener.name.c_str(), let_in.load());
        });
        ASSERT_TRUE(before.pool->save_memory(memory).has_value());
        const gateway::ListenerLimits after = make_limits();
        after.pool->restore_memory(memory, "figures");
        with_listener<Bench>(after, reach, [&](const Reached& listener) { print_churn_figures(listener, shape, seconds); });
    }
}

Reached reach_gateway(GatewayBench& bench, SSL_CTX* tls) {
    return {.name = "data gateway",
            .port = bench.port(),
            .tls = tls,
            .request = admission_request(fmt::format("/engine/{}/v1/models", bench.engine().port()),
                                         fmt::format("Authorization: Bearer {}\r\n", kDataToken), true),
            .insider_request = admission_request(fmt::format("/engine/{}/metrics", bench.engine().port()),
                                                 fmt::format("Authorization: Bearer {}\r\n", kScrapeToken), true),
            .pause = 200ms};
}

// On the transfer listener the controller's place is a peer's: a grant of its own node.
Reached reach_transfer(TransferBench& bench) {
    const auto file = [](std::string_view node) {
        return admission_request("/files/models/models--org--model/p.bin",
                                 fmt::format("Authorization: Bearer {}\r\n", mint_models_grant(node)), true);
    };
    return {.name = "model transfer",
            .port = bench.port(),
            .request = file("peer-node"),
            .insider_request = file("insider-node"),
            .pause = 50ms};
}

TEST(AdmissionBudgetFigures, DISABLED_Churns) {
    const auto seconds = std::chrono::seconds(setting("TMBR_CHURN_SECONDS", 15));
    const auto tls = admission_tls_client();
    figures_of<GatewayBench>([] { return gateway::make_data_gateway_limits(256); },
                             [&tls](GatewayBench& bench) { return reach_gateway(bench, tls.get()); }, seconds);
    figures_of<TransferBench>([] { return gateway::make_model_transfer_limits(64); }, reach_transfer, seconds);
}

// One grant's node opens 300 keep-alive connections, each asking for the
// file and keeping what it got, again and again; meanwhile other peers (each
// its own node, half behind the same address) ask for the file once per
// connection.
TEST(AdmissionBudgetFigures, DISABLED_OneGrantHolder) {
    const auto seconds = std::chrono::seconds(setting("TMBR_CHURN_SECONDS", 15));
    const auto limits = gateway::make_model_transfer_limits(64);
    with_listener<TransferBench>(limits, reach_transfer, [&](const Reached& listener) {
        const std::string greedy = admission_request(
            "/files/models/models--org--model/p.bin",
            fmt::format("Authorization: Bearer {}\r\n", mint_models_grant("greedy-node")));
        const auto until = std::chrono::steady_clock::now() + seconds;
        std::atomic<std::size_t> greedy_served{0}, greedy_refused{0};
        std::vector<std::thread> holders;
        for (int t = 0; t < 6; ++t) {
            holders.emplace_back([&] {
                std::vector<std::unique_ptr<AdmissionLink>> links;
                while (std::chrono::steady_clock::now() < until) {
                    // Keeps 50 open, each asking again once answered.
                    while (links.size() < 50) links.push_back(std::make_unique<AdmissionLink>("127.0.0.20", listener.port));
                    for (auto& link : links) {
                        const auto answer = link->send(greedy) ? link->read_answer() : AdmissionLink::Answer{};
                        if (answer.status == 200) {
                            ++greedy_served;
                        } else {
                            if (answer.status == 503) ++greedy_refused;
                            link.reset();
                        }
                    }
                    std::erase(links, nullptr);
                }
            });
        }
        std::this_thread::sleep_for(1s);
        std::atomic<std::size_t> tries{0}, served{0}, refused_503{0}, unanswered{0};
        std::vector<std::thread> peers;
        for (int t = 0; t < 2; ++t) {
            peers.emplace_back([&, t] {
                for (std::size_t i = 0; std::chrono::steady_clock::now() < until; ++i) {
                    const std::string source = t == 0 ? "127.0.0.20" : fmt::format("127.0.{}.7", 40 + i % 50);
                    const std::string request = admission_request(
                        "/files/models/models--org--model/p.bin",
                        fmt::format("Authorization: Bearer {}\r\n", mint_models_grant(fmt::format("peer-{}-{}", t, i % 50))),
                        true);
                    AdmissionLink link(source, listener.port);
                    ++tries;
                    const auto answer = link.send(request) ? link.read_answer() : AdmissionLink::Answer{};
                    if (answer.status == 200) {
                        ++served;
                    } else if (answer.status == 503 && answer.retry_after) {
                        ++refused_503;
                    } else {
                        ++unanswered;
                    }
                }
            });
        }
        for (auto& thread : holders) thread.join();
        for (auto& thread : peers) thread.join();
        std::printf("model transfer, one grant holder with 300 keep-alive connections for %lld s: its requests served "
                    "%zu, refused with 503 %zu; other peers served %zu of %zu (%.1f %%), refused with 503 and "
                    "Retry-After %zu, otherwise unanswered %zu\n",
                    static_cast<long long>(seconds.count()), greedy_served.load(), greedy_refused.load(), served.load(),
                    tries.load(), tries.load() == 0 ? 0.0 : 100.0 * static_cast<double>(served.load()) / static_cast<double>(tries.load()),
                    refused_503.load(), unanswered.load());
        std::fflush(stdout);
    });
}

}  // namespace
}  // namespace tamber_worker::gateway_test::budget_figures
