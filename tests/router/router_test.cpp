// The command router and the session's module lifecycle, played on a real
// multi-threaded io_context with the real outbound queue drained through the
// real frame text: routing, refusals, the host status, one reply per command,
// replies surviving a full queue, and the ordered end of a session.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/build_info.hpp"
#include "gateway/module.hpp"
#include "gateway/registry_module.hpp"
#include "model_import/module.hpp"
#include "hardware/host_module.hpp"
#include "support/config_fixtures.hpp"
#include "router/command_router.hpp"
#include "router/events.hpp"
#include "startup/session_modules.hpp"
#include "router/module.hpp"
#include "router/module_session.hpp"
#include "support/session_harness.hpp"
#include "util/blocking.hpp"

namespace tamber_worker {
namespace {

namespace asio = boost::asio;
using test_support::FrameDrain;
using test_support::Gate;
using test_support::Journal;
using test_support::LogCapture;
using test_support::RunningRuntime;
using test_support::ScriptedModule;
using test_support::answer_with;
using test_support::lines_with_message;
using test_support::wait_until;

router::HostStatusSources fixed_sources() {
    return router::HostStatusSources{
        .nvml_write_blocker = [](const router::ModuleContext&) -> std::optional<std::string> { return std::nullopt; },
        .manifest_summary = [](const std::filesystem::path&) -> std::optional<json::Value> { return std::nullopt; },
        .build_info = []() -> std::optional<json::Value> { return json::Value{{"buildId", "test"}}; },
    };
}

class ModuleList {
public:
    ScriptedModule* add(std::string name, std::vector<std::string_view> commands,
                        ScriptedModule::Handler handler = answer_with(json::Value{{"ok", true}})) {
        auto module = std::make_unique<ScriptedModule>(std::move(name), std::move(commands), std::move(handler));
        ScriptedModule* raw = module.get();
        modules_.push_back(std::move(module));
        return raw;
    }
    void add_real(std::unique_ptr<router::Module> module) { modules_.push_back(std::move(module)); }
    std::vector<std::unique_ptr<router::Module>> take() { return std::move(modules_); }

private:
    std::vector<std::unique_ptr<router::Module>> modules_;
};

// One controller session's module side, with the writer draining the queue.
class SessionPlay {
public:
    explicit SessionPlay(ModuleList& modules, router::HostStatusSources sources = fixed_sources(), router::OutboundLimits limits = {})
        : channel_(router::make_outbound_queue(runtime.executor(), limits)),
          context(test_support::make_context(runtime, channel_.sender)),
          session(std::make_shared<const router::ModuleRegistry>(modules.take(), std::move(sources)), context) {}

    FrameDrain& start_writer() {
        if (!writer_) writer_ = std::make_unique<FrameDrain>(runtime, std::move(channel_.receiver));
        return *writer_;
    }

    // Sends one command and waits for its reply's payload.
    json::Value reply_to(std::string type, std::optional<std::string> request_id, json::Value payload = {}) {
        const std::string wanted = request_id.value_or("");
        session.dispatch_command(std::move(type), std::move(request_id), std::move(payload));
        return reply_for(wanted);
    }

    json::Value reply_for(const std::string& request_id) {
        const auto matches = [&](const protocol::WsMessage& message) {
            return message.type == "worker:command_response" && message.payload.value("requestId", "") == request_id;
        };
        const auto messages = start_writer().wait_until(
            [&](const auto& arrived) { return std::any_of(arrived.begin(), arrived.end(), matches); });
        const auto found = std::find_if(messages.begin(), messages.end(), matches);
        return found == messages.end() ? json::Value() : found->payload;
    }

    std::size_t replies_with_id(const std::string& request_id) {
        const auto messages = start_writer().messages();
        return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(), [&](const auto& message) {
            return message.type == "worker:command_response" && message.payload.value("requestId", "") == request_id;
        }));
    }

    RunningRuntime runtime;

private:
    router::OutboundChannel channel_;
    std::unique_ptr<FrameDrain> writer_;

public:
    std::shared_ptr<const router::ModuleContext> context;
    router::ModuleSession session;
};

