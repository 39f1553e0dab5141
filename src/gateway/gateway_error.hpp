// Every refusal of the two listeners' request handlers, and the JSON error
// response it becomes. A response never says more than its variant's fixed
// message, so a client cannot learn which check failed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "gateway/http_message.hpp"

namespace tamber_worker::gateway {

// The engine relay's inclusive cap on a buffered request body.
inline constexpr std::uint64_t kRelayBodyCap = 67'108'864;
// The inclusive cap on an engine's answer to a metrics scrape, which the
// relay takes whole before it writes it.
inline constexpr std::uint64_t kScrapeAnswerCap = 8'388'608;
// The seconds a client over a listener's let-in limit is asked to wait: a
// place comes free as soon as a connection let in ends.
inline constexpr std::string_view kListenerFullRetryAfter = "2";

class GatewayError {
public:
    enum class Kind {
        MissingDataToken,
        NoSuchEngineRoute,
        EngineUnreachable,
        BodyTooLarge,
        PeerServingForbidden,
        PeerSessionBusy,
        InvalidRange,
        RegistryAuthRequired,
        MethodNotAllowed,
        Draining,
        // The relay's process-wide memory for buffered request bodies is in use.
        RelayBodiesBusy,
        // A request target that is not a path with an optional query.
        BadRequestTarget,
        // A request head over the server's limit; the connection ends after it.
        HeadTooLarge,
        // A credentialed request beyond the listener's let-in limit; the
        // connection ends after it.
        ListenerFull,
        // A request with the metrics scrape token that carries a body.
        ScrapeWithBody,
        // A relayed request body not whole within its time; the connection
        // ends after it.
        RequestBodyTooSlow,
        // An engine's answer to a metrics scrape over kScrapeAnswerCap.
        ScrapeAnswerTooLarge,
    };

    [[nodiscard]] static GatewayError missing_data_token() { return GatewayError(Kind::MissingDataToken); }
    [[nodiscard]] static GatewayError no_such_engine_route() { return GatewayError(Kind::NoSuchEngineRoute); }
    [[nodiscard]] static GatewayError engine_unreachable(std::string text) {
        return GatewayError(Kind::EngineUnreachable, std::move(text));
    }
    [[nodiscard]] static GatewayError body_too_large() { return GatewayError(Kind::BodyTooLarge); }
    [[nodiscard]] static GatewayError peer_serving_forbidden() { return GatewayError(Kind::PeerServingForbidden); }
    [[nodiscard]] static GatewayError peer_session_busy() { return GatewayError(Kind::PeerSessionBusy); }
    [[nodiscard]] static GatewayError invalid_range(std::uint64_t size) {
        GatewayError error(Kind::InvalidRange);
        error.size_ = size;
        return error;
    }
    [[nodiscard]] static GatewayError registry_auth_required() { return GatewayError(Kind::RegistryAuthRequired); }
    [[nodiscard]] static GatewayError method_not_allowed() { return GatewayError(Kind::MethodNotAllowed); }
    [[nodiscard]] static GatewayError draining() { return GatewayError(Kind::Draining); }
    [[nodiscard]] static GatewayError relay_bodies_busy() { return GatewayError(Kind::RelayBodiesBusy); }
    [[nodiscard]] static GatewayError bad_request_target() { return GatewayError(Kind::BadRequestTarget); }
    [[nodiscard]] static GatewayError head_too_large() { return GatewayError(Kind::HeadTooLarge); }
    [[nodiscard]] static GatewayError listener_full() { return GatewayError(Kind::ListenerFull); }
    [[nodiscard]] static GatewayError scrape_with_body() { return GatewayError(Kind::ScrapeWithBody); }
    [[nodiscard]] static GatewayError request_body_too_slow() { return GatewayError(Kind::RequestBodyTooSlow); }
    [[nodiscard]] static GatewayError scrape_answer_too_large() { return GatewayError(Kind::ScrapeAnswerTooLarge); }

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] std::string message() const;
    [[nodiscard]] unsigned status() const;
    [[nodiscard]] std::string_view code() const;

    // Status, Content-Type "application/json", the variant's extra header and
    // {"error":{"message":…,"type":"gateway_error","code":…}}.
    [[nodiscard]] HttpResponse into_response() const;

private:
    explicit GatewayError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
    std::uint64_t size_ = 0;
};

}  // namespace tamber_worker::gateway
