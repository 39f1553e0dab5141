// The led module over device models, a fake sysfs tree and the GPU backend
// on the fake NVML library (with MIG instances): locate and clear, effects and
// batches, persistence in the worker state file, and the dispatch rules.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "gpu/fake_nvml.hpp"
#include "gpu/privilege.hpp"
#include "lighting/led_status.hpp"
#include "lighting/module.hpp"
#include "node/worker_state.hpp"
#include "router/outbound_queue.hpp"
#include "support/config_fixtures.hpp"
#include "support/lighting_rig.hpp"
#include "support/session_harness.hpp"

namespace tamber_worker::lighting {
namespace {

using test_support::LightingRig;

// The bus id has an eight-digit domain, as in "00000000:01:00.0", while replies and stored effects
// show the short lower-case form "0000:01:00.0". The fixed name comes back lower-cased as gpuName
// in a stored effect.
json::Value nvml_card(const std::string& bus_id, const std::string& uuid) {
    json::Value device = gpu::testing::full_device(bus_id, uuid);
    device["name"] = "NVIDIA GeForce RTX 4090";
    return device;
}

// Three cards: ENE boards at 01 and 02, an Aura board at 03; GPU 3 is a MIG
// instance on the card at 01.
class LedModuleTest : public ::testing::Test {
protected:
    // The initialisers depend on declaration order: queue_ needs the executor of runtime_, and
    // module_ needs the shared state of rig_, which is default-constructed before both.
    LedModuleTest()
        : nvml_(gpu::testing::FakeNvml::with_devices({nvml_card("00000000:01:00.0", "GPU-AAA"),
                                                      nvml_card("00000000:02:00.0", "GPU-BBB"),
                                                      nvml_card("00000000:03:00.0", "GPU-CCC"),
                                                      [] {
                                                          json::Value mig = nvml_card("00000000:01:00.0", "MIG-111");
                                                          // The instance repeats the bus id of GPU-AAA, so
                                                          // indices 0 and 3 lead to the same physical card and
                                                          // the same RGB controller.
                                                          mig["mig_parent_uuid"] = "GPU-AAA";
                                                          return mig;
                                                      }()})),
          runtime_(2, 4),
          queue_(router::make_outbound_queue(runtime_.executor())),
          module_(rig_.shared) {
        // The last argument is the adapter number. GPU index 0 sits on adapter 1, index 1 on
        // adapter 2 and index 2 on adapter 3; the rig's fault switches take the adapter number,
        // payloads take the GPU index.
        ene0_ = rig_.add_ene_card("0000:01:00.0", 1);
        ene1_ = rig_.add_ene_card("0000:02:00.0", 2);
        aura_ = rig_.add_aura_card("0000:03:00.0", 3);
        router::ModuleContext context = *test_support::make_context(runtime_, queue_.sender);
        // The worker state path is derived from the manifest path, so placing the manifest in dir_
        // keeps each test's stored effects apart. Both fields must be set before the context is
        // moved into its shared const form.
        context.manifest_path = dir_ / "manifest.json";
        context.gpu = std::shared_ptr<gpu::GpuBackend>(nvml_.backend());
        context_ = std::make_shared<const router::ModuleContext>(std::move(context));
    }

    // Runs the handler to its end on the test runtime and hands back the raw result, so ok() and
    // error() can each check the outcome they expect.
    router::CommandResult command(const json::Value& payload, const std::string& type = "cmd:host_led") {
        return runtime_.run(module_.handle(type, payload, *context_));
    }

    // A failure is recorded but does not stop the test; the caller then goes on with a null value,
    // so later checks on the reply may fail as well.
    json::Value ok(const json::Value& payload, const std::string& type = "cmd:host_led") {
        auto result = command(payload, type);
        EXPECT_TRUE(result) << (result ? "" : result.error().display());
        return result ? *result : json::Value();
    }

