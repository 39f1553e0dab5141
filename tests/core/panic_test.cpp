// The crash handler files an error report, then lets the previous handler run.
#include <gtest/gtest.h>

#include <csignal>
#include <stdexcept>
#include <thread>

#include <sys/wait.h>

#include "core/error_reports.hpp"
#include "forked.hpp"
#include "core/panic.hpp"

namespace tamber_worker {
namespace {

using testing::run_forked;

// Stands in for the handler installed before ours: prints what was filed.
[[noreturn]] void print_reports_and_exit() {
    // Runs as the terminate handler inside the child, where stderr is the file that run_forked
    // reads back. The tests search for pieces of the line printed here, so its wording and field
    // order must stay in step with them.
    const auto taken = core::take_error_reports();
    for (const auto& report : taken->reports) {
        std::fprintf(stderr, "report tag=%s name=%s message=%s frames=%zu", std::string(core::error_tag_text(report.tag)).c_str(),
                     report.name.c_str(), report.message.c_str(), report.frames.size());
        for (const auto& frame : report.frames) std::fprintf(stderr, " frame=%s", frame.c_str());
        std::fprintf(stderr, "\n");
    }
    // _exit does not flush stdio buffers. Its status of 3 differs from the 0 of a body that
    // returns, which shows that this handler ran.
    std::fflush(stderr);
    ::_exit(3);
}

TEST(PanicHook, UncaughtExceptionIsRecordedThenPreviousHandlerRuns) {
    const auto result = run_forked([] {
        // Must precede install_panic_hook, which hands over to the handler it finds in place. In
        // the other order this call would replace the hook and nothing would be filed.
        std::set_terminate(&print_reports_and_exit);
        core::install_panic_hook();
        // An exception leaving a thread's function calls terminate at once. Thrown directly in the
        // body, it could travel up through run_forked to a catch in the test framework, and the
        // child would carry on as a second test run.
        std::thread([] { throw std::runtime_error("disk exploded"); }).join();
    });
    ASSERT_TRUE(WIFEXITED(result.status));
    EXPECT_EQ(WEXITSTATUS(result.status), 3);
    EXPECT_NE(result.err.find("report tag=unhandled name=panic message=disk exploded frames=0"), std::string::npos)
        << result.err;
}

TEST(PanicHook, NonTextPayloadIsRecordedAsPanic) {
    const auto result = run_forked([] {
        std::set_terminate(&print_reports_and_exit);
        core::install_panic_hook();
        // An int has no what(), so the message falls back to "panic".
        std::thread([] { throw 42; }).join();
    });
    EXPECT_NE(result.err.find("message=panic frames=0"), std::string::npos) << result.err;
}

TEST(PanicHook, ExplicitPanicCarriesItsLocation) {
    const auto result = run_forked([] {
        std::set_terminate(&print_reports_and_exit);
        core::install_panic_hook();
        core::panic("route table corrupted");
    });
    // Unlike a thrown exception, which is filed with no frames, a direct panic has one, and it
    // names this source file.
    EXPECT_NE(result.err.find("message=route table corrupted frames=1 frame="), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("panic_test.cpp:"), std::string::npos);
}

TEST(PanicHook, DefaultHandlerStillAborts) {
    const auto result = run_forked([] {
        // No handler is set first, so the hook passes on to the standard library's, which aborts.
        core::install_panic_hook();
        std::thread([] { throw std::logic_error("invariant"); }).join();
    });
    // Checked first, because WTERMSIG means something only for a child ended by a signal.
    ASSERT_TRUE(WIFSIGNALED(result.status));
    EXPECT_EQ(WTERMSIG(result.status), SIGABRT);
    EXPECT_NE(result.err.find("invariant"), std::string::npos) << "the standard handler's output";
}

TEST(ErrorReports, EqualReportsCountAndTextsAreCutOnCharacterBoundaries) {
    (void)core::take_error_reports();
    const std::string long_name = std::string(199, 'n') + "\xc3\xa9";  // é straddles byte 200
    ASSERT_TRUE(core::record_error_report(core::ErrorTag::Docker, long_name, "m", {"a", "b"}, std::nullopt));
    // Same tag, name and message as the report before, but other frames and a context. It only
    // raises the count to 2: the first report's frames stay and its missing context is not filled
    // in.
    ASSERT_TRUE(core::record_error_report(core::ErrorTag::Docker, long_name, "m", {"c"}, nlohmann::ordered_json{{"k", 1}}));
    std::vector<std::string> many_frames(12, std::string(500, 'f'));
    ASSERT_TRUE(core::record_error_report(core::ErrorTag::WorkerLink, "n", std::string(5000, 'x'), many_frames, std::nullopt));

    const auto taken = core::take_error_reports();
    ASSERT_TRUE(taken.has_value());
    ASSERT_EQ(taken->reports.size(), 2u);
    // The name has 201 bytes. A cut at 200 would leave half of the last character, so it moves
    // back to 199.
    EXPECT_EQ(taken->reports[0].name, std::string(199, 'n'));
    EXPECT_EQ(taken->reports[0].occurrences, 2u);
    EXPECT_EQ(taken->reports[0].frames, (std::vector<std::string>{"a", "b"})) << "the stored report keeps its frames";
    EXPECT_FALSE(taken->reports[0].context.has_value());
    EXPECT_EQ(taken->reports[1].message.size(), 4000u);
    ASSERT_EQ(taken->reports[1].frames.size(), 8u);
    EXPECT_EQ(taken->reports[1].frames[0].size(), 400u);
    EXPECT_EQ(core::error_tag_text(core::ErrorTag::WorkerLink), "worker.link");
}

TEST(ErrorReports, TheOldestGivesWayAndIsCountedAsDropped) {
    (void)core::take_error_reports();
    // Files messages "0" to "65". The store keeps 64, so "0" and "1" give way and "2" becomes the
    // oldest.
    for (int i = 0; i < 66; ++i) {
        core::record_error_report(core::ErrorTag::Unhandled, "n", std::to_string(i), {}, std::nullopt);
    }
    core::record_error_report(core::ErrorTag::Unhandled, "n", "65", {}, std::nullopt);  // counts again, no eviction
    auto taken = core::take_error_reports();
    ASSERT_EQ(taken->reports.size(), core::kMaxStoredErrorReports);
    EXPECT_EQ(taken->reports.front().message, "2");
    EXPECT_EQ(taken->reports.back().occurrences, 2u);
    EXPECT_EQ(taken->dropped, 2u);

    // Reports given back merge with equal ones filed meanwhile.
    core::record_error_report(core::ErrorTag::Unhandled, "n", "2", {}, std::nullopt);
    // The report given back has a count of 1 and meets an equal one filed just before, making 2.
    // Taking the reports also reset the dropped count, so it ends at 5 and not 7.
    core::requeue_error_reports({taken->reports.front()}, 5);
    auto again = core::take_error_reports();
    ASSERT_EQ(again->reports.size(), 1u);
    EXPECT_EQ(again->reports[0].occurrences, 2u);
    EXPECT_EQ(again->dropped, 5u);
}

}  // namespace
}  // namespace tamber_worker
