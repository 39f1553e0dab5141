/*
 * Runs blocking HTTP range requests through libcurl and sorts each result into a refused response,
 * a broken body or neither. HttpClient owns the settings and the share handle that its requesters
 * attach to, so it must outlive them. A RangeRequester keeps one easy handle across requests, and
 * get() resets the per-request state before each run. During the run libcurl calls back into that
 * state: the first body chunk triggers the check of status and headers, later chunks go straight
 * to the consumer, and the progress callback enforces the stop flag and the read time-out.
 */
#include "transfer/http_client.hpp"

#include <array>
#include <charconv>
#include <mutex>

#include <fmt/format.h>

#include "transfer/curl_library.hpp"

namespace tamber_worker::transfer {

namespace {

constexpr auto kMaxRetryAfter = std::chrono::seconds(5);
constexpr auto kDefaultRetryAfter = std::chrono::milliseconds(100);
constexpr long kMaxRedirects = 10;

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
    std::uint64_t value = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, error] = std::from_chars(text.data(), end, value);
    // The whole text must be digits: "12a" leaves ptr short of the end, and a sign or a value
    // beyond 64 bits sets the error.
    if (text.empty() || error != std::errc() || ptr != end) return std::nullopt;
    return value;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

std::optional<ContentRange> parse_content_range(std::string_view value) {
    value = trim(value);
    constexpr std::string_view unit = "bytes ";
    if (!value.starts_with(unit)) return std::nullopt;
    value = trim(value.substr(unit.size()));
    const auto slash = value.find('/');
    const auto dash = value.find('-');
    if (slash == std::string_view::npos || dash == std::string_view::npos || dash > slash) return std::nullopt;
    const auto first = parse_unsigned(value.substr(0, dash));
    const auto last = parse_unsigned(value.substr(dash + 1, slash - dash - 1));
    if (!first || !last || *last < *first) return std::nullopt;
    ContentRange range{*first, *last, std::nullopt};
    const std::string_view total = value.substr(slash + 1);
    if (total != "*") {
        range.total = parse_unsigned(total);
        // Positions count from 0, so the total must exceed the last one: 0-99/100 passes, 0-99/99
        // does not.
        if (!range.total || *range.total <= *last) return std::nullopt;
    }
    return range;
}

std::chrono::milliseconds retry_after_delay(std::optional<std::string_view> value) {
    if (!value) return kDefaultRetryAfter;
    const auto seconds = parse_unsigned(trim(*value));
    if (!seconds) return kDefaultRetryAfter;
    // Compared as a plain number before any conversion, so a huge value cannot overflow the
    // milliseconds. "3" gives 3000 ms, "7" gives the 5 s limit and "0" gives no wait at all.
    if (*seconds >= static_cast<std::uint64_t>(kMaxRetryAfter.count())) return kMaxRetryAfter;
    return std::chrono::seconds(*seconds);
}

// The name lookups and TLS sessions shared by every handle of the client.
// Connections are not shared: libcurl does not support one connection cache
// used by handles on several threads at once (parallel files and parts
// then hang on each other's connections); each handle keeps its own.
struct HttpClient::Shared {
    // The library, or why it could not be loaded (each request then fails with that).
    std::expected<const CurlLibrary*, std::string> curl = curl_library();
    // Stays null when the library or the share could not be set up; requesters then work without
    // sharing.
    CURLSH* share = nullptr;
    // One mutex for each kind of shared data, so name lookups and TLS sessions do not block each
    // other.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    // The access mode is ignored: readers take the mutex exclusively too.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Shared*>(user)->locks.at(static_cast<std::size_t>(data)).lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Shared*>(user)->locks.at(static_cast<std::size_t>(data)).unlock();
    }
};

