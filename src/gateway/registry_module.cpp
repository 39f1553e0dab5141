#include "gateway/registry_module.hpp"

#include "docker/engine_api.hpp"
#include "docker/images_event.hpp"
#include "gateway/registry_readiness.hpp"
#include "gateway/registry_v2.hpp"
#include "transfer/image_pull.hpp"
#include "util/white_space.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace asio = boost::asio;

namespace tamber_worker::gateway {

namespace {

using router::CommandError;
using router::CommandResult;

constexpr std::string_view kRegistryDisabled = "LAN image registry disabled";
constexpr std::string_view kRegistryEnabled = "LAN image registry enabled";

// A payload member, none when the payload is no object or lacks the key.
const json::Value* payload_member(const json::Value& payload, std::string_view key) {
    if (!payload.is_object()) return nullptr;
    const auto member = payload.find(key);
    return member == payload.end() ? nullptr : &*member;
}

asio::awaitable<CommandResult> registry_config(const json::Value& payload, const router::ModuleContext& context) {
    const json::Value* enabled = payload_member(payload, "enabled");
    if (enabled == nullptr || !enabled->is_boolean()) {
        co_return std::unexpected(CommandError::bad_payload("enabled is required"));
    }
    json::Value reply = json::Value::object();
    if (!enabled->get<bool>()) {
        set_lan_registry_enabled(false);
        reply["enabled"] = false;
        reply["ready"] = false;
        reply["detail"] = kRegistryDisabled;
        co_return reply;
    }
    // A failed check leaves the switch as it was: a registry that is on stays on.
    auto ready = co_await probe_lan_registry_readiness();
    if (!ready) co_return std::unexpected(CommandError::message(std::move(ready.error())));
    set_lan_registry_enabled(true);
    co_await docker::send_images_event(context);
    reply["enabled"] = true;
    reply["ready"] = true;
    reply["detail"] = std::move(*ready);
    co_return reply;
}

asio::awaitable<CommandResult> stage_engine_image(const json::Value& payload, const router::ModuleContext& context) {
    const json::Value* image = payload_member(payload, "image");
    if (image == nullptr || !image->is_string() || util::is_blank(image->get_ref<const std::string&>())) {
        co_return std::unexpected(CommandError::bad_payload("image is required"));
    }
    // Pulled as given: the blanks around a reference are the controller's business.
    const std::string& reference = image->get_ref<const std::string&>();
    auto client = docker::connect_docker();
    if (!client) {
        co_return std::unexpected(CommandError::capability_unavailable(fmt::format("docker: {}", client.error().text())));
    }
    // The progress items are dropped; the pull is started apart from the
    // co_await, whose temporaries GCC 12 destroys twice.
    // The pull coroutine refers to its arguments until it ends: they live here.
    const transfer::PullParams params = transfer::image_pull_params(reference);
    const std::optional<transfer::RegistryCredentials> no_credentials;
    auto pulling = transfer::pull_image(*client, params, no_credentials, [](const json::Value&) {});
    auto pulled = co_await std::move(pulling);
    if (!pulled) co_return std::unexpected(CommandError::message(fmt::format("pull {}: {}", reference, pulled.error())));
    co_await docker::send_images_event(context);
    json::Value reply = json::Value::object();
    reply["ok"] = true;
    co_return reply;
}

class RegistryModule final : public router::Module {
public:
    [[nodiscard]] std::string_view name() const override { return "registry"; }
    [[nodiscard]] std::span<const std::string_view> commands() const override { return kRegistryCommands; }

    [[nodiscard]] asio::awaitable<CommandResult> handle(std::string type, json::Value payload,
                                                       const router::ModuleContext& context) override {
        if (type == kRegistryCommands[0]) co_return co_await registry_config(payload, context);
        if (type == kRegistryCommands[1]) co_return co_await stage_engine_image(payload, context);
        co_return std::unexpected(
            CommandError::capability_unavailable(fmt::format("registry owns no command {}", type)));
    }

    [[nodiscard]] router::Capability describe(const router::ModuleContext& /*context*/) const override {
        return {.name = "registry",
                .available = true,
                .detail = std::string(lan_registry_enabled() ? kRegistryEnabled : kRegistryDisabled)};
    }
};

}  // namespace

std::unique_ptr<router::Module> make_registry_module() { return std::make_unique<RegistryModule>(); }

}  // namespace tamber_worker::gateway
