/*
 * Tells the worker's own changes in the hub from changes made by others. Guards count themselves
 * in a registry under a repository's directory name; when the last one goes, the name moves to a
 * second map with a deadline. The change filter turns each reported path into such a name and
 * looks it up in both maps. One mutex covers both maps, and the free functions forward to a single
 * registry for the process.
 */
#include "cache/repo_watch.hpp"

#include <set>
#include <utility>

#include "cache/hub_layout.hpp"
#include "util/utf8.hpp"

namespace tamber_worker::cache {

namespace {

// The repository a changed path belongs to: its first component below the
// hub, without a marker suffix; none for anything else.
std::optional<std::string> repository_named_by(const std::filesystem::path& path, const std::filesystem::path& hub) {
    // The comparison is textual and never touches the disk, so a path that is already deleted
    // still yields its repository. A path of `<hub>/models--a--b/refs/main` gives the first
    // component `models--a--b`.
    const std::filesystem::path relative = path.lexically_relative(hub);
    if (relative.empty() || relative == ".") return std::nullopt;
    const std::string first = relative.begin()->native();
    if (first == ".." || first == "." || !util::is_valid_utf8(first)) return std::nullopt;
    std::string name = first;
    // Marker files lie beside the repository folder, so a change to one counts as a change to that
    // repository. At most one suffix is cut.
    for (std::string_view suffix : {kOwnershipMarkerSuffix, kVerificationMarkerSuffix, kVerificationMarkerTempSuffix}) {
        if (name.ends_with(suffix)) {
            name.resize(name.size() - suffix.size());
            break;
        }
    }
    if (!name.starts_with(kRepoDirPrefix)) return std::nullopt;
    return name;
}

}  // namespace

RepoWatchRegistry::RepoWatchRegistry(Clock clock) : clock_(std::move(clock)) {}

void RepoWatchRegistry::acquire(const std::string& dir_name) {
    const std::lock_guard lock(mutex_);
    ++active_[dir_name];
    // A new guard cancels a running quiet period, and its release starts a full one. Released at
    // 10 s, the name is quiet until 12 s; guarded again at 11 s and released at 15 s, it is quiet
    // until 17 s.
    quiet_.erase(dir_name);
}

void RepoWatchRegistry::release(const std::string& dir_name) {
    const std::lock_guard lock(mutex_);
    const auto entry = active_.find(dir_name);
    // A release without a matching acquire changes nothing, which also keeps the unsigned count
    // from wrapping below zero.
    if (entry == active_.end()) return;
    if (--entry->second == 0) {
        active_.erase(entry);
        quiet_[dir_name] = clock_() + kRepoQuietPeriod;
    }
}

bool RepoWatchRegistry::is_relevant_hub_change(const std::vector<std::filesystem::path>& paths,
                                               const std::filesystem::path& hub) {
    std::set<std::string> names;
    for (const std::filesystem::path& path : paths) {
        if (auto name = repository_named_by(path, hub)) names.insert(std::move(*name));
    }
    if (names.empty()) return true;
    const std::lock_guard lock(mutex_);
    const auto now = clock_();
    // Expired entries go first, so the lookup below needs no time check. A deadline equal to now
    // has expired, as in `is_quiet`.
    std::erase_if(quiet_, [&](const auto& entry) { return entry.second <= now; });
    for (const std::string& name : names) {
        // One name that is neither guarded nor quiet makes the whole notification relevant.
        if (!active_.contains(name) && !quiet_.contains(name)) return true;
    }
    return false;
}

std::size_t RepoWatchRegistry::active_count(const std::string& dir_name) const {
    const std::lock_guard lock(mutex_);
    const auto entry = active_.find(dir_name);
    return entry == active_.end() ? 0 : entry->second;
}

bool RepoWatchRegistry::is_quiet(const std::string& dir_name) const {
    const std::lock_guard lock(mutex_);
    const auto entry = quiet_.find(dir_name);
    return entry != quiet_.end() && entry->second > clock_();
}

RepoWatchRegistry& process_repo_watch_registry() {
    // Never destroyed: guards may be released during process exit.
    static auto* registry = new RepoWatchRegistry();
    return *registry;
}

bool is_relevant_hub_change(const std::vector<std::filesystem::path>& paths, const std::filesystem::path& hub) {
    return process_repo_watch_registry().is_relevant_hub_change(paths, hub);
}

RepoWatchGuard RepoWatchGuard::acquire(std::string_view repo_id) {
    return acquire(process_repo_watch_registry(), repo_id);
}

RepoWatchGuard RepoWatchGuard::acquire(RepoWatchRegistry& registry, std::string_view repo_id) {
    // The registry is kept by pointer, so it must outlive the guard.
    std::string name = repo_dir_name(repo_id);
    registry.acquire(name);
    return RepoWatchGuard(&registry, std::move(name));
}

// The source is left without a registry, so its destructor releases nothing and the count stays as
// it was.
RepoWatchGuard::RepoWatchGuard(RepoWatchGuard&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)), dir_name_(std::move(other.dir_name_)) {}

RepoWatchGuard& RepoWatchGuard::operator=(RepoWatchGuard&& other) noexcept {
    if (this != &other) {
        // The mark held so far is given back before the other one is taken over.
        if (registry_) registry_->release(dir_name_);
        registry_ = std::exchange(other.registry_, nullptr);
        dir_name_ = std::move(other.dir_name_);
    }
    return *this;
}

RepoWatchGuard::~RepoWatchGuard() {
    if (registry_) registry_->release(dir_name_);
}

}  // namespace tamber_worker::cache
