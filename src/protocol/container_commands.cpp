/*
 * Decides whether the values of a parsed command payload may be used, and reads some payloads
 * straight from JSON. A check gives an empty optional to accept and an error text to refuse, and
 * it stops at the first problem, so the order of its tests decides which text comes back. The
 * process readers fail just on a missing container id or image and drop other members they cannot
 * use. For an app launch, check_launch and check_launch_texts cover different rules, so neither
 * replaces the other. No call changes shared state.
 */
#include "protocol/container_commands.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "protocol/record_support.hpp"
#include "protocol/white_space.hpp"

namespace tamber_worker::protocol {

namespace {

// RFC 9110 token characters, the only ones an HTTP method may use.
bool is_token_character(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // The view ends before the literal's terminating NUL, so a NUL character is not found and is
    // refused.
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_ip_address(std::string_view host) {
    if (host.find('\0') != std::string_view::npos) return false;  // inet_pton would stop at it
    const std::string text(host);
    // Sixteen bytes hold the larger IPv6 result. The parsed address is discarded; just the return
    // code matters.
    std::array<unsigned char, 16> address{};
    return inet_pton(AF_INET, text.c_str(), address.data()) == 1 ||
           inet_pton(AF_INET6, text.c_str(), address.data()) == 1;
}

bool is_dns_label(std::string_view label) {
    // The empty test must come first, because front() and back() below are undefined on an empty
    // view.
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    return std::ranges::all_of(label, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// Walks the name label by label. One trailing dot, the mark of a fully qualified name, is dropped
// before the length is measured: "example.com." is read as "example.com", while "a.." still ends
// in an empty label and is refused.
bool is_dns_name(std::string_view host) {
    if (host.ends_with('.')) host.remove_suffix(1);
    if (host.empty() || host.size() > 253) return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = host.find('.', start);
        // For "a.b" the first pass takes one character from 0 and the second takes the rest from
        // 2. After a final dot, start equals the size, which substr accepts and answers with an
        // empty label.
        if (!is_dns_label(host.substr(start, dot == std::string_view::npos ? dot : dot - start))) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

}  // namespace

namespace docker {

std::optional<std::string> check_http_method(std::string_view method) {
    if (method.empty() || !std::ranges::all_of(method, is_token_character)) {
        return std::string("method: invalid HTTP method");
    }
    return std::nullopt;
}

std::optional<std::string> check_http_header(std::string_view name, std::string_view value) {
    if (name.empty() || !std::ranges::all_of(name, is_token_character)) {
        // Both messages carry the header's name; a refused value is not echoed.
        return fmt::format("header name {}: invalid HTTP header name", name);
    }
    // Visible characters, blanks and tabs, and bytes above 127; never a line
    // break or another control character.
    const auto allowed = [](char c) {
        // Where char is signed, a byte above 127 would be negative and fail the 0x20 comparison
        // without this cast.
        const auto byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 0x20 && byte != 0x7f);
    };
    if (!std::ranges::all_of(value, allowed)) return fmt::format("header value {}: failed to parse header value", name);
    return std::nullopt;
}

// The comparison is case-sensitive, as HTTP methods are: "post" passes check_http_method but
// carries no body.
bool method_sends_body(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

std::optional<std::string> check_launch_texts(const LaunchPayload& payload) {
    // The container would get these cut short, or the engine would refuse
    // them with its own less clear words.
    if (auto problem = nul_byte_problem("image", payload.image)) return problem;
    if (payload.command) {
        if (auto problem = nul_byte_problem("command", *payload.command)) return problem;
    }
    if (!payload.env) return std::nullopt;
    // The map is walked in name order, so with several bad entries the one whose name sorts first
    // is reported, as plain "env" for name and value alike.
    for (const auto& [name, value] : *payload.env) {
        if (auto problem = nul_byte_problem("env", name)) return problem;
        if (auto problem = nul_byte_problem("env", value)) return problem;
    }
    return std::nullopt;
}

std::expected<std::string, std::string> process_container_id(const json::Value& payload) {
    const std::string* id = json::text_member(payload, "containerId");
    if (id == nullptr) return std::unexpected(std::string("containerId is required"));
    return *id;
}

// Only a missing or non-text image fails the read. Any other member of the wrong type is treated
// as absent, and a bad element of env or gpuIds is dropped without losing its neighbours.
std::expected<ProcessLaunchRequest, std::string> read_process_launch(const json::Value& payload) {
    const std::string* image = json::text_member(payload, "image");
    if (image == nullptr) return std::unexpected(std::string("image is required"));
    ProcessLaunchRequest request;
    request.image = *image;
    if (const std::string* command = json::text_member(payload, "command")) {
        // Quotes have no grouping effect when splitting at white space: sh -c "a b" becomes four
        // words, with the quote marks left in the last two.
        for (std::string_view word : split_white_space(*command)) request.command.emplace_back(word);
    }
    if (const json::Value* env = json::member_of(payload, "env"); env != nullptr && env->is_object()) {
        for (const auto& [key, value] : env->items()) {
            if (value.is_string()) request.env.insert_or_assign(key, value.get<std::string>());
        }
    }
    request.port = json::unsigned_member(payload, "port").value_or(0);
    if (const json::Value* gpus = json::member_of(payload, "gpuIds"); gpus != nullptr && gpus->is_array()) {
        for (const json::Value& gpu : *gpus) {
            // is_number_integer is true for signed and unsigned values alike. An unsigned value
            // above the int64 maximum would wrap in the conversion, 18446744073709551615 to -1, so
            // it is dropped. A signed value skips the second test, and 1.0 is a floating-point
            // number and is not taken.
            if (gpu.is_number_integer() &&
                (!gpu.is_number_unsigned() || gpu.get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max())) {
                request.gpu_ids.push_back(gpu.get<std::int64_t>());
            }
        }
    }
    if (const std::string* name = json::text_member(payload, "name")) request.name = *name;
    return request;
}

// Absence stays distinct from a timeout of 0 here, unlike the port above, where both become 0.
std::optional<std::uint64_t> process_wait_timeout_ms(const json::Value& payload) {
    return json::unsigned_member(payload, "timeoutMs");
}

}  // namespace docker

namespace apps {

namespace {

// Accepts a path only if it is already in its simplest form, so nothing has to be normalised later
// and no component can climb upwards. "apps/x/" and "apps//x" fail on an empty part; "a..b"
// passes, because dots are refused only when they make up the whole part.
bool is_canonical_relative_path(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        const std::string_view part = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

// Matched as whole texts, so an empty policy or one with a retry count such as "on-failure:3" is
// unsupported.
constexpr std::array kRestartPolicies = {std::string_view("unless-stopped"), std::string_view("always"),
                                         std::string_view("on-failure"), std::string_view("no")};

}  // namespace

std::optional<std::string> check_data_subdir(std::string_view data_subdir) {
    // This must precede the prefix test: "apps/../x" begins with the right prefix and yet leaves
    // the directory.
    if (!is_canonical_relative_path(data_subdir)) {
        return fmt::format("invalid {}: expected a canonical relative path", "dataSubdir");
    }
    // At least one character must follow the prefix, so the data root's "apps/" directory itself
    // can never be named; "apps" alone fails on the missing slash.
    if (!data_subdir.starts_with(kAppDataPrefix) || data_subdir.size() < kAppDataPrefix.size() + 1) {
        return fmt::format("invalid dataSubdir {}: expected a path under {}", data_subdir, kAppDataPrefix);
    }
    return std::nullopt;
}

std::optional<std::string> check_pull(const PullPayload& payload) {
    if (is_blank(payload.image)) return std::string("image is required");
    return std::nullopt;
}

std::optional<std::string> check_launch(const LaunchPayload& payload) {
    if (is_blank(payload.image)) return std::string("image is required");
    if (is_blank(payload.container_data_path)) return std::string("containerDataPath is required");
    if (std::ranges::find(kRestartPolicies, payload.restart_policy) == kRestartPolicies.end()) {
        return fmt::format("unsupported restartPolicy {}", payload.restart_policy);
    }
    return check_data_subdir(payload.data_subdir);
}

// A purge is held to the same path rule as a launch, so it accepts exactly the directories a
// launch could have named.
std::optional<std::string> check_purge(const PurgePayload& payload) { return check_data_subdir(payload.data_subdir); }

// data_subdir and restart_policy are not in the table because check_launch already rules a NUL out
// of them, the first through the path check and the second by exact match.
std::optional<std::string> check_launch_texts(const LaunchPayload& payload) {
    // Stands in for an absent optional, so each table entry has a valid pointer and the loop needs
    // no null test. The pointers avoid copying the payload's texts.
    static const std::string none;
    const std::pair<std::string_view, const std::string*> texts[] = {
        {"name", &payload.name},
        {"image", &payload.image},
        {"network", payload.network ? &*payload.network : &none},
        {"networkAlias", payload.network_alias ? &*payload.network_alias : &none},
        {"containerDataPath", &payload.container_data_path},
    };
    for (const auto& [field, text] : texts) {
        if (auto problem = nul_byte_problem(field, *text)) return problem;
    }
    for (const auto& [name, value] : payload.env) {
        if (auto problem = nul_byte_problem("env", name)) return problem;
        if (auto problem = nul_byte_problem("env", value)) return problem;
    }
    for (const auto& host : payload.extra_hosts) {
        if (auto problem = nul_byte_problem("extraHosts", host)) return problem;
    }
    return std::nullopt;
}

}  // namespace apps

std::optional<std::string> check_probe_host(std::string_view host) {
    // A port, brackets or a scheme make the host fail too: "[::1]" and "example.com:80" are
    // neither an address nor a name, while "::1" is an address.
    const bool bare = host.find_first_of("/?#") == std::string_view::npos && (is_ip_address(host) || is_dns_name(host));
    if (!bare) return std::string("host must be a bare IP address or DNS name");
    return std::nullopt;
}

std::uint64_t probe_timeout_ms(const ProbeRequest& request) {
    // The explicit type is needed because the bounds are int literals and deduction would fail. A
    // request of 0 becomes 100, 2500 stays, and 60000 becomes 10000.
    return std::clamp<std::uint64_t>(request.timeout_ms, 100, 10'000);
}

}  // namespace tamber_worker::protocol
