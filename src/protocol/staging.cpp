/*
 * Holds the value rules of the staging payloads and the floor rate of throttled transfers. Each
 * check returns a message, or none when the values pass. A purge without a repository passes its
 * check here and is reported by purge_target_problem instead.
 */
#include "protocol/staging.hpp"

#include "protocol/repo_id.hpp"
#include "protocol/white_space.hpp"

namespace tamber_worker::protocol {

std::optional<std::string> purge_target_problem(const StageControlCommand& command) {
    if (command.purge && !command.repo_id) return "repoId is required when purge is true";
    return std::nullopt;
}

std::uint64_t InferencePressure::floor_rate() const {
    // An absent floor counts as 0 here, so the dereference is reached only when a value exists.
    if (active && mode == "throttled" && floor_bytes_per_second.value_or(0) > 0) return *floor_bytes_per_second;
    return 0;
}

}  // namespace tamber_worker::protocol

namespace tamber_worker::json {

// The purge trims the id and refuses a blank one itself; anything else it
// would join under the cache root, so it must be a plain repository id.
std::optional<std::string> Codec<protocol::StageControlCommand>::check(const T& command) {
    if (!command.purge || !command.repo_id) return std::nullopt;
    const std::string_view id = protocol::trim_white_space(*command.repo_id);
    if (id.empty()) return std::nullopt;
    return protocol::repo_id_problem("repoId", id);
}

std::optional<std::string> Codec<protocol::StageOperationLimits>::check(const T& limits) {
    // An absent rate does not compare equal to 0, so null passes while an explicit 0 is refused.
    if (limits.max_bytes_per_second == 0u || limits.max_connections == 0) {
        return "maxBytesPerSecond must be a positive integer or null, and maxConnections must be positive";
    }
    return std::nullopt;
}

std::optional<std::string> Codec<protocol::DescribeModelFilesPayload>::check(const T& payload) {
    if (auto problem = protocol::repo_id_problem("hfRepo", payload.hf_repo)) return problem;
    if (!protocol::is_exact_revision(payload.revision)) {
        return "revision must be an exact 40- or 64-character hexadecimal id";
    }
    return std::nullopt;
}

std::optional<std::string> Codec<protocol::SeedModelPayload>::check(const T& payload) {
    // Blanks around the id are tolerated here, whereas the check of DescribeModelFilesPayload
    // refuses them because it tests the id untrimmed.
    const std::string_view id = protocol::trim_white_space(payload.hf_repo);
    if (id.empty()) return "hfRepo is required";
    return protocol::repo_id_problem("hfRepo", id);
}

}  // namespace tamber_worker::json
