// Recording, waiting, scripting and the enrollment/renewal logic of the test
// controller. The transport lives in test_controller_server.cpp.
#include "support/test_controller.hpp"

#include "support/test_controller_internal.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

namespace tamber_worker::testing {

using nlohmann::ordered_json;

namespace {

std::int64_t unix_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// `length` counts characters of the result, not random bytes before encoding. The alphabet has 64
// entries and 256 is a multiple of 64, so the modulo favours no character: byte 200 gives 200 % 64
// = 8, which is 'I'.
std::string random_base64url(std::size_t length) {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string bytes(length, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(length)) != 1) {
        throw std::runtime_error("test controller: RAND_bytes failed");
    }
    for (char& c : bytes) {
        c = kAlphabet[static_cast<unsigned char>(c) % kAlphabet.size()];
    }
    return bytes;
}

bool iequals(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        // The casts matter because std::tolower is undefined for negative values, which a plain
        // char above 127 can be.
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

// Malformed text gives a discarded value instead of an exception. Such a value is not an object,
// so callers test is_object() or is_discarded() before they look inside.
ordered_json parse_json(std::string_view text) {
    return ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
}

HttpReply error_reply(unsigned status, std::string_view code, std::string_view message) {
    // The nested braces become objects, because each inner list is a string followed by a value:
    // {"error": {"code": ..., "message": ...}}.
    return HttpReply::json(status, {{"error", {{"code", code}, {"message", message}}}});
}

std::string utc_text(std::chrono::system_clock::time_point at) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return buffer;
}

LeafOptions worker_leaf_options(const TestControllerOptions& options) {
    LeafOptions leaf;
    leaf.server_auth = false;
    leaf.client_auth = true;
    leaf.not_after = options.issued_cert_lifetime;
    return leaf;
}

// A fresh options value with every default filled in.
TestControllerOptions resolve(TestControllerOptions options) {
    // The CA comes first because the server certificate and the client CA below are both derived
    // from it.
    if (!options.ca) {
        options.ca = TestCa::create("tamber test controller CA");
    }
    // The key is filled in only together with the chain, so a test that brings its own
    // server_chain_pem must bring the matching server_key_pem too.
    if (options.server_chain_pem.empty()) {
        IssuedCert server = options.ca->issue_server("localhost");
        options.server_chain_pem = server.full_chain_pem;
        options.server_key_pem = server.key_pem;
    }
    if (options.client_ca_pem.empty()) {
        options.client_ca_pem = options.ca->root_pem();
    }
    return options;
}

}  // namespace

// ---------------------------------------------------------------- records

