// The model_transfer module's two commands, the rate cap under inference
// pressure through the controller's command, and the worker's own peer
// download fetching from this listener.
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <fmt/format.h>

#include "engine/inference_pressure.hpp"
#include "engine/routes.hpp"
#include "gateway/admission.hpp"
#include "gateway/module.hpp"
#include "gateway/transfer_bench.hpp"
#include "staging/module.hpp"
#include "support/loopback_http.hpp"
#include "support/session_harness.hpp"
#include "util/bandwidth_limiter.hpp"
#include "transfer/plan_fixture.hpp"

namespace tamber_worker::gateway_test {
namespace {

// A TCP listener that answers each connection with `reply` (or nothing) and keeps it open.
class ScriptedPeer {
public:
    // `reply` has three states: nullopt accepts and stays silent, an empty string closes after one
    // read, and other text is sent as soon as a client connects, without waiting for its request.
    // Port 0 lets the system pick a free port, which port() then reports. The thread starts in the
    // body, when the members it uses already exist.
    explicit ScriptedPeer(std::optional<std::string> reply) : acceptor_(io_, {boost::asio::ip::address_v4::loopback(), 0}) {
        thread_ = std::thread([this, reply] {
            boost::system::error_code error;
            for (;;) {
                boost::asio::ip::tcp::socket socket(io_);
                acceptor_.accept(socket, error);
                // The destructor's own connection is what normally ends the loop: it wakes the
                // blocked accept, and the flag set beforehand makes the thread return instead of
                // serving it.
                if (error || stopping_) return;
                if (reply && reply->empty()) {
                    // Reads the request, then closes without a word.
                    std::array<char, 1024> request{};
                    (void)socket.read_some(boost::asio::buffer(request), error);
                    // The request has been read by now; closing with unread input could send the
                    // client a reset, where this row wants a plain end of stream.
                    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, error);
                    continue;
                }
                if (reply) boost::asio::write(socket, boost::asio::buffer(*reply), error);
                // Keeping the socket stops it from closing at the end of the iteration, so the
                // client sees a peer that is connected but says nothing more, and has to give up
                // through its own limits.
                held_.push_back(std::move(socket));
            }
        });
    }
    // The order matters: set the flag, connect to wake accept(), then join. Connecting first could
    // let the thread read the old flag and block in accept() again, and the join would then hang.
    // Joining here also means the sockets and the acceptor are not destroyed while the thread uses
    // them.
    ~ScriptedPeer() {
        stopping_ = true;
        boost::system::error_code ignored;
        boost::asio::ip::tcp::socket poke(io_);
        poke.connect(acceptor_.local_endpoint(), ignored);
        thread_.join();
    }
    [[nodiscard]] std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

private:
    // Declared first and so destroyed last, because the acceptor and the held sockets are built on
    // this context.
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::vector<boost::asio::ip::tcp::socket> held_;
    // Atomic because the destructor's thread writes it while the accept thread reads it.
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Builds a new module and context for each call, so what the status command reports about a
// running listener cannot come from state kept in the module object.
router::CommandResult run_command(test_support::RunningRuntime& runtime, const std::string& type, json::Value payload) {
    auto module = gateway::make_model_transfer_module();
    auto context = test_support::make_context(runtime, router::make_outbound_queue(runtime.executor()).sender);
    return runtime.run(module->handle(type, std::move(payload), *context));
}

// The three fields are all required by the command, and further ones are refused; the bad payloads
// at the end of ProbeOutcomes check both.
json::Value probe_payload(const std::string& host, std::uint16_t port, std::uint64_t timeout_ms = 2000) {
    return json::Value{{"host", host}, {"port", port}, {"timeoutMs", timeout_ms}};
}

TEST(ModelTransferModule, StatusBeforeAndAfterTheListenerRuns) {
    test_support::RunningRuntime runtime;
    auto module = gateway::make_model_transfer_module();
    auto context = test_support::make_context(runtime, router::make_outbound_queue(runtime.executor()).sender);
    EXPECT_EQ(module->name(), "model_transfer");
    EXPECT_EQ(std::vector<std::string_view>(module->commands().begin(), module->commands().end()),
              (std::vector<std::string_view>{"cmd:model_transfer_status", "cmd:probe_model_transfer"}));
    EXPECT_TRUE(module->describe(*context).available);
    EXPECT_EQ(module->describe(*context).detail, "plain-LAN listener status and peer reachability diagnostics");
    // An unsupported type comes back as an error result whose text names the command.
    auto unknown = runtime.run(module->handle("cmd:other", json::Value::object(), *context));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().display(), "bad payload: unsupported command: cmd:other");

