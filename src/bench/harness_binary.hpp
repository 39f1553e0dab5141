// The benchmark harness "tamber-bench": found on the host or fetched from the
// controller's release service, run only after its minisign signature checked
// out against the update key compiled into the worker (no key, no run), and
// started from a private copy of exactly the bytes that were verified.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "router/module.hpp"

namespace tamber_worker::bench {

inline constexpr std::string_view kDefaultBenchDir = "/usr/local/lib/tamber";
inline constexpr std::string_view kStateDir = "/var/lib/tamber";
inline constexpr std::string_view kHarnessName = "tamber-bench";
inline constexpr std::uint64_t kHarnessSizeCap = 536'870'912;
inline constexpr std::uint64_t kSignatureSizeCap = 8'192;

// The variable's value when it is set, valid UTF-8 and not empty.
[[nodiscard]] std::optional<std::string> env_nonempty(const char* name);

// The entries of a directory listing named "tamber-bench-…" and not "….minisig".
[[nodiscard]] std::vector<std::filesystem::path> find_fetched_bench_binary(const std::filesystem::path& directory);

// The signature of an executable found on the host: TMBR_BENCH_SIG, else
// "{path}.minisig".
[[nodiscard]] std::expected<std::string, std::string> read_bench_signature(const std::filesystem::path& executable);

// Files the harness error report ("BenchArtifactError", kind 7).
void report_bench_artifact_error(std::string_view text);

// What a resolution needs of the session, read before it starts.
struct HarnessSources {
    std::optional<std::string> release_endpoint;
    std::filesystem::path runtime_dir;
};

// The whole resolution; blocking. The path of the verified private copy.
[[nodiscard]] std::expected<std::filesystem::path, std::string> resolve_bench_binary_now(
    const std::optional<std::string>& update_pubkey, const HarnessSources& sources);

// The same on the pool for blocking jobs.
[[nodiscard]] boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> resolve_bench_binary(
    std::optional<std::string> update_pubkey, const router::ModuleContext& context);

// Writes `bytes` as a new private executable (mode 0700 from its creation,
// never through a link, never over an existing file) in the first staging
// directory that takes it; the copy is removed again when a later step fails.
[[nodiscard]] std::expected<std::filesystem::path, std::string> write_verified_copy(
    std::string_view bytes, const std::vector<std::filesystem::path>& directories);

}  // namespace tamber_worker::bench
