#include <algorithm>
#include <atomic>
#include <charconv>
#include <utility>
#include <vector>

#include <boost/url/decode_view.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <fmt/format.h>

#include "engine/inference_pressure.hpp"
#include "engine/routes.hpp"
#include "gateway/admission_pool.hpp"
#include "gateway/byte_budget.hpp"
#include "gateway/data_gateway.hpp"
#include "gateway/gateway_error.hpp"
#include "gateway/listener_metrics.hpp"
#include "gateway/scrape_answer.hpp"
#include "gateway/stream_tracker.hpp"
#include "gateway/transfer_grant.hpp"
#include "util/ascii.hpp"

namespace tamber_worker::gateway {

namespace asio = boost::asio;

namespace {

constexpr std::array<std::string_view, 8> kHopByHop = {"connection", "keep-alive", "proxy-authenticate",
                                                       "proxy-authorization", "te", "trailers", "transfer-encoding",
                                                       "upgrade"};
constexpr std::array<std::string_view, 5> kRequestDropped = {"host", "authorization", "content-length",
                                                             "accept-encoding", "expect"};

std::string lower(std::string_view text) {
    std::string result(text);
    for (char& c : result) c = util::ascii_lower(c);
    return result;
}

// Whether header `name` is one of `names` (lower case), whatever its case.
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
    return std::any_of(names.begin(), names.end(),
                       [name](std::string_view listed) { return util::equal_ignoring_ascii_case(listed, name); });
}

// The metrics-scrape token may only read an engine's metrics: a plain path
// ending in "/metrics", with nothing that could make the engine or a proxy
// see another path (no ";", no encoded "/" or "\", no dot segments).
bool is_plain_metrics_path(std::string_view path) {
    if (!path.ends_with("/metrics")) return false;
    if (path.find_first_of(";\\") != std::string_view::npos) return false;
    const std::string folded = lower(path);
    for (std::string_view encoded : {"%2f", "%5c", "%3b"}) {
        if (folded.find(encoded) != std::string::npos) return false;
    }
    std::string_view rest = path;
    while (!rest.empty()) {
        rest.remove_prefix(1);
        const std::size_t slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        auto decoded = boost::urls::make_pct_string_view(segment);
        if (!decoded) return false;
        const auto view = **decoded;
        const std::string text(view.begin(), view.end());
        if (text == "." || text == "..") return false;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash);
    }
    return true;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// Buffered relay request bodies of the whole process, taken as their bytes
// arrive. A share of it only the data token's bodies take: whatever else
// ever brings a body leaves the controller's requests that much.
class RelayBodyBudget {
public:
    bool try_reserve(std::uint64_t bytes, bool data_token) {
        return budget_.try_take(bytes, data_token ? kRelayBodyBudget : kRelayBodyBudget - kRelayBodyDataTokenShare);
    }
    void release(std::uint64_t bytes) { budget_.give_back(bytes); }

private:
    ByteBudget budget_;
};

RelayBodyBudget& relay_body_budget() {
    static RelayBodyBudget budget;
    return budget;
}

// The bytes of the budget one request holds, given back when it goes.
class BudgetHold {
public:
    explicit BudgetHold(bool data_token) : data_token_(data_token) {}
    BudgetHold(const BudgetHold&) = delete;
    BudgetHold& operator=(const BudgetHold&) = delete;
    ~BudgetHold() { release(); }
    bool grow(std::uint64_t bytes) {
        if (!relay_body_budget().try_reserve(bytes, data_token_)) return false;
        held_ += bytes;
        return true;
    }
    void release() {
        relay_body_budget().release(held_);
        held_ = 0;
    }

private:
    bool data_token_;
    std::uint64_t held_ = 0;
};

// One admitted relayed request: a stream of the tracker and a count of
// inference activity, both released exactly once (by the guard it was moved
// to, when moved).
class EngineRelayGuard {
public:
    EngineRelayGuard() = default;
    EngineRelayGuard(EngineRelayGuard&& other) noexcept
        : owns_stream_(std::exchange(other.owns_stream_, false)),
          relay_counted_(std::exchange(other.relay_counted_, false)) {}
    EngineRelayGuard& operator=(EngineRelayGuard&&) = delete;
    ~EngineRelayGuard() {
        if (relay_counted_) engine::end_inference_relay();
        if (owns_stream_) end_gateway_stream();
    }
    void count_relay() {
        engine::begin_inference_relay();
        relay_counted_ = true;
    }

private:
    bool owns_stream_ = true;
    bool relay_counted_ = false;
};

constexpr std::string_view kClientLeft = "the client closed the connection";

// Watches the client while the engine is waited for: a silent engine must
// not hold the stream (and a handover's drain) after its client is gone, so
// the client leaving gives the wait up.
class ClientWatch {
public:
    // `abort` outlives the watch.
    ClientWatch(RequestBodyReader& client, UpstreamAbort& abort) : client_(client) {
        client_.watch_client([&abort] { abort.abort(); });
    }
    ClientWatch(const ClientWatch&) = delete;
    ClientWatch& operator=(const ClientWatch&) = delete;
    ~ClientWatch() { client_.stop_watching(); }

private:
    RequestBodyReader& client_;
};

class GuardedBody final : public ResponseBody {
public:
    GuardedBody(std::unique_ptr<ResponseBody> inner, EngineRelayGuard guard,
                std::shared_ptr<RequestBodyReader> client, std::shared_ptr<UpstreamAbort> abort)
        : inner_(std::move(inner)), guard_(std::move(guard)), client_(std::move(client)), abort_(std::move(abort)) {}
    asio::awaitable<std::expected<std::optional<std::string>, std::string>> next() override {
        auto producing = inner_->next();
        // What is at hand is handed on without watching: only a wait for the
        // engine may outlast the client.
        if (inner_->ready()) co_return co_await std::move(producing);
        std::expected<std::optional<std::string>, std::string> chunk;
        {
            const ClientWatch watch(*client_, *abort_);
            chunk = co_await std::move(producing);
        }
        if (abort_->aborted()) co_return std::unexpected(std::string(kClientLeft));
        co_return chunk;
    }
    bool ready() override { return inner_->ready(); }
    std::optional<std::expected<std::optional<std::string_view>, std::string>> take_at_hand() override {
        return inner_->take_at_hand();
    }

private:
    std::unique_ptr<ResponseBody> inner_;
    EngineRelayGuard guard_;
    std::shared_ptr<RequestBodyReader> client_;
    std::shared_ptr<UpstreamAbort> abort_;
};

// Memory taken for a body ahead of its bytes at most: an announced length
// is a promise, not bytes.
constexpr std::size_t kBodyReservedAhead = 1024 * 1024;

// The whole request body within the cap; the error to answer otherwise. The
// budget is taken as the bytes arrive, never on the length announced.
asio::awaitable<std::expected<std::string, GatewayError>> read_relay_body(RequestBodyReader& reader, BudgetHold& hold) {
    const auto announced = reader.announced_length();
    if (announced && *announced > kRelayBodyCap) co_return std::unexpected(GatewayError::body_too_large());
    std::string body;
    if (announced) body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*announced, kBodyReservedAhead)));
    for (;;) {
        auto reading = reader.read_some();
        auto piece = co_await std::move(reading);
        if (!piece) {
            if (reader.past_deadline()) co_return std::unexpected(GatewayError::request_body_too_slow());
            co_return std::unexpected(GatewayError::engine_unreachable(fmt::format("read request body: {}", piece.error())));
        }
        if (piece->empty()) break;
        if (body.size() + piece->size() > kRelayBodyCap) co_return std::unexpected(GatewayError::body_too_large());
        if (!hold.grow(piece->size())) co_return std::unexpected(GatewayError::relay_bodies_busy());
        body += *piece;
    }
    co_return body;
}

