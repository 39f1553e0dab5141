// Opening the controller connection against the test controller: the exact
// upgrade request, the pinned handshake, each way the set-up can fail, and
// what the open connection reads.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "connection/fixture.hpp"
#include "support/test_controller_session_extra.hpp"

namespace tamber_worker::connection::session_fixture {
namespace {

using tamber_worker::testing::TestCa;
using tamber_worker::testing::TestControllerOptions;
using namespace std::chrono_literals;
using Header = std::pair<std::string, std::string>;

struct ServerNameCase {
    std::string host;
    std::string expected;
};

class ServerNames : public ::testing::TestWithParam<ServerNameCase> {};

// A host passes through unchanged when it is a well-formed name, trailing dot included, or a bare
// IP address; everything else falls back to "localhost". So "::1" is kept but "[::1]" is not,
// because the brackets belong to URL syntax and not to the address. A space, a leading hyphen and
// an empty label also trigger the fallback.
TEST_P(ServerNames, FollowTheHostWhenItIsANameOrAnAddress) {
    EXPECT_EQ(tls_server_name(GetParam().host), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Hosts, ServerNames,
                         ::testing::Values(ServerNameCase{"controller.example", "controller.example"},
                                           ServerNameCase{"ctl-1.lan.", "ctl-1.lan."},
                                           ServerNameCase{"10.0.0.7", "10.0.0.7"},
                                           ServerNameCase{"::1", "::1"},
                                           ServerNameCase{"[::1]", "localhost"},
                                           ServerNameCase{"bad host", "localhost"},
                                           ServerNameCase{"-dash.example", "localhost"},
                                           ServerNameCase{"a..b", "localhost"}));

TEST(ControllerConnect, SendsExactlyTheFiveHandshakeFieldsInOrder) {
    RunningRuntime runtime;
    TestController controller;
    auto connection = connect_now(runtime, target_for(controller), identity_for(controller));
    // A fatal check, because the steps below need a controller session that a failed connect would
    // not produce.
    ASSERT_TRUE(connection) << connection.error().display();

    auto session = controller.wait_for_session();
    ASSERT_TRUE(session);
    const auto upgrade = session->upgrade_request();
    EXPECT_EQ(upgrade.method, "GET");
    EXPECT_EQ(upgrade.target, "/ws/worker");
    // The exact count catches any extra field a library might add. It is fatal because the indexed
    // reads below would run past the end of a shorter list.
    ASSERT_EQ(upgrade.headers.size(), 5u);
    EXPECT_EQ(upgrade.headers[0], (Header{"Host", controller.authority()}));
    EXPECT_EQ(upgrade.headers[1], (Header{"Connection", "Upgrade"}));
    EXPECT_EQ(upgrade.headers[2], (Header{"Upgrade", "websocket"}));
    EXPECT_EQ(upgrade.headers[3], (Header{"Sec-WebSocket-Version", "13"}));
    // The key is a fresh random value per connection, so only its name and length can be pinned.
    // Sixteen bytes make six Base64 groups, the last one padded, and 6 * 4 = 24 characters.
    EXPECT_EQ(upgrade.headers[4].first, "Sec-WebSocket-Key");
    EXPECT_EQ(upgrade.headers[4].second.size(), 24u);  // 16 bytes in Base64
    // The worker authenticates by its client certificate.
    EXPECT_FALSE(session->client_certificate_pem().empty());
}

TEST(ControllerConnect, HostFieldIsTheAuthorityAsWrittenInTheSessionAddress) {
    RunningRuntime runtime;
    TestController controller;
    // "localhost" resolves to the loopback addresses; whichever refuses, the next is tried.
    ConnectTarget target = target_for("localhost", controller.port());
    auto connection = connect_now(runtime, target, identity_for(controller));
    ASSERT_TRUE(connection) << connection.error().display();
    auto session = controller.wait_for_session();
    ASSERT_TRUE(session);
    // The field has to keep the name as given; a resolved loopback address here would mean the
    // lookup result had leaked into the request.
    EXPECT_EQ(session->upgrade_request().header("Host"), "localhost:" + std::to_string(controller.port()));
}

TEST(ControllerConnect, RefusedUpgradeNamesTheStatus) {
    RunningRuntime runtime;
    TestController controller;
    controller.refuse_upgrades(403, "forbidden");
    auto connection = connect_now(runtime, target_for(controller), identity_for(controller));
    ASSERT_FALSE(connection);
    // TLS has already succeeded when the 403 arrives, so the failure counts as a WebSocket error
    // and not as Tls or Io.
    EXPECT_EQ(connection.error().kind, core::WorkerError::Kind::WebSocket);
    EXPECT_NE(connection.error().display().find("403"), std::string::npos) << connection.error().display();
}

TEST(ControllerConnect, ControllerOutsideThePinFailsTheHandshakeBeforeAnyRequest) {
    RunningRuntime runtime;
    TestController controller;
    TestController stranger;
    // The worker trusts `stranger`'s CA; `controller` presents another chain.
    node::WorkerIdentity identity = identity_for(controller);
    // Only the CA is swapped. The key and certificate stay those made for `controller`, so the
    // mismatch lies in the worker's check of the server.
    identity.ca_pem = stranger.ca_pem();
    auto connection = connect_now(runtime, target_for(controller), identity);
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().kind, core::WorkerError::Kind::Tls);
    EXPECT_NE(connection.error().display().find(tls::kPinNotFound), std::string::npos) << connection.error().display();
    // No recorded request shows that the worker gave up during the handshake, before it sent the
    // upgrade.
    EXPECT_TRUE(controller.http_requests().empty());
}

TEST(ControllerConnect, ServerNameIsSentForNamesAndNeverForAddresses) {
    RunningRuntime runtime;
    const TestCa ca = TestCa::create("sni test CA");
    tamber_worker::testing::SniRecorder recorder(ca);
    const auto client = ca.issue("wk-sni");
    const node::WorkerIdentity identity{.key_pem = client.key_pem, .cert_pem = client.cert_pem, .ca_pem = ca.cert_pem()};

    // The recorder hangs up after the handshake, so the upgrade fails each time.
    EXPECT_FALSE(connect_now(runtime, target_for("127.0.0.1", recorder.port()), identity));
    EXPECT_FALSE(connect_now(runtime, target_for("localhost", recorder.port()), identity));
    const auto names = recorder.wait_for_names(2);
    // The two connects ran one after the other, so index 0 belongs to the address and index 1 to
    // "localhost".
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], std::nullopt);
    EXPECT_EQ(names[1], "localhost");
}

