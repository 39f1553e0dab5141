// Shared state of the test controller: the records and scripts that the test
// thread and the controller's thread both touch (under one mutex), and the
// narrow interface between the recording/enrollment logic and the Beast server.
#pragma once

#include "support/test_controller.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

namespace tamber_worker::testing::detail {

// Runs a function on the controller's thread while the server runs; a no-op
// once it has stopped, so handles that outlive the controller stay harmless.
class ServerPoster {
public:
    void attach(std::function<void(std::function<void()>)> post);
    void detach();
    void post(std::function<void()> function) const;

private:
    mutable std::mutex mutex_;
    std::function<void(std::function<void()>)> post_;
};

struct Outgoing {
    enum class Kind { text, binary, ping, close, raw, drop, silence, stop_reading, resume_reading };
    Kind kind;
    std::string data;
    std::uint16_t code = 0;
    std::size_t fragment_size = 0;  // text/binary: 0 sends one frame
};

struct SessionState {
    std::shared_ptr<ControllerShared> shared;
    std::size_t index = 0;
    HttpRequestRecord upgrade;

    // Guarded by shared->mutex.
    std::vector<WsEvent> events;
    // The text frames among the events once more, shared: waits take the
    // pointers under the lock and read the texts outside it.
    std::vector<std::shared_ptr<const std::string>> text_frames;
    bool ended = false;
    std::string end_reason;
    std::optional<std::uint16_t> close_code;
    std::deque<Outgoing> outbox;
    bool writing = false;  // an item taken from the outbox is being written

    // Used on the controller's thread only: wakes the session's writer.
    std::function<void()> wake_writer;
};

struct PendingEnrollment {
    std::string request_id;
    std::string claim_secret;
    std::string csr_pem;
    ClaimDecision decision = ClaimDecision::pending;
    std::string reason;
};

struct ConnectionPolicy {
    bool stall_tls = false;
    bool stall_upgrade = false;
    std::optional<HttpReply> refuse_upgrade;
};

struct ControllerShared : std::enable_shared_from_this<ControllerShared> {
    explicit ControllerShared(TestControllerOptions resolved) : options(std::move(resolved)) {}

    // Fixed after construction: `ca`, the server chain and key and the client CA are filled in.
    const TestControllerOptions options;
    std::string enrollment_token;
    ServerPoster poster;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;

    // Guarded by mutex.
    std::vector<std::shared_ptr<WsSession>> sessions;
    std::vector<std::shared_ptr<SessionState>> session_states;  // same order as `sessions`
    std::vector<HttpRequestRecord> http_requests;
    std::size_t tcp_connections = 0;
    std::vector<std::string> tls_failures;
    ConnectionPolicy policy;
    std::function<void(WsSession&, const std::string&)> frame_handler;
    std::map<Endpoint, std::deque<HttpReply>> scripted;
    std::map<Endpoint, std::function<HttpReply(const HttpRequestRecord&)>> handlers;
    DiscoveryMode discovery_mode = DiscoveryMode::automatic;
    std::vector<PendingEnrollment> pending_enrollments;
    std::uint64_t next_id = 1;

    // ---- called by the server on the controller's thread
    ConnectionPolicy connection_policy() const;
    void note_tcp_connection();
    void note_tls_failure(std::string what);
    void record_http_request(const HttpRequestRecord& request);
    // Answer to an HTTP request that is not a WebSocket upgrade (already recorded).
    HttpReply http_reply(const HttpRequestRecord& request);
    nlohmann::ordered_json enroll_response_body(std::string_view certificate_pem) const;
    std::pair<std::shared_ptr<WsSession>, std::shared_ptr<SessionState>> open_session(HttpRequestRecord upgrade);
    void on_text_frame(const std::shared_ptr<WsSession>& session, SessionState& state, std::string text);
    void record_event(SessionState& state, WsEvent event);
    void end_session(SessionState& state, std::string reason, std::optional<std::uint16_t> close_code);
    // Next queued item of a session; nothing when the outbox is empty.
    std::optional<Outgoing> take_outgoing(SessionState& state);
    void outgoing_done(SessionState& state);
};

// The TLS listener and its connections (Beast, in its own translation unit).
class ControllerServer {
public:
    virtual ~ControllerServer() = default;
    virtual std::uint16_t port() const = 0;

    // Binds, then serves on a thread of its own until destroyed.
    static std::unique_ptr<ControllerServer> start(std::shared_ptr<ControllerShared> shared);
};

}  // namespace tamber_worker::testing::detail
