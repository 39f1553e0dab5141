#include "staging/helpers.hpp"

#include <algorithm>
#include <system_error>

#include "node/manifest.hpp"

namespace tamber_worker::staging {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kHomeEntriesLooked = 64;

// Calls `visit` for each entry until it returns false; a listing that fails
// half way ends quietly. False when the directory cannot be opened.
template <class Visit>
bool for_each_entry(const fs::path& directory, Visit visit) {
    std::error_code error;
    fs::directory_iterator entry(directory, error);
    if (error) return false;
    for (; entry != fs::directory_iterator(); entry.increment(error)) {
        if (!visit(*entry)) break;
    }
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
    (void)for_each_entry(directory, [&](const fs::directory_entry& entry) {
        found = entry.path().filename().string().starts_with("models--");
        return !found;
    });
    return found;
}

std::vector<fs::path> home_hub_cache_candidates(const fs::path& home) {
    std::vector<fs::path> candidates;
    (void)for_each_entry(home, [&](const fs::directory_entry& entry) {
        candidates.push_back(entry.path() / ".cache" / "huggingface");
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
