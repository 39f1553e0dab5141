// Directed discovery over loopback: stand-in controllers on 127.0.0.1 answer
// (or do not) the queries of `discover_controllers`.
#include <atomic>
#include <set>

#include <gtest/gtest.h>

#include "enrollment/discovery.hpp"
#include "support/udp_fixtures.hpp"

namespace tamber_worker {
namespace {

using namespace discovery_test;
namespace asio = boost::asio;

class DirectedDiscovery : public ::testing::Test {
protected:
    std::optional<enrollment::DiscoveredController> discover(std::vector<std::string> addresses, std::uint16_t port,
                                                 std::chrono::milliseconds window,
                                                 enrollment::DiscoveryOptions options = quick_options()) {
        return network->run(enrollment::discover_controllers("lab", std::move(addresses), port, window, network->blocking(),
                                                 std::move(options)));
    }

    std::unique_ptr<TestNetwork> network = TestNetwork::on_host();
    const AnnounceFields fields;
};

TEST_F(DirectedDiscovery, FindsTheControllerThatAnswers) {
    Responder controller(*network, endpoint("127.0.0.1", 0), answer_nth(0, {announce_text(fields)}));

    EXPECT_EQ(discover({"wss://127.0.0.1:8443"}, controller.port(), 30s), controller_of(fields));

    // (A stalled machine may let a round pass before the answer lands: more queries are fine.)
    const auto queries = controller.received();
    ASSERT_GE(queries.size(), 1u);
    const auto query = json::parse(queries[0].text);
    ASSERT_TRUE(query);
    EXPECT_EQ(query->at("cluster"), "lab");
    EXPECT_EQ(query->at("directed_to"), "127.0.0.1");
}

// Answers count only from a target's own address and port; a decoy's
// acceptable announce is no answer.
TEST_F(DirectedDiscovery, IgnoresAnswersFromOtherAddressesAndPorts) {
    AnnounceFields decoy = fields;
    decoy.spki_pin = "PIN-DECOY";
    Responder controller(*network, endpoint("127.0.0.1", 0),
                         [&](std::size_t index, const Responder::Received& query) -> std::vector<std::string> {
                             if (index == 0) {
                                 // Same address, another port; another loopback address, the target's port.
                                 send_from(network->io(), endpoint("127.0.0.1", 0), query.sender,
                                           announce_text(decoy));
                                 send_from(network->io(), endpoint("127.0.0.2", controller.port()), query.sender,
                                           announce_text(decoy));
                                 return {};
                             }
                             return {announce_text(fields)};
                         });

    EXPECT_EQ(discover({"127.0.0.1"}, controller.port(), 30s), controller_of(fields));
    EXPECT_GE(controller.count(), 2u);
}

// The controller answers only the third query: a lost query is repeated
// each resend interval until the window ends.
TEST_F(DirectedDiscovery, RepeatsQueriesUntilAnswered) {
    Responder controller(*network, endpoint("127.0.0.1", 0), answer_nth(2, {announce_text(fields)}));

    EXPECT_EQ(discover({"127.0.0.1"}, controller.port(), 30s), controller_of(fields));

    const auto queries = controller.received();
    ASSERT_GE(queries.size(), 3u);
    // Every round builds its query anew, always from the same socket.
    EXPECT_EQ(queries[1].sender, queries[0].sender);
    EXPECT_EQ(queries[2].sender, queries[0].sender);
}

// Junk from the target itself, a foreign cluster and unreadable bytes must
// not make the worker query faster than once per resend interval: otherwise
// anyone able to send datagrams to its port could make it flood the LAN.
TEST_F(DirectedDiscovery, JunkDoesNotHastenQueries) {
    AnnounceFields foreign = fields;
    foreign.cluster = "other";
    // The answer is made on the network's thread, which may still answer a
    // last query after the test body has returned: it owns its copy.
    Responder controller(*network, endpoint("127.0.0.1", 0),
                         [foreign](std::size_t, const Responder::Received&) {
                             std::vector<std::string> junk;
                             for (int i = 0; i < 10; ++i) {
                                 junk.push_back("not json");
                                 junk.push_back(announce_text(foreign));
                                 junk.push_back("{}");
                             }
                             return junk;
                         });

    const auto window = 450ms;
    const auto resend = 100ms;
    EXPECT_EQ(discover({"127.0.0.1"}, controller.port(), window, quick_options(resend)), std::nullopt);
    // Rounds start at 0, 100, 200, 300 and 400 ms at the most.
    EXPECT_GE(controller.count(), 1u);
    EXPECT_LE(controller.count(), 5u);
}

TEST_F(DirectedDiscovery, ZeroWindowStillSendsOneRound) {
    Responder controller(*network, endpoint("127.0.0.1", 0), answer_nth(0, {announce_text(fields)}));

    EXPECT_EQ(discover({"127.0.0.1"}, controller.port(), 0ms), std::nullopt);
    wait_until([&] { return controller.count() == 1; });
}

// Every resolved IPv4 address is one target, queried once per round with the
// host configured first for it; IPv6 addresses, failed lookups and addresses
// that do not parse are skipped.
TEST_F(DirectedDiscovery, TargetsFromResolvedHosts) {
    Responder controller(*network, endpoint("127.0.0.1", 0), answer_nth(1, {announce_text(fields)}));
    std::mutex mutex;
    std::vector<std::string> looked_up;
    enrollment::DiscoveryOptions options = quick_options();
    options.resolve = [&](const std::string& host) -> std::vector<asio::ip::address> {
        {
            std::lock_guard lock(mutex);
            looked_up.push_back(host);
        }
        if (host == "ctl-a") return {asio::ip::make_address("::1"), asio::ip::make_address("127.0.0.1")};
        if (host == "ctl-b") return {asio::ip::make_address("127.0.0.1")};
        if (host == "v6-only") return {asio::ip::make_address("::1")};
        return {};
    };

    EXPECT_EQ(discover({"v6-only", "wss://ctl-a:9443", "gone.lab", "ctl-b:8443", "wss://ctl-c:port", "wss://:1"},
                       controller.port(), 30s, options),
              controller_of(fields));

    // One target: every query (one per round) is directed at the host configured first.
    const auto queries = controller.received();
    ASSERT_GE(queries.size(), 2u);
    for (const auto& query : queries) EXPECT_EQ(json::parse(query.text)->at("directed_to"), "ctl-a");
    std::lock_guard lock(mutex);
    EXPECT_EQ(looked_up, (std::vector<std::string>{"v6-only", "ctl-a", "gone.lab", "ctl-b"}));
}

TEST_F(DirectedDiscovery, LiteralAddressesAreNotLookedUp) {
    Responder controller(*network, endpoint("127.0.0.1", 0), answer_nth(0, {announce_text(fields)}));
    enrollment::DiscoveryOptions options = quick_options();
    std::atomic<int> lookups = 0;
    options.resolve = [&](const std::string&) -> std::vector<asio::ip::address> {
        ++lookups;
        return {asio::ip::make_address("127.0.0.1")};
    };

    EXPECT_EQ(discover({"127.0.0.1:9443", "wss://[::1]:9443", "ctl-a"}, controller.port(), 30s, options),
              controller_of(fields));
    EXPECT_EQ(json::parse(controller.received().at(0).text)->at("directed_to"), "127.0.0.1");
    EXPECT_EQ(lookups, 1);
}

// Nothing to ask: none at once, without a socket or a datagram. (A call that
// waited for its window here would run for an hour.)
TEST_F(DirectedDiscovery, NothingResolvesReturnsAtOnce) {
    enrollment::DiscoveryOptions options = quick_options();
    options.resolve = [](const std::string& host) -> std::vector<asio::ip::address> {
        if (host == "v6-only") return {asio::ip::make_address("::1")};
        return {};
    };
    EXPECT_EQ(discover({"v6-only", "gone.lab", "wss://ctl:notaport", "::1"}, 48700, std::chrono::hours(1), options),
              std::nullopt);
    EXPECT_EQ(discover({}, 48700, std::chrono::hours(1), options), std::nullopt);
}

// The receive buffer holds 4096 bytes: a longer announce is cut and fails to read.
TEST_F(DirectedDiscovery, LongAnnouncesAreCut) {
    const auto padded = [&](std::size_t size) {
        std::string text = announce_text(fields);
        text.insert(text.size() - 1, R"(,"pad":")" + std::string(size - text.size() - 9, 'x') + "\"");
        EXPECT_EQ(text.size(), size);
        return text;
    };
    for (const auto& [size, found] : std::vector<std::pair<std::size_t, bool>>{{4096, true}, {4097, false}}) {
        Responder controller(*network, endpoint("127.0.0.1", 0), answer_nth(0, {padded(size)}));
        const auto result = discover({"127.0.0.1"}, controller.port(), found ? 30s : 300ms);
        EXPECT_EQ(result.has_value(), found) << size;
    }
}

}  // namespace
}  // namespace tamber_worker
