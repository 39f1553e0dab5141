// The prompt corpus of a benchmark run: one file per load profile, named by
// its SHA-256. A copy on the host is used when its content hashes right;
// otherwise it is fetched from the controller's release service, checked and
// stored whole under a directory named after the hash.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "protocol/benchmark.hpp"
#include "router/module.hpp"

namespace tamber_worker::bench {

inline constexpr std::uint64_t kDefaultCorpusCap = 67'108'864;
inline constexpr std::string_view kDefaultCorpusRoot = "/var/lib/tamber/prompt-corpus";

// The roots tried in order: TMBR_BENCH_CORPUS_DIR alone, else the state
// directory's and the runtime directory's "prompt-corpus".
[[nodiscard]] std::vector<std::filesystem::path> corpus_roots(const std::filesystem::path& runtime_dir);

// The whole staging; blocking. The directory holding "{profile}.jsonl".
[[nodiscard]] std::expected<std::filesystem::path, std::string> stage_prompt_corpus_now(
    const protocol::CorpusSpec& spec, std::string_view profile, const std::vector<std::filesystem::path>& roots,
    const std::optional<std::string>& release_endpoint);

// The same on the pool for blocking jobs; a cancelled wait abandons the
// staging, which still never leaves a partial file under the final name.
[[nodiscard]] boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> stage_prompt_corpus(
    const router::ModuleContext& context, protocol::CorpusSpec spec, std::string profile);

}  // namespace tamber_worker::bench
