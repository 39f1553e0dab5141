// Making room on the primary cache disk before a model is staged onto it: the
// disk is brought within its budget and the manifest's free-space floor by
// removing models the controller allows, oldest first as offered, in the
// controller's order, until enough is freed. When room cannot be made the
// staging goes on anyway; nothing here fails its caller.
//
// Never removed: a model named by the in-use texts, one without the ownership
// marker (unless the manifest allows unmanaged eviction), one being staged,
// published or imported right now, and the request's own repository.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cache/eviction.hpp"

namespace tamber_worker::router {
struct ModuleContext;
}

namespace tamber_worker::cache {

struct MakeRoomRequest {
    // Host path of the storage root (the primary cache disk), for the advice
    // request and messages only.
    std::filesystem::path root;
    // Required: the root's staging area, held by the caller since the root
    // was opened and judged. The hub is listed, measured and evicted from
    // through its held hub, never through the root's name again; without it
    // nothing is listed, offered or evicted (one WARN).
    std::shared_ptr<StagingArea> area;
    // The root's budget in GiB; none or not above 0: no budget.
    std::optional<double> budget_gb;
    // Texts that may name models used by running workloads.
    std::vector<std::string> in_use;
    // Bytes the coming model is expected to occupy.
    std::uint64_t needed_bytes = 0;
    // The repository being staged: never offered, never removed.
    std::optional<std::string> own_repo_id;
    // How long to wait for the controller's advice (tests shorten it).
    std::chrono::steady_clock::duration advice_wait = kEvictionAdviceWait;
};

struct MakeRoomOutcome {
    // Bytes that had to be freed (0: nothing to do).
    std::uint64_t deficit_bytes = 0;
    std::uint64_t freed_bytes = 0;
    // Directory names removed, in order.
    std::vector<std::string> evicted;
    // An advice request was sent.
    bool asked = false;
};

// The eviction policy is read afresh from the manifest at `context.manifest_path`;
// advice goes out on `context.outbound` with the node id as prefix; removals are
// reported in one "worker:models_event" with the reason "evicted". File-system
// work runs on `context.blocking`.
[[nodiscard]] boost::asio::awaitable<MakeRoomOutcome> make_room(const router::ModuleContext& context,
                                                                MakeRoomRequest request);

}  // namespace tamber_worker::cache
