// The one error of a model folder import: of the engine, of every blocking
// job it starts and of the operation task. Its display text is what the
// controller receives when an import, or one repository of it, fails.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "router/module.hpp"
#include "cache/weights_manifest.hpp"

namespace tamber_worker::model_import {

class ModelImportError {
public:
    enum class Kind {
        Rejected,    // the message
        Io,          // the message (context and system error joined)
        Changed,     // the message
        Cancelled,   // "Model folder import cancelled by the operator"
        TaskFailed,  // "{context}: {task error}"
        TargetLock,  // the target lock registry's message
        Serialize,   // "cannot serialize model import result: {}"
        Command,     // the wrapped command error's text
        Weights,     // the wrapped weights error's text
    };

    [[nodiscard]] static ModelImportError rejected(std::string message) { return {Kind::Rejected, std::move(message)}; }
    [[nodiscard]] static ModelImportError io(std::string message) { return {Kind::Io, std::move(message)}; }
    [[nodiscard]] static ModelImportError changed(std::string message) { return {Kind::Changed, std::move(message)}; }
    [[nodiscard]] static ModelImportError cancelled() { return {Kind::Cancelled, {}}; }
    [[nodiscard]] static ModelImportError task_failed(std::string context, std::string error) {
        return {Kind::TaskFailed, std::move(context) + ": " + std::move(error)};
    }
    [[nodiscard]] static ModelImportError target_lock(std::string message) {
        return {Kind::TargetLock, std::move(message)};
    }
    [[nodiscard]] static ModelImportError serialize(std::string message) {
        return {Kind::Serialize, "cannot serialize model import result: " + std::move(message)};
    }
    [[nodiscard]] static ModelImportError command(router::CommandError error);
    [[nodiscard]] static ModelImportError weights(const cache::WeightsError& error);

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] std::string display() const;
    // Every mention of the folder `held` (a path through this process's
    // descriptor table, such as "/proc/self/fd/7") in the text names it as
    // `shown` instead: where the folder lies for the reader.
    void show_folder_as(std::string_view held, std::string_view shown);
    // The command error the controller receives for it.
    [[nodiscard]] router::CommandError to_command_error() const;

    bool operator==(const ModelImportError&) const = default;

private:
    ModelImportError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
    std::optional<router::FailureCategory> category_;
};

inline constexpr std::string_view kImportCancelledText = "Model folder import cancelled by the operator";

template <class T = void>
using ImportResult = std::expected<T, ModelImportError>;

}  // namespace tamber_worker::model_import
