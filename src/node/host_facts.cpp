#include "node/host_facts.hpp"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <set>
#include <vector>

#include <boost/url/parse.hpp>
#include <re2/re2.h>
#include <fmt/format.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/config.hpp"
#include "core/mount_table.hpp"
#include "node/identity.hpp"
#include "node/storage_roots.hpp"
#include "node/trusted_file.hpp"
#include "util/hashing.hpp"
#include "util/atomic_file.hpp"
#include "util/system_text.hpp"
#include "util/utf8.hpp"

namespace tamber_worker::node {

namespace {

constexpr std::string_view kWhitespace = " \t\n\r\f\v";
constexpr std::string_view kDefaultMachineIdPath = "/etc/tamber/machine-id";

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(kWhitespace);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(kWhitespace) - first + 1);
}

// The lines of a text; a "\r" before the "\n" is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::optional<std::string> read_trimmed(const std::filesystem::path& path) {
    auto text = node::read_text_file(path);
    if (!text) {
        return std::nullopt;
    }
    return std::string(trim(*text));
}

std::optional<std::string> env_utf8(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !util::is_valid_utf8(value)) {
        return std::nullopt;
    }
    return std::string(value);
}

// A host name variable as the controller is sent it (blanks around it
// dropped); one that cannot be shown there is said once and not sent.
std::optional<std::string> host_name_setting(const char* name, std::string_view used) {
    const std::optional<std::string> value = core::env_var_bytes(name);
    if (!value) {
        return std::nullopt;
    }
    const std::string_view name_text = util::is_valid_utf8(*value) ? trim(*value) : std::string_view(*value);
    if (auto problem = core::shown_name_problem(name_text, core::kHostNameLimit)) {
        core::warn_bad_setting(name, *value, *problem, used);
        return std::nullopt;
    }
    return std::string(name_text);
}

constexpr std::string_view kHostNameUsed = "the kernel's host name";
constexpr std::string_view kHostnameUsed = "the kernel's host name, else \"unknown\" where it cannot be read";

std::string hostname(const HostFactsSources& sources) {
    if (auto value = host_name_setting("HOST_HOSTNAME", kHostNameUsed)) {
        return *value;
    }
    if (auto value = read_trimmed(sources.proc / "sys/kernel/hostname"); value && !value->empty()) {
        return *value;
    }
    if (auto value = host_name_setting("HOSTNAME", kHostnameUsed)) {
        return *value;
    }
    return "unknown";
}

std::uint32_t affinity_count() {
    for (int capacity = 1024; capacity <= 1 << 20; capacity *= 2) {
        cpu_set_t* set = CPU_ALLOC(capacity);
        if (set == nullptr) {
            return 0;
        }
        const std::size_t size = CPU_ALLOC_SIZE(capacity);
        CPU_ZERO_S(size, set);
        if (::sched_getaffinity(0, size, set) == 0) {
            const int count = CPU_COUNT_S(size, set);
            CPU_FREE(set);
            return count > 0 ? static_cast<std::uint32_t>(count) : 0;
        }
        const int error = errno;
        CPU_FREE(set);
        if (error != EINVAL) {
            return 0;
        }
    }
    return 0;
}