// A response already decided, as the awaitable the router returns.
asio::awaitable<HttpResponse> respond(HttpResponse response) { co_return response; }

// `resource`: the path and query, as the token was judged on them.
// `controller`: let in by the data token (else by the scrape token, whose
// requests carry no body and are no inference).
asio::awaitable<HttpResponse> relay(HttpRequest request, std::string resource, bool controller,
                                    std::shared_ptr<const GatewayContext> context) {
    const std::string_view target = resource;
    if (!target.starts_with("/engine/")) co_return GatewayError::no_such_engine_route().into_response();
    const std::string_view rest = target.substr(8);
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) co_return GatewayError::no_such_engine_route().into_response();
    const auto port = parse_port(rest.substr(0, slash));
    if (!port) co_return GatewayError::no_such_engine_route().into_response();
    const std::string tail(rest.substr(slash));

    std::optional<engine::EngineRoute> route;
    try {
        route = engine::process_engine_routes().find(*port);
    } catch (const std::exception&) {
        route.reset();
    }
    if (!route) co_return GatewayError::no_such_engine_route().into_response();

    if (!gateway_stream_tracker().try_begin_stream()) co_return GatewayError::draining().into_response();
    EngineRelayGuard guard;

    UpstreamRequest upstream;
    upstream.method = request.method;
    upstream.host = route->engine_host;
    upstream.port = *port;
    upstream.target = tail;
    // Filtered where they are, without a list of their own.
    upstream.headers = std::move(request.headers);
    std::erase_if(upstream.headers,
                  [](const auto& field) { return listed(kHopByHop, field.first) || listed(kRequestDropped, field.first); });
    if (controller) guard.count_relay();

    BudgetHold hold(controller);
    // Most requests have no body: nothing to wait for.
    if (request.body->announced_length() != 0) {
        auto reading = read_relay_body(*request.body, hold);
        auto body = co_await std::move(reading);
        if (!body) co_return body.error().into_response();
        upstream.body = std::move(*body);
    }

    auto abort = std::make_shared<UpstreamAbort>();
    upstream.abort = abort;
    std::expected<UpstreamResponse, std::string> answer;
    {
        const ClientWatch watch(*request.body, *abort);
        auto relaying = context->upstream->send(std::move(upstream));
        answer = co_await std::move(relaying);
    }
    hold.release();
    // Nobody reads this answer any more; the connection ends.
    if (abort->aborted()) co_return GatewayError::engine_unreachable(std::string(kClientLeft)).into_response();
    if (!answer) co_return GatewayError::engine_unreachable(answer.error()).into_response();

    HttpResponse response;
    response.status = answer->status;
    response.headers = std::move(answer->headers);
    std::erase_if(response.headers, [](const auto& field) {
        return listed(kHopByHop, field.first) || util::equal_ignoring_ascii_case(field.first, "content-length");
    });
    if (answer->body) {
        response.stream =
            std::make_unique<GuardedBody>(std::move(answer->body), std::move(guard), request.body, std::move(abort));
    }
    if (controller) co_return response;
    // A scrape's answer is taken whole first: its client, however slowly it
    // reads, then holds no place.
    auto taking = take_scrape_answer(std::move(response), context->scrape_answer_time);
    co_return co_await std::move(taking);
}

