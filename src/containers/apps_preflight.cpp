#include "containers/apps_preflight.hpp"

#include <charconv>
#include <limits>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "cache/disk_reservation.hpp"
#include "protocol/container_commands.hpp"
#include "protocol/record_support.hpp"
#include "containers/apps_rules.hpp"
#include "core/io_error.hpp"
#include "docker/engine_api.hpp"
#include "util/awaitable_tuple.hpp"
#include "util/json_record.hpp"
#include "util/white_space.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::containers {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using router::CommandError;

namespace {

using util::kTuple;
constexpr std::string_view kHostGateway = "host.docker.internal";
constexpr int kListenBacklog = 128;

constexpr std::string_view kDockerMissingFix = "Install Docker on this node, or pick another one.";
constexpr std::string_view kDockerDownFix = "Start Docker on this node, then try again.";
constexpr std::string_view kDiskFix = "Free disk space on this node, or install on a node with more room.";
constexpr std::string_view kPortFix =
    "Stop whatever holds that port on this node, or uninstall the application that took it.";
constexpr std::string_view kMemoryFix = "Free memory on this node, or install on a node with more.";
constexpr std::string_view kProxyFix =
    "Publish the proxy port on an address this node can reach, or the application will start and serve nothing.";
constexpr std::string_view kKernelFix =
    "Install this application on a node with an older kernel, or wait for a compatible image upstream.";

PreflightCheck pass(std::string_view id, std::string detail) { return {std::string(id), "pass", std::move(detail), {}}; }
PreflightCheck unknown(std::string_view id, std::string detail) {
    return {std::string(id), "unknown", std::move(detail), {}};
}
PreflightCheck fail(std::string_view id, std::string detail, std::string_view fix) {
    return {std::string(id), "fail", std::move(detail), std::string(fix)};
}

template <class Number>
std::optional<Number> read_decimal(std::string_view text) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

asio::awaitable<PreflightCheck> docker_check() {
    auto client = docker::connect_docker();
    if (!client) {
        co_return fail("docker", fmt::format("no Docker socket on this node: {}", client.error().display()),
                       kDockerMissingFix);
    }
    auto pinged = co_await client->ping();
    if (!pinged) {
        co_return fail("docker", fmt::format("the Docker daemon did not answer: {}", pinged.error().text()),
                       kDockerDownFix);
    }
    co_return pass("docker", "the Docker daemon answers");
}

PreflightCheck disk_check(const std::string& data_root, std::uint64_t needed) {
    if (data_root.empty()) {
        return unknown("disk", "this node's manifest declares no data root, so free space cannot be measured");
    }
    // The data root itself: a root that does not exist is not measured on
    // whatever folder above it happens to exist.
    const auto figures = cache::statvfs_figures(data_root);
    const auto free = figures ? std::optional(cache::free_bytes_of(*figures)) : std::nullopt;
    if (!free) return unknown("disk", fmt::format("free space on {} could not be read", data_root));
    if (*free >= needed) {
        return pass("disk", fmt::format("{} free on {}, {} needed", format_gib(*free), data_root, format_gib(needed)));
    }
    return fail("disk", fmt::format("only {} free on {}, {} needed", format_gib(*free), data_root, format_gib(needed)),
                kDiskFix);
}

PreflightCheck port_check(const asio::any_io_executor& executor, std::uint16_t port) {
    tcp::acceptor acceptor(executor);
    boost::system::error_code error;
    const tcp::endpoint endpoint(asio::ip::address_v4::any(), port);
    acceptor.open(endpoint.protocol(), error);
    if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
    if (!error) acceptor.bind(endpoint, error);
    if (!error) acceptor.listen(kListenBacklog, error);
    boost::system::error_code ignored;
    acceptor.close(ignored);
    if (!error) return pass("port", fmt::format("port {} is free", port));
    return fail("port", fmt::format("port {} is already in use ({})", port, error.message()), kPortFix);
}

PreflightCheck memory_check(const std::filesystem::path& meminfo, std::uint64_t needed) {
    const auto text = core::read_whole_file(meminfo);
    const auto available = text ? mem_available_bytes(*text) : std::nullopt;
    if (!available) return unknown("memory", "available memory could not be read on this node");
    if (*available >= needed) {
        return pass("memory", fmt::format("{} available, {} needed", format_gib(*available), format_gib(needed)));
    }
    return fail("memory", fmt::format("only {} available, {} needed", format_gib(*available), format_gib(needed)),
                kMemoryFix);
}

enum class ConnectOutcome { Connected, Unresolvable, Failed };

// Resolves the host (a literal address is used as it is) and tries its
// addresses in turn until one accepts; the connection is closed at once.
asio::awaitable<ConnectOutcome> try_connect(std::string host, std::uint16_t port) {
    const auto executor = co_await asio::this_coro::executor;
    std::vector<tcp::endpoint> endpoints;
    boost::system::error_code literal_error;
    const auto literal = asio::ip::make_address(host, literal_error);
    if (!literal_error) {
        endpoints.emplace_back(literal, port);
    } else {
        tcp::resolver resolver(executor);
        auto [error, results] = co_await resolver.async_resolve(host, std::to_string(port), kTuple);
        if (error) co_return ConnectOutcome::Failed;
        for (const auto& entry : results) endpoints.push_back(entry.endpoint());
        if (endpoints.empty()) co_return ConnectOutcome::Unresolvable;
    }
    for (const tcp::endpoint& endpoint : endpoints) {
        tcp::socket socket(executor);
        auto [error] = co_await socket.async_connect(endpoint, kTuple);
        if (!error) {
            boost::system::error_code ignored;
            socket.close(ignored);
            co_return ConnectOutcome::Connected;
        }
    }
    co_return ConnectOutcome::Failed;
}

// The bridge gateway through which a container reaches the host, or a row
// saying why it is unknown.
asio::awaitable<std::expected<std::string, PreflightCheck>> host_gateway() {
    auto client = docker::connect_docker();
    if (!client) {
        co_return std::unexpected(unknown(
            "proxy", fmt::format("the host gateway could not be resolved without Docker: {}", client.error().display())));
    }
    const auto unresolved = unknown("proxy", fmt::format("the address {} resolves to on this node is unknown", kHostGateway));
    auto reply = co_await client->request("GET", "/networks/bridge");
    if (!reply) co_return std::unexpected(unresolved);
    const auto network = json::parse(reply->body);
    if (!network || !network->is_object()) co_return std::unexpected(unresolved);
    const auto ipam = network->find("IPAM");
    if (ipam == network->end() || !ipam->is_object()) co_return std::unexpected(unresolved);
    const auto config = ipam->find("Config");
    if (config == ipam->end() || !config->is_array()) co_return std::unexpected(unresolved);
    for (const auto& entry : *config) {
        if (!entry.is_object()) continue;
        const auto gateway = entry.find("Gateway");
        if (gateway == entry.end() || !gateway->is_string()) continue;
        std::string text = gateway->get<std::string>();
        if (text.empty()) co_return std::unexpected(unresolved);
        co_return text;
    }
    co_return std::unexpected(unresolved);
}

asio::awaitable<PreflightCheck> proxy_check(const std::string& base_url, std::chrono::steady_clock::duration limit) {
    const auto address = parse_proxy_address(base_url);
    if (!address) co_return unknown("proxy", fmt::format("{} is not an address this check can parse", base_url));
    std::string connect_host = address->host;
    std::string shown = fmt::format("{}:{}", address->host, address->port);
    if (address->host == kHostGateway) {
        auto gateway = co_await host_gateway();
        if (!gateway) co_return std::move(gateway.error());
        connect_host = std::move(*gateway);
        shown = fmt::format("{} ({}:{})", kHostGateway, connect_host, address->port);
    }

    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    const auto outcome = co_await (try_connect(connect_host, address->port) || timer.async_wait(asio::use_awaitable));
    if (outcome.index() == 0) {
        switch (std::get<0>(outcome)) {
            case ConnectOutcome::Connected:
                co_return pass("proxy", fmt::format("the proxy answers at {}", shown));
            case ConnectOutcome::Unresolvable:
                co_return unknown("proxy", fmt::format("{} could not be resolved from this node", shown));
            case ConnectOutcome::Failed:
                break;
        }
    }
    co_return fail("proxy", fmt::format("the application would not reach the proxy at {}", shown), kProxyFix);
}

std::optional<PreflightCheck> kernel_check(const std::filesystem::path& osrelease,
                                           const std::optional<std::string>& incompatible_from,
                                           const std::optional<std::string>& reason) {
    if (!incompatible_from || !reason) return std::nullopt;
    const auto release = core::read_whole_file(osrelease);
    if (!release) return unknown("kernel", fmt::format("cannot read the kernel version: {}", release.error().text));
    const auto running = parse_kernel_version(*release);
    const auto refused = parse_kernel_version(*incompatible_from);
    if (!running || !refused) {
        return unknown("kernel", fmt::format("cannot compare kernel {} with {}", util::trim_white_space(*release),
                                             *incompatible_from));
    }
    if (*running < *refused) {
        return pass("kernel", fmt::format("Linux {}.{} is below the {} this install refuses", running->first,
                                          running->second, *incompatible_from));
    }
    return fail("kernel", fmt::format("this node runs Linux {}.{}, and {}", running->first, running->second, *reason),
                kKernelFix);
}

}  // namespace