// The smallest whole-CPU quota ("quota period" in cpu.max) of this process's
// cgroup (v2) and its ancestors; nothing when none is set.
std::optional<std::uint32_t> cgroup_cpu_limit(const HostFactsSources& sources) {
    auto membership = node::read_text_file(sources.proc / "self/cgroup");
    if (!membership) {
        return std::nullopt;
    }
    std::optional<std::string_view> own;
    for (std::string_view line : lines_of(*membership)) {
        if (line.starts_with("0::")) {
            own = line.substr(3);
        }
    }
    if (!own) {
        return std::nullopt;
    }
    std::optional<std::uint32_t> limit;
    std::filesystem::path group = std::filesystem::path(std::string(*own)).relative_path();
    for (;;) {
        if (auto text = read_trimmed(sources.cgroup / group / "cpu.max")) {
            const auto blank = text->find(' ');
            double quota = 0;
            double period = 0;
            const std::string_view quota_text = std::string_view(*text).substr(0, blank);
            const std::string_view period_text =
                blank == std::string::npos ? std::string_view{} : std::string_view(*text).substr(blank + 1);
            const bool parsed =
                std::from_chars(quota_text.data(), quota_text.data() + quota_text.size(), quota).ec == std::errc{} &&
                std::from_chars(period_text.data(), period_text.data() + period_text.size(), period).ec == std::errc{};
            if (parsed && quota > 0 && period > 0) {
                const auto cpus = static_cast<std::uint32_t>(std::max(1.0, std::floor(quota / period)));
                limit = limit ? std::min(*limit, cpus) : cpus;
            }
        }
        if (group.empty()) {
            break;
        }
        group = group.has_parent_path() ? group.parent_path() : std::filesystem::path();
    }
    return limit;
}

double kilobytes_to_gib_one_decimal(double kilobytes) {
    return std::round(kilobytes * std::ldexp(1.0, -20) * 10.0) / 10.0;
}

double parse_float_or_zero(std::string_view text) {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) {
        return 0.0;
    }
    return value;
}

bool is_uuid_v4(std::string_view text) {
    if (text.size() != 36) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') {
                return false;
            }
        } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return text[14] == '4' && std::string_view("89abAB").find(text[19]) != std::string_view::npos;
}

// The installation id kept in the file: one that is there and cannot serve
// ends the start naming the file and the fix, never replaced (a new id would
// make the host a new installation without a word).
std::expected<std::string, core::WorkerError> read_existing_machine_id(const std::filesystem::path& path) {
    constexpr std::string_view kFix =
        "write the installation id it held into it, or remove it to make a new one (the host then reports a new "
        "installation)";
    auto bad = [&](std::string problem) {
        return std::unexpected(
            core::WorkerError::config(fmt::format("the machine id file {} {}: {}", path.string(), problem, kFix)));
    };
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0) {
        if (auto foreign = core::foreign_file_in_shared_folder(path, status)) return bad(std::move(*foreign));
    }
    auto read = read_trusted_file(path, kIdFileLimit);
    if (!read) {
        const TrustedFileError& error = read.error();
        if (error.kind == TrustedFileError::Kind::Unreadable) {
            return bad(fmt::format("cannot be read ({})", util::system_text(error.error)));
        }
        // Not a file the id can be read from: what makes it one comes first.
        return std::unexpected(core::WorkerError::config(
            fmt::format("the machine id file {} {}: {}, or remove it to make a new installation id (the host then "
                        "reports a new installation)",
                        path.string(), error.why, error.fix)));
    }
    if (!util::is_valid_utf8(read->bytes)) return bad("is not valid UTF-8");
    const std::string_view id = trim(read->bytes);
    if (id.empty()) return bad("is empty");
    if (!is_uuid_v4(id)) return bad("does not hold a version 4 UUID");
    return std::string(id);
}

// Whether anything is at the path; a link to nothing is something (it is
// never replaced by a new id).
bool path_exists(const std::filesystem::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// A new id that cannot be kept: the start ends there, naming the entry, the
// system's error and the fix.
core::WorkerError cannot_keep_machine_id(const std::filesystem::path& entry, const std::filesystem::path& path,
                                         std::string_view error) {
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    return core::WorkerError::io(fmt::format(
        "{}: {}: the installation id is kept in {}; make {} a folder the worker's user may write (on the disk meant to "
        "keep the id), or set TMBR_MACHINE_ID_FILE to a file path in one",
        entry.string(), error, path.string(), folder.string()));
}
}  // namespace

std::string_view build_architecture() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#elif defined(__powerpc64__)
    return "powerpc64";
#elif defined(__s390x__)
    return "s390x";
