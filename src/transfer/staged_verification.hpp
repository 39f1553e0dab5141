// The check a planned file must pass before the per-file fetch accepts it:
// exactly the planned size, and the plan's digest (a SHA-256, or the SHA-1 of
// the git blob the file makes). A SHA-256 the download computed while the
// bytes arrived is used as is; otherwise the file is read again and hashed on
// the pool for blocking jobs.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "protocol/source_plan.hpp"
#include "util/file_at.hpp"
#include "transfer/context.hpp"
#include "transfer/errors.hpp"

namespace tamber_worker::transfer {

// Files at least this large force an activity record when their transfer ends.
inline constexpr std::uint64_t kForcedFinishBytes = 16ull << 20;

// Digests compared ignoring ASCII case.
[[nodiscard]] bool digests_equal(std::string_view left, std::string_view right);

// The digest text the plan gives, whatever the algorithm.
[[nodiscard]] const std::string& integrity_digest(const protocol::ModelFileIntegrity& integrity);

// Blocking. Hashes the file at `path` in 1 MiB blocks and compares it with
// `integrity` (a git blob digest counts `planned_size` in its header); the
// digest it computed (lower-case hex) when they agree.
// Reports each block to `activity` as hashing; stops with `Cancelled` when a
// lease is held and the activity's operation is cancelled. Errors: `Io` "open
// for hashing: {}" / "hash read: {}", `Cancelled`, `Integrity` "sha256
// mismatch" / "git blob sha1 mismatch".
[[nodiscard]] std::expected<std::string, FetchError> hash_staged_file(const util::FileAt& path,
                                                               const protocol::ModelFileIntegrity& integrity,
                                                               std::uint64_t planned_size, std::string_view rel_path,
                                                               const std::shared_ptr<TransferActivity>& activity = {},
                                                               const TransferLease* lease = nullptr);
// The same for the file at `path` (links followed): a published file.
[[nodiscard]] std::expected<std::string, FetchError> hash_staged_file(const std::filesystem::path& path,
                                                               const protocol::ModelFileIntegrity& integrity,
                                                               std::uint64_t planned_size, std::string_view rel_path,
                                                               const std::shared_ptr<TransferActivity>& activity = {},
                                                               const TransferLease* lease = nullptr);

// The whole check of a delivered file at `destination` (see the file
// comment); the hashing runs on the context's blocking pool after the
// operation's admission gate let it in. A file that passes has its digest
// recorded in the context's `verified` contents, when it has them.
[[nodiscard]] boost::asio::awaitable<std::expected<void, FetchError>> verify_staged_file(
    const FetchContext& context, util::FileAt destination, const protocol::ModelSourcePlanFile& file,
    std::optional<std::string> streamed_sha256);

}  // namespace tamber_worker::transfer