    TransferBench bench;
    bench.start();
    auto status = run_command(runtime, "cmd:model_transfer_status", nullptr);
    ASSERT_TRUE(status);
    // Keys are collected in iteration order, so comparing the vectors checks the order of the
    // reply as well as its content.
    std::vector<std::string> keys;
    for (const auto& item : status->items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"state", "configuredPort", "boundPort", "detail", "activeConnections",
                                              "rejectedConnections", "evictedConnections", "maxConnections"}));
    EXPECT_EQ((*status)["state"], "ready");
    // The configured and the bound port are both the bench's port here, and the detail is null
    // while the state is ready.
    EXPECT_EQ((*status)["configuredPort"], bench.port());
    EXPECT_EQ((*status)["boundPort"], bench.port());
    EXPECT_TRUE((*status)["detail"].is_null());
    EXPECT_EQ((*status)["maxConnections"], 64);
}

TEST(ModelTransferModule, ProbeOutcomes) {
    test_support::RunningRuntime runtime;
    TransferBench bench;
    bench.start();
    // Three ways to fail after a successful connect: no answer at all, a close without a byte, and
    // 5000 bytes with no end of header, which is past the 4096 bytes the probe accepts.
    ScriptedPeer silent(std::nullopt);
    ScriptedPeer closes(std::string(""));
    ScriptedPeer huge(std::string(5000, 'h'));
    testing::LoopbackHttpServer ok({.status = 200, .body = "hello"});
    const std::uint16_t closed = test_support::unused_loopback_port();

    // `detail` is compared as a prefix, since the connect and resolve messages continue with error
    // text from the system. `status` is null where no HTTP status could be read.
    struct Case {
        const char* name;
        json::Value payload;
        std::string code;
        std::string detail;
        json::Value status;
    };
    // A timeout of 0 is raised to 100 ms, as the expected text shows. Spaces around " [::1] " are
    // trimmed and its brackets are not doubled. "[::1" is not taken as a bracketed address: it is
    // wrapped as it stands, giving "[[::1]" in the message, and fails at name resolution.
    const std::vector<Case> cases = {
        {"own listener", probe_payload("127.0.0.1", bench.port()), "available",
         fmt::format("127.0.0.1:{} returned the model-transfer probe response", bench.port()), 204},
        {"closed port", probe_payload("127.0.0.1", closed), "connection_refused",
         fmt::format("cannot connect to 127.0.0.1:{}: ", closed), nullptr},
        {"silent peer, clamped limit", probe_payload("127.0.0.1", silent.port(), 0), "timeout",
         fmt::format("127.0.0.1:{} did not answer within 100 ms", silent.port()), nullptr},
        {"HTTP 200", probe_payload("localhost", ok.port()), "unexpected_http",
         fmt::format("localhost:{} returned 200 instead of HTTP 204", ok.port()), 200},
        {"closed without a word", probe_payload("127.0.0.1", closes.port()), "unexpected_http",
         fmt::format("127.0.0.1:{} returned an invalid HTTP response instead of HTTP 204", closes.port()), nullptr},
        {"endless head", probe_payload("127.0.0.1", huge.port()), "unexpected_http",
         fmt::format("HTTP response header from 127.0.0.1:{} exceeds 4096 bytes", huge.port()), nullptr},
        {"bracketed IPv6", probe_payload(" [::1] ", closed), "connection_refused",
         fmt::format("cannot connect to [::1]:{}: ", closed), nullptr},
        {"half a bracket", probe_payload("[::1", closed), "dns_error", fmt::format("cannot resolve [[::1]:{}: ", closed),
         nullptr},
    };
    for (const Case& sample : cases) {
        SCOPED_TRACE(sample.name);
        // A failed probe is still a successful command; the outcome travels in `code`.
        auto reply = run_command(runtime, "cmd:probe_model_transfer", sample.payload);
        ASSERT_TRUE(reply) << reply.error().display();
        std::vector<std::string> keys;
        for (const auto& item : reply->items()) keys.push_back(item.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"code", "detail", "latencyMs", "httpStatus"}));
        EXPECT_EQ((*reply)["code"], sample.code);
        EXPECT_TRUE((*reply)["detail"].get<std::string>().starts_with(sample.detail)) << (*reply)["detail"];
        EXPECT_EQ((*reply)["httpStatus"], sample.status);
    }

    // These hosts carry a scheme, a space, a path, query or fragment mark, are empty or blank, or
    // have 254 characters, one over the limit.
    for (const std::string& host : std::vector<std::string>{"http://10.0.0.1", "a b", "a/b", "a?b", "a#b", "", "   ", std::string(254, 'a')}) {
        auto reply = run_command(runtime, "cmd:probe_model_transfer", probe_payload(host, 1));
        ASSERT_TRUE(reply);
        EXPECT_EQ((*reply)["code"], "invalid_address") << host;
        EXPECT_EQ((*reply)["detail"], "host must be a bare IP address or DNS name");
        // An answer in under 50 ms shows that the refusal did not wait out the 2000 ms the payload
        // allows.
        EXPECT_LT((*reply)["latencyMs"].get<std::uint64_t>(), 50u);
    }
    // 253 characters, the longest a DNS name may be in text form, pass the address check. What
    // follows depends on the host's resolver, so the test rules out just the one code.
    auto long_name = run_command(runtime, "cmd:probe_model_transfer", probe_payload(std::string(253, 'a'), 1, 100));
    EXPECT_NE((*long_name)["code"], "invalid_address");

    // A missing field, an unknown field and a port beyond 16 bits (65535 at most) make the command
    // itself fail, unlike a bad host, which gets a normal reply with a code.
    for (const json::Value& payload : {json::Value{{"host", "h"}, {"port", 1}},
                                       json::Value{{"host", "h"}, {"port", 1}, {"timeoutMs", 1}, {"x", 1}},
                                       json::Value{{"host", "h"}, {"port", 70000}, {"timeoutMs", 1}}}) {
        auto reply = run_command(runtime, "cmd:probe_model_transfer", payload);
        ASSERT_FALSE(reply);
        EXPECT_TRUE(reply.error().display().starts_with("bad payload: ")) << reply.error().display();
    }
}

