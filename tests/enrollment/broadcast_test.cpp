// Broadcast discovery between two private network namespaces joined by a veth
// pair: the worker's broadcasts reach a stand-in on the controller's side of
// the link and go nowhere else.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "enrollment/discovery.hpp"
#include "support/udp_fixtures.hpp"

namespace tamber_worker {
namespace {

using namespace discovery_test;

class BroadcastDiscovery : public ::testing::Test {
protected:
    void SetUp() override {
        auto linked = LinkedNetworks::create();
        if (!linked) GTEST_SKIP() << "broadcast tests need private network namespaces: " << linked.error();
        networks = std::move(*linked);
        port = free_udp_port(*networks.controller, "0.0.0.0");
        // The link carries traffic before a test's short window starts.
        Responder warm_up(*networks.controller, endpoint("0.0.0.0", port),
                          [&](std::size_t, const Responder::Received&) {
                              return std::vector<std::string>{announce_text(fields)};
                          });
        ASSERT_TRUE(first(60s)) << "the link between the namespaces carries no traffic";
    }

    std::optional<enrollment::DiscoveredController> first(std::chrono::milliseconds window,
                                              enrollment::DiscoveryOptions options = quick_options()) {
        return networks.worker->run(enrollment::broadcast_discover_first("lab", port, window, std::move(options)));
    }
    std::vector<enrollment::DiscoveredController> all(std::chrono::milliseconds window) {
        return networks.worker->run(enrollment::broadcast_discover_all("lab", port, window, quick_options()));
    }

    LinkedNetworks networks;
    std::uint16_t port = 0;
    const AnnounceFields fields;
};

TEST_F(BroadcastDiscovery, FirstFindsAControllerAcrossTheLink) {
    Responder controller(*networks.controller, endpoint("0.0.0.0", port), answer_nth(0, {announce_text(fields)}));

    EXPECT_EQ(first(30s), controller_of(fields));

    const auto queries = controller.received();
    ASSERT_FALSE(queries.empty());
    EXPECT_EQ(queries[0].sender.address().to_string(), LinkedNetworks::kWorkerAddress);
    const auto query = json::parse(queries[0].text);
    ASSERT_TRUE(query);
    EXPECT_EQ(query->at("cluster"), "lab");
    EXPECT_FALSE(query->contains("directed_to"));
}

TEST_F(BroadcastDiscovery, FirstAcceptsAnAnswerFromLoopback) {
    Responder local(*networks.worker, endpoint("127.0.0.1", port), answer_nth(0, {announce_text(fields)}));

    EXPECT_EQ(first(30s), controller_of(fields));
    EXPECT_EQ(local.received().at(0).sender.address().to_string(), "127.0.0.1");
}

TEST_F(BroadcastDiscovery, FirstGivesNoneWhenNobodyAnswers) {
    AnnounceFields foreign = fields;
    foreign.cluster = "other";
    Responder controller(*networks.controller, endpoint("0.0.0.0", port),
                         [&](std::size_t, const Responder::Received&) {
                             return std::vector<std::string>{announce_text(foreign), "junk"};
                         });

    EXPECT_EQ(first(250ms), std::nullopt);
    EXPECT_GE(controller.count(), 1u);
}

// Broadcast is where a flood would hurt most: every junk datagram answered
// by a new broadcast would reach every host of the LAN.
TEST_F(BroadcastDiscovery, JunkDoesNotHastenBroadcasts) {
    Responder controller(*networks.controller, endpoint("0.0.0.0", port),
                         [](std::size_t, const Responder::Received&) {
                             return std::vector<std::string>(30, "{\"v\":2}");
                         });

    EXPECT_EQ(first(450ms, quick_options(100ms)), std::nullopt);
    EXPECT_GE(controller.count(), 1u);
    EXPECT_LE(controller.count(), 5u);
}

// `broadcast_discover_all` keeps one entry per CA pin, in order of first
// arrival; an entry is replaced only when it is closed to enrollment and the
// newcomer is open.
TEST_F(BroadcastDiscovery, AllKeepsOneEntryPerPin) {
    const auto announce = [&](std::string pin, std::string mode, std::string host = "ctl.lab") {
        AnnounceFields announced = fields;
        announced.spki_pin = std::move(pin);
        announced.enrollment_mode = std::move(mode);
        announced.host = std::move(host);
        return announced;
    };
    struct Case {
        std::string name;
        std::vector<AnnounceFields> sent;
        std::vector<AnnounceFields> kept;
    };
    const std::vector<Case> cases{
        {"closed, then open: the open one takes the place",
         {announce("A", "disabled"), announce("A", "approval")},
         {announce("A", "approval")}},
        {"open, then closed: the open one stays",
         {announce("A", "approval"), announce("A", "disabled")},
         {announce("A", "approval")}},
        {"two open ones with one pin: the first stays",
         {announce("A", "approval", "one"), announce("A", "automatic", "two")},
         {announce("A", "approval", "one")}},
        {"two pins in order of arrival",
         {announce("B", "automatic"), announce("A", "automatic")},
         {announce("B", "automatic"), announce("A", "automatic")}},
        {"replaced in place",
         {announce("A", "disabled", "one"), announce("B", "disabled"), announce("A", "automatic", "two")},
         {announce("A", "automatic", "two"), announce("B", "disabled")}},
    };
    for (const Case& test : cases) {
        std::vector<std::string> datagrams{"junk"};
        for (const AnnounceFields& sent : test.sent) datagrams.push_back(announce_text(sent));
        Responder controller(*networks.controller, endpoint("0.0.0.0", port), answer_nth(0, datagrams));

        std::vector<enrollment::DiscoveredController> expected;
        for (const AnnounceFields& kept : test.kept) expected.push_back(controller_of(kept));
        EXPECT_EQ(all(300ms), expected) << test.name;
        // The whole window is used: later rounds were sent and went unanswered.
        EXPECT_GE(controller.count(), 2u) << test.name;
    }
}

TEST_F(BroadcastDiscovery, AllKeepsNoMoreThanTheFirstPinsOfAFlood) {
    std::vector<std::string> datagrams;
    std::vector<enrollment::DiscoveredController> expected;
    for (std::size_t i = 0; i < enrollment::kMaxDiscoveredControllers + 8; ++i) {
        AnnounceFields announced = fields;
        announced.spki_pin = fmt::format("PIN-{}", i);
        datagrams.push_back(announce_text(announced));
        if (i < enrollment::kMaxDiscoveredControllers) expected.push_back(controller_of(announced));
    }
    // A known pin still takes its open replacement when the list is full.
    AnnounceFields reopened = fields;
    reopened.spki_pin = "PIN-0";
    reopened.enrollment_mode = "approval";
    reopened.host = "reopened";
    AnnounceFields first_closed = fields;
    first_closed.spki_pin = "PIN-0";
    first_closed.enrollment_mode = "disabled";
    datagrams.front() = announce_text(first_closed);
    datagrams.push_back(announce_text(reopened));
    expected.front() = controller_of(reopened);
    Responder controller(*networks.controller, endpoint("0.0.0.0", port), answer_nth(0, datagrams));

    // A window long enough for the whole flood to arrive on a loaded machine.
    EXPECT_EQ(all(2s), expected);
}

TEST_F(BroadcastDiscovery, AllGivesAnEmptyListWhenNobodyAnswers) {
    EXPECT_TRUE(all(150ms).empty());
}

}  // namespace
}  // namespace tamber_worker
