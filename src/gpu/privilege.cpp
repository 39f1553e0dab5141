/*
 * Decides whether this process can change GPU settings, working from the text of its own status
 * file. One function extracts a field's value, two small parsers judge the user ids and the
 * capability mask, and the blocker check chains them, asking the backend for devices only once
 * both credentials pass. No state is kept between calls.
 */
#include "gpu/privilege.hpp"

#include <unistd.h>

#include <charconv>
#include <filesystem>

#include <fmt/format.h>

#include "core/io_error.hpp"
#include "gpu/backend.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace tamber_worker::gpu {

namespace {

constexpr std::string_view kStatusPath = "/proc/self/status";
constexpr std::string_view kFieldSeparators = " \t";

}  // namespace

// The first matching line wins. Callers include the colon in the prefix so that a longer field
// name cannot match.
std::optional<std::string> proc_status_field(std::string_view status, std::string_view prefix) {
    while (!status.empty()) {
        const std::size_t end = status.find('\n');
        std::string_view line = status.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with(prefix)) return std::string(util::trim_white_space(line.substr(prefix.size())));
        // A last line without a newline must stop here: npos + 1 wraps to 0, nothing would be
        // removed and the loop would never end.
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

// For "1000\t0\t0\t0" the second value is "0", so the answer is true; "0\t1000" gives false, as
// does a lone value. The comparison is textual, so "00" is not root.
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
    // Without /proc (a container or chroot that has none) the kernel is asked directly.
    if (!uid) return ::geteuid() == 0;
    return effective_uid_is_root(*uid);
}

bool has_cap_sys_admin(std::string_view value) {
    std::uint64_t bits = 0;
    // from_chars takes no leading plus sign, so one is dropped first.
    if (value.starts_with('+')) value.remove_prefix(1);
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), bits, 16);
    // The whole value must parse: "0x200000" stops at the "x" and is refused. "0000000000200000"
    // has the bit, "00000000a80425fb" does not.
    if (value.empty() || error != std::errc{} || end != value.data() + value.size()) return false;
    return (bits & kCapSysAdminMask) != 0;
}

// Returns the first obstacle found, so a process that is neither root nor capable hears only about
// root.
std::optional<std::string> nvml_write_blocker(std::string_view status, const GpuBackend& backend) {
    const auto uid = proc_status_field(status, "Uid:");
    if (!uid || !effective_uid_is_root(*uid)) return "the worker is not running as root";
    const auto capabilities = proc_status_field(status, "CapEff:");
    if (!capabilities || !has_cap_sys_admin(*capabilities)) {
        return "the worker has no CAP_SYS_ADMIN (a containerised worker needs --cap-add=SYS_ADMIN)";
    }
    const auto count = backend.device_count();
    if (!count) return fmt::format("NVML is unavailable: {}", count.error());
    if (*count == 0) return "no NVML-capable GPU on this node";
    return std::nullopt;
}

std::optional<std::string> nvml_write_blocker(const GpuBackend& backend) {
    // An unreadable status file reads as an empty one: not root.
    const auto status = core::read_whole_file(std::filesystem::path(kStatusPath));
    const std::string text = status && util::is_valid_utf8(*status) ? *status : std::string();
    // Both credential checks use this one read, so they judge the same snapshot.
    return nvml_write_blocker(text, backend);
}

}  // namespace tamber_worker::gpu