struct StallCase {
    std::string name;
    bool stall_tls = false;
};

class Stalls : public ::testing::TestWithParam<StallCase> {};

// One limit covers both steps: a controller silent during TLS and one silent after the upgrade
// request end in the same Io message, which does not say which step was stuck.
TEST_P(Stalls, EndAtTheLimitAsATimeOut) {
    RunningRuntime runtime;
    TestController controller;
    if (GetParam().stall_tls) {
        controller.stall_tls_handshakes();
    } else {
        controller.stall_upgrades();
    }
    auto connection = connect_now(runtime, target_for(controller), identity_for(controller), 300ms);
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().display(), "io: controller connection timed out");
}

// The lambda turns each case's name into the test's suffix, so names must be unique and hold only
// letters, digits or underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Steps, Stalls,
                         ::testing::Values(StallCase{"TlsHandshake", true}, StallCase{"Upgrade", false}),
                         [](const auto& info) { return info.param.name; });

TEST(ControllerConnect, AddressesThatCannotBeReached) {
    RunningRuntime runtime;
    TestController controller;
    const node::WorkerIdentity identity = identity_for(controller);

    // The placeholder of an unusable address is refused before any lookup.
    auto placeholder = connect_now(runtime, target_for("controller-address-unusable.invalid", 0), identity);
    ASSERT_FALSE(placeholder);
    EXPECT_EQ(placeholder.error().display(), "io: could not resolve to any address");

    // A port nobody listens on: the connection is refused.
    std::uint16_t closed_port = 0;
    {
        // The inner scope destroys this controller before the connect below, leaving only its
        // former port number in closed_port.
        TestController gone;
        closed_port = gone.port();
    }
    auto refused = connect_now(runtime, target_for("127.0.0.1", closed_port), identity);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, core::WorkerError::Kind::Io);
    // Only the prefix is checked, as the rest of the text describes the system's error and is left
    // open.
    EXPECT_TRUE(refused.error().display().starts_with("io: ")) << refused.error().display();
}

