/*
 * Tests downloads that fetch a file either as parallel ranged parts or as one stream, against a
 * local HTTP server that can be told to misbehave. The fixture writes a content file, serves it
 * and runs a download to its end; a test then compares the digest, the Range headers the server
 * saw, the connection slots still in use and the sidecar, which records the progress of the parts.
 * Resume tests first put a partial file, with or without a sidecar, on disk. The final test starts
 * this same test binary as a child process, kills it mid-transfer and resumes from what it left
 * behind.
 */
#include "support/file_at_path.hpp"
#include "transfer/chunked_download.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "core/task.hpp"
#include "support/config_fixtures.hpp"
#include "support/range_server.hpp"
#include "transfer/download_fixture.hpp"
#include "transfer/sidecar.hpp"

// POSIX leaves the declaration of environ to the program; spawn_child_download() reads it to pass
// the environment on.
extern char** environ;

namespace tamber_worker::transfer {
namespace {

using testing::RangeServer;
using testing::RangeServerFaults;
using testing::RecordingActivity;
using testing::TempDir;
using testing::run_to_end;

constexpr std::uint64_t MiB = 1ULL << 20;

// Small parts, so that the tests move a few megabytes instead of gigabytes.
constexpr PartPlanConfig kSmallParts{.ranged_min_size = 4 * MiB, .min_part_size = 1 * MiB, .part_size = 4 * MiB,
                                     .resume_rewind = 512 * 1024};

TEST(PlanPartCount, FollowsSizeAndConnections) {
    struct Case {
        std::uint64_t size;
        std::uint64_t connections;
        std::uint64_t parts;
    };
    // The part count starts from the size in 64 MiB steps, rounded up (600 / 64 = 9.4, so 10), and
    // is raised to the number of connections. The 16 MiB minimum then limits it: 64 MiB over 8
    // connections would make parts of 8 MiB, so it gets 64 / 16 = 4. The last case would come to
    // 2^42 / 2^26 = 65536 parts without the cap.
    const Case cases[] = {
        {0, 8, 1},
        {64 * MiB - 1, 8, 1},            // below the ranged minimum
        {1024 * MiB, 1, 1},              // one connection
        {512 * MiB, 8, 8},               // 8 parts of 64 MiB
        {600 * MiB, 8, 10},              // more parts than connections
        {64 * MiB + 3, 4, 4},            // one part per connection when that is more
        {64 * MiB, 8, 4},                // never parts under 16 MiB
        {1ULL << 42, 8, kMaxParts},      // capped
    };
    for (const Case& c : cases) {
        EXPECT_EQ(plan_part_count(c.size, c.connections), c.parts) << c.size << " bytes, " << c.connections;
    }
}

TEST(PartRanges, SpreadsTheRemainderOverTheFirstParts) {
    // 64 MiB + 3 is 4 * 16777216 + 3, so three parts get one extra byte. Ends are exclusive: a
    // part starts at the number where the one before it ends.
    const auto ranges = part_ranges(64 * MiB + 3, 4);
    ASSERT_EQ(ranges.size(), 4U);
    EXPECT_EQ(ranges[0], (PartRange{0, 16777217}));
    EXPECT_EQ(ranges[1], (PartRange{16777217, 33554434}));
    EXPECT_EQ(ranges[2], (PartRange{33554434, 50331651}));
    EXPECT_EQ(ranges[3], (PartRange{50331651, 67108867}));
}

// Shared setup: one content file, one server for it and one destination path. The leading :: on
// the base class picks GoogleTest, since a plain testing:: in this namespace is also used for the
// project's own helpers.
class ChunkedDownload : public ::testing::Test {
protected:
    // With kSmallParts and 4 connections this plans 4 parts: 3 by size (8 MiB + 3 in steps of 4
    // MiB), raised to 4. The odd 3 bytes make the parts unequal, so a mistake in spreading the
    // remainder shows up in the ranges.
    static constexpr std::uint64_t kSize = 8 * MiB + 3;

    // The digest has to wait for the constructor body: the content file is written by the
    // initializer of server_, which runs after expected_digest_ is set up.
    ChunkedDownload() { expected_digest_ = testing::sha256_of_file(content_); }

    FetchContext context(std::optional<std::uint64_t> connections) {
        FetchContext ctx;
        ctx.http_client = client_;
        ctx.blocking = &pool_;
        // Without a connection count the context has no budget, and budget_ keeps pointing to that
        // of an earlier call. With one, a fresh budget replaces it, so a later check of used()
        // concerns the latest download.
        if (connections) ctx.connection_budget = budget_ = std::make_shared<ConnectionBudget>(*connections);
        ctx.limiter = limiter_;
        return ctx;
    }