TEST(ListenerAdmission, LimitsFromTheEnvironmentAndRefusals) {
    struct Case {
        std::optional<std::string_view> value;
        std::size_t limit;
    };
    // Values out of range fall back to the default and are not clamped: "5000" gives 256, not
    // 4096. A leading plus is read, a leading space is not.
    for (const Case& sample : {Case{std::nullopt, 256}, Case{"0", 256}, Case{"5000", 256}, Case{"4096", 4096},
                               Case{"+100", 100}, Case{"-1", 256}, Case{" 7", 256}, Case{"abc", 256}}) {
        SCOPED_TRACE(sample.value.value_or("<unset>"));
        // A new capture for each row keeps the warning count from including lines of earlier rows.
        test_support::LogCapture capture;
        EXPECT_EQ(gateway::parse_connection_limit("TMBR_DATA_GATEWAY_MAX_CONNS", sample.value, 256, 4096), sample.limit);
        // The line names the value it refused.
        const auto warned = test_support::lines_with_message(capture.finish(), "a setting is ignored: its value does not read");
        // This works because no row asks for 256 explicitly: a value that is present and still
        // ends at the default must have been refused. A row with "256" would need a different test
        // here.
        const bool refused = sample.value && sample.limit == 256;
        ASSERT_EQ(warned.size(), refused ? 1u : 0u);
        if (refused) {
            EXPECT_EQ(warned[0]["fields"]["setting"], "TMBR_DATA_GATEWAY_MAX_CONNS");
            EXPECT_EQ(warned[0]["fields"]["value"], *sample.value);
            EXPECT_EQ(warned[0]["fields"]["using"], "256 (a limit is 1 to 4096)");
        }
    }
    // The pool holds a single permit, so the first admission uses it up and the next ones are
    // turned away.
    gateway::ListenerLimits limits{.max_connections = 1,
                                   .counters = std::make_shared<gateway::ListenerCounters>(),
                                   .permits = std::make_shared<gateway::PermitPool>(1)};
    auto held = gateway::admit_connection(limits, "test");
    ASSERT_TRUE(held);
    // Refused attempts raise the rejected counter and leave the active one alone, hence 5 and 1
    // below.
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(gateway::admit_connection(limits, "test"));
    EXPECT_EQ(limits.counters->rejected_connections.load(), 5u);
    EXPECT_EQ(limits.counters->active_connections.load(), 1u);
    // Giving up the admission returns the permit and lowers the active count; without that, the
    // last admission in this test would be refused.
    held.reset();
    EXPECT_EQ(limits.counters->active_connections.load(), 0u);
    EXPECT_TRUE(gateway::admit_connection(limits, "test"));
}

// Without a floor the key is left out altogether, which makes "no floor given" distinct from a
// floor of some number.
json::Value pressure(bool active, const char* mode, std::optional<std::uint64_t> floor) {
    json::Value payload{{"active", active}, {"mode", mode}};
    if (floor) payload["floorBytesPerSecond"] = *floor;
    return payload;
}

