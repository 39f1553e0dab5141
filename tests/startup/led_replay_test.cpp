// Replay of persisted lighting effects at start-up: which card an entry
// names, entries that cannot be replayed, and a state file that cannot be read.
#include <fstream>

#include <gtest/gtest.h>

#include "startup/led_replay.hpp"
#include "support/config_fixtures.hpp"
#include "support/enrollment_env.hpp"
#include "support/session_harness.hpp"
#include "node/worker_state.hpp"

namespace tamber_worker::startup {
namespace {

using testing::TempDir;

// An empty argument leaves the matching field unset instead of storing an empty string, so
// card("", "") stands for a card that reports neither a UUID nor a PCI address.
gpu::GpuInfo card(std::string uuid, std::string pci) {
    gpu::GpuInfo info;
    info.name = "NVIDIA RTX 4090";
    if (!uuid.empty()) info.gpu_uuid = std::move(uuid);
    if (!pci.empty()) info.pci_bus_id = std::move(pci);
    return info;
}

// The name and vendor are the same in every identity built here, so the outcome of a case turns on
// the slot and the UUID alone.
node::LedGpuIdentity identity(std::string pci, std::optional<std::string> uuid) {
    return {.pci_bdf = std::move(pci), .gpu_name = "nvidia rtx 4090", .vendor = "asus", .gpu_uuid = std::move(uuid)};
}

TEST(LedReplay, EffectNamesItsCard) {
    struct Case {
        const char* name;
        node::LedGpuIdentity wanted;
        gpu::GpuInfo present;
        bool matches;
    };
    // A UUID on the entry decides by itself: in the first case slots 01 and 02 differ and the card
    // still matches, in the second the slots agree and it does not. Without a UUID on the entry
    // the card's own UUID plays no part, and 0000:01:00.0 equals 00000000:01:00.0 because only the
    // width of the domain differs.
    const std::vector<Case> cases{
        {"same UUID, letter case aside", identity("0000:01:00.0", "gpu-abc"), card("GPU-ABC", "00000000:02:00.0"), true},
        {"other UUID wins over the same slot", identity("0000:01:00.0", "gpu-abc"), card("GPU-DEF", "00000000:01:00.0"),
         false},
        {"no UUID: the slot, domain width aside", identity("0000:01:00.0", std::nullopt),
         card("GPU-ABC", "00000000:01:00.0"), true},
        {"no UUID: another slot", identity("0000:01:00.0", std::nullopt), card("", "00000000:81:00.0"), false},
        {"no UUID: another domain", identity("0001:01:00.0", std::nullopt), card("", "00000000:01:00.0"), false},
        {"card without an address", identity("0000:01:00.0", std::nullopt), card("", ""), false},
        {"address that is not one", identity("garbage", std::nullopt), card("", "garbage"), false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(effect_names_gpu(test.wanted, test.present), test.matches);
    }
}

// Builds an entry in the JSON form the state file holds. Without a UUID the gpuUuid key is left
// out altogether, not written as null.
json::Value stored_effect(std::string pci, std::optional<std::string> uuid, std::string effect = "static") {
    json::Value entry{{"pciBdf", pci}, {"gpuName", "NVIDIA RTX 4090"}, {"vendor", "ASUS"}, {"effect", effect},
                      {"colors", json::Value::array({"ff0000"})}};
    if (uuid) entry["gpuUuid"] = *uuid;
    return entry;
}

TEST(LedReplay, AppliesStoredEffectsOfPresentCardsAndSkipsBadOnes) {
    TempDir root;
    const auto manifest = root / "manifest.json";
    node::WorkerLocalState state;
    // Two of these five entries are applied. Of the other three, two must be warned about, as the
    // count further down checks.
    state.led_effects = {
        stored_effect("0000:01:00.0", "GPU-AAA"),
        stored_effect("0000:02:00.0", std::nullopt),
        stored_effect("0000:03:00.0", std::nullopt, "locate"),  // never stored by us, skipped
        json::Value{{"effect", "static"}},                     // not an entry at all
        stored_effect("0000:09:00.0", "GPU-GONE"),             // card no longer present
    };
    ASSERT_TRUE(node::save_worker_state(node::worker_state_path(manifest), state));
    // GPU-CCC sits in slot 03, so the "locate" entry does have a present card; it is skipped for
    // its effect and not for want of a card.
    const std::vector<gpu::GpuInfo> inventory{card("GPU-AAA", "00000000:01:00.0"), card("GPU-BBB", "00000000:02:00.0"),
                                              card("GPU-CCC", "00000000:03:00.0")};

    std::vector<std::string> applied;
    // Records the card that was found, not what the entry said. The second entry has no UUID, so
    // "GPU-BBB static" shows that its card was looked up by slot.
    const LedEffectApplier apply = [&](const node::DurableLedEffect& effect, const gpu::GpuInfo& target) {
        applied.push_back(*target.gpu_uuid + " " + effect.request.effect);
        return std::expected<void, std::string>{};
    };
    test_support::LogCapture capture;
    const auto replayed = replay_durable_led_effects(manifest, inventory, apply);
    const auto lines = capture.finish();
    ASSERT_TRUE(replayed);
    EXPECT_EQ(*replayed, 2u);
    EXPECT_EQ(applied, (std::vector<std::string>{"GPU-AAA static", "GPU-BBB static"}));
    EXPECT_EQ(test_support::lines_with_message(lines, "skipping a persisted LED effect that cannot be replayed").size(),
              2u);

    // A controller that fails is reported and not counted.
    const LedEffectApplier failing = [](const node::DurableLedEffect&, const gpu::GpuInfo&) {
        return std::expected<void, std::string>(std::unexpected("i2c bus busy"));
    };
    // Comparing with 0u also requires success: a result that holds an error is not equal to any
    // count.
    EXPECT_EQ(replay_durable_led_effects(manifest, inventory, failing), 0u);
    // Without a lighting controller nothing is applied.
    EXPECT_EQ(replay_durable_led_effects(manifest, inventory, nullptr), 0u);
    // A missing state file has nothing to replay.
    EXPECT_EQ(replay_durable_led_effects(root / "elsewhere" / "manifest.json", inventory, apply), 0u);
}

TEST(LedReplay, UnreadableStateIsAnError) {
    TempDir root;
    const auto manifest = root / "manifest.json";
    // The temporary stream is closed at the end of this statement, so the cut-off JSON is on disk
    // before the replay reads it.
    std::ofstream(node::worker_state_path(manifest)) << "{\"version\":1,";
    // With no cards and no applier there is nothing to do, yet the error must still come out: the
    // state file has to be read before either shortcut is taken.
    EXPECT_FALSE(replay_durable_led_effects(manifest, {}, nullptr).has_value());
}

}  // namespace
}  // namespace tamber_worker::startup
