/*
 * Plays a worker for the launch tests: a backend that stages nothing real, and a session that runs
 * the worker's controller connection against a test controller. The session's constructor sets the
 * environment, starts the connection as a coroutine on the test's runtime and returns once the
 * register frame has been seen and acknowledged. A launch command then reaches the staging module,
 * which calls the backend; the backend records what it was asked and probes the process-wide
 * target locks on the way. The frames the controller received are read back from the session, and
 * the destructor closes it and waits for the coroutine to end.
 */
#include "staging/launch_fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "router/events.hpp"
#include "staging/module.hpp"
#include "cache/target_locks.hpp"

namespace tamber_worker::launch_test {

namespace asio = boost::asio;

// Returns a copy made under the mutex, so a test can read it while a launch on the runtime's
// threads still adds images.
std::vector<std::string> PreparedModelBackend::staged_images() const {
    const std::lock_guard lock(mutex_);
    return images_;
}

asio::awaitable<std::expected<staging::StagedModel, router::CommandError>> PreparedModelBackend::stage_model(
    const router::ModuleContext& /*context*/, const protocol::ModelRef& model, std::optional<std::string> /*hf_token*/,
    std::optional<std::string> /*operation_id*/, std::optional<protocol::ModelSourcePlan> /*source_plan*/,
    std::shared_ptr<staging::StageOperation> /*operation*/, bool /*direct_download*/, cache::ModelTarget target) {
    ++models_staged_;
    // A try that obtains the hold proves that nobody held the target, which is the failure looked
    // for here. The flag is only ever lowered, so one bad staging stays visible after later good
    // ones.
    const auto free = cache::try_hold_model_target(cache::model_target_locks(), model.hf_repo, target);
    if (!free || free->has_value() || target != cache::ModelTarget::Primary) target_held_ = false;
    {
        // The repo is kept for stage_engine_image, which probes the same target afterwards.
        const std::lock_guard lock(mutex_);
        last_repo_ = model.hf_repo;
    }
    if (model_failure) co_return std::unexpected(*model_failure);
    co_return staging::StagedModel{.host_path = host_path_.string(), .container_path = container_path_};
}

asio::awaitable<std::expected<std::string, router::CommandError>> PreparedModelBackend::stage_engine_image(
    const router::ModuleContext& /*context*/, std::string image, std::optional<protocol::LanRegistrySource> /*source*/,
    std::optional<std::string> /*operation_id*/) {
    // There is no co_await below, so the mutex is not held across a suspension.
    const std::lock_guard lock(mutex_);
    // The opposite probe to stage_model's: here the try must succeed, because the launch should
    // have let go of the model last staged.
    const auto free = cache::try_hold_model_target(cache::model_target_locks(), last_repo_,
                                                     cache::ModelTarget::Primary);
    if (!free || !free->has_value()) target_free_for_image_ = false;
    // The requested reference is recorded, not its alias; an image without an alias is returned
    // unchanged.
    images_.push_back(image);
    const auto alias = image_aliases.find(image);
    co_return alias == image_aliases.end() ? image : alias->second;
}

std::optional<router::CommandError> PreparedModelBackend::check_models_destination(const fs::path& /*manifest_path*/) {
    return destination_refusal;
}

std::expected<staging::PurgeResult, std::string> PreparedModelBackend::purge_repo_staging(const staging::PurgeRoot& /*root*/,
                                                                                          const std::string& /*repo_id*/) {
    return std::unexpected("not used by launches");
}

LaunchSession::LaunchSession(std::shared_ptr<PreparedModelBackend> backend) : backend_(std::move(backend)) {
    fs::create_directories(scratch.path() / "run");
    env.set("TMBR_RUNTIME_DIR", (scratch.path() / "run").string());
    env.set("TMBR_MANIFEST_PATH", (scratch.path() / "manifest.json").string());
    // With no manifest the launch makes the primary models folder: here, not under /var/lib/tamber.
    env.set("TMBR_CACHE_HOST_PATH", (scratch.path() / "models").string());

    // The certificate and the identity below carry the same worker id, which the activity payloads
    // also show as their nodeId.
    const auto issued = controller_.issue_worker_cert("wk-launch");
    settings_ = connection::SessionSettings{
        .controller_url = controller_.ws_url(),
        .identity = node::WorkerIdentity{.meta = {.worker_id = "wk-launch",
                                                        .org_id = "org-test",
                                                        .role = "worker",
                                                        .not_after = "2099-01-01T00:00:00Z",
                                                        .spki_pin = controller_.spki_pin(),
                                                        .controller_url = controller_.ws_url()},
                                               .key_pem = issued.key_pem,
                                               .cert_pem = issued.cert_pem,
                                               .ca_pem = controller_.ca_pem()},
        .config = core::WorkerConfig{},
        .gpu = nullptr,
        .keepalive = std::chrono::seconds(5),
        .connect_timeout = std::chrono::seconds(10),
    };
    services_.emplace(connection::SessionServices{
        .executor = runtime.executor(),
        .blocking = runtime.blocking(),
        .inventory = nullptr,
        .build_registry =
            [backend = backend_] {
                std::vector<std::unique_ptr<router::Module>> modules;
                // A process engine's health is checked every 100 ms, not every 5 s.
                modules.push_back(std::make_unique<staging::StagingModule>(
                    backend, staging::stage_operations(), cache::model_target_locks(),
                    staging::StagingModuleOptions{.process_engine_health_poll = std::chrono::milliseconds(100)}));
                return std::make_shared<const router::ModuleRegistry>(std::move(modules), router::HostStatusSources{});
            },
        .startup = [](const connection::SessionStartupInputs& inputs)
            -> asio::awaitable<std::expected<void, core::WorkerError>> {
            // The constructor waits for this frame as the sign that the session is up.
            router::send_event(inputs.context.outbound, "worker:register", json::Value{{"nodeId", inputs.context.node_id}});
            co_return std::expected<void, core::WorkerError>{};
        },
    });
    // The settings and services are members, so they stay in place until the destructor has waited
    // for this coroutine.
    finished_ = asio::co_spawn(runtime.executor(), connection::run_controller_session(settings_, *services_),
                               asio::use_future);
    session_ = controller_.wait_for_session();
    // ADD_FAILURE and a return, since GoogleTest's ASSERT macros cannot be used in a constructor.
    if (!session_ || !session_->wait_for_type("worker:register")) {
        ADD_FAILURE() << "the worker's session did not start";
        return;
    }
    session_->send_register_ack();
}

LaunchSession::~LaunchSession() {
    if (session_) session_->close(1000);
    // Aborts on a timeout, because returning would destroy the settings, the services and the
    // runtime under a coroutine that is still running.
    if (finished_.valid() && finished_.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the worker's session did not end";
        std::abort();
    }
}

std::optional<json::Value> LaunchSession::launch(const json::Value& payload, std::chrono::milliseconds wait) {
    if (!session_) return std::nullopt;
    return session_->command("cmd:launch_recipe", payload, wait);
}

std::vector<json::Value> LaunchSession::activity_payloads() const {
    std::vector<json::Value> payloads;
    if (!session_) return payloads;
    for (const auto& text : session_->texts()) {
        auto message = json::parse(text);
        if (message && message->value("type", "") == "worker:activity") payloads.push_back((*message)["payload"]);
    }
    return payloads;
}

std::vector<std::string> LaunchSession::frame_types() const {
    std::vector<std::string> types;
    if (!session_) return types;
    for (const auto& text : session_->texts()) {
        auto message = json::parse(text);
        // A text that does not parse is listed with an empty type, so it shows up when a test
        // compares the whole list; activity_payloads passes over it instead.
        const std::string type = message ? message->value("type", "") : "";
        if (type != "worker:register") types.push_back(type);
    }
    return types;
}

}  // namespace tamber_worker::launch_test