#elif defined(__loongarch64)
    return "loongarch64";
#elif defined(__i386__)
    return "x86";
#elif defined(__arm__)
    return "arm";
#else
    return "unknown";
#endif
}

std::uint32_t available_parallelism(const HostFactsSources& sources) {
    std::uint32_t count = affinity_count();
    if (count == 0) {
        const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
        count = online > 0 ? static_cast<std::uint32_t>(online) : 1;
    }
    if (const auto limit = cgroup_cpu_limit(sources)) {
        count = std::min(count, *limit);
    }
    return std::max<std::uint32_t>(count, 1);
}

CpuInfo read_cpuinfo(std::uint32_t fallback_cores, const std::filesystem::path& path) {
    CpuInfo info;
    auto text = node::read_text_file(path);
    if (!text) {
        info.physical_cores = fallback_cores;
        return info;
    }
    std::optional<std::string> physical_id;
    std::set<std::string> cores;
    for (std::string_view line : lines_of(*text)) {
        if (info.model.empty() && line.starts_with("model name")) {
            const std::string_view rest = line.substr(std::string_view("model name").size());
            if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
                info.model = std::string(trim(rest.substr(colon + 1)));
            }
        }
        if (line.starts_with("physical id")) {
            const std::string_view rest = line.substr(std::string_view("physical id").size());
            const auto colon = rest.find(':');
            physical_id = colon == std::string_view::npos ? std::nullopt
                                                          : std::optional<std::string>(trim(rest.substr(colon + 1)));
        } else if (line.starts_with("core id") && physical_id) {
            if (const auto colon = line.find(':'); colon != std::string_view::npos) {
                cores.insert(fmt::format("{}-{}", *physical_id, trim(line.substr(colon + 1))));
            }
        }
    }
    info.physical_cores = cores.empty() ? fallback_cores : static_cast<std::uint32_t>(cores.size());
    return info;
}

MemoryGb read_meminfo_gb(const std::filesystem::path& path) {
    auto text = node::read_text_file(path);
    if (!text) {
        return {};
    }
    double total = 0;
    double available = 0;
    double free = 0;
    for (std::string_view line : lines_of(*text)) {
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        const std::string_view key = trim(line.substr(0, colon));
        std::string_view value = trim(line.substr(colon + 1));
        while (value.ends_with(" kB")) {
            value.remove_suffix(3);
        }
        const double number = parse_float_or_zero(trim(value));
        if (key == "MemTotal") {
            total = number;
        } else if (key == "MemAvailable") {
            available = number;
        } else if (key == "MemFree") {
            free = number;
        }
    }
    const double usable = available > 0.0 ? available : free;
    return MemoryGb{kilobytes_to_gib_one_decimal(total), kilobytes_to_gib_one_decimal(total - usable),
                    kilobytes_to_gib_one_decimal(usable)};
}

HostFacts collect_host_facts(std::optional<std::string> gpu_vendor, std::optional<std::string> gpu_driver,
                             const HostFactsSources& sources) {
    HostFacts facts;
    facts.hostname = hostname(sources);
    facts.cpu_cores_logical = available_parallelism(sources);
    CpuInfo cpu = read_cpuinfo(facts.cpu_cores_logical, sources.proc / "cpuinfo");
    facts.cpu_model = std::move(cpu.model);
    facts.cpu_cores_physical = cpu.physical_cores;
    const MemoryGb memory = read_meminfo_gb(sources.proc / "meminfo");
    facts.ram_total_gb = memory.total;
    facts.ram_used_gb = memory.used;
    facts.ram_free_gb = memory.free;
    if (gpu_driver) {
        facts.gpu_driver = std::move(gpu_driver);
        facts.gpu_vendor = std::move(gpu_vendor);
    }
    const std::string release = read_trimmed(sources.proc / "sys/kernel/osrelease").value_or("");
    facts.os = std::string(trim(fmt::format("Linux {}", release)));
    facts.arch = std::string(build_architecture());
    return facts;
}

