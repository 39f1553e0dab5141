#include "node/worker_state.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include "node/manifest.hpp"
#include "node/trusted_file.hpp"
#include "util/atomic_file.hpp"
#include "util/white_space.hpp"

namespace tamber_worker::node {

namespace {

constexpr const char* kDefaultWorkerStatePath = "/etc/tamber/worker-state.json";

// Whether the file at `path` exists with permission bits exactly 0600.
bool is_private_file(const std::filesystem::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && (status.st_mode & 07777) == 0600;
}

// Saves `state` unless it equals what was loaded and the file is already private.
std::expected<void, core::IoError> save_if_changed(const std::filesystem::path& path, const WorkerLocalState& state,
                                             const WorkerLocalState& loaded) {
    if (state == loaded && is_private_file(path)) return {};
    return save_worker_state(path, state);
}

// A manifest path naming a folder would put the state file beside that
// folder, in its parent: refused rather than written there.
std::expected<void, core::IoError> check_manifest_not_folder(const std::filesystem::path& manifest) {
    struct stat status {};
    if (::stat(manifest.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
        return std::unexpected(core::IoError::invalid_input(
            fmt::format("the manifest path {} is a folder: the worker state has no place beside it", manifest.string())));
    }
    return {};
}

}  // namespace

std::filesystem::path worker_state_path(const std::filesystem::path& manifest) {
    if (!manifest.has_relative_path()) return kDefaultWorkerStatePath;
    return manifest.parent_path() / "worker-state.json";
}

bool state_folder_refused(const std::filesystem::path& manifest) {
    auto folder = open_trusted_file_folder(worker_state_path(manifest));
    return !folder && !folder.error().not_found();
}

std::mutex& worker_state_lock() {
    static std::mutex lock;
    return lock;
}

std::expected<WorkerLocalState, core::IoError> load_worker_state(const std::filesystem::path& path) {
    // Neither read nor (since a save reads it first) written there.
    if (const auto unmounted = on_unmounted_disk(path)) {
        return std::unexpected(core::IoError::other(
            fmt::format("{}; mount the disk there, or set TMBR_MANIFEST_PATH to a file on a disk that is mounted (the "
                        "worker state is kept beside the manifest)",
                        *unmounted)));
    }
    auto content = read_trusted_file(path, kWorkerStateFileLimit);
    if (!content) {
        // Beside a manifest path below a file there is no state either: that
        // path is said as the setting it comes from.
        if (content.error().not_found() || content.error().error == ENOTDIR) return WorkerLocalState{};
        return std::unexpected(as_io_error(content.error()));
    }
    auto state = json::read_text<WorkerLocalState>(content->bytes);
    if (!state) return std::unexpected(core::IoError::invalid_data(state.error().text()));
    if (state->version != 1) {
        return std::unexpected(core::IoError::invalid_data(fmt::format("unsupported worker state v{}", state->version)));
    }
    return std::move(*state);
}

std::expected<void, core::IoError> save_worker_state(const std::filesystem::path& path, const WorkerLocalState& state) {
    if (!path.has_filename()) return std::unexpected(core::IoError::invalid_input("worker state path has no parent"));
    // Only the worker's own folder is made. Another one is the manifest's
    // (TMBR_MANIFEST_PATH): made here, it would hide that the manifest is not
    // where it was meant to be. Either is written beneath only when no other
    // user can change it.
    const bool own_folder = path.parent_path() == std::filesystem::path(kDefaultWorkerStatePath).parent_path();
    const std::string text = json::dump_pretty(json::write(state)) + "\n";
    const auto written = write_trusted_file(path, text, util::AtomicWriteOptions{.mode = 0600},
                                            own_folder ? MakeMissing::Yes : MakeMissing::No);
    if (!written) return std::unexpected(as_io_error(written.error()));
    return {};
}

std::expected<std::optional<std::string>, core::IoError> load_local_models_path(const std::filesystem::path& manifest) {
    const std::lock_guard guard(worker_state_lock());
    auto state = load_worker_state(worker_state_path(manifest));
    if (!state) return std::unexpected(std::move(state.error()));
    return std::move(state->local_models_path);
}

std::expected<std::optional<std::string>, core::IoError> local_models_path() {
    return load_local_models_path(manifest_path());
}

std::expected<void, core::IoError> persist_local_models_path(const std::filesystem::path& manifest, std::string_view folder) {
    const std::string_view trimmed = util::trim_white_space(folder);
    if (trimmed.empty()) return std::unexpected(core::IoError::invalid_input("local models path is empty"));
    if (auto checked = check_manifest_not_folder(manifest); !checked) return checked;

    const std::filesystem::path path = worker_state_path(manifest);
    const std::lock_guard guard(worker_state_lock());
    auto loaded = load_worker_state(path);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    WorkerLocalState state = *loaded;
    state.local_models_path = std::string(trimmed);
    return save_if_changed(path, state, *loaded);
}

std::expected<void, core::IoError> persist_led_effects(const std::filesystem::path& manifest,
                                                 const std::vector<node::DurableLedEffect>& effects) {
    std::vector<std::pair<node::PersistedLedEffect, json::Value>> entries;
    entries.reserve(effects.size());
    for (const node::DurableLedEffect& effect : effects) {
        auto entry = node::PersistedLedEffect::to_value(effect);
        if (!entry) return std::unexpected(std::move(entry.error()));
        entries.push_back(std::move(*entry));
    }

    if (auto checked = check_manifest_not_folder(manifest); !checked) return checked;
    const std::filesystem::path path = worker_state_path(manifest);
    const std::lock_guard guard(worker_state_lock());
    auto loaded = load_worker_state(path);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    WorkerLocalState state = *loaded;

    for (auto& [record, object] : entries) {
        const node::LedGpuIdentity identity{record.pci_bdf, record.gpu_name, record.vendor, record.gpu_uuid};
        bool replaced = false;
        for (json::Value& stored : state.led_effects) {
            // Entries this version cannot read or check are kept as they are, never matched.
            auto entry = node::PersistedLedEffect::from_value(stored);
            if (!entry) continue;
            auto durable = entry->to_effect();
            if (!durable || !durable->identity.same_gpu(identity)) continue;
            stored = object;
            replaced = true;
            break;
        }
        if (!replaced) state.led_effects.push_back(std::move(object));
    }
    return save_if_changed(path, state, *loaded);
}

}  // namespace tamber_worker::node
