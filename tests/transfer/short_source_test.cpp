// A source that serves a complete file shorter than the plan says.
#include <filesystem>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "support/file_at_path.hpp"
#include "support/range_server.hpp"
#include "transfer/chunked_download.hpp"
#include "transfer/download_fixture.hpp"

namespace tamber_worker::transfer {
namespace {

namespace fs = std::filesystem;

// Asking such a source for the rest is refused (416), which starts the file
// over; each new start counted as progress, so the download never ended.
TEST(ShortSource, AShortWholeFileFailsAtOnceAndLeavesNothing) {
    const fs::path dir = fs::temp_directory_path() / ("short-source-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    testing::write_test_content(dir / "served", 4000);
    testing::RangeServer server(dir / "served");

    boost::asio::io_context io;
    boost::asio::thread_pool pool(2);
    FetchContext context;
    context.blocking = &pool;
    context.http_client = std::make_shared<HttpClient>();
    auto activity = std::make_shared<testing::RecordingActivity>();
    const fs::path destination = dir / "planned.bin";
    auto result = testing::run_to_end(io, download_ranged(DownloadSource{std::nullopt, server.url()}, context,
                                                          test_support::file_at(destination), 300000,
                                                          DownloadProgress(activity, "planned.bin", "upstream")));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "source ended before the planned file size");
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_FALSE(fs::exists(destination));
    pool.join();
    fs::remove_all(dir);
}

}  // namespace
}  // namespace tamber_worker::transfer
