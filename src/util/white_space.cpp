#include "util/white_space.hpp"

#include <cstdint>
#include <optional>

namespace tamber_worker::util {

namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

struct Decoded {
    char32_t code_point;
    std::size_t length;
};

// The code point that starts at `at`, for the lengths white space can have (1 to 3 bytes).
// An overlong form (C0 A0 for a space) is not a code point: it is kept like any invalid byte.
std::optional<Decoded> decode_at(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(at);
    if (lead < 0x80) return Decoded{lead, 1};
    const auto continuation = [&](std::size_t i) { return i < text.size() && (byte(i) & 0xC0) == 0x80; };
    if ((lead & 0xE0) == 0xC0 && continuation(at + 1)) {
        const auto code_point = static_cast<char32_t>(((lead & 0x1F) << 6) | (byte(at + 1) & 0x3F));
        if (code_point < 0x80) return std::nullopt;
        return Decoded{code_point, 2};
    }
    if ((lead & 0xF0) == 0xE0 && continuation(at + 1) && continuation(at + 2)) {
        const auto code_point =
            static_cast<char32_t>(((lead & 0x0F) << 12) | ((byte(at + 1) & 0x3F) << 6) | (byte(at + 2) & 0x3F));
        if (code_point < 0x800) return std::nullopt;
        return Decoded{code_point, 3};
    }
    return std::nullopt;
}

// Length of the white-space character that ends at `end`, or 0.
std::size_t white_space_ending_at(std::string_view text, std::size_t end) {
    for (std::size_t length = 1; length <= 3 && length <= end; ++length) {
        const auto decoded = decode_at(text, end - length);
        if (decoded && decoded->length == length) return is_white_space(decoded->code_point) ? length : 0;
    }
    return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto decoded = decode_at(text, begin);
        if (!decoded || !is_white_space(decoded->code_point)) break;
        begin += decoded->length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        const std::size_t length = white_space_ending_at(text, end);
        if (length == 0 || end - length < begin) break;
        end -= length;
    }
    return text.substr(begin, end - begin);
}

}  // namespace tamber_worker::util
