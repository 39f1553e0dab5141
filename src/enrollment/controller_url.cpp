/*
 * Turns configured text into usable values: controller addresses into host, port and session URL,
 * and comma-separated lists into host entries or GPU ids. An address loses its known scheme, is
 * cut at the first slash and split at the first colon; the session URL is then rebuilt from host
 * and port alone, so the scheme and path given do not survive. Ports and GPU ids go through one
 * strict decimal parser. The lists treat a bad number differently: the GPU list fails as a whole,
 * while the host list keeps the entry without a port.
 */
#include "enrollment/controller_url.hpp"

#include <array>
#include <charconv>

#include <fmt/format.h>

namespace tamber_worker::enrollment {

namespace {

constexpr std::array<std::string_view, 4> kSchemes{"wss://", "https://", "ws://", "http://"};

// Hosts under ".invalid" never resolve (RFC 2606); port 0 is never listened on.
constexpr std::string_view kPlaceholderHost = "controller-address-unusable.invalid";

constexpr std::string_view kWhitespace = " \t\n\r\f\v";

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(kWhitespace);
    // For blank text, substr would throw std::out_of_range, because npos lies past the end.
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(kWhitespace);
    return text.substr(first, last - first + 1);
}

std::string_view strip_scheme(std::string_view address) {
    for (const std::string_view scheme : kSchemes) {
        if (address.starts_with(scheme)) {
            return address.substr(scheme.size());
        }
    }
    return address;
}

// A decimal number with at most one leading "+", nothing else; the whole text
// must be the number and it must fit the type.
template <class Number>
std::optional<Number> parse_decimal(std::string_view text) {
    // std::from_chars takes no plus sign, so one is removed first: "+8443" gives 8443, while
    // "++8443" fails the digit check below.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    if (text.empty() || text.front() < '0' || text.front() > '9') {
        return std::nullopt;
    }
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Overflow and trailing text both end here: for a 16-bit port, "65536" sets the error and
    // "80x" stops before the end.
    if (error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

constexpr std::string_view kAuthorityOnlyHint =
    "expected authority only (scheme://host:port; the worker adds /ws/worker itself)";

}  // namespace

std::expected<void, core::WorkerError> check_controller_url(std::string_view address) {
    const std::string_view rest = strip_scheme(trim(address));
    if (rest.find_first_of("?#") != std::string_view::npos) {
        return std::unexpected(
            core::WorkerError::config(fmt::format("controller URL {} carries a query/fragment — {}", address, kAuthorityOnlyHint)));
    }
    // "ftp://host" or "WSS://host" names a scheme the worker does not take
    // (schemes are matched in lower case): that is the fault to report, not
    // the path the rest would seem to carry.
    const std::string_view trimmed = trim(address);
    if (rest.size() == trimmed.size()) {
        const auto marker = rest.find("://");
        if (marker != std::string_view::npos && marker > 0 && rest.substr(0, marker).find('/') == std::string_view::npos) {
            return std::unexpected(core::WorkerError::config(fmt::format(
                "controller URL {} has an unsupported scheme ({}://) — expected wss://, https://, ws:// or http:// "
                "(lower case)",
                address, rest.substr(0, marker))));
        }
    }
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) {
        return {};
    }
    const std::string_view path = rest.substr(slash + 1);
    // A lone trailing slash and the worker's own path are harmless, as controller_host_port drops
    // everything from the slash on.
    if (path.empty() || path == "ws/worker") {
        return {};
    }
    return std::unexpected(
        core::WorkerError::config(fmt::format("controller URL {} carries a path (/{}) — {}", address, path, kAuthorityOnlyHint)));
}

std::expected<ControllerHostPort, core::WorkerError> controller_host_port(std::string_view address) {
    const std::string_view rest = strip_scheme(address);
    // Without a slash, find gives npos and substr keeps the whole text.
    const std::string_view authority = rest.substr(0, rest.find('/'));
    ControllerHostPort result;
    const auto colon = authority.find(':');
    if (colon == std::string_view::npos) {
        result.host = std::string(authority);
    } else {
        // The split is at the first colon, so "host:80:90" tries "80:90" as the port and is
        // refused, as is "host:" with nothing after the colon. Without a colon, result.port keeps
        // its initial value.
        const auto port = parse_decimal<std::uint16_t>(authority.substr(colon + 1));
        if (!port) {
            return std::unexpected(core::WorkerError::config(fmt::format("bad port in {}", address)));
        }
        result.host = std::string(authority.substr(0, colon));
        result.port = *port;
    }
    if (result.host.empty()) {
        return std::unexpected(core::WorkerError::config(fmt::format("no host in {}", address)));
    }
    return result;
}

