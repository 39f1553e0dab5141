// The controller's side of the eviction advice exchange, played: the worker's
// real outbound queue drained into frames, and answers handed back as frame
// text through the session's real inbound frame handler.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache/eviction.hpp"
#include "connection/inbound.hpp"
#include "router/module.hpp"
#include "router/module_session.hpp"
#include "router/outbound_queue.hpp"
#include "support/session_harness.hpp"

namespace tamber_worker::advice_fixture {

class ControllerSide {
public:
    explicit ControllerSide(std::filesystem::path manifest_path = "/nonexistent/tamber/manifest.json",
                            std::shared_ptr<router::ModelInventory> inventory = nullptr) {
        auto channel = router::make_outbound_queue(runtime.executor());
        drain.emplace(runtime, std::move(channel.receiver));
        router::ModuleContext context = *test_support::make_context(runtime, channel.sender, std::move(inventory));
        context.manifest_path = std::move(manifest_path);
        this->context = std::make_shared<const router::ModuleContext>(std::move(context));
        session.emplace(std::make_shared<const router::ModuleRegistry>(std::vector<std::unique_ptr<router::Module>>{}),
                        this->context);
    }
    ~ControllerSide() { runtime.run(session->finish()); }
    ControllerSide(const ControllerSide&) = delete;
    ControllerSide& operator=(const ControllerSide&) = delete;

    // The `index`-th eviction advice request the worker sent (waits for it).
    protocol::WsMessage request(std::size_t index = 0) {
        const auto messages = drain->wait_until([index](const std::vector<protocol::WsMessage>& sent) {
            return count_of(sent, cache::kEvictionAdviceRequestType) > index;
        });
        std::size_t seen = 0;
        for (const protocol::WsMessage& message : messages) {
            if (message.type != cache::kEvictionAdviceRequestType) continue;
            if (seen++ == index) return message;
        }
        return {};
    }

    // The controller's reply, read by the real frame handler.
    void answer(const std::string& request_id, json::Value allowed) {
        const json::Value frame = {{"type", "cmd:eviction_advice_response"},
                                   {"payload", {{"requestId", request_id}, {"allowed", std::move(allowed)}}},
                                   {"timestamp", 1}};
        (void)runtime.run(connection::handle_controller_frame(json::dump(frame), *session));
    }

    [[nodiscard]] std::vector<protocol::WsMessage> sent_of(std::string_view type) const {
        std::vector<protocol::WsMessage> found;
        for (protocol::WsMessage& message : drain->messages()) {
            if (message.type == type) found.push_back(std::move(message));
        }
        return found;
    }

    static std::size_t count_of(const std::vector<protocol::WsMessage>& messages, std::string_view type) {
        return static_cast<std::size_t>(
            std::ranges::count_if(messages, [type](const protocol::WsMessage& message) { return message.type == type; }));
    }

    test_support::RunningRuntime runtime;
    std::optional<test_support::FrameDrain> drain;
    std::shared_ptr<const router::ModuleContext> context;
    std::optional<router::ModuleSession> session;
};

}  // namespace tamber_worker::advice_fixture
