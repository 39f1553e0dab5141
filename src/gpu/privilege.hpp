// Whether this process has the privileges that GPU control needs. Read from
// the process's own status file on every call, so a change of credentials is
// seen at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamber_worker::gpu {

class GpuBackend;

// The CAP_SYS_ADMIN bit of the effective capability set.
inline constexpr std::uint64_t kCapSysAdminMask = 0x200000;

// The rest of the first line of "/proc/self/status" that begins with
// `prefix`, trimmed; none when the file cannot be read, is not UTF-8 or has
// no such line.
[[nodiscard]] std::optional<std::string> read_proc_status_field(std::string_view prefix);
// The same over a status text already read.
[[nodiscard]] std::optional<std::string> proc_status_field(std::string_view status, std::string_view prefix);

// Whether the effective user id is 0. An unreadable status file counts as
// not root.
[[nodiscard]] bool running_as_root();
// The decision over the values of a "Uid:" line (real, effective, saved,
// file-system): the effective one must be "0".
[[nodiscard]] bool effective_uid_is_root(std::string_view uid_values);

// Whether a "CapEff:" value (hexadecimal) holds CAP_SYS_ADMIN; a value that
// does not read holds nothing.
[[nodiscard]] bool has_cap_sys_admin(std::string_view cap_eff_value);

// Why clock, power and persistence writes through NVML cannot work here, or
// none when they can: root, then CAP_SYS_ADMIN, then a usable library with at
// least one GPU. Never tries a write.
[[nodiscard]] std::optional<std::string> nvml_write_blocker(const GpuBackend& backend);
// The same decision over a status text already read.
[[nodiscard]] std::optional<std::string> nvml_write_blocker(std::string_view status, const GpuBackend& backend);

}  // namespace tamber_worker::gpu
