/*
 * Turns one text frame from the controller into an action or, for a rejected registration, into
 * the outcome that ends the session. handle_controller_frame parses the envelope and chooses a
 * handler by message type. Replies to the worker's own requests are matched by request id in
 * process-wide registries, and other commands are handed to the session. A register
 * acknowledgement runs on the blocking pool, where it updates process state, stores credentials in
 * the identity directory and then raises signals for those that changed.
 */
#include "connection/inbound.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/build_info.hpp"
#include "core/process_state.hpp"
#include "node/systemd_notify.hpp"
#include "enrollment/controller_url.hpp"
#include "node/health.hpp"
#include "node/identity.hpp"
#include "util/log.hpp"
#include "protocol/envelope.hpp"
#include "util/blocking.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::connection {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

static const log::Target inbound_logger{"tamber_worker::connection"};

// Checks the mismatch before the leader address, so a rejection that carries both ends as a
// mismatch. Each path yields an outcome, so a rejection ends the session in every case.
std::optional<SessionOutcome> reject_registration(const json::Value& payload) {
    const protocol::ControllerRegisterRejectedPayload rejected = protocol::read_register_rejected(payload);
    if (rejected.type == "protocol_mismatch") {
        // A missing expected revision is shown as "unknown", while a missing received one falls
        // back to the revision this worker was built with.
        return SessionOutcome::protocol_mismatch(rejected.expected_revision.value_or("unknown"),
                                                 rejected.received_revision.value_or(
                                                     core::build_constants::protocol_revision));
    }
    if (rejected.leader_addr) {
        // The supervisor logs the redirect.
        return SessionOutcome::leader_redirect(enrollment::controller_session_url(*rejected.leader_addr));
    }
    inbound_logger.warn("controller rejected registration", {{"reason", rejected.reason.value_or("unknown")}});
    return SessionOutcome::registration_rejected();
}

void deliver_eviction_advice(const json::Value& payload) {
    auto reply = json::read<protocol::CmdEvictionAdviceResponsePayload>(payload);
    // deliver returning false leads to the same warning as an unreadable payload, so the log line
    // does not tell the cases apart.
    if (reply && core::eviction_advice_registry().deliver(reply->request_id, std::move(reply->allowed))) return;
    inbound_logger.warn("ignored malformed, unknown or late eviction advice response");
}

void deliver_grant_refresh(const json::Value& payload) {
    auto reply = protocol::read_grant_refresh_response(payload);
    if (reply) {
        // The result carries either the grant or the error. The error is read without a check when
        // there is no grant, which relies on read_grant_refresh_response filling in one of the
        // two.
        core::GrantRefreshResult result = reply->grant ? core::GrantRefreshResult(std::move(*reply->grant))
                                                 : core::GrantRefreshResult(std::unexpect, std::move(*reply->error));
        if (core::grant_refresh_registry().deliver(reply->request_id, std::move(result))) return;
    }
    inbound_logger.warn("ignored malformed, unknown or late transfer grant refresh response");
}

// Creates the identity directory and writes each file in turn; the first
// failure stops the rest.
std::expected<void, core::WorkerError> store_private_files(
    const fs::path& directory, std::initializer_list<std::pair<std::string_view, std::string_view>> files) {
    // An existing directory is not an error here, so repeated acknowledgements pass through.
    std::error_code error;
    fs::create_directories(directory, error);
    if (error) return std::unexpected(core::WorkerError::io(fmt::format("{}: {}", directory.string(), error.message())));
    for (const auto& [name, content] : files) {
        // Files written before a failure stay in place; nothing is rolled back.
        if (auto written = node::write_private_file(directory / name, content); !written) return written;
    }
    return {};
}

// Without trailing slashes; empty counts as absent.
std::optional<std::string> trimmed_release_base(std::optional<std::string> value) {
    if (!value) return std::nullopt;
    while (value->ends_with('/')) value->pop_back();
    // Checked after the trimming, so a value made only of slashes, such as "//", also counts as
    // absent.
    if (value->empty()) return std::nullopt;
    return value;
}

}  // namespace

