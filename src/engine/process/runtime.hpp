// The process runtime: runs an inference engine as a plain child process of
// the worker, for hosts whose engine is installed beside the worker rather
// than pulled as a container image.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/runtime.hpp"

namespace tamber_worker::engine::process {

inline constexpr std::string_view kProcessEngineCommandVariable = "TMBR_PROCESS_ENGINE_COMMAND";
inline constexpr auto kHealthPollInterval = std::chrono::seconds(5);

class ProcessRuntime final : public EngineLauncher {
public:
    // `command`: the program and its leading arguments, separated by white space.
    explicit ProcessRuntime(std::string command) : command_(std::move(command)) {}

    [[nodiscard]] std::string_view name() const override { return kProcessRuntimeName; }
    [[nodiscard]] boost::asio::awaitable<LaunchResult> launch(
        EngineLaunchSpec spec, std::shared_ptr<const router::ModuleContext> context) override;

    // Test seam: the pause between health checks.
    void set_health_poll_interval(std::chrono::milliseconds interval) { poll_interval_ = interval; }

private:
    std::string command_;
    std::chrono::milliseconds poll_interval_ = kHealthPollInterval;
};

}  // namespace tamber_worker::engine::process