std::vector<std::string> keys_of(const json::Value& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

asio::awaitable<router::CommandResult> fail_with(router::CommandError error) { co_return std::unexpected(std::move(error)); }

TEST(CommandRouter, HandsACommandToTheFirstModuleThatClaimsIt) {
    ModuleList modules;
    ScriptedModule* first = modules.add("first", {"cmd:a", "cmd:shared"}, answer_with(json::Value{{"from", "first"}}));
    ScriptedModule* second = modules.add("second", {"cmd:shared", "cmd:b"}, answer_with(json::Value{{"from", "second"}}));
    SessionPlay play(modules);

    const json::Value reply = play.reply_to("cmd:shared", "r-1", json::Value{{"x", 1}});
    EXPECT_EQ(json::dump(reply), R"({"requestId":"r-1","success":true,"data":{"from":"first"}})");
    ASSERT_EQ(first->calls().size(), 1u);
    EXPECT_EQ(first->calls()[0].type, "cmd:shared");
    EXPECT_EQ(first->calls()[0].payload, (json::Value{{"x", 1}}));
    EXPECT_TRUE(second->calls().empty());

    EXPECT_EQ(play.reply_to("cmd:b", "r-2")["data"]["from"], "second");
}

TEST(CommandRouter, ANullResultAndAMissingRequestIdAreAnsweredAsIs) {
    ModuleList modules;
    ScriptedModule* module = modules.add("m", {"cmd:null"}, answer_with(nullptr));
    SessionPlay play(modules);
    const json::Value reply = play.reply_to("cmd:null", std::nullopt, nullptr);
    EXPECT_EQ(json::dump(reply), R"({"requestId":"","success":true,"data":null})");
    ASSERT_EQ(module->calls().size(), 1u);
    EXPECT_TRUE(module->calls()[0].payload.is_null());
}

TEST(CommandRouter, AnswersEveryFailureWithItsText) {
    ModuleList modules;
    ScriptedModule* host = modules.add("host", {"cmd:host_browse"});
    host->available = false;
    host->detail = "host filesystem controls unavailable in process runtime";
    modules.add("errors", {"cmd:bad", "cmd:message", "cmd:categorized", "cmd:unavailable", "cmd:throws"},
                [](std::string type, json::Value, const router::ModuleContext&) -> asio::awaitable<router::CommandResult> {
                    if (type == "cmd:bad") co_return co_await fail_with(router::CommandError::bad_payload("missing field `x`"));
                    if (type == "cmd:message") co_return co_await fail_with(router::CommandError::message("process workload not found"));
                    if (type == "cmd:categorized") {
                        co_return co_await fail_with(router::CommandError::categorized("host port conflict", 6));
                    }
                    if (type == "cmd:unavailable") {
                        co_return co_await fail_with(router::CommandError::capability_unavailable("docker socket unavailable: x"));
                    }
                    throw std::runtime_error("boom");
                });
    SessionPlay play(modules);

    struct Case {
        const char* type;
        const char* error;
    };
    const Case cases[] = {
        {"cmd:nope", "not implemented: cmd:nope"},
        {"cmd:HOST_STATUS", "not implemented: cmd:HOST_STATUS"},
        {"cmd:extend_stage_sources", "not implemented: cmd:extend_stage_sources"},
        {"cmd:host_browse", "capability unavailable: host — host filesystem controls unavailable in process runtime"},
        {"cmd:bad", "bad payload: missing field `x`"},
        {"cmd:message", "process workload not found"},
        {"cmd:categorized", "host port conflict"},
        {"cmd:unavailable", "capability unavailable: docker socket unavailable: x"},
        {"cmd:throws", "internal error: boom"},
    };
    LogCapture capture;
    for (const Case& item : cases) {
        SCOPED_TRACE(item.type);
        const json::Value reply = play.reply_to(item.type, std::string("id-") + item.type, json::Value::object());
        EXPECT_EQ(keys_of(reply), (std::vector<std::string>{"requestId", "success", "error"}));
        EXPECT_EQ(reply["success"], false);
        EXPECT_EQ(reply["error"], item.error);
    }
    EXPECT_TRUE(host->calls().empty());
    EXPECT_EQ(lines_with_message(capture.finish(), "command handler failed").size(), 1u);
}

TEST(CommandError, DisplaysAsTheControllerReadsIt) {
    EXPECT_EQ(router::CommandError::capability_unavailable("x").display(), "capability unavailable: x");
    EXPECT_EQ(router::CommandError::bad_payload("y").display(), "bad payload: y");
    EXPECT_EQ(router::CommandError::message("z").display(), "z");
    const router::CommandError categorized = router::CommandError::categorized("engine launch failed", 6);
    EXPECT_EQ(categorized.display(), "engine launch failed");
    EXPECT_EQ(categorized.category(), router::FailureCategory{6});
    EXPECT_EQ(router::CommandError::message("z").category(), std::nullopt);
    // The recipe launch re-wraps a neighbour's error text with a category.
    const router::CommandError rewrapped = router::CommandError::categorized(router::CommandError::capability_unavailable("d").display(), 6);
    EXPECT_EQ(rewrapped.display(), "capability unavailable: d");
}

// Whether a command's module reads its payload key by key or as a record, a
// key given twice, at any depth, is refused with the record readers' error.
TEST(CommandRouter, RefusesAPayloadWithAKeyGivenTwiceWhateverReadsIt) {
    ModuleList modules;
    modules.add_real(gateway::make_registry_module());
    modules.add_real(gateway::make_model_transfer_module());
    modules.add_real(model_import::make_model_import_module());
    ScriptedModule* scripted = modules.add("scripted", {"cmd:scripted"});
    SessionPlay play(modules);

    struct Case {
        const char* type;
        const char* payload;
        const char* error;
    };
    const Case cases[] = {
        {"cmd:registry_config", R"({"enabled":false,"enabled":true})", "bad payload: duplicate field `enabled`"},
        {"cmd:registry_config", R"({"enabled":false,"note":{"k":1,"k":2}})", "bad payload: duplicate field `k`"},
        {"cmd:stage_engine_image", R"({"image":"","image":"busybox"})", "bad payload: duplicate field `image`"},
        {"cmd:probe_model_transfer", R"({"host":"127.0.0.1","port":9,"timeoutMs":100,"port":9})",
         "bad payload: duplicate field `port`"},
        {"cmd:probe_model_folder", R"({"path":"/nonexistent/a","path":"/nonexistent/b"})",
         "bad payload: duplicate field `path`"},
        {"cmd:scripted", R"({"list":[{"a":1},{"b":1,"b":1}]})", "bad payload: duplicate field `b`"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.payload);
        auto payload = json::parse(item.payload);
        ASSERT_TRUE(payload.has_value());
        const json::Value reply = play.reply_to(item.type, std::string("dup-") + item.payload, *payload);
        EXPECT_EQ(reply["success"], false);
        EXPECT_EQ(reply.value("error", ""), item.error);
    }
    EXPECT_TRUE(scripted->calls().empty());
}

// A NUL would cut the path or host short where the system, the resolver or a
// header takes it: each command refuses it in its own words, and acts on nothing.
TEST(CommandRouter, EachCommandRefusesANulInAPathOrHostWithItsOwnError) {
    ModuleList modules;
    modules.add_real(gateway::make_model_transfer_module());
    modules.add_real(model_import::make_model_import_module());
    modules.add_real(hardware::make_host_module());
    SessionPlay play(modules);
    testing::TempDir dir;
    const auto with_nul = [](const std::string& head, std::string_view tail) {
        return head + std::string(1, '\0') + std::string(tail);
    };
    const std::string made = (dir / "made").string();

    struct Case {
        const char* type;
        json::Value payload;
        const char* pointer;  // where the reply holds the error
        const char* error;
    };
    const Case cases[] = {
        {"cmd:probe_model_folder", {{"path", with_nul((dir / "raw").string(), "garbage")}}, "/error",
         "bad payload: path must not contain a NUL byte"},
        {"cmd:probe_model_transfer", {{"host", with_nul("127.0.0.1", "garbage.invalid")}, {"port", 9}, {"timeoutMs", 100}},
         "/data/detail", "host must be a bare IP address or DNS name"},
        {"cmd:host_browse", {{"path", with_nul(dir.path().string(), "garbage")}}, "/data/error",
         "bad payload: path must not contain a NUL byte"},
        {"cmd:host_mkdir", {{"path", with_nul(made, "garbage")}}, "/error", "bad payload: path must not contain a NUL byte"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.type);
        const json::Value reply = play.reply_to(item.type, std::string("nul-") + item.type, item.payload);
        const json::Value::json_pointer pointer(item.pointer);
        ASSERT_TRUE(reply.contains(pointer)) << reply;
        EXPECT_EQ(reply[pointer], std::string(item.error));
    }
    EXPECT_FALSE(std::filesystem::exists(made));
}

TEST(HostStatus, IsAnsweredByTheRouterWithItsKeysInOrder) {
    ModuleList modules;
    ScriptedModule* claims_status = modules.add("greedy", {"cmd:host_status"});
    ScriptedModule* led = modules.add("led", {"cmd:host_led"});
    led->extra_status = json::Value{{"detail", "2 boards"}, {"controllableGpus", 2}, {"available", false}};
    ScriptedModule* docker = modules.add("docker", {"cmd:docker_start"});
    docker->available = false;
    docker->detail = "docker socket unavailable";
    docker->extra_status = json::Value::array({1});

    std::atomic<bool> blocker_on_io_thread = false;
    std::atomic<bool> manifest_on_io_thread = false;
    RunningRuntime* runtime_of_play = nullptr;
    router::HostStatusSources sources{
        .nvml_write_blocker = [&](const router::ModuleContext&) -> std::optional<std::string> {
            if (runtime_of_play->on_io_thread()) blocker_on_io_thread = true;
            return "the worker is not running as root";
        },
        .manifest_summary = [&](const std::filesystem::path& path) -> std::optional<json::Value> {
            if (runtime_of_play->on_io_thread()) manifest_on_io_thread = true;
            if (path != "/nonexistent/tamber/manifest.json") return json::Value("wrong path");
            return std::nullopt;  // missing file
        },
        .build_info = []() -> std::optional<json::Value> { return std::nullopt; },
    };
    SessionPlay play(modules, sources);
    runtime_of_play = &play.runtime;

    const json::Value reply = play.reply_to("cmd:host_status", "hs", nullptr);
    EXPECT_TRUE(claims_status->calls().empty());
    EXPECT_EQ(reply["success"], true);
    const json::Value& data = reply["data"];
    EXPECT_EQ(keys_of(data), (std::vector<std::string>{"available", "version", "buildInfo", "nvmlWriteSupported",
                                                        "nvmlWriteBlocker", "manifest", "modules"}));
    EXPECT_EQ(data["available"], true);
    EXPECT_EQ(data["version"], core::build_constants::build_id);
    EXPECT_TRUE(data["buildInfo"].is_null());
    EXPECT_EQ(data["nvmlWriteSupported"], false);
    EXPECT_EQ(data["nvmlWriteBlocker"], "the worker is not running as root");
    EXPECT_TRUE(data["manifest"].is_null());
    EXPECT_EQ(json::dump(data["modules"]),
              R"([{"name":"greedy","available":true,"detail":"ready"},)"
              R"({"name":"led","available":false,"detail":"2 boards","controllableGpus":2},)"
              R"({"name":"docker","available":false,"detail":"docker socket unavailable"}])");
    EXPECT_FALSE(blocker_on_io_thread);
    EXPECT_FALSE(manifest_on_io_thread);
}

TEST(HostStatus, ReportsWritableGpusTheManifestAndTheBuild) {
    ModuleList modules;
    router::HostStatusSources sources = fixed_sources();
    sources.manifest_summary = [](const std::filesystem::path&) -> std::optional<json::Value> {
        return json::Value{{"schemaVersion", 1}, {"image", "img"}};
    };
    SessionPlay play(modules, sources);
    const json::Value data = play.reply_to("cmd:host_status", "hs", json::Value{{"ignored", true}})["data"];
    EXPECT_EQ(data["nvmlWriteSupported"], true);
    EXPECT_TRUE(data["nvmlWriteBlocker"].is_null());
    EXPECT_EQ(json::dump(data["manifest"]), R"({"schemaVersion":1,"image":"img"})");
    EXPECT_EQ(json::dump(data["buildInfo"]), R"({"buildId":"test"})");
    EXPECT_EQ(data["modules"], json::Value::array());
}

TEST(HostStatus, ThisProcessReportsItsBuildAndReadsTheManifestAnewEachTime) {
    RunningRuntime runtime;
    auto [sender, receiver] = router::make_outbound_queue(runtime.executor());
    char folder_template[] = "/tmp/tamber-host-status-XXXXXX";
    ASSERT_NE(::mkdtemp(folder_template), nullptr);
    const std::filesystem::path folder = folder_template;
    router::ModuleContext context = *test_support::make_context(runtime, sender);
    context.manifest_path = folder / "manifest.json";
    const router::ModuleRegistry registry({}, startup::process_host_status_sources());
    const auto write_manifest = [&](const std::string& text) {
        std::ofstream(context.manifest_path, std::ios::trunc) << text;
    };

    json::Value data = runtime.run(router::build_host_status(registry, context));
    ASSERT_TRUE(data["buildInfo"].is_object());
    EXPECT_EQ(data["buildInfo"]["buildId"], core::build_constants::build_id);
    EXPECT_EQ(data["buildInfo"]["artifactSha256"].get<std::string>().size(), 64u);
    EXPECT_EQ(data["nvmlWriteSupported"], data["nvmlWriteBlocker"].is_null());
    EXPECT_TRUE(data["manifest"].is_null()) << "no manifest file yet";

    write_manifest(R"({"image":"engine:1","dataRoot":"/data","env":{"SECRET":"x"}})");
    data = runtime.run(router::build_host_status(registry, context));
    ASSERT_TRUE(data["manifest"].is_object());
    EXPECT_EQ(data["manifest"]["image"], "engine:1");
    EXPECT_FALSE(data["manifest"].contains("env"));

    write_manifest(R"({"image":"engine:2","dataRoot":"/data"})");
    EXPECT_EQ(runtime.run(router::build_host_status(registry, context))["manifest"]["image"], "engine:2");

    write_manifest("{not json");
    data = runtime.run(router::build_host_status(registry, context));
    EXPECT_TRUE(data["manifest"].is_null());
    EXPECT_EQ(data["available"], true);
    std::filesystem::remove_all(folder);
}

TEST(CommandRouter, CommandsRunConcurrentlyAndEachGetsExactlyOneReply) {
    Gate gate;
    ModuleList modules;
    modules.add("slow", {"cmd:slow"},
                [&gate](std::string, json::Value, const router::ModuleContext& context) -> asio::awaitable<router::CommandResult> {
                    co_await util::run_blocking(context.blocking.get(), [&gate] { gate.wait(); });
                    co_return json::Value("slow");
                });
    modules.add("fast", {"cmd:fast"}, answer_with("fast"));
    SessionPlay play(modules);

    play.session.dispatch_command("cmd:slow", "slow-1", nullptr);
    // The later command is answered while the earlier one still runs.
    EXPECT_EQ(play.reply_to("cmd:fast", "fast-1")["data"], "fast");
    EXPECT_EQ(play.replies_with_id("slow-1"), 0u);
    gate.open();
    EXPECT_EQ(play.reply_for("slow-1")["data"], "slow");

    constexpr int kCommands = 300;
    std::vector<std::thread> readers;
    for (int reader = 0; reader < 3; ++reader) {
        readers.emplace_back([&, reader] {
            for (int i = reader; i < kCommands; i += 3) {
                play.session.dispatch_command(i % 2 == 0 ? "cmd:fast" : "cmd:slow", "many-" + std::to_string(i), nullptr);
            }
        });
    }
    for (auto& reader : readers) reader.join();
    const auto messages = play.start_writer().wait_for(2 + kCommands);
    std::multiset<std::string> ids;
    for (const auto& message : messages) ids.insert(message.payload["requestId"].get<std::string>());
    for (int i = 0; i < kCommands; ++i) EXPECT_EQ(ids.count("many-" + std::to_string(i)), 1u) << i;
    wait_until([&] { return play.session.command_tasks() == 0; });
}

TEST(CommandRouter, RepliesSurviveAQueueFullOfEvents) {
    ModuleList modules;
    modules.add("m", {"cmd:x"}, answer_with(1));
    SessionPlay play(modules, fixed_sources(),
                     {.event_capacity = 4, .reply_reserve = 1, .reply_patience = std::chrono::hours(1)});
    LogCapture capture;
    for (int i = 0; i < 5; ++i) router::send_event(play.context->outbound, "worker:gpu_stats", json::Value::object());
    for (int i = 0; i < 3; ++i) play.session.dispatch_command("cmd:x", "r" + std::to_string(i), nullptr);
    // Until the writer drains, one reply sits in the reserve and two wait for room.
    const auto messages = play.start_writer().wait_for(4 + 3);
    std::set<std::string> replied;
    for (const auto& message : messages) {
        if (message.type == "worker:command_response") replied.insert(message.payload["requestId"].get<std::string>());
    }
    EXPECT_EQ(replied, (std::set<std::string>{"r0", "r1", "r2"}));
    const auto lines = capture.finish();
    EXPECT_EQ(lines_with_message(lines, "outbound WS channel full — dropping event").size(), 1u);
    EXPECT_TRUE(lines_with_message(lines, "outbound WS channel full — dropping command response").empty());
}

// ---------------------------------------------------------------------------
// The end of a session

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> watch_until_aborted(Journal& journal, std::string name) {
    try {
        co_await sleep_for(std::chrono::hours(1));
    } catch (const boost::system::system_error&) {
        journal.note(name + " aborted");
        throw;
    }
}

// A task that does not stop when asked: its wait is out of the abort's reach.
asio::awaitable<void> deaf_to_aborts(Journal& journal) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    journal.note("deaf task ended");
}

