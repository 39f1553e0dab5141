// The discovery relay module: the command's checks and reply, the relay task
// binding, answering, rebinding and going quiet, the answer budget per source,
// and a relay answering a worker across a private network link.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "enrollment/discovery.hpp"
#include "support/udp_fixtures.hpp"
#include "enrollment/discovery_relay.hpp"
#include "protocol/enrollment.hpp"
#include "support/session_harness.hpp"

namespace tamber_worker {
namespace {

using namespace discovery_test;
using enrollment::AnswerLimits;
using enrollment::AnswerRateLimiter;
using enrollment::DiscoveryRelayModule;
using enrollment::DiscoveryRelayOptions;
using enrollment::RelayStatus;
namespace asio = boost::asio;

// Build identity handed to each relay in these tests. The first member comes back in an announce
// as managerVersion and the JSON value as managerBuildInfo, which
// AnswersAcceptedQueriesFromTheDiscoveryPort checks.
const enrollment::AnnounceSender kSender{"9.9.9", json::Value{{"buildId", "9.9.9"}}};

DiscoveryRelayOptions loopback_options() {
    DiscoveryRelayOptions options;
    // Off the host's LAN: tests outside a private namespace listen on loopback only.
    options.bind_address = "127.0.0.1";
    options.answer_limits.burst = 1000;
    options.announce_sender = [] { return kSender; };
    return options;
}

// A complete, enabled configuration that passes the module's checks as long as the port is not 0;
// tests change one copy at a time. The authority is written in mixed case on purpose, so that a
// query for " ctl.LAB " shows how names are compared.
json::Value config_payload(std::uint16_t port) {
    return json::Value{
        {"enabled", true},
        {"cluster", "lab"},
        {"host", "ctl.lab"},
        {"mtlsPort", 9443},
        {"spkiPin", "PIN-A"},
        {"enrollmentMode", "approval"},
        {"directedAuthorities", {"Ctl.Lab"}},
        {"discoveryPort", port},
    };
}

// The reply of a command that was accepted. A relay that is switched off and one that could not
// bind both have active false; only the error, null by default, tells them apart.
json::Value reply(bool enabled, std::uint16_t port, bool active, json::Value error = nullptr) {
    return json::Value{{"enabled", enabled}, {"discoveryPort", port}, {"active", active}, {"error", error}};
}

// Owns one module together with the context and the tasks it runs with. Construction starts
// nothing, so a test can also send a command while no relay task exists. The fixture keeps
// references into the network, which therefore has to outlive it.
class RelayFixture {
public:
    explicit RelayFixture(TestNetwork& network, DiscoveryRelayOptions options = loopback_options())
        : network_(network), module(std::make_unique<DiscoveryRelayModule>(std::move(options))) {
        context = std::make_shared<const router::ModuleContext>(
            router::ModuleContext{.executor = network.executor(), .blocking = std::ref(network.blocking())});
    }
    // All tasks are told to stop before the first wait, so none is still working while another is
    // waited for. The module and the context are destroyed only after this body, so a task that is
    // winding down still finds them. Without start() both loops have nothing to do.
    ~RelayFixture() {
        for (const core::TaskHandle& task : tasks) task.abort();
        for (const core::TaskHandle& task : tasks) network_.run(task.wait());
    }

    // Call it once per fixture: a second call would replace the handles, and the destructor would
    // no longer stop and wait for the first tasks.
    void start() { tasks = module->spawn_tasks(context); }

    // Blocks until the handler has finished, which for an accepted command includes the wait for
    // the relay's status. That is why the tests call start() first, except where the missing relay
    // is the point.
    router::CommandResult apply(json::Value payload, std::string type = "cmd:lan_discovery_config") {
        return network_.run(module->handle(std::move(type), std::move(payload), *context));
    }