    // Runs a ranged download to completion on io_. The outer result carries the error; the inner
    // optional carries the digest and may be empty on success. Budget and progress are new for
    // each call, but activity_ is shared and keeps what earlier calls in the same test reported.
    DownloadResult download(std::optional<std::uint64_t> connections, std::uint64_t size = kSize,
                            PartPlanConfig config = kSmallParts, std::optional<std::string> url = std::nullopt,
                            std::optional<std::string> authorization = std::nullopt) {
        const FetchContext ctx = context(connections);
        DownloadProgress progress(activity_, "file.bin", "upstream");
        DownloadSource source{std::move(authorization), url.value_or(server_.url())};
        return run_to_end(io_, download_ranged(source, ctx, test_support::file_at(destination_), size, progress, config));
    }

    // Calls the single stream directly, without planning, budget or thread pool.
    DownloadResult stream(std::uint64_t size = kSize) {
        DownloadProgress progress(activity_, "file.bin", "upstream");
        return run_to_end(io_, download_stream(client_, DownloadSource{std::nullopt, server_.url()}, test_support::file_at(destination_), size,
                                          limiter_, progress));
    }

    // Lists ranges in the order the server recorded the requests. Parallel parts may arrive in any
    // order, so tests that expect several parts sort the list first.
    [[nodiscard]] std::vector<std::string> ranges_asked() const {
        std::vector<std::string> ranges;
        for (const auto& request : server_.requests()) ranges.push_back(request.range.value_or("none"));
        return ranges;
    }

