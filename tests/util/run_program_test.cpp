// Short programs run to their end: what they print, and texts the program
// could only receive cut short.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "util/run_program.hpp"
#include "util/unique_fd.hpp"

namespace tamber_worker::util {
namespace {

TEST(RunProgram, PassesArgumentsAndVariablesWholeAndRefusesOnesWithANul) {
    const auto shown = run_program({"sh", "-c", "printf '%s|%s' \"$1\" \"$TMBR_TEST_VALUE\"", "sh", "a b"},
                                   {{"TMBR_TEST_VALUE", "v w"}});
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_TRUE(shown->success);
    EXPECT_EQ(shown->out, "a b|v w");

    const std::string nul(1, '\0');
    const struct {
        std::vector<std::string> argv;
        std::map<std::string, std::string> env;
    } refused[] = {
        {{"true" + nul + "garbage"}, {}},
        {{"sh", "-c", "exit 0" + nul + "garbage"}, {}},
        {{"true"}, {{"TMBR_TEST" + nul + "X", "v"}}},
        {{"true"}, {{"TMBR_TEST_VALUE", "v" + nul + "w"}}},
    };
    for (const auto& item : refused) {
        const auto ran = run_program(item.argv, item.env);
        ASSERT_FALSE(ran) << item.argv[0];
        EXPECT_EQ(ran.error(), "an argument or environment variable holds a NUL byte");
    }
}

// Asio's sockets are not close-on-exec: a child must still hold none of them
// (a listener held by a child keeps accepting into a backlog nobody reads).
TEST(RunProgram, AChildHoldsNoneOfTheWorkersDescriptors) {
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_TRUE(listener.valid());
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&loopback), sizeof(loopback)), 0);
    ASSERT_EQ(::listen(listener.get(), 8), 0);
    UniqueFd file(::open("/dev/null", O_RDONLY));
    ASSERT_TRUE(file.valid());

    const auto held = run_program(
        {"sh", "-c", "for fd in \"$@\"; do [ ! -e /proc/$$/fd/$fd ] || echo \"$fd\"; done", "sh",
         std::to_string(listener.get()), std::to_string(file.get()), "1"});
    ASSERT_TRUE(held) << held.error();
    EXPECT_EQ(held->out, "1\n") << fmt::format("of the listener ({}), the file ({}) and standard output",
                                               listener.get(), file.get());
}

}  // namespace
}  // namespace tamber_worker::util
