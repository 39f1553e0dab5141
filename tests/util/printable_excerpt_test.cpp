// Peer text made fit for one log line or one error message.
#include <gtest/gtest.h>

#include <string>

#include "util/utf8.hpp"

namespace tamber_worker::util {
namespace {

TEST(PrintableExcerpt, EscapesControlsAndCutsOnACharacterBoundary) {
    const struct {
        std::string input;
        std::size_t limit;
        std::string expected;
    } cases[] = {
        {"plain text, unchanged", 100, "plain text, unchanged"},
        {"a\nb\rc\td", 100, R"(a\nb\rc\td)"},
        {std::string("nul\0esc\x1b[31mdel\x7f", 16), 100, R"(nul\x00esc\x1b[31mdel\x7f)"},
        {"next\xc2\x85line", 100, R"(next\u{85}line)"},
        {"caf\xc3\xa9 \xe2\x82\xac", 100, "caf\xc3\xa9 \xe2\x82\xac"},
        {"bad \xff byte", 100, "bad \xef\xbf\xbd byte"},
        {"abcdef", 3, "abc\xe2\x80\xa6 (3 more bytes)"},
        // A cut inside a character keeps the character out whole.
        {"ab\xe2\x82\xac", 3, "ab\xe2\x80\xa6 (3 more bytes)"},
        {"", 10, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(printable_excerpt(c.input, c.limit), c.expected) << c.input;
    EXPECT_EQ(printable_excerpt(std::string(1u << 20, 'x')).size(), kPeerTextLimit + std::string("\xe2\x80\xa6 (1047552 more bytes)").size());
}

}  // namespace
}  // namespace tamber_worker::util