std::string format_gib(std::uint64_t bytes) {
    return fmt::format("{:.1f} GiB", static_cast<double>(bytes) / 1024.0 / 1024.0 / 1024.0);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_kernel_version(std::string_view text) {
    text = util::trim_white_space(text);
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start < text.size()) {
        while (start < text.size() && (text[start] < '0' || text[start] > '9')) ++start;
        std::size_t end = start;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        if (end > start) pieces.push_back(text.substr(start, end - start));
        start = end;
    }
    if (pieces.empty()) return std::nullopt;
    const auto major = read_decimal<std::uint32_t>(pieces[0]);
    if (!major) return std::nullopt;
    const auto minor = pieces.size() > 1 ? read_decimal<std::uint32_t>(pieces[1]) : std::nullopt;
    return std::pair{*major, minor.value_or(0)};
}

std::optional<std::uint64_t> mem_available_bytes(std::string_view meminfo) {
    constexpr std::string_view kKey = "MemAvailable:";
    constexpr std::string_view kUnit = " kB";
    std::size_t start = 0;
    while (start <= meminfo.size()) {
        const std::size_t end = std::min(meminfo.find('\n', start), meminfo.size());
        std::string_view line = meminfo.substr(start, end - start);
        if (line.starts_with(kKey)) {
            std::string_view rest = util::trim_white_space(line.substr(kKey.size()));
            while (rest.ends_with(kUnit)) rest.remove_suffix(kUnit.size());
            const auto kib = read_decimal<std::uint64_t>(util::trim_white_space(rest));
            if (!kib) return std::nullopt;
            if (*kib > std::numeric_limits<std::uint64_t>::max() / 1024) return std::numeric_limits<std::uint64_t>::max();
            return *kib * 1024;
        }
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<ProxyAddress> parse_proxy_address(std::string_view base_url) {
    const std::size_t scheme_end = base_url.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    // The piece between the first "://" and the next one, if any.
    std::string_view rest = base_url.substr(scheme_end + 3);
    rest = rest.substr(0, rest.find("://"));
    const std::string_view authority = rest.substr(0, rest.find('/'));
    ProxyAddress address;
    if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
        address.host = std::string(authority.substr(0, colon));
        const auto port = read_decimal<std::uint16_t>(authority.substr(colon + 1));
        if (!port) return std::nullopt;
        address.port = *port;
    } else {
        address.host = std::string(authority);
        address.port = base_url.starts_with("https") ? 443 : 80;
    }
    if (address.host.empty()) return std::nullopt;
    return address;
}

asio::awaitable<std::expected<std::vector<PreflightCheck>, CommandError>> run_app_preflight(
    json::Value payload, std::filesystem::path manifest_path, PreflightHost host) {
    auto request = json::read<protocol::apps::PreflightPayload>(payload);
    if (!request) co_return std::unexpected(CommandError::bad_payload(request.error().text()));
    if (auto checked = check_app_data_subdir(request->data_subdir); !checked) co_return std::unexpected(checked.error());
    // The resolver would see the host only up to a NUL: another host passes the check.
    if (auto problem = protocol::nul_byte_problem("proxyBaseUrl", request->proxy_base_url)) {
        co_return std::unexpected(CommandError::bad_payload(std::move(*problem)));
    }

    std::vector<PreflightCheck> checks;
    checks.push_back(co_await docker_check());
    const auto data_root = read_data_root(manifest_path);
    if (!data_root) co_return std::unexpected(data_root.error());
    checks.push_back(disk_check(*data_root, request->min_free_bytes));
    checks.push_back(port_check(co_await asio::this_coro::executor, request->host_port));
    checks.push_back(memory_check(host.meminfo, request->min_memory_bytes));
    checks.push_back(co_await proxy_check(request->proxy_base_url, host.proxy_limit));
    if (auto kernel = kernel_check(host.osrelease, request->kernel_incompatible_from, request->kernel_incompatible_reason)) {
        checks.push_back(std::move(*kernel));
    }
    co_return checks;
}

json::Value preflight_reply(const std::vector<PreflightCheck>& checks) {
    json::Value rows = json::Value::array();
    for (const PreflightCheck& check : checks) {
        json::Value row = json::Value::object();
        row["id"] = check.id;
        row["verdict"] = check.verdict;
        row["detail"] = check.detail;
        row["fix"] = check.fix;
        rows.push_back(std::move(row));
    }
    json::Value reply = json::Value::object();
    reply["checks"] = std::move(rows);
    return reply;
}

}  // namespace tamber_worker::containers
