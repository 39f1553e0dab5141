// The test controller against a plain Beast client: what later tests rely on
// (recording, scripting, refusals, close codes, the enrollment endpoints).
#include "support/test_controller.hpp"

#include "harness/plain_client.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tamber_worker::testing {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

// Leaves tls12_only and the timeout at their defaults, so a client built from this waits up to 5 s
// for an operation.
PlainClientOptions worker_options(const TestController& controller, const IssuedCert& identity) {
    return {.trust_pem = controller.ca_pem(), .chain_pem = identity.chain_pem, .key_pem = identity.key_pem};
}

// A client that has completed TLS and the upgrade, presenting a worker certificate.
std::unique_ptr<PlainClient> connect_worker(const TestController& controller,
                                           std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto client = std::make_unique<PlainClient>(controller.host(), controller.port(),
                                                worker_options(controller, controller.issue_worker_cert()));
    auto connected = client->connect();
    // The message after << is evaluated only when the check fails, so error() is not called on a
    // success. EXPECT is used because ASSERT cannot return from a function that yields a value.
    EXPECT_TRUE(connected) << connected.error();
    auto upgraded = client->upgrade("/ws/worker", std::move(headers));
    EXPECT_TRUE(upgraded) << upgraded.error();
    return client;
}

// ---------------------------------------------------------------- TLS modes

struct CertModeCase {
    // Becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores and must be unique in the list.
    const char* name;
    ClientCertMode mode;
    // Goes to the controller, not to the client, which keeps its full version range and settles on
    // what the server offers.
    bool tls12_only;
    bool present_cert;
    // Read only when present_cert is set.
    bool foreign_cert;  // a certificate from a CA the controller does not trust
    bool session_expected;
};

// Holds no state of its own; it ties the parameter type to the suite name that TEST_P and the
// instantiation share.
class ClientCertModes : public ::testing::TestWithParam<CertModeCase> {};