    // Members are initialized in this order: the directory before the paths inside it, and those
    // before the server that needs the content file. The directory is also destroyed last.
    TempDir dir_;
    std::filesystem::path content_ = dir_.path() / "content.bin";
    std::filesystem::path destination_ = dir_.path() / "file.bin";
    std::string expected_digest_;
    // The comma expression writes the content file first and then passes its path on, so the file
    // exists before the server is constructed.
    RangeServer server_{(testing::write_test_content(content_, kSize), content_)};
    std::shared_ptr<HttpClient> client_ = std::make_shared<HttpClient>();
    boost::asio::io_context io_;
    boost::asio::thread_pool pool_{2};
    std::shared_ptr<RecordingActivity> activity_ = std::make_shared<RecordingActivity>();
    std::shared_ptr<ConnectionBudget> budget_;
    // Empty unless a test sets it; context() and stream() read it at the time of the call, so it
    // must be set before the download starts.
    std::shared_ptr<util::BandwidthLimiter> limiter_;
};

TEST_F(ChunkedDownload, PartsRunOnTheirOwnConnectionsAndTheDigestIsComputedAsTheyLand) {
    // Slow parts overlap, so each needs a connection of its own.
    RangeServerFaults faults;
    faults.trickle_bytes_per_second = 8 * MiB;
    server_.set_faults(faults);

    const auto result = download(4);

    ASSERT_TRUE(result.has_value()) << result.error().display();
    // value_or("none") makes a missing digest fail the comparison instead of throwing.
    EXPECT_EQ(result->value_or("none"), expected_digest_);
    EXPECT_EQ(testing::sha256_of_file(destination_), expected_digest_);
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 4U);
    for (const auto& request : requests) {
        EXPECT_EQ(request.version, "1.1");
        EXPECT_EQ(request.user_agent.value_or(""), "tamber-worker");
    }
    // Four connections open at the same moment show that the parts overlapped rather than ran one
    // after another.
    EXPECT_EQ(server_.peak_connections(), 4U);
    // 8 MiB + 3 over 4 parts: the first three are one byte longer.
    auto asked = ranges_asked();
    std::ranges::sort(asked);
    EXPECT_EQ(asked, (std::vector<std::string>{"bytes=0-2097152", "bytes=2097153-4194305", "bytes=4194306-6291458",
                                               "bytes=6291459-8388610"}));
    // A finished download leaves no sidecar behind and gives its slots back.
    EXPECT_FALSE(std::filesystem::exists(sidecar_path(destination_)));
    EXPECT_EQ(budget_->used(), 0U);
    EXPECT_EQ(activity_->received, kSize);
    // A single baseline of 0 means that no bytes were counted as already present.
    EXPECT_EQ(activity_->baselines, std::vector<std::uint64_t>{0});
}

TEST_F(ChunkedDownload, OneStreamWhenTheFileIsSmallOrThereAreNoSpareSlots) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> connections;
        PartPlanConfig config;
    };
    // In the last case the size gives 9 parts (8 MiB + 3 in steps of 1 MiB, rounded up), one more
    // than the 8 slots, so a fresh download streams instead. The first case sets the minimum just
    // one byte above the file size.
    const Case cases[] = {
        {"below the ranged minimum", 8, PartPlanConfig{.ranged_min_size = kSize + 1}},
        {"without a connection budget", std::nullopt, kSmallParts},
        {"with one connection", 1, kSmallParts},
        {"more parts than free slots", 8, PartPlanConfig{.ranged_min_size = MiB, .min_part_size = 256 * 1024,
                                                         .part_size = MiB, .resume_rewind = 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_.clear_requests();
        // A whole file left by the previous case would be accepted without a request and without a
        // digest.
        std::filesystem::remove(destination_);
        const auto result = download(c.connections, kSize, c.config);
        ASSERT_TRUE(result.has_value()) << result.error().display();
        EXPECT_EQ(result->value_or("none"), expected_digest_);
        EXPECT_EQ(ranges_asked(), std::vector<std::string>{"none"});
        // The case without a connection count leaves the budget of the case before it in budget_,
        // so there is nothing of its own to check.
        if (budget_ && c.connections) {
            EXPECT_EQ(budget_->used(), 0U);
        }
    }
}

TEST_F(ChunkedDownload, AnEmptyFileNeedsNoRequestAndNoFile) {
    const auto result = download(8, 0);
    ASSERT_TRUE(result.has_value());
    // Success without a digest: the caller must cope with an empty optional and a missing file
    // when the size is 0.
    EXPECT_FALSE(result->has_value());
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_FALSE(std::filesystem::exists(destination_));
}

TEST_F(ChunkedDownload, ASourceThatDoesNotServeTheAskedRangeFallsBackToOneStream) {
    struct Case {
        const char* name;
        RangeServerFaults faults;
    };
    // The ranged attempt has to notice a wrong status as well as a 206 whose Content-Range does
    // not match the request, either in its start or in the total size. Writing such a body at the
    // planned offset would corrupt the file.
    std::vector<Case> cases(4);
    cases[0] = {"200 to a range", {}};
    cases[0].faults.ignore_range = true;
    cases[1] = {"416", {}};
    cases[1].faults.refuse_range = true;
    cases[2] = {"a Content-Range that starts elsewhere", {}};
    cases[2].faults.content_range_shift = 1;
    cases[3] = {"a Content-Range of another file size", {}};
    cases[3].faults.content_range_total = kSize + 10;
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(destination_);
        server_.clear_requests();
        // Only the ranged parts misbehave; the stream from byte 0 asks no range.
        c.faults.times = -1;
        server_.set_faults(c.faults);
        const auto result = download(4);
        server_.set_faults({});
        ASSERT_TRUE(result.has_value()) << result.error().display();
        EXPECT_EQ(result->value_or("none"), expected_digest_);
        EXPECT_EQ(testing::sha256_of_file(destination_), expected_digest_);
        // The ranged attempt's sidecar must not survive the fallback, as it describes parts that
        // the stream has replaced.
        EXPECT_FALSE(std::filesystem::exists(sidecar_path(destination_)));
        // The request without a range comes last, after the ranged ones were given up.
        EXPECT_EQ(ranges_asked().back(), "none");
        EXPECT_EQ(budget_->used(), 0U);
    }
}

TEST_F(ChunkedDownload, RefusedAuthorizationOnOnePartLetsTheOthersFinish) {
    RangeServerFaults faults;
    // Part starts are multiples of 2097153 here, so 2 * 2097153 = 4194306 is the part at index 2.
    faults.only_range_start = 4194306;  // the third part
    faults.status = 401;
    server_.set_faults(faults);

    const auto result = download(4, kSize, kSmallParts, std::nullopt, "Bearer grant");

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), DownloadError::grant_rejected());
    EXPECT_EQ(result.error().display(), "peer transfer grant rejected");
    // The failed download keeps its sidecar: the other parts are recorded as complete and the
    // refused one as 0, so a later attempt has just that part to fetch.
    const auto saved = load_sidecar(test_support::file_at(destination_), kSize);
    ASSERT_TRUE(saved.has_value());
    const auto ranges = part_ranges(kSize, 4);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(saved->parts[i].done, i == 2 ? 0 : ranges[i].length()) << "part " << i;
    }
    for (const auto& request : server_.requests()) EXPECT_EQ(request.authorization.value_or(""), "Bearer grant");
}