    // Sends each datagram from a socket of its own, then a plain query from
    // one more; the relay takes datagrams in arrival order, so once that last
    // one is answered, every earlier answer has been delivered (on loopback a
    // send lands in the receiver's queue before it returns). Gives the answer
    // to each datagram, or none.
    std::vector<std::optional<std::string>> answers(std::uint16_t port, const std::vector<std::string>& datagrams,
                                                    std::string_view from = "127.0.0.1") {
        // The body may wait up to 30 s for an answer, and the relay has to keep running meanwhile;
        // hence call_blocking and not the plain call used for short socket work.
        return network_.call_blocking([&] {
            const udp::endpoint relay = endpoint("127.0.0.1", port);
            std::vector<udp::socket> sockets;
            for (const std::string& datagram : datagrams) {
                sockets.emplace_back(network_.io(), endpoint(from, 0));
                sockets.back().send_to(asio::buffer(datagram), relay);
            }
            udp::socket last(network_.io(), endpoint("127.0.0.3", 0));
            last.send_to(asio::buffer(protocol::build_discovery_query("lab", std::nullopt)), relay);
            std::vector<char> buffer(8192);
            udp::endpoint sender;
            std::vector<std::optional<std::string>> answers;
            if (!receive_within(last, buffer, sender, 30s)) {
                ADD_FAILURE() << "the relay did not answer a plain query";
                // The list is empty here, shorter than the datagrams sent. Callers check the size
                // or use at(), which throws, so a silent relay cannot lead to a read past the end.
                return answers;
            }
            EXPECT_EQ(sender, relay) << "answers come from the discovery port";
            for (udp::socket& socket : sockets) {
                // No waiting is needed: the closing query has been answered, so an answer to this
                // earlier datagram would already be in the queue. Receiving without this check
                // would block forever on a query the relay ignored.
                if (socket.available() == 0) {
                    answers.emplace_back();
                    continue;
                }
                const std::size_t got = socket.receive_from(asio::buffer(buffer), sender);
                answers.emplace_back(std::string(buffer.data(), got));
                EXPECT_EQ(socket.available(), 0u) << "one answer per query";
            }
            return answers;
        });
    }

    // Meant for a relay that is expected to answer. Against a silent one the closing query fails
    // as well, so at(0) throws instead of this giving false; use port_released to show that a
    // relay has gone quiet.
    bool answers_broadcast(std::uint16_t port) {
        return answers(port, {protocol::build_discovery_query("lab", std::nullopt)}).at(0).has_value();
    }

    // Whether the relay has let go of `port` (binding it ourselves succeeds).
    bool port_released(std::uint16_t port) {
        return network_.call([&] {
            udp::socket socket(network_.io(), udp::v4());
            boost::system::error_code error;
            // Address reuse is not switched on, so the bind fails while the relay still holds the
            // port. The socket closes at the end of the lambda, which leaves the port free for the
            // next configuration.
            socket.bind(endpoint("127.0.0.1", port), error);
            return !error;
        });
    }

