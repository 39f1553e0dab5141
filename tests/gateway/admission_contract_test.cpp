// The admission contract's checker catches each rule broken, on states made
// by hand (the pool itself never makes them; the fuzz target drives the pool
// with it), and lets a sound eviction pass.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/admission_pool.hpp"

namespace tamber_worker::gateway_test {
namespace {

using namespace std::chrono_literals;
using gateway::AdmissionPool;
using gateway::AdmissionSnapshot;
using Claim = gateway::AdmittedConnection::Claim;

// One connection on its way in, past its grace time unless `in_grace`;
// `shown`: the credential a request of it carried before (none: none).
AdmissionSnapshot::Waiting waiting(std::uint64_t order, const std::string& source, Claim shown = Claim::none,
                                   Claim claim = Claim::none, bool in_grace = false) {
    const auto key = gateway::address_key(boost::asio::ip::make_address(source));
    return {.source = key,
            .groups = {gateway::group_key(key, 0), gateway::group_key(key, 1), gateway::group_key(key, 2)},
            .order = order,
            .arrived = in_grace ? std::chrono::steady_clock::time_point(2h) : std::chrono::steady_clock::time_point(1h),
            .credential_before = shown != Claim::none,
            .data_token_before = shown == Claim::data_token,
            .claim = claim};
}

// A pool of 8 on the way (4 let in), its clock past every arrival, and a
// grace time that ends between the two arrival times `waiting` sets.
AdmissionSnapshot empty_state() {
    AdmissionPool pool({.let_in_limit = 4, .on_the_way_limit = 8, .grace = 30min});
    AdmissionSnapshot state = pool.snapshot();
    state.now = std::chrono::steady_clock::time_point(2h);
    return state;
}

// `before` full of the given connections, `after` its next event: an
// admission of `newcomer` that evicted `evicted` (none: refused).
std::pair<AdmissionSnapshot, AdmissionSnapshot> admission(std::vector<AdmissionSnapshot::Waiting> full,
                                                          const std::string& newcomer,
                                                          std::optional<std::uint64_t> evicted) {
    AdmissionSnapshot before = empty_state();
    before.waiting = std::move(full);
    AdmissionSnapshot after = before;
    after.events = before.events + 1;
    after.admission_event = after.events;
    after.last_admission = {.newcomer = boost::asio::ip::make_address(newcomer), .admitted = evicted.has_value()};
    if (evicted) {
        after.last_admission.evicted = {*evicted};
        std::erase_if(after.waiting, [&](const auto& w) { return w.order == *evicted; });
        after.waiting.push_back(waiting(100, newcomer));
    }
    return {before, after};
}

std::vector<AdmissionSnapshot::Waiting> flood_of(const std::string& prefix, std::uint64_t first, int count) {
    std::vector<AdmissionSnapshot::Waiting> connections;
    for (int n = 0; n < count; ++n) {
        connections.push_back(waiting(first + static_cast<std::uint64_t>(n), prefix + std::to_string(n + 1)));
    }
    return connections;
}

TEST(AdmissionContract, EachBrokenRuleIsNamed) {
    struct Case {
        const char* name;
        std::function<std::pair<AdmissionSnapshot, AdmissionSnapshot>()> states;
        // The rule's number the text starts with; none: all hold.
        std::optional<char> rule;
    };
    const std::vector<Case> cases = {
        {"the flood's oldest goes for a newcomer from elsewhere",
         [] {
             auto full = flood_of("10.1.0.", 1, 7);
             full.push_back(waiting(8, "10.2.0.1"));
             return admission(full, "10.3.0.1", 1);
         },
         std::nullopt},
        {"a protected connection evicted",
         [] {
             auto full = flood_of("10.1.0.", 2, 7);
             full.insert(full.begin(), waiting(1, "10.2.0.1", Claim::data_token, Claim::data_token));
             return admission(full, "10.3.0.1", 1);
         },
         '1'},
        {"a connection protected by a credential it did not show",
         [] {
             auto full = flood_of("10.1.0.", 2, 7);
             full.insert(full.begin(), waiting(1, "10.2.0.1", Claim::other, Claim::data_token));
             AdmissionSnapshot before = empty_state();
             before.waiting = full;
             return std::pair{before, before};
         },
         '1'},
        {"a stranger's evicted before a higher-ranked one",
         [] {
             auto full = flood_of("10.1.0.", 1, 7);
             full.push_back(waiting(8, "10.2.0.1"));
             return admission(full, "10.3.0.1", 8);
         },
         '1'},
        {"one that showed a credential evicted while one that showed none is there",
         [] {
             auto full = flood_of("10.1.0.", 2, 7);
             full.insert(full.begin(), waiting(1, "10.1.0.100", Claim::other));
             return admission(full, "10.3.0.1", 1);
         },
         '2'},
        {"one in its grace time evicted while one past it is there",
         [] {
             auto full = flood_of("10.1.0.", 2, 6);
             full.insert(full.begin(), waiting(1, "10.1.0.100", Claim::none, Claim::none, true));
             full.push_back(waiting(8, "10.4.0.1"));
             return admission(full, "10.3.0.1", 1);
         },
         '2'},
        {"a neighbour's older connection goes before the controller's newer one in its grace time",
         [] {
             auto full = flood_of("10.1.0.", 1, 6);
             full.push_back(waiting(7, "10.1.0.1"));
             full.push_back(waiting(8, "10.1.0.1", Claim::none, Claim::none, true));
             return admission(full, "10.3.0.1", 1);
         },
         std::nullopt},
        {"a newcomer from a quieter /16 refused",
         [] { return admission(flood_of("10.1.0.", 1, 8), "10.1.1.1", std::nullopt); }, '3'},
        {"a newcomer of the crowd refused",
         [] { return admission(flood_of("10.1.0.", 1, 8), "10.1.0.200", std::nullopt); }, std::nullopt},
        {"a budget above half the pool",
         [] {
             auto [before, after] = admission(flood_of("10.1.0.", 1, 8), "10.1.0.200", std::nullopt);
             after.budgets.per_network = 5;
             return std::pair{before, after};
         },
         '4'},
        {"a holder above an even share",
         [] {
             AdmissionSnapshot before = empty_state();
             AdmissionSnapshot after = before;
             after.events = after.let_in_event = before.events + 1;
             after.holders = {{"grant a", 3}, {"grant b", 1}};
             after.let_in = after.let_in_by_other = 4;
             after.last_let_in = {.source = boost::asio::ip::make_address("10.0.0.1"),
                                  .holder = "grant a",
                                  .granted = true,
                                  .new_share = true};
             return std::pair{before, after};
         },
         '5'},
        {"the data token refused with places free",
         [] {
             AdmissionSnapshot before = empty_state();
             AdmissionSnapshot after = before;
             after.events = after.let_in_event = before.events + 1;
             after.last_let_in = {.source = boost::asio::ip::make_address("10.0.0.5"),
                                  .credential = gateway::LetInCredential::data_token};
             return std::pair{before, after};
         },
         '5'},
        {"another credential's connection protected before one that showed the data token",
         [] {
             auto full = flood_of("10.1.0.", 3, 6);
             full.insert(full.begin(), waiting(2, "10.2.0.1", Claim::other, Claim::other));
             full.insert(full.begin(), waiting(1, "10.2.0.1", Claim::data_token));
             AdmissionSnapshot before = empty_state();
             before.waiting = full;
             return std::pair{before, before};
         },
         '6'},
        {"a data token budget below sixteen",
         [] {
             AdmissionSnapshot before = empty_state();
             before.on_the_way_limit = 64;
             before.budgets.data_token = before.budgets.per_address_data_token = 8;
             return std::pair{before, before};
         },
         '4'},
    };
    for (const Case& c : cases) {
        const auto [before, after] = c.states();
        const auto broken = gateway::check_admission_contract(before, after);
        if (!c.rule) {
            EXPECT_FALSE(broken) << c.name << ": " << broken.value_or("");
            continue;
        }
        ASSERT_TRUE(broken) << c.name;
        EXPECT_EQ(broken->front(), *c.rule) << c.name << ": " << *broken;
    }
}

}  // namespace
}  // namespace tamber_worker::gateway_test