TEST_F(ChunkedDownload, BrokenAndThrottledResponsesAreRetriedAndTheResultIsExact) {
    RangeServerFaults faults;
    faults.times = 3;
    // Three responses break off after 300 KiB, well short of a 2 MiB part, so the missing bytes
    // must be fetched again without a gap or an overlap.
    faults.cut_after = 300 * 1024;
    server_.set_faults(faults);
    auto result = download(4);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->value_or("none"), expected_digest_);

    // Without this the second download would find a whole file and make no request at all.
    std::filesystem::remove(destination_);
    faults = {};
    faults.times = 2;
    faults.status = 429;
    faults.retry_after = "1";
    server_.set_faults(faults);
    const auto started = std::chrono::steady_clock::now();
    result = download(4);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->value_or("none"), expected_digest_);
    // Retry-After asks for one second; 900 ms leaves some room for timing and is still far above
    // the first ordinary wait of 200 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
}

TEST_F(ChunkedDownload, ExcessBytesOfAPartAreCutOff) {
    RangeServerFaults faults;
    // The server sends 1000 bytes past the asked range. Written out, they would run into the next
    // part or, for the last part, make the file longer; the digest covers the first case and the
    // file size the second.
    faults.extra_bytes = 1000;
    server_.set_faults(faults);
    const auto result = download(4);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->value_or("none"), expected_digest_);
    EXPECT_EQ(std::filesystem::file_size(destination_), kSize);
}

TEST_F(ChunkedDownload, TheDigestIsOfTheBytesOnDisk) {
    RangeServerFaults faults;
    // 5 MiB lies inside the third part. The download still succeeds, because it has no expected
    // digest to compare with; it reports the digest of what it wrote, and the caller has to
    // compare.
    faults.corrupt_offset = 5 * MiB;
    server_.set_faults(faults);
    const auto result = download(4);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    ASSERT_TRUE(result->has_value());
    EXPECT_NE(**result, expected_digest_);
    EXPECT_EQ(**result, testing::sha256_of_file(destination_));
}

TEST_F(ChunkedDownload, FailuresThatAreNotRetriedKeepTheirTexts) {
    RangeServerFaults faults;
    faults.status = 503;
    server_.set_faults(faults);
    auto result = download(4);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), "source returned HTTP 503");
    EXPECT_TRUE(load_sidecar(test_support::file_at(destination_), kSize).has_value()) << "the sidecar stays for a later resume";
    EXPECT_EQ(budget_->used(), 0U);

    // A source larger than planned: the stream removes what it wrote.
    server_.set_faults({});
    // The stream resumes from the length of an existing file, so whatever the failed ranged
    // attempt left must go first.
    std::filesystem::remove(destination_);
    // The source holds 10 bytes more than the planned size, which is an error rather than a reason
    // to cut the file.
    result = stream(kSize - 10);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), "source sent more bytes than planned");
    EXPECT_FALSE(std::filesystem::exists(destination_));
}

TEST_F(ChunkedDownload, AnUnreachableSourceFailsAfterSixTriesWithBackoff) {
    std::string url;
    {
        // A port that was just free: nothing listens on it any more.
        boost::asio::io_context io;
        // Port 0 lets the system pick a free port. The number is read while the acceptor is open,
        // and the end of the scope closes it.
        boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        url = fmt::format("http://127.0.0.1:{}/file.bin", acceptor.local_endpoint().port());
    }
    const auto started = std::chrono::steady_clock::now();
    const auto result = download(4, kSize, kSmallParts, url);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().display().starts_with("request failed: ")) << result.error().display();
    // 200 + 400 + 800 + 800 + 800 ms, each at least 0.75 times.
    EXPECT_GE(took, std::chrono::milliseconds(2250));
}

TEST_F(ChunkedDownload, TheAuthorizationHeaderDoesNotFollowARedirectToAnotherHost) {
    const std::filesystem::path other_content = dir_.path() / "other.bin";
    std::filesystem::copy_file(content_, other_content);
    RangeServer other(other_content);
    RangeServerFaults faults;
    faults.redirect_to = other.url("/cdn/file.bin");
    server_.set_faults(faults);

    // Without a budget there is one stream, so exactly one request is expected at each server.
    const auto result = download(std::nullopt, kSize, kSmallParts, std::nullopt, "Bearer hub-token");

    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->value_or("none"), expected_digest_);
    ASSERT_EQ(server_.requests().size(), 1U);
    EXPECT_EQ(server_.requests()[0].authorization.value_or(""), "Bearer hub-token");
    ASSERT_EQ(other.requests().size(), 1U);
    EXPECT_EQ(other.requests()[0].target, "/cdn/file.bin");
    // The token goes to the first server alone; sending it on would hand a credential to whichever
    // host the redirect names.
    EXPECT_FALSE(other.requests()[0].authorization.has_value());
}