    TestNetwork& network_;
    // Held by pointer so that TaskEndsWithItsModule can destroy the module while the rest of the
    // fixture lives on.
    std::unique_ptr<DiscoveryRelayModule> module;
    std::shared_ptr<const router::ModuleContext> context;
    std::vector<core::TaskHandle> tasks;
};

class DiscoveryRelay : public ::testing::Test {
protected:
    // Declared before the relay because members are destroyed in reverse order: the relay's
    // destructor still runs its waits on this network.
    std::unique_ptr<TestNetwork> network = TestNetwork::on_host();
    RelayFixture relay{*network};
    std::uint16_t port = free_udp_port(*network);
};

// The relay is not started here, so available is true without any running task or bound socket.
// Whether the relay is really answering is told by the status and by the command's reply.
TEST_F(DiscoveryRelay, ModuleDescription) {
    EXPECT_EQ(relay.module->name(), "discovery_relay");
    EXPECT_EQ(std::vector<std::string_view>(relay.module->commands().begin(), relay.module->commands().end()),
              std::vector<std::string_view>{"cmd:lan_discovery_config"});
    const router::Capability capability = relay.module->describe(*relay.context);
    EXPECT_EQ(capability.name, "discovery_relay");
    EXPECT_TRUE(capability.available);
    EXPECT_EQ(capability.detail, "host-network UDP responder controlled by the controller");
}

TEST_F(DiscoveryRelay, CommandChecks) {
    relay.start();
    // Every case begins with a fresh valid payload, so a refusal can only come from what the case
    // itself changed.
    const auto changed = [&](std::function<void(json::Value&)> change) {
        json::Value payload = config_payload(port);
        change(payload);
        return payload;
    };
    const auto bad = [](std::string text) { return std::unexpected(router::CommandError::bad_payload(std::move(text))); };
    const std::string cluster_text = "cluster must contain 1..64 characters";
    const std::string ports_text = "ports must be non-zero";
    const std::string host_pin_text = "enabled discovery requires host and spkiPin";
    struct Case {
        std::string name;
        json::Value payload;
        router::CommandResult expected;
    };
    // The table also fixes which checks depend on enabled. Cluster, ports and the mode's spelling
    // are checked even when discovery is off; host, pin and the token-only rule matter only when
    // it is on. The case with three faults shows that the cluster is checked before the port and
    // the mode.
    const std::vector<Case> cases{
        {"directedAuthorities missing while disabled",
         changed([](json::Value& p) { p["enabled"] = false; p.erase("directedAuthorities"); }),
         bad("missing field `directedAuthorities`")},
        {"cluster blank", changed([](json::Value& p) { p["cluster"] = " \t "; }), bad(cluster_text)},
        {"cluster of 65 bytes", changed([](json::Value& p) { p["cluster"] = std::string(65, 'c'); }),
         bad(cluster_text)},
        {"cluster of 33 two-byte characters",
         changed([](json::Value& p) {
             std::string cluster;
             // Each of these characters takes two bytes in UTF-8, so the name has 33 characters
             // but 66 bytes. It is refused, which shows that the limit of 64 is measured in bytes.
             for (int i = 0; i < 33; ++i) cluster += "\u00e9";
             p["cluster"] = cluster;
         }),
         bad(cluster_text)},
        {"the first check wins",
         changed([](json::Value& p) { p["cluster"] = ""; p["discoveryPort"] = 0; p["enrollmentMode"] = "x"; }),
         bad(cluster_text)},
        {"discovery port 0 while disabled",
         changed([](json::Value& p) { p["enabled"] = false; p["discoveryPort"] = 0; }), bad(ports_text)},
        {"mTLS port 0", changed([](json::Value& p) { p["mtlsPort"] = 0; }), bad(ports_text)},
        {"enabled without a host", changed([](json::Value& p) { p["host"] = "  "; }), bad(host_pin_text)},
        {"enabled without a pin", changed([](json::Value& p) { p["spkiPin"] = ""; }), bad(host_pin_text)},
        {"mode in other case", changed([](json::Value& p) { p["enrollmentMode"] = "Approval"; }),
         bad("invalid enrollmentMode")},
        {"unknown mode while disabled",
         changed([](json::Value& p) { p["enabled"] = false; p["enrollmentMode"] = "open"; }),
         bad("invalid enrollmentMode")},
        {"enabled in token-only mode", changed([](json::Value& p) { p["enrollmentMode"] = "disabled"; }),
         bad("discovery cannot be enabled in token-only mode")},
        {"disabled without host and pin",
         changed([](json::Value& p) {
             // With enabled true, the blank host, the blank pin and the disabled mode would each
             // be refused, as the cases above show. Switching off has to work without them.
             p["enabled"] = false;
             p["host"] = "";
             p["spkiPin"] = "";
             p["enrollmentMode"] = "disabled";
         }),
         reply(false, port, false)},
        {"cluster of 64 bytes, extra keys skipped",
         changed([](json::Value& p) {
             p["enabled"] = false;
             // The longest name that passes, one byte below the refused case of 65.
             p["cluster"] = std::string(64, 'c');
             p["somethingNew"] = {1, 2};
         }),
         reply(false, port, false)},
    };
    // The cases share one running relay. The two accepted payloads are both switched off, so they
    // expect active false, and no case here depends on a port being free.
    for (const Case& test : cases) {
        EXPECT_EQ(relay.apply(test.payload), test.expected) << test.name;
    }

    EXPECT_EQ(relay.apply(config_payload(port), "cmd:lan_discovery"),
              bad("unsupported command: cmd:lan_discovery"));
    // The reader's own message names the wrong type.
    const router::CommandResult wrong_type = relay.apply(changed([](json::Value& p) { p["mtlsPort"] = "9443"; }));
    ASSERT_FALSE(wrong_type);
    EXPECT_EQ(wrong_type.error().kind(), router::CommandError::Kind::BadPayload);
    // Only the beginning is compared, because the rest of the text is the JSON reader's own
    // wording.
    EXPECT_TRUE(wrong_type.error().display().starts_with("bad payload: invalid type: string \"9443\""))
        << wrong_type.error().display();
    const router::CommandResult null_payload = relay.apply(nullptr);
    ASSERT_FALSE(null_payload);
    EXPECT_TRUE(null_payload.error().display().starts_with("bad payload: invalid type: null"))
        << null_payload.error().display();
}

TEST_F(DiscoveryRelay, AnswersAcceptedQueriesFromTheDiscoveryPort) {
    relay.start();
    EXPECT_EQ(relay.apply(config_payload(port)), reply(true, port, true));
    // The members are the error, the generation and whether the relay is active. The generation is
    // 1 after the first accepted command and goes up with each further one.
    EXPECT_EQ(relay.module->current_status(), (RelayStatus{std::nullopt, 1, true}));

    // Same order as the expected flags below. The second query matches the configured "Ctl.Lab"
    // although its case differs and it has spaces around it. The other four differ in authority,
    // cluster or version, or are not JSON at all, and they get silence and not an error reply.
    const std::vector<std::string> queries{
        protocol::build_discovery_query("lab", std::nullopt),
        protocol::build_discovery_query("lab", " ctl.LAB "),
        protocol::build_discovery_query("lab", "other.lab"),
        protocol::build_discovery_query("other", std::nullopt),
        R"({"v":3,"kind":"tamber.query","cluster":"lab"})",
        "junk",
    };
    const auto answers = relay.answers(port, queries);
    ASSERT_EQ(answers.size(), queries.size());
    const std::vector<bool> expected{true, true, false, false, false, false};
    for (std::size_t i = 0; i < queries.size(); ++i) EXPECT_EQ(answers[i].has_value(), expected[i]) << queries[i];

    ASSERT_TRUE(answers[0]);
    const auto announce = json::parse(*answers[0]);
    ASSERT_TRUE(announce);
    EXPECT_EQ(announce->at("managerVersion"), "9.9.9");
    EXPECT_EQ(announce->at("managerBuildInfo"), kSender.manager_build_info);
    // The answer is read with the worker's own parser, so both ends of the protocol have to agree.
    // The host is the configured "ctl.lab", not the "Ctl.Lab" from the list of authorities.
    EXPECT_EQ(enrollment::parse_announce(*answers[0], "lab"),
              (enrollment::DiscoveredController{"ctl.lab", "PIN-A", std::nullopt, 9443, protocol::EnrollmentMode::Approval}));
}

TEST_F(DiscoveryRelay, EmptyAuthoritiesLeaveOnlyBroadcastsAnswered) {
    relay.start();
    json::Value payload = config_payload(port);
    // The list has to be present even when it is empty: CommandChecks shows that leaving the key
    // out is refused.
    payload["directedAuthorities"] = json::Value::array();
    ASSERT_EQ(relay.apply(payload), reply(true, port, true));

    const auto answers = relay.answers(
        port, {protocol::build_discovery_query("lab", "ctl.lab"), protocol::build_discovery_query("lab", std::nullopt)});
    // "ctl.lab" is the configured host, and still the directed query gets nothing. The host does
    // not count as an authority unless it is listed.
    EXPECT_FALSE(answers.at(0));
    EXPECT_TRUE(answers.at(1));
}

// A port that another socket holds: the command still succeeds and tells the
// controller why the relay is not active; the next configuration binds anew.
TEST_F(DiscoveryRelay, BindFailureIsReportedAndTheNextConfigurationRebinds) {
    relay.start();
    // Held until the second configuration has been applied, so the first port stays taken the
    // whole time and the relay can only become active on the other one.
    auto holder = network->call([&] { return std::make_shared<udp::socket>(network->io(), endpoint("127.0.0.1", port)); });

    test_support::LogCapture capture;
    const router::CommandResult refused = relay.apply(config_payload(port));
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, reply(true, port, false, "Address already in use"));
    // A failed bind is still a status for generation 1. That is what lets the waiting command
    // reply with the reason instead of running into its timeout.
    EXPECT_EQ(relay.module->current_status(), (RelayStatus{"Address already in use", 1, false}));