    std::string error(const json::Value& payload) {
        // Dereferencing the result in the failure message is sound because gtest evaluates the
        // streamed part only when the check fails, which is when a value is present.
        auto result = command(payload);
        EXPECT_FALSE(result) << json::dump(*result);
        return result ? std::string() : result.error().display();
    }

    std::vector<json::Value> stored_effects() {
        // The lock is held across the load so that the file is not read in the middle of an update
        // made under the same lock. A state that cannot be loaded reads as an empty list.
        const std::lock_guard lock(node::worker_state_lock());
        auto state = node::load_worker_state(node::worker_state_path(context_->manifest_path));
        return state ? state->led_effects : std::vector<json::Value>{};
    }

    // A status call with no cached discovery also starts one in the background, which opens
    // adapters. Tests that compare open counts or the bus transcript therefore do not use this
    // helper.
    json::Value active_locates() { return (*module_.status(*context_))["activeLocateGpus"]; }

    // Members are destroyed in reverse order, so module_ and queue_ go before the runtime they run
    // on, and the rig outlives the module that shares its state. Keep that order when adding
    // members.
    testing::TempDir dir_;
    gpu::testing::FakeNvml nvml_;
    LightingRig rig_;
    test_support::RunningRuntime runtime_;
    router::OutboundChannel queue_;
    LedModule module_;
    std::shared_ptr<const router::ModuleContext> context_;
    std::shared_ptr<test_support::EneChipModel> ene0_;
    std::shared_ptr<test_support::EneChipModel> ene1_;
    std::shared_ptr<test_support::RegisterFile> aura_;
};

// Holds no intent or gpuIndex, so it can be merged into an effect request by with_effect() or
// nested whole as a locate's restoreEffect.
const json::Value kBreathing{{"effect", "breathing"}, {"colors", {"FF0000"}}, {"speed", 50}};

json::Value with_effect(json::Value payload, const json::Value& effect) {
    // Keys in the effect replace equal keys in the payload; the payload is taken by value, so the
    // caller's object stays as it was.
    payload.update(effect);
    return payload;
}

TEST_F(LedModuleTest, LocateLightsTheCardAndLocatingAnotherClearsIt) {
    // A non-zero value set beforehand makes the later restore visible; a register left at its
    // initial value could not show that the snapshot was written back.
    ene0_->registers[0x8021] = 5;  // what the card showed before
    const json::Value reply = ok({{"intent", "locate"}, {"gpuIndex", 0}});
    // Comparing the dumped text pins the order of the keys as well as their values.
    EXPECT_EQ(json::dump(reply),
              R"({"ok":true,"gpuIndex":0,"intent":"locate","vendor":"asus-ene","chip":"ENE-6K5xx","zones":2,)"
              R"("restoreCapability":"exact","restorePresetKnown":false,"color":"cccccc","brightness":80,"animation":"static"})");
    EXPECT_EQ(ene0_->registers[0x8000], 0xCC);
    EXPECT_EQ(ene0_->registers[0x8020], 1);
    EXPECT_EQ(active_locates(), json::Value::array({0}));

    // No clear is sent for GPU 0. Locating GPU 1 has to restore the first card by itself, leaving
    // a single active locate.
    ok({{"intent", "locate"}, {"gpuIndex", 1}});
    EXPECT_EQ(active_locates(), json::Value({1}));
    EXPECT_EQ(ene0_->registers[0x8020], 0);  // GPU 0's snapshot is back
    EXPECT_EQ(ene0_->registers[0x8021], 5);
    EXPECT_EQ(ene1_->registers[0x8000], 0xCC);
    EXPECT_TRUE(stored_effects().empty());  // a locate is never stored
}

TEST_F(LedModuleTest, ReLocateKeepsTheFirstSnapshotAndTakesTheNewPreset) {
    ok({{"intent", "locate"}, {"gpuIndex", 0}});
    // Counted after the first locate, so any adapter opened by the second one would raise the
    // number.
    const unsigned opened = rig_.host.opened();
    json::Value relocate{{"intent", "locate"}, {"gpuIndex", 0}, {"restoreEffect", kBreathing}};
    EXPECT_EQ(ok(relocate)["restorePresetKnown"], true);
    EXPECT_EQ(rig_.host.opened(), opened);  // nothing re-opened, no new snapshot
    // The locate itself is not stored, but an accepted restoreEffect is: it becomes the card's
    // saved effect.
    EXPECT_EQ(stored_effects().size(), 1u);

    // Effects on a located card are refused without touching any adapter.
    EXPECT_EQ(error({{"intent", "effect"}, {"gpuIndex", 0}, {"effect", "static"}, {"colors", {"00ff00"}}}),
              "GPU 0 is being located; clear locate before applying an effect");
    EXPECT_EQ(rig_.host.opened(), opened);

    EXPECT_EQ(json::dump(ok({{"intent", "clear"}, {"gpuIndex", 0}})), R"({"ok":true,"gpuIndex":0,"intent":"clear"})");
    // With a preset known, clear applies it instead of the snapshot. Mode 2 is breathing, and 0xFF
    // is the first byte of the colour FF0000, found at 0x8010 and not at 0x8000 where the locate
    // colour was.
    EXPECT_EQ(ene0_->registers[0x8021], 2);  // the preset: breathing
    EXPECT_EQ(ene0_->registers[0x8010], 0xFF);
    // Clearing a card that is not located succeeds with a note, so a repeated clear is harmless to
    // the caller.
    EXPECT_EQ(json::dump(ok({{"intent", "clear"}, {"gpuIndex", 0}})),
              R"({"ok":true,"gpuIndex":0,"intent":"clear","note":"no active locate"})");
}

TEST_F(LedModuleTest, LocateAfterAnEffectReturnsToIt) {
    ok(with_effect({{"intent", "effect"}, {"gpuIndex", 0}}, kBreathing));
    // No restoreEffect is given here; the preset is known because the module remembers the effect
    // applied just before.
    EXPECT_EQ(ok({{"intent", "locate"}, {"gpuIndex", 0}})["restorePresetKnown"], true);
    // Overwrites the mode so that the 2 checked below can only come from the clear.
    ene0_->registers[0x8021] = 0;
    ok({{"intent", "clear"}, {"gpuIndex", 0}});
    EXPECT_EQ(ene0_->registers[0x8021], 2);
}

// A restore effect the card cannot show must not replace the card's stored effect.
TEST_F(LedModuleTest, RestoreEffectTheCardLacksIsNeitherKeptNorStored) {
    ok(with_effect({{"intent", "effect"}, {"gpuIndex", 0}}, kBreathing));
    const auto before = stored_effects();
    ASSERT_EQ(before.size(), 1u);
    const json::Value reply =
        ok({{"intent", "locate"}, {"gpuIndex", 0}, {"restoreEffect", {{"effect", "meteor"}, {"colors", {"00ff00"}}}}});
    // The refused preset is not replaced by the remembered breathing effect either: the locate has
    // no preset, and clear falls back to the snapshot taken from the registers.
    EXPECT_EQ(reply["restorePresetKnown"], false);
    EXPECT_EQ(stored_effects(), before);
    ene0_->registers[0x8021] = 9;  // written behind our back; the snapshot says breathing
    ok({{"intent", "clear"}, {"gpuIndex", 0}});
    EXPECT_EQ(ene0_->registers[0x8021], 2);
}

TEST_F(LedModuleTest, FailedClearKeepsTheLocate) {
    ok({{"intent", "locate"}, {"gpuIndex", 2}});
    // Adapter 3 belongs to the Aura card, GPU index 2. The locate must survive the failed restore,
    // or the second clear would answer "no active locate" and leave the card in its locate state.
    rig_.host.fail_transfers(3);
    EXPECT_EQ(error({{"intent", "clear"}, {"gpuIndex", 2}}), "i2c error: I2C_RDWR ioctl failed: Input/output error");
    EXPECT_EQ(active_locates(), json::Value({2}));
    rig_.host.fail_transfers(3, false);
    ok({{"intent", "clear"}, {"gpuIndex", 2}});
    EXPECT_EQ(active_locates(), json::Value::array());
}

TEST_F(LedModuleTest, EffectIsAppliedRememberedAndStored) {
    const json::Value reply = ok(with_effect({{"intent", "effect"}, {"gpuIndex", 2}}, {{"effect", "flashing"}, {"colors", {"A0B0C0"}}}));
    EXPECT_EQ(json::dump(reply),
              R"({"ok":true,"gpuIndex":2,"intent":"effect","effect":"flashing","vendor":"asus-aura",)"
              R"x("chip":"ENE/ITE (Aura direct)","applied":true,"durable":true})x");
    // Mode 3 is this card's flashing, read from the model to show that the reply's "applied"
    // matches the hardware.
    EXPECT_EQ(aura_->registers[0x07], 3);
    // Text is stored in lower case, so A0B0C0 becomes a0b0c0 and GPU-CCC becomes gpu-ccc. The
    // vendor is the GPU maker, not the "asus-aura" of the reply, and there is no speed entry
    // because the request gave none.
    EXPECT_EQ(stored_effects(), (std::vector<json::Value>{{{"gpuUuid", "gpu-ccc"},
                                                          {"pciBdf", "0000:03:00.0"},
                                                          {"gpuName", "nvidia geforce rtx 4090"},
                                                          {"vendor", "nvidia"},
                                                          {"effect", "flashing"},
                                                          {"colors", {"a0b0c0"}}}}));
    EXPECT_EQ(rig_.host.open_now(), 0u);  // the controller was released

    // An effect the card lacks is refused, and the stored one stays.
    EXPECT_EQ(error({{"intent", "effect"}, {"gpuIndex", 2}, {"effect", "rainbow"}, {"speed", 5}}),
              "unsupported: unknown RGB effect \"rainbow\"");
    EXPECT_EQ(stored_effects().size(), 1u);
    // The request also lacks colors, yet the unknown index is what gets reported.
    EXPECT_EQ(error({{"intent", "effect"}, {"gpuIndex", 9}, {"effect", "static"}}), "bad payload: unknown GPU index 9");
}

TEST_F(LedModuleTest, FailedSaveStillReportsTheAppliedEffect) {
    std::filesystem::create_directories(node::worker_state_path(context_->manifest_path));  // unreadable as a file
    const json::Value reply =
        ok({{"intent", "effect"}, {"gpuIndex", 2}, {"effect", "static"}, {"colors", {"010203"}}});
    // The card has already changed when the save fails, so the command still succeeds and tells
    // the two facts apart: applied is true, durable is false, and persistenceError is present.
    EXPECT_EQ(reply["applied"], true);
    EXPECT_EQ(reply["durable"], false);
    EXPECT_TRUE(reply.contains("persistenceError"));
    EXPECT_EQ(aura_->registers[0x04], 1);
}

TEST_F(LedModuleTest, BatchReportsEachCardAndStoresOnlySuccesses) {
    // Puts GPU 1 in a state where effects are refused, to get one failing slot between two good
    // ones.
    ok({{"intent", "locate"}, {"gpuIndex", 1}});
    const json::Value reply = ok({{"intent", "effect_batch"},
                                  {"gpuIndices", {0, 1, 2}},
                                  {"effect", "static"},
                                  {"colors", {"112233"}}});
    // Results follow the order of the request. One refused card fails only its own slot; the outer
    // ok and durable remain true because the two successes were saved.
    EXPECT_EQ(json::dump(reply),
              R"({"ok":true,"intent":"effect_batch","effect":"static","results":[)"
              R"({"gpuIndex":0,"ok":true,"applied":true,"durable":true},)"
              R"({"gpuIndex":1,"ok":false,"error":"GPU 1 is being located; clear locate before applying an effect","applied":false,"durable":false},)"
              R"({"gpuIndex":2,"ok":true,"applied":true,"durable":true}],"durable":true})");
    const auto stored = stored_effects();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0]["pciBdf"], "0000:01:00.0");
    EXPECT_EQ(stored[1]["pciBdf"], "0000:03:00.0");

