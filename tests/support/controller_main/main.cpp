// tamber-test-controller: the in-process test controller as a program of its
// own, for a person who wants to watch a worker enroll and talk to a
// controller (`make run`) and for the end-to-end tests.
//
// It listens on loopback, writes what a worker needs to enroll into a
// directory, prints every message the worker sends, answers the registration
// and then asks for "cmd:host_status" and prints the reply. Given a commands
// file it then sends those commands one after the other, each once the
// previous one was answered; given a folder to serve, it serves each file of
// it over loopback HTTP with byte ranges (a model hub for the commands to
// name). SIGINT or SIGTERM stops it.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/range_server.hpp"
#include "support/test_controller.hpp"
#include "util/atomic_file.hpp"

namespace {

using tamber_worker::testing::TestController;
using tamber_worker::testing::TestControllerOptions;
using tamber_worker::testing::WsSession;

constexpr std::size_t kShownMessageBytes = 400;

std::mutex print_mutex;
// Each line starts with the monotonic clock's seconds when it was said
// (--timestamps): a reader that stamps lines itself stamps them late when it
// is scheduled late.
std::atomic<bool> stamp_lines{false};

// One line on standard output, whole, flushed at once: the controller's thread
// and the main thread both print, and a reader may be a pipe.
void say(std::string_view line) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    std::lock_guard lock(print_mutex);
    if (stamp_lines.load()) std::fprintf(stdout, "%lld.%06ld ", static_cast<long long>(now.tv_sec), now.tv_nsec / 1000);
    std::fwrite("[controller] ", 1, 13, stdout);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string shortened(std::string text) {
    if (text.size() > kShownMessageBytes) {
        text.resize(kShownMessageBytes);
        text += " …";
    }
    return text;
}

struct Settings {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    std::optional<std::filesystem::path> directory;
    bool send_host_status = true;
    // A flapping link: every session is cut (no close frame) once the worker
    // has answered cmd:host_status, or has registered without it.
    bool drop_sessions = false;
    // Quiet: no line per message (long flapping runs).
    bool quiet = false;
    // Commands sent in order on the first session, after the registration
    // (and cmd:host_status): a JSON array of {"type", "payload"}.
    std::optional<std::filesystem::path> commands_file;
    // A folder whose files are served over loopback HTTP, one server each.
    std::optional<std::filesystem::path> serve_directory;
};

[[noreturn]] void usage(std::string_view problem) {
    std::fprintf(stderr,
                 "tamber-test-controller: %.*s\n"
                 "usage: tamber-test-controller [--port N] [--dir DIRECTORY] [--no-host-status] [--drop-sessions] "
                 "[--quiet] [--timestamps] [--serve DIRECTORY] [--commands FILE]\n"
                 "  --port N          listen on 127.0.0.1:N (default: a free port)\n"
                 "  --dir DIRECTORY   write controller-url, enroll-token, ca-pin, ca.pem and worker.env there\n"
                 "  --no-host-status  do not send cmd:host_status after the registration\n"
                 "  --drop-sessions   cut every session's connection once the worker has answered\n"
                 "  --quiet           print only the start, the sessions opened and the stop\n"
                 "  --timestamps      begin each line with the seconds of the monotonic clock\n"
                 "  --serve DIRECTORY serve each file below DIRECTORY over loopback HTTP with byte ranges\n"
                 "  --commands FILE   after the registration send the commands of FILE (a JSON array of\n"
                 "                    {\"type\", \"payload\"}) one by one; \"{serve:PATH}\" in a text becomes the\n"
                 "                    URL of the served file PATH\n",
                 static_cast<int>(problem.size()), problem.data());
    std::exit(2);
}

Settings parse_arguments(int argc, char** argv) {
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(fmt::format("{} needs a value", argument));
            return argv[++i];
        };
        if (argument == "--port") {
            const std::string text = value();
            char* end = nullptr;
            const unsigned long port = std::strtoul(text.c_str(), &end, 10);
            if (text.empty() || *end != '\0' || port > 65535) usage(fmt::format("bad port {}", text));
            settings.port = static_cast<std::uint16_t>(port);
        } else if (argument == "--dir") {
            settings.directory = value();
        } else if (argument == "--no-host-status") {
            settings.send_host_status = false;
        } else if (argument == "--drop-sessions") {
            settings.drop_sessions = true;
        } else if (argument == "--quiet") {
            settings.quiet = true;
        } else if (argument == "--timestamps") {
            stamp_lines.store(true);
        } else if (argument == "--commands") {
            settings.commands_file = value();
        } else if (argument == "--serve") {
            settings.serve_directory = value();
        } else {
            usage(fmt::format("unknown argument {}", argument));
        }
    }
    return settings;
}

// The served files by their path below the served folder ("/"-separated).
using ServedFiles = std::map<std::string, std::unique_ptr<tamber_worker::testing::RangeServer>>;

