// The worker state file, "worker-state.json" beside the node manifest: the
// little the worker must remember across restarts that is not the manifest's
// (the local models folder, the lighting effects to replay). It is read and
// rewritten whole, and every read-modify-write in the process holds
// `worker_state_lock()`.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/io_error.hpp"
#include "node/persisted_led_effect.hpp"
#include "util/json_record.hpp"

namespace tamber_worker::node {

struct WorkerLocalState {
    // Only version 1 exists.
    std::uint32_t version = 1;
    // Stored trimmed.
    std::optional<std::string> local_models_path;
    // Kept as raw values, so an entry this version cannot read survives every save.
    std::vector<json::Value> led_effects;

    bool operator==(const WorkerLocalState&) const = default;
};

// "worker-state.json" in the manifest's directory ("/etc/tamber/worker-state.json"
// when the manifest path has no parent).
[[nodiscard]] std::filesystem::path worker_state_path(const std::filesystem::path& manifest);

// Whether the folder of the worker state (the manifest's folder) is one the
// worker takes no file from: another user can change it (or a folder on the
// way), or it is no folder. The manifest there is then said once at start,
// as is that nothing is kept beside it: the state and the listeners'
// let-in memories are neither read nor written there, and not said again.
// A missing folder is not refused (nothing is there to be read).
[[nodiscard]] bool state_folder_refused(const std::filesystem::path& manifest);

// The process-wide lock of every load-modify-save of the worker state file.
[[nodiscard]] std::mutex& worker_state_lock();

// The state at `path`; the default state when the file does not exist. The caller holds the lock.
[[nodiscard]] std::expected<WorkerLocalState, core::IoError> load_worker_state(const std::filesystem::path& path);

// Writes the state whole (pretty JSON and a newline, mode 0600). Of the
// folders, only the default "/etc/tamber" is made when missing. The caller
// holds the lock.
[[nodiscard]] std::expected<void, core::IoError> save_worker_state(const std::filesystem::path& path,
                                                             const WorkerLocalState& state);

// The recorded local models folder (takes the lock).
[[nodiscard]] std::expected<std::optional<std::string>, core::IoError> load_local_models_path(
    const std::filesystem::path& manifest);
// The same for the manifest at `manifest_path()`.
[[nodiscard]] std::expected<std::optional<std::string>, core::IoError> local_models_path();

// Records the local models folder, trimmed (takes the lock). A blank folder is refused.
[[nodiscard]] std::expected<void, core::IoError> persist_local_models_path(const std::filesystem::path& manifest,
                                                                     std::string_view folder);

// Merges applied lighting effects into "ledEffects", one entry per card (takes
// the lock); writes only when something changed or the file's mode is not 0600.
[[nodiscard]] std::expected<void, core::IoError> persist_led_effects(const std::filesystem::path& manifest,
                                                               const std::vector<node::DurableLedEffect>& effects);

}  // namespace tamber_worker::node

namespace tamber_worker::json {

template <>
struct Codec<node::WorkerLocalState> : RecordCodec<node::WorkerLocalState> {
    static constexpr std::string_view name = "struct WorkerLocalState";
    static constexpr auto fields = std::tuple{
        required("version", &node::WorkerLocalState::version),
        optional("localModelsPath", &node::WorkerLocalState::local_models_path).omitted_when_none(),
        defaulted("ledEffects", &node::WorkerLocalState::led_effects),
    };
    static constexpr RecordPolicy policy{.unknown = UnknownKeys::Reject, .array = ArrayForm::TrailingDefaults};

    // A fresh state writes only "version".
    static Value write(const node::WorkerLocalState& state) {
        Value object = RecordCodec<node::WorkerLocalState>::write(state);
        if (state.led_effects.empty()) object.erase("ledEffects");
        return object;
    }
};

}  // namespace tamber_worker::json
