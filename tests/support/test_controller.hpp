// A controller stand-in for tests: one TLS listener on loopback serving the
// worker's WebSocket session at "/ws/worker" and the HTTPS enrollment and
// renewal endpoints, running on its own thread.
//
// Everything the worker sends is recorded (upgrade headers, text frames, pings,
// close frames, HTTP requests); tests script the controller's side with
// non-blocking sends and blocking waits that take a timeout. Every method is
// thread-safe. Several instances can run in one process; each binds its own
// port. Destroying the controller drops every connection at once.
//
// Typical use:
//     TestController controller;
//     ... start the worker against controller.ws_url() ...
//     auto session = controller.wait_for_session();
//     ASSERT_TRUE(session);
//     ASSERT_TRUE(session->wait_for_type("worker:register"));
//     session->send_register_ack();
//     auto response = session->command("cmd:host_status");
#pragma once

#include "support/test_pki.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tamber_worker::testing {

namespace detail {
struct ControllerShared;
struct SessionState;
class ControllerServer;
}  // namespace detail

inline constexpr std::chrono::milliseconds kDefaultWait{10'000};

enum class ClientCertMode {
    none,      // no certificate requested
    optional,  // requested and verified when sent; enrollment works without one
    required,  // the TLS handshake fails without a certificate from the client CA
};

// How "/enroll/discovery" answers by default.
enum class DiscoveryMode {
    automatic,   // 200 with the identity at once
    approval,    // 202 with a pending request; claims wait for `decide_enrollment`
    disabled,    // 403 {"error":{"code":"discovery_disabled",...}}
    ip_blocked,  // 403 {"error":{"code":"discovery_ip_blocked",...}}
};

enum class Endpoint {
    enroll,     // POST /enroll
    discovery,  // POST /enroll/discovery
    claim,      // POST /enroll/requests/{id}/claim
    renew,      // POST /renew
};

enum class ClaimDecision { pending, approved, rejected, expired };

struct HttpRequestRecord {
    std::string method;
    std::string target;  // as sent, still percent-encoded
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received, names as sent
    std::string body;
    std::string client_certificate_pem;  // the verified TLS client certificate, empty when none

    // Value of the first header with this name (case-insensitive), if any.
    std::optional<std::string> header(std::string_view name) const;
    // The body as JSON, or a discarded value when it does not parse.
    nlohmann::ordered_json json_body() const;
};

struct HttpReply {
    unsigned status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};  // wait this long before answering
    bool never_reply = false;            // keep the connection open and answer nothing
    std::optional<std::string> raw;      // write these bytes instead of a response, then close

    static HttpReply json(unsigned status, const nlohmann::ordered_json& body);
};

struct WsEvent {
    enum class Kind { text, binary, ping, pong, close };
    Kind kind;
    std::string data;         // message, ping/pong payload or close reason
    std::uint16_t close_code = 0;
};

// One accepted WebSocket connection. The handle stays valid after the
// connection ended and after the controller was destroyed (sends are then ignored).
class WsSession {
public:
    explicit WsSession(std::shared_ptr<detail::SessionState> state);
    WsSession(const WsSession&) = delete;
    WsSession& operator=(const WsSession&) = delete;

    std::size_t index() const;  // 0 for the controller's first session
    HttpRequestRecord upgrade_request() const;
    std::string client_certificate_pem() const;

    // ---- what the worker sent, in order
    std::vector<WsEvent> events() const;
    std::vector<std::string> texts() const;  // text frames only
    std::size_t ping_count() const;

