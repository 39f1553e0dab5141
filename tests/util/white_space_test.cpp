#include "util/white_space.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tamber_worker::util {
namespace {

struct TrimCase {
    std::string_view text;
    std::string_view trimmed;
};

TEST(TrimWhiteSpace, TrimsEveryWhiteSpaceCharacterAndNothingElse) {
    using namespace std::string_view_literals;
    const TrimCase cases[] = {
        {"", ""},
        {" \t\r\n\v\f", ""},
        {"  a b  ", "a b"},
        {"\xC2\xA0path\xC2\x85", "path"},                    // no-break space, next line
        {"\xE3\x80\x80x\xE2\x80\xAF\xE1\x9A\x80", "x"},      // ideographic, narrow no-break, ogham
        {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // zero-width space is not white space
        {"\xC3\xA9", "\xC3\xA9"},
        // Overlong forms of a space, a no-break space and a line feed are invalid UTF-8, never white space.
        {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},
        {"\xE0\x80\xA0x\xE0\x80\xA0", "\xE0\x80\xA0x\xE0\x80\xA0"},
        {"\xE0\x82\xA0x\xE0\x82\xA0", "\xE0\x82\xA0x\xE0\x82\xA0"},
        {"\xC0\x8A", "\xC0\x8A"},
        {" \xC0\xA0 ", "\xC0\xA0"},
        // Truncated and stray bytes are kept too.
        {"\xC2", "\xC2"},
        {"x \xA0", "x \xA0"},
        {"\xE2\x80", "\xE2\x80"},
        {"a\0 "sv, "a\0"sv},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim_white_space(c.text), c.trimmed) << testing::PrintToString(std::string(c.text));
    }
    EXPECT_TRUE(is_blank("\xE2\x80\x80 \xC2\xA0"));
    EXPECT_FALSE(is_blank("\xC0\xA0"));
}

}  // namespace
}  // namespace tamber_worker::util