// The controller's pressure command reaches the pacers the worker makes: the
// peer file bodies of the listener and the download limiter.
TEST(InferencePressure, TheControllerCommandPausesAndThrottlesTransfers) {
    TransferBench bench;
    const std::string two_mib(2 * 1024 * 1024, 'p');
    bench.repo().add_linked_file("p.bin", two_mib);
    bench.start();
    auto& runtime = bench.runtime();
    // The pressure command belongs to the staging module, so the test reaches the listener's
    // pacing from outside the transfer module.
    auto staging = staging::make_staging_module();
    auto context = test_support::make_context(runtime, router::make_outbound_queue(runtime.executor()).sender);
    auto command = [&](json::Value payload) {
        auto result = runtime.run(staging->handle("cmd:update_inference_pressure", std::move(payload), *context));
        // ASSERT leaves just the lambda, so a failed command is recorded but the test carries on
        // to the joins further down.
        ASSERT_TRUE(result);
    };

    // Sent before either thread starts; otherwise the download could finish, or the limiter grant
    // its bytes, before the pause took effect.
    command(pressure(true, "strict", std::nullopt));
    CurlResult paused;
    std::thread fetch([&] { paused = curl_get(bench.file_url("p.bin"), {"-H", "Authorization: Bearer " + mint_models_grant()}); });
    // The limiter is handed the node-wide cap, which ties it to the same pressure state as the
    // listener's file bodies.
    auto limiter = std::make_shared<util::BandwidthLimiter>(std::nullopt, &engine::node_rate_cap());
    std::atomic<bool> acquired{false};
    std::atomic<bool> stop{false};
    // `stop` stays false throughout, so acquire_blocking has to come back through the cap being
    // lifted and not through cancellation.
    std::thread pacer([&] { acquired = limiter->acquire_blocking(1000, stop); });
    // Long enough for both threads to have finished if nothing held them back.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_FALSE(acquired.load());
    EXPECT_EQ(paused.status, 0u);

    // Throttled at 1 MB/s: the 2 MiB file takes about two seconds.
    const auto resumed = std::chrono::steady_clock::now();
    command(pressure(true, "throttled", 1'000'000));
    pacer.join();
    EXPECT_TRUE(acquired.load());
    // The join must come before the body is read: `paused` is assigned by the fetch thread.
    fetch.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - resumed).count();
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two 2 MiB strings.
    EXPECT_TRUE(paused.body == two_mib);
    // 2,097,152 bytes at 1,000,000 per second take about 2.1 s; the bound of 1.5 s leaves room for
    // an initial burst.
    EXPECT_GT(seconds, 1.5);

    // Pressure gone: uncapped; a relayed request alone counts as inference.
    command(pressure(false, "strict", std::nullopt));
    EXPECT_EQ(engine::current_inference_pressure().kind, engine::PressureReading::Kind::Inactive);
    engine::begin_inference_relay();
    EXPECT_EQ(engine::current_inference_pressure().kind, engine::PressureReading::Kind::ActiveWithoutFloor);
    engine::end_inference_relay();
    // One end more than was begun. The count must stay at 0: an unsigned counter that wrapped
    // would look like a huge number of running requests.
    engine::end_inference_relay();
    EXPECT_EQ(engine::relayed_inference_requests().load(), 0u);
    // Before the controller speaks, any engine route means inference.
    core::inference_pressure_state().set.store(false);
    {
        // The inner block releases the routes before the pressure is read, since that reading now
        // depends on them.
        auto routes = engine::lock_engine_routes();
        routes.insert(65000, {"w", "127.0.0.1"});
    }
    EXPECT_EQ(engine::current_inference_pressure().kind, engine::PressureReading::Kind::ActiveWithoutFloor);
    // Routes are removed by the worker name given at insertion, not by port, and with the last one
    // gone the reading is inactive again.
    engine::unregister_engine_routes("w");
    EXPECT_EQ(engine::current_inference_pressure().kind, engine::PressureReading::Kind::Inactive);
}

// One worker stages a model file from another's listener through a source plan.
TEST(PeerDownload, AWorkerFetchesFromThisListenerThroughItsSourcePlan) {
    TransferBench source;
    const std::string content(700'000, 'z');
    source.repo().add_linked_file("shard.bin", content);
    source.start();

    testing::PlanBench destination;
    // The base address ends at the repository's directory; the plan entry carries the file name
    // separately.
    const std::string base = fmt::format("http://127.0.0.1:{}/files/models/models--org--model", source.port());
    // Size and hash are computed from the very content the source serves, so a truncated or
    // altered body would not match the plan. The peer is the sole source listed, which leaves no
    // other route to a success.
    protocol::ModelSourcePlan plan{{protocol::ModelSourcePlanFile{
        "shard.bin", content.size(), {protocol::ModelFileIntegrity::Sha256{test_support::sha256_hex(content)}},
        {testing::peer_source(base, mint_models_grant("node-7"), std::string(kSourceNode))}}}};
    auto result = destination.execute(destination.request(plan));
    ASSERT_TRUE(result) << result.error().display();
    // The result names the kind of source that delivered, so this checks the route as well as the
    // outcome.
    EXPECT_EQ(*result, "peer");
    EXPECT_EQ(testing::plan_read_file(destination.snapshot() / "shard.bin"), content);
}

}  // namespace
}  // namespace tamber_worker::gateway_test