std::function<asio::awaitable<void>()> noted_shutdown(Journal& journal, std::string name) {
    return [&journal, name]() -> asio::awaitable<void> {
        journal.note("shutdown " + name + " begins");
        co_await sleep_for(std::chrono::milliseconds(5));  // a real suspension between the two notes
        journal.note("shutdown " + name + " ends");
    };
}

TEST(SessionEnd, AbortsCommandsThenShutsModulesDownInOrderThenAbortsTheirTasks) {
    Journal journal;
    ModuleList modules;
    ScriptedModule* first = modules.add(
        "first", {"cmd:hang", "cmd:quick"},
        [&journal](std::string type, json::Value, const router::ModuleContext&) -> asio::awaitable<router::CommandResult> {
            if (type == "cmd:quick") co_return json::Value("quick");
            journal.note("hang started");
            try {
                co_await sleep_for(std::chrono::hours(1));
            } catch (const boost::system::system_error&) {
                journal.note("hang cancelled");
                throw;
            }
            co_return json::Value("never");
        });
    ScriptedModule* second = modules.add("second", {});
    ScriptedModule* third = modules.add("third", {});
    first->on_shutdown = noted_shutdown(journal, "first");
    third->on_shutdown = noted_shutdown(journal, "third");
    first->on_spawn = [&journal](std::shared_ptr<const router::ModuleContext> context) {
        journal.note("first spawns");
        std::vector<core::TaskHandle> tasks;
        tasks.push_back(core::spawn_task(context->executor, "watch", watch_until_aborted(journal, "first watch")));
        return tasks;
    };
    second->on_spawn = [&journal](std::shared_ptr<const router::ModuleContext> context) {
        journal.note("second spawns");
        std::vector<core::TaskHandle> tasks;
        tasks.push_back(core::spawn_task(context->executor, "deaf", deaf_to_aborts(journal)));
        return tasks;
    };

    LogCapture capture;
    {
        SessionPlay play(modules);
        play.session.start_module_tasks();
        play.session.dispatch_command("cmd:hang", "hang-1", nullptr);
        EXPECT_EQ(play.reply_to("cmd:quick", "quick-1")["data"], "quick");
        wait_until([&] {
            const auto entries = journal.entries();
            return std::find(entries.begin(), entries.end(), "hang started") != entries.end();
        });

        // Returns although one background task does not stop.
        play.runtime.run(play.session.finish());
        wait_until([&] { return journal.entries().size() >= 9; });
        EXPECT_EQ(journal.entries(), (std::vector<std::string>{
                                         "first spawns",
                                         "second spawns",
                                         "hang started",
                                         "hang cancelled",
                                         "shutdown first begins",
                                         "shutdown first ends",
                                         "shutdown third begins",
                                         "shutdown third ends",
                                         "first watch aborted",
                                     }));
        EXPECT_EQ(play.session.command_tasks(), 0u);

        // Nothing is started once the session is finishing, and the aborted command never answers.
        play.session.dispatch_command("cmd:quick", "late", nullptr);
        EXPECT_EQ(play.session.command_tasks(), 0u);
        EXPECT_EQ(play.replies_with_id("hang-1"), 0u);
    }
    // Tasks stopped on purpose are not failures.
    EXPECT_TRUE(lines_with_message(capture.finish(), "task failed").empty());
}

