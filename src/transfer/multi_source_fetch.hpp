// Putting one planned file into the model's staging directory: the sources
// the controller listed for it are tried in order (the node's shared origin,
// a LAN peer, the upstream hub, with the sources added while the operation
// runs placed before the first upstream one) until one delivers content that
// passes the size and digest check. A transfer that fails keeps its partial
// file for the next source; a file that fails its check is deleted and the
// next source starts from nothing. When every source failed, the error lists
// each attempt.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "protocol/source_plan.hpp"
#include "transfer/context.hpp"
#include "transfer/errors.hpp"
#include "util/file_at.hpp"

namespace tamber_worker::transfer {

enum class SourceKind { Origin, Peer, Upstream };

// "origin", "peer" or "upstream": the label of attempts and the ownership marker's source.
[[nodiscard]] std::string_view source_kind_name(SourceKind kind);

struct FetchedFile {
    // Always the planned size, however much was already on disk.
    std::uint64_t bytes = 0;
    SourceKind kind = SourceKind::Upstream;
};

// The file's sources with `extra` inserted once before the first upstream
// source, or appended when there is none.
[[nodiscard]] std::vector<protocol::ModelSourceRef> sources_with_extras(
    const std::vector<protocol::ModelSourceRef>& planned, const std::vector<protocol::ModelSourceRef>& extra);

// The planned file `rel_path`'s place in the plan's staging folder
// (context.staging): the folders above it entered, and made, from the
// staging folder's descriptor. Blocking. Fails (`Io`) when they cannot be.
[[nodiscard]] std::expected<util::FileAt, FetchError> staged_file(const FetchContext& context,
                                                                  const std::string& rel_path);

// One file of the plan into its place below context.staging. Fails only
// when its staging subdirectory cannot be made (`Io`) or every source failed
// (`AllSourcesFailed`).
[[nodiscard]] boost::asio::awaitable<std::expected<FetchedFile, FetchError>> fetch_planned_file(
    const FetchContext& context, protocol::ModelSourcePlanFile file);

// How origin reads report their bytes.
using OriginReadProgress = std::function<void(ProgressUpdate kind, std::uint64_t bytes)>;

// The origin attempt's read of `file` into `destination`, continuing a
// partial file: from the mounted directory or over NFS, as the context's
// origin says. Never writes past the planned size. Failures are `SeedError`s
// of kind `Remote` (the origin), `Local` (the partial file) or `Mismatch`.
[[nodiscard]] boost::asio::awaitable<std::expected<void, SeedError>> read_origin_file(
    const FetchContext& context, const protocol::ModelSourcePlanFile& file, util::FileAt destination,
    OriginReadProgress progress);

}  // namespace tamber_worker::transfer
