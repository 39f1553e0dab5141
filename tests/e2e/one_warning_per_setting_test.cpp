// Settings whose bad values were said more than once, under another setting's
// name or not at all: each is one WARN at start, naming its setting.
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "e2e/settings_at_start.hpp"

namespace tamber_worker::e2e {
namespace {

// The names the controller shows and the addresses it is reached at follow the
// protocol's rules; each setting that used to be said elsewhere, more than
// once or under another setting's name is said once, naming itself.
TEST_F(OneWarningPerSetting, EachBadValueIsSaidOnceNamingItsSetting) {
    const std::string no_controller = "no controller address: the enrolled controller's address (LAN discovery is off)";
    const std::vector<Case> cases{
        // Names the controller shows: not sent when it could not show them.
        {"NODE_DISPLAY_NAME", "   ", kUnusable, "the host name"},
        {"NODE_DISPLAY_NAME", "rack 4\nnode 2", kUnusable, "the host name"},
        {"NODE_DISPLAY_NAME", std::string(129, 'n'), kUnusable, "the host name"},
        {"HOST_HOSTNAME", "gpu\x01seven", kUnusable, "the kernel's host name"},
        {"HOST_HOSTNAME", std::string(254, 'h'), kUnusable, "the kernel's host name"},
        {"HOST_HOSTNAME", " \t ", kUnusable, "the kernel's host name"},
        {"HOSTNAME", "gpu\nseven", kUnusable, "the kernel's host name, else \"unknown\" where it cannot be read"},
        {"BACKEND_DOCKER_NETWORK", "engine net", kUnusable, "the Docker Engine's default network"},
        {"BACKEND_DOCKER_NETWORK", "-engines", kUnusable, "the Docker Engine's default network"},
        {"BACKEND_DOCKER_NETWORK", std::string(256, 'n'), kUnusable, "the Docker Engine's default network"},
        // Controller addresses that name no host are dropped, not retried for ever.
        {"TMBR_CONTROLLER_URLS", "notaurl", kIgnored, no_controller},
        {"TMBR_CONTROLLER_URLS", "wss://ctl\x01.lab:8443", kIgnored, no_controller},
        // Each said once at start, naming its own setting.
        {"TMBR_SELF_ENROLL_FILE", "/var/lib/tamber/a-folder", kUnusable,
         "no local enrollment until the file can be read; it is read again at each retry", {},
         "[worker] config: TMBR_SELF_ENROLL_FILE requires a controller URL in TMBR_CONTROLLER_URLS"},
        {"TMBR_PROCESS_ENGINE_COMMAND", "/bin/true --serve", kUnusable,
         "not used: engines run as Docker containers (TMBR_ENGINE_RUNTIME=process runs this command)"},
        {"HF_HOME", "/proc/hf", kUnusable,
         "/root/.cache/huggingface as the engines' hub path; the primary cache folder is /var/lib/tamber/cache",
         {{"TMBR_CACHE_HOST_PATH", "/var/lib/tamber/cache"}}},
    };
    expect_each_said_once(cases);
}

// A value that is not UTF-8 is a bad value, not an unset one: said once,
// naming the setting and what its reader uses instead.
TEST_F(OneWarningPerSetting, AValueThatIsNotTextIsSaidOnce) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"TMBR_DATA_PORT", "8300"},
        {"TMBR_WORKER_HEALTH_PORT", "8001"},
        {"TMBR_DATA_GATEWAY_MAX_CONNS", "256 (a limit is 1 to 4096)"},
        {"TMBR_CONTROLLER_URLS", "no controller address: the enrolled controller's address (LAN discovery is off)"},
        {"NODE_DISPLAY_NAME", "the host name"},
        {"HOST_HOSTNAME", "the kernel's host name"},
        {"BACKEND_DOCKER_NETWORK", "the Docker Engine's default network"},
        {"TMBR_CACHE_HOST_PATH", "the primary cache folder from HF_HOME, the remembered folder or the default"},
        {"TMBR_RUNTIME_DIR", "/run/tamber"},
        {"TMBR_DOCKER_CERTS_DIR", "/etc/docker/certs.d"},
        {"TMBR_ENGINE_RUNTIME", "docker"},
    };
    for (const auto& [setting, used] : cases) {
        SCOPED_TRACE(setting);
        const Finished result = start_in_private_folder({{setting, "va\xfflue"}});
        EXPECT_EQ(result.exit.code, 1) << result.err;
        EXPECT_TRUE(last_line(result.err).starts_with(kNotEnrolled)) << result.err;
        const auto warnings = setting_warnings(result.err);
        ASSERT_EQ(warnings.size(), 1u) << result.err;
        EXPECT_EQ(warnings.begin()->first, setting);
        EXPECT_EQ(warnings.begin()->second.value("message", ""), kIgnored);
        EXPECT_EQ(warnings.begin()->second.value("value", ""), "va\uFFFDlue");
        EXPECT_EQ(warnings.begin()->second.value("using", ""), used);
    }
    // Nothing was made at the value's bytes in place of the default.
    EXPECT_TRUE(fs::is_directory(host().path("/run/tamber")));
    EXPECT_FALSE(fs::exists(host().path("/var/lib/tamber/va\xfflue")));
}