TEST(SessionEnd, ACommandInABlockingJobIsAwaitedToItsEndAndNotAnswered) {
    Gate gate;
    std::atomic<bool> entered = false;
    router::HostStatusSources sources = fixed_sources();
    sources.manifest_summary = [&](const std::filesystem::path&) -> std::optional<json::Value> {
        entered = true;
        gate.wait();
        return std::nullopt;
    };
    ModuleList modules;
    SessionPlay play(modules, sources);
    play.session.dispatch_command("cmd:host_status", "hs-1", nullptr);
    wait_until([&] { return entered.load(); });

    auto finished = asio::co_spawn(play.runtime.io(), play.session.finish(), asio::use_future);
    wait_until([&] { return play.session.command_tasks() == 0; });  // taken and aborted by the end
    gate.open();
    finished.get();
    EXPECT_EQ(play.session.command_tasks(), 0u);
    EXPECT_EQ(play.replies_with_id("hs-1"), 0u);
}

TEST(SessionEnd, AFailingShutdownDoesNotKeepTheOthersFromTheirs) {
    Journal journal;
    ModuleList modules;
    ScriptedModule* broken = modules.add("broken", {});
    ScriptedModule* after = modules.add("after", {});
    broken->on_shutdown = []() -> asio::awaitable<void> {
        co_await sleep_for(std::chrono::milliseconds(1));
        throw std::runtime_error("cleanup failed");
    };
    after->on_shutdown = noted_shutdown(journal, "after");
    LogCapture capture;
    {
        SessionPlay play(modules);
        play.runtime.run(play.session.finish());
    }
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"shutdown after begins", "shutdown after ends"}));
    const auto failures = lines_with_message(capture.finish(), "module shutdown failed");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0]["fields"]["module"], "broken");
}

