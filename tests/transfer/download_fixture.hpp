// Shared pieces of the download tests: a runtime to drive coroutines to
// their end, and a progress recorder.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "support/config_fixtures.hpp"
#include "transfer/context.hpp"

namespace tamber_worker::testing {

// Runs `body` on `io` until it and everything it started ended. The io_context
// must outlive the pool the body's blocking jobs ran on (declare it first):
// a pool thread lets go of its handler's executor only after the handler ran.
template <class T>
T run_to_end(boost::asio::io_context& io, boost::asio::awaitable<T> body) {
    io.restart();
    std::optional<T> result;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(body), [&](std::exception_ptr error, T value) {
        failure = error;
        if (!error) result.emplace(std::move(value));
    });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

// Records what a download reports; can cancel its operation or refuse admission.
class RecordingActivity final : public transfer::TransferActivity {
public:
    void add_bytes(std::string_view, std::string_view, transfer::ProgressUpdate kind, std::uint64_t bytes) override {
        const std::lock_guard lock(mutex);
        if (kind == transfer::ProgressUpdate::Received) {
            received += bytes;
        } else if (kind == transfer::ProgressUpdate::Baseline) {
            baselines.push_back(bytes);
        }
    }
    void file_finished(std::string_view, bool) override { ++finished; }
    void file_hashing(std::string_view) override {
        ++hashing_steps;
        if (cancel_after_hashing_steps && hashing_steps.load() >= *cancel_after_hashing_steps) cancelled = true;
    }
    [[nodiscard]] bool operation_cancelled() const override { return cancelled.load(); }
    [[nodiscard]] transfer::Admission admit_transfer() override {
        if (refuse) return {transfer::Admission::Kind::Refused, {}, "Model transfer cancelled by the operator"};
        return {};
    }

    std::mutex mutex;
    std::uint64_t received = 0;
    std::vector<std::uint64_t> baselines;
    std::atomic<int> finished{0};
    std::atomic<int> hashing_steps{0};
    std::optional<int> cancel_after_hashing_steps;
    std::atomic<bool> cancelled{false};
    std::atomic<bool> refuse{false};
};

}  // namespace tamber_worker::testing