// The mismatch is cleared and the status sent even when the payload cannot be read. After that
// each credential is stored on its own: a failed write is logged, does not stop the others and
// raises no signal.
void acknowledge_registration(const json::Value& payload) {
    node::lock_health_mismatch()->reset();
    (void)node::notify_systemd_status(kConnectedStatus);

    auto ack = json::read<protocol::ControllerRegisterAckPayload>(payload);
    if (!ack) return;
    // An acknowledgement without a base clears the one set earlier.
    core::release_base().set(trimmed_release_base(std::move(ack->release_base)));

    const fs::path directory = node::identity_dir();
    bool gateway_changed = false;
    bool model_transfer_changed = false;
    // A certificate without its token (or the reverse) is useless to the gateway.
    if (ack->data_gateway_cert && ack->data_token) {
        auto stored = store_private_files(directory, {{"data_gateway_cert.pem", *ack->data_gateway_cert},
                                                      {"data_token", *ack->data_token}});
        if (stored) {
            inbound_logger.info("data-gateway credentials updated");
            gateway_changed = true;
        } else {
            inbound_logger.error("failed to persist data-gateway credentials", {{"error", stored.error().display()}});
        }
    }
    if (ack->metrics_scrape_token) {
        auto stored = store_private_files(directory, {{"metrics_scrape_token", *ack->metrics_scrape_token}});
        if (stored) {
            // The metrics token shares the gateway's flag, so new gateway credentials and a new
            // metrics token in one acknowledgement raise one signal.
            gateway_changed = true;
        } else {
            inbound_logger.error("failed to persist metrics-scrape token", {{"error", stored.error().display()}});
        }
    }
    if (ack->model_transfer_token) {
        auto stored = store_private_files(directory, {{"model_transfer_token", *ack->model_transfer_token}});
        if (stored) {
            inbound_logger.info("model-transfer credentials updated");
            model_transfer_changed = true;
        } else {
            inbound_logger.error("failed to persist model-transfer credentials", {{"error", stored.error().display()}});
        }
    }
    // Raised only after all writes are finished, so whoever reacts to a signal finds the new files
    // on disk.
    if (gateway_changed) core::gateway_credentials_changed().raise();
    if (model_transfer_changed) core::model_transfer_credentials_changed().raise();
}

asio::awaitable<std::optional<SessionOutcome>> handle_controller_frame(std::string text, router::ModuleSession& session) {
    std::optional<protocol::WsMessage> message = protocol::parse_envelope(text);
    // A frame that is not a valid envelope is skipped and the session reads on.
    if (!message) co_return std::nullopt;
    const std::string& type = message->type;
    if (type == "controller:register_rejected") co_return reject_registration(message->payload);
    if (type == "controller:register_ack") {
        // The job borrows the payload: a function object that owns resources
        // is destroyed twice on its way through the blocking pool (GCC 12).
        const json::Value& payload = message->payload;
        // Awaiting the job keeps `message` alive while the pool thread uses the borrowed payload.
        co_await util::run_blocking(session.context()->blocking.get(), [&payload] { acknowledge_registration(payload); });
    } else if (type == "cmd:eviction_advice_response") {
        // Both reply types also begin with "cmd:", so they have to be matched before the prefix
        // test, or they would be dispatched as commands.
        deliver_eviction_advice(message->payload);
    } else if (type == "cmd:transfer_grant_refresh_response") {
        deliver_grant_refresh(message->payload);
    } else if (type.starts_with("cmd:")) {
        // `type` refers to the string moved away here, so it must not be read after this call.
        session.dispatch_command(std::move(message->type), std::move(message->request_id),
                                 std::move(message->payload));
    }
    co_return std::nullopt;
}

}  // namespace tamber_worker::connection
