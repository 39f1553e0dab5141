/*
 * Holds one process-wide list, guarded by a mutex, of weak references to harness children.
 * Constructing a RunningHarness adds an entry under a fresh id and destroying it erases that
 * entry; the kill function walks whatever is listed at that moment.
 */
#include "bench/harness_groups.hpp"

#include <csignal>
#include <map>
#include <mutex>

#include "engine/process/spawn.hpp"

namespace tamber_worker::bench {

namespace {

struct HarnessList {
    std::mutex mutex;
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, std::weak_ptr<engine::process::EngineChild>> children;
};

HarnessList& harness_list() {
    static HarnessList list;
    return list;
}

}  // namespace

RunningHarness::RunningHarness(std::shared_ptr<engine::process::EngineChild> child) {
    HarnessList& list = harness_list();
    const std::lock_guard lock(list.mutex);
    id_ = list.next_id++;
    list.children.emplace(id_, std::move(child));
}

RunningHarness::~RunningHarness() {
    HarnessList& list = harness_list();
    const std::lock_guard lock(list.mutex);
    list.children.erase(id_);
}

std::size_t end_running_harness_groups() {
    HarnessList& list = harness_list();
    const std::lock_guard lock(list.mutex);
    std::size_t signalled = 0;
    for (const auto& [id, weak] : list.children) {
        // An entry whose child object is already gone yields no pointer and is skipped.
        if (const auto child = weak.lock(); child && child->signal_group(SIGKILL)) ++signalled;
    }
    return signalled;
}

}  // namespace tamber_worker::bench
