// Admissions a second of the data gateway's pool when it is full and every
// newcomer makes room (or is refused): the cost the listeners pay per
// connection under a flood, in process, on a clock of the benchmark's own
// (a millisecond an admission, so grace times pass as in a flood of 1,000
// connections a second). The flood comes from the /16s of one /8, from /8s
// and from one /24, with a never-seen newcomer from a quiet network every
// sixteenth connection.
//
// Arguments: the places on the way in (768, 1,024 and 8,192: gateway limits 384, 512
// and 4,096). Figures: bench/admission-pool.txt. Beside it, scrape_let_ins:
// a scrape's let-in among 1,000 and 60,000 scraper addresses refused lately.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/ip/address_v4.hpp>

#include "gateway/admission.hpp"
#include "gateway/admission_pool.hpp"

namespace {

using namespace tamber_worker;

// The flood's n-th address: over the /16s of 10/8, over /8s, or one /24.
boost::asio::ip::address flood_address(std::uint32_t n) {
    switch (n % 3) {
        case 0: return boost::asio::ip::address_v4((10u << 24) | ((n / 3 % 255) << 16) | 1u);
        case 1: return boost::asio::ip::address_v4(((11u + n / 3 % 200) << 24) | ((n / 600 % 250) << 8) | 1u);
        default: return boost::asio::ip::address_v4((9u << 24) | (1u << 16) | (1u << 8) | (1u + n / 3 % 250));
    }
}

void admissions(benchmark::State& state) {
    const auto places = static_cast<std::size_t>(state.range(0));
    auto steady = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::hours(1000));
    gateway::AdmissionPool::Settings settings = gateway::data_gateway_pool_settings(places / 2);
    settings.steady_clock = [steady] { return *steady; };
    gateway::AdmissionPool pool(std::move(settings));
    gateway::ListenerCounters counters;
    // The connections the pool holds (it keeps only their addresses); those
    // it closed are let go now and then, outside the timing.
    std::vector<std::shared_ptr<gateway::AdmittedConnection>> held;
    std::uint32_t n = 0;
    const auto admit_one = [&] {
        *steady += std::chrono::milliseconds(1);
        const bool newcomer = n % 16 == 15;
        const auto source = newcomer ? boost::asio::ip::address_v4((200u << 24) | (n & 0xffffu) << 8 | 1u)
                                     : flood_address(n);
        ++n;
        // No socket: the pool's shutdown of an evicted one fails harmlessly.
        if (auto connection = pool.admit(source, -1, counters, "bench")) held.push_back(std::move(connection));
    };
    const auto let_go = [&] {
        std::erase_if(held, [](const auto& connection) {
            return connection->state == gateway::AdmittedConnection::State::evicted;
        });
    };
    while (pool.on_the_way_count() < places) admit_one();
    for (auto _ : state) {
        admit_one();
        if (held.size() >= 2 * places) {
            state.PauseTiming();
            let_go();
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.counters["evicted"] = static_cast<double>(counters.evicted_connections.load());
    state.counters["refused"] = static_cast<double>(counters.rejected_connections.load());
    // The pool's connections go before the pool would outlive them.
    for (const auto& connection : held) pool.release(*connection, counters);
}

// A scrape's let-in at the gateway's smallest limit (one place for the
// others) after `refused` scraper addresses were refused within the last
// half minute (while one scraper held the place, gone since): each let-in
// weighs the scrape token's share among every network and address scraping
// or waiting.
void scrape_let_ins(benchmark::State& state) {
    const auto refused = static_cast<std::uint32_t>(state.range(0));
    auto steady = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::hours(1000));
    gateway::AdmissionPool::Settings settings = gateway::data_gateway_pool_settings(2);
    settings.steady_clock = [steady] { return *steady; };
    gateway::AdmissionPool pool(std::move(settings));
    gateway::ListenerCounters counters;
    const auto scraper = [](std::uint32_t n) {
        return boost::asio::ip::address_v4(((20u + n % 200) << 24) | ((n / 200 % 250) << 16) | ((n / 50'000) << 8) | 1u);
    };
    const auto holder = pool.admit(boost::asio::ip::address_v4(0x0a000001u), -1, counters, "bench");
    (void)pool.let_in(*holder, gateway::LetInCredential::other, gateway::kScrapeTokenHolder, counters, "bench");
    for (std::uint32_t n = 0; n < refused; ++n) {
        const auto connection = pool.admit(scraper(n), -1, counters, "bench");
        if (!connection) continue;
        (void)pool.let_in(*connection, gateway::LetInCredential::other, gateway::kScrapeTokenHolder, counters, "bench");
        pool.release(*connection, counters);
    }
    pool.release(*holder, counters);
    std::uint32_t n = 0;
    for (auto _ : state) {
        const auto connection = pool.admit(scraper(n++ % refused), -1, counters, "bench");
        if (connection) {
            benchmark::DoNotOptimize(
                pool.let_in(*connection, gateway::LetInCredential::other, gateway::kScrapeTokenHolder, counters, "bench"));
            pool.release(*connection, counters);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

}  // namespace

BENCHMARK(admissions)->Arg(768)->Arg(1024)->Arg(8192)->Unit(benchmark::kMicrosecond);
BENCHMARK(scrape_let_ins)->Arg(1000)->Arg(60'000)->Unit(benchmark::kMicrosecond);
