#include "startup/settings_check.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bench/environment.hpp"
#include "containers/http_forward.hpp"
#include "core/config.hpp"
#include "docker/engine_api.hpp"
#include "engine/docker/runtime.hpp"
#include "gateway/admission.hpp"
#include "gateway/ports.hpp"
#include "node/engine_runtime.hpp"
#include "node/handover_record.hpp"
#include "node/host_facts.hpp"
#include "node/worker_state.hpp"
#include "protocol/white_space.hpp"
#include "selfupdate/host_update.hpp"
#include "transfer/release_service.hpp"
#include "util/log.hpp"

namespace tamber_worker::startup {

namespace {

namespace fs = std::filesystem;

const log::Target settings_logger{"tamber_worker::startup::settings"};

// Every setting that names a file or folder. A relative one is taken against
// the working directory, which under the service manager is "/".
constexpr std::array<const char*, 17> kPathSettings = {
    "HOME",
    "TMBR_MANIFEST_PATH",
    "TMBR_IDENTITY_DIR",
    "TMBR_MACHINE_ID_FILE",
    "TMBR_RUNTIME_DIR",
    "TMBR_SELF_ENROLL_FILE",
    "TMBR_CACHE_HOST_PATH",
    "HF_HOME",
    "HF_HUB_CACHE",
    "TMBR_MODELS_SHARED_PATH",
    "TMBR_CONTAINERD_SOCKET",
    "TMBR_DOCKER_CERTS_DIR",
    "TMBR_BENCH_BIN",
    "TMBR_BENCH_SIG",
    "TMBR_BENCH_DIR",
    "TMBR_BENCH_EXEC_DIR",
    "TMBR_BENCH_CORPUS_DIR",
};

// What a path setting must name when it is set.
enum class Expect { File, Folder, FolderIfThere, Socket };

struct NamedEntry {
    const char* setting;
    Expect expect;
    const char* used;  // what the worker does when the entry is not there
};

constexpr std::array<NamedEntry, 6> kNamedEntries = {{
    {"TMBR_BENCH_BIN", Expect::File, "benchmarks fail until it names the harness"},
    {"TMBR_BENCH_SIG", Expect::File, "benchmarks of a harness found on the host fail until it names its signature"},
    {"TMBR_BENCH_DIR", Expect::Folder, "the harness downloaded from the release service"},
    {"TMBR_BENCH_EXEC_DIR", Expect::FolderIfThere, "benchmarks fail until it names a folder"},
    {"TMBR_BENCH_CORPUS_DIR", Expect::FolderIfThere, "benchmark prompt corpora cannot be kept until it names a folder"},
    {"TMBR_CONTAINERD_SOCKET", Expect::Socket,
     "/run/containerd/containerd.sock, then /run/docker/containerd/containerd.sock"},
}};

// What is wrong with the entry at `path`, if anything.
std::optional<std::string> entry_problem(const fs::path& path, Expect expect) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        if (expect == Expect::FolderIfThere && errno == ENOENT) return std::nullopt;
        return fmt::format("{}: {}", path.string(), std::generic_category().message(errno));
    }
    switch (expect) {
        case Expect::File:
            if (S_ISREG(status.st_mode)) return std::nullopt;
            return fmt::format("{} is not a regular file", path.string());
        case Expect::Folder:
        case Expect::FolderIfThere:
            if (S_ISDIR(status.st_mode)) return std::nullopt;
            return fmt::format("{} is not a folder", path.string());
        case Expect::Socket:
            if (S_ISSOCK(status.st_mode)) return std::nullopt;
            return fmt::format("{} is not a socket", path.string());
    }
    return std::nullopt;
}

void check_path_settings() {
    for (const char* name : kPathSettings) {
        const std::optional<std::string> value = core::env_var_nonempty(name);
        if (value && !fs::path(*value).is_absolute()) core::warn_relative_path_setting(name, *value);
    }
    for (const NamedEntry& entry : kNamedEntries) {
        const std::optional<std::string> value = core::env_var_nonempty(entry.setting);
        if (!value) continue;
        if (auto problem = entry_problem(*value, entry.expect)) {
            core::warn_unusable_setting(entry.setting, *value, *problem, entry.used);
        }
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
    const fs::path socket = docker::docker_socket_path();
    struct stat status {};
    if (::stat(socket.c_str(), &status) == 0 && S_ISSOCK(status.st_mode)) return;
    const std::optional<std::string> host = core::env_var_nonempty("DOCKER_HOST");
    core::warn_unusable_setting(
        "DOCKER_HOST", host.value_or(std::string(docker::kDefaultDockerHost)),
        fmt::format("the Docker runtime has no Docker Engine socket at {}", socket.string()),
        "engine launches fail until the Docker Engine listens there (or TMBR_ENGINE_RUNTIME=process is set)");
}

// The hand-over files of a self-update and the records of the engines the
// process runtime started live there: made now, or said now.
void check_runtime_folder() {
    const fs::path folder = node::runtime_dir();
    std::error_code error;
    fs::create_directories(folder, error);
    if (!error && fs::is_directory(folder, error)) return;
    const std::string problem = error ? fmt::format("cannot make {}: {}", folder.string(), error.message())
                                      : fmt::format("{} is not a folder", folder.string());
    core::warn_unusable_setting("TMBR_RUNTIME_DIR", core::env_var_nonempty("TMBR_RUNTIME_DIR").value_or(folder.string()),
                                problem, "no self-update hand-over, and no record of the engines started as processes");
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

void check_settings_at_start() {
    check_path_settings();
    check_engine_runtime();
    check_runtime_folder();

    (void)engine::engine_bind_ip();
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
    const std::uint16_t data_port = gateway::configured_data_port();
    const std::uint16_t handover_port = selfupdate::handover_data_port();
    if (!gateway_on) return;
    (void)gateway::data_gateway_connection_limit();
    // Otherwise found only when the controller asks for a self-update.
    if (handover_port == data_port) {
        settings_logger.warn("TMBR_HANDOVER_DATA_PORT must differ from TMBR_DATA_PORT; a self-update will be refused",
                             {{"port", data_port}});
    }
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
