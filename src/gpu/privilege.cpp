#include "gpu/privilege.hpp"

#include <filesystem>

#include "core/io_error.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace tamber_worker::gpu {

namespace {

constexpr std::string_view kStatusPath = "/proc/self/status";
constexpr std::string_view kFieldSeparators = " \t";

}  // namespace

std::optional<std::string> proc_status_field(std::string_view status, std::string_view prefix) {
    while (!status.empty()) {
        const std::size_t end = status.find('\n');
        std::string_view line = status.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with(prefix)) return std::string(util::trim_white_space(line.substr(prefix.size())));
        if (end == std::string_view::npos) break;
        status.remove_prefix(end + 1);
    }
    return std::nullopt;
}

std::optional<std::string> read_proc_status_field(std::string_view prefix) {
    const auto status = core::read_whole_file(std::filesystem::path(kStatusPath));
    if (!status || !util::is_valid_utf8(*status)) return std::nullopt;
    return proc_status_field(*status, prefix);
}

bool effective_uid_is_root(std::string_view uid_values) {
    // Skip the real id; the effective one follows it.
    std::size_t start = uid_values.find_first_not_of(kFieldSeparators);
    if (start == std::string_view::npos) return false;
    std::size_t end = uid_values.find_first_of(kFieldSeparators, start);
    if (end == std::string_view::npos) return false;
    start = uid_values.find_first_not_of(kFieldSeparators, end);
    if (start == std::string_view::npos) return false;
    end = uid_values.find_first_of(kFieldSeparators, start);
    return uid_values.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start) == "0";
}

bool running_as_root() {
    const auto uid = read_proc_status_field("Uid:");
    return uid && effective_uid_is_root(*uid);
}

}  // namespace tamber_worker::gpu
