/*
 * Answers two router commands. The status command copies the process-wide listener record and its
 * counters into a JSON reply. The probe command checks the payload and the host, then races one
 * HTTP exchange against a deadline: `probe_steps` resolves, connects, sends the request and reads
 * the response head, which `classify_head` judges. A failed probe is still a normal reply: its
 * `ProbeOutcome` goes through `probe_reply` with a code and a detail. The module keeps no state of
 * its own between commands.
 */
#include "gateway/module.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "gateway/admission.hpp"
#include "gateway/model_transfer_listener.hpp"
#include "gateway/peer_files.hpp"
#include "gateway/ports.hpp"
#include "protocol/container_commands.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace tamber_worker::gateway {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// `handle` picks the command by its position here, so the order matters: status first, probe
// second.
constexpr std::array<std::string_view, 2> kCommands = {"cmd:model_transfer_status", "cmd:probe_model_transfer"};
constexpr std::size_t kProbeHeadLimit = 4096;

// `http_status` is set only when the status line held a readable number; otherwise the reply shows
// null.
struct ProbeOutcome {
    std::string code;
    std::string detail;
    std::optional<std::uint16_t> http_status;
};

// Each counter is loaded on its own while connections come and go, so the numbers need not belong
// to one instant. A missing port or detail is sent as null, which keeps its key in the reply.
json::Value status_reply() {
    const auto& counters = model_transfer_counters();
    const ModelTransferListenerStatus status = read_listener_state(model_transfer_port());
    json::Value reply = json::Value::object();
    reply["state"] = status.state;
    reply["configuredPort"] = status.configured_port;
    reply["boundPort"] = status.bound_port ? json::Value(*status.bound_port) : json::Value(nullptr);
    reply["detail"] = status.detail ? json::Value(*status.detail) : json::Value(nullptr);
    reply["activeConnections"] = counters->active_connections.load();
    reply["rejectedConnections"] = counters->rejected_connections.load();
    reply["evictedConnections"] = counters->evicted_connections.load();
    reply["maxConnections"] = status.max_connections;
    return reply;
}

// Tests each suffix: trimming moves its start exactly when it begins with white space, and a
// wholly blank one is caught first. The work grows with the square of the length, so `probe_host`
// checks its 253-byte limit before calling this.
bool has_white_space(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::string_view rest = text.substr(i);
        if (util::is_blank(rest) || util::trim_white_space(rest).data() != rest.data()) return true;
    }
    return false;
}

// The host to probe, or none when it is not a bare address or name.
std::optional<std::string> probe_host(std::string_view given) {
    std::string_view host = util::trim_white_space(given);
    // Brackets go only as a pair: "[::1]" becomes "::1", the form the resolver takes. `probe` puts
    // them back when it builds the address.
    if (host.size() >= 2 && host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    if (host.empty() || host.size() > 253 || has_white_space(host)) return std::nullopt;
    // A NUL would end the name the resolver sees, and the Host header would carry it.
    if (host.find_first_of(std::string_view("/?#\0", 4)) != std::string_view::npos ||
        host.find("://") != std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(host);
}

// Judges the first line alone, by its second word: "HTTP/1.1 204 No Content" gives 204. An empty
// head, from a peer that closed without answering, has no such word and is reported as an invalid
// HTTP response.
ProbeOutcome classify_head(std::string_view head, const std::string& address) {
    std::string_view line = head.substr(0, head.find('\n'));
    std::string status_line = util::utf8_lossy(line);
    while (status_line.ends_with('\r')) status_line.pop_back();
    std::optional<std::uint16_t> status;
    {
        std::string_view rest = status_line;
        auto word = [&rest]() -> std::string_view {
            const std::size_t start = rest.find_first_not_of(" \t");
            if (start == std::string_view::npos) return {};
            rest.remove_prefix(start);
            const std::size_t end = rest.find_first_of(" \t");
            std::string_view found = rest.substr(0, end);
            rest.remove_prefix(found.size());
            return found;
        };
        (void)word();
        const std::string_view second = word();
        unsigned value = 0;
        const auto [end, error] = std::from_chars(second.data(), second.data() + second.size(), value);
        // The whole word must be a number that fits 16 bits: "204x" stops short of the word's end,
        // and 70000 is refused before the cast could turn it into 4464.
        if (!second.empty() && error == std::errc() && end == second.data() + second.size() && value <= 65535) {
            status = static_cast<std::uint16_t>(value);
        }
    }
    if (status == 204) {
        return {"available", fmt::format("{} returned the model-transfer probe response", address), 204};
    }
    if (status) return {"unexpected_http", fmt::format("{} returned {} instead of HTTP 204", address, *status), status};
    return {"unexpected_http", fmt::format("{} returned {} instead of HTTP 204", address, "an invalid HTTP response"),
            std::nullopt};
}

// The strings are taken by value so that they live in this coroutine's frame across its
// suspensions. `host` is the bare name for the resolver, `address` the form with the port for
// messages and the Host header. Errors arrive as tuple values, not exceptions, so each step can
// map its own failure to a code.
asio::awaitable<ProbeOutcome> probe_steps(std::string host, std::uint16_t port, std::string address) {
    const auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::resolver resolver(executor);
    auto [resolve_error, results] =
        co_await resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
    if (resolve_error) {
        co_return ProbeOutcome{"dns_error", fmt::format("cannot resolve {}: {}", address, resolve_error.message()), {}};
    }
    if (results.empty()) co_return ProbeOutcome{"dns_error", fmt::format("{} resolved to no address", address), {}};

    asio::ip::tcp::socket socket(executor);
    boost::system::error_code connect_error;
    for (const auto& entry : results) {
        boost::system::error_code closed;
        // Drops the descriptor of a failed attempt; `async_connect` then opens a new one for the
        // next address's family, so IPv4 and IPv6 results can be mixed. After the loop
        // `connect_error` holds the last attempt's error, or none on success.
        socket.close(closed);
        auto [error] = co_await socket.async_connect(entry.endpoint(), asio::as_tuple(asio::use_awaitable));
        connect_error = error;
        if (!error) break;
    }
    if (connect_error) {
        const std::string code = connect_error == asio::error::connection_refused ? "connection_refused"
                                 : connect_error == asio::error::timed_out        ? "timeout"
                                                                                  : "network_error";
        co_return ProbeOutcome{code, fmt::format("cannot connect to {}: {}", address, connect_error.message()), {}};
    }

    const std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n",
                                            kModelTransferProbePath, address);
    auto [write_error, written] =
        co_await asio::async_write(socket, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
    if (write_error) {
        co_return ProbeOutcome{"network_error", fmt::format("cannot write to {}: {}", address, write_error.message()), {}};
    }

    std::string head;
    std::array<char, 256> piece{};
    // The end marker is looked for before the size is checked, so a complete head is judged even
    // if its last piece passed the limit. The buffer can reach 4095 + 256 = 4351 bytes. A close
    // before the marker also ends the loop, and what came is judged.
    for (;;) {
        if (head.find("\r\n\r\n") != std::string::npos) break;
        if (head.size() >= kProbeHeadLimit) {
            co_return ProbeOutcome{"unexpected_http",
                                   fmt::format("HTTP response header from {} exceeds {} bytes", address, kProbeHeadLimit),
                                   {}};
        }
        auto [read_error, got] = co_await socket.async_read_some(asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
        if (read_error == asio::error::eof) break;
        if (read_error) {
            co_return ProbeOutcome{"network_error", fmt::format("cannot read from {}: {}", address, read_error.message()),
                                   {}};
        }
        head.append(piece.data(), got);
    }
    co_return classify_head(head, address);
}

json::Value probe_reply(const ProbeOutcome& outcome, Clock::time_point started) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    json::Value reply = json::Value::object();
    reply["code"] = outcome.code;
    reply["detail"] = outcome.detail;
    reply["latencyMs"] = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0));
    reply["httpStatus"] = outcome.http_status ? json::Value(*outcome.http_status) : json::Value(nullptr);
    return reply;
}

