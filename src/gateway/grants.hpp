// Transfer grants: the controller's signed permission for one worker to fetch
// model files or engine image content from another. A grant travels as a
// token of two unpadded base64url segments, the JSON payload and its
// HMAC-SHA256 under a secret that the serving worker shares with the
// controller, so the server checks it without asking anyone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamber_worker::gateway {

inline constexpr std::string_view kGrantKindModels = "models";
inline constexpr std::string_view kGrantKindRegistry = "registry";

struct TransferGrant {
    std::string source_node_id;
    std::string dest_node_id;
    std::string kind;
    std::optional<std::string> hf_repo;
    std::optional<std::string> revision;
    std::uint64_t expires_at = 0;  // milliseconds since the Unix epoch
};

// The grant of a token signed with `key`, issued for `own_node_id` as the
// source, naming a non-blank destination and expiring after `now_ms`.
// Every defect gives the same empty result: callers answer a plain 401 and
// a client learns nothing about which check failed.
[[nodiscard]] std::optional<TransferGrant> verify_transfer_grant(std::string_view token, std::string_view key,
                                                                 std::string_view own_node_id, std::uint64_t now_ms);

}  // namespace tamber_worker::gateway
