/*
 * Turns a refusal's kind into what a client sees of it: an English message, an HTTP status and a
 * short code for programs. Three parallel switches supply these parts, and into_response() joins
 * them into a JSON body and adds the headers that some kinds call for. The methods only read the
 * error, so they can be called repeatedly and in any order. A new kind needs a case in each of the
 * three switches, and one in into_response() if its clients need a further header.
 */
#include "gateway/gateway_error.hpp"

#include <fmt/format.h>

#include "util/json.hpp"

namespace tamber_worker::gateway {

std::string GatewayError::message() const {
    switch (kind_) {
        case Kind::MissingDataToken: return "missing or invalid data token";
        case Kind::NoSuchEngineRoute: return "no such engine route";
        // Whatever was passed to engine_unreachable() reaches the client word for word, through
        // into_response().
        case Kind::EngineUnreachable: return fmt::format("engine unreachable: {}", text_);
        // Formatted from the constant, so the text follows a change of the cap; it now reads
        // "67108864-byte".
        case Kind::BodyTooLarge: return fmt::format("request body exceeds the {}-byte cap", kRelayBodyCap);
        case Kind::PeerServingForbidden: return "peer file serving is forbidden";
        case Kind::PeerSessionBusy: return "another peer transfer session is active";
        case Kind::InvalidRange: return "invalid byte range";
        case Kind::RegistryAuthRequired: return "registry authentication required";
        case Kind::MethodNotAllowed: return "method not allowed";
        case Kind::Draining: return "gateway generation is draining";
        case Kind::RelayBodiesBusy: return "the gateway is buffering too many request bodies";
        case Kind::BadRequestTarget: return "malformed request target";
        case Kind::HeadTooLarge: return "request head too large";
        case Kind::ListenerFull: return "the listener is serving as many connections as it takes; retry shortly";
        case Kind::ScrapeWithBody: return "a metrics scrape carries no request body";
        case Kind::RequestBodyTooSlow: return "request body not received in time";
        case Kind::ScrapeAnswerTooLarge:
            return fmt::format("engine metrics answer exceeds the {}-byte cap", kScrapeAnswerCap);
    }
    // Each enumerator returns above, so only a value outside the enum gets here. message(),
    // status() and code() all fall back to their NoSuchEngineRoute answer, which keeps the three
    // consistent.
    return "no such engine route";
}

// A status alone does not identify the refusal: Draining, RelayBodiesBusy and ListenerFull all
// give 503, and of these only Draining has a code() of its own.
unsigned GatewayError::status() const {
    switch (kind_) {
        case Kind::MissingDataToken: return 401;
        case Kind::NoSuchEngineRoute: return 404;
        case Kind::EngineUnreachable: return 502;
        case Kind::BodyTooLarge: return 413;
        case Kind::PeerServingForbidden: return 403;
        case Kind::PeerSessionBusy: return 429;
        case Kind::InvalidRange: return 416;
        case Kind::RegistryAuthRequired: return 401;
        case Kind::MethodNotAllowed: return 405;
        case Kind::Draining: return 503;
        case Kind::RelayBodiesBusy: return 503;
        case Kind::BadRequestTarget: return 400;
        case Kind::HeadTooLarge: return 431;
        case Kind::ListenerFull: return 503;
        case Kind::ScrapeWithBody: return 400;
        case Kind::RequestBodyTooSlow: return 408;
        case Kind::ScrapeAnswerTooLarge: return 502;
    }
    return 404;
}

// The views point at string literals, so they outlive the error object.
std::string_view GatewayError::code() const {
    switch (kind_) {
        case Kind::MissingDataToken: return "unauthorized";
        case Kind::NoSuchEngineRoute: return "not_found";
        case Kind::EngineUnreachable: return "bad_gateway";
        case Kind::BodyTooLarge: return "payload_too_large";
        case Kind::PeerServingForbidden: return "forbidden";
        case Kind::PeerSessionBusy: return "too_many_requests";
        case Kind::InvalidRange: return "range_not_satisfiable";
        case Kind::RegistryAuthRequired: return "unauthorized";
        case Kind::MethodNotAllowed: return "method_not_allowed";
        case Kind::Draining: return "gateway_draining";
        case Kind::RelayBodiesBusy: return "service_unavailable";
        case Kind::BadRequestTarget: return "bad_request";
        case Kind::HeadTooLarge: return "request_header_fields_too_large";
        case Kind::ListenerFull: return "service_unavailable";
        case Kind::ScrapeWithBody: return "bad_request";
        case Kind::RequestBodyTooSlow: return "request_timeout";
        case Kind::ScrapeAnswerTooLarge: return "bad_gateway";
    }
    return "not_found";
}

HttpResponse GatewayError::into_response() const {
    json::Value inner = json::Value::object();
    inner["message"] = message();
    inner["type"] = "gateway_error";
    inner["code"] = std::string(code());
    json::Value body = json::Value::object();
    body["error"] = std::move(inner);

    HttpResponse response;
    response.status = status();
    response.body = json::dump(body);
    response.headers.emplace_back("Content-Type", "application/json");
    // The default adds nothing, so Draining, for one, is a 503 without a Retry-After.
    switch (kind_) {
        case Kind::PeerSessionBusy:
        case Kind::RelayBodiesBusy: response.headers.emplace_back("Retry-After", "1"); break;
        case Kind::ListenerFull:
            response.headers.emplace_back("Retry-After", std::string(kListenerFullRetryAfter));
            response.headers.emplace_back("Connection", "close");
            break;
        // The unread rest of the body may still arrive, and on a kept connection it would be taken
        // for the start of the next request.
        case Kind::RequestBodyTooSlow: response.headers.emplace_back("Connection", "close"); break;
        case Kind::InvalidRange: response.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size_)); break;
        // The challenge tells the client to repeat the request with Basic credentials.
        case Kind::RegistryAuthRequired: response.headers.emplace_back("WWW-Authenticate", "Basic realm=\"tmbr\""); break;
        default: break;
    }
    return response;
}

}  // namespace tamber_worker::gateway
