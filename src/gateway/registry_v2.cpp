/*
 * Answers registry pulls from containerd. A request passes the on/off switch, the method check,
 * the credential check and the admission callback, in that order, before its path is split into a
 * repository and a reference and handed to the manifest or the blob branch. Manifests are read
 * whole into memory; a blob becomes a RegistryBlobBody that owns its containerd connection, paces
 * its chunks and holds the byte count to the announced length. Failures before the response head
 * is built become a RegistryRefusal, later ones an error text from the body.
 */
#include "gateway/registry_v2.hpp"

#include <atomic>
#include <charconv>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/url/parse.hpp>

#include "gateway/gateway_error.hpp"
#include "gateway/transfer_grant.hpp"
#include "node/manifest.hpp"
#include "protocol/envelope.hpp"
#include "tls/openssl.hpp"
#include "util/blocking.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace tamber_worker::gateway {

namespace {

// Process-wide and off at start; the registry answers nothing but 404 until
// set_lan_registry_enabled turns it on.
std::atomic<bool> registry_enabled{false};

constexpr std::string_view kLanRepositoryPrefix = "tmbr/";
// Two digits make one byte, so 510 digits allow a repository name of up to 255 bytes.
constexpr std::size_t kMaxLanRepositoryDigits = 510;
constexpr std::string_view kBasicPrefix = "Basic ";
constexpr std::string_view kRegistryUser = "registry";
constexpr std::string_view kDigestPrefix = "sha256:";
constexpr std::size_t kDigestHexDigits = 64;
constexpr std::string_view kBlobContentType = "application/octet-stream";
constexpr std::string_view kDigestHeader = "docker-content-digest";
constexpr std::string_view kApiVersionHeader = "docker-distribution-api-version";
constexpr std::string_view kApiVersion = "registry/2.0";
constexpr std::string_view kBasicChallenge = "Basic realm=\"tmbr\"";

using Refused = std::unexpected<RegistryRefusal>;

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Visible ASCII and tabs: what a header value may hold.
bool is_header_text(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

bool is_sha256_digest(std::string_view text) {
    // The length must be exactly 71: seven characters of prefix and 64 digits. Digits of either
    // case pass, and the text is used later as it was given, without folding the case.
    return text.size() == kDigestPrefix.size() + kDigestHexDigits && text.starts_with(kDigestPrefix) &&
           std::ranges::all_of(text.substr(kDigestPrefix.size()), is_hex_digit);
}

// One byte from a pair of hex digits; like the usual integer reading, a "+"
// sign before a single digit is taken too.
std::optional<unsigned char> hex_pair(char first, char second) {
    std::string_view digits;
    const char pair[2] = {first, second};
    // std::from_chars takes no plus sign itself, so a leading one is cut off here. "4f" gives 79
    // and "+5" gives 5, while "5+" fails because parsing stops before the end.
    digits = first == '+' ? std::string_view(pair + 1, 1) : std::string_view(pair, 2);
    unsigned value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    if (error != std::errc() || end != digits.data() + digits.size() || value > 0xff) return std::nullopt;
    return static_cast<unsigned char>(value);
}

std::uint64_t now_ms(const RegistryContext& context) {
    // A clock supplied by the context takes precedence over the system time, and grants are judged
    // against it.
    if (context.now_ms) return context.now_ms();
    return static_cast<std::uint64_t>(protocol::unix_now_ms());
}

// The Basic credentials of the request, checked as a registry grant issued
// to the connection's peer. Every defect is the same refusal.
bool registry_credentials_accepted(const http::request_header<>& request, const RegistryContext& context,
                                   std::optional<std::string_view> peer_node_id) {
    const auto header = request.find(http::field::authorization);
    if (header == request.end()) return false;
    const std::string_view value(header->value().data(), header->value().size());
    // The prefix comparison is case-sensitive, so "basic " in lower case is refused like any other
    // defect.
    if (!is_header_text(value) || !value.starts_with(kBasicPrefix)) return false;
    const auto decoded = tls::base64_decode_canonical(value.substr(kBasicPrefix.size()));
    if (!decoded) return false;
    const std::string credentials(decoded->begin(), decoded->end());
    if (!util::is_valid_utf8(credentials)) return false;
    // The split is at the first colon, so a token may itself contain colons: "registry:a:b" gives
    // the user "registry" and the token "a:b".
    const auto colon = credentials.find(':');
    if (colon == std::string::npos) return false;
    const std::string_view user = std::string_view(credentials).substr(0, colon);
    const std::string_view token = std::string_view(credentials).substr(colon + 1);
    if (user != kRegistryUser || token.empty()) return false;

    const auto key = context.data_token ? context.data_token() : std::nullopt;
    const auto own_node_id = context.own_node_id ? context.own_node_id() : std::nullopt;
    // Without a data token or a node id of its own, the node has nothing to verify a grant
    // against, so the request is refused.
    if (!key || !own_node_id) return false;
    const auto grant = verify_transfer_grant(token, *key, *own_node_id, now_ms(context));
    if (!grant || grant->kind != kGrantKindRegistry) return false;
    // A valid grant is not enough: it must name the peer of this connection. A connection without
    // a peer id is refused even with a valid grant.
    return peer_node_id && *peer_node_id == grant->dest_node_id;
}

http::response<http::string_body> ok_response(const http::request_header<>& request) {
    return http::response<http::string_body>(http::status::ok, request.version());
}

// Reads a whole content of at most `limit` bytes over a connection of its own.
asio::awaitable<std::optional<std::string>> read_bounded_content(std::string_view digest, std::size_t limit) {
    // The channel stays in this coroutine's frame until the last chunk has been read, and it is
    // dropped on each way out.
    auto channel = co_await connect_containerd();
    if (!channel) co_return std::nullopt;
    auto content = co_await containerd_read_content(*channel, digest);
    if (!content) co_return std::nullopt;
    std::string bytes;
    for (;;) {
        auto chunk = co_await content->next_pieces();
        if (!chunk) co_return std::nullopt;
        if (!chunk->has_value()) co_return bytes;
        // The check runs before appending, so bytes.size() never exceeds the limit and the
        // subtraction cannot wrap. With a limit of 100 and 90 bytes held, a chunk of 10 is taken
        // and one of 11 ends the read with nothing.
        if ((*chunk)->size() > limit - bytes.size()) co_return std::nullopt;
        for (const std::string_view piece : (*chunk)->pieces) bytes += piece;
    }
}

// The manifest's own "mediaType" when it names one as a string.
std::string manifest_media_type(std::string_view manifest) {
    // Text that does not parse, a document that is no object and a "mediaType" that is no string
    // all fall through to the default type.
    auto parsed = json::parse(manifest);
    if (parsed && parsed->is_object()) {
        const auto member = parsed->find("mediaType");
        if (member != parsed->end() && member->is_string()) return member->get<std::string>();
    }
    return std::string(kDefaultManifestMediaType);
}

asio::awaitable<std::expected<RegistryResponse, RegistryRefusal>> serve_manifest(
    const http::request_header<>& request, const std::string& repository, std::string_view reference) {
    std::string digest;
    // A digest reference is read directly, whereas a tag must first be resolved to a digest
    // through the containerd image named "repository:tag". Failures on either way give the same
    // NotFound.
    if (reference.starts_with(kDigestPrefix)) {
        if (!is_sha256_digest(reference)) co_return Refused(RegistryRefusal::NotFound);
        digest = std::string(reference);
    } else {
        auto channel = co_await connect_containerd();
        if (!channel) co_return Refused(RegistryRefusal::NotFound);
        // Built apart: a temporary inside a co_await expression is destroyed twice by GCC 12.
        const std::string image_name = fmt::format("{}:{}", repository, reference);
        auto target = co_await containerd_image_target(*channel, image_name);
        if (!target || !target->has_value()) co_return Refused(RegistryRefusal::NotFound);
        digest = std::move(**target);
    }
    auto manifest = co_await read_bounded_content(digest, kMaxManifestBytes);
    if (!manifest) co_return Refused(RegistryRefusal::NotFound);
    const std::string media_type = manifest_media_type(*manifest);
    // The media type is taken from the stored document, so it could hold line breaks or other
    // control characters that must not enter a header.
    if (!is_header_text(media_type) || !is_header_text(digest)) co_return Refused(RegistryRefusal::NotFound);

    RegistryResponse response{ok_response(request), nullptr};
    response.head.set(http::field::content_type, media_type);
    // The length is set by hand from the manifest itself, because a HEAD answer must announce it
    // while its body stays empty.
    response.head.set(http::field::content_length, std::to_string(manifest->size()));
    response.head.set(kDigestHeader, digest);
    if (request.method() == http::verb::get) response.head.body() = std::move(*manifest);
    co_return response;
}

// The aggregate cap of peer serving; 0 (none) when the manifest cannot be read.
asio::awaitable<std::uint32_t> aggregate_cap(const RegistryContext& context) {
    if (context.manifest_path.empty() || context.blocking == nullptr) co_return 0;
    // The manifest is read from disk, so this runs on the blocking pool to keep the coroutine's
    // own thread free. The job carries its own copy of the path.
    auto job = [path = context.manifest_path]() -> std::uint32_t {
        auto manifest = node::Manifest::from_json(path);
        return manifest ? manifest->peer_serve.aggregate_mib_per_s : 0;
    };
    co_return co_await util::run_blocking(*context.blocking, std::move(job));
}

asio::awaitable<std::expected<RegistryResponse, RegistryRefusal>> serve_blob(const http::request_header<>& request,
                                                                            const RegistryContext& context,
                                                                            std::string_view digest) {
    if (!is_sha256_digest(digest)) co_return Refused(RegistryRefusal::NotFound);
    auto channel = co_await connect_containerd();
    if (!channel) co_return Refused(RegistryRefusal::NotFound);
    // The size comes from a query of its own and is announced before a single byte is read;
    // RegistryBlobBody later holds the content to it.
    auto size = co_await containerd_content_size(*channel, digest);
    // A negative size cannot be announced: a zero length in front of a
    // streamed blob would make its bytes the start of a next response.
    if (!size || !size->has_value() || **size < 0) co_return Refused(RegistryRefusal::NotFound);
    auto content = co_await containerd_read_content(*channel, digest);
    if (!content) co_return Refused(RegistryRefusal::NotFound);

    RegistryResponse response{ok_response(request), nullptr};
    response.head.set(http::field::content_length, std::to_string(**size));
    response.head.set(http::field::content_type, kBlobContentType);
    response.head.set(kDigestHeader, digest);
    if (request.method() == http::verb::get) {
        // The cap is read once per blob, so a changed manifest affects the next blob and not one
        // already being sent.
        const std::uint32_t cap = co_await aggregate_cap(context);
        // The body takes over the channel together with the content stream, since reading goes on
        // after this function has returned. For HEAD both are dropped here and just the headers go
        // out.
        response.blob = std::make_unique<RegistryBlobBody>(std::move(*channel), std::move(*content),
                                                           static_cast<std::uint64_t>(**size), cap,
                                                           context.pace_chunk);
    }
    co_return response;
}

}  // namespace

bool lan_registry_enabled() { return registry_enabled.load(); }

void set_lan_registry_enabled(bool enabled) { registry_enabled.store(enabled); }

// The name after the prefix is the repository in hex: "tmbr/6162" gives "ab". An empty, odd-length
// or overlong digit string gives nothing, and so do bytes that are not valid UTF-8.
std::optional<std::string> decode_lan_repository_name(std::string_view name) {
    if (!name.starts_with(kLanRepositoryPrefix)) return std::nullopt;
    const std::string_view digits = name.substr(kLanRepositoryPrefix.size());
    if (digits.empty() || digits.size() % 2 != 0 || digits.size() > kMaxLanRepositoryDigits) return std::nullopt;
    std::string repository;
    repository.reserve(digits.size() / 2);
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        const auto byte = hex_pair(digits[i], digits[i + 1]);
        if (!byte) return std::nullopt;
        repository.push_back(static_cast<char>(*byte));
    }
    if (!util::is_valid_utf8(repository)) return std::nullopt;
    return repository;
}

