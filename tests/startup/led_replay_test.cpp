// Replay of persisted lighting effects at start-up, over device models and a
// fake sysfs tree: which card an entry names, the warnings for entries that
// cannot be replayed, the worker state lock's scope, the remembered effects,
// and a handover replacement that leaves the cards alone.
#include <fstream>

#include <gtest/gtest.h>

#include "node/worker_state.hpp"
#include "startup/led_replay.hpp"
#include "support/config_fixtures.hpp"
#include "support/lighting_rig.hpp"
#include "support/session_harness.hpp"

namespace tamber_worker::startup {
namespace {

using testing::TempDir;

gpu::GpuInfo replay_card(std::uint32_t index, std::optional<std::string> uuid, std::string pci) {
    gpu::GpuInfo info;
    info.index = index;
    info.name = "NVIDIA RTX 4090";
    info.gpu_uuid = std::move(uuid);
    info.gpu_uuid_kind = "physical";
    info.pci_bus_id = std::move(pci);
    return info;
}

json::Value stored_effect(std::string pci, std::optional<std::string> uuid, std::string effect = "static") {
    json::Value entry{{"pciBdf", pci}, {"gpuName", "NVIDIA RTX 4090"}, {"vendor", "nvidia"}, {"effect", effect},
                      {"colors", json::Value::array({"ff0000"})}};
    if (uuid) entry["gpuUuid"] = *uuid;
    return entry;
}

lighting::LedGpuIdentity stored_identity(std::string pci, std::optional<std::string> uuid) {
    return {std::move(pci), "nvidia rtx 4090", "nvidia", std::move(uuid)};
}

TEST(LedReplay, StoredIdentityFindsItsCard) {
    struct Case {
        const char* name;
        lighting::LedGpuIdentity stored;
        gpu::GpuInfo present;
        bool matches;
    };
    const std::vector<Case> cases{
        {"UUID, card moved slots", stored_identity("0000:01:00.0", "gpu-abc"),
         replay_card(0, "GPU-ABC", "00000000:02:00.0"), true},
        {"other UUID in the same slot", stored_identity("0000:01:00.0", "gpu-abc"),
         replay_card(0, "GPU-DEF", "00000000:01:00.0"), false},
        {"stored UUID, GPU without one", stored_identity("0000:01:00.0", "gpu-abc"),
         replay_card(0, std::nullopt, "00000000:01:00.0"), false},
        {"no UUID: address, name and vendor", stored_identity("0000:01:00.0", std::nullopt),
         replay_card(0, "GPU-ABC", "00000000:01:00.0"), true},
        {"no UUID: card moved", stored_identity("0000:01:00.0", std::nullopt),
         replay_card(0, std::nullopt, "00000000:81:00.0"), false},
        {"no UUID: other name", {"0000:01:00.0", "nvidia a100", "nvidia", std::nullopt},
         replay_card(0, std::nullopt, "00000000:01:00.0"), false},
        {"card without an address", stored_identity("0000:01:00.0", std::nullopt),
         replay_card(0, std::nullopt, ""), false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(find_replay_gpu(test.stored, {test.present}) != nullptr, test.matches);
    }
    auto mig = replay_card(4, "MIG-1", "00000000:01:00.0");
    mig.gpu_uuid_kind = "mig";
    mig.parent_gpu_uuid = "GPU-ABC";
    const std::vector<gpu::GpuInfo> inventory{replay_card(0, "GPU-XYZ", "00000000:02:00.0"), mig};
    EXPECT_EQ(find_replay_gpu(stored_identity("0000:09:00.0", "gpu-abc"), inventory), &inventory[1]);
}

// Reads the worker state lock while a card is written.
class LockProbe : public test_support::RegisterFile {
public:
    std::expected<void, lighting::RgbError> on_write(const lighting::Bytes& bytes) override {
        if (node::worker_state_lock().try_lock()) {
            node::worker_state_lock().unlock();
        } else {
            lock_held_during_write = true;
        }
        return RegisterFile::on_write(bytes);
    }
    bool lock_held_during_write = false;
};

struct ReplayRig {
    TempDir root;
    std::filesystem::path manifest = root / "manifest.json";
    test_support::LightingRig rig;
    std::shared_ptr<LockProbe> aura = std::make_shared<LockProbe>();

    ReplayRig() {
        // The card at 01 carries an Aura chip that watches the state lock; 02 an ENE board.
        const auto card = rig.sysfs.add_gpu("0000:01:00.0", {.vendor = 0x10DE, .subsystem_vendor = 0x1234});
        rig.sysfs.add_adapter(1, card);
        aura->registers = {{0x20, 0x15}, {0x21, 0x89}};
        rig.host.add(1, 0x29, aura);
        rig.add_ene_card("0000:02:00.0", 2);
    }

    void store(std::vector<json::Value> entries) {
        node::WorkerLocalState state;
        state.led_effects = std::move(entries);
        ASSERT_TRUE(node::save_worker_state(node::worker_state_path(manifest), state));
    }

    std::map<std::uint32_t, lighting::LedEffectRequest> remembered() {
        const std::lock_guard lock(rig.shared->state.mutex);
        return rig.shared->state.data.remembered_effects;
    }
};

TEST(LedReplay, ReplaysPresentCardsAndWarnsForTheRest) {
    ReplayRig replay;
    replay.store({
        stored_effect("0000:07:00.0", "GPU-AAA"),                // moved to slot 01
        stored_effect("0000:02:00.0", std::nullopt, "rainbow"),  // the ENE card's rainbow takes no colour
        json::Value{{"pciBdf", "0000:02:00.0"}, {"gpuName", "x"}, {"vendor", "x"}, {"effect", "static"}, {"extra", 1}},
        stored_effect("0000:02:00.0", std::nullopt, "locate"),
        stored_effect("0000:05:00.0", std::nullopt),               // gone
        stored_effect("0000:01:00.0", "GPU-ZZZ"),                 // another card in that slot now
    });
    const std::vector<gpu::GpuInfo> inventory{replay_card(0, "GPU-AAA", "00000000:01:00.0"),
                                              replay_card(1, "GPU-BBB", "00000000:02:00.0")};
    test_support::LogCapture capture;
    const auto replayed = replay_durable_led_effects(replay.manifest, inventory, *replay.rig.shared);
    const auto lines = capture.finish();
    ASSERT_TRUE(replayed);
    EXPECT_EQ(*replayed, 1u);
    EXPECT_EQ(replay.aura->registers[0x04], 0xFF);
    EXPECT_FALSE(replay.aura->lock_held_during_write);
    EXPECT_EQ(replay.remembered().size(), 1u);
    EXPECT_EQ(replay.remembered().at(0).effect, "static");

    const auto invalid = test_support::lines_with_message(lines, "ignoring invalid durable LED state entry");
    ASSERT_EQ(invalid.size(), 2u);
    EXPECT_TRUE(invalid[0]["fields"]["error"].get<std::string>().starts_with("LED state entry 2: "));
    EXPECT_EQ(invalid[1]["fields"]["error"], "LED state entry 3: Locate is transient and cannot be restored");
    const auto failed = test_support::lines_with_message(lines, "could not replay durable LED effect");
    ASSERT_EQ(failed.size(), 3u);
    EXPECT_EQ(failed[0]["fields"]["error"], "unsupported: effect \"rainbow\" expects 0..=0 colors, got 1");
    EXPECT_EQ(failed[1]["fields"]["error"], "saved GPU identity is not present (uuid=None, pciBdf=0000:05:00.0)");
    EXPECT_EQ(failed[2]["fields"]["error"],
              "saved GPU identity is not present (uuid=Some(\"gpu-zzz\"), pciBdf=0000:01:00.0)");
    EXPECT_EQ(failed[2]["fields"]["gpu_uuid"], "gpu-zzz");
}

TEST(LedReplay, ReplacementRemembersWithoutTouchingTheCards) {
    ReplayRig replay;
    replay.store({stored_effect("0000:01:00.0", "GPU-AAA")});
    const auto replayed = replay_durable_led_effects(replay.manifest, {replay_card(3, "GPU-AAA", "00000000:01:00.0")},
                                                     *replay.rig.shared, LedReplayMode::RememberOnly);
    EXPECT_EQ(replayed, 1u);
    EXPECT_TRUE(replay.rig.host.transcript().empty());
    EXPECT_EQ(replay.remembered().at(3).effect, "static");
}

TEST(LedReplay, MissingOrUnreadableState) {
    ReplayRig replay;
    EXPECT_EQ(replay_durable_led_effects(replay.manifest, {}, *replay.rig.shared), 0u);
    std::ofstream(node::worker_state_path(replay.manifest)) << "{\"version\":1,";
    EXPECT_FALSE(replay_durable_led_effects(replay.manifest, {}, *replay.rig.shared).has_value());
}

}  // namespace
}  // namespace tamber_worker::startup