TEST_P(ClientCertModes, DecideWhetherTheSessionOpens) {
    const auto& param = GetParam();
    TestController controller({.client_cert_mode = param.mode, .tls12_only = param.tls12_only});
    PlainClientOptions options{.trust_pem = controller.ca_pem()};
    if (param.present_cert) {
        // The foreign identity is complete, with a chain and a matching key, so its issuer is the
        // one thing the controller can object to.
        IssuedCert identity = param.foreign_cert ? TestCa::create("Foreign CA").issue("intruder")
                                                 : controller.issue_worker_cert("wk-mode");
        options.chain_pem = identity.chain_pem;
        options.key_pem = identity.key_pem;
    }
    // The client trusts the controller's CA in all cases, so a failure comes from the client
    // certificate and not from the server's.
    PlainClient client(controller.host(), controller.port(), options);
    // Under TLS 1.3 a refused certificate surfaces after the client's handshake,
    // at the upgrade; under TLS 1.2 in the handshake itself. Either way no session opens.
    auto opened = client.connect();
    // opened ends up holding the last step that ran: the upgrade if the connection came up,
    // otherwise the failed connect.
    if (opened) {
        opened = client.upgrade();
    }
    EXPECT_EQ(opened.has_value(), param.session_expected) << (opened ? "" : opened.error());
    if (param.session_expected) {
        auto session = controller.wait_for_session();
        ASSERT_TRUE(session);
        // Compares two booleans: with OptionalWithoutCert the recorded certificate is empty, so
        // both sides are false.
        EXPECT_EQ(!session->client_certificate_pem().empty(), param.present_cert);
        if (param.present_cert) {
            // The foreign certificate cannot reach this line, because its case expects no session.
            EXPECT_EQ(certificate_common_name(session->client_certificate_pem()), "wk-mode");
        }
    } else {
        EXPECT_EQ(controller.session_count(), 0u);
        // The TCP connection was accepted, so the refusal happened above it and the client did not
        // simply miss the port.
        ASSERT_TRUE(controller.wait_for_tcp_connections(1));
        // The server side notices the refusal in its handshake.
        for (int i = 0; i < 100 && controller.tls_handshake_failures().empty(); ++i) {
            // Waits 100 times 20 ms, 2 s in all, since the client may see its failure before the
            // controller has recorded its own.
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_FALSE(controller.tls_handshake_failures().empty());
    }
}

// After the mode the flags are tls12_only, present_cert, foreign_cert and session_expected.
// RequiredWithForeignCert, for example, reads false, true, true, false: no TLS 1.2 cap, a
// certificate is presented, it is foreign, and no session may open.
INSTANTIATE_TEST_SUITE_P(
    Modes, ClientCertModes,
    ::testing::Values(CertModeCase{"RequiredWithoutCertTls13", ClientCertMode::required, false, false, false, false},
                      CertModeCase{"RequiredWithoutCertTls12", ClientCertMode::required, true, false, false, false},
                      CertModeCase{"RequiredWithCert", ClientCertMode::required, false, true, false, true},
                      CertModeCase{"RequiredWithForeignCert", ClientCertMode::required, false, true, true, false},
                      CertModeCase{"OptionalWithoutCert", ClientCertMode::optional, false, false, false, true},
                      CertModeCase{"OptionalWithCert", ClientCertMode::optional, false, true, false, true},
                      CertModeCase{"NoneWithoutCert", ClientCertMode::none, false, false, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- recording and scripting

TEST(TestController, RecordsUpgradeHeadersFramesAndPingsInOrder) {
    TestController controller;
    auto client = connect_worker(controller, {{"X-Extra", "one"}});
    auto session = controller.wait_for_session();
    ASSERT_TRUE(session);

    ASSERT_TRUE(client->send_text(R"({"type":"worker:register","payload":{},"timestamp":1})"));
    ASSERT_TRUE(client->ping("keepalive"));
    ASSERT_TRUE(client->send_text("second"));
    ASSERT_TRUE(client->send_text("third"));
    // Waiting for the three texts covers the ping as well: it was sent between the first and the
    // second on the same connection, so it has been recorded by the time the third arrives.
    ASSERT_TRUE(session->wait_for_text_count(3));

    EXPECT_EQ(session->texts(),
              (std::vector<std::string>{R"({"type":"worker:register","payload":{},"timestamp":1})", "second",
                                        "third"}));
    auto events = session->events();
    // Three texts and one ping. The ping keeps its place at index 1, while texts() above leaves it
    // out.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[1].kind, WsEvent::Kind::ping);
    EXPECT_EQ(events[1].data, "keepalive");
    EXPECT_EQ(session->ping_count(), 1u);
    // The other two texts are not JSON and must not upset the count.
    EXPECT_EQ(session->count_type("worker:register"), 1u);

    HttpRequestRecord upgrade = session->upgrade_request();
    EXPECT_EQ(upgrade.method, "GET");
    EXPECT_EQ(upgrade.target, "/ws/worker");
    ASSERT_FALSE(upgrade.headers.empty());
    // Headers are kept in the order they were sent, with their original spelling, which lets a
    // test check the front entry.
    EXPECT_EQ(upgrade.headers.front().first, "Host");
    EXPECT_EQ(upgrade.headers.front().second, controller.authority());
    // Sent as X-Extra and asked for in lower case, so the lookup has to ignore case.
    EXPECT_EQ(upgrade.header("x-extra"), "one");
    EXPECT_TRUE(upgrade.header("Sec-WebSocket-Key").has_value());
    // The same request is in the controller-wide log.
    auto requests = controller.http_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].headers, upgrade.headers);
}

TEST(TestController, ScriptedCommandAwaitsItsResponse) {
    // The object given here becomes the payload of the acknowledgement, as the check on
    // releaseBase below shows.
    TestController controller({.auto_register_ack = ordered_json{{"releaseBase", "https://releases.test/"}}});
    auto client = connect_worker(controller);
    auto session = controller.wait_for_session();
    ASSERT_TRUE(session);

    // Automatic acknowledgement of the registration.
    ASSERT_TRUE(client->send_text(R"({"type":"worker:register","payload":{},"timestamp":5})"));
    auto ack = client->read_frame();
    ASSERT_TRUE(ack) << ack.error();
    ordered_json ack_json = ordered_json::parse(ack->data);
    EXPECT_EQ(ack_json["type"], "controller:register_ack");
    EXPECT_EQ(ack_json["payload"]["releaseBase"], "https://releases.test/");

    // A command goes out with a request id in the envelope; the client answers
    // with a stray frame first, then the response in the payload.
    std::thread worker([&] {
        // The client's side needs its own thread because command blocks until the response
        // arrives. The test thread leaves the client alone until the join.
        auto frame = client->read_frame();
        // An ASSERT in here leaves the lambda only; the test function goes on to the join.
        ASSERT_TRUE(frame) << frame.error();
        ordered_json command = ordered_json::parse(frame->data);
        EXPECT_EQ(command["type"], "cmd:host_status");
        EXPECT_EQ(command["payload"], ordered_json({{"verbose", true}}));
        EXPECT_TRUE(command["timestamp"].is_number_integer());
        auto keys = std::vector<std::string>{};
        for (const auto& item : command.items()) {
            keys.push_back(item.key());
        }
        // ordered_json keeps keys in the order they were parsed, so this checks the order on the
        // wire and not just the set of keys.
        EXPECT_EQ(keys, (std::vector<std::string>{"type", "requestId", "payload", "timestamp"}));
        // A well-formed response with a foreign request id. It goes out first, so command would
        // return it, without any data, if it matched on the type alone.
        ordered_json other{{"type", "worker:command_response"},
                           {"payload", {{"requestId", "someone-else"}, {"success", true}}},
                           {"timestamp", 6}};
        ordered_json response{{"type", "worker:command_response"},
                              {"payload", {{"requestId", command["requestId"]}, {"success", true}, {"data", 42}}},
                              {"timestamp", 7}};
        ASSERT_TRUE(client->send_text(other.dump()));
        ASSERT_TRUE(client->send_text(response.dump()));
    });
    auto response = session->command("cmd:host_status", {{"verbose", true}});
    // The join must come before the next ASSERT: if that returned early with the thread still
    // joinable, the thread's destructor would end the program.
    worker.join();
    ASSERT_TRUE(response);
    EXPECT_EQ((*response)["payload"]["data"], 42);
    // The stray response is recorded too, although command passed over it.
    EXPECT_EQ(session->count_type("worker:command_response"), 2u);

    // A wait that nothing satisfies ends with nothing.
    EXPECT_FALSE(session->wait_for_type("worker:never", 50ms));
}

TEST(TestController, FrameHandlerRepliesOnTheControllerThread) {
    TestController controller;
    // Set before the client connects, so that the first frame already finds the handler.
    controller.set_frame_handler([](WsSession& session, const std::string& text) {
        if (text == "ping-me") {
            session.send_text("pong-you");
        }
    });
    auto client = connect_worker(controller);
    ASSERT_TRUE(client->send_text("ping-me"));
    auto frame = client->read_frame();
    ASSERT_TRUE(frame) << frame.error();
    EXPECT_EQ(frame->data, "pong-you");
}

struct CloseCase {
    const char* name;
    // WebSocket leaves 4000 to 4999 to applications, which is where 4401 and 4412 lie; 1000 is the
    // protocol's own normal closure.
    std::uint16_t code;
    const char* reason;
};

class CloseCodes : public ::testing::TestWithParam<CloseCase> {};

TEST_P(CloseCodes, ReachTheClientWithTheirReason) {
    const auto& param = GetParam();
    TestController controller;
    auto client = connect_worker(controller);
    auto session = controller.wait_for_session();
    ASSERT_TRUE(session);
    session->close(param.code, param.reason);
    // The client notices the close frame only while reading, and it is during this read that Beast
    // sends the echo checked below. The read itself ends in an error, since no data message came.
    auto frame = client->read_frame();
    ASSERT_FALSE(frame);
    EXPECT_EQ(client->close_code(), param.code);
    EXPECT_EQ(client->close_reason(), param.reason);
    ASSERT_TRUE(session->wait_closed());
    EXPECT_EQ(session->received_close_code(), param.code) << session->end_reason();  // the client echoed it
}

INSTANTIATE_TEST_SUITE_P(Codes, CloseCodes,
                         ::testing::Values(CloseCase{"Refused", 4401, "client certificate refused"},
                                           CloseCase{"RefusedWithoutReason", 4401, ""},
                                           CloseCase{"ProtocolMismatch", 4412, "protocol revision"},
                                           CloseCase{"Normal", 1000, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TestController, RecordsTheClientsCloseAndDrops) {
    TestController controller;
    auto client = connect_worker(controller);
    auto first = controller.wait_for_session();
    // Returns once the closing handshake is done or has failed, so success means that the
    // controller answered the close.
    ASSERT_TRUE(client->close(1001));
    ASSERT_TRUE(first->wait_closed());
    EXPECT_EQ(first->received_close_code(), 1001);

    auto second_client = connect_worker(controller);
    // The argument is a zero-based index: 1 waits for the second session, as the first still
    // counts after its end.
    auto second = controller.wait_for_session(1);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->index(), 1u);
    // Ends the connection without a close frame, which is why no close code is recorded below,
    // unlike for the first session.
    second->drop();
    EXPECT_FALSE(second_client->read_frame());
    ASSERT_TRUE(second->wait_closed());
    EXPECT_FALSE(second->received_close_code());
    // Counts sessions ever opened; both have ended by now.
    EXPECT_EQ(controller.session_count(), 2u);
}

TEST(TestController, LargeAndFragmentedMessages) {
    TestController controller;
    auto client = connect_worker(controller);
    auto session = controller.wait_for_session();
    // 3 << 20 is 3145728 bytes, or 3 MiB. That takes many reads to arrive but stays under Beast's
    // default limit of 16 MiB for a received message.
    const std::string big(3 << 20, 'b');
    session->send_text(big);
    // Pieces of 3 turn the ten characters into abc, def, ghi and j, four frames in all.
    session->send_fragmented("abcdefghij", 3);
    auto first = client->read_frame();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->data.size(), big.size());
    auto second = client->read_frame();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->data, "abcdefghij");
    // At least four reads for the four frames; a frame may itself arrive in parts, so the count is
    // not exact. The figure belongs to the last message read and must be checked before another
    // read_frame.
    EXPECT_GE(client->read_calls_of_last_message(), 4u);

    // The same size in the other direction. The session has received no text so far, so a count of
    // 1 means this one.
    ASSERT_TRUE(client->send_text(big));
    ASSERT_TRUE(session->wait_for_text_count(1));
    EXPECT_EQ(session->texts().front(), big);
}

TEST(TestController, RawBytesBypassWebSocketFraming) {
    TestController controller;
    auto client = connect_worker(controller);
    auto session = controller.wait_for_session();
    // An unmasked text frame "hi" made by hand, then a masked one, which a
    // client must refuse.
    session->send_raw(std::string("\x81\x02hi", 4));
    auto frame = client->read_frame();
    ASSERT_TRUE(frame) << frame.error();
    EXPECT_EQ(frame->data, "hi");
    // Two header bytes, four mask bytes and two payload bytes make the length of 8. The length is
    // passed explicitly because the data is binary and not a C string.
    session->send_raw(std::string("\x81\x82\x01\x02\x03\x04" "ij", 8));
    EXPECT_FALSE(client->read_frame());
}

// ---------------------------------------------------------------- refusals and stalls

TEST(TestController, RefusedUpgradeAnswersWithTheStatus) {
    TestController controller;
    controller.refuse_upgrades(403, "forbidden");
    PlainClient client(controller.host(), controller.port(),
                       worker_options(controller, controller.issue_worker_cert()));
    // The refusal concerns the upgrade alone, so TCP and TLS still succeed.
    ASSERT_TRUE(client.connect());
    EXPECT_FALSE(client.upgrade());
    EXPECT_EQ(client.refused_status(), 403u);
    EXPECT_EQ(controller.session_count(), 0u);
    // A refused upgrade is logged as a request although it never becomes a session.
    EXPECT_EQ(controller.http_requests().size(), 1u);

    // The refusal lasts until it is lifted, and the controller then serves new connections without
    // a restart.
    controller.accept_upgrades();
    auto accepted = connect_worker(controller);
    EXPECT_TRUE(controller.wait_for_session());
}

TEST(TestController, StalledHandshakeAndUpgradeNeverAnswer) {
    TestController controller;
    controller.stall_tls_handshakes();
    // Both stalls have to run into the client's timeout, so 300 ms replaces the default of 5 s to
    // keep the test short.
    PlainClient stalled_tls(controller.host(), controller.port(), {.trust_pem = controller.ca_pem(), .timeout = 300ms});
    auto connected = stalled_tls.connect();
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error(), "timed out");
    EXPECT_EQ(controller.tcp_connection_count(), 1u);
    // A stalled handshake is not a failed one, so tests that look for refusals do not see it here.
    EXPECT_TRUE(controller.tls_handshake_failures().empty());

    controller.stall_tls_handshakes(false);
    controller.stall_upgrades();
    PlainClient stalled_upgrade(controller.host(), controller.port(),
                                {.trust_pem = controller.ca_pem(), .timeout = 300ms});
    // The TLS stall has been lifted, so the connection comes up and only the upgrade is left
    // hanging.
    ASSERT_TRUE(stalled_upgrade.connect());
    auto upgraded = stalled_upgrade.upgrade();
    ASSERT_FALSE(upgraded);
    EXPECT_EQ(upgraded.error(), "timed out");
    EXPECT_EQ(controller.session_count(), 0u);
    // The controller did read the request; it just never answers it.
    EXPECT_TRUE(controller.wait_for_request_to("/ws/worker"));
}

