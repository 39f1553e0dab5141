// Records of enrollment and LAN discovery: the controller's HTTPS replies, the
// two discovery datagrams and the payload of cmd:lan_discovery_config.
//
// Reading: unknown keys ignored, a repeated key refused, a positional form
// with every position present. Read HTTPS bodies and datagrams with
// `json::read_text<T>(bytes)`, the command payload with `json::read<T>(value)`.
// A discovery datagram that breaks the reading rules or the checks below does
// not read at all; whether its cluster (or directed address) is the one wanted
// is the caller's test.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_record.hpp"

namespace tamber_worker::protocol {

inline constexpr std::uint32_t kDiscoveryVersion = 2;
inline constexpr std::string_view kQueryKind = "tamber.query";
inline constexpr std::string_view kAnnounceKind = "tamber.announce";

// How a controller admits workers that find it on the LAN.
enum class EnrollmentMode {
    Disabled,   // token enrollment only
    Approval,   // an administrator approves each request
    Automatic,  // approved at once
};

// Reply to a successful enrollment; every key required.
struct EnrollResponse {
    std::string worker_id;
    std::string org_id;
    std::string role;
    std::string certificate;  // PEM
    std::string ca;           // PEM
    std::string spki_pin;
    std::string not_after;
};

// Reply to a LAN enrollment request; every key required.
struct PendingEnrollResponse {
    std::string request_id;
    std::string claim_secret;
    std::string status;
    std::string expires_at;
    std::string spki_pin;
};

enum class ClaimStatus { Pending, Approved, Rejected, Expired };

// Reply to a poll of a pending request. Any other status text fails the read
// with "unknown enrollment claim status: {}".
struct ClaimStatusResponse {
    ClaimStatus status = ClaimStatus::Pending;
    std::optional<std::string> reason;
};

// The query datagram; reads only with version 2 and kind "tamber.query".
// Written with a trailing "ts" that readers skip.
struct Query {
    std::uint32_t v = kDiscoveryVersion;
    std::string kind{kQueryKind};
    std::string cluster;
    // Set in a query aimed at a configured controller address; left out of
    // the datagram when none.
    std::optional<std::string> directed_to;
};

// The announce datagram; reads only with version 2, kind "tamber.announce",
// a non-empty host and pin and a non-zero port. A relay writes three more keys
// that readers skip: "managerVersion", "managerBuildInfo", "ts".
struct Announce {
    std::uint32_t v = kDiscoveryVersion;
    std::string kind{kAnnounceKind};
    std::string cluster;
    std::string host;
    std::uint16_t mtls_port = 0;
    std::string spki_pin;
    EnrollmentMode enrollment_mode = EnrollmentMode::Disabled;
    // Always written, null when none.
    std::optional<std::string> enrollment_expires_at;
};

// cmd:lan_discovery_config; every key but "enrollmentExpiresAt" required.
// Checked after reading, in this order: the cluster is not blank and at most
// 64 bytes, both ports are non-zero, an enabled relay has a host and a pin,
// the mode is one of the three names, an enabled relay is not token-only.
// Values are kept as given (untrimmed).
struct LanDiscoveryConfig {
    bool enabled = false;
    std::string cluster;
    std::string host;
    std::uint16_t mtls_port = 0;
    std::string spki_pin;
    std::string enrollment_mode;
    std::optional<std::string> enrollment_expires_at;
    std::vector<std::string> directed_authorities;
    std::uint16_t discovery_port = 0;
};

// The query datagram's text: "v", "kind", "cluster", ["directed_to",] "ts".
[[nodiscard]] std::string write_query(const Query& query, std::int64_t ts);

// A version 2 query for `cluster`, stamped now.
[[nodiscard]] std::string build_discovery_query(std::string_view cluster, std::optional<std::string_view> directed_to);

// The relay's announce datagram: the record's eight keys, then
// "managerVersion", "managerBuildInfo" (null when the build record is not
// available) and "ts".
[[nodiscard]] std::string write_announce(const Announce& announce, std::string_view manager_version,
                                         const json::Value& manager_build_info, std::int64_t ts);

}  // namespace tamber_worker::protocol

