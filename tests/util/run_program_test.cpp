// Short programs run to their end: what they print, and texts the program
// could only receive cut short.
#include <gtest/gtest.h>

#include "util/run_program.hpp"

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

}  // namespace
}  // namespace tamber_worker::util