// Settings that were said twice or three times, under another name, or not at
// all: each value is one WARN naming its setting, and no other WARN.
TEST_F(OneWarningPerSetting, ValuesSaidTwiceOrNotAtAllAreOneWarningNamingTheSetting) {
    host().write_file("/var/lib/tamber/garbage.json", R"({"image":"","dataRoot":"/data",,})");
    const std::string handover = "a start without a hand-over: unset it (a worker sets these only for the replacement "
                                 "it starts during a self-update)";
    const std::string no_file = "no node manifest, and no worker state kept, until it names a file in a folder that is "
                                "there";
    const std::string unread = "no cache disks and no shared origin, peer serving off, the primary cache folder from "
                               "TMBR_CACHE_HOST_PATH, HF_HOME, the remembered folder or the default, until the manifest "
                               "reads (tamber-worker install-manifest writes a whole one)";
    const std::string end(kNotEnrolled);
    const std::vector<Case> cases{
        // One of a hand-over's four values, as none but a worker sets them: a start without a hand-over.
        {"TMBR_HANDOVER_GENERATION", "7", kUnusable, handover, {}, end, true},
        {"TMBR_HANDOVER_TOKEN", "0f3c9a", kUnusable, handover, {}, end, true},
        {"TMBR_HANDOVER_GATEWAY_PORT", "8300", kUnusable, handover, {}, end, true},
        {"TMBR_HANDOVER_OLD_PID", "4242", kUnusable, handover, {}, end, true},
        {"TMBR_HANDOVER_GENERATION", "  ", kIgnored, handover, {}, end, true},
        {"TMBR_HANDOVER_TOKEN", "\t", kIgnored, handover, {}, end, true},
        {"TMBR_HANDOVER_GATEWAY_PORT", "port", kIgnored, handover, {}, end, true},
        {"TMBR_HANDOVER_OLD_PID", "0", kIgnored, handover, {}, end, true},
        // A manifest path naming a folder, a path below a file, a file that does not read.
        {"TMBR_MANIFEST_PATH", "/var/lib/tamber/a-folder", kUnusable, no_file, {}, end, true},
        {"TMBR_MANIFEST_PATH", "/var/lib/tamber/a-file/manifest.json", kUnusable, no_file, {}, end, true},
        {"TMBR_MANIFEST_PATH", "/var/lib/tamber/garbage.json", kUnusable, unread, {}, end, true},
    };
    expect_each_said_once(cases);

    // An engine command that is not UTF-8, under the process runtime.
    const Finished result =
        start_in_private_folder({{"TMBR_ENGINE_RUNTIME", "process"}, {"TMBR_PROCESS_ENGINE_COMMAND", "engine\xff"}});
    EXPECT_TRUE(last_line(result.err).starts_with(kNotEnrolled)) << result.err;
    const auto warns = warn_events(result.err);
    ASSERT_EQ(warns.size(), 1u) << result.err;
    const auto fields = warns.front().value("fields", nlohmann::json::object());
    EXPECT_EQ(fields.value("message", ""), kIgnored);
    EXPECT_EQ(fields.value("setting", ""), "TMBR_PROCESS_ENGINE_COMMAND");
    EXPECT_EQ(fields.value("using", ""), "no engine command");
}
}  // namespace
}  // namespace tamber_worker::e2e
