// The model transfer listener: plain HTTP on the model transfer port, from
// which peer workers fetch cached model files with transfer grants. It waits
// for the model transfer token, binds, keeps the token and the node id
// current, and hands every request to `serve_peer_file`.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "gateway/admission.hpp"
#include "gateway/credential_cell.hpp"

namespace tamber_worker::gateway {

inline constexpr std::string_view kWaitingForCredentials = "waiting_for_credentials";
inline constexpr std::string_view kListenerStarting = "starting";
inline constexpr std::string_view kListenerReady = "ready";
inline constexpr std::string_view kListenerBindFailed = "bind_failed";

struct ModelTransferListenerStatus {
    std::string state{kWaitingForCredentials};
    std::optional<std::string> detail;
    std::size_t max_connections = 0;
    std::optional<std::uint16_t> bound_port;
    std::uint16_t configured_port = 0;
};

// The process-wide record, created at first use with `configured_port`.
[[nodiscard]] ModelTransferListenerStatus read_listener_state(std::uint16_t configured_port);
void set_listener_state(std::string_view state, std::uint16_t configured_port, std::optional<std::uint16_t> bound_port,
                        std::optional<std::string> detail);

// "model_transfer_token" of `identity_dir`, trimmed; none when unreadable,
// not UTF-8 or blank.
[[nodiscard]] std::optional<std::string> read_model_transfer_token(const std::filesystem::path& identity_dir);

struct ModelTransferListenerOptions {
    boost::asio::thread_pool* blocking = nullptr;
    // Completes when the controller session stored a new token.
    std::function<boost::asio::awaitable<void>()> credentials_changed;
    // Empty: the worker's identity directory.
    std::function<std::filesystem::path()> identity_dir;
    // Empty: the node manifest's path.
    std::function<std::filesystem::path()> manifest_path;
    std::chrono::steady_clock::duration token_poll = std::chrono::milliseconds(250);
    std::chrono::steady_clock::duration identity_retry = std::chrono::seconds(3);
    std::chrono::steady_clock::duration bind_retry = std::chrono::seconds(5);
    std::chrono::steady_clock::duration credential_pass = std::chrono::seconds(30);
    // Empty: the listener's process-wide connection limit, counters and permits.
    std::optional<ListenerLimits> limits;
};

// The task body; never returns. Stopping it (Asio cancellation) closes the
// listening socket and stops its credential watcher; connections in progress
// run to their end.
[[nodiscard]] boost::asio::awaitable<void> run_model_transfer_listener(ModelTransferListenerOptions options);

}  // namespace tamber_worker::gateway
