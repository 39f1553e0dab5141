// The "host" module: lets the controller's operator pick a folder on the host
// (typically a model cache) within the fixed node path policy: browse the
// sub-folders of a folder, each judged selectable, traversable or hidden, and
// create a folder where the policy allows it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "node/storage_roots.hpp"
#include "router/module.hpp"

namespace tamber_worker::hardware {

inline constexpr std::string_view kHostScopeRoot = "/";
inline constexpr std::string_view kHostScopeReason = "Sensitive system trees are excluded by the fixed node policy.";

// The path when it may be used: not blank, absolute, no ".." component.
[[nodiscard]] std::expected<std::string, router::CommandError> validate_host_path(const std::string& path);
// The path with the symbolic links of its existing part resolved; the rest
// (which need not exist) appended as it stands.
[[nodiscard]] std::expected<std::filesystem::path, router::CommandError> resolve_host_path(const std::filesystem::path& path);

// The replies of cmd:host_browse (never an error: problems are carried in
// the reply) and of cmd:host_mkdir.
[[nodiscard]] json::Value host_browse(const json::Value& payload);
[[nodiscard]] router::CommandResult host_mkdir(const json::Value& payload);

class HostModule final : public router::Module {
public:
    [[nodiscard]] std::string_view name() const override { return "host"; }
    [[nodiscard]] std::span<const std::string_view> commands() const override;
    [[nodiscard]] boost::asio::awaitable<router::CommandResult> handle(std::string type, json::Value payload,
                                                                      const router::ModuleContext& context) override;
    [[nodiscard]] router::Capability describe(const router::ModuleContext& context) const override;

    [[nodiscard]] static router::CommandResult handle_host_command(std::string_view type, const json::Value& payload);
};

[[nodiscard]] std::unique_ptr<router::Module> make_host_module();

}  // namespace tamber_worker::hardware
