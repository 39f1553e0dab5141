// Keeping the hub watcher off the worker's own writes. While the worker
// rewrites a hub repository (staging, seeding, a purge, an import) it holds a
// `RepoWatchGuard` for it; for 2 seconds after the repository's last guard is
// released the repository stays quiet as well, so the tail of the worker's own
// changes (renames, marker files) is not reported as an outside change.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tamber_worker::cache {

inline constexpr std::chrono::seconds kRepoQuietPeriod{2};

// Guards and quiet periods per repository directory name (models--org--name).
// A name is in at most one of the two maps. One per process
// (`process_repo_watch_registry`); tests build their own with a clock they move.
class RepoWatchRegistry {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit RepoWatchRegistry(Clock clock = [] { return std::chrono::steady_clock::now(); });
    RepoWatchRegistry(const RepoWatchRegistry&) = delete;
    RepoWatchRegistry& operator=(const RepoWatchRegistry&) = delete;

    // Whether a change notification naming `paths` must lead to a models
    // event: true unless every repository it names below `hub` is guarded or
    // quiet (a notification naming no repository at all is relevant).
    [[nodiscard]] bool is_relevant_hub_change(const std::vector<std::filesystem::path>& paths,
                                              const std::filesystem::path& hub);

    // For tests and diagnostics.
    [[nodiscard]] std::size_t active_count(const std::string& dir_name) const;
    [[nodiscard]] bool is_quiet(const std::string& dir_name) const;

private:
    friend class RepoWatchGuard;
    void acquire(const std::string& dir_name);
    void release(const std::string& dir_name);

    Clock clock_;
    mutable std::mutex mutex_;
    std::map<std::string, std::size_t> active_;
    std::map<std::string, std::chrono::steady_clock::time_point> quiet_;
};

[[nodiscard]] RepoWatchRegistry& process_repo_watch_registry();

// `is_relevant_hub_change` of the process registry.
[[nodiscard]] bool is_relevant_hub_change(const std::vector<std::filesystem::path>& paths,
                                          const std::filesystem::path& hub);

// A counted, scoped mark that the worker itself is writing a repository;
// released when destroyed, whatever the outcome of the work it covers.
class RepoWatchGuard {
public:
    // Never fails.
    [[nodiscard]] static RepoWatchGuard acquire(std::string_view repo_id);
    [[nodiscard]] static RepoWatchGuard acquire(RepoWatchRegistry& registry, std::string_view repo_id);

    RepoWatchGuard(RepoWatchGuard&& other) noexcept;
    RepoWatchGuard& operator=(RepoWatchGuard&& other) noexcept;
    RepoWatchGuard(const RepoWatchGuard&) = delete;
    RepoWatchGuard& operator=(const RepoWatchGuard&) = delete;
    ~RepoWatchGuard();

    [[nodiscard]] const std::string& dir_name() const { return dir_name_; }

private:
    RepoWatchGuard(RepoWatchRegistry* registry, std::string dir_name)
        : registry_(registry), dir_name_(std::move(dir_name)) {}

    RepoWatchRegistry* registry_ = nullptr;
    std::string dir_name_;
};

}  // namespace tamber_worker::cache
