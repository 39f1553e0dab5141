// What the models event needs of the model cache: the process-wide latest
// model inventory, a way to rescan it, and the identity of one entry.
//
// The model cache supplies the real inventory; until it is installed the
// process inventory is empty and a rescan finds nothing, so no models event
// is ever sent.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace tamber_worker::router {

struct InventorySnapshot {
    // Inventory entry objects ({"hfRepo", "revision", "sizeGb", …}) in scan order.
    std::vector<json::Value> entries;
    // The scan stopped at its entry limit.
    bool truncated = false;
};

class ModelInventory {
public:
    virtual ~ModelInventory() = default;

    // A copy of the latest inventory; empty before the first scan.
    [[nodiscard]] virtual InventorySnapshot latest_snapshot() const = 0;

    // Resolves the cache locations from the node manifest at `manifest_path`
    // (an unreadable manifest counts as absent) and scans them, replacing the
    // latest inventory; a failed scan leaves it as it was. Blocking: runs on
    // the pool for blocking jobs.
    virtual void rescan(const std::filesystem::path& manifest_path) = 0;

    // The same after a change of the local caches only (a model staged into
    // the primary cache): an inventory that keeps what it read of the shared
    // origin may reuse it instead of reading the origin again.
    virtual void rescan_local(const std::filesystem::path& manifest_path) { rescan(manifest_path); }
};

// The identity of an entry when two inventories are compared: repository,
// revision ("" when absent), disk ("primary" when absent), quantisation keys
// joined by ",", and the compact private metadata, separated by NUL
// characters. None for an entry without a text "hfRepo".
[[nodiscard]] std::optional<std::string> inventory_entry_signature(const json::Value& entry);

// An inventory entry object's quantisation keys (its text "quants") joined by
// ","; its "privateMetadata" in compact JSON; each "" when absent.
[[nodiscard]] std::string joined_quants(const json::Value& entry);
[[nodiscard]] std::string compact_private_metadata(const json::Value& entry);

// The inventory shared by the whole process.
[[nodiscard]] std::shared_ptr<ModelInventory> process_model_inventory();
// Installs the model cache's inventory as the process inventory (at start-up,
// before the first session).
void install_process_model_inventory(std::shared_ptr<ModelInventory> inventory);

}  // namespace tamber_worker::router
