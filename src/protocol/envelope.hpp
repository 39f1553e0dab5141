// The envelope of every controller message, and the four controller replies
// that the session consumes itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_record.hpp"

namespace tamber_worker::protocol {

struct WsMessage {
    std::string type;
    std::optional<std::string> request_id;
    json::Value payload;  // null is a value
    std::int64_t timestamp = 0;
};

// Reads one inbound text frame; of a member given twice the last counts.
// Nothing when the frame breaks any envelope rule (not JSON, not an object,
// "type" not text, "requestId" neither text nor null, "payload" or
// "timestamp" missing, a timestamp that is not a signed 64-bit integer):
// such frames are dropped without a reply.
[[nodiscard]] std::optional<WsMessage> parse_envelope(std::string_view frame);

// The compact text of one outbound frame: keys "type", ["requestId",]
// "payload", "timestamp".
[[nodiscard]] std::string to_frame(const WsMessage& message);

// An outbound message built now (timestamp from unix_now_ms, no request id).
[[nodiscard]] WsMessage outbound_message(std::string type, json::Value payload);

// Milliseconds since the Unix epoch; 0 before it.
[[nodiscard]] std::int64_t unix_now_ms();

struct ControllerRegisterAckPayload {
    std::optional<std::string> data_gateway_cert;
    std::optional<std::string> data_token;
    std::optional<std::string> model_transfer_token;
    std::optional<std::string> metrics_scrape_token;
    std::optional<std::string> release_base;
};

struct ControllerRegisterRejectedPayload {
    std::optional<std::string> type;
    std::optional<std::string> reason;
    std::optional<std::string> leader_addr;
    std::optional<std::string> expected_revision;
    std::optional<std::string> received_revision;
};

struct EvictionAllowedModel {
    std::string hf_repo;
    std::optional<std::string> revision;
};

struct CmdEvictionAdviceResponsePayload {
    std::string request_id;
    std::vector<EvictionAllowedModel> allowed;
};

struct CmdTransferGrantRefreshResponsePayload {
    std::string request_id;
    std::optional<std::string> grant;
    std::optional<std::string> error;
};

// A register_rejected payload that does not read counts as one with every key absent.
[[nodiscard]] ControllerRegisterRejectedPayload read_register_rejected(const json::Value& payload);

// A grant refresh reply with both or neither of "grant" and "error" is malformed.
[[nodiscard]] std::optional<CmdTransferGrantRefreshResponsePayload> read_grant_refresh_response(
    const json::Value& payload);

}  // namespace tamber_worker::protocol

namespace tamber_worker::json {

template <>
struct Codec<protocol::ControllerRegisterAckPayload> : RecordCodec<protocol::ControllerRegisterAckPayload> {
    using T = protocol::ControllerRegisterAckPayload;
    static constexpr std::string_view name = "struct ControllerRegisterAckPayload";
    static constexpr auto fields = std::tuple{
        optional("dataGatewayCert", &T::data_gateway_cert),
        optional("dataToken", &T::data_token),
        optional("modelTransferToken", &T::model_transfer_token),
        optional("metricsScrapeToken", &T::metrics_scrape_token),
        optional("releaseBase", &T::release_base),
    };
};

template <>
struct Codec<protocol::ControllerRegisterRejectedPayload> : RecordCodec<protocol::ControllerRegisterRejectedPayload> {
    using T = protocol::ControllerRegisterRejectedPayload;
    static constexpr std::string_view name = "struct ControllerRegisterRejectedPayload";
    static constexpr auto fields = std::tuple{
        optional("type", &T::type),
        optional("reason", &T::reason),
        optional("leader_addr", &T::leader_addr),
        optional("expectedRevision", &T::expected_revision),
        optional("receivedRevision", &T::received_revision),
    };
};

template <>
struct Codec<protocol::EvictionAllowedModel> : RecordCodec<protocol::EvictionAllowedModel> {
    using T = protocol::EvictionAllowedModel;
    static constexpr std::string_view name = "struct EvictionAllowedModel";
    static constexpr auto fields = std::tuple{
        required("hfRepo", &T::hf_repo),
        optional("revision", &T::revision),
    };
};

template <>
struct Codec<protocol::CmdEvictionAdviceResponsePayload> : RecordCodec<protocol::CmdEvictionAdviceResponsePayload> {
    using T = protocol::CmdEvictionAdviceResponsePayload;
    static constexpr std::string_view name = "struct CmdEvictionAdviceResponsePayload";
    static constexpr auto fields = std::tuple{
        required("requestId", &T::request_id),
        required("allowed", &T::allowed),
    };
};

template <>
struct Codec<protocol::CmdTransferGrantRefreshResponsePayload>
    : RecordCodec<protocol::CmdTransferGrantRefreshResponsePayload> {
    using T = protocol::CmdTransferGrantRefreshResponsePayload;
    static constexpr std::string_view name = "struct CmdTransferGrantRefreshResponsePayload";
    static constexpr auto fields = std::tuple{
        required("requestId", &T::request_id),
        optional("grant", &T::grant),
        optional("error", &T::error),
    };
};

}  // namespace tamber_worker::json