namespace tamber_worker::json {

template <>
struct Codec<protocol::EnrollmentMode> : EnumCodec<protocol::EnrollmentMode> {
    using E = protocol::EnrollmentMode;
    static constexpr std::string_view name = "enum EnrollmentMode";
    static constexpr std::array entries{
        EnumEntry<E>{"disabled", E::Disabled},
        EnumEntry<E>{"approval", E::Approval},
        EnumEntry<E>{"automatic", E::Automatic},
    };
};

template <>
struct Codec<protocol::ClaimStatus> : EnumCodec<protocol::ClaimStatus> {
    using E = protocol::ClaimStatus;
    static constexpr std::string_view name = "enum ClaimStatus";
    static constexpr std::array entries{
        EnumEntry<E>{"pending", E::Pending},
        EnumEntry<E>{"approved", E::Approved},
        EnumEntry<E>{"rejected", E::Rejected},
        EnumEntry<E>{"expired", E::Expired},
    };
    // The status as text; an unknown one gets the enrollment's own message.
    static Result<E> read_status(const Value& value);
};

template <>
struct Codec<protocol::EnrollResponse> : RecordCodec<protocol::EnrollResponse> {
    using T = protocol::EnrollResponse;
    static constexpr std::string_view name = "struct EnrollResponse";
    static constexpr auto fields = std::tuple{
        required("worker_id", &T::worker_id),
        required("org_id", &T::org_id),
        required("role", &T::role),
        required("certificate", &T::certificate),
        required("ca", &T::ca),
        required("spki_pin", &T::spki_pin),
        required("not_after", &T::not_after),
    };
};

template <>
struct Codec<protocol::PendingEnrollResponse> : RecordCodec<protocol::PendingEnrollResponse> {
    using T = protocol::PendingEnrollResponse;
    static constexpr std::string_view name = "struct PendingEnrollResponse";
    static constexpr auto fields = std::tuple{
        required("request_id", &T::request_id),
        required("claim_secret", &T::claim_secret),
        required("status", &T::status),
        required("expires_at", &T::expires_at),
        required("spki_pin", &T::spki_pin),
    };
};

template <>
struct Codec<protocol::ClaimStatusResponse> : RecordCodec<protocol::ClaimStatusResponse> {
    using T = protocol::ClaimStatusResponse;
    static constexpr std::string_view name = "struct ClaimStatusResponse";
    static constexpr auto fields = std::tuple{
        required("status", &T::status).read_with(&Codec<protocol::ClaimStatus>::read_status),
        optional("reason", &T::reason),
    };
};

template <>
struct Codec<protocol::Query> : RecordCodec<protocol::Query> {
    using T = protocol::Query;
    static constexpr std::string_view name = "struct Query";
    static constexpr auto fields = std::tuple{
        required("v", &T::v),
        required("kind", &T::kind),
        required("cluster", &T::cluster),
        optional("directed_to", &T::directed_to).omitted_when_none(),
    };
    static std::optional<std::string> check(const T& query);
};

template <>
struct Codec<protocol::Announce> : RecordCodec<protocol::Announce> {
    using T = protocol::Announce;
    static constexpr std::string_view name = "struct Announce";
    static constexpr auto fields = std::tuple{
        required("v", &T::v),
        required("kind", &T::kind),
        required("cluster", &T::cluster),
        required("host", &T::host),
        required("mtls_port", &T::mtls_port),
        required("spki_pin", &T::spki_pin),
        required("enrollment_mode", &T::enrollment_mode),
        optional("enrollment_expires_at", &T::enrollment_expires_at),
    };
    static std::optional<std::string> check(const T& announce);
};

template <>
struct Codec<protocol::LanDiscoveryConfig> : RecordCodec<protocol::LanDiscoveryConfig> {
    using T = protocol::LanDiscoveryConfig;
    static constexpr std::string_view name = "struct LanDiscoveryConfig";
    static constexpr auto fields = std::tuple{
        required("enabled", &T::enabled),
        required("cluster", &T::cluster),
        required("host", &T::host),
        required("mtlsPort", &T::mtls_port),
        required("spkiPin", &T::spki_pin),
        required("enrollmentMode", &T::enrollment_mode),
        optional("enrollmentExpiresAt", &T::enrollment_expires_at),
        required("directedAuthorities", &T::directed_authorities),
        required("discoveryPort", &T::discovery_port),
    };
    static std::optional<std::string> check(const T& config);
};

}  // namespace tamber_worker::json