HttpClient::HttpClient(HttpClientSettings settings) : settings_(std::move(settings)), shared_(std::make_unique<Shared>()) {
    if (!shared_->curl) return;
    const CurlLibrary& curl = **shared_->curl;
    shared_->share = curl.share_init();
    if (shared_->share == nullptr) return;
    // The lock callbacks are in place before a requester can attach to the share. Their user
    // pointer is the heap object behind shared_, whose address does not change.
    curl.share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl.share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl.share_setopt(shared_->share, CURLSHOPT_USERDATA, shared_.get());
    curl.share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl.share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HttpClient::~HttpClient() {
    // libcurl refuses to free a share that handles still use, so the requesters must be gone by
    // now.
    if (shared_->share != nullptr) (*shared_->curl)->share_cleanup(shared_->share);
}

// What the libcurl callbacks work on. The handle stores raw pointers to this object and to its
// error buffer, so it lives on the heap at a fixed address and is cleaned up after the handle.
struct RangeRequester::State {
    HttpClient& client;
    const std::atomic<bool>& stop;
    const CurlLibrary* curl = nullptr;  // none when the library could not be loaded
    CURL* easy = nullptr;
    std::array<char, CURL_ERROR_SIZE> error_buffer{};

    // The request in flight.
    std::uint64_t start = 0;
    bool range_requested = false;
    std::optional<std::uint64_t> total;
    const Consumer* consumer = nullptr;
    // Set once the final response head has been judged, by the first body chunk or, for a response
    // without a body, by get() afterwards.
    bool classified = false;
    // Tells a deliberate end of reading from a real write error, since libcurl reports both with
    // the same code.
    bool consumer_ended = false;
    bool timed_out = false;
    std::optional<RequestFailure> failure;
    std::chrono::steady_clock::time_point last_activity;

    State(HttpClient& client, const std::atomic<bool>& stop) : client(client), stop(stop) {}

    [[nodiscard]] std::optional<std::string> header(const char* name) const {
        curl_header* found = nullptr;
        // Request -1 selects the last response of a redirect chain, so headers of the redirects
        // themselves are not seen. The value is copied because libcurl may overwrite it on a later
        // call.
        if (curl->easy_header(easy, name, 0, CURLH_HEADER, -1, &found) != CURLHE_OK || found == nullptr) {
            return std::nullopt;
        }
        return std::string(found->value);
    }

    [[nodiscard]] long status() const {
        long code = 0;
        curl->easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        return code;
    }

    // Whether a partial reply covers what was asked: it must start where the
    // request did and describe a file of the planned size.
    [[nodiscard]] bool partial_reply_matches() const {
        const auto value = header("Content-Range");
        if (!value) return false;
        const auto range = parse_content_range(*value);
        if (!range || range->first != start) return false;
        return !range->total || !total || *range->total == *total;
    }

    // Sorts the response head; a refused head becomes `failure`.
    void classify(long code) {
        classified = true;
        RequestFailure refused;
        if (code == 401) {
            refused.kind = RequestFailure::Kind::Unauthorized;
        } else if (code == 416) {
            refused.kind = RequestFailure::Kind::RangeNotHonoured;
        } else if (code == 429) {
            refused.kind = RequestFailure::Kind::Throttled;
            const auto value = header("Retry-After");
            refused.retry_delay = retry_after_delay(value ? std::optional<std::string_view>(*value) : std::nullopt);
        } else if (code >= 200 && code <= 299) {
            // A 206 must match the request, or carry no Content-Range when no range was asked for.
            // Other 2xx codes pass only without a range: a 200 to a request from byte 500 would
            // deliver the file from byte 0, and the consumer would put those bytes in the wrong
            // place.
            const bool accepted = code == 206 ? partial_reply_matches() || (!range_requested && !header("Content-Range"))
                                              : !range_requested;
            if (accepted) return;
            refused.kind = RequestFailure::Kind::RangeNotHonoured;
        } else {
            refused.kind = RequestFailure::Kind::Status;
        }
        refused.status = code;
        failure = std::move(refused);
    }

    [[nodiscard]] std::string error_text(CURLcode code) const {
        // Checked first, because a time-out and a stop both abort through the progress callback,
        // and libcurl's own text would not tell them apart.
        if (timed_out) {
            return fmt::format("no data received for {} ms", client.settings().read_timeout.count());
        }
        if (stop.load()) return "transfer stopped";
        const std::string_view detail(error_buffer.data());
        if (detail.empty()) return curl->easy_strerror(code);
        return fmt::format("{}: {}", curl->easy_strerror(code), detail);
    }

    static size_t on_body(char* data, size_t size, size_t count, void* user) {
        auto& state = *static_cast<State*>(user);
        const size_t length = size * count;
        if (!state.classified) {
            // libcurl does not pass on the bodies of redirects it follows, so the status here is
            // that of the final response. Judging it before the consumer runs keeps the body of an
            // error page out of the file.
            state.classify(state.status());
            if (state.failure) return CURL_WRITEFUNC_ERROR;
        }
        if (state.stop.load() || !(*state.consumer)(std::span<const char>(data, length))) {
            state.consumer_ended = true;
            return CURL_WRITEFUNC_ERROR;
        }
        // Stamped after the consumer returns, so its own time is left out: after 40 s of pacing
        // under a 30 s limit, the silence still counts from now.
        state.last_activity = std::chrono::steady_clock::now();
        return length;
    }

    static size_t on_header(char*, size_t size, size_t count, void* user) {
        static_cast<State*>(user)->last_activity = std::chrono::steady_clock::now();
        return size * count;
    }

    // A non-zero return makes libcurl abort the request. libcurl also calls this while no data
    // arrives, which is what lets a silent connection time out.
    static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto& state = *static_cast<State*>(user);
        if (state.stop.load()) return 1;
        if (std::chrono::steady_clock::now() - state.last_activity > state.client.settings().read_timeout) {
            state.timed_out = true;
            return 1;
        }
        return 0;
    }
};

