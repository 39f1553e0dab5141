#include "startup/settings_check.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bench/environment.hpp"
#include "containers/http_forward.hpp"
#include "core/config.hpp"
#include "docker/engine_api.hpp"
#include "enrollment/controller_url.hpp"
#include "enrollment/self_enroll.hpp"
#include "engine/docker/runtime.hpp"
#include "gateway/admission.hpp"
#include "gateway/ports.hpp"
#include "node/engine_runtime.hpp"
#include "node/handover_record.hpp"
#include "node/host_facts.hpp"
#include "node/identity.hpp"
#include "node/manifest.hpp"
#include "node/path_trust.hpp"
#include "node/worker_state.hpp"
#include "protocol/white_space.hpp"
#include "selfupdate/host_update.hpp"
#include "transfer/release_service.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace tamber_worker::startup {

namespace {

namespace fs = std::filesystem;

const log::Target settings_logger{"tamber_worker::startup::settings"};

// What a path setting must name when it is set.
enum class Expect {
    Anything,      // any path: only a relative one is said
    File,          // a regular file that is there
    Folder,        // a folder that is there
    IdentityFolder,  // a folder that is there, or one enrollment makes: only its absence is the setting's to say
    MakeableFolder,  // a writable folder, or one that can be made where it is named
    TrustedFolder,   // as MakeableFolder, beneath folders only root or the worker's user can change (root runs what
                     // it writes there)
    PrimaryCache,  // as MakeableFolder; one that cannot serve is said where the primary folder is chosen
    Socket,        // a socket that is there
    ManifestFile,  // a regular file if there, in a folder that is there
    TokenFile,     // a readable token file if there: the controller publishes it later
};

struct PathSetting {
    const char* setting;
    Expect expect;
    const char* used;  // what the worker does when the entry cannot serve
};

// Every setting that names a file or folder. A relative one is taken against
// the working directory, which under the service manager is "/".
constexpr std::array<PathSetting, 17> kPathSettings = {{
    {"HOME", Expect::Anything, ""},
    {"TMBR_MANIFEST_PATH", Expect::ManifestFile, "no node manifest, and no worker state kept, until it names a file "
                                                 "in a folder that is there"},
    {"TMBR_IDENTITY_DIR", Expect::IdentityFolder,
     "not enrolled: enrollment makes the folder and a new identity there"},
    {"TMBR_MACHINE_ID_FILE", Expect::Anything, ""},
    {"TMBR_RUNTIME_DIR", Expect::MakeableFolder,
     "no self-update hand-over, and no record of the engines started as processes"},
    {"TMBR_SELF_ENROLL_FILE", Expect::TokenFile, enrollment::kUnreadableTokenFileUsed},
    {"TMBR_CACHE_HOST_PATH", Expect::PrimaryCache, ""},
    {"HF_HOME", Expect::PrimaryCache, ""},
    {"HF_HUB_CACHE", Expect::Folder, "the cache scan passes over it"},
    {"TMBR_MODELS_SHARED_PATH", Expect::Folder, "no shared model origin until the folder is there (mounted)"},
    {"TMBR_CONTAINERD_SOCKET", Expect::Socket,
     "/run/containerd/containerd.sock, then /run/docker/containerd/containerd.sock"},
    {"TMBR_DOCKER_CERTS_DIR", Expect::Folder,
     "pulls from another worker's LAN registry fail until it names the Docker Engine's certificate folder"},
    {"TMBR_BENCH_BIN", Expect::File, "benchmarks fail until it names the harness"},
    {"TMBR_BENCH_SIG", Expect::File, "benchmarks of a harness found on the host fail until it names its signature"},
    {"TMBR_BENCH_DIR", Expect::Folder, "the harness downloaded from the release service"},
    {"TMBR_BENCH_EXEC_DIR", Expect::TrustedFolder, "benchmarks fail until it names a folder"},
    {"TMBR_BENCH_CORPUS_DIR", Expect::TrustedFolder, "benchmark prompt corpora cannot be kept until it names a folder"},
}};

std::string errno_text(int error) { return std::generic_category().message(error); }

// What the start does without a manifest that reads.
constexpr std::string_view kManifestLeftOut =
    "no cache disks and no shared origin, peer serving off, the primary cache folder from TMBR_CACHE_HOST_PATH, "
    "HF_HOME, the remembered folder or the default, until the manifest reads (tamber-worker install-manifest writes a "
    "whole one)";

// What the start does with a manifest (and the worker state beside it) on a
// disk that is not mounted.
constexpr std::string_view kManifestOnUnmountedDisk =
    "no cache disks and no shared origin, peer serving off, the primary cache folder from TMBR_CACHE_HOST_PATH, "
    "HF_HOME, the remembered folder or the default; nothing is read there until the disk is mounted";
constexpr std::string_view kManifestAndStateOnUnmountedDisk =
    "no cache disks and no shared origin, peer serving off, the primary cache folder from TMBR_CACHE_HOST_PATH, "
    "HF_HOME or the default, no lighting replay; the worker state beside it is neither read nor written, nor is "
    "anything else there, until the disk is mounted";

// What the start does without the manifest at `manifest` on a disk not
// mounted, and the worker state beside it, when that is there too.
std::string_view left_out_while_unmounted(const fs::path& manifest) {
    return node::on_unmounted_disk(node::worker_state_path(manifest)) ? kManifestAndStateOnUnmountedDisk
                                                                       : kManifestOnUnmountedDisk;
}

// What the start does when the manifest's folder is one it takes no file from.
constexpr std::string_view kManifestFolderRefused =
    "no node manifest, and no worker state or let-in memory kept beside it, until only root or the worker's user can "
    "change its folder; no cache disks and no shared origin, peer serving off, the primary cache folder from "
    "TMBR_CACHE_HOST_PATH, HF_HOME or the default";

// What is wrong with the entry at `path`, if anything.
std::optional<std::string> entry_problem(const fs::path& path, Expect expect) {
    switch (expect) {
        case Expect::Anything: return std::nullopt;
        case Expect::Folder: return node::folder_problem(path, node::FolderNeed::Existing);
        case Expect::IdentityFolder: {
            // Said only where the worker does what the warning says: a folder
            // that is not there is "not enrolled" until enrollment makes it.
            // Anything else that cannot serve (a file, another user's folder, a
            // disk not mounted) ends the start, naming it and the fix.
            struct stat status {};
            if (::stat(path.c_str(), &status) == 0 || errno != ENOENT) return std::nullopt;
            const auto identity = node::load_identity(path);
            if (identity || identity.error().kind != core::WorkerError::Kind::NotEnrolled) return std::nullopt;
            return node::folder_problem(path, node::FolderNeed::Existing);
        }
        case Expect::MakeableFolder:
        case Expect::PrimaryCache: return node::folder_problem(path, node::FolderNeed::Makeable);
        case Expect::TrustedFolder: {
            if (auto problem = node::folder_problem(path, node::FolderNeed::Makeable)) return problem;
            // Judged as at its use, where it is made and written only beneath folders no other user can change.
            auto judged = node::open_judged_folder(path, node::MakeMissing::No);
            if (judged || judged.error().missing) return std::nullopt;
            return judged.error().text();
        }
        case Expect::TokenFile: {
            const auto text = enrollment::read_local_enroll_file(path.string());
            if (text || text.error().not_found()) return std::nullopt;
            return enrollment::unreadable_token_file_problem(path.string(), text.error());
        }
        default: break;
    }
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        const int error = errno;
        if (expect == Expect::ManifestFile && error == ENOENT) {
            // Not installed yet is fine; a folder that is not there is a mistyped path.
            const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
            return node::folder_problem(folder, node::FolderNeed::Existing);
        }
        return fmt::format("{}: {}", path.string(), errno_text(error));
    }
    if (expect == Expect::Socket) {
        if (S_ISSOCK(status.st_mode)) return std::nullopt;
        return fmt::format("{} is not a socket", path.string());
    }
    if (S_ISREG(status.st_mode)) return std::nullopt;
    return fmt::format("{} is {}", path.string(), S_ISDIR(status.st_mode) ? "a folder" : "not a regular file");
}