TEST(ModuleRegistry, TheSessionRegistryFollowsTheFixedOrder) {
    const auto registry = startup::build_session_registry();
    std::size_t position = 0;
    for (const auto& module : registry->modules()) {
        const auto found = std::find(router::kModuleOrder.begin() + static_cast<std::ptrdiff_t>(position), router::kModuleOrder.end(),
                                     module->name());
        ASSERT_NE(found, router::kModuleOrder.end()) << module->name() << " out of order";
        position = static_cast<std::size_t>(found - router::kModuleOrder.begin()) + 1;
    }
    EXPECT_EQ(std::set<std::string_view>(router::kModuleOrder.begin(), router::kModuleOrder.end()).size(), 15u);
    // A command whose module this build lacks is not claimed by anything.
    EXPECT_EQ(registry->find("cmd:extend_stage_sources"), nullptr);
}

TEST(ModuleContext, ACopyForLongerWorkSharesTheQueueAndCopiesTheRest) {
    RunningRuntime runtime;
    auto [sender, receiver] = router::make_outbound_queue(runtime.executor());
    const auto context = test_support::make_context(runtime, sender);
    const auto copy = context->to_arc();
    EXPECT_NE(copy.get(), context.get());
    EXPECT_EQ(copy->node_id, context->node_id);
    EXPECT_EQ(copy->started_at, context->started_at);
    EXPECT_EQ(copy->inventory, context->inventory);
    router::send_event(copy->outbound, "worker:x", nullptr);
    EXPECT_EQ(receiver.size(), 1u);
}

}  // namespace
}  // namespace tamber_worker