std::string controller_ws_url(std::string_view host, std::uint16_t port) {
    return fmt::format("wss://{}:{}/ws/worker", host, port);
}

std::string controller_session_url(std::string_view address) {
    const auto host_port = controller_host_port(address);
    if (!host_port) {
        // A bad address still yields a well-formed URL, so callers have no error to handle;
        // is_unroutable_controller recognises both its host and its port 0.
        return controller_ws_url(kPlaceholderHost, 0);
    }
    return controller_ws_url(host_port->host, host_port->port);
}

bool is_unroutable_controller(std::string_view host, std::uint16_t port) {
    if (port == 0) {
        return true;
    }
    // Names under the reserved top-level domain, with or without the root dot.
    std::string lowered(host);
    while (lowered.ends_with('.')) {
        lowered.pop_back();
    }
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    // The dot in the suffix matters: "Worker.Invalid." is lowered and stripped to "worker.invalid"
    // and matches, while "notinvalid" does not.
    return lowered == "invalid" || lowered.ends_with(".invalid");
}

std::optional<HostPortEntry> HostPortList::next() {
    // rest_ holds the unread text and is reset once the last item is taken, which tells a finished
    // list from one with an empty tail: "a," leaves an empty item that is skipped before the list
    // ends.
    while (rest_) {
        std::string_view item;
        const auto comma = rest_->find(',');
        if (comma == std::string_view::npos) {
            item = *rest_;
            rest_.reset();
        } else {
            item = rest_->substr(0, comma);
            rest_ = rest_->substr(comma + 1);
        }
        item = trim(item);
        if (item.empty()) {
            continue;
        }
        if (item.starts_with('[')) {
            const std::string_view inner = item.substr(1);
            // Brackets keep an IPv6 address apart from its port: "[::1]:8443" gives host "::1" and
            // port 8443. With an unreadable port, the host is still returned, without one.
            const auto bracket_colon = inner.find("]:");
            if (bracket_colon != std::string_view::npos) {
                return HostPortEntry{std::string(inner.substr(0, bracket_colon)),
                                     parse_decimal<std::uint16_t>(inner.substr(bracket_colon + 2))};
            }
            if (inner.ends_with(']')) {
                return HostPortEntry{std::string(inner.substr(0, inner.size() - 1)), std::nullopt};
            }
        }
        const auto colon = item.find(':');
        // Only a single colon can introduce a port here, so a bare "::1" is kept whole as the
        // host. An item such as "host:abc" also falls through and keeps its full text.
        if (colon != std::string_view::npos && item.find(':', colon + 1) == std::string_view::npos) {
            if (const auto port = parse_decimal<std::uint16_t>(item.substr(colon + 1))) {
                return HostPortEntry{std::string(item.substr(0, colon)), port};
            }
        }
        return HostPortEntry{std::string(item), std::nullopt};
    }
    return std::nullopt;
}

std::vector<HostPortEntry> parse_host_port_list(std::string_view value) {
    std::vector<HostPortEntry> entries;
    HostPortList list(value);
    while (auto entry = list.next()) {
        entries.push_back(std::move(*entry));
    }
    return entries;
}

std::expected<std::vector<std::uint32_t>, std::string> parse_gpu_id_list(std::string_view value) {
    std::vector<std::uint32_t> ids;
    std::size_t start = 0;
    // After a trailing comma, start equals the size; the last piece is then empty and skipped. So
    // "0,,2," gives 0 and 2, and an empty value gives an empty list. Pieces are not trimmed, so
    // "0, 1" fails on " 1", and duplicates are kept.
    while (start <= value.size()) {
        const auto comma = value.find(',', start);
        const auto end = comma == std::string_view::npos ? value.size() : comma;
        const std::string_view piece = value.substr(start, end - start);
        if (!piece.empty()) {
            const auto id = parse_decimal<std::uint32_t>(piece);
            if (!id) {
                return std::unexpected(fmt::format("invalid GPU id '{}'", piece));
            }
            ids.push_back(*id);
        }
        if (comma == std::string_view::npos) {
            break;
        }
        start = comma + 1;
    }
    return ids;
}

}  // namespace tamber_worker::enrollment