TEST(TestController, SilenceSwallowsPongsButKeepsReading) {
    TestController controller;
    auto client = connect_worker(controller);
    auto session = controller.wait_for_session();

    // Not silent yet: a ping is answered.
    ASSERT_TRUE(client->ping("one"));
    ASSERT_TRUE(session->wait_for_pings(1));
    // The client counts pongs only while it reads. The pong was sent before the marker on the same
    // connection, so once the marker has been read the pong must have been counted.
    session->send_text("marker");
    ASSERT_TRUE(client->read_frame());
    EXPECT_EQ(client->pong_count(), 1u);

    session->go_silent();
    // The second ping must not overtake the switch to silence, or it would still be answered.
    ASSERT_TRUE(session->wait_sent());
    ASSERT_TRUE(client->ping("two"));
    ASSERT_TRUE(client->send_text("after silence"));
    // Shows that frames are still received in silence. The ping went out before this text, so the
    // count of 2 below needs no wait of its own.
    ASSERT_TRUE(session->wait_for_frame([](std::string_view text) { return text == "after silence"; }));
    EXPECT_EQ(session->ping_count(), 2u);
    // The read is expected to run out, so the wait is cut short. The timeout closes the
    // connection, which is why this comes last.
    client->set_timeout(300ms);
    EXPECT_FALSE(client->read_frame());
    // The read above would have picked up a second pong had there been one.
    EXPECT_EQ(client->pong_count(), 1u);
}

