// The figures of bench/listener-descriptors.sh, not run with the suite: the
// data gateway at its shipped limits under a long flood of connections that
// stay silent (or send one byte), made by other processes from 5,000
// addresses and held open by them, while the controller's address sends a
// data-token request on a new connection again and again. Every 100 ms the
// process's open descriptors (/proc/self/fd) and resident memory are looked
// at; each request's time is kept.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "gateway/admission.hpp"
#include "gateway/admission_clients.hpp"
#include "gateway/gateway_bench.hpp"
#include "gateway/listener_support.hpp"
#include "gateway/ports.hpp"
#include "support/listen_overflows.hpp"

namespace tamber_worker::gateway_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An unset or empty variable gives the fallback. Otherwise std::stoul reads the leading digits,
// and text that doesn't begin with a number makes it throw, which fails the test.
std::size_t flood_setting(const char* name, std::size_t fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::stoul(value) : fallback;
}

// Counts the entries of /proc/self/fd. The descriptor that the directory iteration itself holds is
// among them, in the idle figure as in the later ones, so it cancels out when two counts are
// compared.
std::size_t descriptors_now() {
    std::size_t count = 0;
    std::error_code error;
    // The error_code overloads keep a failure from throwing on the sampling thread: a directory
    // that can't be opened counts as 0, and a failing step ends the count early.
    for (auto entry = std::filesystem::directory_iterator("/proc/self/fd", error);
         !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
        ++count;
    }
    return count;
}

double resident_mib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // The kernel gives this line in kB. After the six characters of the label, std::stoull
        // skips the blanks and stops before the unit, so 20480 kB becomes 20.0 MiB.
        if (line.starts_with("VmRSS:")) return static_cast<double>(std::stoull(line.substr(6))) / 1024;
    }
    return 0;
}