    const std::uint16_t other_port = free_udp_port(*network);
    EXPECT_EQ(relay.apply(config_payload(other_port)), reply(true, other_port, true));
    EXPECT_TRUE(relay.answers_broadcast(other_port));
    network->call([&] { holder.reset(); });

    const auto lines = capture.finish();
    const auto failed = test_support::lines_with_message(lines, "LAN discovery relay bind failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["level"], "WARN");
    EXPECT_EQ(failed[0]["fields"], (json::Value{{"message", "LAN discovery relay bind failed"}, {"port", port}, {"error", "Address already in use"}}));
    const auto active = test_support::lines_with_message(lines, "LAN discovery relay active");
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0]["level"], "INFO");
    EXPECT_EQ(active[0]["fields"], (json::Value{{"message", "LAN discovery relay active"},
                                           {"port", other_port},
                                           {"cluster", "lab"},
                                           {"host", "ctl.lab"}}));
    EXPECT_EQ(active[0]["target"], "tamber_worker::modules::discovery_relay");
}

// Every configuration closes the socket: a new port frees the old one, and
// switching off frees it too.
TEST_F(DiscoveryRelay, ChangesRebindAndDisablingGoesQuiet) {
    relay.start();
    ASSERT_EQ(relay.apply(config_payload(port)), reply(true, port, true));
    // Shows that port_released notices a port in use; otherwise the checks for true below would
    // prove little.
    EXPECT_FALSE(relay.port_released(port));

    const std::uint16_t other_port = free_udp_port(*network);
    ASSERT_EQ(relay.apply(config_payload(other_port)), reply(true, other_port, true));
    // Checked without waiting: by the time the command replies, the old socket must already be
    // closed. A relay that reported its status first and closed afterwards would make this fail
    // now and then.
    EXPECT_TRUE(relay.port_released(port));
    EXPECT_TRUE(relay.answers_broadcast(other_port));

    json::Value off = config_payload(other_port);
    off["enabled"] = false;
    EXPECT_EQ(relay.apply(off), reply(false, other_port, false));
    EXPECT_TRUE(relay.port_released(other_port));
    // Three accepted commands give generation 3: the first port, the second port, then off. Being
    // off is not an error, so the error stays empty.
    EXPECT_EQ(relay.module->current_status(), (RelayStatus{std::nullopt, 3, false}));
}