// Each value is said once: a relative path that cannot serve is said as one
// that cannot serve, naming the whole path it gave.
void check_path_settings() {
    std::error_code no_base;
    const fs::path working_directory = fs::current_path(no_base);
    for (const PathSetting& entry : kPathSettings) {
        const std::optional<std::string> value = core::env_var_nonempty(entry.setting);
        if (!value) continue;
        const bool relative = !fs::path(*value).is_absolute();
        std::string_view used = entry.used;
        std::optional<std::string> problem;
        if (entry.expect == Expect::ManifestFile && node::on_unmounted_disk(*value)) {
            // Left out with the state beside it, whether the disk beneath holds a file or not.
            const auto read = node::Manifest::from_json(*value);
            problem = read ? std::string("lies on a disk that is not mounted") : read.error().text;
            used = left_out_while_unmounted(*value);
        } else {
            problem = entry_problem(*value, entry.expect);
        }
        if (!problem && entry.expect == Expect::ManifestFile) {
            // A manifest that is there and does not read is said as the setting that names it.
            if (auto read = node::Manifest::from_json(*value); !read && !read.error().not_found()) {
                problem = read.error().text;
                // In a folder refused, nothing beside it is kept either: said here, not again.
                used = node::state_folder_refused(*value) ? kManifestFolderRefused : kManifestLeftOut;
            }
        }
        if (problem) {
            // The primary folder's choice says it, with the folder used instead.
            if (entry.expect == Expect::PrimaryCache) continue;
            if (relative) {
                *problem += fmt::format(" (a relative path, taken against the working directory {})",
                                        no_base ? "(unknown)" : working_directory.string());
            }
            core::warn_unusable_setting(entry.setting, *value, *problem, used);
            continue;
        }
        if (relative) core::warn_relative_path_setting(entry.setting, *value);
    }
}

