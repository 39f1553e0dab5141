/*
 * Works out where releases are published and downloads from there into memory through a curl
 * library reached at run time. release_endpoint tries the configured URL, then the announced base,
 * then an address derived from the first controller URL, and gives nothing when all are absent.
 * download_to_file runs one blocking request, during which on_header and on_body share a Download
 * record that it reads afterwards to choose the error text.
 */
#include "transfer/release_service.hpp"

#include <cctype>
#include <memory>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "core/config.hpp"
#include "core/process_state.hpp"
#include "transfer/curl_library.hpp"
#include "util/white_space.hpp"

namespace tamber_worker::transfer {

namespace {

// Ten minutes for the whole request, connecting and redirects included, not for each read.
constexpr long kDownloadTimeoutMs = 600'000;

// Lives on the stack of download_to_file and is reached by both callbacks through their user
// pointer, so it must outlive easy_perform.
struct Download {
    std::string body;
    std::uint64_t cap = 0;
    // Lets download_to_file tell a stop at the cap from other write errors, which curl reports
    // with the same code.
    bool over_cap = false;
    std::optional<std::uint64_t> announced;
};

// curl calls this for each header line, redirects' responses included, so a later length replaces
// an earlier one. Returning anything but the full size would abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* download = static_cast<Download*>(user);
    const std::string_view line(data, size * count);
    constexpr std::string_view kLength = "content-length:";
    if (line.size() > kLength.size()) {
        std::string name(line.substr(0, kLength.size()));
        // Header names are case-insensitive, so "Content-Length:" has to match as well.
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name == kLength) {
            const auto value = util::trim_white_space(line.substr(kLength.size()));
            download->announced = core::parse_decimal(value, UINT64_MAX);
        }
    }
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* download = static_cast<Download*>(user);
    const std::size_t bytes = size * count;
    // Checked before appending, so the body never grows past the cap. With a cap of 8192 and 8000
    // bytes held, a chunk of 192 is taken and one of 193 stops the transfer, as returning 0 makes
    // curl abort.
    if (download->body.size() + bytes > download->cap) {
        download->over_cap = true;
        return 0;
    }
    download->body.append(data, bytes);
    return bytes;
}

}  // namespace

std::optional<std::string> embedded_update_public_key() {
#ifdef TMBR_UPDATE_PUBKEY
    const auto key = util::trim_white_space(TMBR_UPDATE_PUBKEY);
    // A key of white space alone counts as none, so callers never get an empty string.
    if (!key.empty()) return std::string(key);
#endif
    return std::nullopt;
}

std::optional<std::string> configured_release_endpoint() {
    std::optional<std::string> configured = core::env_var_nonempty("TMBR_CONTROLLER_RELEASE_URL");
    if (!configured) return std::nullopt;
    // Downloads go over HTTP(S) to a host: anything else would only fail at
    // the first self-update or benchmark.
    const auto parsed = boost::urls::parse_absolute_uri(*configured);
    const bool usable = parsed && (parsed->scheme_id() == boost::urls::scheme::http ||
                                   parsed->scheme_id() == boost::urls::scheme::https) &&
                        parsed->has_authority() && !parsed->encoded_host().empty();
    constexpr std::string_view kUsed = "the release base the controller names, else one made from the controller address";
    if (!usable) {
        core::warn_ignored_setting("TMBR_CONTROLLER_RELEASE_URL", *configured, kUsed);
        return std::nullopt;
    }
    // No DNS name is longer than 253 bytes: a longer host names none, and
    // would only fail at the first download.
    if (const std::string host = parsed->host(); host.size() > core::kHostNameLimit) {
        core::warn_bad_setting("TMBR_CONTROLLER_RELEASE_URL", *configured,
                               fmt::format("its host is {} bytes long (a host name is at most {})", host.size(),
                                           core::kHostNameLimit),
                               kUsed);
        return std::nullopt;
    }
    while (configured->ends_with('/')) configured->pop_back();
    return configured;
}

std::optional<std::string> release_endpoint(const router::ModuleContext& context) {
    if (auto configured = configured_release_endpoint()) return configured;
    if (auto announced = core::release_base().get()) return announced;
    // Only the first controller address is considered; if it is empty, later ones are not tried.
    if (context.config.controller_urls.empty() || context.config.controller_urls.front().empty()) return std::nullopt;
    std::string url = context.config.controller_urls.front();
    for (auto at = url.find("wss://"); at != std::string::npos; at = url.find("wss://")) url.replace(at, 6, "https://");
    for (auto at = url.find("ws://"); at != std::string::npos; at = url.find("ws://")) url.replace(at, 5, "http://");
    if (const auto path = url.find("/ws/"); path != std::string::npos) url.resize(path);
    while (url.ends_with('/')) url.pop_back();
    return url + "/api/releases";
}

// The body is returned in memory, not written to disk, and the calling thread blocks until the
// transfer ends or times out.
std::expected<std::string, std::string> download_to_file(const std::string& url, std::uint64_t cap) {
    const auto& library = curl_library();
    if (!library) return std::unexpected(fmt::format("download {}: {}", url, library.error()));
    const CurlLibrary& api = **library;
    // Cleanup goes through the loaded library's own function and runs on every return below.
    std::unique_ptr<CURL, decltype(api.easy_cleanup)> curl(api.easy_init(), api.easy_cleanup);
    if (!curl) return std::unexpected(std::string("cannot build http client: curl_easy_init failed"));
    Download download{.cap = cap};
    CURL* handle = curl.get();
    api.easy_setopt(handle, CURLOPT_URL, url.c_str());
    api.easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    api.easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed, so their targets need the same limit to http and https.
    api.easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    api.easy_setopt(handle, CURLOPT_TIMEOUT_MS, kDownloadTimeoutMs);
    // Keeps curl from using signals for its timeouts, which is unsafe in a program with several
    // threads.
    api.easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    api.easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(cap));
    api.easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
    api.easy_setopt(handle, CURLOPT_WRITEDATA, &download);
    api.easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
    api.easy_setopt(handle, CURLOPT_HEADERDATA, &download);
    const CURLcode code = api.easy_perform(handle);
    long status = 0;
    api.easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    // The size errors come before the general one so that the message names the cap instead of
    // curl's generic text.
    if (code == CURLE_FILESIZE_EXCEEDED && download.announced) {
        return std::unexpected(fmt::format("download {}: body announces {} bytes, cap is {}", url, *download.announced, cap));
    }
    if (code == CURLE_FILESIZE_EXCEEDED) return std::unexpected(fmt::format("download {}: body exceeds the {}-byte cap", url, cap));
    if (download.over_cap) return std::unexpected(fmt::format("download {}: body exceeds the {}-byte cap", url, cap));
    if (code != CURLE_OK) return std::unexpected(fmt::format("download {}: {}", url, api.easy_strerror(code)));
    // curl reports success for a completed 404 or 500 response, so without this test an error page
    // would be returned as the download.
    if (status < 200 || status > 299) return std::unexpected(fmt::format("download {}: HTTP {}", url, status));
    return std::move(download.body);
}

}  // namespace tamber_worker::transfer