// A let-in request: the gateway's own figures, or an engine's answer.
asio::awaitable<HttpResponse> serve_let_in(HttpRequest request, bool own_figures, bool controller,
                                           std::shared_ptr<const GatewayContext> context) {
    if (own_figures) {
        HttpResponse figures =
            listener_metrics_response({{"data_gateway", context->limits}, {"model_transfer", model_transfer_limits()}});
        figures.whole_at_hand = true;
        figures.written_within = context->scrape_answer_time;
        return respond(std::move(figures));
    }
    std::string resource = std::move(request.target);
    return relay(std::move(request), std::move(resource), controller, std::move(context));
}

// A scrape that waits for a place another's request in flight holds.
asio::awaitable<HttpResponse> serve_after_waiting(HttpRequest request, bool own_figures,
                                                  std::shared_ptr<const GatewayContext> context) {
    auto waiting = request.let_in_waited();
    if (!co_await std::move(waiting)) co_return GatewayError::listener_full().into_response();
    auto serving = serve_let_in(std::move(request), own_figures, false, std::move(context));
    co_return co_await std::move(serving);
}

}  // namespace

void end_gateway_stream() { gateway_stream_tracker().end_stream(); }

// Decides without waiting for anyone; only the request that goes on waits
// in a coroutine of its own.
asio::awaitable<HttpResponse> route_gateway_request(HttpRequest request, std::shared_ptr<const GatewayContext> context,
                                                    std::optional<std::string> peer_node_id) {
    const std::string_view path = request.path();
    if (path == "/v2/" || path.starts_with("/v2/")) {
        if (!context->registry) return respond(GatewayError::no_such_engine_route().into_response());
        auto& registry = *context->registry;
        return registry.serve(std::move(request), std::move(context), std::move(peer_node_id));
    }
    if (path.starts_with("/files/")) return respond(GatewayError::no_such_engine_route().into_response());
    // Judged and forwarded as one reading: a target an engine could read as
    // another path than the one judged here (a fragment, a bad escape) goes
    // nowhere, and one that parses is its path and query, nothing else.
    const auto target = boost::urls::parse_origin_form(request.target);
    if (!target) return respond(GatewayError::bad_request_target().into_response());
    const bool scrape_allowed = request.method == "GET" && is_plain_metrics_path(target->encoded_path());
    const auto token = bearer_token(request.headers);
    if (!token) return respond(GatewayError::missing_data_token().into_response());
    const auto data_token = context->data_token->load();
    const bool controller = constant_time_eq(*token, *data_token);
    bool accepted = controller;
    if (!accepted && scrape_allowed) {
        const auto scrape = context->metrics_scrape_token->load();
        accepted = scrape->has_value() && constant_time_eq(*token, **scrape);
    }
    if (!accepted) return respond(GatewayError::missing_data_token().into_response());
    // A scrape reads figures and sends none: a body on it (announced or
    // chunked) is refused before it takes a place or a byte of anything.
    if (!controller && request.body->announced_length() != 0) {
        return respond(GatewayError::scrape_with_body().into_response());
    }
    // The gateway's own figures; every other path is an engine's.
    const bool own_figures = scrape_allowed && target->encoded_path() == "/metrics";
    // Over the let-in limit the engine never sees the request. A scrape may
    // wait a little for a place another scraper's request in flight holds.
    const LetInAnswer answer = controller ? (request.let_in(LetInCredential::data_token, {}) ? LetInAnswer::granted
                                                                                            : LetInAnswer::refused)
                                          : request.let_in_or_wait(LetInCredential::other, kScrapeTokenHolder);
    switch (answer) {
        case LetInAnswer::granted: break;
        case LetInAnswer::refused: return respond(GatewayError::listener_full().into_response());
        case LetInAnswer::waits: return serve_after_waiting(std::move(request), own_figures, std::move(context));
    }
    return serve_let_in(std::move(request), own_figures, controller, std::move(context));
}

}  // namespace tamber_worker::gateway