    // Predicates of the waits run under the controller's lock (those of the
    // frame and message waits excepted): they must not call back into the
    // controller or the session.
    //
    // The first text frame (from the start of the session) that satisfies the predicate.
    std::optional<std::string> wait_for_frame(std::function<bool(std::string_view)> predicate,
                                              std::chrono::milliseconds timeout = kDefaultWait) const;
    // The same over the frames that parse as JSON.
    std::optional<nlohmann::ordered_json> wait_for_message(
        std::function<bool(const nlohmann::ordered_json&)> predicate,
        std::chrono::milliseconds timeout = kDefaultWait) const;
    // The same over the frames whose text holds `needle`; the others are not parsed.
    std::optional<nlohmann::ordered_json> wait_for_message_containing(
        std::string_view needle, std::function<bool(const nlohmann::ordered_json&)> predicate,
        std::chrono::milliseconds timeout = kDefaultWait) const;
    std::optional<nlohmann::ordered_json> wait_for_type(std::string_view type,
                                                        std::chrono::milliseconds timeout = kDefaultWait) const;
    // The "worker:command_response" whose payload carries this "requestId".
    std::optional<nlohmann::ordered_json> wait_for_response(std::string_view request_id,
                                                            std::chrono::milliseconds timeout = kDefaultWait) const;
    // Number of text frames whose "type" is this one.
    std::size_t count_type(std::string_view type) const;
    bool wait_for_text_count(std::size_t count, std::chrono::milliseconds timeout = kDefaultWait) const;
    bool wait_for_pings(std::size_t count, std::chrono::milliseconds timeout = kDefaultWait) const;

    // The connection has ended (close handshake, error or drop).
    bool closed() const;
    bool wait_closed(std::chrono::milliseconds timeout = kDefaultWait) const;
    std::string end_reason() const;
    // Close frame received from the worker, if any.
    std::optional<std::uint16_t> received_close_code() const;

    // ---- scripted sends: queued, written in order by the controller's thread
    void send_text(std::string text);
    void send_binary(std::string bytes);
    // One text message split into frames of at most `fragment_size` bytes.
    void send_fragmented(std::string text, std::size_t fragment_size);
    // An envelope {"type","requestId"?,"payload","timestamp"} with the current time.
    void send_message(std::string_view type, nlohmann::ordered_json payload,
                      std::optional<std::string> request_id = std::nullopt);
    // A command with a request id (a fresh one when empty); returns the id.
    std::string send_command(std::string_view type,
                             nlohmann::ordered_json payload = nlohmann::ordered_json::object(),
                             std::string request_id = {});
    // send_command, then wait_for_response.
    std::optional<nlohmann::ordered_json> command(std::string_view type,
                                                  nlohmann::ordered_json payload = nlohmann::ordered_json::object(),
                                                  std::chrono::milliseconds timeout = kDefaultWait);
    void send_register_ack(nlohmann::ordered_json payload = nlohmann::ordered_json::object());
    void send_register_rejected(nlohmann::ordered_json payload = nlohmann::ordered_json::object());
    void send_ping(std::string payload = {});
    // Bytes written to the TLS stream as they are, outside WebSocket framing
    // (hand-made frames, e.g. a masked one).
    void send_raw(std::string bytes);
    void close(std::uint16_t code, std::string reason = {});
    // Closes the TCP connection without a close frame.
    void drop();
    // From now on nothing reaches the worker, not even pongs; frames are still read.
    void go_silent();
    // Stops reading the socket (the worker's writes back up once the buffers fill).
    // A read already in progress may still deliver one more message.
    void stop_reading();
    void resume_reading();
    // Everything queued so far has been written (or the connection ended).
    bool wait_sent(std::chrono::milliseconds timeout = kDefaultWait) const;

private:
    std::shared_ptr<detail::SessionState> state_;
};

struct TestControllerOptions {
    // Signs the server certificate and every worker certificate; its pin is what
    // workers trust. Default: a new root "tamber test controller CA".
    std::optional<TestCa> ca;
    // Server certificate chain (leaf first) and key. Default: a leaf from `ca` for
    // localhost, 127.0.0.1 and ::1, sent with the whole chain up to the root so a
    // pinning client finds the CA in it.
    std::string server_chain_pem;
    std::string server_key_pem;

    ClientCertMode client_cert_mode = ClientCertMode::optional;
    std::string client_ca_pem;  // verifies client certificates; default: the root of `ca`
    bool tls12_only = false;

    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    int socket_receive_buffer = 0;  // SO_RCVBUF of accepted sockets; 0 keeps the system's

    // Answer every "worker:register" with a register_ack carrying this payload.
    std::optional<nlohmann::ordered_json> auto_register_ack;