// Picks the nearest rank without interpolating, and sorts its own copy so the caller's order
// stays. For 101 values and a share of 0.99, 0.99 * 100 + 0.5 = 99.5 is cut to index 99; a share
// of 1 gives the largest value. The empty check also keeps size() - 1 from wrapping.
double percentile(std::vector<double> values, double share) {
    if (values.empty()) return 0;
    std::ranges::sort(values);
    const auto at = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

// TMBR_FLOOD_SECONDS (default 60), TMBR_FLOOD_ONE_BYTE (0), TMBR_FLOOD_PROCESSES
// (3) of TMBR_FLOOD_THREADS (6) threads, each holding TMBR_FLOOD_KEPT (300)
// connections open.
TEST(DescriptorFloodFigures, DISABLED_Flood) {
    // The allocator set up as the worker's runtime sets it.
    const core::Runtime as_the_worker(1, 1);
    const auto seconds = std::chrono::seconds(flood_setting("TMBR_FLOOD_SECONDS", 60));
    const bool one_byte = flood_setting("TMBR_FLOOD_ONE_BYTE", 0) != 0;
    const std::size_t processes = flood_setting("TMBR_FLOOD_PROCESSES", 3);
    const std::size_t threads = flood_setting("TMBR_FLOOD_THREADS", 6);
    const std::size_t kept = flood_setting("TMBR_FLOOD_KEPT", 300);
    const auto limits = gateway::make_data_gateway_limits(256);
    GatewayBench bench;
    bench.use_limits(limits);
    bench.start();
    test_support::wait_until([&] { return gateway::gateway_bound_port() == bench.port(); });
    const auto tls = admission_tls_client();
    const std::string request = admission_request(fmt::format("/engine/{}/v1/models", bench.engine().port()),
                                                  fmt::format("Authorization: Bearer {}\r\n", kDataToken), true);
    // Where a request's time goes: connecting (the system's queue), the TLS
    // handshake, and the request and its answer.
    struct Phases {
        // Phases that a failed request never completed stay 0, and those zeros enter the
        // percentiles printed at the end.
        double connect = 0;
        double handshake = 0;
        double answer = 0;
    };
    // Sends one request on a connection of its own and is true only for a 200 answer. `phases` is
    // filled as far as the request got; without it the times go to a local that is dropped.
    const auto controller_request = [&](Phases* phases = nullptr) {
        const auto since = [](Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); };
        auto at = Clock::now();
        AdmissionLink link("127.0.0.5", bench.port(), tls.get());
        Phases own;
        Phases& took = phases != nullptr ? *phases : own;
        took.connect = since(at);
        at = Clock::now();
        if (!link.connected() || !link.handshake()) return false;
        took.handshake = since(at);
        at = Clock::now();
        const bool answered = link.send(request) && link.read_answer().status == 200;
        took.answer = since(at);
        return answered;
    };
    // Warms the gateway up before the idle figures are taken, so what the first requests allocate
    // counts as idle rather than as growth under the flood. The pause gives their connections time
    // to go.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(controller_request());
    std::this_thread::sleep_for(2s);
    const std::size_t idle_descriptors = descriptors_now();
    const double idle_resident = resident_mib();
    const std::size_t share = gateway::listener_socket_bound(limits);

    std::atomic<bool> stop{false};
    std::atomic<std::size_t> most_descriptors{0};
    std::atomic<std::size_t> samples{0};
    // Guards most_resident and per_second while the watching thread runs; once it is joined they
    // are read without the lock.
    std::mutex mutex;
    double most_resident = idle_resident;
    std::vector<std::string> per_second;
    // The common zero for the per-second lines, each request's `at` and the end of the request
    // loop.
    const auto started = Clock::now();
    // From here to the join nothing may return early, as an ASSERT would: destroying a std::thread
    // that is still joinable ends the process.
    std::thread watch([&] {
        std::size_t second_most = 0;
        auto next_line = started + 1s;
        while (!stop) {
            const std::size_t now = descriptors_now();
            const double resident = resident_mib();
            second_most = std::max(second_most, now);
            // Loading and then storing is enough here because this thread is the only writer.
            most_descriptors = std::max(most_descriptors.load(), now);
            ++samples;
            {
                const std::lock_guard lock(mutex);
                most_resident = std::max(most_resident, resident);
                if (Clock::now() >= next_line) {
                    per_second.push_back(fmt::format("{:.0f}s: {} descriptors, {:.1f} MiB",
                                                     std::chrono::duration<double>(Clock::now() - started).count(),
                                                     second_most, resident));
                    // The peak starts over with each line, while the memory in that line is just
                    // the latest sample.
                    second_most = 0;
                    // Moves on from the planned time, not from now, so late samples don't shift
                    // the later lines.
                    next_line += 1s;
                }
            }
            std::this_thread::sleep_for(100ms);
        }
    });
    // Started after the watching thread, so the flood's build-up is sampled too. With the defaults
    // it is set to hold 3 * 6 * 300 = 5400 connections.
    std::vector<std::unique_ptr<ChurnProcess>> flood;
    for (std::size_t i = 0; i < processes; ++i) {
        flood.push_back(
            std::make_unique<ChurnProcess>(bench.port(), seconds, threads, kept, 5000, one_byte ? FirstByte::tls_record : FirstByte::none));
    }
    struct Timing {
        double at = 0;
        double took = 0;
        bool answered = false;
        Phases phases;
    };
    std::vector<Timing> timings;
    const auto overflows_before = test_support::listen_overflows();
    // Stops sending one second before the flood's set length, so with 60 the last request starts
    // before second 59. A setting of 1 or less leaves `timings` empty, which the printing below
    // allows for.
    const auto until = started + seconds - 1s;
    while (Clock::now() < until) {
        const auto sent = Clock::now();
        Phases phases;
        const bool answered = controller_request(&phases);
        // The total also covers closing the link, so it can exceed the sum of the three phases.
        // Failed requests are kept as well.
        timings.push_back({std::chrono::duration<double>(sent - started).count(),
                           std::chrono::duration<double>(Clock::now() - sent).count(), answered, phases});
        std::this_thread::sleep_for(50ms);
    }
    const auto overflows = test_support::listen_overflows() - overflows_before;
    double rate = 0;
    for (auto& process : flood) rate += process->finish();
    // Set only after every flood process has finished, so sampling covers the whole flood. The
    // thread notices after its current sleep at the latest.
    stop = true;
    watch.join();

    std::vector<double> all;
    std::vector<double> first_second;
    std::vector<double> connects, handshakes, answers;
    std::size_t failed = 0;
    for (const auto& timing : timings) {
        all.push_back(timing.took);
        connects.push_back(timing.phases.connect);
        handshakes.push_back(timing.phases.handshake);
        answers.push_back(timing.phases.answer);
        if (timing.at < 1) first_second.push_back(timing.took);
        if (!timing.answered) ++failed;
    }
    // The figures are printed for a reader and none is asserted. The number held open is the
    // configured product, not a measured count.
    std::printf("flood: %s, %.0f connections/s for %lld s from 5000 addresses, %zu held open at a time\n",
                one_byte ? "one byte" : "silent", rate, static_cast<long long>(seconds.count()),
                processes * threads * kept);
    std::printf("descriptors: idle %zu, most %zu over %zu samples (idle + the gateway's share %zu + 1 = %zu)\n",
                idle_descriptors, most_descriptors.load(), samples.load(), share, idle_descriptors + share + 1);
    std::printf("memory: idle %.1f MiB, most %.1f MiB\n", idle_resident, most_resident);
    std::printf("controller: %zu requests, %zu unanswered; p50 %.3f s, p99 %.3f s, most %.3f s; first second: "
                "%zu requests, most %.3f s\n",
                all.size(), failed, percentile(all, 0.5), percentile(all, 0.99),
                all.empty() ? 0.0 : *std::ranges::max_element(all), first_second.size(),
                first_second.empty() ? 0.0 : *std::ranges::max_element(first_second));
    std::printf("phases: the controller's p50/p99/most in s: connect %.3f/%.3f/%.3f, TLS handshake %.3f/%.3f/%.3f, "
                "request and answer %.3f/%.3f/%.3f; the system's listen queue overflowed %llu times\n",
                percentile(connects, 0.5), percentile(connects, 0.99), percentile(connects, 1),
                percentile(handshakes, 0.5), percentile(handshakes, 0.99), percentile(handshakes, 1),
                percentile(answers, 0.5), percentile(answers, 0.99), percentile(answers, 1),
                static_cast<unsigned long long>(overflows));
    for (const auto& line : per_second) std::printf("  %s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace
}  // namespace tamber_worker::gateway_test
