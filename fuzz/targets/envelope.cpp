// The envelope of controller frames, and the replies the session reads from
// its payload. A frame that reads must write back to a frame that reads the same.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "protocol/envelope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tamber_worker;
    const auto message = protocol::parse_envelope(fuzz::as_text(data, size));
    if (!message) return 0;

    const std::string frame = protocol::to_frame(*message);
    const auto again = protocol::parse_envelope(frame);
    fuzz::require(again.has_value(), "a written frame reads back");
    fuzz::require(again->type == message->type && again->request_id == message->request_id &&
                      again->timestamp == message->timestamp &&
                      json::dump(again->payload) == json::dump(message->payload),
                  "a written frame reads back unchanged");
    // The command router refuses a payload with a key given twice: the frame
    // and its payload must keep both keys visible to it.
    const auto duplicate = json::find_duplicate_member(message->payload);
    const auto duplicate_again = json::find_duplicate_member(again->payload);
    fuzz::require(duplicate.has_value() == duplicate_again.has_value() &&
                      (!duplicate || (duplicate->message == duplicate_again->message && duplicate->path == duplicate_again->path)),
                  "a key given twice in a payload stays visible in the frame written back");

    (void)protocol::read_register_rejected(message->payload);
    (void)protocol::read_grant_refresh_response(message->payload);
    (void)json::read<protocol::ControllerRegisterAckPayload>(message->payload);
    (void)json::read<protocol::CmdEvictionAdviceResponsePayload>(message->payload);
    return 0;
}