ServedFiles serve_files(const std::filesystem::path& directory) {
    ServedFiles served;
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(directory, error), end; !error && it != end;
         it.increment(error)) {
        if (!it->is_regular_file()) continue;
        const std::string path = std::filesystem::relative(it->path(), directory).generic_string();
        auto server = std::make_unique<tamber_worker::testing::RangeServer>(it->path());
        say(fmt::format("serving {} at {}", path, server->url("/" + path)));
        served.emplace(path, std::move(server));
    }
    if (error) say(fmt::format("cannot list {}: {}", directory.string(), error.message()));
    return served;
}

// Replaces "{serve:PATH}" in every text of the value by the served file's URL.
void substitute_served(nlohmann::ordered_json& value, const ServedFiles& served) {
    if (value.is_string()) {
        std::string text = value.get<std::string>();
        for (const auto& [path, server] : served) {
            const std::string placeholder = "{serve:" + path + "}";
            for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at)) {
                const std::string url = server->url("/" + path);
                text.replace(at, placeholder.size(), url);
                at += url.size();
            }
        }
        value = text;
    } else if (value.is_structured()) {
        for (auto& item : value) substitute_served(item, served);
    }
}

struct ScriptedCommand {
    std::string type;
    nlohmann::ordered_json payload;
};

std::optional<std::vector<ScriptedCommand>> read_commands(const std::filesystem::path& file,
                                                          const ServedFiles& served) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    auto list = nlohmann::ordered_json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
    if (!in || list.is_discarded() || !list.is_array()) {
        say(fmt::format("{}: not a readable JSON array of commands", file.string()));
        return std::nullopt;
    }
    std::vector<ScriptedCommand> commands;
    for (auto& item : list) {
        if (!item.is_object() || !item.contains("type") || !item["type"].is_string()) {
            say(fmt::format("{}: every command needs a text \"type\"", file.string()));
            return std::nullopt;
        }
        nlohmann::ordered_json payload = item.value("payload", nlohmann::ordered_json::object());
        substitute_served(payload, served);
        commands.push_back({item["type"].get<std::string>(), std::move(payload)});
    }
    return commands;
}

// The scripted commands of the first session: the next one goes out when the
// previous one was answered.
class CommandScript {
public:
    explicit CommandScript(std::vector<ScriptedCommand> commands) : commands_(std::move(commands)) {}

    // Sends the next command, if any; called on the controller's thread.
    void send_next(WsSession& session) {
        std::lock_guard lock(mutex_);
        if (session_ && *session_ != session.index()) return;
        session_ = session.index();
        if (next_ >= commands_.size()) {
            if (next_ == commands_.size()) say("all scripted commands answered");
            next_ = commands_.size() + 1;
            return;
        }
        const ScriptedCommand& command = commands_[next_++];
        pending_ = session.send_command(command.type, command.payload);
        say(fmt::format("-> (session {}) {} (requestId {}) {}", session.index(), command.type, *pending_,
                        shortened(command.payload.dump())));
    }

    // Whether this answer is the one the script waits for.
    bool answers_pending(const WsSession& session, const nlohmann::ordered_json& payload) {
        std::lock_guard lock(mutex_);
        if (!pending_ || !session_ || *session_ != session.index()) return false;
        if (payload.value("requestId", "") != *pending_) return false;
        pending_.reset();
        return true;
    }

private:
    std::mutex mutex_;
    std::vector<ScriptedCommand> commands_;
    std::size_t next_ = 0;
    std::optional<std::string> pending_;
    std::optional<std::size_t> session_;
};

// The files a worker (or the script starting it) reads, each written whole.
bool write_enrollment_files(const TestController& controller, const std::filesystem::path& directory) {
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error) {
        say(fmt::format("cannot create {}: {}", directory.string(), error.message()));
        return false;
    }
    const std::string url = "wss://" + controller.authority();
    const std::filesystem::path token_file = directory / "enroll-token";
    const std::vector<std::pair<std::string, std::string>> files{
        {"controller-url", url + "\n"},
        {"ca-pin", controller.spki_pin() + "\n"},
        {"ca.pem", controller.ca_pem()},
        // The local enrollment token file: TMBR_SELF_ENROLL_FILE names it.
        {"enroll-token", controller.enrollment_token() + "\n"},
        {"worker.env", fmt::format("TMBR_CONTROLLER_URLS={}\nTMBR_SELF_ENROLL_FILE={}\n", url, token_file.string())},
    };
    for (const auto& [name, contents] : files) {
        // The token is a secret: only its owner reads it.
        const mode_t mode = name == "enroll-token" ? 0600 : 0644;
        auto written = tamber_worker::util::write_file_atomic(directory / name, contents, {.mode = mode});
        if (!written) {
            say(fmt::format("cannot write {}: {}", (directory / name).string(), written.error().message()));
            return false;
        }
    }
    say(fmt::format("enrollment files written to {}", directory.string()));
    return true;
}

// HTTPS requests other than the WebSocket upgrade (enrollment, renewal), by
// method and target only: their bodies carry tokens and keys. Called by the
// main loop and before each frame is shown, so that an enrollment is listed
// before the session it led to.
void report_new_requests(const TestController& controller) {
    static std::mutex mutex;
    static std::size_t shown = 0;
    std::lock_guard lock(mutex);
    const auto requests = controller.http_requests();
    for (; shown < requests.size(); ++shown) {
        const auto& request = requests[shown];
        if (request.target.starts_with("/ws/")) continue;
        say(fmt::format("<- HTTPS {} {}", request.method, request.target));
    }
}

