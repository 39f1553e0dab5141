/*
 * Applies LED effects to one GPU or to a batch and then saves what was applied. Both paths hold
 * the hardware lock from start to finish, so jobs that share the same state do not mix their bus
 * traffic or their saves. A batch first finds the distinct cards, prepares their controllers in
 * parallel, and then holds the application threads at a gate so the cards change together. Threads
 * hand back results through one slot per target, and the reply is built after all of them have
 * been joined.
 */
#include "lighting/effect_jobs.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "util/log.hpp"
#include "lighting/controller_access.hpp"
#include "node/worker_state.hpp"
#include "util/exception_text.hpp"

namespace tamber_worker::lighting {

namespace {

using router::CommandError;

const log::Target effect_jobs_logger{"tamber_worker::lighting::effect_jobs"};

// An absent index becomes null in the reply, so the gpuIndex key is there either way.
json::Value failed_result(std::optional<std::uint32_t> gpu_index, std::string error) {
    json::Value result = json::Value::object();
    result["gpuIndex"] = gpu_index ? json::Value(*gpu_index) : json::Value(nullptr);
    result["ok"] = false;
    result["error"] = std::move(error);
    return result;
}

json::Value ok_result(std::uint32_t gpu_index) {
    json::Value result = json::Value::object();
    result["gpuIndex"] = gpu_index;
    result["ok"] = true;
    return result;
}

// Lets the application threads start only once all of them exist, so a
// thread that cannot be created never leaves the others waiting for it.
class StartGate {
public:
    // Blocks until opened; true when the threads are to go ahead.
    bool wait() {
        // The predicate is checked before sleeping, so a thread that arrives after the gate was
        // opened goes straight on.
        std::unique_lock lock(mutex_);
        opened_.wait(lock, [this] { return decided_; });
        return go_;
    }
    void open(bool go) {
        {
            // Both flags change under the mutex, so a waiter cannot see the decision without its
            // value. The lock is released before the wake-up so that woken threads need not wait
            // for it.
            const std::lock_guard lock(mutex_);
            decided_ = true;
            go_ = go;
        }
        opened_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool decided_ = false;
    bool go_ = false;
};

// Joins every started thread, whatever ends the job.
class ThreadGroup {
public:
    // A std::thread destroyed while joinable ends the process, so joining here covers exceptions
    // as well. It also means that closing a group's scope waits for its threads.
    ~ThreadGroup() { join(); }
    void start(std::function<void()> body) { threads_.emplace_back(std::move(body)); }
    void join() {
        for (std::thread& thread : threads_) {
            if (thread.joinable()) thread.join();
        }
    }

private:
    std::vector<std::thread> threads_;
};

}  // namespace

std::expected<json::Value, CommandError> apply_and_persist_led_effect(LedSharedState& shared,
                                                                      const std::filesystem::path& manifest,
                                                                      std::uint32_t gpu_index,
                                                                      const LedGpuIdentity& identity,
                                                                      const LedEffectRequest& request) {
    // Held through the save as well, so the order in which effects are saved is the order in which
    // the hardware received them.
    const std::lock_guard hardware(shared.hardware_lock);
    auto controller = prepare_led_target(shared, gpu_index, identity.pci_bdf);
    if (!controller) return std::unexpected(std::move(controller.error()));
    auto reply = apply_led_effect(shared.state, gpu_index, **controller, request);
    // Destroys the controller before the reply is checked and the state is saved, so the device is
    // not kept open during file work.
    controller->reset();
    if (!reply) return std::unexpected(std::move(reply.error()));
    reply->emplace("applied", true);
    // The card has already changed at this point, so a failed save is reported inside a successful
    // reply: applied stays true and durable becomes false.
    if (auto saved = persist_led_effect(manifest, identity, request); !saved) {
        effect_jobs_logger.warn("LED effect applied but local state could not be saved", {{"error", saved.error().text}});
        reply->emplace("durable", false);
        reply->emplace("persistenceError", saved.error().text);
    } else {
        reply->emplace("durable", true);
    }
    return reply;
}

std::expected<json::Value, CommandError> run_led_effect_batch(LedSharedState& shared,
                                                              const std::filesystem::path& manifest,
                                                              const std::vector<LedTarget>& targets,
                                                              const LedEffectRequest& request) {
    const std::lock_guard hardware(shared.hardware_lock);
    std::map<std::uint32_t, LedGpuIdentity> identities;
    // If an index occurs twice, the later identity replaces the earlier one and is the one saved.
    for (const auto& [index, identity] : targets) identities.insert_or_assign(index, identity);

    // One physical card is driven once, by the first target that names it
    // (MIG instances share their card's address); the others share its result.
    std::vector<std::size_t> driver_of(targets.size());
    std::vector<std::size_t> drivers;
    // For targets on cards A, B and A, driver_of becomes 0, 1, 0 and drivers holds 0 and 1. Only
    // drivers get threads.
    for (std::size_t i = 0; i < targets.size(); ++i) {
        driver_of[i] = i;
        for (std::size_t earlier : drivers) {
            if (targets[earlier].second.pci_bdf == targets[i].second.pci_bdf) driver_of[i] = earlier;
        }
        if (driver_of[i] == i) drivers.push_back(i);
    }

    std::vector<std::optional<json::Value>> slots(targets.size());
    try {
        // Preparation: one thread per card.
        std::vector<std::expected<RgbControllerPtr, CommandError>> prepared;
        // The vector gets its full size before any thread starts. Each thread then assigns only
        // its own element, so no lock is needed and no reallocation can move the elements.
        for (std::size_t i = 0; i < targets.size(); ++i) {
            prepared.emplace_back(std::unexpected(CommandError::message("LED preparation task panicked")));
        }
        {
            ThreadGroup preparing;
            for (std::size_t slot : drivers) {
                preparing.start([&, slot] {
                    // An exception that leaves a thread's function ends the process, so it is
                    // turned into an error for this card only.
                    try {
                        prepared[slot] = prepare_led_target(shared, targets[slot].first, targets[slot].second.pci_bdf);
                    } catch (...) {
                        prepared[slot] = std::unexpected(CommandError::message("LED preparation task panicked"));
                    }
                });
            }
        }

        // Application: one thread per prepared card, all released together.
        StartGate gate;
        {
            // Declared after the gate, so it is destroyed first and the threads are joined while
            // the gate still exists.
            ThreadGroup applying;
            try {
                for (std::size_t slot : drivers) {
                    const std::uint32_t index = targets[slot].first;
                    if (!prepared[slot]) {
                        // A card that failed to prepare gets its result here and no thread; the
                        // others carry on.
                        slots[slot] = failed_result(index, prepared[slot].error().display());
                        continue;
                    }
                    applying.start([&, slot, index] {
                        // The thread takes over the controller and destroys it when it finishes.
                        RgbControllerPtr controller = std::move(*prepared[slot]);
                        if (!gate.wait()) return;
                        try {
                            auto applied = apply_led_effect(shared.state, index, *controller, request);
                            slots[slot] = applied ? ok_result(index) : failed_result(index, applied.error().display());
                        } catch (...) {
                            slots[slot] = failed_result(index, "LED effect task panicked");
                        }
                    });
                }
            } catch (...) {
                // Has to happen before the exception leaves this scope: the group's destructor
                // joins the threads already started, and they would wait at the gate for ever.
                // Told false, they return without touching their cards.
                gate.open(false);
                throw;
            }
            gate.open(true);
        }
    } catch (const std::system_error& error) {
        // A thread that could not be started ends the whole batch with an error. No effect has
        // been applied then, because the gate was never opened with true.
        return std::unexpected(CommandError::message(fmt::format("effect batch task failed: {}", error.what())));
    }

    std::vector<json::Value> results;
    std::vector<DurableLedEffect> durable;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const std::uint32_t index = targets[i].first;
        // A target without a thread copies the result of its card's driver. The copy carries the
        // driver's index, which the next line replaces with the target's own.
        json::Value result = slots[driver_of[i]].value_or(failed_result(index, "LED effect task panicked"));
        result["gpuIndex"] = index;
        // apply_led_effect ran under the driver's index only, so the effect is recorded here for
        // the other indexes of that card.
        if (driver_of[i] != i && result["ok"] == true) {
            const std::lock_guard lock(shared.state.mutex);
            remember_led_effect(shared.state.data, index, request);
        }
        if (result["ok"] == true) durable.push_back({identities.at(index), request});
        results.push_back(std::move(result));
    }
    std::optional<std::string> save_error;
    // All successful targets go into one save, so a failure affects each of them alike. With no
    // success the state file is left alone.
    if (!durable.empty()) {
        if (auto saved = node::persist_led_effects(manifest, durable); !saved) save_error = saved.error().text;
    }

    json::Value reply = json::Value::object();
    reply["ok"] = true;
    reply["intent"] = "effect_batch";
    reply["effect"] = request.effect;
    for (json::Value& result : results) {
        const bool ok = result["ok"] == true;
        result["applied"] = ok;
        // Needs both the applied effect and the shared save, so a save error turns this false for
        // every GPU in the batch.
        result["durable"] = ok && !save_error;
    }
    reply["results"] = std::move(results);
    if (save_error) {
        effect_jobs_logger.warn("LED effects applied but local state could not be saved", {{"error", *save_error}});
        reply["durable"] = false;
        reply["persistenceError"] = *save_error;
    } else {
        reply["durable"] = true;
    }
    return reply;
}

}  // namespace tamber_worker::lighting
