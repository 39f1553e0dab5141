// What the settings checks at start share: a private host set up as the README
// sets one up (the Docker Engine's socket, the folders the settings name, a
// file where a folder is expected), a start that ends by itself, and the check
// that each bad value is said once, naming its setting, before the start gets
// to the GPUs.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "e2e/worker_fixture.hpp"

namespace tamber_worker::e2e {

namespace fs = std::filesystem;

inline constexpr std::string_view kIgnored = "a setting is ignored: its value does not read";
inline constexpr std::string_view kUnusable = "a setting cannot serve as set";
inline constexpr std::string_view kRelative = "a relative path setting is resolved against the working directory";
inline constexpr std::string_view kNotEnrolled = "[worker] config: worker is not enrolled and LAN discovery is disabled: ";

// Every WARN of the three settings warnings, as "setting" → its fields.
inline std::multimap<std::string, nlohmann::json> setting_warnings(const std::string& err) {
    std::multimap<std::string, nlohmann::json> found;
    for (const auto& event : log_events(err)) {
        const auto fields = event.value("fields", nlohmann::json::object());
        const std::string message = fields.value("message", "");
        if (message == kIgnored || message == kUnusable || message == kRelative) {
            EXPECT_EQ(event.value("level", ""), "WARN") << event.dump();
            found.emplace(fields.value("setting", ""), fields);
        }
    }
    return found;
}

class SettingsAtStart : public PrivateHostTest {
protected:
    void SetUp() override {
        PrivateHostTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The Docker Engine's default socket and a containerd socket, as on a
        // host set up by the README; a plain file where a folder is expected.
        make_socket_file(host().path("/run/docker.sock"));
        make_socket_file(host().path("/run/containerd-test.sock"));
        host().write_file("/var/lib/tamber/a-file", "not a folder");
        host().write_file("/var/lib/tamber/bench/tamber-bench", "#!/bin/sh\n", fs::perms(0755));
        host().write_file("/var/lib/tamber/bench/tamber-bench.minisig", "signature\n");
        // Folders the settings name, as a set-up host has them; the relative
        // ones are there too, so that only their being relative is said.
        for (const char* folder : {"/etc/tamber/identity", "/etc/tamber/docker-certs.d", "/var/lib/tamber/hub",
                                   "/var/lib/tamber/shared", "/var/lib/tamber/identity", "/var/lib/tamber/certs.d",
                                   "/var/lib/tamber/a-folder", "/var/lib/tamber/home"}) {
            fs::create_directories(host().path(folder));
        }
    }

    // A start that ends by itself: not enrolled, discovery off. The working
    // directory is a private folder, so that relative paths stay inside.
    Finished start_in_private_folder(std::map<std::string, std::string> env) {
        env.try_emplace("DISCOVERY_ENABLED", "false");
        return run_worker(env, {"-c", fmt::format("cd /var/lib/tamber && exec {} run", TMBR_WORKER_BINARY)}, "/bin/sh");
    }

    // A bad value of a setting, with the other settings it needs, and what the start says.
    struct Case {
        std::string setting;
        std::string value;
        std::string_view message;
        std::string using_text;  // the "using" field, exactly
        std::map<std::string, std::string> also = {};
        std::string last_line = std::string(kNotEnrolled);  // the start of the last line
        bool no_other_warning = false;  // no WARN at all but the setting's
    };

    // Runs a command inside the private host as root; it must succeed.
    void run_in_host(const std::string& command) {
        auto process = host().start({"/bin/sh", "-c", command}, {});
        const auto exit = process->wait_exit();
        ASSERT_TRUE(exit && exit->code == 0) << command << ": " << process->err();
    }

    // Each case is one start that ends by itself (not enrolled, or at the
    // fault the case names): one WARN in all, of the case's setting, said
    // before the start gets to the GPUs.
    void expect_each_said_once(const std::vector<Case>& cases) {
        for (const Case& item : cases) {
            SCOPED_TRACE(fmt::format("{}={}", item.setting, item.value));
            std::map<std::string, std::string> env = item.also;
            env[item.setting] = item.value;
            const Finished result = start_in_private_folder(env);
            EXPECT_EQ(result.exit.code, 1) << result.err;
            EXPECT_TRUE(last_line(result.err).starts_with(item.last_line)) << result.err;

            // One warning in all, of this setting.
            const auto warnings = setting_warnings(result.err);
            ASSERT_EQ(warnings.size(), 1u) << result.err;
            const auto& [setting, fields] = *warnings.begin();
            if (item.no_other_warning) {
                std::size_t warns = 0;
                for (const auto& event : log_events(result.err)) warns += event.value("level", "") == "WARN" ? 1 : 0;
                EXPECT_EQ(warns, 1u) << result.err;
            }
            EXPECT_EQ(setting, item.setting);
            EXPECT_EQ(fields.value("message", ""), item.message);
            EXPECT_EQ(fields.value("value", ""), item.value);
            EXPECT_EQ(fields.value("using", ""), item.using_text);
            if (item.message == kRelative) EXPECT_EQ(fields.value("working_directory", ""), "/var/lib/tamber");
            if (item.message == kUnusable) EXPECT_FALSE(fields.value("problem", "").empty()) << fields.dump();
            // A port shared with another setting names that one too; port 0 says why it cannot serve.
            // (The hand-over's gateway port is the old worker's, no listener of this one.)
            if (item.setting.ends_with("_PORT") && item.setting != "TMBR_HANDOVER_GATEWAY_PORT" &&
                item.message == kUnusable) {
                EXPECT_TRUE(fields.value("problem", "").starts_with(item.value == "0" ? "port 0 lets the kernel choose"
                                                                                       : "the same port as TMBR_"))
                    << fields.dump();
            }
            // Said before the start gets to the GPUs, not at a later use.
            const auto events = log_events(result.err);
            std::size_t warned_at = events.size(), probed_at = events.size();
            for (std::size_t index = 0; index < events.size(); ++index) {
                const std::string message = events[index]["fields"].value("message", "");
                if (message == fields.value("message", "") && warned_at == events.size()) warned_at = index;
                if (message == "gpu probe") probed_at = index;
            }
            EXPECT_LT(warned_at, probed_at) << result.err;
        }
    }
};

// The same private host and starts, in suites of their own so that each
// suite's starts stay well within its time on a loaded machine: more of the
// settings, the primary cache folder, the host's identity.
class OneWarningPerSetting : public SettingsAtStart {};
class CacheFolderAtStart : public SettingsAtStart {};
class IdentityAtStart : public SettingsAtStart {};
class UnmountedDiskAtStart : public SettingsAtStart {};

}  // namespace tamber_worker::e2e
