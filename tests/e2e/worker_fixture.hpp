// What the end-to-end tests share: a private host per test, the worker's
// environment inside it, and readers for its JSON log lines.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/private_host.hpp"
#include "support/final_line.hpp"

namespace tamber_worker::e2e {

// The lock file of earlier releases, which the worker also holds.
inline constexpr std::string_view kLockPath = "/run/lock/tamber-worker.lock";
inline constexpr std::uint16_t kHealthPort = 8001;

// The log events of a worker's standard error (TMBR_LOG_FORMAT=json), in order;
// lines that are not JSON objects (the final "[worker] …" line) are left out.
inline std::vector<nlohmann::json> log_events(const std::string& err) {
    std::vector<nlohmann::json> events;
    std::istringstream lines(err);
    std::string line;
    while (std::getline(lines, line)) {
        auto event = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
        if (!event.is_discarded() && event.is_object()) events.push_back(std::move(event));
    }
    return events;
}

// The WARN events of a start, in order.
inline std::vector<nlohmann::json> warn_events(const std::string& err) {
    std::vector<nlohmann::json> warns;
    for (const auto& event : log_events(err)) {
        if (event.value("level", "") == "WARN") warns.push_back(event);
    }
    return warns;
}

// Leaves a socket file at the path, as a listening service would.
inline void make_socket_file(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.native().size(), sizeof address.sun_path);
    std::copy(path.native().begin(), path.native().end(), address.sun_path);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
    ::close(fd);
}

// The fields of the first event with this message, if any.
inline std::optional<nlohmann::json> find_event(const std::string& err, std::string_view message) {
    for (const auto& event : log_events(err)) {
        const auto fields = event.value("fields", nlohmann::json::object());
        if (fields.value("message", "") == message) return fields;
    }
    return std::nullopt;
}

// The last line of a text, without its line end; the worker's end-of-run
// event (TMBR_LOG_FORMAT=json) as its plain text, "[worker] …".
inline std::string last_line(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    const auto start = text.rfind('\n');
    std::string line = start == std::string::npos ? text : text.substr(start + 1);
    return tamber_worker::testing::plain_final_line(line).value_or(line);
}

// The health endpoint's body, from a whole HTTP response.
inline std::string body_of(const std::optional<std::string>& response) {
    if (!response) return "(no answer)";
    const auto start = response->find("\r\n\r\n");
    return start == std::string::npos ? *response : response->substr(start + 4);
}

class PrivateHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto host = PrivateHost::create();
        if (!host) {
            // Only a missing right to make namespaces is a reason to skip;
            // any other failure of the set-up is a fault of its own.
            const bool not_permitted = host.error().find("Operation not permitted") != std::string::npos ||
                                       host.error().find("Permission denied") != std::string::npos;
            if (not_permitted) GTEST_SKIP() << "namespaces are not permitted here: " << host.error();
            FAIL() << host.error();
        }
        host_ = std::move(*host);
    }

    PrivateHost& host() { return *host_; }

    // The worker's environment: JSON logs, a home folder inside the private
    // host (the node id file lives there), the sanitizers' settings and the
    // log level asked for.
    static std::map<std::string, std::string> worker_env(std::map<std::string, std::string> extra = {}) {
        std::map<std::string, std::string> env{{"TMBR_LOG_FORMAT", "json"}, {"HOME", "/var/lib/tamber"}};
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "SPDLOG_LEVEL"}) {
            if (const char* value = std::getenv(name)) env.emplace(name, value);
        }
        for (auto& [key, value] : extra) env[key] = std::move(value);
        return env;
    }

    std::unique_ptr<Process> start_worker(const std::map<std::string, std::string>& extra_env,
                                          std::vector<std::string> arguments = {"run"},
                                          std::string binary = TMBR_WORKER_BINARY) {
        arguments.insert(arguments.begin(), std::move(binary));
        return host().start(arguments, worker_env(extra_env));
    }

    // Runs the worker to its end.
    struct Finished {
        Exit exit;
        std::string out;
        std::string err;
    };
    Finished run_worker(const std::map<std::string, std::string>& extra_env,
                        std::vector<std::string> arguments = {"run"}, std::string binary = TMBR_WORKER_BINARY) {
        auto worker = start_worker(extra_env, std::move(arguments), std::move(binary));
        auto exit = worker->wait_exit(kWait);
        EXPECT_TRUE(exit) << "the worker did not end; its log:\n" << worker->err();
        return {exit.value_or(Exit{}), worker->out(), worker->err()};
    }

    std::unique_ptr<PrivateHost> host_;
};

}  // namespace tamber_worker::e2e
