// Records the progress reports of a copy or fetch, for the cache's copy tests.
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "cache/cache_copy.hpp"

namespace tamber_worker::test_support {

struct CopyReports {
    std::mutex mutex;
    std::vector<std::pair<cache::ProgressUpdate, std::uint64_t>> reports;

    cache::CopyProgress callback() {
        return [this](cache::ProgressUpdate kind, std::uint64_t bytes) {
            const std::lock_guard lock(mutex);
            reports.emplace_back(kind, bytes);
        };
    }
    // The bytes reported under `kind`.
    std::uint64_t sum(cache::ProgressUpdate kind) {
        const std::lock_guard lock(mutex);
        std::uint64_t total = 0;
        for (const auto& [seen, bytes] : reports) total += seen == kind ? bytes : 0;
        return total;
    }
    // How many reports of `kind` came.
    int times(cache::ProgressUpdate kind) {
        const std::lock_guard lock(mutex);
        int count = 0;
        for (const auto& report : reports) count += report.first == kind ? 1 : 0;
        return count;
    }
};

}  // namespace tamber_worker::test_support