// HOME naming the root folder names no home: the node id is kept where the
// worker's user keeps its own files, which is said.
void check_home_setting() {
    const core::HomeSetting home = core::home_setting();
    if (!home.problem) return;
    core::warn_unusable_setting("HOME", *home.value, *home.problem,
                                fmt::format("the node id file {}", core::node_id_path().string()));
}

// The service manager's socket: set by it, so one that is not there is a
// unit or environment at fault. "@" names an abstract socket, not a file.
void check_notify_socket() {
    const std::optional<std::string> value = core::env_var_nonempty("NOTIFY_SOCKET");
    if (!value || value->starts_with('@')) return;
    if (auto problem = entry_problem(*value, Expect::Socket)) {
        core::warn_unusable_setting("NOTIFY_SOCKET", *value, *problem, "no status lines for the service manager");
    }
}

bool executable_file(const fs::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The process runtime starts its engine command; the Docker runtime speaks
// to the Docker Engine's socket. Without either, every launch fails.
void check_engine_runtime() {
    if (node::engine_runtime_name() == "process") {
        constexpr const char* kCommand = "TMBR_PROCESS_ENGINE_COMMAND";
        // A command that is not UTF-8 was said once already, among the text settings.
        if (const auto bytes = core::env_var_bytes(kCommand); bytes && !util::is_valid_utf8(*bytes)) return;
        const std::optional<std::string> command = core::env_var_nonempty(kCommand);
        const auto words = command ? protocol::split_white_space(*command) : std::vector<std::string_view>{};
        if (words.empty()) {
            core::warn_unusable_setting(kCommand, command.value_or(""), "the process runtime has no engine command",
                                        "no engine can be launched until it is set");
            return;
        }
        const std::string program(words.front());
        if (program.find('/') != std::string::npos && !fs::path(program).is_absolute()) {
            core::warn_relative_path_setting(kCommand, program);
        }
        if (!find_program(program)) {
            core::warn_unusable_setting(kCommand, *command,
                                        fmt::format("no executable file {} (PATH: {})", program,
                                                    core::env_var_nonempty("PATH").value_or("")),
                                        "engine launches fail until it names one");
        }
        return;
    }
    if (const std::optional<std::string> command = core::env_var_nonempty("TMBR_PROCESS_ENGINE_COMMAND")) {
        core::warn_unusable_setting("TMBR_PROCESS_ENGINE_COMMAND", *command,
                                    "the engine runtime is Docker: only the process runtime starts an engine command",
                                    "not used: engines run as Docker containers (TMBR_ENGINE_RUNTIME=process runs "
                                    "this command)");
    }
    const fs::path socket = docker::docker_socket_path();
    struct stat status {};
    if (::stat(socket.c_str(), &status) == 0 && S_ISSOCK(status.st_mode)) return;
    constexpr std::string_view kUsed =
        "engine launches fail until the Docker Engine listens there (or TMBR_ENGINE_RUNTIME=process is set)";
    const std::optional<std::string> host = core::env_var_nonempty("DOCKER_HOST");
    if (host && host->starts_with("unix://") && host->size() > std::string_view("unix://").size()) {
        core::warn_unusable_setting("DOCKER_HOST", *host,
                                    fmt::format("the Docker runtime has no Docker Engine socket at {}", socket.string()),
                                    kUsed);
        return;
    }
    // A DOCKER_HOST that does not read is said once already, with the default it gives.
    if (host) return;
    // Nobody set anything: the host has no Docker Engine, which is no bad setting.
    settings_logger.warn("the Docker Engine socket is missing", {{"path", socket.string()}, {"using", kUsed}});
}

// The hand-over files of a self-update and the records of the engines the
// process runtime started live there: made now, or said now.
void check_runtime_folder() {
    const fs::path folder = node::runtime_dir();
    std::optional<std::string> problem = node::folder_problem(folder, node::FolderNeed::Makeable);
    if (!problem) {
        // Made, and judged from `/`: the records there choose which process
        // groups are signalled and who takes the node over, so another user's
        // folder (their /run/tamber in a sticky /run) is never taken.
        auto judged = node::open_judged_folder(folder, node::MakeMissing::Yes);
        if (judged) return;
        const node::UntrustedFolder& untrusted = judged.error();
        problem = untrusted.unusable || !untrusted.status_known
                      ? fmt::format("{} {}; fix: {}", untrusted.folder, untrusted.why, untrusted.fix)
                      : fmt::format("{} (owner uid {}, mode {:04o}) {}: only a folder that only root or the worker's "
                                    "user can change may hold them; fix: {}",
                                    untrusted.folder, untrusted.owner, untrusted.mode, untrusted.why, untrusted.fix);
    }
    constexpr std::string_view kUsed = "no self-update hand-over, and no record of the engines started as processes";
    if (const std::optional<std::string> set = core::env_var_nonempty("TMBR_RUNTIME_DIR")) {
        core::warn_unusable_setting("TMBR_RUNTIME_DIR", *set, *problem, kUsed);
    } else {
        settings_logger.warn("the runtime folder cannot serve", {{"path", folder.string()}, {"problem", *problem},
                                                                   {"using", kUsed}});
    }
}

// The hand-over settings come as a set, from a worker for the replacement it
// starts. Set whole, the start is that replacement's (and ends, naming them,
// when no worker holds the node lock); any other combination starts a worker
// as if none were set, which is said for each one given.
void check_handover_settings() {
    if (node::HandoverEnv::from_env()) return;
    struct HandoverSetting {
        const char* setting;
        std::uint64_t most;  // 0: a text
    };
    constexpr std::array<HandoverSetting, 4> kSet{{{"TMBR_HANDOVER_GENERATION", 0},
                                                   {"TMBR_HANDOVER_TOKEN", 0},
                                                   {"TMBR_HANDOVER_GATEWAY_PORT", 65535},
                                                   {"TMBR_HANDOVER_OLD_PID", 4294967295u}}};
    constexpr std::string_view kUsed = "a start without a hand-over: unset it (a worker sets these only for the "
                                       "replacement it starts during a self-update)";
    for (const HandoverSetting& entry : kSet) {
        const std::optional<std::string> value = core::env_var_bytes(entry.setting);
        if (!value) continue;
        // Not UTF-8: said once already among the text settings.
        if (!util::is_valid_utf8(*value)) continue;
        const bool reads = entry.most == 0 ? !core::trim_whitespace(*value).empty()
                                           : core::parse_decimal(*value, entry.most).value_or(0) != 0;
        if (!reads) {
            core::warn_ignored_setting(entry.setting, *value, kUsed);
            continue;
        }
        core::warn_unusable_setting(entry.setting, *value,
                                    "set without the rest of a hand-over (TMBR_HANDOVER_GENERATION, TMBR_HANDOVER_TOKEN, "
                                    "TMBR_HANDOVER_GATEWAY_PORT and TMBR_HANDOVER_OLD_PID, each that reads)",
                                    kUsed);
    }
}

struct PortSetting {
    const char* setting;
    std::uint16_t port;
    bool set;  // given, not the default
};

// Two listeners on one port: the second to bind fails (again at every
// retry), or a self-update is refused. Said once per pair, naming both.
void check_port_collisions(bool gateway_on) {
    const auto is_set = [](const char* name) { return core::env_var_nonempty(name).has_value(); };
    constexpr std::string_view kBindFails = "one of the two listeners cannot bind until the ports differ";
    constexpr std::string_view kUpdateRefused = "a self-update is refused until the ports differ";
    std::vector<PortSetting> ports;
    const std::uint16_t health = core::env_u16_or("TMBR_WORKER_HEALTH_PORT", 8001);
    // Port 0 is one of the kernel's choosing, which never collides.
    if (health != 0) ports.push_back({"TMBR_WORKER_HEALTH_PORT", health, is_set("TMBR_WORKER_HEALTH_PORT")});
    if (gateway_on) {
        ports.push_back({"TMBR_DATA_PORT", gateway::configured_data_port(), is_set("TMBR_DATA_PORT")});
        ports.push_back({"TMBR_HANDOVER_DATA_PORT", selfupdate::handover_data_port(), is_set("TMBR_HANDOVER_DATA_PORT")});
    }
    ports.push_back({"TMBR_MODEL_TRANSFER_PORT", gateway::model_transfer_port(), is_set("TMBR_MODEL_TRANSFER_PORT")});
    for (std::size_t later = 1; later < ports.size(); ++later) {
        for (std::size_t earlier = 0; earlier < later; ++earlier) {
            if (ports[earlier].port != ports[later].port) continue;
            // The one given is the one at fault; of two given, the later.
            const bool earlier_at_fault = ports[earlier].set && !ports[later].set;
            const PortSetting& fault = earlier_at_fault ? ports[earlier] : ports[later];
            const PortSetting& other = earlier_at_fault ? ports[later] : ports[earlier];
            const bool handover = std::string_view(fault.setting) == "TMBR_HANDOVER_DATA_PORT" ||
                                  std::string_view(other.setting) == "TMBR_HANDOVER_DATA_PORT";
            core::warn_unusable_setting(fault.setting, core::env_var_nonempty(fault.setting).value_or(std::to_string(fault.port)),
                                        fmt::format("the same port as {} ({})", other.setting, other.port),
                                        handover ? kUpdateRefused : kBindFails);
        }
    }
}

// The worker speaks only TLS to its controller: a plain scheme is taken as
// its TLS one on the controller's port, which is said.
void check_controller_schemes(const core::WorkerConfig& config) {
    for (const std::string& address : config.controller_urls) {
        for (const std::string_view scheme : {"http://", "ws://"}) {
            if (!address.starts_with(scheme)) continue;
            core::warn_unusable_setting(
                "TMBR_CONTROLLER_URLS", address,
                fmt::format("{} is a plain scheme; the worker speaks only TLS (wss) to its controller", scheme),
                enrollment::controller_session_url(address));
        }
    }
}

std::string primary_source_text(node::PrimarySource source) {
    switch (source) {
        case node::PrimarySource::CacheDisk: return "the manifest's cache disk";
        case node::PrimarySource::CacheHostPath: return "TMBR_CACHE_HOST_PATH";
        case node::PrimarySource::HfHome: return "HF_HOME";
        case node::PrimarySource::Remembered: return "remembered";
        case node::PrimarySource::Default: return "default";
    }
    return "default";
}

}  // namespace