RangeRequester::RangeRequester(HttpClient& client, const std::atomic<bool>& stop, bool one_connection_per_request)
    : state_(std::make_unique<State>(client, stop)) {
    // The handle stays null; get() then reports why the library could not be loaded.
    if (!client.shared().curl) return;
    const CurlLibrary& curl = **client.shared().curl;
    state_->curl = &curl;
    CURL* easy = curl.easy_init();
    state_->easy = easy;
    if (easy == nullptr) return;
    const HttpClientSettings& settings = client.settings();
    // Without this, libcurl may use signals for name lookup time-outs, which does not work with
    // several threads.
    curl.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl.easy_setopt(easy, CURLOPT_ERRORBUFFER, state_->error_buffer.data());
    curl.easy_setopt(easy, CURLOPT_USERAGENT, settings.user_agent.c_str());
    curl.easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
    curl.easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl.easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(settings.tcp_keepalive.count()));
    curl.easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, static_cast<long>(settings.tcp_keepalive.count()));
    curl.easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl.easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    // Limits both the first URL and redirect targets to these schemes; a redirect to another one
    // fails the request.
    curl.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl.easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Never send the Authorization header to a host a redirect leads to.
    curl.easy_setopt(easy, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl.easy_setopt(easy, CURLOPT_MAXCONNECTS, settings.max_idle_connections);
    curl.easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(settings.idle_connection_lifetime.count()));
    curl.easy_setopt(easy, CURLOPT_BUFFERSIZE, settings.receive_buffer);
    if (client.shared().share != nullptr) curl.easy_setopt(easy, CURLOPT_SHARE, client.shared().share);
    // The 2TLS setting tries HTTP/2 on https only; plain http stays on HTTP/1.1.
    curl.easy_setopt(easy, CURLOPT_HTTP_VERSION,
                     one_connection_per_request ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS);
    curl.easy_setopt(easy, CURLOPT_WRITEFUNCTION, &State::on_body);
    curl.easy_setopt(easy, CURLOPT_WRITEDATA, state_.get());
    curl.easy_setopt(easy, CURLOPT_HEADERFUNCTION, &State::on_header);
    curl.easy_setopt(easy, CURLOPT_HEADERDATA, state_.get());
    curl.easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &State::on_progress);
    curl.easy_setopt(easy, CURLOPT_XFERINFODATA, state_.get());
    // libcurl calls the progress function only with this set to 0; otherwise a stalled request
    // would notice neither the stop flag nor the read time-out.
    curl.easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
}