http::response<http::string_body> registry_refusal_response(RegistryRefusal refusal,
                                                            const http::request_header<>& request) {
    struct Shape {
        http::status status;
        std::string message;
        std::string_view code;
    };
    const Shape shape = [&] {
        switch (refusal) {
            case RegistryRefusal::MethodNotAllowed:
                return Shape{http::status::method_not_allowed, "method not allowed", "method_not_allowed"};
            case RegistryRefusal::AuthRequired:
                return Shape{http::status::unauthorized, "registry authentication required", "unauthorized"};
            case RegistryRefusal::ListenerFull: {
                const GatewayError full = GatewayError::listener_full();
                return Shape{http::status::service_unavailable, full.message(), full.code()};
            }
            // NotFound leaves the switch for the return below it, which also gives the lambda a
            // result on each path.
            case RegistryRefusal::NotFound: break;
        }
        return Shape{http::status::not_found, "no such engine route", "not_found"};
    }();
    json::Value error = json::Value::object();
    error["message"] = shape.message;
    error["type"] = "gateway_error";
    error["code"] = shape.code;
    json::Value body = json::Value::object();
    body["error"] = std::move(error);

    http::response<http::string_body> response(shape.status, request.version());
    response.set(http::field::content_type, "application/json");
    // A client learns from the challenge to repeat the request with Basic credentials, so it goes
    // with the 401 alone.
    if (refusal == RegistryRefusal::AuthRequired) response.set(http::field::www_authenticate, kBasicChallenge);
    if (refusal == RegistryRefusal::ListenerFull) {
        response.set(http::field::retry_after, kListenerFullRetryAfter);
        response.set(http::field::connection, "close");
    }
    response.body() = json::dump(body);
    // This derives Content-Length from the body, so it has to come after the body is set.
    response.prepare_payload();
    return response;
}