std::filesystem::path machine_id_path() {
    if (auto value = env_utf8("TMBR_MACHINE_ID_FILE")) {
        return std::filesystem::path(*value);
    }
    return std::filesystem::path(kDefaultMachineIdPath);
}

std::expected<std::string, core::WorkerError> read_machine_id(const std::filesystem::path& path) {
    // Said as the setting it comes from: the identity store is another folder.
    if (std::error_code error; std::filesystem::is_directory(path, error)) {
        return std::unexpected(core::WorkerError::config(fmt::format(
            "the machine id file {} is a folder: set TMBR_MACHINE_ID_FILE to a file path (made on first use), or "
            "unset it for {}",
            path.string(), kDefaultMachineIdPath)));
    }
    // Nothing is kept there (and /proc/sys/kernel/random/uuid would be a new id at every read).
    if (auto problem = kernel_file_system_problem(path)) {
        return std::unexpected(core::WorkerError::config(fmt::format(
            "the machine id file {}: set TMBR_MACHINE_ID_FILE to a file path on the disk meant to keep the id (made "
            "on first use), or unset it for {}",
            *problem, kDefaultMachineIdPath)));
    }
    // On a disk that is not mounted, the id would be made on the file system
    // beneath, and another one read once the disk is mounted.
    if (const auto disk = core::unmounted_disk_of(path)) {
        return std::unexpected(core::WorkerError::config(fmt::format(
            "the machine id file {}; mount the disk there (the id is kept on it), or set TMBR_MACHINE_ID_FILE to a "
            "file path on a disk that is mounted",
            core::unmounted_disk_text(path, *disk))));
    }
    if (path_exists(path)) {
        return read_existing_machine_id(path);
    }
    const auto parent = path.parent_path();
    // A set path's folder is the operator's: made here, it could lie on the
    // file system under a disk not mounted yet, and the id would change with
    // the mount.
    if (!parent.empty() && env_utf8("TMBR_MACHINE_ID_FILE") && !path_exists(parent)) {
        return std::unexpected(core::WorkerError::config(fmt::format(
            "the folder {} of the machine id file {} is missing: make it (on the disk meant to keep the id), "
            "or unset TMBR_MACHINE_ID_FILE for {}",
            parent.string(), path.string(), kDefaultMachineIdPath)));
    }
    // Made (the default's folder), and judged from `/`: root keeps the id
    // only beneath folders no other user can change, and makes, links and
    // syncs it beneath that very folder, whatever its path leads to meanwhile.
    auto judged = open_trusted_folder_of(path, MakeMissing::Yes);
    if (!judged) {
        const TrustedWriteError& problem = judged.error();
        if (problem.folder && !problem.folder->unusable && problem.folder->status_known) {
            const UntrustedFolder& folder = *problem.folder;
            return std::unexpected(core::WorkerError::config(fmt::format(
                "the machine id file {} {}: {}", path.string(),
                fmt::format("is not made beneath {} (owner uid {}, mode {:04o}), which {}", folder.folder,
                            folder.owner, folder.mode, folder.why),
                fmt::format("{}, or set TMBR_MACHINE_ID_FILE to a file path beneath folders only root may change",
                            folder.fix))));
        }
        const std::string entry = problem.folder ? problem.folder->folder : (parent.empty() ? "." : parent.string());
        return std::unexpected(cannot_keep_machine_id(entry, path, problem.error.message()));
    }
    // A path that ends in a folder's name names no file to make: said as
    // what is there.
    if (path.filename().empty()) return read_existing_machine_id(path);
    const int folder = judged->fd.get();
    auto id = node::random_uuid_v4();
    if (!id) {
        return std::unexpected(std::move(id.error()));
    }
    // A hard link never replaces an existing file: of two first callers, the
    // one that links first wins and the other reads its id.
    const auto made_meanwhile = [&] {
        struct stat status {};
        return ::fstatat(folder, path.filename().c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
    };
    auto staged = node::stage_file(folder, path, *id + "\n", 0600);
    if (!staged) {
        if (made_meanwhile()) {
            return read_existing_machine_id(path);
        }
        if (staged.error().kind != core::WorkerError::Kind::Io) return std::unexpected(std::move(staged.error()));
        // The staging names the file ("{path}: {error}"); the text says it once.
        std::string_view error = staged.error().text;
        if (const std::string named = path.string() + ": "; error.starts_with(named)) error.remove_prefix(named.size());
        return std::unexpected(cannot_keep_machine_id(path, path, error));
    }
    const int linked = ::linkat(folder, staged->temporary.c_str(), folder, staged->name.c_str(), 0);
    const int link_error = errno;
    ::unlinkat(folder, staged->temporary.c_str(), 0);
    if (linked != 0) {
        if (made_meanwhile()) {
            return read_existing_machine_id(path);
        }
        return std::unexpected(cannot_keep_machine_id(path, path, util::system_text(link_error)));
    }
    (void)::fsync(folder);
    return std::move(*id);
}

void check_host_name_settings() {
    (void)host_name_setting("HOST_HOSTNAME", kHostNameUsed);
    (void)host_name_setting("HOSTNAME", kHostnameUsed);
}

std::optional<std::string> env_nonblank(const char* name) {
    auto value = env_utf8(name);
    if (!value || trim(*value).empty()) {
        return std::nullopt;
    }
    return value;
}

// The controller compares and connects with these values: one that names no
// digest or host would be announced and fail there, far from its cause.
std::optional<std::string> announced_image_digest(const char* name) {
    std::optional<std::string> value = env_nonblank(name);
    if (!value) return std::nullopt;
    // A digest alone, or an image reference pinned by a tag or a digest (the
    // process runtime compares it with the image the controller asks for).
    static const re2::RE2 pinned_reference = [] {
        const std::string host_part = "[a-zA-Z0-9](?:[a-zA-Z0-9-]*[a-zA-Z0-9])?";
        const std::string registry = "(?:" + host_part + "(?:\\." + host_part + ")*(?::[0-9]+)?/)?";
        const std::string path_part = "[a-z0-9]+(?:(?:[._]|__|-+)[a-z0-9]+)*";
        const std::string digest = "@sha256:[0-9a-fA-F]{64}";
        const std::string pin = "(?::[A-Za-z0-9_][A-Za-z0-9_.-]{0,127}(?:" + digest + ")?|" + digest + ")";
        return re2::RE2(registry + path_part + "(?:/" + path_part + ")*" + pin);
    }();
    const std::string_view text = trim(*value);
    const bool usable = text.starts_with("sha256:")
                            ? util::is_sha256_digest_text(text)
                            : re2::RE2::FullMatch(re2::StringPiece(text.data(), text.size()), pinned_reference);
    if (usable) return value;
    core::warn_ignored_setting(name, *value, "none announced at registration");
    return std::nullopt;
}

std::optional<std::string> announced_data_host() {
    std::optional<std::string> value = env_nonblank("TMBR_DATA_HOST");
    if (!value) return std::nullopt;
    const auto authority = boost::urls::parse_authority(trim(*value));
    // A port is 1..65535: peers would be told one they cannot connect to.
    const auto port_reads = [&] {
        if (!authority->has_port()) return true;
        const auto text = authority->port();
        const auto port = core::parse_decimal(std::string_view(text.data(), text.size()), 65535);
        return port.has_value() && *port != 0;
    };
    if (authority && !authority->has_userinfo() && !authority->encoded_host().empty() && port_reads()) {
        return value;
    }
    core::warn_ignored_setting("TMBR_DATA_HOST", *value, "none announced at registration");
    return std::nullopt;
}

}  // namespace tamber_worker::node