// An unreadable payload is a command error, while a bad host is a normal reply made before any
// network work.
asio::awaitable<router::CommandResult> probe(const json::Value& payload) {
    using namespace asio::experimental::awaitable_operators;
    auto request = json::read<protocol::ProbeRequest>(payload);
    if (!request) co_return std::unexpected(router::CommandError::bad_payload(request.error().text()));
    const Clock::time_point started = Clock::now();
    const auto host = probe_host(request->host);
    if (!host) {
        co_return probe_reply({"invalid_address", "host must be a bare IP address or DNS name", std::nullopt}, started);
    }
    // A request for 0 ms gets 100 and one for 60000 gets 10000. The limit runs from `started` and
    // covers resolving, connecting, writing and reading together.
    const std::uint64_t limit_ms = std::clamp<std::uint64_t>(request->timeout_ms, 100, 10'000);
    // With port 8080, "::1" becomes "[::1]:8080" and "node-a" becomes "node-a:8080"; without
    // brackets the port would run into the IPv6 address.
    const std::string address = host->find(':') != std::string::npos ? fmt::format("[{}]:{}", *host, request->port)
                                                                       : fmt::format("{}:{}", *host, request->port);
    asio::steady_timer deadline(co_await asio::this_coro::executor, started + std::chrono::milliseconds(limit_ms));
    auto steps = probe_steps(*host, request->port, address);
    // The side that finishes first cancels the other. Index 0 of the result is the probe's
    // outcome, index 1 the deadline.
    auto race = std::move(steps) || deadline.async_wait(asio::use_awaitable);
    auto first = co_await std::move(race);
    if (first.index() == 0) co_return probe_reply(std::get<0>(first), started);
    co_return probe_reply({"timeout", fmt::format("{} did not answer within {} ms", address, limit_ms), std::nullopt},
                          started);
}

class ModelTransferModule final : public router::Module {
public:
    std::string_view name() const override { return "model_transfer"; }
    std::span<const std::string_view> commands() const override { return kCommands; }

    asio::awaitable<router::CommandResult> handle(std::string type, json::Value payload,
                                                  const router::ModuleContext& /*context*/) override {
        if (type == kCommands[0]) co_return status_reply();
        if (type == kCommands[1]) {
            // `probe` holds `payload` by reference; it stays alive because this frame awaits the
            // probe to its end.
            auto probing = probe(payload);
            co_return co_await std::move(probing);
        }
        co_return std::unexpected(router::CommandError::bad_payload(fmt::format("unsupported command: {}", type)));
    }

    router::Capability describe(const router::ModuleContext& /*context*/) const override {
        return {"model_transfer", true, "plain-LAN listener status and peer reachability diagnostics"};
    }
};

}  // namespace

std::unique_ptr<router::Module> make_model_transfer_module() { return std::make_unique<ModelTransferModule>(); }

}  // namespace tamber_worker::gateway