TEST_F(ChunkedDownload, TheStreamResumesByLengthAndRestartsWhenTheSourceIgnoresTheRange) {
    // Resume: the first 1000 bytes are on disk already.
    std::filesystem::copy_file(content_, destination_);
    // A single stream has no sidecar to go by: the length of the file is its progress, and the
    // next request starts at byte 1000.
    std::filesystem::resize_file(destination_, 1000);
    auto result = stream();
    ASSERT_TRUE(result.has_value()) << result.error().display();
    // The first 1000 bytes never passed through this run's hasher, so success comes without a
    // digest and the caller has to hash the file itself.
    EXPECT_FALSE(result->has_value()) << "a resumed stream has no digest of its own";
    EXPECT_EQ(ranges_asked(), std::vector<std::string>{"bytes=1000-"});
    EXPECT_EQ(testing::sha256_of_file(destination_), expected_digest_);

    // A 200 to the resumed request: start again from byte 0, hashing.
    std::filesystem::resize_file(destination_, 1000);
    server_.clear_requests();
    RangeServerFaults faults;
    faults.ignore_range = true;
    server_.set_faults(faults);
    result = stream();
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->value_or("none"), expected_digest_);
    // The full body that answers the resumed request is not used; a second request without a range
    // starts the file over, and then the digest covers all of it.
    EXPECT_EQ(ranges_asked(), (std::vector<std::string>{"bytes=1000-", "none"}));

    // 416 to every request: the sixth reply ends it.
    std::filesystem::resize_file(destination_, 1000);
    server_.clear_requests();
    faults = {};
    // A 416 makes the stream start over, and here the restart gets the same answer. The limit on
    // restarts is what ends the loop.
    faults.status = 416;
    server_.set_faults(faults);
    result = stream();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), "source keeps restarting the file");
    EXPECT_EQ(server_.requests().size(), 6U);
}

TEST_F(ChunkedDownload, AWholeFileWithoutSidecarIsLeftForVerification) {
    std::filesystem::copy_file(content_, destination_);
    const auto result = download(4);
    ASSERT_TRUE(result.has_value());
    // The length fits but nothing was hashed, so the empty digest tells the caller to verify the
    // file before using it.
    EXPECT_FALSE(result->has_value());
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_EQ(testing::sha256_of_file(destination_), expected_digest_);
}

// Writes the destination as a ranged attempt would leave it: the parts' first
// `done` bytes in place, zeros elsewhere, and the sidecar.
void leave_partial_download(const std::filesystem::path& content, const std::filesystem::path& destination,
                            const std::vector<PartState>& parts, std::uint64_t size) {
    std::ifstream in(content, std::ios::binary);
    std::vector<char> bytes(size);
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    // The partial file has its full length from the start, with zeros in the gaps. Its size
    // therefore says nothing about progress; the sidecar alone does.
    std::vector<char> partial(size, 0);
    for (const PartState& part : parts) {
        // done counts bytes from the start of the part; it is not an offset into the file.
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(part.start), part.done,
                    partial.begin() + static_cast<std::ptrdiff_t>(part.start));
    }
    // Both streams are temporaries, so the data is flushed and closed at the end of each
    // statement, before the download reads it.
    std::ofstream(destination, std::ios::binary).write(partial.data(), static_cast<std::streamsize>(size));
    std::ofstream(sidecar_path(destination), std::ios::binary) << sidecar_text(SidecarState{size, parts});
}

