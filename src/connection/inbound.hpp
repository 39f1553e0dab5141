// What the controller sends during a session: every text frame is one JSON
// envelope. The register acknowledgement and rejection and the replies to the
// worker's own requests are handled here; every other "cmd:" message becomes
// a command task of the session; everything else is dropped without a word.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "router/module_session.hpp"

namespace tamber_worker::connection {

// How a controller session ended; the supervisor turns it into the next wait.
struct SessionOutcome {
    enum class Kind {
        // Any end not listed below: the stream ended, reading failed, silence,
        // the writer ended, a close frame without one of the two codes.
        Ended,
        RegistrationRejected,
        // Close code 4401: the controller refused this worker.
        Refused,
        // The controller named another controller to use.
        LeaderRedirect,
        // Close code 4412, or a rejection for a protocol revision mismatch.
        ProtocolMismatch,
    };

    Kind kind = Kind::Ended;
    // Refused: the close frame's reason. Ended: why, in words for the log
    // (a close code, silence, a transport error).
    std::string reason;
    // LeaderRedirect: the complete session address to connect to next.
    std::string url;
    // ProtocolMismatch: the revisions.
    std::string expected;
    std::string received;

    [[nodiscard]] static SessionOutcome ended(std::string why = {}) { return {.reason = std::move(why)}; }
    [[nodiscard]] static SessionOutcome registration_rejected() { return {.kind = Kind::RegistrationRejected}; }
    [[nodiscard]] static SessionOutcome refused(std::string reason) {
        return {.kind = Kind::Refused, .reason = std::move(reason)};
    }
    [[nodiscard]] static SessionOutcome leader_redirect(std::string url) {
        return {.kind = Kind::LeaderRedirect, .url = std::move(url)};
    }
    [[nodiscard]] static SessionOutcome protocol_mismatch(std::string expected, std::string received) {
        return {.kind = Kind::ProtocolMismatch, .expected = std::move(expected), .received = std::move(received)};
    }

    bool operator==(const SessionOutcome&) const = default;
};

// The status line sent to systemd on every register acknowledgement.
inline constexpr std::string_view kConnectedStatus = "Protocol compatible; worker connected";

// Handles one inbound text frame. Nothing means "keep reading". Never fails.
// Commands are started as tasks of `session` and not awaited; the register
// acknowledgement's file writes run on the pool for blocking jobs and finish
// before this returns, so the next frame sees them done.
[[nodiscard]] boost::asio::awaitable<std::optional<SessionOutcome>> handle_controller_frame(std::string text,
                                                                                           router::ModuleSession& session);

// The blocking part of a register acknowledgement: clears a recorded protocol
// mismatch, reports the status line to systemd, and stores the release base
// and the credentials the payload carries in the identity directory.
void acknowledge_registration(const json::Value& payload);

}  // namespace tamber_worker::connection
