#include "staging/helpers.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <system_error>

#include "cache/folder_listing.hpp"
#include "cache/source_tree.hpp"
#include "node/manifest.hpp"
#include "util/unique_fd.hpp"

namespace tamber_worker::staging {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kHomeEntriesLooked = 64;

// Calls `visit(name)` for each entry of the folder at `directory` until it
// returns false, listed from the folder's descriptor, within the entry bound
// of every walk of a tree others write and ended by a shutdown; a listing
// that fails half way ends quietly. False when the folder cannot be opened.
template <class Visit>
bool for_each_entry(const fs::path& directory, Visit visit) {
    const util::UniqueFd folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) return false;
    std::uint64_t listed = 0;
    (void)cache::visit_folder(folder.get(), [&](std::string_view name, unsigned char /*type*/) {
        if (++listed > cache::kSourceEntryLimit || cache::stopping_for_shutdown() || !visit(name)) {
            return cache::Listing::Stop;
        }
        return cache::Listing::Continue;
    });
    return true;
}

}  // namespace

fs::path hub_repo_dir(const fs::path& root, std::string_view repo_id) {
    std::string name = "models--";
    for (const char c : repo_id) {
        if (c == '/') {
            name += "--";
        } else {
            name += c;
        }
    }
    return root / "hub" / name;
}

json::Value freed_space_result(const std::string& path, double freed_gb) {
    json::Value result = json::Value::object();
    result["path"] = path;
    result["freedGb"] = freed_gb;
    return result;
}

bool dir_has_hub_repos(const fs::path& directory) {
    bool found = false;
    (void)for_each_entry(directory, [&](std::string_view name) {
        found = name.starts_with("models--");
        return !found;
    });
    return found;
}

std::vector<fs::path> home_hub_cache_candidates(const fs::path& home) {
    std::vector<fs::path> candidates;
    (void)for_each_entry(home, [&](std::string_view name) {
        candidates.push_back(home / name / ".cache" / "huggingface");
        return candidates.size() < kHomeEntriesLooked;
    });
    return candidates;
}

bool paths_contain(const std::vector<fs::path>& paths, const fs::path& path) {
    return std::ranges::any_of(paths, [&](const fs::path& kept) { return kept.compare(path) == 0; });
}

std::optional<json::Value> first_critical_disk(const std::vector<json::Value>& rows) {
    for (const auto& row : rows) {
        if (!row.is_object()) continue;
        const auto critical = row.find("critical");
        if (critical != row.end() && critical->is_boolean() && critical->get<bool>()) return row;
    }
    return std::nullopt;
}

}  // namespace tamber_worker::staging