TEST_F(ChunkedDownload, AResumeKeepsTheSavedLayoutAndRewindsUnfinishedParts) {
    // Saved by an attempt with 4 parts; now only 2 connections are free.
    const auto ranges = part_ranges(kSize, 4);
    // With the 512 KiB rewind of kSmallParts, 1500 KiB becomes 988 KiB, while 100 KiB is less than
    // the rewind and becomes 0. The finished part is not rewound.
    const std::vector<PartState> saved = {
        {ranges[0].start, ranges[0].end, ranges[0].length()},  // finished: not asked again
        {ranges[1].start, ranges[1].end, 1500 * 1024},         // continues 512 KiB earlier
        {ranges[2].start, ranges[2].end, 100 * 1024},          // starts again at its beginning
        {ranges[3].start, ranges[3].end, 0},
    };
    leave_partial_download(content_, destination_, saved, kSize);

    // A fresh plan for 2 connections would have 3 parts, more than the slots, and would stream.
    // The saved layout of 4 parts is kept instead, since other boundaries would not fit the
    // recorded progress.
    const auto result = download(2);

    ASSERT_TRUE(result.has_value()) << result.error().display();
    // Unlike a resumed stream, a resumed ranged download does return a digest of the whole file,
    // including bytes that an earlier attempt wrote.
    EXPECT_EQ(result->value_or("none"), expected_digest_);
    EXPECT_EQ(testing::sha256_of_file(destination_), expected_digest_);
    auto asked = ranges_asked();
    std::ranges::sort(asked);
    EXPECT_EQ(asked, (std::vector<std::string>{fmt::format("bytes={}-{}", ranges[1].start + 988 * 1024, ranges[1].end - 1),
                                                        fmt::format("bytes={}-{}", ranges[2].start, ranges[2].end - 1),
                                                        fmt::format("bytes={}-{}", ranges[3].start, ranges[3].end - 1)}));
    // The baseline counts what is kept after the rewind: 2097153 + 1011712 = 3108865 bytes.
    EXPECT_EQ(activity_->baselines, std::vector<std::uint64_t>{ranges[0].length() + 988 * 1024});
}

TEST_F(ChunkedDownload, ASidecarWithForeignRangesIsNotTrusted) {
    // Part ranges this planner never makes: counting them would write bytes
    // at the wrong offsets, so the download starts from nothing.
    const std::vector<PartState> saved = {{0, 1000, 1000}, {1000, kSize, 5000}};
    leave_partial_download(content_, destination_, saved, kSize);

    const auto result = download(4);

    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->value_or("none"), expected_digest_);
    auto asked = ranges_asked();
    std::ranges::sort(asked);
    // The first part is asked from byte 0 even though the sidecar claims its first 1000 bytes are
    // done.
    EXPECT_EQ(asked.front(), "bytes=0-2097152");
    EXPECT_EQ(activity_->baselines, std::vector<std::uint64_t>{0});
}

TEST_F(ChunkedDownload, ACancelledOperationStopsTheHasher) {
    // The activity sink refuses, which the download treats as a cancelled operation.
    activity_->refuse = true;
    const auto result = download(4);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), DownloadError::cancelled());
    // A failed result does not mean missing bytes: the file can be whole on disk while the caller
    // gets an error and no digest.
    EXPECT_EQ(testing::sha256_of_file(destination_), expected_digest_) << "the parts themselves completed";
}

TEST_F(ChunkedDownload, ADroppedDownloadReleasesItsSlotsAndLeavesItsProgressForLater) {
    RangeServerFaults faults;
    // Even with this rate on each of four connections, 2.5 s carry at most 2.5 MiB of the 8 MiB,
    // so the abort comes mid-transfer.
    faults.trickle_bytes_per_second = 256 * 1024;
    server_.set_faults(faults);
    const FetchContext ctx = context(4);
    DownloadProgress progress(activity_, "file.bin", "upstream");
    // The coroutine takes its data as parameters, which are copied into its frame. Captures would
    // belong to the lambda object, a temporary that is gone before the coroutine resumes.
    const core::TaskHandle task = core::spawn_task(
        io_.get_executor(), "download",
        [](FetchContext ctx, DownloadSource source, std::filesystem::path destination,
           DownloadProgress progress) -> boost::asio::awaitable<void> {
            (void)co_await download_ranged(source, ctx, test_support::file_at(destination), kSize, progress, kSmallParts);
        }(ctx, DownloadSource{std::nullopt, server_.url()}, destination_, progress));
    boost::asio::steady_timer abort_timer(io_, std::chrono::milliseconds(2500));
    abort_timer.async_wait([&](auto) { task.abort(); });
    // An io_context that has run out of work stays stopped until restart(); run() then returns
    // once the aborted task and the timer are both done.
    io_.restart();
    io_.run();

    EXPECT_TRUE(task.finished());
    // Aborting unwinds the coroutine, and that has to give the connection slots back just as a
    // normal end does.
    EXPECT_EQ(budget_->used(), 0U);
    const auto saved = load_sidecar(test_support::file_at(destination_), kSize);
    ASSERT_TRUE(saved.has_value()) << "the progress saved so far stays";
    std::uint64_t done = 0;
    for (const PartState& part : saved->parts) done += part.done;
    EXPECT_GT(done, 0U);
    EXPECT_LT(done, kSize);

    server_.set_faults({});
    // The next attempt picks up the sidecar and file of the aborted one and must still end with
    // the exact content.
    const auto result = download(4);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->value_or("none"), expected_digest_);
}

