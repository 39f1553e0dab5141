// What the worker reports about its machine, and the host's installation id
// (a UUID created once and kept in the machine id file).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/worker_error.hpp"

namespace tamber_worker::node {

struct HostFacts {
    std::string hostname;
    std::string os;
    // The architecture this worker was built for ("x86_64", "aarch64", …).
    std::string arch;
    std::string cpu_model;
    std::optional<std::string> gpu_vendor;
    std::optional<std::string> gpu_driver;
    double ram_total_gb = 0;
    double ram_used_gb = 0;
    double ram_free_gb = 0;
    std::uint32_t cpu_cores_physical = 1;
    std::uint32_t cpu_cores_logical = 1;
};

// Where the kernel files are read from; tests point it at a tree of their own.
struct HostFactsSources {
    std::filesystem::path proc = "/proc";
    std::filesystem::path cgroup = "/sys/fs/cgroup";
};

// Never fails: every source that cannot be read falls back (host name
// "unknown", os "Linux", …). The vendor is reported only together with a driver.
[[nodiscard]] HostFacts collect_host_facts(std::optional<std::string> gpu_vendor,
                                           std::optional<std::string> gpu_driver,
                                           const HostFactsSources& sources = {});

// Says once, at start, a HOST_HOSTNAME or HOSTNAME the controller could not
// be sent (not UTF-8, blank, longer than a host name, a control character
// inside): such a value is passed over for the kernel's host name.
void check_host_name_settings();

// The name of the architecture the worker is built for.
[[nodiscard]] std::string_view build_architecture();

// The number of CPUs this process may run on: its affinity mask, capped by a
// cgroup CPU quota; at least 1.
[[nodiscard]] std::uint32_t available_parallelism(const HostFactsSources& sources = {});

struct CpuInfo {
    std::string model;
    std::uint32_t physical_cores = 0;
};

// The CPU model name and the number of distinct (physical id, core id) pairs
// of "/proc/cpuinfo"; `fallback_cores` when there are none or the file cannot be read.
[[nodiscard]] CpuInfo read_cpuinfo(std::uint32_t fallback_cores, const std::filesystem::path& path = "/proc/cpuinfo");

// Total, used and available memory in GiB, one decimal; all 0 when the file
// cannot be read.
struct MemoryGb {
    double total = 0;
    double used = 0;
    double free = 0;
};
[[nodiscard]] MemoryGb read_meminfo_gb(const std::filesystem::path& path = "/proc/meminfo");

// TMBR_MACHINE_ID_FILE when set to valid UTF-8 (verbatim), else "/etc/tamber/machine-id".
[[nodiscard]] std::filesystem::path machine_id_path();

// The installation id of this host. On first use a new UUID version 4 is
// written (mode 0600) without ever replacing an existing file, so of two
// concurrent first callers the one that links its file first wins and both
// return its id. A file that does not hold a valid UUID version 4 is an
// `IdentityStore` error and is left as it is.
[[nodiscard]] std::expected<std::string, core::WorkerError> read_machine_id(const std::filesystem::path& path);
[[nodiscard]] inline std::expected<std::string, core::WorkerError> read_machine_id() {
    return read_machine_id(machine_id_path());
}

// The variable's value when set, valid UTF-8 and not blank; returned untrimmed.
[[nodiscard]] std::optional<std::string> env_nonblank(const char* name);

// TMBR_FAT_IMAGE_DIGEST or TMBR_ENGINE_IMAGE_DIGEST (`name`) as `env_nonblank`
// reads it, when it holds a SHA-256 digest (alone, or after the "@" of an image
// reference); else nothing, with one warning for a value that holds none.
[[nodiscard]] std::optional<std::string> announced_image_digest(const char* name);

// TMBR_DATA_HOST as `env_nonblank` reads it, when it is a host name or address
// (a port after it allowed); else nothing, with one warning for another value.
[[nodiscard]] std::optional<std::string> announced_data_host();

}  // namespace tamber_worker::node
