// Identity of the running executable: build constants plus the SHA-256 of the file.
#pragma once

#include <expected>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

namespace tamber_worker::core {

enum class BuildProfile { Debug, Release };

// "debug" / "release", as written in JSON.
const char* build_profile_json(BuildProfile profile);
// "Debug" / "Release", as shown in the log field `build_profile`.
const char* build_profile_log(BuildProfile profile);

namespace build_constants {
extern const char* const build_id;
extern const char* const built_at;
extern const char* const commit;
extern const bool dirty;
extern const BuildProfile profile;
extern const char* const protocol_revision;
}  // namespace build_constants

struct BuildInfo {
    std::string build_id;
    BuildProfile build_profile = BuildProfile::Release;
    std::string built_at;
    std::string commit;
    bool dirty = false;
    std::string artifact_sha256;
    std::string protocol_revision;

    // The record for this process; the executable is hashed once per process
    // after the first success, and a call while another reads it waits for
    // that reading. Fails with the I/O error of reading the executable.
    [[nodiscard]] static std::expected<BuildInfo, std::error_code> current();

    // The record as a JSON object, keys in declaration order.
    [[nodiscard]] nlohmann::ordered_json to_value() const;
};

// SHA-256 of a file read in 64 KiB blocks, as 64 lower-case hex digits.
[[nodiscard]] std::expected<std::string, std::error_code> sha256_file_hex(const std::string& path);

namespace build_info_detail {
// Test seam: hashes `path` as if it were the running executable, filling the
// process-wide digest cell on success exactly like `BuildInfo::current` (and
// waiting, like it, for a reading another thread has begun).
[[nodiscard]] std::expected<std::string, std::error_code> artifact_digest_from(const std::string& path);
// Test seam: empties the digest cell.
void reset_artifact_digest_for_tests();
}  // namespace build_info_detail

}  // namespace tamber_worker::core
