// The data gateway against curl and openssl as clients and a stand-in engine:
// TLS and client certificates, the routing table, the engine relay with its
// streaming, caps and drain, and credential rotation while it serves.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/inference_pressure.hpp"
#include "gateway/admission.hpp"
#include "gateway/admission_clients.hpp"
#include "gateway/data_gateway.hpp"
#include "gateway/gateway_bench.hpp"
#include "gateway/gateway_credentials.hpp"
#include "gateway/ports.hpp"
#include "gateway/stream_tracker.hpp"
#include "tls/pinned.hpp"

namespace tamber_worker::gateway_test {
namespace {

std::vector<std::string> with(std::vector<std::string> base, const std::vector<std::string>& more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

// The curl command line that streams `url` (events printed as they come) with
// `options` and the arguments `args`.
std::string streaming_curl(std::string_view options, const std::vector<std::string>& args, const std::string& url) {
    std::string command = "curl -sS -N";
    if (!options.empty()) command += " " + std::string(options);
    for (const auto& arg : args) command += " '" + arg + "'";
    return command + " '" + url + "'";
}

std::vector<std::string> token(std::string_view value) { return {"-H", fmt::format("Authorization: Bearer {}", value)}; }

void wait_bound(const GatewayBench& bench) {
    test_support::wait_until([&] { return gateway::gateway_bound_port() == bench.port(); });
}

std::string error_body(std::string_view message, std::string_view code) {
    return fmt::format(R"({{"error":{{"message":"{}","type":"gateway_error","code":"{}"}}}})", message, code);
}

TEST(GatewayPeerNodeId, TakenFromTheWorkerUrisOfTheClientCertificate) {
    const auto ca = testing::TestCa::create("worker CA");
    struct Case {
        std::vector<std::string> uris;
        std::optional<std::string> id;
    };
    const std::vector<Case> cases = {
        {{"tmbr://worker/node-a?org=1", "tmbr://worker/node-a?x"}, "node-a"},
        {{"https://example.com/x", "tmbr://worker/n%41?x"}, "nA"},
        {{"tmbr://worker/node-a"}, std::nullopt},
        {{"tmbr://worker/node%2Fa?x"}, std::nullopt},
        {{"tmbr://worker/?x"}, std::nullopt},
        {{"tmbr://worker/node-a?x", "tmbr://worker/node-b?x"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const Case& sample : cases) {
        testing::LeafOptions options;
        options.uris = sample.uris;
        const auto leaf = ca.issue("client", options);
        const auto der = tls::pem_certificates(leaf.cert_pem).front();
        EXPECT_EQ(gateway::peer_node_id_from_certificate(der.data(), der.size()), sample.id)
            << (sample.uris.empty() ? "<none>" : sample.uris.front());
    }
}

TEST(GatewayCredentialsFiles, CertifiedKeyChecks) {
    const auto ca = testing::TestCa::create("controller CA");
    const auto one = ca.issue_server();
    const auto two = ca.issue_server();
    EXPECT_TRUE(gateway::certified_key_from_pem(one.chain_pem, one.key_pem));
    EXPECT_EQ(gateway::certified_key_from_pem("junk", one.key_pem).error().display(), "tls: no server cert in PEM");
    EXPECT_EQ(gateway::certified_key_from_pem(one.cert_pem, "junk").error().display(), "tls: server key not PKCS#8");
    EXPECT_EQ(gateway::certified_key_from_pem(one.cert_pem, two.key_pem).error().display(),
              "tls: server certificate does not match its key");
    EXPECT_EQ(gateway::build_worker_ca_verifier("nothing").error().display(), "tls: no worker CA cert in PEM");
}

TEST(DataGateway, TlsClientCertificatesAndHandshakeLimits) {
    GatewayBench bench;
    // Nothing listens before the data token exists.
    std::filesystem::remove(bench.identity_dir() / "data_token");
    bench.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(gateway::gateway_bound_port(), 0);
    test_support::write_text_file(bench.identity_dir() / "data_token", std::string(kDataToken));
    wait_bound(bench);

    const auto models = bench.engine_url("/v1/models");
    // No client certificate: served.
    auto plain = curl_get(models, with(bench.tls_args(), token(kDataToken)));
    EXPECT_EQ(plain.status, 200u);
    EXPECT_EQ(plain.body, R"({"object":"list","data":[]})");
    // A worker certificate: served; HTTP/2 is not offered, TLS below 1.2 is refused.
    const auto worker = bench.client_cert({"tmbr://worker/node-b?org=1"});
    EXPECT_EQ(curl_get(models, with(bench.tls_args(&worker), with(token(kDataToken), {"--http2"}))).status, 200u);
    EXPECT_NE(curl_get(models, with(bench.tls_args(), with(token(kDataToken), {"--tls-max", "1.1"}))).exit_code, 0);
    // A certificate of another CA fails the handshake.
    const auto stranger_ca = testing::TestCa::create("stranger");
    const auto stranger = bench.client_cert({"tmbr://worker/node-b?org=1"}, &stranger_ca);
    auto refused = curl_get(models, with(bench.tls_args(&stranger), token(kDataToken)));
    EXPECT_NE(refused.exit_code, 0);
    EXPECT_EQ(refused.status, 0u);

    // A client that stops after the first byte of its handshake is dropped
    // and frees its slot; one that never sends anything is never admitted,
    // and is closed once the kernel hands it over.
    test_support::wait_until([] { return gateway::data_gateway_counters()->active_connections.load() == 0; });
    for (const bool first_byte : {true, false}) {
        SCOPED_TRACE(first_byte ? "the first byte" : "nothing");
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket idle(io);
        idle.connect({boost::asio::ip::address_v4::loopback(), bench.port()});
        if (first_byte) {
            idle.send(boost::asio::buffer(std::string_view("\x16")));
            test_support::wait_until([&] { return gateway::data_gateway_counters()->active_connections.load() == 1; });
        }
        std::string nothing;
        boost::system::error_code error;
        boost::asio::read(idle, boost::asio::dynamic_buffer(nothing), error);
        EXPECT_TRUE(error == boost::asio::error::eof || error == boost::asio::error::connection_reset) << error.message();
        test_support::wait_until([&] { return gateway::data_gateway_counters()->active_connections.load() == 0; });
    }
}

// The TLS state is made only once the head of the client's first record has
// come: a client whose first flight comes in pieces, however cut, is served.
TEST(DataGateway, AFirstFlightInPiecesIsServed) {
    GatewayBench bench;
    bench.start();
    wait_bound(bench);
    const auto tls = admission_tls_client();
    const std::string request = admission_request(fmt::format("/engine/{}/v1/models", bench.engine().port()),
                                                  fmt::format("Authorization: Bearer {}\r\n", kDataToken), true);
    const std::vector<std::vector<std::size_t>> layouts = {
        {1, 1, 1, 1},  // the record's head a byte at a time
        {3},           // part of the head
        {5},           // the whole head, then its body
        {7},           // the head and some of the body
    };
    for (const auto& cuts : layouts) {
        SCOPED_TRACE(fmt::format("cut after {}", fmt::join(cuts, ", ")));
        AdmissionLink link("127.0.0.1", bench.port(), tls.get());
        ASSERT_TRUE(link.handshake_in_pieces(cuts, std::chrono::milliseconds(100)));
        ASSERT_TRUE(link.send(request));
        EXPECT_EQ(link.read_answer().status, 200u);
    }
}

TEST(DataGateway, RoutingTableAndTokens) {
    GatewayBench bench;
    bench.start();
    wait_bound(bench);
    const auto tls = bench.tls_args();
    const std::string not_found = error_body("no such engine route", "not_found");
    const std::string unauthorized = error_body("missing or invalid data token", "unauthorized");
    const std::string port = std::to_string(bench.engine().port());

    struct Case {
        const char* name;
        std::string path;
        std::vector<std::string> extra;
        unsigned status;
        std::string body;  // empty: not compared
    };
    const std::vector<Case> cases = {
        {"peer files are not served here", "/files/models/x", {}, 404, not_found},
        {"registry off", "/v2/", {}, 404, not_found},
        {"registry off, below", "/v2/library/x/manifests/1", {}, 404, not_found},
        {"no trailing slash is not the registry", "/v2", token(kDataToken), 404, not_found},
        {"no token", "/engine/" + port + "/v1/models", {}, 401, unauthorized},
        {"wrong token", "/engine/" + port + "/v1/models", token("nope"), 401, unauthorized},
        {"scheme only", "/engine/" + port + "/v1/models", {"-H", "Authorization: Bearer"}, 401, unauthorized},
        {"lower-case scheme, spaces", "/engine/" + port + "/v1/models",
         {"-H", fmt::format("Authorization: bearer  {} ", kDataToken)}, 200, ""},
        {"scrape token reads metrics", "/engine/" + port + "/metrics", token(kScrapeToken), 200, ""},
        {"scrape token cannot post", "/engine/" + port + "/metrics", with(token(kScrapeToken), {"-X", "POST"}), 401, unauthorized},
        {"scrape token and a parameter", "/engine/" + port + "/v1/x;/metrics", token(kScrapeToken), 401, unauthorized},
        {"scrape token and an encoded slash", "/engine/" + port + "/admin%2Fx/metrics", token(kScrapeToken), 401, unauthorized},
        {"scrape token and a dot segment", "/engine/" + port + "/admin/%2e%2e/metrics", token(kScrapeToken), 401, unauthorized},
        {"scrape token elsewhere", "/engine/" + port + "/v1/models", token(kScrapeToken), 401, unauthorized},
        {"its own figures", "/metrics", token(kDataToken), 200, ""},
        {"its own figures without a token", "/metrics", {}, 401, unauthorized},
        {"its own figures are not posted to", "/metrics", with(token(kScrapeToken), {"-X", "POST"}), 401, unauthorized},
        {"port 0", "/engine/0/x", token(kDataToken), 404, not_found},
        {"port too large", "/engine/65536/x", token(kDataToken), 404, not_found},
        {"port not a number", "/engine/abc/x", token(kDataToken), 404, not_found},
        {"no tail", "/engine/" + port, token(kDataToken), 404, not_found},
        {"no route", "/engine/1/x", token(kDataToken), 404, not_found},
        {"plus sign", "/engine/+" + port + "/echo?x=1", token(kDataToken), 200, ""},
    };
    for (const Case& sample : cases) {
        auto got = curl_get(bench.url(sample.path), with(with(tls, {"--path-as-is"}), sample.extra));
        EXPECT_EQ(got.status, sample.status) << sample.name;
        if (!sample.body.empty()) {
            EXPECT_EQ(got.body, sample.body) << sample.name;
            EXPECT_EQ(got.headers["content-type"], "application/json") << sample.name;
        }
    }

    // What the engine sees and what comes back.
    auto echo = curl_get(bench.engine_url("/echo?q=1"),
                         with(tls, with(token(kDataToken), {"-H", "X-Custom: kept", "--data-binary", "12345"})));
    ASSERT_EQ(echo.status, 200u);
    const auto seen = json::Value::parse(echo.body);
    EXPECT_EQ(seen["target"], "/echo?q=1");
    EXPECT_EQ(seen["host"], fmt::format("127.0.0.1:{}", port));
    EXPECT_EQ(seen["authorization"], "");
    EXPECT_EQ(seen["custom"], "kept");
    EXPECT_EQ(seen["bytes"], 5);
    EXPECT_EQ(echo.headers.count("content-length"), 0u);
    EXPECT_EQ(echo.headers["transfer-encoding"], "chunked");
    // A request head larger than the space a connection keeps for one.
    const std::string long_value(5000, 'c');
    auto long_echo =
        curl_get(bench.engine_url("/echo"), with(tls, with(token(kDataToken), {"-H", "X-Custom: " + long_value})));
    ASSERT_EQ(long_echo.status, 200u);
    EXPECT_EQ(json::Value::parse(long_echo.body)["custom"], long_value);

    // Nothing relayed is left counted once the last answer is through.
    test_support::wait_until([] {
        return gateway::gateway_stream_tracker().active_streams() == 0 && engine::relayed_inference_requests().load() == 0;
    });
}

// The token is judged on the path the engine is sent, and the engine is sent
// exactly the path and query it was judged on: a fragment, which an engine
// reading the target as a URI would drop, is refused before any token counts.
TEST(DataGateway, TheScrapeTokenReachesOnlyMetricsPathsOfTheEngine) {
    GatewayBench bench;
    bench.start();
    wait_bound(bench);
    const std::string engine = "/engine/" + std::to_string(bench.engine().port());
    const std::string unauthorized = error_body("missing or invalid data token", "unauthorized");
    const std::string malformed = error_body("malformed request target", "bad_request");

    struct Case {
        const char* name;
        std::string method;
        std::string target;
        std::string_view token;
        unsigned status;
        std::string body;  // empty: not compared
        // What the engine receives; empty: nothing.
        std::string relayed;
    };
    const std::vector<Case> cases = {
        {"metrics", "GET", engine + "/metrics", kScrapeToken, 200, "", "GET /metrics"},
        {"metrics below a path, with a query", "GET", engine + "/v1/metrics?name=a", kScrapeToken, 200, "",
         "GET /v1/metrics?name=a"},
        {"an encoded hash is a path character", "GET", engine + "/v1/models%23/metrics", kScrapeToken, 200, "",
         "GET /v1/models%23/metrics"},
        {"a fragment ending in /metrics", "GET", engine + "/v1/models#/metrics", kScrapeToken, 400, malformed, ""},
        {"a query and a fragment", "GET", engine + "/v1/models?x=1#/metrics", kScrapeToken, 400, malformed, ""},
        {"a query ending in /metrics", "GET", engine + "/v1/models?next=/metrics", kScrapeToken, 401, unauthorized,
         ""},
        {"a post", "POST", engine + "/metrics", kScrapeToken, 401, unauthorized, ""},
        {"another path", "GET", engine + "/v1/models", kScrapeToken, 401, unauthorized, ""},
        {"a fragment with the data token", "GET", engine + "/v1/models#x", kDataToken, 400, malformed, ""},
        {"a bad escape with the data token", "GET", engine + "/v1/%zz/models", kDataToken, 400, malformed, ""},
        {"a raw control byte", "GET", engine + "/v1/\x01models", kDataToken, 400, malformed, ""},
        {"a raw delete byte", "GET", engine + "/v1/models\x7f", kDataToken, 400, malformed, ""},
        {"the data token elsewhere", "GET", engine + "/v1/models?x=1", kDataToken, 200, "", "GET /v1/models?x=1"},
    };
    for (const Case& sample : cases) {
        auto got = curl_get(bench.url("/"), with(bench.tls_args(), with(token(sample.token),
                                                                       {"-X", sample.method, "--request-target",
                                                                        sample.target})));
        EXPECT_EQ(got.status, sample.status) << sample.name;
        if (!sample.body.empty()) EXPECT_EQ(got.body, sample.body) << sample.name;
        const auto seen = bench.engine().take_requests();
        if (sample.relayed.empty()) {
            EXPECT_TRUE(seen.empty()) << sample.name << ": the engine received " << seen.front();
        } else {
            EXPECT_EQ(seen, std::vector<std::string>{sample.relayed}) << sample.name;
        }
    }
}

// A head over the limit gets its answer before the connection ends, on both
// listeners, whichever part of it is too large; a Range of many parts within
// the limit is the peer listener's to refuse.
TEST(DataGateway, BothListenersAnswerHeadsOverTheLimit) {
    GatewayBench gateway;
    gateway.start();
    TransferBench transfer;
    transfer.repo().add_plain_file("ten.bin", "0123456789");
    transfer.start();
    wait_bound(gateway);
    const std::vector<std::string> granted = {"-H", "Authorization: Bearer " + mint_models_grant()};

    const auto ranges = [](int parts) {
        std::string value = "Range: bytes=0-0";
        for (int i = 1; i < parts; ++i) value += fmt::format(",{}-{}", 2 * i, 2 * i);
        return std::vector<std::string>{"-H", value};
    };
    std::vector<std::string> many_lines;
    for (int i = 0; i < 3000; ++i) {
        many_lines.push_back("-H");
        many_lines.push_back(fmt::format("X-Line-{}: v", i));
    }
    struct Shape {
        const char* name;
        std::vector<std::string> args;
        unsigned gateway_status;
        unsigned transfer_status;
    };
    const std::vector<Shape> shapes = {
        {"a Range of a hundred parts", ranges(100), 200, 416},
        {"a header line of 8 KiB", {"-H", "X-Big: " + std::string(8192, 'v')}, 431, 431},
        {"thousands of header lines", many_lines, 431, 431},
        {"a Range of thousands of parts", ranges(3000), 431, 431},
        {"a target over the limit", {"--request-target", "/engine/1/" + std::string(9000, 't')}, 431, 431},
    };
    const std::string too_large = error_body("request head too large", "request_header_fields_too_large");
    for (const Shape& shape : shapes) {
        auto through_gateway = curl_get(gateway.engine_url("/v1/models"),
                                        with(gateway.tls_args(), with(token(kDataToken), shape.args)));
        auto from_peer = curl_get(transfer.file_url("ten.bin"), with(granted, shape.args));
        EXPECT_EQ(through_gateway.status, shape.gateway_status) << shape.name << "\n" << through_gateway.trace;
        EXPECT_EQ(from_peer.status, shape.transfer_status) << shape.name << "\n" << from_peer.trace;
        for (CurlResult* got : {&through_gateway, &from_peer}) {
            if (got->status != 431) continue;
            EXPECT_EQ(got->body, too_large) << shape.name;
            EXPECT_EQ(got->headers["connection"], "close") << shape.name;
        }
    }
}

TEST(DataGateway, RelayBodiesDrainAndDeadEngines) {
    GatewayBench bench;
    bench.start();
    wait_bound(bench);
    const auto tls = with(bench.tls_args(), token(kDataToken));

    // A body of exactly the cap is relayed (after "100 Continue"); one byte more is refused.
    const auto body = bench.root() / "body.bin";
    {
        std::ofstream out(body, std::ios::binary);
        out.seekp(static_cast<std::streamoff>(gateway::kRelayBodyCap - 1));
        out.put('x');
    }
    auto exact = curl_get(bench.engine_url("/echo"), with(tls, {"-v", "--data-binary", "@" + body.string()}));
    EXPECT_EQ(exact.status, 200u);
    EXPECT_NE(exact.trace.find("HTTP/1.1 100 Continue"), std::string::npos);
    EXPECT_NE(exact.body.find(fmt::format(R"("bytes":{})", gateway::kRelayBodyCap)), std::string::npos) << exact.body;
    {
        std::ofstream out(body, std::ios::binary | std::ios::app);
        out.put('y');
    }
    auto over = curl_get(bench.engine_url("/echo"), with(tls, {"--data-binary", "@" + body.string()}));
    EXPECT_EQ(over.status, 413u);
    EXPECT_EQ(over.body, error_body("request body exceeds the 67108864-byte cap", "payload_too_large"));
    // The same without a length announced (chunked).
    auto chunked = curl_get(bench.engine_url("/echo"),
                            with(tls, {"-H", "Transfer-Encoding: chunked", "--data-binary", "@" + body.string()}));
    EXPECT_EQ(chunked.status, 413u);

    // Draining: 503, no counter touched.
    gateway::begin_gateway_drain();
    auto drained = curl_get(bench.engine_url("/v1/models"), tls);
    gateway::end_gateway_drain();
    EXPECT_EQ(drained.status, 503u);
    EXPECT_EQ(drained.body, error_body("gateway generation is draining", "gateway_draining"));

    // An engine that does not listen: 502, counters as before.
    const std::uint16_t dead = test_support::unused_loopback_port();
    engine::lock_engine_routes().insert(dead, {"gateway-test-dead", "127.0.0.1"});
    auto unreachable = curl_get(bench.url(fmt::format("/engine/{}/x", dead)), tls);
    engine::unregister_engine_routes("gateway-test-dead");
    EXPECT_EQ(unreachable.status, 502u);
    EXPECT_NE(unreachable.body.find(R"("message":"engine unreachable: )"), std::string::npos) << unreachable.body;
    EXPECT_EQ(gateway::gateway_stream_tracker().active_streams(), 0u);
    EXPECT_EQ(engine::relayed_inference_requests().load(), 0u);
}

TEST(DataGateway, StreamsEachEventAsItComesAndCountsTheStream) {
    GatewayBench bench;
    bench.start();
    wait_bound(bench);
    const std::string command = streaming_curl("", with(bench.tls_args(), token(kDataToken)), bench.engine_url("/sse"));
    FILE* client = ::popen(command.c_str(), "r");
    ASSERT_NE(client, nullptr);
    char line[256];
    ASSERT_NE(std::fgets(line, sizeof line, client), nullptr);
    EXPECT_STREQ(line, "data: one\n");
    // The first event arrived while the engine still holds the second.
    EXPECT_EQ(gateway::gateway_stream_tracker().active_streams(), 1u);
    EXPECT_EQ(engine::current_inference_pressure().kind, engine::PressureReading::Kind::ActiveWithoutFloor);
    bench.engine().release_second_event();
    std::string rest;
    while (std::fgets(line, sizeof line, client) != nullptr) rest += line;
    EXPECT_EQ(::pclose(client), 0);
    EXPECT_EQ(rest, "\ndata: two\n\n");
    EXPECT_FALSE(bench.engine().second_event_timed_out());
    test_support::wait_until([] { return gateway::gateway_stream_tracker().active_streams() == 0; });
    EXPECT_EQ(engine::relayed_inference_requests().load(), 0u);
}

// A client that leaves while the engine says nothing (between two events, or
// before its answer even began) frees the stream at once: a silent engine
// must not hold a handover's drain after the client is gone.
TEST(DataGateway, AClientLeavingASilentEngineReleasesItsStream) {
    for (const std::string_view path : {"/sse", "/silent"}) {
        SCOPED_TRACE(path);
        GatewayBench bench;
        bench.start();
        wait_bound(bench);
        const std::string command =
            streaming_curl("--max-time 2", with(bench.tls_args(), token(kDataToken)), bench.engine_url(path)) +
            " >/dev/null 2>&1";
        std::thread client([&] { (void)std::system(command.c_str()); });
        test_support::wait_until([] { return gateway::gateway_stream_tracker().active_streams() == 1; });
        client.join();
        // Well before the engine would speak again (15 s).
        EXPECT_TRUE(test_support::comes_within(std::chrono::seconds(5), [] {
            return gateway::gateway_stream_tracker().active_streams() == 0 &&
                   engine::relayed_inference_requests().load() == 0;
        }));
        bench.engine().release_second_event();
    }
}

// One connection thread with many requests at work at once: each is answered
// on its own connection, request after request, and a client that leaves its
// silent engine meanwhile still frees its stream.
TEST(DataGateway, AThreadWithManyRequestsAtOnceAnswersEach) {
    GatewayBench bench;
    bench.use_connection_threads(1);
    bench.start();
    wait_bound(bench);
    const auto tls = with(bench.tls_args(), token(kDataToken));
    constexpr int kClients = 6;
    // Three requests over one connection, the first held by the engine.
    const std::string command = streaming_curl("--max-time 20", tls, bench.engine_url("/silent")) + " '" +
                                bench.engine_url("/v1/models") + "' '" + bench.engine_url("/v1/models") + "'";
    std::vector<std::string> answers(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&answer = answers[i], &command] {
            FILE* client = ::popen(command.c_str(), "r");
            if (client == nullptr) return;
            char chunk[512];
            std::size_t got = 0;
            while ((got = std::fread(chunk, 1, sizeof chunk, client)) > 0) answer.append(chunk, got);
            ::pclose(client);
        });
    }
    test_support::wait_until([] { return gateway::gateway_stream_tracker().active_streams() == kClients; });
    const std::string leaving =
        streaming_curl("--max-time 2", tls, bench.engine_url("/silent")) + " >/dev/null 2>&1";
    std::thread leaver([&leaving] { (void)std::system(leaving.c_str()); });
    test_support::wait_until([] { return gateway::gateway_stream_tracker().active_streams() == kClients + 1; });
    leaver.join();
    EXPECT_TRUE(test_support::comes_within(std::chrono::seconds(5), [] {
        return gateway::gateway_stream_tracker().active_streams() == kClients;
    }));
    bench.engine().release_second_event();
    for (auto& client : clients) client.join();
    const std::string list = R"({"object":"list","data":[]})";
    for (const auto& answer : answers) EXPECT_EQ(answer, list + list + list);
    test_support::wait_until([] { return gateway::gateway_stream_tracker().active_streams() == 0; });
    EXPECT_EQ(engine::relayed_inference_requests().load(), 0u);
}

// Stopping the gateway ends the connections it serves: a stream in flight is
// cut and released at once, and nothing its connection threads held (an idle
// engine connection here) outlives it.
TEST(DataGateway, StoppingItEndsTheStreamsItServes) {
    GatewayBench bench;
    bench.start();
    wait_bound(bench);
    const auto tls = with(bench.tls_args(), token(kDataToken));
    EXPECT_EQ(curl_get(bench.engine_url("/v1/models"), tls).status, 200u);
    const std::string command = streaming_curl("", tls, bench.engine_url("/sse")) + " 2>/dev/null";
    FILE* client = ::popen(command.c_str(), "r");
    ASSERT_NE(client, nullptr);
    char line[256];
    ASSERT_NE(std::fgets(line, sizeof line, client), nullptr);
    EXPECT_STREQ(line, "data: one\n");
    EXPECT_EQ(gateway::gateway_stream_tracker().active_streams(), 1u);

    bench.stop();
    EXPECT_EQ(gateway::gateway_stream_tracker().active_streams(), 0u);
    EXPECT_EQ(engine::relayed_inference_requests().load(), 0u);
    // The client reads the end of its connection, not the second event.
    std::string rest;
    while (std::fgets(line, sizeof line, client) != nullptr) rest += line;
    EXPECT_NE(::pclose(client), 0);
    EXPECT_EQ(rest.find("two"), std::string::npos) << rest;
    bench.engine().release_second_event();
}

TEST(DataGateway, CredentialsRotateWhileItServes) {
    GatewayBench bench;
    bench.start();
    wait_bound(bench);
    const auto models = bench.engine_url("/v1/models");
    EXPECT_EQ(curl_get(models, with(bench.tls_args(), token(kDataToken))).status, 200u);

    // New data token: the old one stops working.
    test_support::write_text_file(bench.identity_dir() / "data_token", "data-token-2");
    test_support::wait_until([&] { return curl_get(models, with(bench.tls_args(), token("data-token-2"))).status == 200; });
    EXPECT_EQ(curl_get(models, with(bench.tls_args(), token(kDataToken))).status, 401u);

    // A blank scrape token removes it.
    test_support::write_text_file(bench.identity_dir() / "metrics_scrape_token", "  \n");
    test_support::wait_until([&] {
        return curl_get(bench.engine_url("/metrics"), with(bench.tls_args(), token(kScrapeToken))).status == 401;
    });

    // A certificate that does not match the key is never served; a proper new one is.
    const auto new_ca = testing::TestCa::create("controller CA 2");
    const auto mismatched = new_ca.issue_server();
    test_support::write_text_file(bench.identity_dir() / "data_gateway_cert.pem", mismatched.chain_pem);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(curl_get(models, with(bench.tls_args(), token("data-token-2"))).status, 200u);
    bench.write_gateway_files(new_ca, "data-token-2");
    test_support::wait_until(
        [&] { return curl_get(models, with(bench.tls_args(nullptr, &new_ca), token("data-token-2"))).status == 200; });
    EXPECT_NE(curl_get(models, with(bench.tls_args(), token("data-token-2"))).exit_code, 0);

    // A new worker CA: its client certificates are accepted, the old one's refused.
    const auto worker_ca_2 = testing::TestCa::create("worker CA 2");
    bench.write_worker_identity(worker_ca_2);
    const auto fresh = bench.client_cert({"tmbr://worker/n?x"}, &worker_ca_2);
    test_support::wait_until([&] {
        return curl_get(models, with(bench.tls_args(&fresh, &new_ca), token("data-token-2"))).status == 200;
    });
    const auto old = bench.client_cert({"tmbr://worker/n?x"});
    EXPECT_NE(curl_get(models, with(bench.tls_args(&old, &new_ca), token("data-token-2"))).exit_code, 0);
}

}  // namespace
}  // namespace tamber_worker::gateway_test
