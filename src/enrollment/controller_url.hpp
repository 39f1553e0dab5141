// Controller addresses and the short host/id lists read from the environment
// and from container labels.
//
// A controller address names the controller's authority only
// ("scheme://host:port"); the worker adds "/ws/worker" itself when it builds
// the session address.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/worker_error.hpp"

namespace tamber_worker::enrollment {

// The port of a controller address that names none.
inline constexpr std::uint16_t kDefaultControllerPort = 8443;

// Accepts an address that carries no query, fragment or path other than
// "/ws/worker"; a `Config` error otherwise. Host and port are not examined.
[[nodiscard]] std::expected<void, core::WorkerError> check_controller_url(std::string_view address);

struct ControllerHostPort {
    std::string host;
    std::uint16_t port = kDefaultControllerPort;

    bool operator==(const ControllerHostPort&) const = default;
};

// Host and port of a controller address ("wss://host:port/…", "host:port",
// "host"). The host is taken as written: not lower-cased, validated or resolved.
[[nodiscard]] std::expected<ControllerHostPort, core::WorkerError> controller_host_port(std::string_view address);

// "wss://{host}:{port}/ws/worker".
[[nodiscard]] std::string controller_ws_url(std::string_view host, std::uint16_t port);

// The session address of a controller address; an address whose host and port
// cannot be taken out gives the placeholder session address, which names a
// host that never resolves and port 0.
[[nodiscard]] std::string controller_session_url(std::string_view address);

// Whether host and port are those of the placeholder (or any other address no
// connection may be tried to). Connection code refuses these before any name
// lookup, so a placeholder never leaves the host as a DNS query.
[[nodiscard]] bool is_unroutable_controller(std::string_view host, std::uint16_t port);

// One entry of TMBR_HTTP_FORWARD_ALLOWED_HOSTS.
struct HostPortEntry {
    std::string host;
    std::optional<std::uint16_t> port;

    bool operator==(const HostPortEntry&) const = default;
};

// Steps through a comma-separated host list ("[::1]:8080,host:80,host");
// never fails: an item that is not host[:port] is kept whole as a host.
class HostPortList {
public:
    explicit HostPortList(std::string_view value) : rest_(value) {}
    [[nodiscard]] std::optional<HostPortEntry> next();

private:
    std::optional<std::string_view> rest_;
};

// Every entry of the list, in order.
[[nodiscard]] std::vector<HostPortEntry> parse_host_port_list(std::string_view value);

// The GPU ids of an engine container's label ("0,1,3"); empty pieces are
// skipped, and the first piece that is not a 32-bit decimal number makes the
// whole list invalid (the error names that piece).
[[nodiscard]] std::expected<std::vector<std::uint32_t>, std::string> parse_gpu_id_list(std::string_view value);

}  // namespace tamber_worker::enrollment
