// Transfer grants: the controller's signed permission for one worker to fetch
// model files (kind "models") or engine image content (kind "registry") from
// another. A grant is "payload.signature", both unpadded URL-safe Base64; the
// signature is HMAC-SHA256 over the payload segment's text, keyed with a secret
// the checking worker shares with the controller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/http_message.hpp"
#include "util/json_record.hpp"

namespace tamber_worker::gateway {

inline constexpr std::string_view kGrantKindModels = "models";
inline constexpr std::string_view kGrantKindRegistry = "registry";

struct TransferGrant {
    std::string source_node_id;
    std::string dest_node_id;
    std::string kind;
    std::optional<std::string> hf_repo;
    std::optional<std::string> revision;
    // Milliseconds since the Unix epoch.
    std::uint64_t expires_at = 0;

    bool operator==(const TransferGrant&) const = default;
};

// The grant when `token` is well formed, signed with `key`, for `own_node_id`,
// names a destination and has not expired at `now_ms`; nothing otherwise,
// whichever check failed.
[[nodiscard]] std::optional<TransferGrant> verify_transfer_grant(std::string_view token, std::string_view key,
                                                                 std::string_view own_node_id, std::uint64_t now_ms);

// The Bearer token of the first Authorization header, or none.
[[nodiscard]] std::optional<std::string> bearer_token(const HeaderList& headers);

// Equality in time that does not depend on where the strings differ.
[[nodiscard]] bool constant_time_eq(std::string_view left, std::string_view right);

// Strict unpadded URL-safe Base64 (no "=", unused low bits zero); nothing for anything else.
[[nodiscard]] std::optional<std::string> decode_base64url_strict(std::string_view text);

// The current time as grants count it.
[[nodiscard]] std::uint64_t grant_clock_now_ms();

}  // namespace tamber_worker::gateway

namespace tamber_worker::json {

template <>
struct Codec<gateway::TransferGrant> : RecordCodec<gateway::TransferGrant> {
    using T = gateway::TransferGrant;
    static constexpr std::string_view name = "struct TransferGrant";
    static constexpr auto fields = std::tuple{
        required("sourceNodeId", &T::source_node_id), required("destNodeId", &T::dest_node_id),
        required("kind", &T::kind),                   optional("hfRepo", &T::hf_repo),
        optional("revision", &T::revision),           required("expiresAt", &T::expires_at),
    };
    static constexpr RecordPolicy policy{.unknown = UnknownKeys::Ignore, .array = ArrayForm::AllPositions};
};

}  // namespace tamber_worker::json
