/*
 * Works out where releases are served, fetches a body over HTTP under a byte cap, and checks a
 * minisign signature against a given public key. The three steps share no state; the caller passes
 * the result of one to the next, and a download is not verified here until the caller asks for it.
 * Download and verification failures come back as text, while a missing key or endpoint is an
 * empty optional.
 */
#include "selfupdate/release.hpp"

#include <curl/curl.h>
#include <sodium.h>

#include <array>
#include <cctype>
#include <memory>
#include <sstream>

#include <fmt/format.h>

#include "core/process_state.hpp"
#include "core/config.hpp"
#include "util/white_space.hpp"

namespace tamber_worker::selfupdate {

namespace {

constexpr std::size_t kKeyIdBytes = 8;
// Two algorithm bytes, the key id, then the Ed25519 key: 2 + 8 + 32 = 42 bytes. The signature
// record below has the same head and a 64-byte signature, 74 bytes in all.
constexpr std::size_t kPublicKeyRecordBytes = 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES;
constexpr std::size_t kSignatureRecordBytes = 2 + kKeyIdBytes + crypto_sign_BYTES;
constexpr std::string_view kTrustedCommentPrefix = "trusted comment: ";
// Limits the whole transfer, redirects included, to ten minutes.
constexpr long kDownloadTimeoutMs = 600'000;

std::expected<std::string, std::string> base64_bytes(std::string_view text, std::size_t expected) {
    // The spare byte lets a result that is one byte too long be reported with its length: 43
    // decoded bytes where 42 were expected. Anything longer does not fit, and libsodium reports it
    // as a failure.
    std::string bytes(expected + 1, '\0');
    std::size_t length = 0;
    // With no end pointer given, libsodium also refuses characters left over after the base64
    // text.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(), nullptr,
                          &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
        return std::unexpected(std::string("invalid base64"));
    }
    if (length != expected) return std::unexpected(fmt::format("{} bytes where {} were expected", length, expected));
    bytes.resize(length);
    return bytes;
}

std::string_view without_line_end(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    return line;
}

// Shared by both curl callbacks through their user pointer during one transfer.
struct Download {
    std::string body;
    std::uint64_t cap = 0;
    bool over_cap = false;
    std::optional<std::uint64_t> announced;
};

// curl calls this for each header line, including those of redirect responses, so a later length
// replaces an earlier one. Returning less than the full size would abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* download = static_cast<Download*>(user);
    const std::string_view line(data, size * count);
    constexpr std::string_view kLength = "content-length:";
    if (line.size() > kLength.size()) {
        std::string name(line.substr(0, kLength.size()));
        // Header names are case-insensitive, so the name is lowered before it is compared.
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
    // Checked before appending, so the body stays within the cap. With a cap of 100 and 90 bytes
    // held, a chunk of 10 is accepted and one of 16 is refused.
    if (download->body.size() + bytes > download->cap) {
        download->over_cap = true;
        // A short count makes curl stop with a write error; over_cap records the real cause for
        // the caller.
        return 0;
    }
    download->body.append(data, bytes);
    return bytes;
}

}  // namespace

std::optional<std::string> embedded_update_public_key() {
#ifdef TMBR_UPDATE_PUBKEY
    const auto key = util::trim_white_space(TMBR_UPDATE_PUBKEY);
    // A key that is empty after trimming counts as no key at all.
    if (!key.empty()) return std::string(key);
#endif
    return std::nullopt;
}

// The environment setting wins, then the base held by core::release_base(), then an address
// derived from the first controller URL. Only the derived one gets "/api/releases" appended; the
// other two must already be complete.
std::optional<std::string> release_endpoint(const router::ModuleContext& context) {
    if (auto configured = core::env_var_nonempty("TMBR_CONTROLLER_RELEASE_URL")) {
        while (configured->ends_with('/')) configured->pop_back();
        return configured;
    }
    if (auto announced = core::release_base().get()) return announced;
    if (context.config.controller_urls.empty() || context.config.controller_urls.front().empty()) return std::nullopt;
    std::string url = context.config.controller_urls.front();
    for (auto at = url.find("wss://"); at != std::string::npos; at = url.find("wss://")) url.replace(at, 6, "https://");
    for (auto at = url.find("ws://"); at != std::string::npos; at = url.find("ws://")) url.replace(at, 5, "http://");
    // Drops the socket path: a URL ending in /ws/worker keeps only what stands before /ws/.
    if (const auto path = url.find("/ws/"); path != std::string::npos) url.resize(path);
    while (url.ends_with('/')) url.pop_back();
    return url + "/api/releases";
}