// Runs on the controller's thread for every text frame; it may send but not wait.
void on_frame(const TestController& controller, WsSession& session, const std::string& text, const Settings& settings,
              CommandScript* script) {
    const bool send_host_status = settings.send_host_status;
    if (settings.quiet) {
        // Only what a flapping run needs: the acknowledgement, the command and the cut.
        const auto message = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
        const std::string type = message.is_object() ? message.value("type", "") : "";
        if (type == "worker:register") {
            session.send_register_ack();
            if (send_host_status) (void)session.send_command("cmd:host_status");
        }
        const bool answered = type == "worker:command_response" || (type == "worker:register" && !send_host_status);
        if (settings.drop_sessions && answered) session.drop();
        return;
    }
    report_new_requests(controller);
    const auto message = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (message.is_discarded() || !message.is_object() || !message.contains("type") ||
        !message["type"].is_string()) {
        say(fmt::format("<- (session {}) unreadable frame: {}", session.index(), shortened(text)));
        return;
    }
    const std::string type = message["type"].get<std::string>();
    const nlohmann::ordered_json payload = message.value("payload", nlohmann::ordered_json());
    if (type == "worker:command_response") {
        say(fmt::format("<- (session {}) {}:\n{}", session.index(), type, payload.dump(2)));
        if (script != nullptr && (script->answers_pending(session, payload) ||
                                  payload.value("requestId", "").starts_with("host-status"))) {
            script->send_next(session);
        }
        if (settings.drop_sessions) {
            session.drop();
            say(fmt::format("-> (session {}) connection cut", session.index()));
        }
        return;
    }
    say(fmt::format("<- (session {}) {} {}", session.index(), type, shortened(payload.dump())));
    if (type == "worker:register") {
        session.send_register_ack();
        say(fmt::format("-> (session {}) register acknowledged", session.index()));
        if (send_host_status) {
            const std::string request_id = session.send_command(
                "cmd:host_status", nlohmann::ordered_json::object(), fmt::format("host-status-{}", session.index()));
            say(fmt::format("-> (session {}) cmd:host_status (requestId {})", session.index(), request_id));
        } else if (settings.drop_sessions) {
            session.drop();
            say(fmt::format("-> (session {}) connection cut", session.index()));
        } else if (script != nullptr) {
            script->send_next(session);
        }
    }
}

void report_sessions(const TestController& controller, std::size_t& opened,
                     std::map<std::size_t, std::shared_ptr<WsSession>>& open_sessions) {
    for (; opened < controller.session_count(); ++opened) {
        auto session = controller.wait_for_session(opened, std::chrono::milliseconds(0));
        if (!session) break;
        say(fmt::format("worker connected (session {})", opened));
        open_sessions.emplace(opened, std::move(session));
    }
    for (auto it = open_sessions.begin(); it != open_sessions.end();) {
        if (it->second->closed()) {
            say(fmt::format("session {} ended: {}", it->first, it->second->end_reason()));
            it = open_sessions.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const Settings settings = parse_arguments(argc, argv);

    // Blocked here, before the controller starts its thread, so that only the
    // wait below ever takes these signals.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    TestControllerOptions options;
    options.host = settings.host;
    options.port = settings.port;
    std::optional<TestController> controller;
    try {
        controller.emplace(std::move(options));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tamber-test-controller: cannot start: %s\n", error.what());
        return 1;
    }
    // The controller stops the thread that calls the handler before it goes away.
    ServedFiles served;
    if (settings.serve_directory) served = serve_files(*settings.serve_directory);
    std::optional<CommandScript> script;
    if (settings.commands_file) {
        auto commands = read_commands(*settings.commands_file, served);
        if (!commands) return 1;
        script.emplace(std::move(*commands));
    }
    controller->set_frame_handler(
        [&settings, server = &*controller, script = script ? &*script : nullptr](WsSession& session,
                                                                                  const std::string& text) {
            on_frame(*server, session, text, settings, script);
        });

    say(fmt::format("listening on {} (CA pin {})", controller->ws_url(), controller->spki_pin()));
    if (settings.directory && !write_enrollment_files(*controller, *settings.directory)) {
        return 1;
    }

    std::size_t sessions_opened = 0;
    std::map<std::size_t, std::shared_ptr<WsSession>> open_sessions;
    for (;;) {
        const timespec poll_interval{.tv_sec = 0, .tv_nsec = 200'000'000};
        const int signal = sigtimedwait(&stop_signals, nullptr, &poll_interval);
        report_new_requests(*controller);
        report_sessions(*controller, sessions_opened, open_sessions);
        if (signal == SIGINT || signal == SIGTERM) {
            say(fmt::format("stopping ({})", signal == SIGINT ? "SIGINT" : "SIGTERM"));
            break;
        }
    }
    controller.reset();
    return 0;
}
