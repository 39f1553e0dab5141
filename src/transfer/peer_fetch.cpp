/*
 * Downloads one planned file from a peer over HTTP, sending a transfer grant as a bearer token.
 * fetch_from_peer builds the URL and looks the grant up in the context's map. A tracked grant goes
 * through fetch_with_refresh, which can renew it and try again, and any other grant gets a single
 * try in fetch_by_download. Both paths end in download_ranged with the planned size and turn its
 * DownloadError into a FetchError, with cancellation taking precedence over the download's own
 * error.
 */
#include "transfer/peer_fetch.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "transfer/chunked_download.hpp"
#include "transfer/grant_refresh.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::transfer {

namespace asio = boost::asio;

namespace {

// Bytes of 0x80 and above fail every range whatever the locale, so UTF-8 names get
// percent-encoded.
bool is_ascii_alphanumeric(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

FetchError peer_fetch_error(FetchError::Kind kind, std::string text = {}) { return {kind, std::move(text), {}, {}}; }

// A failed download as the attempt reports it.
FetchError download_failure(const DownloadError& error, const DownloadProgress& progress) {
    // Cancellation is tested first because a cancelled download also ends in an error, which would
    // otherwise be reported as a failed transfer.
    if (progress.is_cancelled()) return peer_fetch_error(FetchError::Kind::Cancelled);
    return peer_fetch_error(FetchError::Kind::Transfer, download_error_text(error));
}

std::string bearer(std::string_view grant) { return fmt::format("Bearer {}", grant); }

// The path on which a grant the peer refuses is renewed through the controller.
asio::awaitable<TransferResult> fetch_with_refresh(PeerGrantState& state, std::string url, const FetchContext& context,
                                                   const protocol::ModelSourcePlanFile& file,
                                                   util::FileAt destination, DownloadProgress progress) {
    const auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed) co_return std::unexpected(peer_fetch_error(FetchError::Kind::Invalid, "peer model source URL is invalid"));
    std::string scheme(parsed->scheme());
    // URL schemes are case-insensitive, so "HTTP" has to pass the comparison below: 'H' - 'A' +
    // 'a' gives 'h'.
    for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (scheme != "http") {
        co_return std::unexpected(peer_fetch_error(FetchError::Kind::Invalid, "peer model source must use plain HTTP"));
    }

    // The tracked state supplies the grant here; the peer's own grant served only as the key to
    // find that state.
    std::string grant = state.current_grant();
    // At most two downloads run: one with the current grant and, if that is refused, one with the
    // renewed grant.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Arguments of a coroutine call are named first: GCC 12 may destroy a
        // temporary of the co_await expression twice.
        DownloadSource source{bearer(grant), url};
        // The source is moved away here, so each round builds a new one with its own grant and a
        // copy of the URL.
        DownloadResult result =
            co_await download_ranged(std::move(source), context, destination, file.size_bytes, progress);
        if (result) co_return std::move(*result);
        if (progress.is_cancelled()) co_return std::unexpected(peer_fetch_error(FetchError::Kind::Cancelled));
        // Only a refused grant is worth a renewal; any other failure ends the attempt at once.
        if (result.error().kind != DownloadError::Kind::GrantRejected) {
            co_return std::unexpected(peer_fetch_error(FetchError::Kind::Transfer, download_error_text(result.error())));
        }
        // A second refusal stops here, since no round is left to use another renewal.
        if (attempt == 1) break;
        // The module context may be dereferenced because fetch_from_peer takes this path only when
        // it is set. A failed renewal returns its own error unchanged.
        auto renewed = co_await request_grant_refresh(state, grant, *context.module_context);
        if (!renewed) co_return std::unexpected(std::move(renewed.error()));
        grant = std::move(*renewed);
    }
    co_return std::unexpected(peer_fetch_error(FetchError::Kind::Grant, "peer transfer grant rejected"));
}

}  // namespace

std::string percent_encode_path(std::string_view rel_path) {
    std::string encoded;
    // Three characters per byte is the worst case. "a b.bin" becomes "a%20b%2Ebin", because the
    // dot is encoded too.
    encoded.reserve(rel_path.size() * 3);
    for (const char c : rel_path) {
        // Where char is signed, a byte such as 0xC3 would be negative and would not format as
        // "C3".
        const auto byte = static_cast<unsigned char>(c);
        if (c == '/' || is_ascii_alphanumeric(byte)) {
            encoded.push_back(c);
        } else {
            encoded += fmt::format("%{:02X}", byte);
        }
    }
    return encoded;
}

std::string peer_file_url(std::string_view base_url, std::string_view rel_path) {
    while (base_url.ends_with('/')) base_url.remove_suffix(1);
    return fmt::format("{}/{}", base_url, percent_encode_path(rel_path));
}

std::string download_error_text(const DownloadError& error) { return error.display(); }

asio::awaitable<TransferResult> fetch_by_download(DownloadSource source, const FetchContext& context,
                                                  util::FileAt destination,
                                                  const protocol::ModelSourcePlanFile& file,
                                                  DownloadProgress progress) {
    DownloadResult result = co_await download_ranged(std::move(source), context, destination, file.size_bytes, progress);
    if (result) co_return std::move(*result);
    co_return std::unexpected(download_failure(result.error(), progress));
}

asio::awaitable<TransferResult> fetch_from_peer(const protocol::ModelSourceRef::Peer& peer,
                                                const FetchContext& context,
                                                const protocol::ModelSourcePlanFile& file,
                                                util::FileAt destination) {
    std::string url = peer_file_url(peer.base_url, file.rel_path);
    const std::string label = peer.source.value_or(std::string(kLanPeerLabel));
    if (context.activity) context.activity->source_switched(file.rel_path, label);
    DownloadProgress progress(context.activity, file.rel_path, label);

    const auto tracked = context.peer_grants.find(peer.grant);
    // Renewal needs a map entry, a non-null state and a module context. Without any one of them
    // the grant is used once as given, and a refusal is reported as Transfer, not Grant.
    if (tracked != context.peer_grants.end() && tracked->second && context.module_context) {
        co_return co_await fetch_with_refresh(*tracked->second, std::move(url), context, file, std::move(destination),
                                              std::move(progress));
    }
    DownloadSource source{bearer(peer.grant), std::move(url)};
    co_return co_await fetch_by_download(std::move(source), context, std::move(destination), file,
                                         std::move(progress));
}

}  // namespace tamber_worker::transfer
