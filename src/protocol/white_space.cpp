/*
 * Recognises white space directly in UTF-8 bytes, without decoding code points, and builds
 * trimming, the blank test and splitting on that one matcher. It looks only at the start of a
 * view; the search from the end reuses it on short tails, and the splitter asks it at each
 * character position. Results are views into the caller's text, which must outlive them.
 */
#include "protocol/white_space.hpp"

#include <cstdint>

namespace tamber_worker::protocol {

namespace {

// Length in bytes of the white-space character at the start of `text`, or 0.
std::size_t white_space_at(std::string_view text) {
    // Plain char may be signed; without the cast 0xC2 could compare as a negative number.
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    if (text.empty()) return 0;
    const std::uint8_t first = byte(0);
    if (first == ' ' || (first >= 0x09 && first <= 0x0D)) return 1;
    if (text.size() >= 2 && first == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;  // U+0085, U+00A0
    if (text.size() < 3) return 0;
    const std::uint8_t second = byte(1);
    const std::uint8_t third = byte(2);
    if (first == 0xE1 && second == 0x9A && third == 0x80) return 3;  // U+1680
    if (first == 0xE2 && second == 0x80) {
        // U+2000..U+200A, U+2028, U+2029, U+202F
        if ((third >= 0x80 && third <= 0x8A) || third == 0xA8 || third == 0xA9 || third == 0xAF) return 3;
    }
    if (first == 0xE2 && second == 0x81 && third == 0x9F) return 3;  // U+205F
    if (first == 0xE3 && second == 0x80 && third == 0x80) return 3;  // U+3000
    return 0;
}

// Length in bytes of the white-space character that ends `text`, or 0.
std::size_t white_space_before_end(std::string_view text) {
    // The match must fill the whole tail. For "x a" the two-byte tail " a" starts with a space,
    // but 1 is not 2, so nothing is trimmed.
    for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
        const std::string_view tail = text.substr(text.size() - length);
        if (white_space_at(tail) == length) return length;
    }
    return 0;
}

// Length in bytes of the (possibly invalid) character at the start of `text`.
std::size_t character_at(std::string_view text) {
    // `text` must not be empty; the splitting loop calls this only while bytes remain.
    const auto first = static_cast<std::uint8_t>(text[0]);
    std::size_t length = first < 0x80 ? 1 : first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
    if (length > text.size()) return 1;
    // A broken sequence counts as one byte, so E3 20 41 advances by 1 and the space after E3 is
    // still found.
    for (std::size_t i = 1; i < length; ++i) {
        if ((static_cast<std::uint8_t>(text[i]) & 0xC0) != 0x80) return 1;
    }
    return length;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    while (const std::size_t length = white_space_at(text)) text.remove_prefix(length);
    while (const std::size_t length = white_space_before_end(text)) text.remove_suffix(length);
    return text;
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t start = 0;
    std::size_t position = 0;
    while (position < text.size()) {
        if (const std::size_t space = white_space_at(text.substr(position))) {
            // Nothing lies between adjacent white-space characters, so no empty word is stored.
            if (position > start) words.push_back(text.substr(start, position - start));
            position += space;
            start = position;
        } else {
            position += character_at(text.substr(position));
        }
    }
    // The last word has no white space after it to trigger the push in the loop.
    if (position > start) words.push_back(text.substr(start, position - start));
    return words;
}

}  // namespace tamber_worker::protocol
