/*
 * Encodes and decodes the protobuf wire format on top of one primitive, the varint, which carries
 * keys, lengths and integer values alike. The writer appends to a single buffer, each key before
 * its value. The reader moves one position forward through a view of the input, so a caller must
 * take a key first and then read or skip exactly the value it announces. Errors are returned as
 * values, and enclosing messages add their place as the error passes outwards.
 */
#include "protocol/protobuf_wire.hpp"

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace tamber_worker::protocol::protobuf {

namespace {

// A varint byte carries 7 bits: nine hold 63, so a 64-bit value needs a tenth.
constexpr std::size_t kMaxVarintBytes = 10;

}  // namespace

std::string_view wire_type_name(WireType type) {
    switch (type) {
        case WireType::Varint: return "Varint";
        case WireType::SixtyFourBit: return "SixtyFourBit";
        case WireType::LengthDelimited: return "LengthDelimited";
        case WireType::StartGroup: return "StartGroup";
        case WireType::EndGroup: return "EndGroup";
        case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
    }
    // Reached only by a value outside the enumerators, which a cast could produce.
    return "Unknown";
}

std::string DecodeError::text() const {
    std::string text = "failed to decode Protobuf message: ";
    for (const auto& [message, field] : places) text += fmt::format("{}.{}: ", message, field);
    text += description;
    return text;
}

// Appending while the error travels outwards is what keeps the places innermost first; no error
// passes through unchanged.
std::optional<DecodeError> within(std::optional<DecodeError> error, std::string_view message, std::string_view field) {
    if (error) error->places.emplace_back(message, field);
    return error;
}

// Low 7 bits go first, and the high bit marks that more bytes follow: 300 gives 0xAC (44 with the
// high bit), then 0x02. Zero still writes one byte.
void Writer::varint(std::uint64_t value) {
    while (value >= 0x80) {
        bytes_.push_back(static_cast<char>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    bytes_.push_back(static_cast<char>(value));
}

void Writer::key(std::uint32_t field, WireType type) {
    // The type fills the low three bits, so field 1 as LengthDelimited is 1 << 3 | 2 = 0x0A.
    // Widening before the shift keeps the top bits of a large field number.
    varint((static_cast<std::uint64_t>(field) << 3) | static_cast<std::uint64_t>(type));
}

void Writer::string_field(std::uint32_t field, std::string_view value) {
    if (!value.empty()) string_element(field, value);
}

void Writer::string_element(std::uint32_t field, std::string_view value) {
    key(field, WireType::LengthDelimited);
    varint(value.size());
    bytes_.append(value);
}

void Writer::int64_field(std::uint32_t field, std::int64_t value) {
    if (value == 0) return;
    key(field, WireType::Varint);
    varint(static_cast<std::uint64_t>(value));  // negative values take ten bytes, as int64 does
}

// Fails when the input ends before a byte without the high bit, or when the value does not fit 64
// bits. The bytes read by then stay consumed, so a failed reader cannot retry from the same place.
Decoded<std::uint64_t> Reader::varint() {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < kMaxVarintBytes && position_ < bytes_.size(); ++i) {
        const auto byte = static_cast<std::uint8_t>(bytes_[position_++]);
        // The tenth byte may only hold the top bit of a 64-bit value.
        if (i == kMaxVarintBytes - 1 && byte > 1) break;
        value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
        if (byte < 0x80) return value;
    }
    return std::unexpected(DecodeError{"invalid varint", {}});
}

Decoded<Key> Reader::key() {
    auto raw = varint();
    if (!raw) return std::unexpected(std::move(raw.error()));
    // A key must fit 32 bits; with three taken by the type, the field number is at most 2^29 - 1.
    if (*raw > 0xFFFF'FFFFu) return std::unexpected(DecodeError{fmt::format("invalid key value: {}", *raw), {}});
    const auto type = static_cast<std::uint8_t>(*raw & 0x7);
    if (type > static_cast<std::uint8_t>(WireType::ThirtyTwoBit)) {
        return std::unexpected(DecodeError{fmt::format("invalid wire type value: {}", type), {}});
    }
    const auto field = static_cast<std::uint32_t>(*raw >> 3);
    if (field == 0) return std::unexpected(DecodeError{"invalid tag value: 0", {}});
    return Key{field, static_cast<WireType>(type)};
}

Decoded<std::string_view> Reader::length_delimited() {
    auto length = varint();
    if (!length) return std::unexpected(std::move(length.error()));
    // Compared as 64 bits before the cast to size_t, so a huge length cannot be cut down to one
    // that seems to fit.
    if (*length > remaining()) return std::unexpected(underflow());
    // The result is a view into the reader's input and is valid only as long as those bytes are.
    const std::string_view value = bytes_.substr(position_, static_cast<std::size_t>(*length));
    position_ += value.size();
    return value;
}

Decoded<std::string> Reader::text() {
    auto bytes = length_delimited();
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (!util::is_valid_utf8(*bytes)) {
        return std::unexpected(DecodeError{"invalid string value: data is not UTF-8 encoded", {}});
    }
    return std::string(*bytes);
}

// The budget is tested before the wire type, so at 0 even a plain varint field is refused. Each
// group level passes on one less, which bounds the recursion on deeply nested input.
std::optional<DecodeError> Reader::skip(Key key, std::uint32_t budget) {
    if (budget == 0) return recursion_limit();
    // Stays 0 for varints and groups, which have consumed their bytes by the end of the switch;
    // the other types leave their payload size here for the shared bounds check below.
    std::uint64_t length = 0;
    switch (key.wire_type) {
        case WireType::Varint: {
            auto value = varint();
            if (!value) return std::move(value.error());
            break;
        }
        case WireType::SixtyFourBit: length = 8; break;
        case WireType::ThirtyTwoBit: length = 4; break;
        case WireType::LengthDelimited: {
            auto value = varint();
            if (!value) return std::move(value.error());
            length = *value;
            break;
        }
        case WireType::StartGroup:
            // A group has no length, so its fields are skipped one by one until an end key with
            // the same field number. That end key is taken here, so one that reaches the switch
            // itself has no open group.
            while (true) {
                auto inner = this->key();
                if (!inner) return std::move(inner.error());
                if (inner->wire_type == WireType::EndGroup) {
                    if (inner->field != key.field) return DecodeError{"unexpected end group tag", {}};
                    break;
                }
                if (auto error = skip(*inner, budget - 1)) return error;
            }
            break;
        case WireType::EndGroup: return DecodeError{"unexpected end group tag", {}};
    }
    if (length > remaining()) return underflow();
    position_ += static_cast<std::size_t>(length);
    return std::nullopt;
}

std::optional<DecodeError> expect_wire_type(Key key, WireType expected) {
    if (key.wire_type == expected) return std::nullopt;
    return DecodeError{
        fmt::format("invalid wire type: {} (expected {})", wire_type_name(key.wire_type), wire_type_name(expected)),
        {}};
}

}  // namespace tamber_worker::protocol::protobuf
