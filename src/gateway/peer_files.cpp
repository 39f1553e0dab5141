/*
 * Decides whether a peer may read a cached model file and streams it at a limited rate.
 * `serve_peer_file` drives each request: it verifies the grant, has `resolve_peer_file` open the
 * file on the blocking pool, parses the range, asks the session registry for a place and gives
 * descriptor and place to a `PeerFileBody`. That body is pulled step by step, and each step waits
 * its turn in `stream_peer_file_body`. Requests with the same context share its pacing cell and
 * its registry. Dropping the body closes the file and gives the place back.
 */
#include "gateway/peer_files.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/decode_view.hpp>
#include <boost/url/pct_string_view.hpp>
#include <fmt/format.h>

#include "cache/hub_layout.hpp"
#include "cache/repository.hpp"
#include "engine/inference_pressure.hpp"
#include "gateway/transfer_grant.hpp"
#include "node/manifest.hpp"
#include "node/storage_roots.hpp"
#include "util/blocking.hpp"
#include "util/system_text.hpp"
#include "util/log.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"

namespace tamber_worker::gateway {

namespace asio = boost::asio;
using std::chrono::steady_clock;

namespace {

const log::Target peer_files_logger{"tamber_worker::gateway::peer_files"};

constexpr std::string_view kFilesPrefix = "/files/models/";
// How far behind the clock the pacing instant may lag and still be kept.
constexpr auto kPacingCatchUp = std::chrono::milliseconds(20);

// Takes one leading plus sign, then digits only: "+5" gives 5, while "++5", "-5" and a number past
// 64 bits give nothing. Empty text gives nothing too, so `parse_byte_range` tests for emptiness
// itself to tell an absent bound from a bad one.
std::optional<std::uint64_t> parse_range_number(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// One path segment percent-decoded; nothing when it may not name a file here.
std::optional<std::string> decode_segment(std::string_view segment) {
    auto encoded = boost::urls::make_pct_string_view(segment);
    if (!encoded) return std::nullopt;
    const auto decoded_view = **encoded;
    std::string decoded(decoded_view.begin(), decoded_view.end());
    // The checks run on the decoded text, so "%2e%2e" is refused like ".." and "%2F" cannot bring
    // in a separator. An empty segment, from a doubled or trailing slash, is refused too.
    if (decoded.empty() || decoded == "." || decoded == "..") return std::nullopt;
    if (decoded.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) return std::nullopt;
    if (!util::is_valid_utf8(decoded)) return std::nullopt;
    return decoded;
}

struct OpenedFile {
    util::UniqueFd fd;
    std::uint64_t size = 0;
    std::uint32_t aggregate_mib_per_s = 0;
    std::uint32_t max_sessions = 4;
};

// The file exists but renames elsewhere kept it from being opened: a passing
// state, so the peer is told to come back rather than that it is missing.
struct OpenRaced {};

using Resolution = std::variant<OpenedFile, GatewayError, OpenRaced>;

// Does blocking file work, so it must stay off the I/O threads. The path gives the repository
// folder and the file, but the revision comes from the grant: with revision "abc", a path ending
// in "config.json" right below the folder opens "snapshots/abc/config.json".
Resolution resolve_peer_file(const std::filesystem::path& manifest_path, const TransferGrant& grant,
                             std::string_view path) {
    auto manifest = node::Manifest::from_json(manifest_path);
    if (!manifest) return GatewayError::peer_serving_forbidden();
    if (!manifest->peer_serve.enabled || manifest->external_rental) return GatewayError::peer_serving_forbidden();

    const node::CacheRoots roots = node::CacheRoots::resolve(std::optional<node::Manifest>(*manifest));
    if (grant.kind != "models") return GatewayError::peer_serving_forbidden();
    // A primary that cannot serve is not read from for peers either.
    if (roots.primary_refusal) return GatewayError::peer_serving_forbidden();
    if (!path.starts_with(kFilesPrefix) || path.size() == kFilesPrefix.size()) {
        return GatewayError::no_such_engine_route();
    }
    std::vector<std::string> segments;
    std::string_view rest = path.substr(kFilesPrefix.size());
    for (;;) {
        const std::size_t slash = rest.find('/');
        auto segment = decode_segment(rest.substr(0, slash));
        if (!segment) return GatewayError::peer_serving_forbidden();
        segments.push_back(std::move(*segment));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    if (segments.size() < 2) return GatewayError::no_such_engine_route();
    if (!grant.hf_repo || !grant.revision) return GatewayError::peer_serving_forbidden();
    // Ties the path to the grant, so that a grant for one repository cannot fetch from another's
    // folder.
    if (segments.front() != cache::repo_dir_name(*grant.hf_repo)) return GatewayError::peer_serving_forbidden();

    // Served only from the worker's own repository: another user's folder or
    // a link at the name is never served to peers.
    auto repository = cache::Repository::open(cache::hub_dir(roots.primary.host_path), segments.front());
    if (!repository) {
        if (repository.error().kind != cache::RepositoryRefusal::Kind::Foreign) return GatewayError::no_such_engine_route();
        peer_files_logger.warn(fmt::format("not serving a file to a peer: {}", repository.error().text));
        return GatewayError::peer_serving_forbidden();
    }
    if (!*repository) return GatewayError::no_such_engine_route();

    std::string relative = "snapshots/" + *grant.revision;
    for (std::size_t i = 1; i < segments.size(); ++i) relative += "/" + segments[i];
    auto opened = (*repository)->open_beneath(relative, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!opened) {
        // EAGAIN alone is passed on as worth a retry; EXDEV is answered as forbidden, and other
        // errors look like a missing file.
        if (opened.error().value() == EAGAIN) return OpenRaced{};
        return opened.error().value() == EXDEV ? GatewayError::peer_serving_forbidden()
                                               : GatewayError::no_such_engine_route();
    }
    util::UniqueFd file = std::move(*opened);
    struct stat status {};
    // Asked of the open descriptor, not the path, so type and size belong to the very file that
    // will be sent, even if the name changes meanwhile.
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return GatewayError::peer_serving_forbidden();
    // Reads of a regular file do not block; the flag only kept a FIFO from holding the open.
    (void)::fcntl(file.get(), F_SETFL, O_RDONLY);
    return OpenedFile{.fd = std::move(file),
                      .size = static_cast<std::uint64_t>(status.st_size),
                      .aggregate_mib_per_s = manifest->peer_serve.aggregate_mib_per_s,
                      .max_sessions = manifest->peer_serve.max_sessions};
}

// Covers one byte range, pulled through `next` or `next_region`; both advance the same position,
// so calls must not overlap. The guard is never read here: it is held so that the session's place
// lasts as long as the body.
class PeerFileBody final : public ResponseBody {
public:
    PeerFileBody(util::UniqueFd file, std::uint64_t offset, std::uint64_t remaining,
                 std::unique_ptr<PeerSessionGuard> guard, std::uint32_t aggregate_mib_per_s,
                 std::shared_ptr<const ModelTransferContext> context)
        : file_(std::move(file)),
          offset_(offset),
          remaining_(remaining),
          guard_(std::move(guard)),
          aggregate_(aggregate_mib_per_s),
          context_(std::move(context)) {}

    asio::awaitable<std::expected<std::optional<std::string>, std::string>> next() override {
        if (remaining_ == 0) co_return std::nullopt;
        const std::size_t want = static_cast<std::size_t>(std::min(remaining_, kPeerChunkSize));
        std::string chunk(want, '\0');
        const int fd = file_.get();
        const std::uint64_t offset = offset_;
        // Runs on the blocking pool and writes into this frame's `chunk`, so the frame must
        // outlive the read. Short reads are continued and interrupted ones repeated; fewer bytes
        // than wanted come back only at the end of the file.
        auto read = [fd, offset, &chunk]() -> ssize_t {
            std::size_t done = 0;
            while (done < chunk.size()) {
                const ssize_t got = ::pread(fd, chunk.data() + done, chunk.size() - done,
                                            static_cast<off_t>(offset + done));
                if (got < 0 && errno == EINTR) continue;
                if (got < 0) return -1;
                if (got == 0) break;
                done += static_cast<std::size_t>(got);
            }
            return static_cast<ssize_t>(done);
        };
        const ssize_t got = co_await util::run_blocking(*context_->blocking, std::move(read));
        if (got < 0) co_return std::unexpected("read peer file failed");
        // A file that became shorter ends the body; the server closes the
        // connection since the announced length was not reached.
        if (got == 0) co_return std::nullopt;
        // With 1 MiB wanted but 300000 bytes left in a shortened file, those bytes are still sent;
        // the next call reads nothing and ends the body.
        chunk.resize(static_cast<std::size_t>(got));
        remaining_ -= static_cast<std::uint64_t>(got);
        offset_ += static_cast<std::uint64_t>(got);
        auto pacing = stream_peer_file_body(*context_->pacing, static_cast<std::uint64_t>(got), aggregate_);
        co_await std::move(pacing);
        co_return std::optional<std::string>(std::move(chunk));
    }

    bool has_file_regions() const override { return true; }

    // The same 1 MiB steps, paced the same way, sent from the file unread.
    asio::awaitable<std::expected<std::optional<FileRegion>, std::string>> next_region() override {
        if (remaining_ == 0) co_return std::nullopt;
        // The descriptor is only lent: the region may be used no longer than this body lives.
        const FileRegion region{.fd = file_.get(), .offset = offset_, .length = std::min(remaining_, kPeerChunkSize)};
        auto pacing = stream_peer_file_body(*context_->pacing, region.length, aggregate_);
        co_await std::move(pacing);
        remaining_ -= region.length;
        offset_ += region.length;
        co_return region;
    }

private:
    util::UniqueFd file_;
    std::uint64_t offset_;
    std::uint64_t remaining_;
    std::unique_ptr<PeerSessionGuard> guard_;
    std::uint32_t aggregate_;
    std::shared_ptr<const ModelTransferContext> context_;
};

}  // namespace

// Books time for `bytes` in the shared cell and waits until that slot ends. The lower of the given
// rate and the engine's cap applies; a given rate of 0 sets no limit, and with neither there is no
// wait. The cap is asked for on each call, so a change reaches a running transfer at its next
// step.
asio::awaitable<void> stream_peer_file_body(PacingCell& cell, std::uint64_t bytes, std::uint32_t aggregate_mib_per_s) {
    auto capping = engine::transfer_rate_cap();
    const std::optional<std::uint64_t> cap = co_await std::move(capping);
    double rate = 0;
    if (aggregate_mib_per_s > 0) {
        rate = static_cast<double>(aggregate_mib_per_s) * 1'048'576.0;
        if (cap && static_cast<double>(*cap) < rate) rate = static_cast<double>(*cap);
    } else if (cap) {
        rate = static_cast<double>(*cap);
    } else {
        co_return;
    }
    // Keeps a cap of 0 from dividing by zero; 1 MiB then waits about twelve days.
    rate = std::max(rate, 1.0);
    const auto duration = std::chrono::duration_cast<steady_clock::duration>(
        std::chrono::duration<double>(static_cast<double>(bytes) / rate));
    steady_clock::duration wait{};
    {
        // The lock covers only the booking, never the wait, so other transfers can book their
        // slots meanwhile. At 100 MiB/s, 1 MiB takes 10 ms. After an idle spell the first chunk's
        // slot ends 10 ms ago and a second one's, booked at the same instant, ends now, so neither
        // waits; a third waits 10 ms.
        const std::lock_guard lock(cell.mutex);
        const auto now = steady_clock::now();
        // A slot only just passed still counts: the time a chunk spends being
        // sent after its wait is not taken from the rate again, else every
        // chunk would lose it and the cap would never be reached.
        const auto start = std::max(cell.next, now - kPacingCatchUp);
        cell.next = start + duration;
        wait = cell.next - now;
    }
    if (wait <= steady_clock::duration::zero()) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    co_await timer.async_wait(asio::use_awaitable);
}

PeerSessionGuard::~PeerSessionGuard() { registry_->release(key_); }

// The limit counts distinct keys, not connections: with a limit of 4 and four keys present, a
// fifth key gets null, while another request for one of the four joins its entry. A limit of 0
// acts as 1. The registry must be owned by a shared_ptr, since each guard is given
// `shared_from_this()`.
std::unique_ptr<PeerSessionGuard> PeerSessionRegistry::admit(const PeerSessionKey& key, std::uint32_t max_sessions) {
    {
        const std::lock_guard lock(mutex_);
        auto found = std::find_if(entries_.begin(), entries_.end(), [&key](const Entry& e) { return e.key == key; });
        if (found != entries_.end()) {
            ++found->count;
        } else if (entries_.size() < std::max<std::uint32_t>(max_sessions, 1)) {
            entries_.push_back({key, 1});
        } else {
            return nullptr;
        }
    }
    return std::make_unique<PeerSessionGuard>(shared_from_this(), key);
}

// The entry goes with its last guard, which opens a place for another key. A key without an entry
// is ignored.
void PeerSessionRegistry::release(const PeerSessionKey& key) {
    const std::lock_guard lock(mutex_);
    auto found = std::find_if(entries_.begin(), entries_.end(), [&key](const Entry& e) { return e.key == key; });
    if (found == entries_.end()) return;
    if (found->count <= 1) {
        *found = std::move(entries_.back());
        entries_.pop_back();
    } else {
        --found->count;
    }
}

std::size_t PeerSessionRegistry::session_count() const {
    const std::lock_guard lock(mutex_);
    return entries_.size();
}

// Gives nothing both for text it cannot parse and for a range outside the file; the caller answers
// both with `invalid_range`. For a size of 1000, "bytes=200-" gives 200 to 999, "bytes=-100" gives
// 900 to 999, and "bytes=0-5000" is cut to 0 to 999.
std::optional<ByteRange> parse_byte_range(std::optional<std::string_view> value, std::uint64_t size) {
    if (!value) {
        // An empty file has no last byte and `size - 1` would wrap, so callers must check the size
        // before counting bytes.
        if (size == 0) return ByteRange{0, 0, false};
        return ByteRange{0, size - 1, false};
    }
    for (const char c : *value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return std::nullopt;
    }
    std::string_view text = *value;
    if (!text.starts_with("bytes=")) return std::nullopt;
    text.remove_prefix(6);
    if (text.find(',') != std::string_view::npos) return std::nullopt;
    const std::size_t dash = text.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view start_text = text.substr(0, dash);
    const std::string_view end_text = text.substr(dash + 1);
    const auto start = parse_range_number(start_text);
    const auto end = parse_range_number(end_text);
    if ((!start_text.empty() && !start) || (!end_text.empty() && !end)) return std::nullopt;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    if (start) {
        first = *start;
        last = end ? std::min(*end, size == 0 ? 0 : size - 1) : (size == 0 ? 0 : size - 1);
    } else {
        if (!end || *end == 0) return std::nullopt;
        const std::uint64_t n = std::min(*end, size);
        first = size - n;
        last = size == 0 ? 0 : size - 1;
    }
    // Refuses a start at or past the end, a reversed range such as "bytes=5-2", and any requested
    // range of an empty file.
    if (first >= size || last < first) return std::nullopt;
    return ByteRange{first, last, true};
}

asio::awaitable<HttpResponse> serve_peer_file(HttpRequest request, std::shared_ptr<const ModelTransferContext> context) {
    // Answered before the token is looked at, so reachability can be tested without a grant.
    if (request.method == "GET" && request.path() == kModelTransferProbePath) {
        HttpResponse response;
        response.status = 204;
        co_return response;
    }
    if (request.method != "GET") co_return GatewayError::no_such_engine_route().into_response();
    const auto token = bearer_token(request.headers);
    if (!token) co_return GatewayError::missing_data_token().into_response();
    // Loaded once each, so a replacement during the check does not change what this grant is
    // compared with. A grant that fails gets the same answer as a missing token.
    const auto key = context->transfer_token->load();
    const auto own_node = context->source_node_id->load();
    auto grant = verify_transfer_grant(*token, *key, *own_node, grant_clock_now_ms());
    if (!grant) co_return GatewayError::missing_data_token().into_response();

    const std::string path(request.path());
    auto resolve = [&context, &grant, &path] { return resolve_peer_file(context->manifest_path, *grant, path); };
    Resolution resolved = co_await util::run_blocking(*context->blocking, std::move(resolve));
    if (auto* error = std::get_if<GatewayError>(&resolved)) co_return error->into_response();
    if (std::holds_alternative<OpenRaced>(resolved)) {
        // An I/O failure of the file, answered as a failed seek is, and worth a retry.
        HttpResponse response = GatewayError::engine_unreachable(util::system_text(EAGAIN)).into_response();
        response.headers.emplace_back("Retry-After", "1");
        co_return response;
    }
    OpenedFile& opened = std::get<OpenedFile>(resolved);

    // Comes before admission, so a bad range takes no session place.
    const auto range = parse_byte_range(request.header("range"), opened.size);
    if (!range) co_return GatewayError::invalid_range(opened.size).into_response();

    // Files of one repository and revision fetched by the same node share a key and so one
    // session. Admission has to follow the opening, which is where the limit is read from the
    // manifest.
    PeerSessionKey session_key{grant->dest_node_id, grant->kind, grant->hf_repo, grant->revision};
    auto guard = context->sessions->admit(session_key, opened.max_sessions);
    if (!guard) co_return GatewayError::peer_session_busy().into_response();

    // Both ends are included, so 200 to 999 is 800 bytes; an empty file's 0 to 0 would wrongly
    // count as 1.
    const std::uint64_t length = opened.size == 0 ? 0 : range->last - range->first + 1;
    HttpResponse response;
    response.status = range->partial ? 206 : 200;
    response.headers.emplace_back("Accept-Ranges", "bytes");
    if (range->partial) {
        response.headers.emplace_back("Content-Range",
                                      fmt::format("bytes {}-{}/{}", range->first, range->last, opened.size));
    }
    response.stream_length = length;
    // Descriptor and guard move into the body, so the session now lasts as long as the response's
    // stream; on the earlier returns they are released with the locals.
    response.stream = std::make_unique<PeerFileBody>(std::move(opened.fd), range->first, length, std::move(guard),
                                                     opened.aggregate_mib_per_s, context);
    co_return response;
}

}  // namespace tamber_worker::gateway
