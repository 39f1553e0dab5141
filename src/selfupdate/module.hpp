// The selfupdate module: the controller watches and steers a handover through
// it. It reports the handover's state, authorises the drain (replacement),
// requests an abort (replacement) and finalises an abort (old generation);
// in an uncommitted replacement it reports failed main-process transfers and
// the end of the handover. The update itself starts with "cmd:host_update".
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "router/module.hpp"
#include "selfupdate/abort_finalization.hpp"

namespace tamber_worker::selfupdate {

// What "cmd:handover_status" shows of the record.
struct HandoverSummary {
    std::string generation;
    node::HandoverState state = node::HandoverState::Prepared;
    std::uint32_t old_pid = 0;
    std::optional<std::uint32_t> replacement_pid;
    std::uint16_t old_gateway_port = 0;
    std::uint16_t gateway_port = 0;
    std::uint64_t active_streams = 0;
    std::uint64_t systemd_barrier_failures = 0;
    std::int64_t created_at_ms = 0;

    [[nodiscard]] json::Value to_value() const;
};

// The record in `runtime_directory`, read without the state lock; none on
// any failure. Blocking.
[[nodiscard]] std::optional<HandoverSummary> read_handover_summary(const std::filesystem::path& runtime_directory);

struct SelfUpdateModuleOptions {
    // The release signing key; none: the module is unavailable.
    std::optional<std::string> public_key;
    // "tamber-update.json".
    std::filesystem::path marker_path;
    AbortFinalizationTiming finalization;
    std::chrono::milliseconds metric_poll{100};
};

class SelfUpdateModule final : public router::Module {
public:
    explicit SelfUpdateModule(SelfUpdateModuleOptions options) : options_(std::move(options)) {}

    [[nodiscard]] std::string_view name() const override { return "selfupdate"; }
    [[nodiscard]] std::span<const std::string_view> commands() const override;
    [[nodiscard]] boost::asio::awaitable<router::CommandResult> handle(std::string type, json::Value payload,
                                                                      const router::ModuleContext& context) override;
    // In an uncommitted replacement: the task that reports its handover.
    [[nodiscard]] std::vector<core::TaskHandle> spawn_tasks(std::shared_ptr<const router::ModuleContext> context) override;
    [[nodiscard]] router::Capability describe(const router::ModuleContext& context) const override;

private:
    SelfUpdateModuleOptions options_;
};

// In a replacement, until it committed: "worker:handover_metric" whenever the
// record's failed main-process transfers rose, then "worker:handover_complete"
// once the handover is complete.
boost::asio::awaitable<void> report_handover_metric(std::string generation,
                                                    std::shared_ptr<const router::ModuleContext> context,
                                                    std::chrono::milliseconds poll);

// The module of this build: its embedded key, the marker in the state directory.
[[nodiscard]] std::unique_ptr<router::Module> make_selfupdate_module();

}  // namespace tamber_worker::selfupdate
