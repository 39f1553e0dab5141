/*
 * Reports which GPUs have controllable lighting, which are being located, and what discovery found
 * for each GPU. A status is built from the cached snapshot, or starts a background discovery when
 * there is none, while a refresh waits for a new discovery and stores its result. Both replies get
 * their lists from lists_of, which joins the snapshot to the current inventory by PCI address. The
 * hardware lock is held during a discovery, but snapshot_mutex only while the snapshot is copied
 * or replaced.
 */
#include "lighting/led_status.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>

#include "util/log.hpp"
#include "hardware/pcie_aer.hpp"
#include "util/blocking.hpp"
#include "util/exception_text.hpp"

namespace tamber_worker::lighting {

namespace {

const log::Target led_status_logger{"tamber_worker::lighting::led_status"};

// No backend and a failed inventory both count as no GPUs, so the status still answers, with empty
// GPU lists, instead of failing.
std::vector<gpu::GpuInfo> inventory_or_none(const gpu::GpuBackend* backend) {
    if (backend == nullptr) return {};
    auto inventory = backend->inventory();
    return inventory ? std::move(*inventory) : std::vector<gpu::GpuInfo>{};
}

// The active locates come from the shared state and not from the inventory, so they are listed
// even when the inventory is empty. This locks state.mutex through active_locate_gpus, so the
// caller must not hold it.
json::Value lists_of(const gpu::GpuBackend* backend, const LedDiscoverySnapshot& snapshot, LedState& state) {
    json::Value reply = json::Value::object();
    const std::vector<gpu::GpuInfo> inventory = inventory_or_none(backend);
    std::vector<std::uint32_t> controllable;
    for (const ControllableRgbCard& card : snapshot.controllable) {
        for (const gpu::GpuInfo& gpu : inventory) {
            if (hardware::normalize_pci_bus_id(gpu.pci_bus_id.value_or("")) == card.pci_bdf) {
                controllable.push_back(gpu.index);
                // Each card contributes at most one index: the first inventory entry with its
                // address. The list follows the snapshot's order of cards.
                break;
            }
        }
    }
    reply["controllableGpus"] = controllable;
    reply["activeLocateGpus"] = active_locate_gpus(state);
    json::Value diagnostics = json::Value::array();
    // Every GPU in the inventory gets one entry: no usable address, an address without a report,
    // or the report itself.
    for (const gpu::GpuInfo& gpu : inventory) {
        const auto address = hardware::normalize_pci_bus_id(gpu.pci_bus_id.value_or(""));
        json::Value entry = json::Value::object();
        if (!address) {
            entry["gpuIndex"] = gpu.index;
            entry["code"] = "no_pci_bus_id";
            entry["detail"] = "GPU inventory has no usable PCI bus id";
        } else if (const auto report = std::find_if(snapshot.reports.begin(), snapshot.reports.end(),
                                                    [&](const RgbCardReport& r) { return r.pci_bdf == *address; });
                   report == snapshot.reports.end()) {
            entry["gpuIndex"] = gpu.index;
            entry["pciBdf"] = *address;
            entry["code"] = "no_i2c_adapter";
            entry["detail"] = "no GPU-owned i2c adapter was found in sysfs";
        } else {
            entry = report->to_json();
            // The index is set after the assignment above, which replaces the whole entry and
            // would discard anything set earlier.
            entry["gpuIndex"] = gpu.index;
        }
        diagnostics.push_back(std::move(entry));
    }
    reply["gpuDiagnostics"] = std::move(diagnostics);
    return reply;
}

}  // namespace

LedDiscoverySnapshot run_led_discovery(LedSharedState& shared) {
    const std::lock_guard hardware(shared.hardware_lock);
    return rgb_card_report(shared.hardware, shared.scan_cache);
}

// Locks state.mutex itself, and that mutex is not recursive, so a caller already holding it would
// deadlock.
std::vector<std::uint32_t> active_locate_gpus(LedState& state) {
    std::vector<std::uint32_t> indices;
    {
        const std::lock_guard lock(state.mutex);
        for (const auto& [index, entry] : state.data.active_locates) indices.push_back(index);
    }
    std::sort(indices.begin(), indices.end());
    return indices;
}

std::vector<std::uint32_t> controllable_gpu_indices(const gpu::GpuBackend& backend, const LedDiscoverySnapshot& snapshot) {
    // An empty state stands in because the active locates are not wanted here; the live state and
    // its mutex stay untouched.
    LedState none;
    return lists_of(&backend, snapshot, none)["controllableGpus"].get<std::vector<std::uint32_t>>();
}

json::Value gpu_diagnostics(const gpu::GpuBackend& backend, const LedDiscoverySnapshot& snapshot) {
    LedState none;
    return lists_of(&backend, snapshot, none)["gpuDiagnostics"];
}

json::Value led_status(const std::shared_ptr<LedSharedState>& shared, const router::ModuleContext& context) {
    std::optional<LedDiscoverySnapshot> snapshot;
    {
        const std::lock_guard lock(shared->snapshot_mutex);
        // Working on a copy lets the lists be built without holding snapshot_mutex, which a
        // finishing discovery needs in order to store its result.
        snapshot = shared->snapshot;
    }
    if (snapshot) return lists_of(context.gpu.get(), *snapshot, shared->state);

    // The exchange returns the old value, so of several calls arriving together only the one that
    // sees false posts a job. The job captures the shared pointer by value, which keeps the state
    // alive until it ends.
    if (!shared->discovery_pending.exchange(true)) {
        boost::asio::post(context.blocking.get(), [shared] {
            try {
                // The discovery runs before the mutex is taken, so readers of the snapshot do not
                // wait for the scan.
                LedDiscoverySnapshot found = run_led_discovery(*shared);
                const std::lock_guard lock(shared->snapshot_mutex);
                shared->snapshot = std::move(found);
            } catch (...) {
                led_status_logger.warn("LED discovery failed", {{"error", util::exception_text(std::current_exception())}});
            }
            // Cleared after a failure too, so that a later status tries again.
            shared->discovery_pending.store(false);
        });
    }
    // Without a snapshot the reply leaves out controllableGpus and gpuDiagnostics, so "not known
    // yet" differs from an empty list.
    json::Value status = json::Value::object();
    status["activeLocateGpus"] = active_locate_gpus(shared->state);
    status["discoveryPending"] = true;
    return status;
}

boost::asio::awaitable<router::CommandResult> refresh_led_discovery(const std::shared_ptr<LedSharedState>& state,
                                                                   const router::ModuleContext& context) {
    // The jobs hold their own reference: they outlive a command dropped while they run.
    const std::shared_ptr<LedSharedState> shared = state;
    LedDiscoverySnapshot snapshot;
    try {
        auto job = [shared] { return run_led_discovery(*shared); };
        // The discovery waits for the hardware lock and scans devices, so it runs on the blocking
        // pool and leaves the coroutine's thread free.
        snapshot = co_await util::run_blocking(context.blocking.get(), std::move(job));
    } catch (...) {
        led_status_logger.warn("LED discovery failed", {{"error", util::exception_text(std::current_exception())}});
    }
    {
        // The inner scope releases the mutex before the next co_await; a std::mutex must be
        // unlocked by the thread that locked it, and a coroutine may resume on another.
        const std::lock_guard lock(shared->snapshot_mutex);
        shared->snapshot = snapshot;
    }
    // The backend pointer, the snapshot and the state are captured by value, so the job does not
    // depend on this coroutine's frame. A null backend is allowed and gives empty GPU lists.
    auto lookup = [backend = context.gpu, snapshot, shared] { return lists_of(backend.get(), snapshot, shared->state); };
    json::Value lists = co_await util::run_blocking(context.blocking.get(), std::move(lookup));
    json::Value reply = json::Value::object();
    reply["ok"] = true;
    for (auto& [key, value] : lists.items()) reply[key] = value;
    co_return reply;
}

}  // namespace tamber_worker::lighting