TEST(TestController, StoppedReadingHoldsFramesUntilResumed) {
    TestController controller;
    auto client = connect_worker(controller);
    auto session = controller.wait_for_session();
    session->stop_reading();
    ASSERT_TRUE(session->wait_sent());
    // A read that was already waiting may take "x"; "y" is held in any case.
    ASSERT_TRUE(client->send_text("x"));
    ASSERT_TRUE(client->send_text("y"));
    // This check has to wait out its full 200 ms to pass, so the limit is kept small.
    EXPECT_FALSE(session->wait_for_text_count(2, 200ms));
    session->resume_reading();
    ASSERT_TRUE(session->wait_for_text_count(2));
    // Nothing was lost or reordered while reading was stopped.
    EXPECT_EQ(session->texts(), (std::vector<std::string>{"x", "y"}));
}

TEST(TestController, StoppedReadingBacksUpTheClientsWrites) {
    // A small receive buffer makes the client's writes block after less data.
    TestController controller({.socket_receive_buffer = 4096});
    auto client = connect_worker(controller);
    auto session = controller.wait_for_session();
    session->stop_reading();
    ASSERT_TRUE(session->wait_sent());

    // Shortened only after connecting, so the setup keeps the default of 5 s.
    client->set_timeout(1s);
    const std::string chunk(1 << 20, 'z');
    std::optional<std::string> failure;
    // The first writes may succeed, because a write ends once the system's buffers have taken the
    // data. 256 chunks of 1 MiB are the upper bound; the loop stops at the first failure.
    for (int i = 0; i < 256 && !failure; ++i) {
        if (auto sent = client->send_text(chunk); !sent) {
            failure = sent.error();
        }
    }
    ASSERT_TRUE(failure) << "256 MiB went through a controller that does not read";
    // The write must hang and not fail with a reset, which would mean that the controller had
    // closed the connection.
    EXPECT_EQ(*failure, "timed out");
}

