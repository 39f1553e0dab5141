// The admission pool's rules of standing: only a request with a valid
// credential earns a connection anything, the data token keeps its places
// at every limit, an idle holder gives its place to one holding less,
// scrapers share by network, and a returning client fares as a new one.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gateway/admission.hpp"
#include "gateway/admission_pool_fixture.hpp"

namespace tamber_worker::gateway_test {
namespace {

// A steady clock the test moves.
struct SteadyTestClock {
    std::shared_ptr<std::chrono::steady_clock::time_point> at =
        std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::hours(1000));
    void advance(std::chrono::steady_clock::duration by) const { *at += by; }
    [[nodiscard]] std::function<std::chrono::steady_clock::time_point()> reader() const {
        return [at = at] { return *at; };
    }
};

// The gateway's pool at its limit of 32, on clocks the test moves.
AdmissionPool::Settings gateway_pool(const SteadyTestClock& steady, std::size_t limit = 32) {
    return {.let_in_limit = limit,
            .on_the_way_limit = 2 * limit,
            .reserved_for_data_token = std::max<std::size_t>(1, limit / 4),
            .grace = AdmissionPool::kHandshakeGrace,
            .clock = TestClock{}.reader(),
            .steady_clock = steady.reader()};
}

// Only a request with a valid credential earns a connection anything: a
// flood that finishes its TLS handshakes and idles (or sends heads without
// a credential) ranks no higher than a never-seen newcomer still in its
// handshake, which keeps its grace time against it.
TEST(AdmissionPool, AFinishedHandshakeOrAHeadWithoutACredentialEarnsNothing) {
    struct Case {
        const char* name;
        std::function<std::string(int)> flood;
        std::string newcomer;
        // The flood's connections send a head without a credential, answered.
        bool heads;
    };
    const auto over_16s_of_one_8 = [](int n) { return fmt::format("127.{}.0.1", 1 + n % 255); };
    const auto over_221_8s = [](int n) { return fmt::format("{}.{}.0.1", 1 + n % 221, n / 221 % 250); };
    const std::vector<Case> cases = {
        {"handshakes over the 255 /16s of one /8", over_16s_of_one_8, "127.0.0.9", false},
        {"handshakes over 221 /8s", over_221_8s, "230.0.0.9", false},
        {"heads without a credential over the /16s of one /8", over_16s_of_one_8, "127.0.0.9", true},
        {"heads without a credential over 221 /8s", over_221_8s, "230.0.0.9", true},
    };
    for (const Case& c : cases) {
        const SteadyTestClock steady;
        PoolUnderTest pool(gateway_pool(steady));
        int flooded = 0;
        const auto flood_one = [&] {
            const int i = pool.admit(c.flood(flooded++));
            // (A finished handshake and a head are no events of the pool.)
            if (i >= 0 && c.heads) pool.permit(i).answered();
        };
        for (int n = 0; n < 600; ++n) {
            flood_one();
            steady.advance(17ms);
        }
        // 58 handshakes a second go on while the newcomer shakes hands.
        const int newcomer = pool.admit(c.newcomer);
        ASSERT_GE(newcomer, 0) << c.name;
        for (int n = 0; n < 14; ++n) {
            flood_one();
            steady.advance(17ms);
        }
        EXPECT_TRUE(pool.open(newcomer)) << c.name;
    }
}

// A neighbour behind the controller's address, without a credential, holds
// 120 connections that finished their handshakes, beside a thin flood: its
// connections protect nothing, and the controller's newer connection keeps
// its grace time (the neighbour's own older ones make room); once its request
// carried the data token, the connection is protected.
TEST(AdmissionPool, ANeighbourAtTheControllersAddressGivesWayItself) {
    const SteadyTestClock steady;
    PoolUnderTest pool(gateway_pool(steady));
    const std::string controller = "127.0.0.5";
    ASSERT_TRUE(pool.request(pool.admit(controller), LetInCredential::data_token));
    pool.end(0);
    ASSERT_TRUE(pool.pool().knows(address(controller)));
    int thin = 0;
    const auto thin_flood = [&] {
        pool.admit(fmt::format("127.{}.0.1", 1 + thin++ % 255));
    };
    const auto neighbour = [&] { pool.admit(controller); };
    for (int n = 0; n < 120; ++n) {
        neighbour();
        if (n % 4 == 0) thin_flood();
        steady.advance(10ms);
    }
    EXPECT_EQ(pool.pool().protected_count(), 0u);
    const int newer = pool.admit(controller);
    ASSERT_GE(newer, 0);
    // Within its grace time the neighbour and the thin flood go on.
    for (int n = 0; n < 20; ++n) {
        neighbour();
        thin_flood();
        steady.advance(10ms);
    }
    EXPECT_TRUE(pool.open(newer));
    EXPECT_TRUE(pool.request(newer, LetInCredential::data_token));
    // Kept alive, its next request carried no credential: on its way in again.
    pool.permit(newer).answered();
    EXPECT_EQ(pool.pool().protected_count(), 1u);
    for (int n = 0; n < 200; ++n) {
        neighbour();
        thin_flood();
        steady.advance(10ms);
    }
    EXPECT_TRUE(pool.open(newer));
}

// Connections that showed a credential but are over their budget compete
// for their places, yet do not make their networks look crowded to a
// stranger beside them: the controller's new connection beside its
// address's kept-alive connections over the budget goes no sooner than a
// never-seen client's older stranger in a network as crowded by strangers.
TEST(AdmissionPool, ConnectionsOverTheirBudgetDoNotCrowdTheirNetworks) {
    struct Case {
        const char* name;
        LetInCredential credential;
        // The address's connections that showed it, back on their way in.
        int kept_alive;
        std::size_t protected_of_them;
    };
    // 32 places: an address's protected grants 2, the data token's 16.
    const std::vector<Case> cases = {
        {"grants of the controller's address over its budget", LetInCredential::other, 5, 2},
        {"the data token over its budget", LetInCredential::data_token, 19, 16},
    };
    for (const Case& c : cases) {
        const SteadyTestClock steady;
        PoolUnderTest pool(gateway_pool(steady, 16));
        for (int n = 0; n < c.kept_alive; ++n) {
            const int i = pool.admit("10.0.0.5");
            ASSERT_TRUE(pool.request(i, c.credential)) << c.name;
            // Its next request carried no credential: it is on its way in again.
            pool.permit(i).answered();
        }
        ASSERT_EQ(pool.pool().protected_count(), c.protected_of_them) << c.name;
        // The clock stands: every stranger is in its grace time.
        const int never_seen = pool.admit("10.0.1.7");
        const int controller = pool.admit("10.0.0.5");
        for (int n = 0; pool.pool().on_the_way_count() < 32; ++n) ASSERT_GE(pool.admit(fmt::format("{}.0.0.1", 11 + n)), 0);
        // A newcomer from a quiet /8: the 10/8's older stranger makes room.
        ASSERT_GE(pool.admit("200.0.0.1"), 0) << c.name;
        EXPECT_FALSE(pool.open(never_seen)) << c.name;
        EXPECT_TRUE(pool.open(controller)) << c.name;
    }
}

// The controller's kept-alive connections back on their way in (a request
// without the token came on each), each of which carried the data token
// before, are protected: sixteen at least at any limit, whatever floods the
// pool.
TEST(AdmissionPool, TheDataTokenKeepsSixteenProtectedPlacesAtAnyLimit) {
    for (const std::size_t limit : {8u, 32u, 256u}) {
        const SteadyTestClock steady;
        const auto settings = gateway_pool(steady, limit);
        gateway::ListenerLimits shape = gateway::make_data_gateway_limits(limit);
        PoolUnderTest pool({.let_in_limit = limit,
                            .on_the_way_limit = shape.pool->on_the_way_limit(),
                            .reserved_for_data_token = shape.pool->reserved_for_data_token(),
                            .grace = settings.grace,
                            .clock = settings.clock,
                            .steady_clock = settings.steady_clock});
        EXPECT_GE(pool.pool().budgets().data_token, 16u) << limit;
        std::vector<int> kept_alive;
        for (int n = 0; n < 16; ++n) {
            const int i = pool.admit("127.0.0.5");
            kept_alive.push_back(i);
            ASSERT_TRUE(pool.request(i, LetInCredential::data_token)) << limit << " " << n;
            // Its next request carried no credential: it is on its way in again.
            pool.permit(i).answered();
        }
        EXPECT_EQ(pool.pool().let_in_count(), 0u) << limit;
        EXPECT_EQ(pool.pool().protected_count(), 16u) << limit;
        steady.advance(1s);
        for (int n = 0; n < 2000; ++n) {
            pool.admit(fmt::format("127.{}.{}.1", n % 255, n / 255));
            steady.advance(1ms);
        }
        std::size_t still_open = 0;
        for (const int i : kept_alive) still_open += pool.open(i) ? 1 : 0;
        EXPECT_EQ(still_open, 16u) << limit;
        // A never-seen client still gets a place.
        EXPECT_GE(pool.admit("10.9.0.1"), 0) << limit;
    }
}

}  // namespace
}  // namespace tamber_worker::gateway_test

