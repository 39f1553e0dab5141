/*
 * Supplies what command modules inherit when they override nothing, the ways to build and print a
 * command error, and the lookup from command type to module. By default a module's refusal reason
 * comes from its own description, so the two cannot disagree within one call. The registry owns
 * its modules, so a pointer from a lookup must not be kept beyond it.
 */
#include "router/module.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>


namespace tamber_worker::router {

namespace {

// 255 marks "no category" for the kinds that carry none.
constexpr FailureCategory kNoCategory = 255;

}  // namespace

CommandError CommandError::capability_unavailable(std::string text) {
    return {Kind::CapabilityUnavailable, std::move(text), kNoCategory};
}

CommandError CommandError::bad_payload(std::string text) { return {Kind::BadPayload, std::move(text), kNoCategory}; }

CommandError CommandError::message(std::string text) { return {Kind::Message, std::move(text), kNoCategory}; }

CommandError CommandError::categorized(std::string text, FailureCategory category) {
    return {Kind::Categorized, std::move(text), category};
}

// Decided by the kind, not by the stored number: a categorised error carrying 255 still reports
// 255.
std::optional<FailureCategory> CommandError::category() const {
    if (kind_ != Kind::Categorized) return std::nullopt;
    return category_;
}

std::string CommandError::display() const {
    switch (kind_) {
        case Kind::CapabilityUnavailable: return fmt::format("capability unavailable: {}", text_);
        case Kind::BadPayload: return fmt::format("bad payload: {}", text_);
        case Kind::Message:
        case Kind::Categorized: return text_;
    }
    return text_;
}

// The copied `blocking` still refers to the same pool, which must therefore outlive the copy.
std::shared_ptr<const ModuleContext> ModuleContext::to_arc() const { return std::make_shared<const ModuleContext>(*this); }

std::vector<core::TaskHandle> Module::spawn_tasks(std::shared_ptr<const ModuleContext> /*context*/) { return {}; }

boost::asio::awaitable<void> Module::shutdown() { co_return; }

std::optional<json::Value> Module::status(const ModuleContext& /*context*/) const { return std::nullopt; }

std::optional<std::string> Module::unavailable_reason(const ModuleContext& context) const {
    Capability capability = describe(context);
    if (capability.available) return std::nullopt;
    // An unavailable module with an empty detail yields an empty text, not none, so callers must
    // test for presence.
    return std::move(capability.detail);
}

ModuleRegistry::ModuleRegistry(std::vector<std::unique_ptr<Module>> modules, HostStatusSources sources)
    : modules_(std::move(modules)), sources_(std::move(sources)) {}

// When two modules claim the same type, the earlier one in the list gets it.
Module* ModuleRegistry::find(std::string_view type) const {
    for (const auto& module : modules_) {
        const auto claimed = module->commands();
        if (std::find(claimed.begin(), claimed.end(), type) != claimed.end()) return module.get();
    }
    return nullptr;
}

}  // namespace tamber_worker::router
