/*
 * Validates, repairs, cuts and escapes UTF-8 text. `utf8_sequence` measures one step at the front
 * of a view, positive for a valid character and negative for bytes to reject together;
 * `is_valid_utf8` and `utf8_lossy` walk the text by these steps. `utf8_incomplete_suffix` uses the
 * negative result to tell a character cut short from a wrong one. `utf8_tail` and
 * `printable_excerpt` find their cuts by the continuation bits alone.
 */
#include "util/utf8.hpp"

#include <fmt/format.h>

#include <cstddef>

namespace tamber_worker::util {

namespace {

// Length of the valid UTF-8 sequence at the start of `bytes`, or the negated
// length of its maximal invalid subpart.
int utf8_sequence(std::string_view bytes) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    // Needs at least one byte; the callers see to that.
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return 1;
    }
    int length = 0;
    // Bounds of the second byte, narrowed for four leads: E0 and F0 would otherwise allow overlong
    // forms, ED the surrogates from U+D800, and F4 values above U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        // Stray continuation bytes, C0 and C1 (overlong forms only) and F5 to FF begin no
        // character.
        return -1;
    }
    for (int i = 1; i < length; ++i) {
        if (static_cast<std::size_t>(i) >= bytes.size()) {
            return -i;
        }
        const unsigned char next = byte(static_cast<std::size_t>(i));
        const unsigned char min = i == 1 ? low : 0x80;
        const unsigned char max = i == 1 ? high : 0xBF;
        if (next < min || next > max) {
            // The wrong byte is not counted, as it may begin the next character: E2 82 41 gives -2
            // and leaves 41.
            return -i;
        }
    }
    return length;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        if (static_cast<unsigned char>(bytes.front()) < 0x80) {
            bytes.remove_prefix(1);
            continue;
        }
        const int length = utf8_sequence(bytes);
        if (length < 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(length));
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string text;
    // A first guess only: one invalid byte becomes three.
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        const int length = utf8_sequence(bytes);
        if (length > 0) {
            text.append(bytes.substr(0, static_cast<std::size_t>(length)));
            bytes.remove_prefix(static_cast<std::size_t>(length));
        } else {
            text.append("\xEF\xBF\xBD");
            bytes.remove_prefix(static_cast<std::size_t>(-length));
        }
    }
    return text;
}

std::size_t utf8_incomplete_suffix(std::string_view bytes) {
    // The longest character has 4 bytes, so at most 3 can be waiting for the rest.
    for (std::size_t length = 1; length <= 3 && length <= bytes.size(); ++length) {
        const std::string_view suffix = bytes.substr(bytes.size() - length);
        const auto lead = static_cast<unsigned char>(suffix.front());
        // ASCII is passed over too, but the test below then fails: E2 41 gives -1, not -2, so
        // nothing is held back.
        if (lead < 0xC2 || lead > 0xF4) continue;
        // Every byte present is right and the sequence runs past the end.
        if (utf8_sequence(suffix) == -static_cast<int>(length)) return length;
        return 0;
    }
    return 0;
}

std::string_view utf8_tail(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    // The start moves forward, so the result can be shorter than the limit: 61 C3 A9 with a limit
    // of 1 starts at A9, skips it and gives an empty view.
    std::size_t start = text.size() - max_bytes;
    // Continuation bytes (10xxxxxx) never begin a character.
    while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
    return text.substr(start);
}

std::string printable_excerpt(std::string_view bytes, std::size_t max_bytes) {
    std::string_view kept = bytes;
    if (kept.size() > max_bytes) {
        // `kept[end]` is the first byte left out; if it continues a character, the cut moves back
        // to the lead. With 61 C3 A9 and a limit of 2, `end` goes from 2 to 1.
        std::size_t end = max_bytes;
        while (end > 0 && (static_cast<unsigned char>(kept[end]) & 0xC0) == 0x80) --end;
        kept = kept.substr(0, end);
    }
    // After the repair C2 can only be a lead byte, so the loop may test byte by byte. Escapes and
    // U+FFFD can make the result longer than `max_bytes`.
    const std::string text = utf8_lossy(kept);
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size(); ++at) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\r') {
            out += "\\r";
        } else if (byte == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            out += fmt::format("\\x{:02x}", byte);
        } else if (byte == 0xC2 && at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) < 0xA0) {
            // U+0080..U+009F: the C1 controls (a terminal reads some of them).
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[at + 1]));
            // The escape covers both bytes of the character.
            ++at;
        } else {
            out.push_back(text[at]);
        }
    }
    if (kept.size() < bytes.size()) out += fmt::format("\u2026 ({} more bytes)", bytes.size() - kept.size());
    return out;
}

}  // namespace tamber_worker::util