// Gives each test an open connection and the controller's end of it. Members are destroyed in
// reverse order, so the session and connection go before the controller, and the runtime goes
// last.
class OpenConnection : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, which is why the tests dereference
    // connection_ and session_ without checking them.
    void SetUp() override {
        auto opened = connect_now(runtime_, target_for(controller_), identity_for(controller_));
        ASSERT_TRUE(opened) << opened.error().display();
        connection_ = std::move(*opened);
        session_ = controller_.wait_for_session();
        ASSERT_TRUE(session_);
    }

    RunningRuntime runtime_;
    TestController controller_;
    std::optional<ControllerConnection> connection_;
    std::shared_ptr<WsSession> session_;
};

// All three frames are sent before the first read, so they must wait their turn and come out in
// order, one per read.
TEST_F(OpenConnection, ReadsTextBinaryAndCloseFrames) {
    session_->send_binary("\x01\x02");
    session_->send_text("{\"type\":\"x\"}");
    session_->close(4401, "go away");

    InboundFrame binary = read_now(*connection_, 10s);
    EXPECT_EQ(binary.kind, InboundFrame::Kind::Binary);
    EXPECT_EQ(binary.data, "\x01\x02");
    InboundFrame text = read_now(*connection_, 10s);
    EXPECT_EQ(text.kind, InboundFrame::Kind::Text);
    EXPECT_EQ(text.data, "{\"type\":\"x\"}");
    InboundFrame close = read_now(*connection_, 10s);
    EXPECT_EQ(close.kind, InboundFrame::Kind::Close);
    // The close code has its own field, while the reason text arrives in data like any payload.
    EXPECT_EQ(close.close_code, 4401);
    EXPECT_EQ(close.data, "go away");
}

TEST_F(OpenConnection, MaskedFrameFromTheControllerEndsTheStream) {
    // A text frame "hi" with the mask bit set (client framing, wrong for a server).
    session_->send_raw(std::string("\x81\x82\x01\x02\x03\x04", 6) + std::string{'h' ^ 0x01, 'i' ^ 0x02});
    EXPECT_EQ(read_now(*connection_, 10s).kind, InboundFrame::Kind::Ended);
}

// The counterpart of the masked case: 0x81 marks a final text frame and 0x02 is a length of two
// without the mask bit. The explicit size 4 is two header bytes plus "hi".
TEST_F(OpenConnection, UnmaskedFrameFromTheControllerIsRead) {
    session_->send_raw(std::string("\x81\x02hi", 4));
    InboundFrame frame = read_now(*connection_, 10s);
    EXPECT_EQ(frame.kind, InboundFrame::Kind::Text);
    EXPECT_EQ(frame.data, "hi");
}

// One byte over the limit is enough. The read reports the end of the stream, not a shortened
// message, and the generous 30s keeps a slow transfer from showing up as Silent.
TEST_F(OpenConnection, MessageLargerThanTheLimitIsNotDelivered) {
    session_->send_text(std::string(kMaxInboundMessageBytes + 1, 'x'));
    EXPECT_EQ(read_now(*connection_, 30s).kind, InboundFrame::Kind::Ended);
}

TEST_F(OpenConnection, SilenceEndsAReadButControlFramesKeepItGoing) {
    // Pings arrive well within the limit for longer than the limit, then a text.
    auto read = std::async(std::launch::async, [this] { return read_now(*connection_, 2s); });
    // Twelve pings 250ms apart take about 3s, longer than the 2s limit, while each gap is far
    // below it. The read survives only if every ping restarts the wait; a limit on the whole read
    // would return Silent after 2s.
    for (int i = 0; i < 12; ++i) {
        session_->send_ping();
        std::this_thread::sleep_for(250ms);
    }
    session_->send_text("after the pings");
    // Waits for the background read to finish, so the next read on the connection does not overlap
    // with it.
    const InboundFrame frame = read.get();
    EXPECT_EQ(frame.kind, InboundFrame::Kind::Text);
    EXPECT_EQ(frame.data, "after the pings");
    // Nothing at all: the read gives up at the limit.
    EXPECT_EQ(read_now(*connection_, 200ms).kind, InboundFrame::Kind::Silent);
}

}  // namespace
}  // namespace tamber_worker::connection::session_fixture
