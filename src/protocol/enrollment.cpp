/*
 * Writes the discovery datagrams and holds the value checks for enrollment and discovery records.
 * Each check returns the text of the first problem it meets, or nothing when the record passes.
 * The query and announce checks share one version and kind test, and both writers add keys to the
 * JSON that the record's own codec produced.
 */
#include "protocol/enrollment.hpp"

#include <fmt/format.h>

#include "protocol/envelope.hpp"
#include "protocol/white_space.hpp"

namespace tamber_worker::protocol {

namespace {

// The version is tested before the kind, so a version 1 datagram of the wrong kind reports only
// "unsupported discovery version 1".
std::optional<std::string> datagram_problem(std::uint32_t version, std::string_view kind,
                                            std::string_view expected_kind) {
    if (version != kDiscoveryVersion) return fmt::format("unsupported discovery version {}", version);
    if (kind != expected_kind) return fmt::format("unexpected discovery datagram kind {}", json::errors::quoted(kind));
    return std::nullopt;
}

}  // namespace

std::string write_query(const Query& query, std::int64_t ts) {
    json::Value datagram = json::write(query);
    // "ts" is not in the Query field table, so it has to be added after the record is written.
    datagram["ts"] = ts;
    return json::dump(datagram);
}

std::string build_discovery_query(std::string_view cluster, std::optional<std::string_view> directed_to) {
    Query query;
    query.cluster = std::string(cluster);
    if (directed_to) query.directed_to = std::string(*directed_to);
    return write_query(query, unix_now_ms());
}

std::string write_announce(const Announce& announce, std::string_view manager_version,
                           const json::Value& manager_build_info, std::int64_t ts) {
    json::Value datagram = json::write(announce);
    datagram["managerVersion"] = std::string(manager_version);
    datagram["managerBuildInfo"] = manager_build_info;
    datagram["ts"] = ts;
    return json::dump(datagram);
}

}  // namespace tamber_worker::protocol

namespace tamber_worker::json {

// Accepts plain text only and matches it exactly: "approved" gives Approved, while "Approved"
// falls through to the unknown status error.
Result<protocol::ClaimStatus> Codec<protocol::ClaimStatus>::read_status(const Value& value) {
    if (!value.is_string()) return std::unexpected(errors::invalid_type(value, "a string"));
    const std::string& text = value.get_ref<const std::string&>();
    for (const auto& entry : entries) {
        if (entry.name == text) return entry.value;
    }
    return std::unexpected(errors::custom(fmt::format("unknown enrollment claim status: {}", text)));
}

std::optional<std::string> Codec<protocol::Query>::check(const T& query) {
    return protocol::datagram_problem(query.v, query.kind, protocol::kQueryKind);
}

std::optional<std::string> Codec<protocol::Announce>::check(const T& announce) {
    if (auto problem = protocol::datagram_problem(announce.v, announce.kind, protocol::kAnnounceKind)) return problem;
    if (announce.host.empty()) return "announce names no host";
    if (announce.mtls_port == 0) return "announce names port 0";
    if (announce.spki_pin.empty()) return "announce carries no CA pin";
    return std::nullopt;
}

std::optional<std::string> Codec<protocol::LanDiscoveryConfig>::check(const T& config) {
    // size() counts bytes, so 33 two-byte letters make 66 and are refused.
    if (protocol::is_blank(config.cluster) || config.cluster.size() > 64) {
        return "cluster must contain 1..64 characters";
    }
    // Applies to a disabled relay too; only the host and pin below may then stay blank.
    if (config.discovery_port == 0 || config.mtls_port == 0) return "ports must be non-zero";
    if (config.enabled && (protocol::is_blank(config.host) || protocol::is_blank(config.spki_pin))) {
        return "enabled discovery requires host and spkiPin";
    }
    if (config.enrollment_mode != "disabled" && config.enrollment_mode != "approval" &&
        config.enrollment_mode != "automatic") {
        return "invalid enrollmentMode";
    }
    // A disabled relay passes with any of the three modes.
    if (config.enabled && config.enrollment_mode == "disabled") {
        return "discovery cannot be enabled in token-only mode";
    }
    return std::nullopt;
}

}  // namespace tamber_worker::json
