#include "startup/led_replay.hpp"

#include <charconv>
#include <cstdint>
#include <mutex>
#include <optional>
#include <system_error>

#include "util/log.hpp"
#include "util/ascii.hpp"
#include "node/worker_state.hpp"

namespace tamber_worker::startup {

namespace {

const log::Target logger{"tamber_worker::startup::led_replay"};

struct PciAddress {
    unsigned long domain = 0;
    std::string_view rest;  // "bus:device.function"

    bool operator==(const PciAddress& other) const {
        return domain == other.domain && util::equal_ignoring_ascii_case(rest, other.rest);
    }
};

// "0000:01:00.0" and the driver's "00000000:01:00.0" name the same slot.
std::optional<PciAddress> parse_pci_address(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::uint32_t domain = 0;
    const char* const end = text.data() + colon;
    const auto [stop, error] = std::from_chars(text.data(), end, domain, 16);
    if (error != std::errc{} || stop != end) return std::nullopt;
    return PciAddress{.domain = domain, .rest = text.substr(colon + 1)};
}

}  // namespace

bool effect_names_gpu(const node::LedGpuIdentity& identity, const gpu::GpuInfo& card) {
    if (identity.gpu_uuid && card.gpu_uuid) {
        return util::equal_ignoring_ascii_case(*identity.gpu_uuid, *card.gpu_uuid);
    }
    if (!card.pci_bus_id) return false;
    const auto wanted = parse_pci_address(identity.pci_bdf);
    const auto present = parse_pci_address(*card.pci_bus_id);
    return wanted && present && *wanted == *present;
}

std::expected<std::size_t, core::IoError> replay_durable_led_effects(const std::filesystem::path& manifest,
                                                               const std::vector<gpu::GpuInfo>& inventory,
                                                               const LedEffectApplier& apply) {
    std::lock_guard lock(node::worker_state_lock());
    auto state = node::load_worker_state(node::worker_state_path(manifest));
    if (!state) return std::unexpected(std::move(state.error()));

    std::size_t replayed = 0;
    for (const json::Value& stored : state->led_effects) {
        auto entry = node::PersistedLedEffect::from_value(stored);
        auto effect = entry ? entry->to_effect() : std::unexpected(std::move(entry.error()));
        if (!effect) {
            logger.warn("skipping a persisted LED effect that cannot be replayed", {{"error", effect.error().text}});
            continue;
        }
        for (const gpu::GpuInfo& card : inventory) {
            if (!effect_names_gpu(effect->identity, card)) continue;
            if (!apply) {
                logger.debug("no lighting controller to replay a persisted LED effect",
                             {{"pci_bdf", effect->identity.pci_bdf}});
            } else if (auto applied = apply(*effect, card); !applied) {
                logger.warn("cannot replay a persisted LED effect",
                            {{"pci_bdf", effect->identity.pci_bdf}, {"error", applied.error()}});
            } else {
                ++replayed;
            }
            break;
        }
    }
    return replayed;
}

}  // namespace tamber_worker::startup
