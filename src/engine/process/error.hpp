// The failures of the process runtime's bookkeeping and of starting an engine
// process, with the failure category callers attach when they turn one into a
// command or launch failure.
#pragma once

#include <string>
#include <system_error>
#include <variant>

#include "engine/runtime.hpp"

namespace tamber_worker::engine::process {

class ProcessRuntimeError {
public:
    enum class Kind {
        StateFile,  // the text itself; category 10
        Serialize,  // the text itself; category 0
        Spawn,      // "spawn engine process: {}"; category 6
    };

    [[nodiscard]] static ProcessRuntimeError state_file(std::string text) { return {Kind::StateFile, std::move(text)}; }
    [[nodiscard]] static ProcessRuntimeError serialize(std::string text) { return {Kind::Serialize, std::move(text)}; }
    [[nodiscard]] static ProcessRuntimeError spawn(const std::error_code& error);

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] const std::string& display() const { return text_; }
    [[nodiscard]] router::FailureCategory category() const;
    // A categorised command failure with the display text.
    [[nodiscard]] LaunchError to_launch_error() const;

    bool operator==(const ProcessRuntimeError&) const = default;

private:
    ProcessRuntimeError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
};

// The operating system's text of an error, e.g. "No such file or directory".
[[nodiscard]] std::string os_error_text(const std::error_code& error);

}  // namespace tamber_worker::engine::process