// ---------------------------------------------------------------- lifetime

TEST(TestController, SeveralInstancesAndHandlesOutlivingTheController) {
    // Both handles are declared outside the block so that they are still alive when the
    // controllers are destroyed.
    std::shared_ptr<WsSession> kept;
    std::unique_ptr<PlainClient> client;
    {
        TestController first;
        TestController second;
        EXPECT_NE(first.port(), second.port());
        // Each controller has a CA of its own, so a client set up for one does not trust the
        // other.
        EXPECT_NE(first.spki_pin(), second.spki_pin());
        client = connect_worker(second);
        kept = second.wait_for_session();
        ASSERT_TRUE(kept);
        // The worker went to second, and first must not have noticed it.
        EXPECT_EQ(first.session_count(), 0u);
        EXPECT_EQ(first.ws_url(), "wss://127.0.0.1:" + std::to_string(first.port()) + "/ws/worker");
    }
    // The controller is gone with a live connection: the handle reports the end
    // and ignores sends; the client sees the connection drop.
    EXPECT_TRUE(kept->closed());
    kept->send_text("nobody listens");
    EXPECT_FALSE(client->read_frame());
}

// ---------------------------------------------------------------- HTTPS endpoints

std::unique_ptr<PlainClient> https_client(const TestController& controller, const IssuedCert* identity = nullptr) {
    // A null identity leaves the chain empty, and the client then presents no certificate.
    PlainClientOptions options{.trust_pem = controller.ca_pem()};
    if (identity != nullptr) {
        options.chain_pem = identity->chain_pem;
        options.key_pem = identity->key_pem;
    }
    auto client = std::make_unique<PlainClient>(controller.host(), controller.port(), options);
    auto connected = client->connect();
    EXPECT_TRUE(connected) << connected.error();
    return client;
}