std::optional<std::string> HttpRequestRecord::header(std::string_view name) const {
    // Names compare without regard to case, as HTTP requires. When a header is repeated, the first
    // one in the list is returned.
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

ordered_json HttpRequestRecord::json_body() const {
    return parse_json(body);
}

HttpReply HttpReply::json(unsigned status, const ordered_json& body) {
    HttpReply reply;
    reply.status = status;
    reply.body = body.dump();
    return reply;
}

// ---------------------------------------------------------------- shared state

namespace detail {

void ServerPoster::attach(std::function<void(std::function<void()>)> post) {
    std::lock_guard lock(mutex_);
    post_ = std::move(post);
}

void ServerPoster::detach() {
    std::lock_guard lock(mutex_);
    post_ = nullptr;
}

// The hook is called with the lock held, so once detach() has returned no call into the old hook
// is still running. The hook should therefore only queue the function: running it inline would
// deadlock if it came back to this poster. After detach() the function is silently dropped.
void ServerPoster::post(std::function<void()> function) const {
    std::lock_guard lock(mutex_);
    if (post_) {
        post_(std::move(function));
    }
}

// Returns a copy, so the caller works on one consistent snapshot while a test changes the
// switches.
ConnectionPolicy ControllerShared::connection_policy() const {
    std::lock_guard lock(mutex);
    return policy;
}

void ControllerShared::note_tcp_connection() {
    std::lock_guard lock(mutex);
    ++tcp_connections;
    // The waits in this controller share one condition variable, so a waiter also wakes for
    // unrelated changes and has to recheck its own predicate.
    changed.notify_all();
}

void ControllerShared::note_tls_failure(std::string what) {
    std::lock_guard lock(mutex);
    tls_failures.push_back(std::move(what));
    changed.notify_all();
}

void ControllerShared::record_http_request(const HttpRequestRecord& request) {
    std::lock_guard lock(mutex);
    http_requests.push_back(request);
    changed.notify_all();
}

namespace {

struct Route {
    std::optional<Endpoint> endpoint;
    std::string request_id;  // claim only, percent-decoded
};

// Matches on decoded path segments, so a query string does not matter: "/renew?x=1" is still
// renew. "/enroll/requests/enr-3/claim" has four segments and yields claim with the id "enr-3". A
// target that does not parse, or matches nothing, leaves `endpoint` empty, which http_reply()
// turns into 404.
Route route_of(std::string_view target) {
    auto url = boost::urls::parse_origin_form(target);
    if (!url) {
        return {};
    }
    std::vector<std::string> segments;
    for (auto segment : url->segments()) {
        segments.push_back(segment);
    }
    if (segments == std::vector<std::string>{"enroll"}) {
        return {Endpoint::enroll, {}};
    }
    if (segments == std::vector<std::string>{"enroll", "discovery"}) {
        return {Endpoint::discovery, {}};
    }
    if (segments.size() == 4 && segments[0] == "enroll" && segments[1] == "requests" && segments[3] == "claim") {
        return {Endpoint::claim, segments[2]};
    }
    if (segments == std::vector<std::string>{"renew"}) {
        return {Endpoint::renew, {}};
    }
    return {};
}

std::optional<std::string> csr_of(const ordered_json& body) {
    if (body.is_object() && body.contains("csr") && body["csr"].is_string()) {
        return body["csr"].get<std::string>();
    }
    return std::nullopt;
}

}  // namespace

// Picks the answer in a fixed order: 404 for an unknown route, 405 for anything but POST, then the
// next scripted reply, then the test's handler, and last the built-in logic. Requests refused by
// the first two checks do not use up a scripted reply.
HttpReply ControllerShared::http_reply(const HttpRequestRecord& request) {
    Route route = route_of(request.target);
    if (!route.endpoint) {
        return error_reply(404, "not_found", fmt::format("no route for {}", request.target));
    }
    if (request.method != "POST") {
        return error_reply(405, "method_not_allowed", "use POST");
    }
    std::function<HttpReply(const HttpRequestRecord&)> handler;
    {
        std::lock_guard lock(mutex);
        auto& queue = scripted[*route.endpoint];
        if (!queue.empty()) {
            HttpReply reply = std::move(queue.front());
            // Each scripted reply serves one request. With two queued, the third request reaches
            // the handler or the built-in logic again.
            queue.pop_front();
            return reply;
        }
        if (auto it = handlers.find(*route.endpoint); it != handlers.end()) {
            handler = it->second;
        }
    }
    // Called on a copy after the lock is released, so the handler may itself use controller
    // functions that take the mutex, such as script_reply(). An empty function set as handler
    // counts as none.
    if (handler) {
        return handler(request);
    }

    // May be a discarded value when the body is not JSON; the cases below check for an object
    // before they read a field.
    ordered_json body = request.json_body();
    auto sign = [&](const std::string& csr, std::string_view common_name) -> std::expected<std::string, std::string> {
        return options.ca->sign_csr(csr, worker_leaf_options(options), common_name);
    };
    switch (*route.endpoint) {
    case Endpoint::enroll: {
        auto csr = csr_of(body);
        if (!csr) {
            return error_reply(400, "bad_request", "body must be a JSON object with \"csr\"");
        }
        // csr_of() has already shown that the body is an object. Because of that order, a request
        // with neither a CSR nor a good token gets 400, not 401.
        if (options.check_enrollment_token &&
            !(body.contains("token") && body["token"].is_string() && body["token"] == enrollment_token)) {
            return error_reply(401, "invalid_token", "enrollment token not accepted");
        }
        auto certificate = sign(*csr, options.worker_id);
        if (!certificate) {
            return error_reply(400, "bad_csr", certificate.error());
        }
        return HttpReply::json(200, enroll_response_body(*certificate));
    }
    case Endpoint::discovery: {
        DiscoveryMode mode;
        {
            // The mode is copied so that the mutex is not held while a certificate is signed.
            std::lock_guard lock(mutex);
            mode = discovery_mode;
        }
        if (mode == DiscoveryMode::disabled) {
            return error_reply(403, "discovery_disabled", "LAN enrollment is disabled");
        }
        if (mode == DiscoveryMode::ip_blocked) {
            return error_reply(403, "discovery_ip_blocked", "this source IP is blocked");
        }
        auto csr = csr_of(body);
        if (!csr) {
            return error_reply(400, "bad_request", "body must be a JSON object with \"csr\"");
        }
        // Automatic mode answers like a direct enrollment. Whatever mode is left after this check
        // stores a pending request and answers 202, and the certificate is then fetched through
        // claim.
        if (mode == DiscoveryMode::automatic) {
            auto certificate = sign(*csr, options.worker_id);
            if (!certificate) {
                return error_reply(400, "bad_csr", certificate.error());
            }
            return HttpReply::json(200, enroll_response_body(*certificate));
        }
        PendingEnrollment pending;
        pending.claim_secret = random_base64url(32);
        pending.csr_pem = *csr;
        {
            std::lock_guard lock(mutex);
            // The counter is shared with send_command(), so it is read under the lock and the
            // numbers need not be consecutive per kind: after "enr-5" the next generated command
            // id may be "req-6".
            pending.request_id = fmt::format("enr-{}", next_id++);
            pending_enrollments.push_back(pending);
            changed.notify_all();
        }
        ordered_json reply;
        reply["request_id"] = pending.request_id;
        reply["claim_secret"] = pending.claim_secret;
        reply["status"] = "pending";
        // The hour is only reported to the worker. An entry turns expired when decide_enrollment()
        // sets that decision, not by the clock.
        reply["expires_at"] = utc_text(std::chrono::system_clock::now() + std::chrono::hours(1));
        reply["spki_pin"] = options.ca->spki_pin();
        return HttpReply::json(202, reply);
    }
    case Endpoint::claim: {
        std::optional<PendingEnrollment> pending;
        {
            std::lock_guard lock(mutex);
            // The entry is copied out because signing happens without the lock, and other requests
            // may grow the vector meanwhile. The decision used below is thus the one in force at
            // this moment; a later one shows at the next claim.
            for (const auto& entry : pending_enrollments) {
                if (entry.request_id == route.request_id) {
                    pending = entry;
                }
            }
        }
        if (!pending) {
            return error_reply(404, "unknown_request", "no such enrollment request");
        }
        if (!(body.is_object() && body.contains("claim_secret") && body["claim_secret"] == pending->claim_secret)) {
            return error_reply(403, "invalid_claim_secret", "claim secret does not match");
        }
        // Outcomes without a certificate share status 202 and differ only in the body, so the
        // worker has to read `status`. A rejection with the reason "no" gives {"status":
        // "rejected", "reason": "no"}; an empty reason is left out.
        auto status_reply = [&](std::string_view status) {
            ordered_json reply{{"status", status}};
            if (!pending->reason.empty()) {
                reply["reason"] = pending->reason;
            }
            return HttpReply::json(202, reply);
        };
        switch (pending->decision) {
        case ClaimDecision::pending:
            return status_reply("pending");
        case ClaimDecision::rejected:
            return status_reply("rejected");
        case ClaimDecision::expired:
            return status_reply("expired");
        case ClaimDecision::approved:
            break;
        }
        // Signs the CSR stored at discovery, not one from the claim body. The entry stays in the
        // list, so claiming an approved request again signs again.
        auto certificate = sign(pending->csr_pem, options.worker_id);
        if (!certificate) {
            return error_reply(400, "bad_csr", certificate.error());
        }
        return HttpReply::json(200, enroll_response_body(*certificate));
    }
    case Endpoint::renew: {
        // Renewal is authorised by the certificate presented on the connection and not by anything
        // in the body, hence 401 without one.
        if (request.client_certificate_pem.empty()) {
            return error_reply(401, "client_certificate_required", "renewal needs the current client certificate");
        }
        auto csr = csr_of(body);
        if (!csr) {
            return error_reply(400, "bad_request", "body must be a JSON object with \"csr\"");
        }
        // The new certificate takes its common name from the presented one, not from
        // options.worker_id, so a worker issued under another name keeps that name.
        auto certificate = sign(*csr, certificate_common_name(request.client_certificate_pem));
        if (!certificate) {
            return error_reply(400, "bad_csr", certificate.error());
        }
        ordered_json reply;
        reply["certificate"] = *certificate;
        reply["not_after"] = certificate_not_after_text(*certificate);
        return HttpReply::json(200, reply);
    }
    }
    // Each case above returns, so only an endpoint value outside the four gets here.
    return error_reply(500, "internal", "unreachable");
}

// One body for direct enrollment, automatic discovery and approved claims, so the three cannot
// drift apart. It reads only `options` and takes no lock; not_after is read back from the
// certificate itself.
ordered_json ControllerShared::enroll_response_body(std::string_view certificate_pem) const {
    ordered_json reply;
    reply["worker_id"] = options.worker_id;
    reply["org_id"] = options.org_id;
    reply["role"] = options.role;
    reply["certificate"] = certificate_pem;
    reply["ca"] = options.ca->cert_pem();
    reply["spki_pin"] = options.ca->spki_pin();
    reply["not_after"] = certificate_not_after_text(certificate_pem);
    return reply;
}

std::pair<std::shared_ptr<WsSession>, std::shared_ptr<SessionState>> ControllerShared::open_session(
    HttpRequestRecord upgrade) {
    auto state = std::make_shared<SessionState>();
    state->upgrade = std::move(upgrade);
    auto session = std::make_shared<WsSession>(state);
    std::lock_guard lock(mutex);
    // The session keeps the shared state alive for handles that outlive the
    // controller; the controller's destructor clears `sessions` to break the cycle.
    state->shared = shared_from_this();
    // Taken before the push, so sessions[index] is this very session: the first gets 0, the second
    // 1. session_states grows in step with it.
    state->index = sessions.size();
    sessions.push_back(session);
    session_states.push_back(state);
    changed.notify_all();
    return {session, state};
}

// Records the frame first and reacts second, so a test that sees the reaction also finds the frame
// in texts(). The automatic acknowledgement is queued ahead of anything the frame handler sends.
void ControllerShared::on_text_frame(const std::shared_ptr<WsSession>& session, SessionState& state,
                                     std::string text) {
    bool acknowledge = false;
    if (options.auto_register_ack) {
        // Parsed before the lock is taken, and only when acknowledging is switched on, to keep the
        // locked part short.
        ordered_json message = parse_json(text);
        acknowledge = message.is_object() && message.contains("type") && message["type"] == "worker:register";
    }
    std::function<void(WsSession&, const std::string&)> handler;
    {
        std::lock_guard lock(mutex);
        state.events.push_back({WsEvent::Kind::text, text, 0});
        // Held by shared pointer to const so that waiters can take the pointers under the lock and
        // read the text after releasing it.
        state.text_frames.push_back(std::make_shared<const std::string>(text));
        handler = frame_handler;
        changed.notify_all();
    }
    // Must stay outside the locked block: sending goes through enqueue(), which locks the same
    // mutex.
    if (acknowledge) {
        session->send_register_ack(*options.auto_register_ack);
    }
    if (handler) {
        handler(*session, text);
    }
}

void ControllerShared::record_event(SessionState& state, WsEvent event) {
    std::lock_guard lock(mutex);
    state.events.push_back(std::move(event));
    changed.notify_all();
}

void ControllerShared::end_session(SessionState& state, std::string reason,
                                   std::optional<std::uint16_t> close_code) {
    std::lock_guard lock(mutex);
    // The first reason wins. If a close with a code is followed by a transport error, the second
    // call changes nothing and only wakes the waiters again.
    if (!state.ended) {
        state.ended = true;
        state.end_reason = std::move(reason);
        state.close_code = close_code;
        // Unsent items are discarded, and enqueue() refuses new ones once `ended` is set.
        state.outbox.clear();
    }
    changed.notify_all();
}

std::optional<Outgoing> ControllerShared::take_outgoing(SessionState& state) {
    std::lock_guard lock(mutex);
    if (state.outbox.empty()) {
        return std::nullopt;
    }
    Outgoing item = std::move(state.outbox.front());
    state.outbox.pop_front();
    // Set under the same lock as the pop, so wait_sent() cannot see an empty outbox while an item
    // is still on its way. Each item taken needs a matching outgoing_done(), or wait_sent() holds
    // on until its time-out or the session's end.
    state.writing = true;
    return item;
}

void ControllerShared::outgoing_done(SessionState& state) {
    std::lock_guard lock(mutex);
    state.writing = false;
    changed.notify_all();
}

}  // namespace detail

// ---------------------------------------------------------------- WsSession

namespace {

// The predicate runs with the mutex held, so it must read the state directly; calling an accessor
// such as closed() from it would lock the mutex twice.
template <class Predicate>
bool wait_on(const detail::ControllerShared& shared, std::chrono::milliseconds timeout, Predicate predicate) {
    std::unique_lock lock(shared.mutex);
    return shared.changed.wait_for(lock, timeout, predicate);
}

}  // namespace

WsSession::WsSession(std::shared_ptr<detail::SessionState> state) : state_(std::move(state)) {}

std::size_t WsSession::index() const {
    // Read without the lock: open_session() sets the index and the upgrade request before it
    // publishes the session, and they stay unchanged afterwards.
    return state_->index;
}

HttpRequestRecord WsSession::upgrade_request() const {
    return state_->upgrade;
}

std::string WsSession::client_certificate_pem() const {
    return state_->upgrade.client_certificate_pem;
}

std::vector<WsEvent> WsSession::events() const {
    std::lock_guard lock(state_->shared->mutex);
    return state_->events;
}

std::vector<std::string> WsSession::texts() const {
    std::vector<std::shared_ptr<const std::string>> frames;
    {
        std::lock_guard lock(state_->shared->mutex);
        // Copies only the pointers under the lock; the strings behind them are const and are
        // copied after it is released.
        frames = state_->text_frames;
    }
    std::vector<std::string> texts;
    texts.reserve(frames.size());
    for (const auto& frame : frames) texts.push_back(*frame);
    return texts;
}

std::size_t WsSession::ping_count() const {
    std::lock_guard lock(state_->shared->mutex);
    return static_cast<std::size_t>(std::ranges::count_if(
        state_->events, [](const WsEvent& event) { return event.kind == WsEvent::Kind::ping; }));
}

namespace {

// The first text frame that holds `needle` and satisfies the predicate. Only
// the frames' pointers are taken under the controller's lock; the texts are
// searched and the predicate runs outside it: a wait polled over a long
// session would otherwise keep the lock the controller's thread needs for
// every frame it reads, and stall the worker's writes.
std::optional<std::string> wait_for_text(const detail::SessionState& state, std::string_view needle,
                                         const std::function<bool(std::string_view)>& predicate,
                                         std::chrono::milliseconds timeout) {
    // Fixed once for the whole search, so a steady stream of non-matching frames does not restart
    // the time allowed.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t checked = 0;  // frames already looked at, so each is tested once
    for (;;) {
        std::vector<std::shared_ptr<const std::string>> fresh;
        bool more = false;
        {
            std::unique_lock lock(state.shared->mutex);
            // Returns whether there are unchecked frames, even when the deadline has passed, so a
            // time-out of 0 still tests what is already recorded. With three frames present the
            // first round takes all three and sets `checked` to 3; the next waits for a fourth.
            more = state.shared->changed.wait_until(lock, deadline,
                                                    [&] { return state.text_frames.size() > checked; });
            fresh.assign(state.text_frames.begin() + static_cast<std::ptrdiff_t>(checked), state.text_frames.end());
            checked = state.text_frames.size();
        }
        for (const auto& text : fresh) {
            // An empty needle is found in every text, which is how wait_for_frame() hands each
            // frame to its predicate.
            if (text->find(needle) != std::string::npos && predicate(*text)) return *text;
        }
        if (!more) return std::nullopt;
    }
}

}  // namespace

std::optional<std::string> WsSession::wait_for_frame(std::function<bool(std::string_view)> predicate,
                                                     std::chrono::milliseconds timeout) const {
    return wait_for_text(*state_, {}, predicate, timeout);
}

std::optional<ordered_json> WsSession::wait_for_message(std::function<bool(const ordered_json&)> predicate,
                                                        std::chrono::milliseconds timeout) const {
    return wait_for_message_containing({}, std::move(predicate), timeout);
}

std::optional<ordered_json> WsSession::wait_for_message_containing(
    std::string_view needle, std::function<bool(const ordered_json&)> predicate,
    std::chrono::milliseconds timeout) const {
    // Frames without the needle are passed over unparsed: a test that polls
    // for one answer during a long session otherwise parses every frame of
    // the session on each poll, which is enough CPU to starve the worker.
    std::optional<ordered_json> found;
    // The returned text is ignored because the lambda has already kept the parsed message, which
    // saves parsing it a second time.
    wait_for_text(
        *state_, needle,
        [&](std::string_view text) {
            ordered_json message = parse_json(text);
            if (!message.is_discarded() && predicate(message)) {
                found = std::move(message);
                return true;
            }
            return false;
        },
        timeout);
    return found;
}

namespace {

bool has_type(const ordered_json& message, std::string_view type) {
    // The checks must keep this order: operator[] on a const object requires the key to exist, and
    // get_ref() throws when the value is not a string.
    return message.is_object() && message.contains("type") && message["type"].is_string() &&
           message["type"].get_ref<const std::string&>() == type;
}

}  // namespace

// Searches from the start of the session, so a repeated call returns the same first message; use
// count_type() or a narrower predicate to tell later ones apart. The type also serves as the raw
// search text, so it must stand unescaped in the frame. A frame that merely mentions it in the
// payload is weeded out by has_type().
std::optional<ordered_json> WsSession::wait_for_type(std::string_view type, std::chrono::milliseconds timeout) const {
    return wait_for_message_containing(type, [&](const ordered_json& message) { return has_type(message, type); },
                                       timeout);
}

std::optional<ordered_json> WsSession::wait_for_response(std::string_view request_id,
                                                         std::chrono::milliseconds timeout) const {
    return wait_for_message_containing(
        request_id,
        [&](const ordered_json& message) {
            if (!has_type(message, "worker:command_response")) {
                return false;
            }
            // The reference extends the life of a temporary, since the conditional yields a value.
            // A message without a payload gives null here and fails the is_object() test.
            const auto& payload = message.contains("payload") ? message["payload"] : ordered_json();
            // A response carries its requestId inside the payload, while send_message() puts the
            // id of a command at the top level of the envelope.
            return payload.is_object() && payload.contains("requestId") && payload["requestId"] == request_id;
        },
        timeout);
}

std::size_t WsSession::count_type(std::string_view type) const {
    std::size_t count = 0;
    // Every call copies and parses all text frames so far, which makes it a poor choice for a
    // tight polling loop in a long session.
    for (const auto& text : texts()) {
        if (has_type(parse_json(text), type)) {
            ++count;
        }
    }
    return count;
}

bool WsSession::wait_for_text_count(std::size_t count, std::chrono::milliseconds timeout) const {
    return wait_on(*state_->shared, timeout, [&] { return state_->text_frames.size() >= count; });
}

bool WsSession::wait_for_pings(std::size_t count, std::chrono::milliseconds timeout) const {
    return wait_on(*state_->shared, timeout, [&] {
        return static_cast<std::size_t>(std::ranges::count_if(state_->events, [](const WsEvent& event) {
                   return event.kind == WsEvent::Kind::ping;
               })) >= count;
    });
}

bool WsSession::closed() const {
    std::lock_guard lock(state_->shared->mutex);
    return state_->ended;
}

bool WsSession::wait_closed(std::chrono::milliseconds timeout) const {
    return wait_on(*state_->shared, timeout, [&] { return state_->ended; });
}

std::string WsSession::end_reason() const {
    std::lock_guard lock(state_->shared->mutex);
    return state_->end_reason;
}

std::optional<std::uint16_t> WsSession::received_close_code() const {
    std::lock_guard lock(state_->shared->mutex);
    return state_->close_code;
}

namespace {

void enqueue(const std::shared_ptr<detail::SessionState>& state, detail::Outgoing item) {
    {
        std::lock_guard lock(state->shared->mutex);
        // Sending on an ended session does nothing and reports nothing; a test that needs to know
        // checks closed().
        if (state->ended) {
            return;
        }
        state->outbox.push_back(std::move(item));
    }
    // Posted after the mutex is released. The hook is looked up only when the posted function
    // runs, so one that has been cleared by then is skipped, and the captured pointer keeps the
    // state alive until that time.
    state->shared->poster.post([state] {
        if (state->wake_writer) {
            state->wake_writer();
        }
    });
}

}  // namespace

void WsSession::send_text(std::string text) {
    enqueue(state_, {detail::Outgoing::Kind::text, std::move(text)});
}

void WsSession::send_binary(std::string bytes) {
    enqueue(state_, {detail::Outgoing::Kind::binary, std::move(bytes)});
}

void WsSession::send_fragmented(std::string text, std::size_t fragment_size) {
    // The third field is the close code, unused for text. A fragment size of 0 is raised to 1, as
    // pieces of no length would make no progress.
    enqueue(state_, {detail::Outgoing::Kind::text, std::move(text), 0, std::max<std::size_t>(fragment_size, 1)});
}

void WsSession::send_message(std::string_view type, ordered_json payload, std::optional<std::string> request_id) {
    ordered_json envelope;
    envelope["type"] = type;
    // Without an id the key is left out rather than sent as null. The ordered JSON type keeps the
    // fields in the order they are added here.
    if (request_id) {
        envelope["requestId"] = *request_id;
    }
    envelope["payload"] = std::move(payload);
    envelope["timestamp"] = unix_now_ms();
    send_text(envelope.dump());
}

std::string WsSession::send_command(std::string_view type, ordered_json payload, std::string request_id) {
    if (request_id.empty()) {
        // The lock covers only the numbering and ends with this block, because send_message() ends
        // in enqueue(), which takes the same mutex. An id passed in is used as it is, so keeping
        // it unique is up to the caller.
        std::lock_guard lock(state_->shared->mutex);
        request_id = fmt::format("req-{}", state_->shared->next_id++);
    }
    send_message(type, std::move(payload), request_id);
    return request_id;
}

std::optional<ordered_json> WsSession::command(std::string_view type, ordered_json payload,
                                               std::chrono::milliseconds timeout) {
    std::string request_id = send_command(type, std::move(payload));
    // An answer that arrives before this wait begins is not missed, because the search starts at
    // the session's first frame.
    return wait_for_response(request_id, timeout);
}

void WsSession::send_register_ack(ordered_json payload) {
    send_message("controller:register_ack", std::move(payload));
}

void WsSession::send_register_rejected(ordered_json payload) {
    send_message("controller:register_rejected", std::move(payload));
}

void WsSession::send_ping(std::string payload) {
    enqueue(state_, {detail::Outgoing::Kind::ping, std::move(payload)});
}

void WsSession::send_raw(std::string bytes) {
    enqueue(state_, {detail::Outgoing::Kind::raw, std::move(bytes)});
}

void WsSession::close(std::uint16_t code, std::string reason) {
    enqueue(state_, {detail::Outgoing::Kind::close, std::move(reason), code});
}

void WsSession::drop() {
    // Goes through the outbox like a message, so it is taken only after everything queued earlier.
    // The same holds for the silence and reading switches below.
    enqueue(state_, {detail::Outgoing::Kind::drop, {}});
}

void WsSession::go_silent() {
    enqueue(state_, {detail::Outgoing::Kind::silence, {}});
}

void WsSession::stop_reading() {
    enqueue(state_, {detail::Outgoing::Kind::stop_reading, {}});
}

void WsSession::resume_reading() {
    enqueue(state_, {detail::Outgoing::Kind::resume_reading, {}});
}

// Also true once the session has ended, although its unsent items were then thrown away; check
// closed() where the difference matters.
bool WsSession::wait_sent(std::chrono::milliseconds timeout) const {
    return wait_on(*state_->shared, timeout,
                   [&] { return state_->ended || (state_->outbox.empty() && !state_->writing); });
}

// ---------------------------------------------------------------- TestController

TestController::TestController(TestControllerOptions options)
    : shared_(std::make_shared<detail::ControllerShared>(resolve(std::move(options)))) {
    // The token and the mode are set before the server starts, so its first request already finds
    // them. The pin of the CA forms the token's last part.
    shared_->enrollment_token = "tb_enroll_" + random_base64url(43) + "_" + shared_->options.ca->spki_pin();
    // Copied out of the options because set_discovery_mode() changes it later under the lock,
    // while http_reply() reads the options without one.
    shared_->discovery_mode = shared_->options.discovery_mode;
    server_ = detail::ControllerServer::start(shared_);
}

TestController::~TestController() {
    server_.reset();  // stops the thread and drops every connection
    // Tests may still hold sessions or wait on them from other threads, so the lock is needed even
    // with the server gone. A held session stays readable: its texts remain, closed() is true and
    // sends are dropped.
    std::lock_guard lock(shared_->mutex);
    for (const auto& state : shared_->session_states) {
        // A session that ended earlier keeps its own reason.
        if (!state->ended) {
            state->ended = true;
            state->end_reason = "controller stopped";
        }
        state->outbox.clear();
        state->wake_writer = nullptr;
    }
    // Break the session -> shared -> sessions cycle and release whatever the hooks captured.
    shared_->sessions.clear();
    shared_->session_states.clear();
    shared_->frame_handler = nullptr;
    shared_->handlers.clear();
    // Wakes threads still in wait_closed() or wait_sent(), whose predicates now hold.
    shared_->changed.notify_all();
}

const std::string& TestController::host() const {
    return shared_->options.host;
}

std::uint16_t TestController::port() const {
    return server_->port();
}

std::string TestController::authority() const {
    const std::string& host = shared_->options.host;
    // A colon in the host means an IPv6 address, which needs brackets to keep its colons apart
    // from the port: "::1" with port 8443 becomes "[::1]:8443", while "localhost" becomes
    // "localhost:8443".
    if (host.find(':') != std::string::npos) {
        return fmt::format("[{}]:{}", host, port());
    }
    return fmt::format("{}:{}", host, port());
}

std::string TestController::ws_url() const {
    return fmt::format("wss://{}/ws/worker", authority());
}

const TestCa& TestController::ca() const {
    return *shared_->options.ca;
}

std::string TestController::ca_pem() const {
    return shared_->options.ca->cert_pem();
}

std::string TestController::spki_pin() const {
    return shared_->options.ca->spki_pin();
}

std::string TestController::enrollment_token() const {
    return shared_->enrollment_token;
}

IssuedCert TestController::issue_worker_cert(std::string_view worker_id, std::optional<LeafOptions> options) const {
    // Options passed in replace the worker defaults as a whole and are not merged, so a caller
    // that still wants a client certificate must set client_auth itself.
    LeafOptions leaf = options.value_or(worker_leaf_options(shared_->options));
    return shared_->options.ca->issue(worker_id.empty() ? shared_->options.worker_id : worker_id, leaf);
}

ordered_json TestController::enroll_response(std::string_view certificate_pem) const {
    return shared_->enroll_response_body(certificate_pem);
}

std::expected<std::string, std::string> TestController::sign_worker_csr(std::string_view csr_pem,
                                                                        std::string_view common_name) const {
    return shared_->options.ca->sign_csr(csr_pem, worker_leaf_options(shared_->options), common_name);
}

void TestController::stall_tls_handshakes(bool on) {
    std::lock_guard lock(shared_->mutex);
    shared_->policy.stall_tls = on;
}

void TestController::stall_upgrades(bool on) {
    std::lock_guard lock(shared_->mutex);
    shared_->policy.stall_upgrade = on;
}

void TestController::refuse_upgrades(unsigned status, std::string body) {
    HttpReply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.content_type = "text/plain";
    std::lock_guard lock(shared_->mutex);
    // Holds for every upgrade that reads the policy from now on, not just the next one, until
    // accept_upgrades() clears it.
    shared_->policy.refuse_upgrade = std::move(reply);
}

// Undoes both refuse_upgrades() and stall_upgrades(), but leaves stalled TLS handshakes as they
// are.
void TestController::accept_upgrades() {
    std::lock_guard lock(shared_->mutex);
    shared_->policy.refuse_upgrade.reset();
    shared_->policy.stall_upgrade = false;
}

void TestController::set_frame_handler(std::function<void(WsSession&, const std::string&)> handler) {
    std::lock_guard lock(shared_->mutex);
    // Replaces the previous handler. A frame already being processed may still run the old one,
    // since on_text_frame() works on its own copy.
    shared_->frame_handler = std::move(handler);
}

// Sessions count from 0 in the order they opened and stay listed after they end, so waiting for
// index 1 waits for the second connection even if the first has closed. Gives null on time-out.
std::shared_ptr<WsSession> TestController::wait_for_session(std::size_t index,
                                                            std::chrono::milliseconds timeout) const {
    std::unique_lock lock(shared_->mutex);
    if (!shared_->changed.wait_for(lock, timeout, [&] { return shared_->sessions.size() > index; })) {
        return nullptr;
    }
    return shared_->sessions[index];
}

std::shared_ptr<WsSession> TestController::latest_session() const {
    std::lock_guard lock(shared_->mutex);
    // The newest session may already have ended; null means that none was opened yet.
    return shared_->sessions.empty() ? nullptr : shared_->sessions.back();
}

std::size_t TestController::session_count() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->sessions.size();
}