RangeRequester::~RangeRequester() {
    // Runs before state_ is destroyed, so the callbacks and the error buffer are still valid while
    // libcurl closes the handle.
    if (state_->easy != nullptr) state_->curl->easy_cleanup(state_->easy);
}

// Blocks until the request ends. An outcome with neither field set does not prove that the whole
// body arrived: the consumer may have ended it, or the stop flag may have been seen between
// chunks, so the caller has to check both.
RangeRequester::Outcome RangeRequester::get(const DownloadSource& source, std::uint64_t start,
                                            std::optional<std::uint64_t> end, std::optional<std::uint64_t> total,
                                            const Consumer& consumer) {
    State& state = *state_;
    const auto transport = [](std::string text) {
        return Outcome{RequestFailure{RequestFailure::Kind::Transport, {}, 0, std::move(text)}, std::nullopt};
    };
    if (const auto& curl = state.client.shared().curl; !curl) return transport(curl.error());
    if (state.easy == nullptr) return transport("could not create an HTTP request handle");
    // A line break would end the header line early and turn the rest of the value into further
    // headers.
    if (source.authorization && source.authorization->find_first_of("\r\n") != std::string::npos) {
        return transport("the authorization value holds a line break");
    }
    // The header line is passed as a C string, which would end at the NUL and send a shortened
    // value.
    if (source.authorization && source.authorization->find('\0') != std::string::npos) {
        return transport("the authorization value holds a NUL byte");
    }

    state.start = start;
    // Must agree with the range text built below: from byte 0 without an end, no Range header is
    // sent and a plain 200 is right.
    state.range_requested = end.has_value() || start > 0;
    state.total = total;
    state.consumer = &consumer;
    state.classified = false;
    state.consumer_ended = false;
    state.timed_out = false;
    state.failure.reset();
    // Text left by an earlier request must not end up in this one's error.
    state.error_buffer[0] = '\0';
    state.last_activity = std::chrono::steady_clock::now();

    std::string range;
    if (end) {
        range = fmt::format("{}-{}", start, *end);
    } else if (start > 0) {
        range = fmt::format("{}-", start);
    }
    state.curl->easy_setopt(state.easy, CURLOPT_URL, source.url.c_str());
    state.curl->easy_setopt(state.easy, CURLOPT_HTTPGET, 1L);
    // The handle keeps its options between requests, so null is needed to remove an earlier range.
    // libcurl copies this string and the URL, but not the header list.
    state.curl->easy_setopt(state.easy, CURLOPT_RANGE, range.empty() ? nullptr : range.c_str());
    curl_slist* headers = nullptr;
    if (source.authorization) {
        const std::string line = "Authorization: " + *source.authorization;
        headers = state.curl->slist_append(headers, line.c_str());
    }
    state.curl->easy_setopt(state.easy, CURLOPT_HTTPHEADER, headers);

    const CURLcode code = state.curl->easy_perform(state.easy);
    // The handle holds only a pointer to the list, so it is cleared before the list is freed.
    state.curl->easy_setopt(state.easy, CURLOPT_HTTPHEADER, nullptr);
    state.curl->slist_free_all(headers);

    // Comes before the look at the curl code, because refusing the head makes libcurl return a
    // write error that would hide the real reason.
    if (state.failure) return Outcome{std::move(state.failure), std::nullopt};
    // No body chunk came. An empty 200 is judged here, and so is a 206 whose connection broke
    // before its first byte: its head is accepted and the break is then returned as a body error.
    if (!state.classified) {
        const long status = state.status();
        // Without a final response head (nothing, or a redirect whose target
        // failed) the request itself failed.
        if (status == 0 || (code != CURLE_OK && status >= 300 && status < 400)) return transport(state.error_text(code));
        state.classify(status);
        if (state.failure) return Outcome{std::move(state.failure), std::nullopt};
    }
    if (code == CURLE_OK || state.consumer_ended) return Outcome{};
    return Outcome{std::nullopt, state.error_text(code)};
}

}  // namespace tamber_worker::transfer
