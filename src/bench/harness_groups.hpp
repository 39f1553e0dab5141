// The benchmark harnesses running in this process, each leading a process
// group of its own. A worker that is about to end (the old generation of a
// handover) ends them first, so that no harness keeps loading an engine for a
// benchmark whose results nobody will read.
#pragma once

#include <cstdint>
#include <memory>

namespace tamber_worker::engine::process {
class EngineChild;
}

namespace tamber_worker::bench {

// Keeps a harness listed while it lives; unlists it on destruction.
class RunningHarness {
public:
    explicit RunningHarness(std::shared_ptr<engine::process::EngineChild> child);
    ~RunningHarness();
    RunningHarness(const RunningHarness&) = delete;
    RunningHarness& operator=(const RunningHarness&) = delete;

private:
    std::uint64_t id_;
};

// Kills the process group of every listed harness that has not been reaped;
// returns how many groups were signalled.
std::size_t end_running_harness_groups();

}  // namespace tamber_worker::bench