RegistryBlobBody::RegistryBlobBody(ContainerdChannelPtr channel, ContainerdContentStream content, std::uint64_t size,
                                   std::uint32_t aggregate_mib_per_s,
                                   std::function<asio::awaitable<void>(std::size_t, std::uint32_t)> pace_chunk)
    : channel_(std::move(channel)),
      content_(std::move(content)),
      size_(size),
      aggregate_mib_per_s_(aggregate_mib_per_s),
      pace_chunk_(std::move(pace_chunk)) {}

// Returns the next non-empty chunk, or an empty optional at a proper end. Throughout, sent_ stays
// at or below size_, which keeps the subtraction below from wrapping.
asio::awaitable<std::expected<std::optional<BytePieces>, std::string>> RegistryBlobBody::next_pieces() {
    for (;;) {
        auto reading = content_.next_pieces();
        auto chunk = co_await std::move(reading);
        if (!chunk) co_return std::unexpected(fmt::format("containerd read failed: {}", chunk.error()));
        if (!chunk->has_value()) {
            // An early end must be an error and not a normal finish: the client has been promised
            // size_ bytes and would otherwise wait for the rest.
            if (sent_ != size_) {
                co_return std::unexpected(fmt::format("blob ended after {} of its announced {} bytes", sent_, size_));
            }
            co_return std::optional<BytePieces>();
        }
        const std::size_t size = (*chunk)->size();
        // Bytes beyond the announced length would be read by the client as
        // the start of its next response.
        if (size > size_ - sent_) {
            // With 10 bytes announced and 8 sent, a chunk of 3 is more than the 2 left, so it is
            // rejected whole and none of it goes out.
            co_return std::unexpected(fmt::format("blob runs past its announced {} bytes", size_));
        }
        // An empty chunk is skipped so that it neither books a pacing slot nor reaches the caller
        // as data.
        if (size == 0) continue;
        // The wait comes before the chunk is handed over, so the rate is kept by delaying the
        // bytes, and the next read from containerd starts no earlier than the next call.
        if (pace_chunk_) co_await pace_chunk_(size, aggregate_mib_per_s_);
        sent_ += size;
        co_return std::move(*chunk);
    }
}