    // What enrollment hands out.
    std::string worker_id = "wk-test-0001";
    std::string org_id = "org-test";
    std::string role = "worker";
    std::chrono::seconds issued_cert_lifetime{std::chrono::hours(24 * 30)};
    // "/enroll" accepts only `enrollment_token()`; otherwise any token.
    bool check_enrollment_token = true;
    DiscoveryMode discovery_mode = DiscoveryMode::automatic;
};

class TestController {
public:
    explicit TestController(TestControllerOptions options = {});
    ~TestController();
    TestController(const TestController&) = delete;
    TestController& operator=(const TestController&) = delete;

    const std::string& host() const;
    std::uint16_t port() const;
    std::string authority() const;  // "host:port" ("[::1]:port" for IPv6)
    std::string ws_url() const;     // "wss://host:port/ws/worker"

    const TestCa& ca() const;
    std::string ca_pem() const;
    std::string spki_pin() const;
    // A well-formed enrollment token carrying this controller's CA pin.
    std::string enrollment_token() const;
    // A worker identity signed by this controller without going through enrollment.
    IssuedCert issue_worker_cert(std::string_view worker_id = {}, std::optional<LeafOptions> options = {}) const;
    // The reply body a successful enrollment gives for this certificate.
    nlohmann::ordered_json enroll_response(std::string_view certificate_pem) const;
    // Signs a CSR as enrollment and renewal do (client certificate, configured lifetime).
    [[nodiscard]] std::expected<std::string, std::string> sign_worker_csr(std::string_view csr_pem,
                                                                          std::string_view common_name) const;

    // ---- behaviour of connections accepted from now on
    void stall_tls_handshakes(bool on = true);  // accept TCP, never answer the handshake
    void stall_upgrades(bool on = true);        // finish TLS, never answer the upgrade request
    void refuse_upgrades(unsigned status, std::string body = {});
    void accept_upgrades();  // undoes refuse_upgrades and stall_upgrades
    // Called on the controller's thread for every text frame, after it is recorded.
    // It may send on the session but must not block on waits.
    void set_frame_handler(std::function<void(WsSession&, const std::string&)> handler);

    // ---- WebSocket sessions
    // The session with this index (0 = first), once it has been accepted; nullptr on time-out.
    std::shared_ptr<WsSession> wait_for_session(std::size_t index = 0,
                                                std::chrono::milliseconds timeout = kDefaultWait) const;
    std::shared_ptr<WsSession> latest_session() const;
    std::size_t session_count() const;

    // ---- transport
    std::size_t tcp_connection_count() const;
    bool wait_for_tcp_connections(std::size_t count, std::chrono::milliseconds timeout = kDefaultWait) const;
    std::vector<std::string> tls_handshake_failures() const;

    // ---- HTTPS endpoints
    // Replies used once each, in order, before the default behaviour.
    void script_reply(Endpoint endpoint, HttpReply reply);
    // Replaces the default behaviour of an endpoint (called on the controller's thread).
    void set_handler(Endpoint endpoint, std::function<HttpReply(const HttpRequestRecord&)> handler);
    void set_discovery_mode(DiscoveryMode mode);
    std::vector<HttpRequestRecord> http_requests() const;  // every request, the upgrade requests included
    std::optional<HttpRequestRecord> wait_for_http_request(std::function<bool(const HttpRequestRecord&)> predicate,
                                                           std::chrono::milliseconds timeout = kDefaultWait) const;
    // The first request whose target starts with this text.
    std::optional<HttpRequestRecord> wait_for_request_to(std::string_view target_prefix,
                                                         std::chrono::milliseconds timeout = kDefaultWait) const;
    // Id of the newest pending discovery enrollment, once one exists.
    std::optional<std::string> wait_for_pending_enrollment(std::chrono::milliseconds timeout = kDefaultWait) const;
    // Decides how later claims of that request are answered; false when the id is unknown.
    bool decide_enrollment(std::string_view request_id, ClaimDecision decision, std::string reason = {});

private:
    std::shared_ptr<detail::ControllerShared> shared_;
    std::unique_ptr<detail::ControllerServer> server_;
};

}  // namespace tamber_worker::testing