// Without a relay to report, the command gives up after its wait; the
// configuration stays and is applied once the relay runs.
TEST_F(DiscoveryRelay, ActivationTimesOutAndTheConfigurationStays) {
    DiscoveryRelayOptions options = loopback_options();
    // No task is going to report a status, so this wait always runs its full length; a short one
    // keeps the test quick.
    options.activation_timeout = 50ms;
    RelayFixture idle(*network, options);

    const router::CommandResult timed_out = idle.apply(config_payload(port));
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error(), router::CommandError::message("discovery relay activation timed out"));
    EXPECT_EQ(timed_out.error().display(), "discovery relay activation timed out");
    // The configuration was stored before the command began to wait, so the error means "not
    // confirmed yet" and not "discarded". A controller that sees it must expect the relay to come
    // up later.
    EXPECT_EQ(idle.module->current_config().generation, 1u);

    idle.start();
    // No command is waiting for this activation, so the test has to poll the status itself.
    wait_until([&] { return idle.module->current_status() == RelayStatus{std::nullopt, 1, true}; });
    EXPECT_TRUE(idle.answers_broadcast(port));
}

// Commands racing each other each get their own generation and a status of
// at least that generation; the relay ends on the configuration written last.
TEST_F(DiscoveryRelay, ConcurrentCommandsEachGetAStatus) {
    relay.start();
    const std::uint16_t other_port = free_udp_port(*network);
    // The lambda captures by reference, and its closure lives until the end of this full
    // expression, which covers the whole run. Keeping the awaitable and running it later would
    // leave the coroutine with dangling captures.
    auto results = network->run([&]() -> asio::awaitable<std::pair<router::CommandResult, router::CommandResult>> {
        using namespace asio::experimental::awaitable_operators;
        // The operator runs both commands at once and completes when both are done. It would
        // cancel one if the other threw, but a refusal is a returned value, so both results always
        // arrive here.
        auto [first, second] = co_await (relay.module->handle("cmd:lan_discovery_config", config_payload(port),
                                                              *relay.context) &&
                                         relay.module->handle("cmd:lan_discovery_config",
                                                              config_payload(other_port), *relay.context));
        co_return std::pair{std::move(first), std::move(second)};
    }());
    ASSERT_TRUE(results.first) << results.first.error().display();
    ASSERT_TRUE(results.second) << results.second.error().display();
    // Each reply names the port of its own command, even if the status that ended its wait belongs
    // to the later one. Whether active was true depends on the order, so it is not checked here.
    EXPECT_EQ(results.first->at("discoveryPort"), port);
    EXPECT_EQ(results.second->at("discoveryPort"), other_port);

    // Either command may have been written last, so the winning port is read from the module and
    // not assumed.
    const auto final_config = relay.module->current_config();
    wait_until([&] { return relay.module->current_status().generation == final_config.generation; });
    EXPECT_TRUE(relay.module->current_status().active);
    EXPECT_TRUE(relay.answers_broadcast(final_config.discovery_port));
}