TEST_F(ChunkedDownload, RequestsGoThroughTheProxyTheEnvironmentNames) {
    // A second server plays the proxy: it answers the absolute URL itself.
    RangeServer proxy(content_);
    // client_ was built before this point, so the test also requires that the proxy variable is
    // noticed after the client's construction.
    testing::ScopedEnv env;
    env.set("http_proxy", proxy.url(""));
    // An inherited exception list could make the client bypass the proxy, in either spelling.
    env.unset("no_proxy");
    env.unset("NO_PROXY");
    // Names under .invalid never resolve, so the download can succeed only through the proxy.
    const auto result = download(std::nullopt, kSize, kSmallParts, "http://model-hub.invalid/file.bin");
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->value_or("none"), expected_digest_);
    ASSERT_EQ(proxy.requests().size(), 1U);
    // A proxy gets the absolute URL as the request target instead of just the path.
    EXPECT_EQ(proxy.requests()[0].target, "http://model-hub.invalid/file.bin");
}

TEST_F(ChunkedDownload, ASilentConnectionTimesOutButPacingDoesNotCountAsSilence) {
    HttpClientSettings settings;
    settings.read_timeout = std::chrono::milliseconds(1000);
    // Replaces the fixture's client before the first use, as stream() reads client_ when it is
    // called.
    client_ = std::make_shared<HttpClient>(settings);

    // Silent after 100 KiB: the read times out and the stream resumes.
    RangeServerFaults faults;
    faults.times = 1;
    faults.cut_after = 100 * 1024;
    faults.stall = true;
    server_.set_faults(faults);
    auto result = stream();
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(testing::sha256_of_file(destination_), expected_digest_);
    // The second request starts at 100 * 1024 = 102400, so the bytes received before the silence
    // were kept.
    EXPECT_EQ(ranges_asked(), (std::vector<std::string>{"none", "bytes=102400-"}));

    // Paced at 50 kB/s, a chunk waits longer than the read time-out: no failure.
    std::filesystem::remove(destination_);
    server_.set_faults({});
    server_.clear_requests();
    limiter_ = std::make_shared<util::BandwidthLimiter>(50'000);
    const auto started = std::chrono::steady_clock::now();
    // The whole file would take about 168 s at this pace. Planning just 204800 bytes brings it
    // down to about 4 s, at the price of ending with the oversize error.
    result = stream(200 * 1024);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    ASSERT_FALSE(result.has_value()) << "the source is larger than planned";
    EXPECT_EQ(result.error().display(), "source sent more bytes than planned");
    EXPECT_EQ(server_.requests().size(), 1U) << "one request, never timed out";
}

TEST_F(ChunkedDownload, OneLimiterPacesAllPartsTogether) {
    limiter_ = std::make_shared<util::BandwidthLimiter>(4'000'000);
    const auto started = std::chrono::steady_clock::now();
    const auto result = download(4);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->value_or("none"), expected_digest_);
    EXPECT_EQ(server_.requests().size(), 4U);
    // 8.4 MB at 4 MB/s for the four parts together (the first chunk passes at once).
    EXPECT_GE(took, std::chrono::milliseconds(1800));
}

// The child side of the kill test: downloads when the parent asks for it.
TEST(ChunkedDownloadChild, DownloadsWhenAsked) {
    // In a normal run the variable is not set and the test is skipped. The parent sets all three
    // variables together, so the other two are read without a null check.
    const char* url = std::getenv("TMBR_TEST_CHILD_URL");
    if (url == nullptr) GTEST_SKIP() << "runs only as the child of the kill test";
    const std::filesystem::path destination = std::getenv("TMBR_TEST_CHILD_DESTINATION");
    const std::uint64_t size = std::stoull(std::getenv("TMBR_TEST_CHILD_SIZE"));
    boost::asio::io_context io;
    boost::asio::thread_pool pool(2);
    FetchContext context;
    context.http_client = std::make_shared<HttpClient>();
    context.blocking = &pool;
    context.connection_budget = std::make_shared<ConnectionBudget>(4);
    // No part plan is passed, so the default sizes apply here, with the 8 MiB rewind that the kill
    // test expects, instead of kSmallParts.
    const auto result = run_to_end(io, download_ranged(DownloadSource{std::nullopt, url}, context, test_support::file_at(destination), size,
                                                   DownloadProgress(nullptr, "file.bin", "upstream")));
    ASSERT_TRUE(result.has_value()) << result.error().display();
}

