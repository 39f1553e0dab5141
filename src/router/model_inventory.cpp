/*
 * Keeps one inventory for the whole process and reduces inventory entries to strings that can be
 * compared. Installing and fetching go through one mutex-guarded pointer, and a fetch hands out
 * shared ownership, so a caller can go on using the inventory it got after another is installed.
 * The signature is built on the quants and metadata helpers, which can also be called alone.
 */
#include "router/model_inventory.hpp"

#include <mutex>

namespace tamber_worker::router {

namespace {

// Stands in until the model cache installs its inventory: nothing cached,
// nothing found.
class EmptyInventory final : public ModelInventory {
public:
    InventorySnapshot latest_snapshot() const override { return {}; }
    void rescan(const std::filesystem::path&) override {}
};

struct ProcessInventory {
    std::mutex mutex;
    std::shared_ptr<ModelInventory> inventory = std::make_shared<EmptyInventory>();
};

ProcessInventory& process_inventory() {
    // Initialised once, on the first call, even when several threads arrive together.
    static ProcessInventory instance;
    return instance;
}

std::string text_or(const json::Value& entry, const char* key, std::string_view fallback) {
    const auto member = entry.find(key);
    if (member != entry.end() && member->is_string()) return member->get<std::string>();
    return std::string(fallback);
}

}  // namespace

std::string joined_quants(const json::Value& entry) {
    std::string quants;
    const auto list = entry.find("quants");
    if (list == entry.end() || !list->is_array()) return quants;
    // A flag rather than a test for empty text, so ["", "Q4"] gives ",Q4"; items that are not text
    // are skipped without a comma.
    bool first = true;
    for (const json::Value& item : *list) {
        if (!item.is_string()) continue;
        if (!first) quants.push_back(',');
        quants += item.get_ref<const std::string&>();
        first = false;
    }
    return quants;
}

std::string compact_private_metadata(const json::Value& entry) {
    const auto found = entry.find("privateMetadata");
    return found == entry.end() ? std::string() : json::dump(*found);
}

std::optional<std::string> inventory_entry_signature(const json::Value& entry) {
    if (!entry.is_object()) return std::nullopt;
    const auto repo = entry.find("hfRepo");
    if (repo == entry.end() || !repo->is_string()) return std::nullopt;

    const std::string quants = joined_quants(entry);
    const std::string metadata = compact_private_metadata(entry);

    std::string signature = repo->get<std::string>();
    for (const std::string& part :
         {text_or(entry, "revision", ""), text_or(entry, "disk", "primary"), quants, metadata}) {
        // Absent parts still get their separator, which keeps positions fixed: repository "org/m"
        // with only quants Q4 and Q8 gives org/m, NUL, NUL, primary, NUL, "Q4,Q8", NUL.
        signature.push_back('\0');
        signature += part;
    }
    return signature;
}

std::shared_ptr<ModelInventory> process_model_inventory() {
    ProcessInventory& process = process_inventory();
    std::lock_guard lock(process.mutex);
    return process.inventory;
}

void install_process_model_inventory(std::shared_ptr<ModelInventory> inventory) {
    ProcessInventory& process = process_inventory();
    std::lock_guard lock(process.mutex);
    process.inventory = std::move(inventory);
}

}  // namespace tamber_worker::router
