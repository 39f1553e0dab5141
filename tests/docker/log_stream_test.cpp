#include "docker/log_stream.hpp"

#include <gtest/gtest.h>

namespace tamber_worker::docker {
namespace {

std::string frame(char stream, std::string_view payload) {
    std::string bytes{stream, 0, 0, 0};
    const auto length = static_cast<std::uint32_t>(payload.size());
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((length >> shift) & 0xff));
    return bytes.append(payload);
}

TEST(LogStream, FramesAreTakenApartInOrder) {
    const std::string big(300, 'x');
    const struct {
        std::string bytes;
        std::string expected;
    } cases[] = {
        {frame(1, "out 1\n") + frame(2, "err 1\n") + frame(1, "out 2\n"), "out 1\nerr 1\nout 2\n"},
        // A length beyond one byte, and an empty frame.
        {frame(1, big) + frame(2, "") + frame(2, "end"), big + "end"},
        // A last frame cut short keeps what arrived; a header cut short adds nothing.
        {frame(1, "whole\n") + frame(2, "partial line").substr(0, 8 + 7), "whole\npartial"},
        {frame(1, "a") + std::string("\x02\0\0", 3), "a"},
        // Bytes that are no frame (a TTY's plain output) are kept as they are.
        {"plain text\n", "plain text\n"},
        {frame(1, "a") + "\x05garbage", "a\x05garbage"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(demultiplex_log_stream(c.bytes), c.expected);
}

}  // namespace
}  // namespace tamber_worker::docker