HttpResult post(const TestController& controller, std::string_view target, const ordered_json& body,
                const IssuedCert* identity = nullptr) {
    // Opens a new TLS connection for each call, so requests share no connection state. The
    // temporary client lives until the end of this statement, by which time the result is already
    // its own copy.
    auto result = https_client(controller, identity)->request("POST", target, body.dump());
    EXPECT_TRUE(result) << result.error();
    // After a failure the status is 0, which matches no expected status.
    return result.value_or(HttpResult{});
}

void expect_identity_for(const TestController& controller, const HttpResult& reply, const KeyAndCsr& request) {
    // An ASSERT here returns from this helper only; the calling test goes on.
    ASSERT_EQ(reply.status, 200u) << reply.body;
    ordered_json body = ordered_json::parse(reply.body);
    std::vector<std::string> keys;
    for (const auto& item : body.items()) {
        keys.push_back(item.key());
    }
    // Checks the order of the keys as well as their names, and that there are no others.
    EXPECT_EQ(keys, (std::vector<std::string>{"worker_id", "org_id", "role", "certificate", "ca", "spki_pin",
                                              "not_after"}));
    std::string certificate = body["certificate"];
    // The issued certificate must hold the public key from the request, so it is checked against
    // the private key that signed the CSR.
    EXPECT_TRUE(certificate_matches_key(certificate, request.key_pem));
    EXPECT_EQ(body["worker_id"], certificate_common_name(certificate));
    EXPECT_EQ(body["ca"], controller.ca_pem());
    EXPECT_EQ(body["spki_pin"], controller.spki_pin());
    // The pin is worked out again from the returned CA, so the reply's ca and spki_pin have to
    // belong together.
    EXPECT_EQ(certificate_spki_pin(body["ca"].get<std::string>()), controller.spki_pin());
    EXPECT_EQ(body["not_after"], certificate_not_after_text(certificate));
}

TEST(TestControllerHttps, EnrollSignsTheCsrWithTheControllerCa) {
    TestController controller({.worker_id = "wk-42"});
    // The name in the CSR is a dummy: the controller chooses the identity, and the tests compare
    // worker_id with the certificate's name.
    KeyAndCsr request = make_key_and_csr("placeholder");
    ordered_json body{{"csr", request.csr_pem},
                      {"token", controller.enrollment_token()},
                      {"installation_id", "0b0e7c1a-5d8e-4f0a-9c39-1f6d3a2b4c5d"}};
    HttpResult reply = post(controller, "/enroll", body);
    expect_identity_for(controller, reply, request);

    auto recorded = controller.wait_for_request_to("/enroll");
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->method, "POST");
    // The recorded body is the exact text that was sent, not a parsed and rewritten form.
    EXPECT_EQ(recorded->body, body.dump());
    EXPECT_EQ(recorded->header("content-type"), "application/json");
    EXPECT_EQ(recorded->json_body()["installation_id"], "0b0e7c1a-5d8e-4f0a-9c39-1f6d3a2b4c5d");
    EXPECT_TRUE(recorded->client_certificate_pem.empty());

    // The token carries the CA pin in its second half.
    const std::string token = controller.enrollment_token();
    // The pin starts at offset 54 and runs to the end, which makes it 97 - 54 = 43 characters
    // long.
    ASSERT_EQ(token.size(), 97u);
    EXPECT_TRUE(token.starts_with("tb_enroll_"));
    EXPECT_EQ(token.substr(54), controller.spki_pin());
}

