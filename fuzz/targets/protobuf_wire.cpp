// The protocol buffers wire decoder on containerd's replies: each reply type,
// and a generic walk that reads every field and skips what it does not know.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "protocol/containerd.hpp"

namespace tamber_worker::fuzz {
namespace {

using namespace protocol::protobuf;

// Reads every field of a message: nested messages for length-delimited fields
// with odd numbers, text for even ones, skipping all other types.
std::optional<DecodeError> walk(Reader& reader, Key key, std::uint32_t budget) {
    switch (key.wire_type) {
        case WireType::Varint: {
            auto value = reader.varint();
            if (!value) return std::move(value.error());
            return std::nullopt;
        }
        case WireType::LengthDelimited:
            if (key.field % 2 == 1) {
                return within(reader.nested_message(budget,
                                                    [&](Key inner, std::uint32_t left) { return walk(reader, inner, left); }),
                              "Walk", "nested");
            } else {
                auto text = reader.text();
                if (!text) return std::move(text.error());
                return std::nullopt;
            }
        default: return reader.skip(key, budget);
    }
}

}  // namespace
}  // namespace tamber_worker::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tamber_worker;
    namespace containerd = protocol::containerd;
    const auto [index, bytes] = fuzz::choose(fuzz::as_text(data, size), 5);
    const auto text_of = [](const auto& decoded) {
        if (!decoded) fuzz::require(!decoded.error().text().empty(), "a decode error has a text");
    };
    switch (index) {
        case 0: text_of(containerd::decode_info_response(bytes)); break;
        case 1: text_of(containerd::decode_get_image_response(bytes)); break;
        case 2: {
            const auto chunk = containerd::decode_read_content_response(bytes);
            text_of(chunk);
            if (chunk) fuzz::require(chunk->data.size() <= bytes.size(), "a chunk is no larger than its message");
            break;
        }
        case 3: text_of(containerd::decode_list_images_response(bytes)); break;
        default: {
            protocol::protobuf::Reader reader(bytes);
            const auto error = reader.message(protocol::protobuf::kRecursionLimit, [&](auto key, std::uint32_t budget) {
                return fuzz::walk(reader, key, budget);
            });
            if (error) (void)error->text();
            break;
        }
    }
    return 0;
}