    // No card succeeds: nothing is saved, and the batch still succeeds.
    const json::Value none = ok({{"intent", "effect_batch"}, {"gpuIndices", {1}}, {"effect", "static"}, {"colors", {"ffffff"}}});
    // The outer durable is true because there was nothing to save, while the slot's own durable is
    // false because its effect was never applied.
    EXPECT_EQ(none["durable"], true);
    EXPECT_EQ(none["results"][0]["durable"], false);
}

// GPU 3 is a MIG instance on GPU 0's card: the card is driven once.
TEST_F(LedModuleTest, BatchDrivesACardNamedTwiceOnce) {
    // Index 3 comes first to show that results keep the requested order and index, even though
    // both names share one run on the card.
    const json::Value reply = ok({{"intent", "effect_batch"}, {"gpuIndices", {3, 0}}, {"effect", "off"}});
    EXPECT_EQ(reply["results"][0]["ok"], true);
    EXPECT_EQ(reply["results"][0]["gpuIndex"], 3);
    EXPECT_EQ(reply["results"][1]["ok"], true);
    EXPECT_EQ(reply["results"][1]["gpuIndex"], 0);
    unsigned mode_writes = 0;
    // A recorded write is the device address followed by its data: address 0x67, then 0x00 and the
    // register number 0x80, 0x21. Each match is one selection of the mode register 0x8021, so
    // driving the card twice would count more than one.
    for (const auto& write : rig_.host.writes(1)) mode_writes += write == Bytes{0x67, 0x00, 0x80, 0x21};
    EXPECT_EQ(mode_writes, 1u);
    EXPECT_EQ(stored_effects().size(), 1u);  // one physical card, one entry
    // Both indices remember the effect.
    EXPECT_EQ(ok({{"intent", "locate"}, {"gpuIndex", 0}})["restorePresetKnown"], true);
}