namespace tamber_worker::gateway_test {
namespace {

// At small limits a holder's connection, let in and then idle between its
// requests, holds the only place its credential may take: another scraper
// (the scrape token is one holder) or another node's peer takes that place
// back, and the idle connection, left open, waits for its next request on
// its way in, where it takes a place back the same way. A place in use
// (its request not answered yet) is never taken.
TEST(AdmissionPool, AnIdleHolderGivesItsPlaceToOneThatHoldsLess) {
    struct Case {
        const char* name;
        std::size_t limit;
        std::size_t reserved;
        std::string first;
        std::string second;
    };
    const std::string scrape(gateway::kScrapeTokenHolder);
    // (At each of these limits the first holder's share is one place.)
    const std::vector<Case> cases = {
        {"gateway limit 2, two scrapers", 2, 1, scrape, scrape},
        {"gateway limit 3, two scrapers", 3, 1, scrape, scrape},
        {"transfer limit 1, two nodes' grants", 1, 0, "transfer grant a", "transfer grant b"},
    };
    for (const Case& c : cases) {
        PoolUnderTest pool({.let_in_limit = c.limit, .on_the_way_limit = 32, .reserved_for_data_token = c.reserved});
        const auto let_in = [&](int i, const std::string& holder) {
            return pool.permit(i).let_in(LetInCredential::other, holder);
        };
        // The first takes every place its share allows, each answered and kept alive.
        std::vector<int> first;
        for (int n = 0; n < 4; ++n) {
            const int i = pool.admit("10.0.0.8");
            if (!let_in(i, c.first)) break;
            pool.permit(i).answered();
            first.push_back(i);
        }
        ASSERT_FALSE(first.empty()) << c.name;
        const int second = pool.admit("10.0.1.9");
        EXPECT_TRUE(let_in(second, c.second)) << c.name;
        for (const int i : first) EXPECT_TRUE(pool.open(i)) << c.name;
        // In use: the first's next request waits for the second's answer.
        EXPECT_FALSE(let_in(first.front(), c.first)) << c.name;
        pool.permit(first.front()).answered();
        pool.permit(second).answered();
        EXPECT_TRUE(let_in(first.front(), c.first)) << c.name;
        EXPECT_TRUE(pool.open(second)) << c.name;
    }
}

// A holder takes a new place while it holds less than its even share, O /
// (n + 1), not only while it holds less than that share rounded down: alone
// (n = 1) beside 3 places it takes 2, its requests in flight; the next
// holder or scraper takes what is left, and then there is none.
TEST(AdmissionPool, AHolderTakesPlacesWhileBelowItsEvenShare) {
    struct Case {
        const char* name;
        AdmissionPool::Settings settings;
        // The holder of each request, from an address of its own /16 each.
        std::vector<std::string> holders;
        // Whether each gets a place, every request before it still in flight.
        std::vector<bool> let_in;
    };
    const std::string scrape(gateway::kScrapeTokenHolder);
    const std::vector<Case> cases = {
        {"gateway limit 4: three places, scrapers", gateway::data_gateway_pool_settings(4), {scrape, scrape, scrape},
         {true, true, false}},
        {"transfer limit 3: one node's grant", gateway::model_transfer_pool_settings(3),
         {"transfer grant a", "transfer grant a", "transfer grant a"}, {true, true, false}},
        {"transfer limit 5: two nodes' grants", gateway::model_transfer_pool_settings(5),
         {"transfer grant a", "transfer grant a", "transfer grant a", "transfer grant a", "transfer grant b",
          "transfer grant b", "transfer grant b"},
         {true, true, true, false, true, true, false}},
        {"transfer limit 4: one node's grant", gateway::model_transfer_pool_settings(4),
         {"transfer grant a", "transfer grant a", "transfer grant a"}, {true, true, false}},
    };
    for (const Case& c : cases) {
        PoolUnderTest pool(c.settings);
        for (std::size_t n = 0; n < c.holders.size(); ++n) {
            const int i = pool.admit(fmt::format("10.{}.0.9", n));
            EXPECT_EQ(pool.permit(i).let_in(LetInCredential::other, c.holders[n]), c.let_in[n]) << c.name << ", " << n;
        }
    }
}

// One client with the scrape token on 200 addresses of one /24, each
// connection kept alive: other scrapers still get places (from the idle
// ones of addresses holding more), and when the client comes back for them
// its network takes no more than its part of the scrape token's share.
TEST(AdmissionPool, ScrapersShareTheScrapeTokensPlacesByNetwork) {
    struct Case {
        const char* name;
        std::function<std::string(int)> others;
    };
    const std::vector<Case> cases = {
        {"others from another /16", [](int n) { return fmt::format("10.1.{}.1", 200 + n); }},
        {"others from other /24s of its /16", [](int n) { return fmt::format("10.9.{}.1", 100 + n); }},
        {"others from other /8s", [](int n) { return fmt::format("{}.1.0.1", 20 + n); }},
    };
    for (const Case& c : cases) {
        // 48 places for the others than the data token; the scrape token alone takes half.
        PoolUnderTest pool({.let_in_limit = 64, .on_the_way_limit = 128, .reserved_for_data_token = 16});
        const auto scrape = [&](const std::string& source) {
            const int i = pool.admit(source);
            const bool let_in = pool.permit(i).let_in(LetInCredential::other, gateway::kScrapeTokenHolder);
            pool.permit(i).answered();
            return let_in;
        };
        const auto flood = [](int n) { return fmt::format("10.9.9.{}", 1 + n); };
        const auto held_by_the_flood = [&] {
            std::size_t held = 0;
            for (const auto& [address, places] : pool.pool().snapshot().scrapers) {
                if (address.to_string().starts_with("10.9.9.")) held += places;
            }
            return held;
        };
        for (int n = 0; n < 200; ++n) (void)scrape(flood(n));
        EXPECT_EQ(held_by_the_flood(), 24u) << c.name;
        std::size_t others = 0;
        for (int n = 0; n < 40; ++n) others += scrape(c.others(n)) ? 1 : 0;
        EXPECT_EQ(others, 40u) << c.name;
        for (int n = 0; n < 200; ++n) (void)scrape(flood(n));
        EXPECT_LE(held_by_the_flood(), 12u) << c.name;
    }
}

// A client of a network quieter than the flood's keeps its place past its
// grace time (a handshake slowed by a loaded host) while the kernel hands
// over a silent flood at once, every one of it fresh: the flood's own go
// first, its older ones before its fresh ones, however the flood's
// connections fall among its networks (each first of a quieter /24 of the
// flood is no one of the crowd and takes a place too).
TEST(AdmissionPool, AQuietClientPastItsGraceTimeOutlastsAFreshFlood) {
    struct Case {
        const char* name;
        bool gateway;
        std::function<std::string(int)> flood;
        std::string client;
    };
    // As the listener tests flood: 400 addresses over two /24s of the client's /16.
    const auto two_24s = [](int n) { return fmt::format("127.0.{}.{}", 1 + n % 400 / 250, 1 + n % 250); };
    const auto v6_64s = [](int n) { return fmt::format("fd00:1:2:{:x}::{:x}", n % 8, 1 + n); };
    const std::vector<Case> cases = {
        {"gateway, two /24s of its /16", true, two_24s, "127.0.0.9"},
        {"transfer listener, two /24s of its /16", false, two_24s, "127.0.0.9"},
        {"gateway, another /8", true, two_24s, "10.0.0.9"},
        {"transfer listener, the /64s of its /48", false, v6_64s, "fd00:1:2:ff::9"},
    };
    for (const Case& c : cases) {
        const SteadyTestClock steady;
        const auto settings = c.gateway ? gateway::data_gateway_pool_settings(16) : gateway::model_transfer_pool_settings(16);
        PoolUnderTest pool({.let_in_limit = settings.let_in_limit,
                            .on_the_way_limit = settings.on_the_way_limit,
                            .reserved_for_data_token = settings.reserved_for_data_token,
                            .grace = settings.grace,
                            .clock = TestClock{}.reader(),
                            .steady_clock = steady.reader()});
        int n = 0;
        for (; n < 200; ++n) pool.admit(c.flood(n));
        const int client = pool.admit(c.client);
        ASSERT_GE(client, 0) << c.name;
        // Its handshake outlasts its grace time; then the kernel hands the
        // rest of the flood over at once.
        steady.advance(settings.grace + std::chrono::milliseconds(50));
        for (; n < 2200; ++n) {
            pool.admit(c.flood(n));
            ASSERT_TRUE(pool.open(client)) << c.name << ", after " << n << " of the flood";
        }
        // Its request carries a credential: it is let in.
        EXPECT_TRUE(pool.request(client)) << c.name;
    }
}

// A client behind the address a flood comes from (one NAT address) whose
// handshake outlasts its grace time, and which then pauses before its
// request: its grace time runs again from the end of its handshake, so the
// flood's newcomers, each of the crowd, take the places past their grace
// time and never its own; once those are taken they are refused.
TEST(AdmissionPool, AClientPausingAfterItsHandshakeKeepsItsPlaceAgainstTheCrowd) {
    const SteadyTestClock steady;
    PoolUnderTest pool(gateway_pool(steady, 16));
    const std::string nat = "127.0.0.9";
    const int client = pool.admit(nat);
    ASSERT_GE(client, 0);
    for (int n = 0; n < 31; ++n) ASSERT_GE(pool.admit(nat), 0);
    steady.advance(AdmissionPool::kHandshakeGrace + 50ms);
    pool.permit(client).handshake_finished();
    std::size_t refused = 0;
    for (int n = 0; n < 40; ++n) {
        refused += pool.admit(nat) < 0 ? 1 : 0;
        ASSERT_TRUE(pool.open(client)) << "after " << n + 1 << " of the flood";
    }
    EXPECT_EQ(refused, 40u - 31u);
    steady.advance(100ms);
    EXPECT_TRUE(pool.request(client));
}

// A returning client is never worse off than a never-seen one: an address
// let in before (and remembered) meets the same fate as a never-seen one at
// the same place in its networks, whatever the pool holds.
TEST(AdmissionPool, AReturningClientFaresAsANeverSeenOne) {
    struct Case {
        const char* name;
        // Who fills the pool before the client comes, and who comes after.
        std::function<std::string(int)> before;
        std::function<std::string(int)> after;
        // The clock moves this much after each connection of the flood.
        std::chrono::milliseconds step;
    };
    const auto own_network = [](int n) { return fmt::format("127.0.0.{}", 10 + n % 200); };
    const auto other_network = [](int n) { return fmt::format("127.0.7.{}", 10 + n % 200); };
    const auto its_own_address = [](int) { return std::string("127.0.0.9"); };
    const std::vector<Case> cases = {
        {"its /24's churn, past their grace", own_network, own_network, 10ms},
        {"its /24's churn, all in their grace", own_network, own_network, 0ms},
        {"another /24's churn", other_network, other_network, 10ms},
        {"a neighbour at its own address", its_own_address, its_own_address, 10ms},
        {"a neighbour at its own address, then its /24", its_own_address, own_network, 5ms},
    };
    for (const Case& c : cases) {
        // Whether the client's connection got in, and was open after each connection that came after it.
        std::array<std::vector<bool>, 2> fates;
        for (const bool returning : {false, true}) {
            const SteadyTestClock steady;
            PoolUnderTest pool(gateway_pool(steady, 8));
            if (returning) {
                ASSERT_TRUE(pool.request(pool.admit("127.0.0.9"), LetInCredential::other));
                pool.end(0);
                ASSERT_TRUE(pool.pool().knows(address("127.0.0.9"))) << c.name;
            }
            for (int n = 0; n < 40; ++n) {
                pool.admit(c.before(n));
                steady.advance(c.step);
            }
            const int client = pool.admit("127.0.0.9");
            auto& fate = fates.at(returning ? 1 : 0);
            fate.push_back(client >= 0);
            for (int n = 0; n < 40; ++n) {
                pool.admit(c.after(n));
                steady.advance(c.step);
                fate.push_back(pool.open(client));
            }
        }
        EXPECT_EQ(fates[1], fates[0]) << c.name;
    }
}

}  // namespace
}  // namespace tamber_worker::gateway_test