TEST_F(DiscoveryRelay, TaskEndsWithItsModule) {
    RelayFixture owned(*network);
    owned.start();
    ASSERT_EQ(owned.apply(config_payload(port)), reply(true, port, true));
    const std::vector<core::TaskHandle> tasks = owned.tasks;
    // Nothing aborts the tasks here; the waits below return only if losing the module ends them.
    // The fixture's destructor later aborts and waits for the same tasks again, so both calls must
    // also work on a finished task.
    owned.module.reset();
    for (const core::TaskHandle& task : tasks) network->run(task.wait());
    EXPECT_TRUE(owned.port_released(port));
}

// One sender (or anyone writing its address on a query) gets a bounded number
// of answers; other senders keep theirs.
TEST_F(DiscoveryRelay, AnswersArePacedPerSourceAddress) {
    DiscoveryRelayOptions options = loopback_options();
    // At 0.001 answers per second a new one takes 1000 s to earn, so nothing is refilled during
    // the test and the count below is exactly the burst.
    options.answer_limits = AnswerLimits{.burst = 3, .per_second = 0.001};
    RelayFixture paced(*network, options);
    paced.start();
    ASSERT_EQ(paced.apply(config_payload(port)), reply(true, port, true));

    const auto flood = paced.answers(port, std::vector<std::string>(10, protocol::build_discovery_query("lab", std::nullopt)));
    const auto answered = std::count_if(flood.begin(), flood.end(), [](const auto& answer) { return answer.has_value(); });
    EXPECT_EQ(answered, 3);
    EXPECT_TRUE(paced.answers(port, {protocol::build_discovery_query("lab", std::nullopt)}, "127.0.0.2").at(0));
}

