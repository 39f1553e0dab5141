// The runtime's thread count, and ending the process while the runtime's
// threads still run.
#include "core/runtime.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include <boost/asio/post.hpp>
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

// Blocking jobs may wait on one another (a read that waits for a write on
// another thread): the pool runs as many at once as it has threads, those it
// starts with and those it takes on after, and ends cleanly while it grows.
TEST(Runtime, ItsBlockingPoolRunsAsManyJobsAtOnceAsItHasThreads) {
    for (const std::size_t size : {std::size_t{2}, std::size_t{3}, core::Runtime::kBlockingThreads}) {
        SCOPED_TRACE(size);
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t running = 0;
        std::size_t ended = 0;
        std::size_t met = 0;
        bool gave_up = false;
        {
            core::Runtime runtime(1, size);
            for (std::size_t job = 0; job < size; ++job) {
                boost::asio::post(runtime.blocking(), [&] {
                    std::unique_lock lock(mutex);
                    ++running;
                    changed.notify_all();
                    // Each job waits until every one runs; once one gave up, the rest end at once.
                    changed.wait_for(lock, std::chrono::seconds(30), [&] { return running == size || gave_up; });
                    if (running == size) {
                        ++met;
                    } else {
                        gave_up = true;
                    }
                    ++ended;
                    changed.notify_all();
                });
            }
            std::unique_lock lock(mutex);
            changed.wait_for(lock, std::chrono::seconds(120), [&] { return ended == size; });
        }
        EXPECT_EQ(met, size);
    }
    // Made and ended at once, as a start that only prints its version.
    for (int again = 0; again < 20; ++again) {
        const core::Runtime runtime;
    }
}

}  // namespace
}  // namespace tamber_worker