TEST(TestControllerHttps, EnrollRefusalsAndScriptedReplies) {
    TestController controller;
    KeyAndCsr request = make_key_and_csr("placeholder");
    struct Case {
        const char* name;
        ordered_json body;
        unsigned status;
        const char* code;
    };
    // The first three bodies each have one thing wrong, so the code names that fault. The wrong
    // token comes with a good CSR, for example, and a CSR that is missing gets another code than
    // one that cannot be parsed.
    const Case cases[] = {
        {"wrong token", {{"csr", request.csr_pem}, {"token", "tb_enroll_wrong"}}, 401, "invalid_token"},
        {"no csr", {{"token", controller.enrollment_token()}}, 400, "bad_request"},
        {"garbage csr", {{"csr", "-----BEGIN CERTIFICATE REQUEST-----\nAAAA\n"}, {"token", controller.enrollment_token()}},
         400, "bad_csr"},
        {"not an object", ordered_json::array({1, 2}), 400, "bad_request"},
    };
    for (const auto& c : cases) {
        HttpResult reply = post(controller, "/enroll", c.body);
        EXPECT_EQ(reply.status, c.status) << c.name;
        EXPECT_EQ(ordered_json::parse(reply.body)["error"]["code"], c.code) << c.name;
    }

    // Scripted replies go first, once each, in order; then the default returns.
    controller.script_reply(Endpoint::enroll, HttpReply::json(409, {{"error", "conflict"}}));
    // Built field by field because the reply is to have a content type other than JSON.
    HttpReply plain;
    plain.status = 201;
    plain.body = "created";
    plain.content_type = "text/plain";
    controller.script_reply(Endpoint::enroll, plain);
    // A request that the default handler accepts, so the 409 and the 201 can only come from the
    // script.
    ordered_json good{{"csr", request.csr_pem}, {"token", controller.enrollment_token()}};
    EXPECT_EQ(post(controller, "/enroll", good).status, 409u);
    HttpResult second = post(controller, "/enroll", good);
    EXPECT_EQ(second.status, 201u);
    EXPECT_EQ(second.body, "created");
    expect_identity_for(controller, post(controller, "/enroll", good), request);

    // Unknown paths and methods.
    EXPECT_EQ(post(controller, "/nowhere", good).status, 404u);
    // A known path with the wrong method gives 405, as opposed to the 404 for an unknown path.
    auto got = https_client(controller)->request("GET", "/enroll");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 405u);
}

TEST(TestControllerHttps, CustomHandlerAndRawReply) {
    TestController controller;
    // The handler takes the place of the built-in answer: a renewal without a client certificate
    // would otherwise get 401, not 418.
    controller.set_handler(Endpoint::renew, [](const HttpRequestRecord& request) {
        return HttpReply::json(418, {{"echo", request.json_body()["csr"]}});
    });
    HttpResult reply = post(controller, "/renew", {{"csr", "abc"}});
    EXPECT_EQ(reply.status, 418u);
    EXPECT_EQ(ordered_json::parse(reply.body)["echo"], "abc");

    HttpReply raw;
    // Goes out as it stands, so its Content-Length has to be right by hand: 5 for hello.
    raw.raw = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    controller.script_reply(Endpoint::enroll, raw);
    HttpResult raw_reply = post(controller, "/enroll", {});
    EXPECT_EQ(raw_reply.status, 200u);
    EXPECT_EQ(raw_reply.body, "hello");

    HttpReply silent;
    silent.never_reply = true;
    controller.script_reply(Endpoint::enroll, silent);
    auto client = https_client(controller);
    // Set after the TLS handshake, so only the request that is meant to hang gets the short limit.
    client->set_timeout(300ms);
    auto hung = client->request("POST", "/enroll", "{}");
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error(), "timed out");
}

TEST(TestControllerHttps, DiscoveryModes) {
    TestController controller;
    KeyAndCsr request = make_key_and_csr("placeholder");
    ordered_json body{{"csr", request.csr_pem},
                      {"cluster", "default"},
                      {"installation_id", "id"},
                      {"metadata", {{"hostname", "h"}, {"display_name", "h"}, {"gpu_summary", "0 GPU(s)"}}}};
    // In the default mode a discovery request is granted at once, without a token.
    expect_identity_for(controller, post(controller, "/enroll/discovery", body), request);

    // The mode changes on a running controller and the body stays the same, so the refusal comes
    // from the mode alone. Both cases answer 403 and differ only in the error code.
    for (auto [mode, code] : {std::pair{DiscoveryMode::disabled, "discovery_disabled"},
                              std::pair{DiscoveryMode::ip_blocked, "discovery_ip_blocked"}}) {
        controller.set_discovery_mode(mode);
        HttpResult reply = post(controller, "/enroll/discovery", body);
        EXPECT_EQ(reply.status, 403u);
        EXPECT_EQ(ordered_json::parse(reply.body)["error"]["code"], code);
    }
}

