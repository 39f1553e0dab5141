// Fetching a planned file from another worker's model transfer listener: a
// plain HTTP download of the file's percent-encoded path below the peer's
// base URL, authorised by a transfer grant. A refused grant is renewed once
// through the controller when the plan executor tracks it (a peer that names
// its "source" and a fetch that runs inside a controller session).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "protocol/source_plan.hpp"
#include "transfer/context.hpp"
#include "transfer/errors.hpp"
#include "transfer/http_client.hpp"
#include "util/file_at.hpp"

namespace tamber_worker::transfer {

// How a peer without a "source" is shown in the activity.
inline constexpr std::string_view kLanPeerLabel = "LAN peer";

// A transfer that delivered the file, with the SHA-256 computed as the bytes
// arrived when there is one.
using TransferResult = std::expected<std::optional<std::string>, FetchError>;

// Every byte of each "/"-separated segment other than an ASCII letter or
// digit as "%XX" (upper-case hex); the "/" between segments kept.
[[nodiscard]] std::string percent_encode_path(std::string_view rel_path);

// The base URL without its trailing "/", one "/", the encoded path.
[[nodiscard]] std::string peer_file_url(std::string_view base_url, std::string_view rel_path);

// The text a download failure shows in a fetch attempt.
[[nodiscard]] std::string download_error_text(const DownloadError& error);

// One ranged download of `file` into `destination`, its failure mapped to
// `Cancelled` (the operation was cancelled) or `Transfer`.
[[nodiscard]] boost::asio::awaitable<TransferResult> fetch_by_download(DownloadSource source,
                                                                       const FetchContext& context,
                                                                       util::FileAt destination,
                                                                       const protocol::ModelSourcePlanFile& file,
                                                                       DownloadProgress progress);

// The peer attempt of the per-file fetch.
[[nodiscard]] boost::asio::awaitable<TransferResult> fetch_from_peer(const protocol::ModelSourceRef::Peer& peer,
                                                                     const FetchContext& context,
                                                                     const protocol::ModelSourcePlanFile& file,
                                                                     util::FileAt destination);

}  // namespace tamber_worker::transfer
