// Shared pieces of the process runtime's tests: a running runtime with a
// session context whose runtime directory is a scratch folder, the stand-in
// engine program, free loopback ports, and process checks that never signal
// anything but the groups a test started itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "engine/process/supervision.hpp"
#include "engine/process/workloads.hpp"
#include "router/module.hpp"
#include "router/outbound_queue.hpp"
#include "support/config_fixtures.hpp"
#include "support/loopback_port.hpp"
#include "support/session_harness.hpp"

namespace tamber_worker::engine::process::test {

inline const std::string kEngineBinary = TMBR_TEST_ENGINE_BINARY;

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The state letter of a process ('Z' for a zombie), none when it is gone.
inline std::optional<char> process_state(pid_t pid) {
    const auto stat = read_file(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
    return stat[close + 2];
}

// Gone, or a zombie nobody has reaped yet.
inline bool process_ended(pid_t pid) {
    const auto state = process_state(pid);
    return !state || *state == 'Z' || *state == 'X';
}

template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

inline bool registry_has(const std::string& workload_id) {
    auto registry = process_workloads().lock();
    return registry.find(workload_id) != nullptr;
}

class ProcessRuntimeTest : public ::testing::Test {
protected:
    // First, so that it goes last: the runtime's threads may save the
    // workloads' state file into it until they are joined, and a save during
    // its removal would leave the folder behind.
    testing::TempDir run_dir;

    ProcessRuntimeTest()
        : channel_(router::make_outbound_queue(runtime.executor(), {})),
          context(make_scratch_context()),
          drain(runtime, std::move(channel_.receiver)) {}

    ~ProcessRuntimeTest() override {
        // Whatever a test left running is stopped (only its own workloads:
        // every entry of this process's registry was started by these tests).
        std::vector<std::string> ids;
        {
            auto registry = process_workloads().lock();
            for (const auto& [id, workload] : registry.entries()) ids.push_back(id);
        }
        for (const auto& id : ids) run(stop_process_workload(id, false, std::chrono::milliseconds(200)));
    }

    template <class T>
    T run(boost::asio::awaitable<T> body) {
        return runtime.run(std::move(body));
    }

    std::vector<protocol::WsMessage> container_events() {
        std::vector<protocol::WsMessage> events;
        for (auto& message : drain.messages()) {
            if (message.type == "worker:container_event") events.push_back(std::move(message));
        }
        return events;
    }

    test_support::RunningRuntime runtime;

private:
    std::shared_ptr<const router::ModuleContext> make_scratch_context() {
        auto base = *test_support::make_context(runtime, channel_.sender);
        base.runtime_dir = run_dir.path() / "run";
        return std::make_shared<const router::ModuleContext>(std::move(base));
    }

    router::OutboundChannel channel_;

protected:
    std::shared_ptr<const router::ModuleContext> context;
    test_support::FrameDrain drain;
    testing::ScopedEnv env;
};

}  // namespace tamber_worker::engine::process::test