TEST(TestControllerHttps, DiscoveryApprovalAndClaims) {
    TestController controller({.discovery_mode = DiscoveryMode::approval});
    KeyAndCsr request = make_key_and_csr("placeholder");
    HttpResult pending = post(controller, "/enroll/discovery", {{"csr", request.csr_pem}, {"cluster", "c"}});
    ASSERT_EQ(pending.status, 202u) << pending.body;
    ordered_json pending_body = ordered_json::parse(pending.body);
    EXPECT_EQ(pending_body["status"], "pending");
    EXPECT_EQ(pending_body["spki_pin"], controller.spki_pin());
    const std::string id = pending_body["request_id"];
    EXPECT_EQ(controller.wait_for_pending_enrollment(), id);
    // The secret is handed out with the pending reply, and a claim needs it together with the id
    // in the path.
    const ordered_json claim{{"claim_secret", pending_body["claim_secret"]}};
    const std::string claim_path = "/enroll/requests/" + id + "/claim";

    auto claim_status = [&](const std::string& path, const ordered_json& claim_body) {
        HttpResult reply = post(controller, path, claim_body);
        // With exceptions turned off, a body that is not JSON gives a discarded value instead of a
        // throw, so the status can still be checked.
        ordered_json parsed = ordered_json::parse(reply.body, nullptr, false);
        return std::pair{reply.status, parsed};
    };
    // Claiming before a decision is allowed and leaves the request pending, so a client can poll.
    auto [status, reply] = claim_status(claim_path, claim);
    EXPECT_EQ(status, 202u);
    EXPECT_EQ(reply, ordered_json({{"status", "pending"}}));

    // The right id with a wrong secret gives 403; an unknown id gives 404 even though the secret
    // is a real one.
    EXPECT_EQ(claim_status(claim_path, {{"claim_secret", "wrong"}}).first, 403u);
    EXPECT_EQ(claim_status("/enroll/requests/unknown/claim", claim).first, 404u);

    ASSERT_TRUE(controller.decide_enrollment(id, ClaimDecision::rejected, "not this host"));
    EXPECT_EQ(claim_status(claim_path, claim).second,
              ordered_json({{"status", "rejected"}, {"reason", "not this host"}}));

    // The request id is one path segment, percent-decoded before lookup.
    std::string encoded = claim_path;
    // Swaps the four characters enr- for enr%2D, so enr-7 would become enr%2D7. The id must
    // contain enr-, because replace throws when find comes back empty-handed.
    encoded.replace(encoded.find("enr-"), 4, "enr%2D");
    // The earlier rejection is not final: a new decision replaces it.
    ASSERT_TRUE(controller.decide_enrollment(id, ClaimDecision::approved));
    // The claim carries no CSR, so the certificate has to come from the one sent with the
    // discovery request.
    expect_identity_for(controller, post(controller, encoded, claim), request);
    EXPECT_FALSE(controller.decide_enrollment("nope", ClaimDecision::approved));
}

TEST(TestControllerHttps, RenewNeedsTheClientCertificate) {
    TestController controller;
    IssuedCert identity = controller.issue_worker_cert("wk-renew");
    // Made with the key the worker already holds, so a renewal keeps the key and replaces the
    // certificate.
    const std::string csr = make_csr(identity.key_pem, "placeholder");

    // The same CSR as in the accepted request below, so the client certificate is the only
    // difference.
    HttpResult anonymous = post(controller, "/renew", {{"csr", csr}});
    EXPECT_EQ(anonymous.status, 401u);

    HttpResult renewed = post(controller, "/renew", {{"csr", csr}}, &identity);
    ASSERT_EQ(renewed.status, 200u) << renewed.body;
    ordered_json body = ordered_json::parse(renewed.body);
    std::string certificate = body["certificate"];
    EXPECT_TRUE(certificate_matches_key(certificate, identity.key_pem));
    // The name is taken from the client certificate; the CSR asked for placeholder.
    EXPECT_EQ(certificate_common_name(certificate), "wk-renew");
    EXPECT_EQ(body["not_after"], certificate_not_after_text(certificate));
    // The anonymous attempt went to the same target and is logged too, so the filter also asks for
    // a client certificate.
    auto recorded = controller.wait_for_http_request(
        [](const HttpRequestRecord& r) { return r.target == "/renew" && !r.client_certificate_pem.empty(); });
    ASSERT_TRUE(recorded);
    EXPECT_EQ(certificate_common_name(recorded->client_certificate_pem), "wk-renew");
}

}  // namespace
}  // namespace tamber_worker::testing