asio::awaitable<std::expected<std::optional<std::string>, std::string>> RegistryBlobBody::next_chunk() {
    // Built on next_pieces, so pacing and the length checks apply here too and both methods
    // advance the same sent_ count. The price is one copy that joins the pieces into a single
    // string.
    auto reading = next_pieces();
    auto chunk = co_await std::move(reading);
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    if (!chunk->has_value()) co_return std::optional<std::string>();
    co_return std::optional<std::string>((*chunk)->joined());
}

asio::awaitable<std::expected<void, std::string>> RegistryBlobBody::write_to(BodyWriter& writer) {
    for (;;) {
        auto chunk = co_await next_chunk();
        if (!chunk) co_return std::unexpected(std::move(chunk.error()));
        if (!chunk->has_value()) co_return std::expected<void, std::string>();
        // The next chunk is not read until the writer has taken this one, so at most one chunk is
        // held here however slow the client is.
        auto written = co_await writer.write(**chunk);
        if (!written) co_return std::unexpected(std::move(written.error()));
    }
}

asio::awaitable<std::expected<RegistryResponse, RegistryRefusal>> serve_registry_v2(
    const http::request_header<>& request, const RegistryContext& context,
    std::optional<std::string_view> peer_node_id) {
    // While switched off, the registry answers like an unknown route, before the method or the
    // credentials are looked at.
    if (!lan_registry_enabled()) co_return Refused(RegistryRefusal::NotFound);
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
        co_return Refused(RegistryRefusal::MethodNotAllowed);
    }
    if (!registry_credentials_accepted(request, context, peer_node_id)) {
        co_return Refused(RegistryRefusal::AuthRequired);
    }
    // Admission is asked for after the grant has been accepted, so a request without valid
    // credentials never waits for a place or takes one. Without a callback there is no limit.
    if (context.let_in) {
        auto letting_in = context.let_in();
        if (!co_await std::move(letting_in)) co_return Refused(RegistryRefusal::ListenerFull);
    }

    const std::string_view target(request.target().data(), request.target().size());
    const auto uri = boost::urls::parse_origin_form(target);
    if (!uri) co_return Refused(RegistryRefusal::NotFound);
    // The path excludes the query and is still percent-encoded, so an escaped slash does not count
    // as a separator below.
    const std::string_view path = uri->encoded_path();
    if (path == "/v2/") {
        RegistryResponse response{ok_response(request), nullptr};
        response.head.set(kApiVersionHeader, kApiVersion);
        response.head.content_length(0);
        co_return response;
    }
    if (!path.starts_with("/v2/")) co_return Refused(RegistryRefusal::NotFound);
    // Drops the four characters of "/v2/". For "/v2/tmbr/6162/manifests/latest" the rest is
    // "tmbr/6162/manifests/latest", which splits into the name "tmbr/6162" and the reference
    // "latest".
    const std::string_view rest = path.substr(4);

    bool manifest = true;
    auto separator = rest.find("/manifests/");
    std::size_t separator_size = std::string_view("/manifests/").size();
    // "/blobs/" is searched for just when "/manifests/" does not occur, and the first occurrence
    // is where the path is split.
    if (separator == std::string_view::npos) {
        manifest = false;
        separator = rest.find("/blobs/");
        separator_size = std::string_view("/blobs/").size();
    }
    if (separator == std::string_view::npos) co_return Refused(RegistryRefusal::NotFound);
    const std::string_view name = rest.substr(0, separator);
    const std::string_view reference = rest.substr(separator + separator_size);
    if (name.empty() || reference.empty()) co_return Refused(RegistryRefusal::NotFound);
    const auto repository = decode_lan_repository_name(name);
    if (!repository) co_return Refused(RegistryRefusal::NotFound);

    if (manifest) co_return co_await serve_manifest(request, *repository, reference);
    co_return co_await serve_blob(request, context, reference);
}

}  // namespace tamber_worker::gateway