TEST_F(LedModuleTest, BatchThreadFaultIsReportedInItsOwnSlot) {
    // This raises an exception instead of returning an I2C error. Since the probe only reads, the
    // card is still found and the fault strikes inside the effect's own task.
    rig_.host.throw_on_writes(3);  // the Aura card: its probe only reads
    const json::Value reply = ok({{"intent", "effect_batch"}, {"gpuIndices", {0, 2, 1}}, {"effect", "static"},
                                  {"colors", {"112233"}}});
    // The faulty card is in the middle of the request, so a lost or shifted slot would show in the
    // checks on either side.
    ASSERT_EQ(reply["results"].size(), 3u);
    EXPECT_EQ(reply["results"][0]["ok"], true);
    EXPECT_EQ(reply["results"][1]["gpuIndex"], 2);
    EXPECT_EQ(reply["results"][1]["ok"], false);
    EXPECT_EQ(reply["results"][1]["error"], "LED effect task panicked");
    EXPECT_EQ(reply["results"][2]["ok"], true);
    EXPECT_EQ(stored_effects().size(), 2u);
}

TEST_F(LedModuleTest, DispatchAndRuntimeRules) {
    // "intent" wins over "args"; neither reads as an intent request.
    EXPECT_EQ(error({{"intent", "locate"}, {"args", {"x"}}}), "bad payload: missing or invalid gpuIndex");
    EXPECT_EQ(error({{"gpuIndex", 0}}),
              "bad payload: intent must be \"locate\", \"clear\" or \"effect\", got None");
    EXPECT_EQ(module_.commands().size(), 2u);

    // The capital P is deliberate: the runtime name is matched without regard to case. The same
    // reason must appear in the command error and in the capability.
    testing::ScopedEnv process("TMBR_ENGINE_RUNTIME", "Process");
    EXPECT_EQ(error({{"intent", "clear"}, {"gpuIndex", 0}}),
              "capability unavailable: i2c controls unavailable in process runtime");
    const router::Capability capability = module_.describe(*context_);
    EXPECT_FALSE(capability.available);
    EXPECT_EQ(capability.detail, "i2c controls unavailable in process runtime");
}

