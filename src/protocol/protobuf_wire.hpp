// The protocol buffers wire format, as far as the worker's containerd
// messages need it: writing length-delimited and varint fields, and reading
// keys, varints, length-delimited values and nested messages, skipping unknown
// fields (groups included) within a nesting budget. Failures carry fixed
// texts and the (message, field) places they occurred in.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamber_worker::protocol::protobuf {

enum class WireType : std::uint8_t {
    Varint = 0,
    SixtyFourBit = 1,
    LengthDelimited = 2,
    StartGroup = 3,
    EndGroup = 4,
    ThirtyTwoBit = 5,
};

[[nodiscard]] std::string_view wire_type_name(WireType type);

// Nested messages and skipped groups a decoded message may hold, counting
// levels below the top-level message.
inline constexpr std::uint32_t kRecursionLimit = 100;

struct DecodeError {
    std::string description;
    // (message, field) where the error occurred, innermost first.
    std::vector<std::pair<std::string_view, std::string_view>> places;

    // "failed to decode Protobuf message: Inner.field: Outer.field: description"
    [[nodiscard]] std::string text() const;
};

// Adds the place (message, field) to an error, if there is one.
[[nodiscard]] std::optional<DecodeError> within(std::optional<DecodeError> error, std::string_view message,
                                                std::string_view field);

template <class T>
using Decoded = std::expected<T, DecodeError>;

struct Key {
    std::uint32_t field = 0;
    WireType wire_type = WireType::Varint;
};

// Builds one message. Proto3: fields of the default value are left out.
class Writer {
public:
    void string_field(std::uint32_t field, std::string_view value);
    // One element of a repeated string field, written even when empty.
    void string_element(std::uint32_t field, std::string_view value);
    void int64_field(std::uint32_t field, std::int64_t value);

    [[nodiscard]] std::string take() && { return std::move(bytes_); }

private:
    void key(std::uint32_t field, WireType type);
    void varint(std::uint64_t value);

    std::string bytes_;
};

// Reads from one encoded message. Lengths are checked against the end of the
// input ("buffer underflow"); a nested message that overruns its declared
// length fails once it has been read ("delimited length exceeded").
class Reader {
public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}

    [[nodiscard]] std::size_t remaining() const { return bytes_.size() - position_; }

    [[nodiscard]] Decoded<Key> key();
    [[nodiscard]] Decoded<std::uint64_t> varint();
    // The bytes of a length-delimited value.
    [[nodiscard]] Decoded<std::string_view> length_delimited();
    // A length-delimited value that must be UTF-8.
    [[nodiscard]] Decoded<std::string> text();

    // Passes over a field that the message does not keep. `budget` is the
    // nesting still allowed where the field stands.
    [[nodiscard]] std::optional<DecodeError> skip(Key key, std::uint32_t budget);

    // Reads the fields of a message: all remaining input at the top level, or
    // (nested) the declared length that precedes them. `field` is called with
    // each key and the budget for the field's own nesting, and returns an
    // error or nothing.
    template <class OnField>
    [[nodiscard]] std::optional<DecodeError> message(std::uint32_t budget, OnField&& field) {
        while (remaining() > 0) {
            auto next = key();
            if (!next) return std::move(next.error());
            if (auto error = field(*next, budget)) return error;
        }
        return std::nullopt;
    }

    template <class OnField>
    [[nodiscard]] std::optional<DecodeError> nested_message(std::uint32_t budget, OnField&& field) {
        if (budget == 0) return recursion_limit();
        auto length = varint();
        if (!length) return std::move(length.error());
        if (*length > remaining()) return underflow();
        const std::size_t end = position_ + static_cast<std::size_t>(*length);
        while (position_ < end) {
            auto next = key();
            if (!next) return std::move(next.error());
            if (auto error = field(*next, budget - 1)) return error;
        }
        if (position_ != end) return DecodeError{"delimited length exceeded", {}};
        return std::nullopt;
    }

private:
    static DecodeError underflow() { return DecodeError{"buffer underflow", {}}; }
    static DecodeError recursion_limit() { return DecodeError{"recursion limit reached", {}}; }

    std::string_view bytes_;
    std::size_t position_ = 0;
};

// "invalid wire type: {} (expected {})" unless `key` has the expected type.
[[nodiscard]] std::optional<DecodeError> expect_wire_type(Key key, WireType expected);

}  // namespace tamber_worker::protocol::protobuf
