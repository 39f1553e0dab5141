/*
 * Converts between text frames and WsMessage, stamps outbound messages, and reads two controller
 * replies whose malformed forms are handled differently: a rejection falls back to an empty
 * record, a grant refresh yields nothing.
 */
#include "protocol/envelope.hpp"

#include <chrono>

#include "protocol/record_support.hpp"

namespace tamber_worker::json {

// Specialized in this source file, ahead of the json::read and json::write calls below that need
// it.
template <>
struct Codec<protocol::WsMessage> : RecordCodec<protocol::WsMessage> {
    using T = protocol::WsMessage;
    static constexpr std::string_view name = "struct WsMessage";
    static constexpr auto fields = std::tuple{
        required("type", &T::type),
        optional("requestId", &T::request_id).omitted_when_none(),
        required("payload", &T::payload),
        required("timestamp", &T::timestamp),
    };
    static constexpr RecordPolicy policy{.array = ArrayForm::Refuse};
};

}  // namespace tamber_worker::json

namespace tamber_worker::protocol {

std::optional<WsMessage> parse_envelope(std::string_view frame) {
    auto value = json::parse(frame);
    if (!value || !value->is_object()) return std::nullopt;
    // The envelope's own keys: a repeated one counts with its last value, so
    // that the command is answered instead of dropped. The payload keeps its
    // members as given; the router refuses a repeat inside it.
    auto last_wins = records::read_json_object(*value);
    if (!last_wins) return std::nullopt;
    auto message = json::read<WsMessage>(*last_wins);
    if (!message) return std::nullopt;
    return std::move(*message);
}

std::string to_frame(const WsMessage& message) { return json::dump(json::write(message)); }

WsMessage outbound_message(std::string type, json::Value payload) {
    // Aggregate initialization follows the member order of WsMessage, so reordering the struct's
    // members would break this line.
    return WsMessage{std::move(type), std::nullopt, std::move(payload), unix_now_ms()};
}

std::int64_t unix_now_ms() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    // A clock set before 1970 gives a negative count, which becomes 0.
    return millis < 0 ? 0 : static_cast<std::int64_t>(millis);
}

ControllerRegisterRejectedPayload read_register_rejected(const json::Value& payload) {
    auto record = json::read<ControllerRegisterRejectedPayload>(payload);
    return record ? std::move(*record) : ControllerRegisterRejectedPayload{};
}

std::optional<CmdTransferGrantRefreshResponsePayload> read_grant_refresh_response(const json::Value& payload) {
    auto record = json::read<CmdTransferGrantRefreshResponsePayload>(payload);
    // Equal has_value() results mean both or neither are present. A grant alone compares true with
    // false and passes; an empty string still counts as present.
    if (!record || record->grant.has_value() == record->error.has_value()) return std::nullopt;
    return std::move(*record);
}

}  // namespace tamber_worker::protocol