std::size_t TestController::tcp_connection_count() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->tcp_connections;
}

bool TestController::wait_for_tcp_connections(std::size_t count, std::chrono::milliseconds timeout) const {
    return wait_on(*shared_, timeout, [&] { return shared_->tcp_connections >= count; });
}

std::vector<std::string> TestController::tls_handshake_failures() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->tls_failures;
}

void TestController::script_reply(Endpoint endpoint, HttpReply reply) {
    std::lock_guard lock(shared_->mutex);
    shared_->scripted[endpoint].push_back(std::move(reply));
}

void TestController::set_handler(Endpoint endpoint, std::function<HttpReply(const HttpRequestRecord&)> handler) {
    std::lock_guard lock(shared_->mutex);
    shared_->handlers[endpoint] = std::move(handler);
}

void TestController::set_discovery_mode(DiscoveryMode mode) {
    std::lock_guard lock(shared_->mutex);
    shared_->discovery_mode = mode;
}

std::vector<HttpRequestRecord> TestController::http_requests() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->http_requests;
}

std::optional<HttpRequestRecord> TestController::wait_for_http_request(
    std::function<bool(const HttpRequestRecord&)> predicate, std::chrono::milliseconds timeout) const {
    std::optional<HttpRequestRecord> found;
    std::size_t checked = 0;
    // `checked` lives outside the lambda, so each wake-up tests only the new requests. The
    // predicate runs under the mutex and must not call controller functions that lock it.
    wait_on(*shared_, timeout, [&] {
        for (; checked < shared_->http_requests.size(); ++checked) {
            if (predicate(shared_->http_requests[checked])) {
                found = shared_->http_requests[checked];
                return true;
            }
        }
        return false;
    });
    return found;
}

std::optional<HttpRequestRecord> TestController::wait_for_request_to(std::string_view target_prefix,
                                                                     std::chrono::milliseconds timeout) const {
    return wait_for_http_request(
        [&](const HttpRequestRecord& request) { return request.target.starts_with(target_prefix); }, timeout);
}

std::optional<std::string> TestController::wait_for_pending_enrollment(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(shared_->mutex);
    if (!shared_->changed.wait_for(lock, timeout, [&] { return !shared_->pending_enrollments.empty(); })) {
        return std::nullopt;
    }
    // The newest request, whether decided or not. Entries are not removed, so after the first
    // enrollment this returns at once and may give an id seen before.
    return shared_->pending_enrollments.back().request_id;
}

bool TestController::decide_enrollment(std::string_view request_id, ClaimDecision decision, std::string reason) {
    std::lock_guard lock(shared_->mutex);
    for (auto& entry : shared_->pending_enrollments) {
        if (entry.request_id == request_id) {
            // The worker learns of the decision with its next claim, and a later call may change
            // it again. No notification is needed, as no wait here depends on a decision.
            entry.decision = decision;
            entry.reason = std::move(reason);
            return true;
        }
    }
    return false;
}

}  // namespace tamber_worker::testing
