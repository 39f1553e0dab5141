#include "cache/ownership_marker.hpp"

#include <chrono>

#include <sys/stat.h>

#include "cache/hub_layout.hpp"
#include "cache/worker_file.hpp"
#include "util/json.hpp"

namespace tamber_worker::cache {

std::uint64_t unix_now_secs() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::string lock_record_json(std::string_view repo_id, const std::optional<std::string>& revision,
                             std::string_view node_id, std::string_view source) {
    json::Value record = json::Value::object();
    record["repo"] = std::string(repo_id);
    record["revision"] = revision ? json::Value(*revision) : json::Value(nullptr);
    record["node_id"] = std::string(node_id);
    record["staged_at"] = unix_now_secs();
    record["source"] = std::string(source);
    record["by"] = "tamber-worker";
    return json::dump(record);
}

bool has_ownership_marker(const std::filesystem::path& repo_dir) {
    struct stat info {};
    return ::stat(ownership_marker_path(repo_dir).c_str(), &info) == 0;
}

std::expected<void, std::string> write_ownership_marker(const std::filesystem::path& repo_dir,
                                                        std::string_view record) {
    return write_worker_file(ownership_marker_path(repo_dir), record, 0666);
}

}  // namespace tamber_worker::cache
