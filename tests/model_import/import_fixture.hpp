// A primary cache in a temporary folder, a running runtime with a session
// context whose events are drained, and helpers that probe a folder and turn
// the probe into an import request, as the controller does.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "cache/hub_layout.hpp"
#include "model_import/engine.hpp"
#include "model_import/probe.hpp"
#include "router/outbound_queue.hpp"
#include "support/config_fixtures.hpp"
#include "support/hub_tree.hpp"
#include "support/session_harness.hpp"

namespace tamber_worker::model_import::import_fixture {

namespace fs = std::filesystem;

class ImportFixture : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(primary());
        env_.set("TMBR_CACHE_HOST_PATH", primary().string());
        env_.unset("HF_HOME");
        env_.unset("TMBR_MODELS_SHARED_PATH");
        auto channel = router::make_outbound_queue(runtime_.executor());
        context_ = test_support::make_context(runtime_, channel.sender);
        drain_ = std::make_unique<test_support::FrameDrain>(runtime_, std::move(channel.receiver));
    }

    [[nodiscard]] fs::path primary() const { return root_.path() / "primary"; }
    [[nodiscard]] fs::path hub() const { return primary() / "hub"; }
    [[nodiscard]] fs::path sources() const { return root_.path() / "sources"; }

    // Makes the sources folder, where another user may be given a folder:
    // that user must pass through the test's folders to reach its own.
    void open_sources_to_other_users() {
        fs::permissions(root_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
        fs::create_directories(sources());
    }

    // The controller's request for every unit of the folder as probed now.
    protocol::ImportModelFolderPayload request_for(const fs::path& path, protocol::ImportMode mode,
                                                   std::string operation_id = "op-1") {
        auto probe = probe_model_folder(std::nullopt, path.string(), never_cancelled());
        EXPECT_TRUE(probe) << probe.error().display();
        protocol::ImportModelFolderPayload request;
        request.operation_id = std::move(operation_id);
        request.path = probe->response.canonical_path;
        request.mode = mode;
        request.expected = probe->response;
        for (const auto& unit : probe->response.units) request.selected_unit_ids.push_back(unit.id());
        if (probe->response.kind == protocol::ProbeFolderKind::RawWeights) request.slug = probe->response.suggested_slug;
        return request;
    }

    std::shared_ptr<ImportOperation> operation_for(protocol::ImportModelFolderPayload request) {
        return std::make_shared<ImportOperation>(std::move(request), context_);
    }

    // Runs the operation task to its end; the stored outcome.
    ImportOutcomeValue run(const std::shared_ptr<ImportOperation>& operation) {
        auto registry = std::make_shared<ImportOperations>();
        registry->entries.emplace(operation->request().operation_id, operation);
        runtime_.run(run_import_operation(operation, registry));
        EXPECT_TRUE(registry->entries.empty());
        return *operation->outcome();
    }
    ImportOutcomeValue run(protocol::ImportModelFolderPayload request) { return run(operation_for(std::move(request))); }

    static std::string error_of(const ImportOutcomeValue& outcome) {
        return outcome ? "<succeeded: " + json::dump(*outcome) + ">" : outcome.error()->display();
    }

    // The "worker:activity" events with a null activity for the operation.
    std::size_t cleared_activities(const std::string& operation_id) const {
        std::size_t count = 0;
        for (const auto& message : drain_->messages()) {
            if (message.type != "worker:activity") continue;
            const auto& payload = message.payload;
            if (payload.contains("activity") && payload["activity"].is_null() &&
                payload.value("operationId", "") == operation_id) {
                ++count;
            }
        }
        return count;
    }

    testing::TempDir root_;
    testing::ScopedEnv env_;
    test_support::RunningRuntime runtime_;
    std::shared_ptr<const router::ModuleContext> context_;
    std::unique_ptr<test_support::FrameDrain> drain_;
};

// Output of a command line, and its exit status.
inline std::pair<int, std::string> run_command(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {-1, output};
    char buffer[4096];
    while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// The SHA-256 of a file by the system's own tool.
inline std::string sha256sum_of(const fs::path& path) {
    const auto [status, output] = run_command("sha256sum '" + path.string() + "'");
    return status == 0 ? output.substr(0, 64) : std::string();
}

}  // namespace tamber_worker::model_import::import_fixture