TEST_F(LedModuleTest, UnopenableAdapterNamesTheCardAndTheReason) {
    // Adapter 2 is the card at GPU index 1. The message names the card's PCI address but keeps the
    // literal "i2c-N".
    rig_.host.make_unopenable(2);
    EXPECT_EQ(error({{"intent", "locate"}, {"gpuIndex", 1}}),
              "capability unavailable: 0000:02:00.0: i2c bus present but /dev/i2c-N is not openable (load the i2c-dev "
              "kernel module, run the worker as root)");
}

}  // namespace
}  // namespace tamber_worker::lighting

namespace tamber_worker::lighting {
namespace {

TEST_F(LedModuleTest, StatusStartsOneBackgroundDiscoveryThenReportsTheLists) {
    // The first status returns at once without waiting for the hardware; the lists appear only
    // after the background run has finished.
    EXPECT_EQ(json::dump(*module_.status(*context_)), R"({"activeLocateGpus":[],"discoveryPending":true})");
    test_support::wait_until([&] { return module_.status(*context_)->contains("controllableGpus"); });
    const json::Value status = *module_.status(*context_);
    // Index 3 is left out although its card is controllable, while the diagnostics below keep an
    // entry for all four indices.
    EXPECT_EQ(status["controllableGpus"], json::Value({0, 1, 2}));
    ASSERT_EQ(status["gpuDiagnostics"].size(), 4u);
    EXPECT_EQ(status["gpuDiagnostics"][3]["gpuIndex"], 3);  // the MIG instance shows its card
    EXPECT_EQ(status["gpuDiagnostics"][3]["pciBdf"], "0000:01:00.0");
    EXPECT_EQ(status["gpuDiagnostics"][2]["vendor"], "asus-aura");
    EXPECT_FALSE(status.contains("discoveryPending"));
}

TEST_F(LedModuleTest, FailedBackgroundDiscoveryLetsALaterStatusRetry) {
    rig_.host.throw_on_transfers(1);
    EXPECT_TRUE(module_.status(*context_)->contains("discoveryPending"));
    // Watches the flag directly because polling status() would itself start the next discovery and
    // hide the moment the failed one ended.
    test_support::wait_until([&] { return !rig_.shared->discovery_pending.load(); });
    EXPECT_TRUE(module_.status(*context_)->contains("discoveryPending"));  // started again
    rig_.host.throw_on_transfers(1, false);
    // The run started above may still meet the fault and fail. Polling status() starts another in
    // that case, so the wait ends either way.
    test_support::wait_until([&] {
        auto status = module_.status(*context_);
        return status->contains("controllableGpus");
    });
}

TEST_F(LedModuleTest, RefreshRunsTheDiscoveryAndReplacesTheCache) {
    // An active locate must survive a refresh and be listed in its reply.
    ok({{"intent", "locate"}, {"gpuIndex", 2}});
    const json::Value reply = ok(json::Value::object(), "cmd:host_led_refresh");
    EXPECT_EQ(reply.begin().key(), "ok");
    EXPECT_EQ(reply["controllableGpus"], json::Value({0, 1, 2}));
    EXPECT_EQ(reply["activeLocateGpus"], json::Value({2}));
    EXPECT_EQ(reply["gpuDiagnostics"][0]["code"], "controllable");
    // The cached snapshot serves the status now.
    EXPECT_EQ((*module_.status(*context_))["controllableGpus"], json::Value({0, 1, 2}));

    // The earlier refresh left GPU 1 in the cache as controllable, so its absence now shows the
    // lists were rebuilt and not merged. Its diagnostic entry stays, with a different code.
    rig_.host.make_unopenable(2);
    const json::Value after = ok(json::Value::object(), "cmd:host_led_refresh");
    EXPECT_EQ(after["controllableGpus"], json::Value({0, 2}));
    EXPECT_EQ(after["gpuDiagnostics"][1]["code"], "device_node_unavailable");
}

TEST(LedDiagnostics, ShapesForCardsWithoutAddressOrAdapter) {
    json::Value no_address = nvml_card("00000000:01:00.0", "GPU-1");
    // Without a bus id, GPU 0 cannot be matched to any card. GPU 1 has an address but no report,
    // and GPU 2 has both, its "00000009:0A:00.0" matching the report's "0009:0a:00.0".
    no_address.erase("bus_id");
    gpu::testing::FakeNvml nvml(gpu::testing::FakeNvml::with_devices(
        {no_address, nvml_card("00000000:09:00.0", "GPU-2"), nvml_card("00000009:0A:00.0", "GPU-3")}));
    const auto backend = nvml.backend();
    LedDiscoverySnapshot snapshot;
    snapshot.controllable.push_back({"0009:0a:00.0", "galax", "Galax/KFA2 v1", "exact", 1, 4});
    snapshot.controllable.push_back({"0009:0a:00.0", "galax", "Galax/KFA2 v1", "exact", 1, 5});
    RgbCardReport report;
    report.pci_bdf = "0009:0a:00.0";
    report.code = RgbDiscoveryOutcome::ControllerNoAck;
    snapshot.reports.push_back(report);
    // In the last entry gpuIndex follows the report's own fields, unlike in the two entries made
    // without a report; the text comparison fixes that order.
    EXPECT_EQ(json::dump(gpu_diagnostics(*backend, snapshot)),
              R"([{"gpuIndex":0,"code":"no_pci_bus_id","detail":"GPU inventory has no usable PCI bus id"},)"
              R"({"gpuIndex":1,"pciBdf":"0000:09:00.0","code":"no_i2c_adapter","detail":"no GPU-owned i2c adapter was found in sysfs"},)"
              R"({"pciBdf":"0009:0a:00.0","code":"controller_no_ack","detail":"no RGB controller answered on any i2c adapter of this card","gpuIndex":2}])");
    // Two controllable cards on one GPU give its index twice.
    EXPECT_EQ(controllable_gpu_indices(*backend, snapshot), (std::vector<std::uint32_t>{2, 2}));
}

// A discovery waits for a running lighting task, so a probe never falls
// between the two writes of an ENE register.
TEST_F(LedModuleTest, DiscoveryWaitsForTheHardwareLock) {
    // Stands in for a running lighting task. The refresh needs its own thread because it blocks
    // until this lock is released.
    std::unique_lock running_task(rig_.shared->hardware_lock);
    auto refresh = std::async(std::launch::async, [this] { return command(json::Value::object(), "cmd:host_led_refresh"); });
    // Use only non-fatal checks until the unlock: leaving the test early would destroy the future
    // first, and its destructor waits for a refresh that still needs the lock.
    EXPECT_FALSE(test_support::comes_within(std::chrono::milliseconds(300), [&] {
        return refresh.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }));
    EXPECT_TRUE(rig_.host.transcript().empty());
    running_task.unlock();
    ASSERT_TRUE(refresh.get());
    EXPECT_FALSE(rig_.host.transcript().empty());
}

class LedProgramTest : public LedModuleTest {
protected:
    void manifest_with(const std::string& led_binary) {
        json::Value manifest{{"image", "worker:1"}, {"dataRoot", (dir_ / "data").string()}, {"ledBinary", led_binary}};
        // The temporary stream is closed at the end of the statement, so the whole manifest is on
        // disk before the next command reads it.
        std::ofstream(context_->manifest_path) << json::dump(manifest);
    }