// Starts this test binary again, limited by the filter to the child test, and returns its pid. The
// caller must reap the child with waitpid().
pid_t spawn_child_download(const std::string& url, const std::filesystem::path& destination, std::uint64_t size) {
    std::vector<std::string> env_text = {"TMBR_TEST_CHILD_URL=" + url, "TMBR_TEST_CHILD_DESTINATION=" + destination.string(),
                                         "TMBR_TEST_CHILD_SIZE=" + std::to_string(size)};
    // The test's own variables stand before the inherited ones, so getenv() in the child finds
    // them first.
    for (char** variable = environ; *variable != nullptr; ++variable) env_text.emplace_back(*variable);
    std::vector<char*> env;
    // The pointers are taken after env_text has its final size, because a growing vector would
    // move the strings and leave the pointers dangling. posix_spawn() needs the closing null.
    for (auto& text : env_text) env.push_back(text.data());
    env.push_back(nullptr);
    // On Linux this link names the running executable, whatever the working directory or argv[0].
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    std::string filter = "--gtest_filter=ChunkedDownloadChild.DownloadsWhenAsked";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, env.data()), 0);
    return pid;
}

// A download killed mid-transfer resumes every unfinished part 8 MiB before
// the progress its sidecar saved, and ends with the exact file.
TEST(ChunkedDownloadResume, AKilledDownloadResumesEachPartEightMebibytesBack) {
    // The default plan needs at least 64 MiB for ranges; 72 MiB gives 2 parts by size, raised to 4
    // by the slots, and 72 / 16 still allows 4.
    constexpr std::uint64_t size = 72 * MiB;  // four parts of 18 MiB with four slots
    TempDir dir;
    const auto content = dir.path() / "content.bin";
    testing::write_test_content(content, size, 7);
    const std::string expected = testing::sha256_of_file(content);
    const auto destination = dir.path() / "model.safetensors";
    RangeServer server(content);
    RangeServerFaults faults;
    faults.trickle_bytes_per_second = 3 * MiB;
    server.set_faults(faults);

    const pid_t child = spawn_child_download(server.url(), destination, size);
    ASSERT_GT(child, 0);
    // Kill it once the sidecar shows real progress in every part.
    std::optional<SidecarState> saved;
    // Polls for at most 300 * 50 ms = 15 s. If the progress is never reached the loop just ends,
    // and the checks after the kill decide.
    for (int i = 0; i < 300; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        saved = load_sidecar(test_support::file_at(destination), size);
        // 9 MiB is more than the 8 MiB rewind, so the resume point lies at least 1 MiB inside the
        // part and cannot be confused with a start from its beginning.
        if (saved && std::ranges::all_of(saved->parts, [](const PartState& p) { return p.done >= 9 * MiB; })) break;
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Proves that the signal ended the child, not a download that finished or failed by itself.
    ASSERT_TRUE(WIFSIGNALED(status));
    // The child may have saved again between the last poll and the kill, so the expected ranges
    // come from the sidecar as it is now.
    saved = load_sidecar(test_support::file_at(destination), size);
    ASSERT_TRUE(saved.has_value());
    ASSERT_EQ(saved->parts.size(), 4U);

    server.set_faults({});
    server.clear_requests();
    boost::asio::io_context io;
    boost::asio::thread_pool pool(2);
    FetchContext context;
    context.http_client = std::make_shared<HttpClient>();
    context.blocking = &pool;
    context.connection_budget = std::make_shared<ConnectionBudget>(4);
    const auto result = run_to_end(io, download_ranged(DownloadSource{std::nullopt, server.url()}, context, test_support::file_at(destination),
                                                   size, DownloadProgress(nullptr, "file.bin", "upstream")));

    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->value_or("none"), expected);
    EXPECT_EQ(testing::sha256_of_file(destination), expected);
    std::vector<std::string> wanted;
    // Works out the expected requests from the sidecar: a finished part has none, and a part with
    // 10 MiB done is asked from 2 MiB after its start. The min() keeps the unsigned subtraction
    // from wrapping when less than 8 MiB is done.
    for (const PartState& part : saved->parts) {
        if (part.done >= part.end - part.start) continue;
        const std::uint64_t resume = part.done - std::min<std::uint64_t>(part.done, 8 * MiB);
        wanted.push_back(fmt::format("bytes={}-{}", part.start + resume, part.end - 1));
    }
    std::vector<std::string> asked;
    for (const auto& request : server.requests()) asked.push_back(request.range.value_or("none"));
    // Both lists are sorted as text, which is enough to compare them whatever order the parts
    // connected in.
    std::ranges::sort(asked);
    std::ranges::sort(wanted);
    EXPECT_EQ(asked, wanted);
}

}  // namespace
}  // namespace tamber_worker::transfer
