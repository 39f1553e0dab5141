#include "transfer/http_client.hpp"

#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "containers/http_forward.hpp"
#include "support/private_mounts.hpp"
#include "transfer/release_service.hpp"

namespace tamber_worker::transfer {
namespace {

using namespace std::chrono_literals;

TEST(HttpReplies, RetryAfterIsWholeSecondsUpToFive) {
    const std::pair<std::optional<std::string_view>, std::chrono::milliseconds> cases[] = {
        {std::nullopt, 100ms}, {"0", 0ms}, {"2", 2s}, {"120", 5s}, {"1.5", 100ms},
        {"-1", 100ms}, {"Wed, 21 Oct 2015 07:28:00 GMT", 100ms}, {"99999999999999999999999", 100ms},
    };
    for (const auto& [value, delay] : cases) EXPECT_EQ(retry_after_delay(value), delay) << value.value_or("none");
}

TEST(HttpReplies, ContentRangeIsReadStrictly) {
    const auto range = parse_content_range("bytes 100-199/1000");
    ASSERT_TRUE(range.has_value());
    EXPECT_EQ(range->first, 100U);
    EXPECT_EQ(range->last, 199U);
    EXPECT_EQ(range->total, 1000U);
    EXPECT_FALSE(parse_content_range("bytes 0-9/*")->total.has_value());
    for (const char* bad : {"bytes */1000", "items 0-9/10", "bytes 9-0/10", "bytes 0-9/5", "bytes 0-9", "bytes a-9/10",
                            "bytes 0-9/10x"}) {
        EXPECT_FALSE(parse_content_range(bad).has_value()) << bad;
    }
}

// A token the header cannot carry is refused before anything is sent, in
// words that say what is wrong with it.
TEST(HttpReplies, AnAuthorizationTheHeaderCannotCarryIsRefusedByName) {
    HttpClient client{HttpClientSettings{}};
    const std::atomic<bool> stop{false};
    RangeRequester requester(client, stop, true);
    const std::pair<std::string, std::string> cases[] = {
        {"Bearer a\r\nX-Injected: 1", "the authorization value holds a line break"},
        {"Bearer a\nb", "the authorization value holds a line break"},
        {std::string("Bearer hf_a\0b", 13), "the authorization value holds a NUL byte"},
    };
    for (const auto& [authorization, error] : cases) {
        // Port 1 on loopback: a request that went out would fail otherwise.
        const auto outcome = requester.get(DownloadSource{authorization, "http://127.0.0.1:1/f"}, 0, std::nullopt,
                                           std::nullopt, [](std::span<const char>) { return true; });
        ASSERT_TRUE(outcome.failure.has_value()) << error;
        EXPECT_EQ(outcome.failure->kind, RequestFailure::Kind::Transport);
        EXPECT_EQ(outcome.failure->error, error);
    }
}

// The child side of the test below: every way the worker makes an HTTP
// request, in a process that cannot load libcurl.
TEST(HttpClientWithoutLibrary, EveryRequestFailsNamingTheLibrary) {
    if (std::getenv("TMBR_TEST_WITHOUT_LIBCURL") == nullptr) {
        GTEST_SKIP() << "runs only in the child of the test without libcurl";
    }
    HttpClient client{HttpClientSettings{}};
    const std::atomic<bool> stop{false};
    RangeRequester requester(client, stop, true);
    // Port 1 on loopback: nothing is to be sent at all.
    const auto outcome = requester.get(DownloadSource{std::nullopt, "http://127.0.0.1:1/f"}, 0, std::nullopt,
                                       std::nullopt, [](std::span<const char>) { return true; });
    ASSERT_TRUE(outcome.failure.has_value());
    EXPECT_EQ(outcome.failure->kind, RequestFailure::Kind::Transport);
    EXPECT_THAT(outcome.failure->error, ::testing::HasSubstr("libcurl.so.4"));

    const auto fetched = download_to_file("http://127.0.0.1:1/f", 16);
    ASSERT_FALSE(fetched.has_value());
    EXPECT_THAT(fetched.error(), ::testing::HasSubstr("libcurl.so.4"));

    const auto forward = containers::check_forward_url("http://127.0.0.1:1/f", {});
    ASSERT_FALSE(forward.has_value());
    EXPECT_THAT(forward.error().text(), ::testing::HasSubstr("libcurl.so.4"));
}

// libcurl is opened when a request first needs it: a host where it cannot be
// loaded still runs the worker, and each request fails with an error that
// names the library instead of the process not starting or crashing. A new
// process of this executable (the library may be loaded in this one) runs the
// requests in a mount namespace where libcurl's file is empty.
TEST(HttpClientWithoutLibrary, ARequestWithoutTheLibraryFailsWithItsName) {
    const int status = testing::in_private_mounts([] {
        int covered = 0;
        for (const char* folder : {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64", "/usr/lib64",
                                   "/lib", "/usr/lib", "/usr/local/lib"}) {
            std::error_code error;
            const auto file = std::filesystem::canonical(std::filesystem::path(folder) / "libcurl.so.4", error);
            if (error) continue;
            if (::mount("/dev/null", file.c_str(), nullptr, MS_BIND, nullptr) != 0) return 97;
            ++covered;
        }
        if (covered == 0) return 96;
        ::setenv("TMBR_TEST_WITHOUT_LIBCURL", "1", 1);
        std::string self = std::filesystem::read_symlink("/proc/self/exe");
        std::string filter = "--gtest_filter=HttpClientWithoutLibrary.EveryRequestFailsNamingTheLibrary";
        char* argv[] = {self.data(), filter.data(), nullptr};
        ::execv(self.c_str(), argv);
        return 95;
    });
    if (status == 77) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_NE(status, 96) << "no libcurl.so.4 found to cover";
    EXPECT_NE(status, 97) << "libcurl's file could not be covered";
    EXPECT_EQ(status, 0) << "the child failed (its output is above; 127: it did not start without libcurl)";
}

}  // namespace
}  // namespace tamber_worker::transfer