// Returns the body in memory; despite the name, no file is written. The call blocks until the
// transfer ends.
std::expected<std::string, std::string> download_to_file(const std::string& url, std::uint64_t cap) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return std::unexpected(std::string("cannot build http client: curl_easy_init failed"));
    Download download{.cap = cap};
    CURL* handle = curl.get();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed, so the limit has to hold for their targets too; otherwise a redirect
    // could switch to another protocol.
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, kDownloadTimeoutMs);
    // Keeps curl from using signals for its timeouts, which does not suit a process with several
    // threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // Stops early when the server announces too large a length. A body without an announced length
    // is caught by on_body.
    curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(cap));
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &download);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &download);
    const CURLcode code = curl_easy_perform(handle);
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (code == CURLE_FILESIZE_EXCEEDED && download.announced) {
        return std::unexpected(fmt::format("download {}: body announces {} bytes, cap is {}", url, *download.announced, cap));
    }
    if (code == CURLE_FILESIZE_EXCEEDED) return std::unexpected(fmt::format("download {}: body exceeds the {}-byte cap", url, cap));
    // Must come before the general code check, which would show only curl's write error.
    if (download.over_cap) return std::unexpected(fmt::format("download {}: body exceeds the {}-byte cap", url, cap));
    if (code != CURLE_OK) return std::unexpected(fmt::format("download {}: {}", url, curl_easy_strerror(code)));
    // curl reports success for an error page as well, so the status of the last response decides.
    if (status < 200 || status > 299) return std::unexpected(fmt::format("download {}: HTTP {}", url, status));
    return std::move(download.body);
}

// Passes only if two signatures hold: one over the file and one over the trusted comment.
std::expected<void, std::string> verify_minisign_file(std::string_view public_key, std::string_view bytes,
                                                      std::string_view signature) {
    // Returns 1 if the library is already initialised, so only a negative value is a failure.
    if (sodium_init() < 0) return std::unexpected(std::string("signature verification failed"));
    const auto key = base64_bytes(util::trim_white_space(public_key), kPublicKeyRecordBytes);
    if (!key) return std::unexpected(fmt::format("embedded public key invalid: {}", key.error()));
    if (key->compare(0, 2, "Ed") != 0) return std::unexpected(std::string("embedded public key invalid: unknown algorithm"));

    std::vector<std::string_view> lines;
    // Splits without copying and accepts both line endings. Lines after the fourth are ignored.
    for (std::size_t start = 0; start < signature.size();) {
        const auto end = signature.find('\n', start);
        lines.push_back(without_line_end(signature.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start)));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (lines.size() < 4 || !lines[0].starts_with("untrusted comment: ") || !lines[2].starts_with(kTrustedCommentPrefix)) {
        return std::unexpected(std::string("invalid signature format: expected four lines of a minisign signature"));
    }
    const auto record = base64_bytes(lines[1], kSignatureRecordBytes);
    if (!record) return std::unexpected(fmt::format("invalid signature format: {}", record.error()));
    const auto global = base64_bytes(lines[3], crypto_sign_BYTES);
    if (!global) return std::unexpected(fmt::format("invalid signature format: {}", global.error()));
    const std::string_view algorithm = std::string_view(*record).substr(0, 2);
    if (algorithm != "Ed" && algorithm != "ED") return std::unexpected(std::string("invalid signature format: unknown algorithm"));

    const auto* public_bytes = reinterpret_cast<const unsigned char*>(key->data()) + 2 + kKeyIdBytes;
    const auto* signature_bytes = reinterpret_cast<const unsigned char*>(record->data()) + 2 + kKeyIdBytes;
    const std::string failed = "signature verification failed";
    // The key ids must agree before any cryptography runs; a signature by another key gives the
    // same message as a bad one.
    if (record->compare(2, kKeyIdBytes, *key, 2, kKeyIdBytes) != 0) return std::unexpected(failed);

    std::string message(bytes);
    // "Ed" signs the file's bytes directly, while "ED" signs their 64-byte BLAKE2b digest, so the
    // message is swapped for the digest.
    if (algorithm == "ED") {
        std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
        crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                           nullptr, 0);
        message.assign(reinterpret_cast<const char*>(digest.data()), digest.size());
    }
    if (crypto_sign_verify_detached(signature_bytes, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                    public_bytes) != 0) {
        return std::unexpected(failed);
    }
    // The global signature covers the signature and the trusted comment.
    std::string signed_comment(reinterpret_cast<const char*>(signature_bytes), crypto_sign_BYTES);
    // The order is fixed: 64 signature bytes, then the comment without its prefix and line end. An
    // edited comment therefore fails even if the file is intact.
    signed_comment += lines[2].substr(kTrustedCommentPrefix.size());
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                    reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                    public_bytes) != 0) {
        return std::unexpected(failed);
    }
    return {};
}

}  // namespace tamber_worker::selfupdate