TEST(AnswerRateLimiter, TokenBucketPerSource) {
    using Clock = std::chrono::steady_clock;
    // The limiter is given the time with each call, so the steps can jump ahead without sleeping.
    const Clock::time_point start{};
    const auto a = asio::ip::make_address("192.0.2.10");
    const auto b = asio::ip::make_address("192.0.2.11");
    const auto c = asio::ip::make_address("192.0.2.12");
    AnswerRateLimiter limiter(AnswerLimits{.burst = 2, .per_second = 1, .max_sources = 2});

    struct Step {
        std::chrono::milliseconds at;
        asio::ip::address source;
        bool allowed;
    };
    // By 1000 ms, a has earned one answer, so the refusal at 500 ms did not cost it the half it
    // had. It spends that one and is at 0, while b goes from 2 to 1. At 3500 ms both have gained
    // 2.5, capped at the burst of 2; full again, they can be dropped to make room for c. The cap
    // also explains why a then gets two answers and not a third.
    const std::vector<Step> steps{
        {0ms, a, true},      {0ms, a, true},   {0ms, a, false},  // the burst, then nothing
        {500ms, a, false},                                       // half an answer earned
        {1000ms, a, true},   {1000ms, a, false},                 // one earned
        {1000ms, b, true},                                       // another source has its own budget
        {1000ms, c, false},                                      // the table is full of busy sources
        {3500ms, c, true},                                       // a and b recovered and were forgotten
        {3500ms, a, true},   {3500ms, a, true},  {3500ms, a, false},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(limiter.allow(steps[i].source, start + steps[i].at), steps[i].allowed) << "step " << i;
    }
    EXPECT_LE(limiter.tracked_sources(), 2u);
}

// The relay as it runs on a host: bound to every address of a private
// namespace, answering a worker's broadcast and its directed query across
// a veth link.
TEST(DiscoveryRelayOnALink, WorkerFindsTheControllerThroughTheRelay) {
    auto linked = LinkedNetworks::create();
    if (!linked) GTEST_SKIP() << "this test needs private network namespaces: " << linked.error();
    TestNetwork& controller_side = *linked->controller;
    TestNetwork& worker_side = *linked->worker;

    // The bind address and the answer limits keep their defaults here, unlike in loopback_options,
    // because the relay has to be reachable over the link.
    DiscoveryRelayOptions options;
    options.announce_sender = [] { return kSender; };
    RelayFixture relay(controller_side, options);
    relay.start();
    const std::uint16_t port = free_udp_port(controller_side, "0.0.0.0");
    json::Value payload = config_payload(port);
    // A directed query names the host from the worker's URL, which below is this address. With the
    // list from config_payload the relay would ignore it.
    payload["directedAuthorities"] = {std::string(LinkedNetworks::kControllerAddress)};
    ASSERT_EQ(relay.apply(payload), reply(true, port, true));

    const enrollment::DiscoveredController expected{"ctl.lab", "PIN-A", std::nullopt, 9443, protocol::EnrollmentMode::Approval};
    EXPECT_EQ(worker_side.run(enrollment::broadcast_discover_first("lab", port, 30s, quick_options())), expected);
    const std::string address = fmt::format("wss://{}:9443", LinkedNetworks::kControllerAddress);
    EXPECT_EQ(worker_side.run(enrollment::discover_controllers("lab", {address}, port, 30s, worker_side.blocking(), quick_options())),
              expected);

    // Directed at a name the relay does not answer for: no answer.
    payload["directedAuthorities"] = {"ctl.lab"};
    ASSERT_EQ(relay.apply(payload), reply(true, port, true));
    // The relay still answers broadcasts on this port, so an empty result also shows that a worker
    // given an address does not fall back to broadcasting. The wait is short because silence uses
    // all of it.
    EXPECT_EQ(worker_side.run(enrollment::discover_controllers("lab", {address}, port, 200ms, worker_side.blocking(), quick_options())),
              std::nullopt);
}

}  // namespace
}  // namespace tamber_worker