std::optional<fs::path> find_program(std::string_view word) {
    if (word.empty()) return std::nullopt;
    if (word.find('/') != std::string_view::npos) {
        if (executable_file(fs::path(word))) return fs::path(word);
        return std::nullopt;
    }
    // The search of a process spawn: each PATH entry in turn, an empty one
    // being the working directory.
    const std::string path = core::env_var_nonempty("PATH").value_or("/bin:/usr/bin");
    std::string_view rest = path;
    while (true) {
        const std::size_t colon = rest.find(':');
        const std::string_view entry = rest.substr(0, colon);
        const fs::path candidate = (entry.empty() ? fs::path(".") : fs::path(entry)) / word;
        if (executable_file(candidate)) return candidate;
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

namespace {

struct TextSetting {
    const char* setting;
    const char* used;  // what the worker uses in place of a value that is not UTF-8
};

// The settings an operator sets, whose values are text, with what their
// readers use in place of a value that is not UTF-8. Not among them: NODE_ID
// and TMBR_CLUSTER, where such a value ends the start, and the settings whose
// readers say such a value themselves (the controller addresses, the
// discovery switch, the ports and connection limits, the names the
// controller shows or the Docker Engine is given).
constexpr std::array<TextSetting, 37> kTextSettings = {{
    {"TMBR_CONTROLLER_RELEASE_URL", "the release base the controller names, else one made from the controller address"},
    {"TMBR_SELF_ENROLL_FILE", "no local enrollment file"},
    {"NODE_LABELS", "no labels"},
    {"HOME", "the node id file in the home folder of the worker's user (else in /var/lib/tamber)"},
    {"TMBR_HEALTH_BIND", "127.0.0.1"},
    {"TMBR_MANIFEST_PATH", "/etc/tamber/manifest.json"},
    {"TMBR_IDENTITY_DIR", "/etc/tamber/identity"},
    {"TMBR_MACHINE_ID_FILE", "/etc/tamber/machine-id"},
    {"TMBR_RUNTIME_DIR", "/run/tamber"},
    {"TMBR_CACHE_HOST_PATH", "the primary cache folder from HF_HOME, the remembered folder or the default"},
    {"HF_HOME", "the primary cache folder from the remembered folder or the default, and /root/.cache/huggingface "
                "as the engines' hub path"},
    {"HF_HUB_CACHE", "no more folder for the cache scan"},
    {"TMBR_MODELS_SHARED_PATH", "no shared model origin"},
    {"TMBR_ENGINE_RUNTIME", "docker"},
    {"TMBR_PROCESS_ENGINE_COMMAND", "no engine command"},
    {"TMBR_ENGINE_BIND_IP", "127.0.0.1"},
    {"TMBR_FAT_IMAGE_DIGEST", "none announced at registration"},
    {"TMBR_ENGINE_IMAGE_DIGEST", "none announced at registration"},
    {"TMBR_DATA_HOST", "none announced at registration"},
    {"TMBR_DATA_GATEWAY", "on"},
    {"TMBR_HTTP_FORWARD_ALLOWED_HOSTS", "no host"},
    {"DOCKER_HOST", "unix:///var/run/docker.sock"},
    {"TMBR_CONTAINERD_SOCKET", "/run/containerd/containerd.sock, then /run/docker/containerd/containerd.sock"},
    {"TMBR_DOCKER_CERTS_DIR", "/etc/docker/certs.d"},
    {"TMBR_BENCH_BIN", "the harness in TMBR_BENCH_DIR, else one downloaded from the release service"},
    {"TMBR_BENCH_SIG", "the harness path with .minisig added"},
    {"TMBR_BENCH_DIR", "/usr/local/lib/tamber"},
    {"TMBR_BENCH_EXEC_DIR", "/var/lib/tamber, else /run/tamber"},
    {"TMBR_BENCH_CORPUS_DIR", "/var/lib/tamber/prompt-corpus, else /run/tamber/prompt-corpus"},
    {"TMBR_BENCH_PCIE_PROBE", "1"},
    {"TMBR_LOG_FORMAT", "text"},
    {"SPDLOG_LEVEL", "info"},
    {"NOTIFY_SOCKET", "no status lines for the service manager"},
    {"TMBR_HANDOVER_GENERATION", "a start without a hand-over"},
    {"TMBR_HANDOVER_TOKEN", "a start without a hand-over"},
    {"TMBR_HANDOVER_GATEWAY_PORT", "a start without a hand-over"},
    {"TMBR_HANDOVER_OLD_PID", "a start without a hand-over"},
}};

// A value that is not UTF-8 is a bad value: its reader passes it over for
// what it uses without one, which is said once here.
void check_values_that_are_not_text() {
    for (const TextSetting& entry : kTextSettings) {
        const char* raw = std::getenv(entry.setting);
        if (raw == nullptr || *raw == '\0' || util::is_valid_utf8(raw)) continue;
        core::warn_ignored_setting(entry.setting, raw, entry.used);
    }
}

}  // namespace

void check_settings_at_start(const core::WorkerConfig& config) {
    check_values_that_are_not_text();
    check_path_settings();
    check_home_setting();
    check_notify_socket();
    check_engine_runtime();
    check_runtime_folder();
    check_controller_schemes(config);
    check_handover_settings();
    node::check_host_name_settings();
    // The primary cache folder is chosen later, at start as at every use: a
    // folder passed over (a variable's, a disk's, the remembered one) is said now.
    std::optional<node::Manifest> manifest;
    const fs::path manifest_file = node::manifest_path();
    if (auto read = node::Manifest::from_json(manifest_file)) {
        manifest = std::move(*read);
    } else if (!core::env_var_nonempty("TMBR_MANIFEST_PATH") && node::on_unmounted_disk(manifest_file)) {
        // The worker state beside it too, when it is there: said once, for both.
        const std::string_view used = left_out_while_unmounted(manifest_file);
        settings_logger.warn(used == kManifestOnUnmountedDisk
                                 ? "the node manifest lies on a disk that is not mounted; it is left out until it is "
                                   "mounted"
                                 : "the node manifest and the worker state lie on a disk that is not mounted; they are "
                                   "left out until it is mounted",
                             {{"path", manifest_file.string()}, {"problem", read.error().text}, {"using", used}});
    } else if (!read.error().not_found() && !core::env_var_nonempty("TMBR_MANIFEST_PATH")) {
        // Its cache disks, shared origin and peer serving would be gone
        // without a word: say so, and what is used until it reads again (a
        // manifest TMBR_MANIFEST_PATH names was said as that setting).
        settings_logger.warn(
            "the node manifest does not read; it is left out until it is fixed",
            {{"path", manifest_file.string()},
             {"error", read.error().text},
             {"using", "no cache disks and no shared origin, peer serving off, the primary cache folder from "
                       "TMBR_CACHE_HOST_PATH, HF_HOME, the remembered folder or the default"},
             {"fix", "repair the file (tamber-worker install-manifest writes a whole one), or remove it"}});
    }
    (void)node::CacheRoots::resolve(manifest);

    (void)engine::engine_bind_ip();
    (void)engine::backend_docker_network();
    (void)docker::docker_socket_path();
    (void)transfer::configured_release_endpoint();
    (void)node::announced_image_digest("TMBR_FAT_IMAGE_DIGEST");
    (void)node::announced_image_digest("TMBR_ENGINE_IMAGE_DIGEST");
    (void)node::announced_data_host();
    (void)containers::http_forward_allowed_hosts();
    (void)bench::pcie_probe_disabled();
    (void)gateway::model_transfer_port();
    (void)gateway::model_transfer_connection_limit();

    const bool gateway_on = gateway::data_gateway_enabled();
    (void)gateway::configured_data_port();
    (void)selfupdate::handover_data_port();
    if (gateway_on) (void)gateway::data_gateway_connection_limit();
    // Otherwise found only when a listener fails to bind, or the controller asks for a self-update.
    check_port_collisions(gateway_on);
}

void log_primary_cache_folder(const fs::path& manifest, std::string_view folder, node::PrimarySource source) {
    if (source != node::PrimarySource::Remembered) {
        settings_logger.info("primary cache folder", {{"path", folder}, {"source", primary_source_text(source)}});
        return;
    }
    // A folder once set through a variable or a cache disk stays in force
    // after it is removed: say so, and how to choose another one.
    const std::string state_file = node::worker_state_path(manifest).string();
    settings_logger.info(
        "primary cache folder",
        {{"path", folder},
         {"source", fmt::format("remembered: localModelsPath in {}", state_file)},
         {"to_change", fmt::format("set TMBR_CACHE_HOST_PATH to another folder, or remove localModelsPath from {} "
                                   "while the worker is stopped to return to {}",
                                   state_file, node::kDefaultPrimaryFolder)}});
}

}  // namespace tamber_worker::startup
