// Shared pieces of the source plan tests: a running runtime with a session
// context whose outbound queue is drained as the writer would, a temporary
// hub, loopback range servers as hub and peers, and a stand-in controller
// that answers transfer grant refresh requests through the session's real
// inbound frame handling.
#pragma once

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cache/staging_area.hpp"
#include "connection/inbound.hpp"
#include "protocol/source_plan.hpp"
#include "router/module_session.hpp"
#include "support/range_server.hpp"
#include "support/session_harness.hpp"
#include "transfer/source_plan.hpp"

namespace tamber_worker::testing {

namespace fs = std::filesystem;

inline const std::string kPlanRevision = "89abcdef0123456789abcdef0123456789abcdef";
inline const std::string kPlanRepo = "org/model";

inline std::string plan_read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void plan_write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

inline protocol::ModelSourceRef upstream_source(std::string url) {
    return {protocol::ModelSourceRef::Upstream{std::move(url)}};
}
inline protocol::ModelSourceRef peer_source(std::string base_url, std::string grant,
                                            std::optional<std::string> source = std::nullopt) {
    return {protocol::ModelSourceRef::Peer{std::move(base_url), std::move(grant), std::move(source)}};
}
inline protocol::ModelSourceRef origin_source() { return {protocol::ModelSourceRef::Origin{}}; }

// One served file: its content on disk and a range server for it.
struct ServedFile {
    fs::path content;
    std::unique_ptr<RangeServer> server;

    [[nodiscard]] std::uint64_t size() const { return fs::file_size(content); }
    [[nodiscard]] std::string sha256() const { return sha256_of_file(content); }
};

class PlanBench {
public:
    PlanBench()
        : channel_(router::make_outbound_queue(runtime_.executor())),
          context_(test_support::make_context(runtime_, channel_.sender)),
          drain_(runtime_, std::move(channel_.receiver)) {
        root_ = fs::temp_directory_path() /
                ("source-plan-" + std::to_string(::getpid()) + "-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        fs::create_directories(root_ / "served");
        fs::create_directories(hub());
    }

    ~PlanBench() {
        stop_controller();
        fs::remove_all(root_);
    }

    [[nodiscard]] const fs::path& root() const { return root_; }
    [[nodiscard]] fs::path hub() const { return root_ / "cache" / "hub"; }
    [[nodiscard]] fs::path repo() const { return hub() / "models--org--model"; }
    [[nodiscard]] fs::path snapshot() const { return repo() / "snapshots" / kPlanRevision; }
    [[nodiscard]] fs::path staging() const { return hub() / ".staging-tmp" / "models--org--model" / kPlanRevision; }
    // The staging folder as the worker makes it (in its private area), for
    // a test that leaves files there as an earlier attempt would.
    void prepare_staging() const {
        auto area = cache::StagingArea::of(root_ / "cache");
        ASSERT_TRUE(area) << area.error().display();
        ASSERT_TRUE((*area)->folder(fmt::format("models--org--model/{}", kPlanRevision)));
    }
    // Whether the staging area holds anything of the repository.
    [[nodiscard]] bool staging_left() const { return fs::exists(hub() / ".staging-tmp" / "models--org--model"); }
    [[nodiscard]] test_support::RunningRuntime& runtime() { return runtime_; }
    [[nodiscard]] const std::shared_ptr<const router::ModuleContext>& context() const { return context_; }
    [[nodiscard]] test_support::FrameDrain& drain() { return drain_; }

    // A file of `size` reproducible bytes behind a range server of its own.
    ServedFile& serve(const std::string& name, std::uint64_t size, std::uint64_t seed = 7) {
        ServedFile served;
        served.content = root_ / "served" / name;
        write_test_content(served.content, size, seed);
        served.server = std::make_unique<RangeServer>(served.content);
        served_.push_back(std::make_unique<ServedFile>(std::move(served)));
        return *served_.back();
    }

    [[nodiscard]] transfer::SourcePlanRequest request(protocol::ModelSourcePlan plan) const {
        transfer::SourcePlanRequest request;
        request.context = context_;
        request.repo_id = kPlanRepo;
        request.revision = kPlanRevision;
        request.plan = std::move(plan);
        request.hub_dir = hub();
        request.repo_dir = repo();
        return request;
    }

    std::expected<std::string, transfer::FetchError> execute(transfer::SourcePlanRequest request) {
        return runtime_.run(transfer::execute_source_plan(std::move(request)));
    }

    // The activity records sent so far.
    // Every activity record sent so far. The records reach the test through
    // the outbound queue's drain, which may still be behind when an execution
    // returns: a mark sent now comes out after all of them (the queue is first
    // in, first out), so they are all here once it has.
    [[nodiscard]] std::vector<json::Value> activities() {
        const std::string mark = "test:activities-read-" + std::to_string(++marks_);
        if (channel_.sender.try_send(protocol::WsMessage{mark, std::nullopt, json::Value::object(), 0}) ==
            router::SendOutcome::Queued) {
            drain_.wait_until([&mark](const std::vector<protocol::WsMessage>& messages) {
                return std::ranges::any_of(messages, [&mark](const auto& message) { return message.type == mark; });
            });
        }
        std::vector<json::Value> records;
        for (const auto& message : drain_.messages()) {
            if (message.type == "worker:activity") records.push_back(message.payload["activity"]);
        }
        return records;
    }

    [[nodiscard]] std::vector<protocol::WsMessage> refresh_requests() const {
        std::vector<protocol::WsMessage> requests;
        for (const auto& message : drain_.messages()) {
            if (message.type == "worker:transfer_grant_refresh_request") requests.push_back(message);
        }
        return requests;
    }

    // Answers every grant refresh request with the payload `answer` builds
    // for its request id, as the controller's frames would arrive.
    void answer_grant_refreshes(std::function<json::Value(const std::string&)> answer) {
        session_ = std::make_unique<router::ModuleSession>(
            std::make_shared<const router::ModuleRegistry>(std::vector<std::unique_ptr<router::Module>>{}), context_);
        controller_ = std::thread([this, answer = std::move(answer)] {
            std::set<std::string> answered;
            while (!stopping_.load()) {
                for (const auto& request : refresh_requests()) {
                    const std::string id = request.payload.value("requestId", "");
                    if (!answered.insert(id).second) continue;
                    json::Value frame = json::Value::object();
                    frame["type"] = "cmd:transfer_grant_refresh_response";
                    frame["payload"] = answer(id);
                    frame["timestamp"] = 1;
                    (void)runtime_.run(connection::handle_controller_frame(frame.dump(), *session_));
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }

    void stop_controller() {
        stopping_.store(true);
        if (controller_.joinable()) controller_.join();
    }

private:
    test_support::RunningRuntime runtime_;
    router::OutboundChannel channel_;
    std::shared_ptr<const router::ModuleContext> context_;
    test_support::FrameDrain drain_;
    fs::path root_;
    std::vector<std::unique_ptr<ServedFile>> served_;
    std::unique_ptr<router::ModuleSession> session_;
    std::thread controller_;
    std::atomic<bool> stopping_{false};
    int marks_ = 0;
};

// A planned file whose content is `served`, checked by SHA-256.
inline protocol::ModelSourcePlanFile planned_sha256(std::string rel_path, const ServedFile& served,
                                                    std::vector<protocol::ModelSourceRef> sources) {
    return {std::move(rel_path), served.size(), {protocol::ModelFileIntegrity::Sha256{served.sha256()}},
            std::move(sources)};
}

}  // namespace tamber_worker::testing