    // The path is the same on each call, so a new script replaces the previous one. The file is
    // closed before it is run; Linux refuses to execute a file that is still open for writing.
    std::string script(const std::string& body) {
        const auto path = dir_ / "led-tool";
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path.string();
    }
};

TEST_F(LedProgramTest, RunsTheProgramWithItsArgumentsAndReportsItsExit) {
    manifest_with(script("printf '%s|' \"$@\"; echo oops >&2; exit 3"));
    // The number 7 is not a string and is dropped: stdout shows just the two text arguments, each
    // followed by a bar. A non-zero exit is reported in the reply and is not a command error.
    const json::Value reply = ok({{"args", {7, "--zone=1", "#ff00aa,x_y.z"}}});
    EXPECT_EQ(json::dump(reply), R"({"ok":false,"code":3,"stdout":"--zone=1|#ff00aa,x_y.z|","stderr":"oops\n"})");

    manifest_with(script("kill -9 $$"));
    // A program ended by a signal has no exit code, so code is null.
    EXPECT_EQ(json::dump(ok({{"args", json::Value::array()}})), R"({"ok":false,"code":null,"stdout":"","stderr":""})");

    // Output beyond the limit is read and dropped; the program is not stalled.
    manifest_with(script("head -c 3000000 /dev/zero | tr '\\0' a"));
    const json::Value big = ok({{"args", json::Value::array()}});
    EXPECT_EQ(big["ok"], true);
    // Of the 3,000,000 bytes written, the first 1,048,576 are kept, and ok stays true.
    EXPECT_EQ(big["stdout"].get<std::string>().size(), 1u << 20);
}

TEST_F(LedProgramTest, ArgumentRuleAndConfiguration) {
    manifest_with(script("exit 0"));
    // One case for each part of the rule: space, slash, colon, empty, one byte over the length
    // limit, and non-ASCII bytes. The 64-byte argument below is the longest accepted.
    for (const std::string& argument :
         std::vector<std::string>{"a b", "a/b", "a:b", "", std::string(65, 'a'), "\xc3\xa9"}) {
        EXPECT_EQ(error({{"args", {argument}}}), "bad payload: led argument contains characters that are not allowed");
    }
    EXPECT_EQ(ok({{"args", {std::string(64, 'a')}}})["ok"], true);

    // A blank value counts as not configured.
    manifest_with("   ");
    EXPECT_EQ(error({{"args", json::Value::array()}}), "capability unavailable: no ledBinary configured in the manifest");
    // Surrounding spaces are not removed from a value that is not blank, so the padded path names
    // no existing file, although the script itself is there.
    manifest_with(" " + script("exit 0") + " ");
    EXPECT_EQ(error({{"args", json::Value::array()}}), "failed to exec led binary: No such file or directory");
    std::filesystem::remove(context_->manifest_path);
    // Only the start is compared, as the rest carries the reason for the failed read.
    EXPECT_TRUE(error({{"args", json::Value::array()}}).starts_with("cannot read manifest: "));
}

TEST(LedCapability, RuntimeRootAndManifestProgram) {
    const std::string native = "native i2c RGB locate (ENE/MSI/Gigabyte/EVGA/PNY/Galax/Colorful)";
    const std::string fallback = "manifest ledBinary fallback (native i2c locate unavailable)";
    const std::string none = "unavailable: no native i2c RGB locate and no ledBinary configured";
    struct Case {
        bool process;
        bool root;
        std::optional<std::string> led_binary;
        bool available;
        std::string detail;
    };
    // The rows fix the precedence. Process runtime rules out everything, even with root and a
    // program; then root selects native access, with or without a program; without root only a
    // non-blank ledBinary makes the capability available.
    const std::vector<Case> cases{
        {true, true, "/usr/bin/led", false, "i2c controls unavailable in process runtime"},
        {false, true, std::nullopt, true, native},
        {false, true, "/usr/bin/led", true, native},
        {false, false, std::nullopt, false, none},
        {false, false, "   ", false, none},
        {false, false, "/usr/bin/led", true, fallback},
    };
    for (const Case& test : cases) {
        const router::Capability capability = led_capability(test.process, test.root, test.led_binary);
        EXPECT_EQ(capability.name, "led");
        EXPECT_EQ(capability.available, test.available);
        EXPECT_EQ(capability.detail, test.detail);
    }
}

}  // namespace
}  // namespace tamber_worker::lighting
