// The runtime's thread count, and ending the process while the runtime's
// threads still run.
#include "core/runtime.hpp"

#include <atomic>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

#include "forked.hpp"

namespace tamber_worker {
namespace {

using testing::run_forked;

constexpr std::string_view kDestroyedText = "static object destroyed\n";

// A process-wide record that a long-running task rewrites, as the listeners
// keep their state; it says so when it is destroyed.
struct RewrittenRecord {
    std::string state;
    ~RewrittenRecord() { (void)::write(STDERR_FILENO, kDestroyedText.data(), kDestroyedText.size()); }
};

RewrittenRecord& rewritten_record() {
    static RewrittenRecord record;
    return record;
}

TEST(EndProcess, EndsWithItsStatusFlushedWhileAnotherThreadStillWritesAStaticObject) {
    const auto result = run_forked([] {
        // A stream of its own, fully buffered: its text is out only once flushed.
        std::FILE* buffered = ::fdopen(::dup(STDERR_FILENO), "w");
        std::setvbuf(buffered, nullptr, _IOFBF, 1 << 12);
        std::fputs("buffered text\n", buffered);

        std::atomic<bool> writing{false};
        std::thread([&writing] {
            for (;;) {
                // Longer than the string's inline buffer, so every write reaches the heap.
                rewritten_record().state = "waiting for credentials on a port of its own";
                writing = true;
            }
        }).detach();
        while (!writing) std::this_thread::yield();
        core::end_process(7);
    });
    ASSERT_TRUE(WIFEXITED(result.status)) << result.err;
    EXPECT_EQ(WEXITSTATUS(result.status), 7) << result.err;
    EXPECT_NE(result.err.find("buffered text"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find(kDestroyedText), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("AddressSanitizer"), std::string::npos) << result.err;
}

// A runtime made on a thread confined to some processors runs one I/O thread
// for each of them, not one for each processor of the machine.
TEST(Runtime, RunsOneIoThreadPerProcessorItMayRunOn) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    std::vector<int> processors;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) processors.push_back(cpu);
    }
    for (const std::size_t confined : {std::size_t{1}, std::size_t{2}}) {
        if (processors.size() < confined) continue;
        std::size_t threads = 0;
        int confine_error = 0;
        std::thread([&] {
            cpu_set_t some;
            CPU_ZERO(&some);
            for (std::size_t index = 0; index < confined; ++index) CPU_SET(processors[index], &some);
            confine_error = ::sched_setaffinity(0, sizeof some, &some);
            const core::Runtime runtime(0, 1);
            threads = runtime.io_thread_count();
        }).join();
        ASSERT_EQ(confine_error, 0);
        EXPECT_EQ(threads, confined);
    }
    EXPECT_EQ(core::Runtime(0, 1).io_thread_count(), processors.size());
}

}  // namespace
}  // namespace tamber_worker
