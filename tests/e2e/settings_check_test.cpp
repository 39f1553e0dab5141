// The real worker's settings check at start, inside a private host: every
// setting's bad value is said once, at start, naming the setting, the value
// and what is used instead; good values are taken without a word; settings
// that would change the host's identity end the start; and the start says
// which primary cache folder it uses and where it came from, never using or
// remembering one that cannot serve.
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include "e2e/settings_at_start.hpp"

namespace tamber_worker::e2e {
namespace {

TEST_F(SettingsAtStart, EachBadValueIsSaidOnceWithWhatIsUsedInstead) {
    const std::string default_docker = "unix:///var/run/docker.sock";
    const std::string no_engine = "no engine can be launched until it is set";
    const std::vector<Case> cases{
        // Read only where used: at a launch, a pull, a benchmark, a self-update, a registration.
        {"TMBR_PROCESS_ENGINE_COMMAND", "/nonexistent/engine --serve", kUnusable,
         "engine launches fail until it names one", {{"TMBR_ENGINE_RUNTIME", "process"}}},
        {"TMBR_PROCESS_ENGINE_COMMAND", "", kUnusable, no_engine, {{"TMBR_ENGINE_RUNTIME", "process"}}},
        {"TMBR_RUNTIME_DIR", "/proc/nope", kUnusable,
         "no self-update hand-over, and no record of the engines started as processes"},
        {"DOCKER_HOST", "nonsense", kIgnored, default_docker},
        {"DOCKER_HOST", "unix:///run/no-docker.sock", kUnusable,
         "engine launches fail until the Docker Engine listens there (or TMBR_ENGINE_RUNTIME=process is set)"},
        {"TMBR_CONTROLLER_RELEASE_URL", "not a url", kIgnored,
         "the release base the controller names, else one made from the controller address"},
        {"TMBR_CONTROLLER_RELEASE_URL", "ftp://mirror.lan/releases", kIgnored,
         "the release base the controller names, else one made from the controller address"},
        {"TMBR_ENGINE_BIND_IP", "abc", kIgnored, "127.0.0.1"},
        {"TMBR_DISCOVERY_PORT", "0", kUnusable, "48700"},
        {"TMBR_ENGINE_IMAGE_DIGEST", "notadigest", kIgnored, "none announced at registration"},
        {"TMBR_FAT_IMAGE_DIGEST", "sha256:abc", kIgnored, "none announced at registration"},
        {"TMBR_DATA_HOST", "bad host:", kIgnored, "none announced at registration"},
        {"TMBR_DATA_HOST", "h:99999", kIgnored, "none announced at registration"},
        {"TMBR_DATA_HOST", "h:0", kIgnored, "none announced at registration"},
        {"TMBR_DATA_GATEWAY_MAX_CONNS", "0", kIgnored, "256 (a limit is 1 to 4096)"},
        {"TMBR_MODEL_TRANSFER_MAX_CONNS", "5000", kIgnored, "64 (a limit is 1 to 1024)"},
        {"TMBR_HTTP_FORWARD_ALLOWED_HOSTS", "http://x/,,", kIgnored, "no host"},
        {"TMBR_HTTP_FORWARD_ALLOWED_HOSTS", "engine:80, https://models.lan/x", kIgnored, "engine:80"},
        {"TMBR_BENCH_BIN", "/nonexistent/tamber-bench", kUnusable, "benchmarks fail until it names the harness"},
        {"TMBR_BENCH_SIG", "/nonexistent/tamber-bench.minisig", kUnusable,
         "benchmarks of a harness found on the host fail until it names its signature"},
        {"TMBR_BENCH_DIR", "/nonexistent/bench", kUnusable, "the harness downloaded from the release service"},
        {"TMBR_BENCH_EXEC_DIR", "/var/lib/tamber/a-file", kUnusable, "benchmarks fail until it names a folder"},
        {"TMBR_BENCH_CORPUS_DIR", "/var/lib/tamber/a-file", kUnusable,
         "benchmark prompt corpora cannot be kept until it names a folder"},
        {"TMBR_CONTAINERD_SOCKET", "/run/no-containerd.sock", kUnusable,
         "/run/containerd/containerd.sock, then /run/docker/containerd/containerd.sock"},
        {"TMBR_BENCH_EXEC_DIR", "/proc/tamber-exec", kUnusable, "benchmarks fail until it names a folder"},
        {"TMBR_BENCH_CORPUS_DIR", "/sys/tamber-corpus", kUnusable,
         "benchmark prompt corpora cannot be kept until it names a folder"},
        // Silent before: each now said once.
        {"TMBR_MODELS_SHARED_PATH", "/nonexistent/shared", kUnusable,
         "no shared model origin until the folder is there (mounted)"},
        {"TMBR_MODELS_SHARED_PATH", "/var/lib/tamber/a-file", kUnusable,
         "no shared model origin until the folder is there (mounted)"},
        {"HF_HUB_CACHE", "/nonexistent/hub", kUnusable, "the cache scan passes over it"},
        {"HF_HUB_CACHE", "/var/lib/tamber/a-file", kUnusable, "the cache scan passes over it"},
        {"TMBR_IDENTITY_DIR", "/nonexistent/identity", kUnusable,
         "not enrolled: enrollment makes the folder and a new identity there"},
        {"TMBR_DOCKER_CERTS_DIR", "/nonexistent/certs.d", kUnusable,
         "pulls from another worker's LAN registry fail until it names the Docker Engine's certificate folder"},
        {"TMBR_DOCKER_CERTS_DIR", "/var/lib/tamber/a-file", kUnusable,
         "pulls from another worker's LAN registry fail until it names the Docker Engine's certificate folder"},
        {"NOTIFY_SOCKET", "/run/no-notify.sock", kUnusable, "no status lines for the service manager"},
        {"NOTIFY_SOCKET", "/var/lib/tamber/a-file", kUnusable, "no status lines for the service manager"},
        {"TMBR_MANIFEST_PATH", "/nonexistent/manifest.json", kUnusable,
         "no node manifest, and no worker state kept, until it names a file in a folder that is there"},
        {"TMBR_MANIFEST_PATH", "/var/lib/tamber/a-folder", kUnusable,
         "no node manifest, and no worker state kept, until it names a file in a folder that is there"},
        // A primary cache folder that cannot serve: the default is used instead.
        {"TMBR_CACHE_HOST_PATH", "/proc/tamber-cache", kUnusable, "/var/lib/tamber/hf-cache"},
        {"TMBR_CACHE_HOST_PATH", "/var/lib/tamber/a-file", kUnusable, "/var/lib/tamber/hf-cache"},
        {"HF_HOME", "/sys/hf", kUnusable, "/var/lib/tamber/hf-cache"},
        // One value, one WARN: a relative path that cannot serve is said as such.
        {"TMBR_BENCH_BIN", "missing-bench", kUnusable, "benchmarks fail until it names the harness"},
        {"TMBR_CACHE_HOST_PATH", "a-file", kUnusable, "/var/lib/tamber/hf-cache"},
        // Ports two settings share: said once, naming both.
        {"TMBR_MODEL_TRANSFER_PORT", "8300", kUnusable, "one of the two listeners cannot bind until the ports differ"},
        {"TMBR_DATA_PORT", "8001", kUnusable, "one of the two listeners cannot bind until the ports differ"},
        {"TMBR_HANDOVER_DATA_PORT", "8300", kUnusable, "a self-update is refused until the ports differ"},
        {"TMBR_WORKER_HEALTH_PORT", "8301", kUnusable, "one of the two listeners cannot bind until the ports differ"},
        // A plain scheme is taken as TLS; the start then ends at the machine id set to a folder.
        {"TMBR_CONTROLLER_URLS", "http://controller.lan", kUnusable, "wss://controller.lan:8443/ws/worker",
         {{"TMBR_MACHINE_ID_FILE", "/var/lib/tamber/a-folder"}},
         "[worker] config: the machine id file /var/lib/tamber/a-folder is a folder: set TMBR_MACHINE_ID_FILE"},
        // Relative paths: taken against the working directory, and said.
        {"TMBR_MANIFEST_PATH", "relative.json", kRelative, "/var/lib/tamber/relative.json"},
        {"TMBR_CACHE_HOST_PATH", "relative/cache", kRelative, "/var/lib/tamber/relative/cache"},
        {"HF_HOME", "hf", kRelative, "/var/lib/tamber/hf"},
        {"HF_HUB_CACHE", "./hub", kRelative, "/var/lib/tamber/hub"},
        {"TMBR_MODELS_SHARED_PATH", "shared", kRelative, "/var/lib/tamber/shared"},
        {"TMBR_IDENTITY_DIR", "identity", kRelative, "/var/lib/tamber/identity"},
        {"TMBR_MACHINE_ID_FILE", "machine-id", kRelative, "/var/lib/tamber/machine-id"},
        {"TMBR_DOCKER_CERTS_DIR", "certs.d", kRelative, "/var/lib/tamber/certs.d"},
        {"TMBR_BENCH_EXEC_DIR", "exec", kRelative, "/var/lib/tamber/exec"},
        {"HOME", "home", kRelative, "/var/lib/tamber/home"},
        {"TMBR_SELF_ENROLL_FILE", "token", kRelative, "/var/lib/tamber/token", {},
         "[worker] config: TMBR_SELF_ENROLL_FILE requires a controller URL in TMBR_CONTROLLER_URLS"},
        // Read at start before too.
        {"TMBR_ENGINE_RUNTIME", "podman", kIgnored, "docker"},
        {"TMBR_DATA_PORT", "0", kUnusable, "8300"},
        {"TMBR_MODEL_TRANSFER_PORT", "0", kUnusable, "8301"},
        {"TMBR_MODEL_TRANSFER_PORT", "x8301", kIgnored, "8301"},
        {"TMBR_HANDOVER_DATA_PORT", "-1", kIgnored, "8302"},
        {"TMBR_DATA_GATEWAY", "disabled", kIgnored, "on"},
        {"TMBR_BENCH_PCIE_PROBE", "maybe", kIgnored, "1"},
        {"TMBR_WORKER_HEALTH_PORT", "health", kIgnored, "8001"},
        {"NODE_LABELS", "[\"gpu\"]", kIgnored, "no labels"},
        {"SPDLOG_LEVEL", "loud", kIgnored, "info"},
    };
    expect_each_said_once(cases);
}

// Good values of every setting the check looks at, with each runtime: no
// settings warning at all.
TEST_F(SettingsAtStart, GoodValuesAreTakenWithoutAWord) {
    const std::map<std::string, std::string> good{
        {"TMBR_CONTROLLER_RELEASE_URL", "https://mirror.lan:8443/releases/"},
        {"TMBR_ENGINE_BIND_IP", "::1"},
        {"TMBR_DISCOVERY_PORT", "48701"},
        {"TMBR_ENGINE_IMAGE_DIGEST", "registry.lan:5000/tamber/engine:1.2"},
        {"TMBR_FAT_IMAGE_DIGEST", "sha256:" + std::string(64, 'a')},
        {"TMBR_DATA_HOST", "gpu-7.lan:8300"},
        {"TMBR_HTTP_FORWARD_ALLOWED_HOSTS", "[::1]:8080, engine:80, Models.Internal"},
        {"NODE_ID", " node-7 "},
        {"DISCOVERY_ENABLED", "FALSE"},
        {"TMBR_DATA_GATEWAY_MAX_CONNS", "512"},
        {"TMBR_MODEL_TRANSFER_PORT", "8311"},
        {"TMBR_BENCH_BIN", "/var/lib/tamber/bench/tamber-bench"},
        {"TMBR_BENCH_SIG", "/var/lib/tamber/bench/tamber-bench.minisig"},
        {"TMBR_BENCH_DIR", "/var/lib/tamber/bench"},
        {"TMBR_BENCH_EXEC_DIR", "/var/lib/tamber/not-made-yet"},
        {"TMBR_BENCH_CORPUS_DIR", "/var/lib/tamber/bench"},
        {"TMBR_CONTAINERD_SOCKET", "/run/containerd-test.sock"},
        {"TMBR_MANIFEST_PATH", "/etc/tamber/manifest.json"},
        {"TMBR_CACHE_HOST_PATH", "/var/lib/tamber/cache"},
        {"HF_HOME", "/var/lib/tamber/hf"},
        {"HF_HUB_CACHE", "/var/lib/tamber/hub"},
        {"TMBR_MODELS_SHARED_PATH", "/var/lib/tamber/shared"},
        {"TMBR_IDENTITY_DIR", "/etc/tamber/identity"},
        {"TMBR_MACHINE_ID_FILE", "/etc/tamber/machine-id"},
        {"TMBR_RUNTIME_DIR", "/run/tamber"},
        {"TMBR_DOCKER_CERTS_DIR", "/etc/tamber/docker-certs.d"},
        {"TMBR_DATA_PORT", "8310"},
        {"TMBR_HANDOVER_DATA_PORT", "8312"},
        {"SPDLOG_LEVEL", "info"},
        {"TMBR_CLUSTER", std::string(64, 'c')},
        {"NODE_DISPLAY_NAME", "rack 4 / node 2 \u2014 Zürich"},
        {"HOST_HOSTNAME", " gpu-7.lan\n"},
        {"HOSTNAME", "gpu-7"},
        {"BACKEND_DOCKER_NETWORK", "tamber_engines-1.lan"},
    };
    const std::vector<std::map<std::string, std::string>> runtimes{
        {{"DOCKER_HOST", "unix:///run/docker.sock"}},
        {},  // the default socket
        {{"TMBR_ENGINE_RUNTIME", "process"}, {"TMBR_PROCESS_ENGINE_COMMAND", "true --serve"}},
        {{"TMBR_ENGINE_RUNTIME", "PROCESS"}, {"TMBR_PROCESS_ENGINE_COMMAND", "/bin/true"}},
    };
    for (const auto& runtime : runtimes) {
        SCOPED_TRACE(runtime.empty() ? "default Docker socket" : runtime.begin()->second);
        std::map<std::string, std::string> env = good;
        env.insert(runtime.begin(), runtime.end());
        const Finished result = start_in_private_folder(env);
        EXPECT_EQ(result.exit.code, 1) << result.err;
        EXPECT_TRUE(last_line(result.err).starts_with(kNotEnrolled)) << result.err;
        EXPECT_TRUE(setting_warnings(result.err).empty()) << result.err;
        // No other warning names a setting either.
        for (const auto& event : log_events(result.err)) {
            if (event.value("level", "") != "WARN") continue;
            EXPECT_FALSE(event.value("fields", nlohmann::json::object()).contains("setting")) << event.dump();
        }
        // The runtime folder is made at start.
        EXPECT_TRUE(fs::is_directory(host().path("/run/tamber")));
    }
}

// The start names the primary cache folder and its source; a folder once
// used is remembered (as a whole path) and said to be, with how to change it.
TEST_F(CacheFolderAtStart, ThePrimaryCacheFolderAndItsSourceAreSaid) {
    struct Step {
        std::map<std::string, std::string> env;
        std::string path;
        std::string source;
    };
    const std::string remembered = "remembered: localModelsPath in /etc/tamber/worker-state.json";
    const std::vector<Step> steps{
        {{}, "/var/lib/tamber/hf-cache", "default"},
        {{{"TMBR_CACHE_HOST_PATH", "/var/lib/tamber/cacheA"}}, "/var/lib/tamber/cacheA", "TMBR_CACHE_HOST_PATH"},
        // The variable removed: the folder stays, and the start says why.
        {{}, "/var/lib/tamber/cacheA", remembered},
        {{{"HF_HOME", "/var/lib/tamber/hf"}}, "/var/lib/tamber/hf", "HF_HOME"},
        // A relative folder is remembered whole, so a start elsewhere finds it.
        {{{"TMBR_CACHE_HOST_PATH", "relative/cache"}}, "/var/lib/tamber/relative/cache", "TMBR_CACHE_HOST_PATH"},
        {{}, "/var/lib/tamber/relative/cache", remembered},
    };
    for (std::size_t index = 0; index < steps.size(); ++index) {
        const Step& step = steps[index];
        SCOPED_TRACE(fmt::format("start {}", index + 1));
        const Finished result = start_in_private_folder(step.env);
        EXPECT_EQ(result.exit.code, 1) << result.err;
        const auto said = find_event(result.err, "primary cache folder");
        ASSERT_TRUE(said) << result.err;
        EXPECT_EQ(said->value("path", ""), step.path);
        EXPECT_EQ(said->value("source", ""), step.source);
        if (step.source == remembered) {
            EXPECT_EQ(said->value("to_change", ""),
                      "set TMBR_CACHE_HOST_PATH to another folder, or remove localModelsPath from "
                      "/etc/tamber/worker-state.json while the worker is stopped to return to /var/lib/tamber/hf-cache");
        } else {
            EXPECT_FALSE(said->contains("to_change"));
        }
        EXPECT_TRUE(fs::is_directory(host().path(step.path)));
    }
    // What the README says returns to the default: the key removed while the worker is stopped.
    auto state = nlohmann::json::parse(host().read_file("/etc/tamber/worker-state.json").value_or("{}"));
    ASSERT_TRUE(state.contains("localModelsPath")) << state.dump();
    state.erase("localModelsPath");
    host().write_file("/etc/tamber/worker-state.json", state.dump(), fs::perms(0600));
    const auto said = find_event(start_in_private_folder({}).err, "primary cache folder");
    ASSERT_TRUE(said);
    EXPECT_EQ(said->value("path", ""), "/var/lib/tamber/hf-cache");
    EXPECT_EQ(said->value("source", ""), "default");
}

// The starts that end with status 1 for good: each names the value and the
// fix, and changes nothing on the host.
TEST_F(IdentityAtStart, SettingsThatWouldChangeTheIdentityStopTheStart) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string last_line;  // its start
    };
    const std::string six_thousand(6000, 'x');
    const std::vector<Case> cases{
        {{{"NODE_ID", "   "}}, "[worker] config: NODE_ID \"   \" is blank: set NODE_ID to one word"},
        {{{"NODE_ID", "rack/7"}}, "[worker] config: NODE_ID \"rack/7\" holds a path separator: set NODE_ID"},
        {{{"NODE_ID", six_thousand}},
         "[worker] config: NODE_ID \"" + std::string(64, 'x') + "\"… (6000 bytes) is 6000 bytes long (at most 128)"},
        {{{"TMBR_CLUSTER", six_thousand}},
         "[worker] config: TMBR_CLUSTER \"" + std::string(64, 'x') + "\"… (6000 bytes) is 6000 bytes long (at most "
         "64): set a cluster name of 1 to 64 bytes of UTF-8 text without control characters (relays answer no "
         "other), or unset it for \"default\""},
        // Relays answer only 1 to 64 bytes of text: anything else would wait for discovery for ever.
        {{{"TMBR_CLUSTER", std::string(65, 'c')}},
         "[worker] config: TMBR_CLUSTER \"" + std::string(64, 'c') + "\"… (65 bytes) is 65 bytes long (at most 64)"},
        {{{"TMBR_CLUSTER", "  "}}, "[worker] config: TMBR_CLUSTER \"  \" is blank: set a cluster name"},
        {{{"TMBR_CLUSTER", "lab\nwest"}},
         "[worker] config: TMBR_CLUSTER \"lab\\nwest\" holds a control character: set a cluster name"},
        {{{"TMBR_CLUSTER", "lab\xff"}}, "[worker] config: TMBR_CLUSTER \"lab\\\\xff\" is not valid UTF-8: set"},
        {{{"HOME", "/nonexistent"}},
         "[worker] config: cannot keep a new node id in /nonexistent/.tamber-node-id: No such file or directory; set "
         "HOME to an existing folder"},
        {{{"TMBR_MACHINE_ID_FILE", "/var/lib/tamber/a-folder"}},
         "[worker] config: the machine id file /var/lib/tamber/a-folder is a folder: set TMBR_MACHINE_ID_FILE to a "
         "file path (made on first use), or unset it for /etc/tamber/machine-id"},
        {{{"TMBR_SELF_ENROLL_FILE", "/var/lib/tamber/token"}},
         "[worker] config: TMBR_SELF_ENROLL_FILE requires a controller URL in TMBR_CONTROLLER_URLS"},
        {{}, std::string(kNotEnrolled)},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.last_line.substr(0, 80));
        fs::remove(host().path("/var/lib/tamber/.tamber-node-id"));
        const Finished result = start_in_private_folder(item.env);
        EXPECT_EQ(result.exit.code, 1) << result.err;
        EXPECT_TRUE(last_line(result.err).starts_with(item.last_line)) << last_line(result.err);
        // Said once, and the long values not whole.
        EXPECT_LT(last_line(result.err).size(), 600u);
        EXPECT_TRUE(setting_warnings(result.err).empty()) << result.err;
    }
}

// The node id file is the host's identity: one that cannot serve ends every
// start with the fix and is left as it is; a node manifest that does not read
// is said at start with what is used meanwhile.
TEST_F(IdentityAtStart, TheIdentityAndManifestNeverChangeWithoutAWord) {
    const std::string id_file = "/var/lib/tamber/.tamber-node-id";
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        host().write_file(id_file, " \n");
        const Finished result = start_in_private_folder({});
        EXPECT_EQ(result.exit.code, 1) << result.err;
        EXPECT_TRUE(last_line(result.err).starts_with("[worker] config: the node id file " + id_file +
                                                      " is blank: write the node's id"))
            << last_line(result.err);
        EXPECT_EQ(host().read_file(id_file), " \n");
    }
    fs::remove(host().path(id_file));

    for (const bool folder : {false, true}) {
        SCOPED_TRACE(folder ? "a folder" : "garbage");
        fs::remove_all(host().path("/etc/tamber/manifest.json"));
        if (folder) {
            fs::create_directories(host().path("/etc/tamber/manifest.json"));
        } else {
            host().write_file("/etc/tamber/manifest.json", R"({"image":"","dataRoot":"/data",})");
        }
        const Finished result = start_in_private_folder({});
        std::size_t said = 0;
        for (const auto& event : log_events(result.err)) {
            const auto fields = event.value("fields", nlohmann::json::object());
            if (fields.value("message", "") != "the node manifest does not read; it is left out until it is fixed") {
                continue;
            }
            ++said;
            EXPECT_EQ(event.value("level", ""), "WARN");
            EXPECT_EQ(fields.value("path", ""), "/etc/tamber/manifest.json");
            EXPECT_FALSE(fields.value("error", "").empty());
        }
        EXPECT_EQ(said, 1u) << result.err;
    }
    fs::remove_all(host().path("/etc/tamber/manifest.json"));
}

// A host without the Docker Engine, where nobody set DOCKER_HOST, is told so
// as it is; a DOCKER_HOST that does not read is said once, as a setting.
TEST_F(SettingsAtStart, AMissingDockerEngineIsNoBadSetting) {
    fs::remove(host().path("/run/docker.sock"));
    const Finished unset = start_in_private_folder({});
    EXPECT_TRUE(setting_warnings(unset.err).empty()) << unset.err;
    const auto missing = find_event(unset.err, "the Docker Engine socket is missing");
    ASSERT_TRUE(missing) << unset.err;
    EXPECT_EQ(missing->value("path", ""), "/var/run/docker.sock");

    const Finished nonsense = start_in_private_folder({{"DOCKER_HOST", "nonsense"}});
    const auto warnings = setting_warnings(nonsense.err);
    ASSERT_EQ(warnings.size(), 1u) << nonsense.err;
    EXPECT_EQ(warnings.begin()->first, "DOCKER_HOST");
    EXPECT_FALSE(find_event(nonsense.err, "the Docker Engine socket is missing")) << nonsense.err;
}

// A primary cache folder that cannot serve is said, not used and not
// remembered: the next start, without the setting, is the default's as a
// host that never set anything; a second start there never says "remembered".
TEST_F(CacheFolderAtStart, ACacheFolderThatCannotServeIsNeverRemembered) {
    const std::vector<std::pair<std::string, std::string>> bad{
        {"TMBR_CACHE_HOST_PATH", "/proc/tamber-cache"},
        {"TMBR_CACHE_HOST_PATH", "/var/lib/tamber/a-file"},
        {"TMBR_CACHE_HOST_PATH", "/sys/kernel/tamber"},
        {"HF_HOME", "/proc/hf"},
        {"", ""},  // nothing set, twice
    };
    for (const auto& [setting, value] : bad) {
        SCOPED_TRACE(setting + "=" + value);
        fs::remove(host().path("/etc/tamber/worker-state.json"));
        for (int start = 1; start <= 2; ++start) {
            SCOPED_TRACE(fmt::format("start {}", start));
            std::map<std::string, std::string> env;
            if (start == 1 && !setting.empty()) env[setting] = value;
            const Finished result = start_in_private_folder(env);
            const auto said = find_event(result.err, "primary cache folder");
            ASSERT_TRUE(said) << result.err;
            EXPECT_EQ(said->value("path", ""), "/var/lib/tamber/hf-cache");
            EXPECT_EQ(said->value("source", ""), "default");
            EXPECT_FALSE(said->contains("to_change"));
            const auto warnings = setting_warnings(result.err);
            ASSERT_EQ(warnings.size(), start == 1 && !setting.empty() ? 1u : 0u) << result.err;
            if (!warnings.empty()) {
                EXPECT_EQ(warnings.begin()->first, setting);
                EXPECT_EQ(warnings.begin()->second.value("using", ""), "/var/lib/tamber/hf-cache");
            }
            const auto state = host().read_file("/etc/tamber/worker-state.json");
            EXPECT_TRUE(!state || !nlohmann::json::parse(*state).contains("localModelsPath")) << *state;
        }
    }
    EXPECT_FALSE(fs::exists(host().path("/var/lib/tamber/a-file/hub")));
}

// A manifest's cache disk whose folder is missing (a disk not mounted) is
// left out with one WARN and never made; once there it is the primary and
// remembered; gone again, the remembered folder is not made either, and the
// disk's one WARN says it.
TEST_F(CacheFolderAtStart, AMissingCacheDiskIsLeftOutAndNeverMade) {
    fs::create_directories(host().path("/var/lib/tamber/nvme0"));  // the mount point
    host().write_file("/etc/tamber/manifest.json",
                      R"({"image":"","dataRoot":"/var/lib/tamber/data",)"
                      R"("cacheDisks":[{"hostPath":"/var/lib/tamber/nvme0/models","label":"nvme0"}]})");
    const std::string disk = "/var/lib/tamber/nvme0/models";
    struct Step {
        bool mounted;
        std::string path;
        std::string source;
        bool disk_warned;
        bool remembered_warned;
    };
    const std::vector<Step> steps{
        {false, "/var/lib/tamber/hf-cache", "default", true, false},
        {false, "/var/lib/tamber/hf-cache", "default", true, false},
        {true, disk, "the manifest's cache disk", false, false},
        // The remembered folder is the disk's: the disk's warning alone says it.
        {false, "/var/lib/tamber/hf-cache", "default", true, false},
    };
    for (std::size_t index = 0; index < steps.size(); ++index) {
        const Step& step = steps[index];
        SCOPED_TRACE(fmt::format("start {}", index + 1));
        if (step.mounted) {
            fs::create_directories(host().path(disk));
        } else {
            fs::remove_all(host().path(disk));
        }
        const Finished result = start_in_private_folder({});
        EXPECT_EQ(result.exit.code, 1) << result.err;
        const auto said = find_event(result.err, "primary cache folder");
        ASSERT_TRUE(said) << result.err;
        EXPECT_EQ(said->value("path", ""), step.path);
        EXPECT_EQ(said->value("source", ""), step.source);
        EXPECT_EQ(fs::exists(host().path(disk)), step.mounted);

        std::size_t disk_warnings = 0;
        for (const auto& event : log_events(result.err)) {
            const auto fields = event.value("fields", nlohmann::json::object());
            if (fields.value("message", "") != "a cache disk of the node manifest is left out: its folder cannot serve") {
                continue;
            }
            ++disk_warnings;
            EXPECT_EQ(fields.value("host_path", ""), disk);
            EXPECT_EQ(fields.value("label", ""), "nvme0");
            EXPECT_EQ(fields.value("primary", ""), "/var/lib/tamber/hf-cache");
        }
        EXPECT_EQ(disk_warnings, step.disk_warned ? 1u : 0u) << result.err;
        EXPECT_EQ(find_event(result.err, "the remembered primary cache folder cannot serve; it is kept for when it can")
                      .has_value(),
                  step.remembered_warned)
            << result.err;
        const auto state = host().read_file("/etc/tamber/worker-state.json");
        if (index < 2) EXPECT_TRUE(!state || !nlohmann::json::parse(*state).contains("localModelsPath")) << *state;
        if (index >= 2) {
            ASSERT_TRUE(state);
            EXPECT_EQ(nlohmann::json::parse(*state).value("localModelsPath", ""), disk);
        }
    }
}

// A folder that /etc/fstab mounts a disk on, with nothing mounted there now:
// a cache folder that a setting names below it is not made (it would fill
// the file system beneath), is said once and is never remembered; once the
// disk is mounted it is made and used. The private host's own /etc/fstab is a
// private file bound over the host's one.
TEST_F(CacheFolderAtStart, NothingIsMadeBelowAMountPointWithNothingMounted) {
    const std::string mount_point = "/var/lib/tamber/disk0";
    fs::create_directories(host().path(mount_point));
    host().write_file("/var/lib/tamber/fstab", "# a private fstab\nLABEL=models " + mount_point +
                                                   " ext4 defaults,nofail 0 2\n");
    const auto run_in_host = [this](const std::string& command) {
        auto process = host().start({"/bin/sh", "-c", command}, {});
        const auto exit = process->wait_exit();
        ASSERT_TRUE(exit && exit->code == 0) << command << ": " << process->err();
    };
    run_in_host("mount --bind /var/lib/tamber/fstab /etc/fstab");

    struct Step {
        std::string setting;
        std::string value;
        bool mounted;
    };
    const std::vector<Step> steps{
        {"TMBR_CACHE_HOST_PATH", mount_point + "/models", false},
        {"HF_HOME", mount_point + "/hf", false},
        {"TMBR_CACHE_HOST_PATH", mount_point + "/models", true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(fmt::format("{}={}{}", step.setting, step.value, step.mounted ? ", mounted" : ""));
        fs::remove(host().path("/etc/tamber/worker-state.json"));
        if (step.mounted) run_in_host("mount -t tmpfs -o mode=0755 models " + mount_point);
        for (int start = 1; start <= 2; ++start) {
            SCOPED_TRACE(fmt::format("start {}", start));
            std::map<std::string, std::string> env;
            if (start == 1) env[step.setting] = step.value;
            const Finished result = start_in_private_folder(env);
            EXPECT_EQ(result.exit.code, 1) << result.err;
            const auto said = find_event(result.err, "primary cache folder");
            ASSERT_TRUE(said) << result.err;
            const auto warnings = setting_warnings(result.err);
            const auto state = host().read_file("/etc/tamber/worker-state.json");
            const std::string remembered = state ? nlohmann::json::parse(*state).value("localModelsPath", "") : "";
            if (step.mounted) {
                EXPECT_TRUE(warnings.empty()) << result.err;
                EXPECT_EQ(said->value("path", ""), step.value);
                EXPECT_EQ(remembered, step.value);
                EXPECT_TRUE(fs::is_directory(host().path(step.value)));
                continue;
            }
            EXPECT_EQ(said->value("path", ""), "/var/lib/tamber/hf-cache");
            EXPECT_EQ(said->value("source", ""), "default");
            EXPECT_EQ(remembered, "");
            EXPECT_FALSE(fs::exists(host().path(step.value)));
            ASSERT_EQ(warnings.size(), start == 1 ? 1u : 0u) << result.err;
            if (start == 1) {
                const auto& [setting, fields] = *warnings.begin();
                EXPECT_EQ(setting, step.setting);
                EXPECT_EQ(fields.value("message", ""), kUnusable);
                EXPECT_EQ(fields.value("using", ""), "/var/lib/tamber/hf-cache");
                EXPECT_EQ(fields.value("problem", ""),
                          step.value + " lies on a disk that is not mounted: " + mount_point +
                              " is a mount point in /etc/fstab with nothing mounted on it; mount the disk there, or "
                              "name a folder on a disk that is mounted");
            }
        }
    }
}

// A file the worker takes its identity or state from is never waited on
// (a FIFO), never read without bound (a link to /dev/zero), and never taken
// from another user (their file, or their link): the manifest is left out
// with one WARN naming the file, why and the fix; the id files and the
// identity end the start, naming them and the fix, and are left as they are.
TEST_F(IdentityAtStart, FilesTheWorkerTrustsNeverHangTheStartNorComeFromAnotherUser) {
    const std::string manifest = "/etc/tamber/manifest.json";
    const std::string machine_id = "/etc/tamber/machine-id";
    const std::string record = "/etc/tamber/identity/identity.json";
    const std::string node_id = "/var/lib/tamber/.tamber-node-id";
    const std::string good_manifest = R"({"image":"","dataRoot":"/var/lib/tamber/data"})";
    const auto fifo = [this](const std::string& inside) {
        return [this, inside] { ASSERT_EQ(::mkfifo(host().path(inside).c_str(), 0600), 0); };
    };
    const auto link = [this](const std::string& inside, const std::string& target) {
        return [this, inside, target] { fs::create_symlink(target, host().path(inside)); };
    };
    const auto foreign_file = [this](const std::string& inside, const std::string& content) {
        return [this, inside, content] {
            host().write_file(inside, content);
            ASSERT_EQ(::chown(host().path(inside).c_str(), 65534, 65534), 0);
        };
    };
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string said;  // in the manifest's WARN; or, for an id file or the identity, the start of the last line
        bool ends_the_start;
    };
    const std::vector<Case> cases{
        {"a manifest that is a FIFO", fifo(manifest), manifest + " is a FIFO, not a regular file: replace", false},
        {"a manifest linked to /dev/zero", link(manifest, "/dev/zero"),
         manifest + " is a character device, not a regular file", false},
        {"a manifest linked to nothing", link(manifest, "/etc/tamber/gone.json"),
         manifest + " is a symbolic link to /etc/tamber/gone.json, which is missing: make the link lead to the file",
         false},
        {"a manifest larger than a manifest is",
         [this, manifest] { host().write_file(manifest, std::string(5u << 20, ' ')); },
         manifest + " is 5242880 bytes, more than the 4194304 bytes such a file may be", false},
        {"another user's manifest", foreign_file(manifest, good_manifest),
         manifest + " is owned by uid 65534, neither root nor the worker's user: check its content, then chown root",
         false},
        {"another user's link to a manifest",
         [&] {
             host().write_file("/etc/tamber/real.json", good_manifest);
             fs::create_symlink("/etc/tamber/real.json", host().path(manifest));
             ASSERT_EQ(::lchown(host().path(manifest).c_str(), 65534, 65534), 0);
         },
         manifest + " is a symbolic link owned by uid 65534", false},
        {"a machine id that is a FIFO", fifo(machine_id),
         "[worker] config: the machine id file " + machine_id + " is a FIFO, not a regular file: replace " + machine_id +
             " with a regular file, or remove it to make a new installation id",
         true},
        {"a machine id linked to /dev/zero", link(machine_id, "/dev/zero"),
         "[worker] config: the machine id file " + machine_id + " is a character device, not a regular file", true},
        {"another user's machine id", foreign_file(machine_id, "0b6a1c2d-3e4f-4a5b-8c6d-7e8f9a0b1c2d\n"),
         "[worker] config: the machine id file " + machine_id + " is owned by uid 65534", true},
        {"an identity record that is a FIFO", fifo(record),
         "[worker] identity store: " + record + " is a FIFO, not a regular file", true},
        {"an identity record linked to nothing", link(record, "/etc/tamber/identity/gone.json"),
         "[worker] identity store: " + record + " is a symbolic link to /etc/tamber/identity/gone.json, which is missing",
         true},
        {"a node id file that is a FIFO", fifo(node_id),
         "[worker] config: the node id file " + node_id + " is a FIFO, not a regular file", true},
        {"another user's node id file", foreign_file(node_id, "node-7\n"),
         "[worker] config: the node id file " + node_id + " is owned by uid 65534", true},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        for (const std::string& inside : {manifest, machine_id, record, node_id, std::string("/etc/tamber/real.json")}) {
            fs::remove(host().path(inside));
        }
        item.arrange();
        const auto before = fs::symlink_status(host().path(item.ends_the_start ? "/" : manifest)).type();
        const Finished result = start_in_private_folder({});
        EXPECT_EQ(result.exit.code, 1) << result.err;
        if (item.ends_the_start) {
            EXPECT_TRUE(last_line(result.err).starts_with(item.said)) << last_line(result.err);
        } else {
            EXPECT_TRUE(last_line(result.err).starts_with(kNotEnrolled)) << result.err;
            const auto warns = warn_events(result.err);
            EXPECT_EQ(warns.size(), 1u) << result.err;
            if (warns.empty()) continue;
            const auto fields = warns.front().value("fields", nlohmann::json::object());
            EXPECT_EQ(fields.value("message", ""), "the node manifest does not read; it is left out until it is fixed");
            EXPECT_EQ(fields.value("path", ""), manifest);
            EXPECT_TRUE(fields.value("error", "").starts_with(item.said)) << fields.dump();
            EXPECT_EQ(fs::symlink_status(host().path(manifest)).type(), before);
        }
    }
    for (const std::string& inside : {manifest, machine_id, record, node_id, std::string("/etc/tamber/real.json")}) {
        fs::remove(host().path(inside));
    }
}

// The starts that end with status 1 for a host path that cannot serve: each
// names the path and the fix (and is listed under the README's "Exit statuses").
TEST_F(IdentityAtStart, StartsThatEndAtAHostPathSayTheFix) {
    struct Case {
        std::string name;
        std::string arrange;  // a command inside the private host
        std::map<std::string, std::string> env;
        std::vector<std::string> said;  // the start of the last line, then texts within it
        std::string undo;
    };
    const std::vector<Case> cases{
        {"/run read-only", "mount -o remount,ro /run", {},
         {"[worker] cannot acquire the tamber-worker node lock at ", "Read-only file system",
          "is on a read-only file system; the node lock needs it writable", "mount -o remount,rw"},
         "mount -o remount,rw /run"},
        {"/run/lock a file", "rm -rf /run/lock && echo not-a-folder > /run/lock", {},
         {"[worker] cannot acquire the tamber-worker node lock at /run/lock/tamber-worker.lock: ",
          "an entry on the path to /run/lock is a file where a folder belongs; remove it"},
         "rm -f /run/lock"},
        {"/etc/tamber read-only", "mount -o remount,ro /etc/tamber", {},
         {"[worker] io: /etc/tamber/machine-id: Read-only file system: the installation id is kept in "
          "/etc/tamber/machine-id; make /etc/tamber a folder the worker's user may write"},
         "mount -o remount,rw /etc/tamber"},
        {"the machine id's folder a file", "true", {{"TMBR_MACHINE_ID_FILE", "/var/lib/tamber/a-file/machine-id"}},
         {"[worker] io: /var/lib/tamber/a-file: Not a directory: the installation id is kept in "
          "/var/lib/tamber/a-file/machine-id; make /var/lib/tamber/a-file a folder the worker's user may write"},
         "true"},
        {"a machine id on /proc", "true", {{"TMBR_MACHINE_ID_FILE", "/proc/tamber-machine-id"}},
         {"[worker] config: the machine id file /proc/tamber-machine-id is on the kernel's /proc file system, which "
          "keeps no files: set TMBR_MACHINE_ID_FILE to a file path on the disk meant to keep the id"},
         "true"},
        // A new id at every read: never an installation id.
        {"the kernel's random UUID as the machine id", "true",
         {{"TMBR_MACHINE_ID_FILE", "/proc/sys/kernel/random/uuid"}},
         {"[worker] config: the machine id file /proc/sys/kernel/random/uuid is on the kernel's /proc file system"},
         "true"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        run_in_host(item.arrange);
        const Finished result = start_in_private_folder(item.env);
        run_in_host(item.undo);
        EXPECT_EQ(result.exit.code, 1) << result.err;
        const std::string line = last_line(result.err);
        ASSERT_FALSE(item.said.empty());
        EXPECT_TRUE(line.starts_with(item.said.front())) << line;
        for (std::size_t index = 1; index < item.said.size(); ++index) {
            EXPECT_NE(line.find(item.said[index]), std::string::npos) << line;
        }
    }
}

// A worker state file that does not read (a stray comma, a folder, a version
// this worker does not know) is said once, naming the file, why and what is
// used instead; it is never written over, so the folder it remembers is used
// again once it is repaired.
TEST_F(CacheFolderAtStart, AStateFileThatDoesNotReadIsSaidAndKept) {
    const std::string state = "/etc/tamber/worker-state.json";
    const Finished first = start_in_private_folder({{"TMBR_CACHE_HOST_PATH", "/var/lib/tamber/cacheA"}});
    const std::optional<std::string> remembered = host().read_file(state);
    ASSERT_TRUE(remembered && remembered->find("/var/lib/tamber/cacheA") != std::string::npos) << first.err;

    struct Damage {
        std::string name;
        std::function<void()> make;
        std::string error;  // within the WARN's error
    };
    const std::vector<Damage> damages{
        {"a stray comma",
         [&] { host().write_file(state, R"({"version":1,"localModelsPath":"/var/lib/tamber/cacheA",})", fs::perms(0600)); },
         "line 1"},
        {"a folder", [&] { fs::create_directories(host().path(state)); }, "is a folder, not a regular file"},
        {"version 2",
         [&] { host().write_file(state, R"({"version":2,"localModelsPath":"/var/lib/tamber/cacheA"})", fs::perms(0600)); },
         "unsupported worker state v2"},
    };
    const std::string warned =
        "the worker state does not read; the remembered cache folder and lighting effects in it are left out until it "
        "is fixed";
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.name);
        fs::remove_all(host().path(state));
        damage.make();
        const std::optional<std::string> damaged = host().read_file(state);
        for (const std::string chosen : {"", "/var/lib/tamber/cacheB"}) {
            SCOPED_TRACE(chosen);
            std::map<std::string, std::string> env;
            if (!chosen.empty()) env["TMBR_CACHE_HOST_PATH"] = chosen;
            const Finished result = start_in_private_folder(env);
            EXPECT_EQ(result.exit.code, 1) << result.err;
            const auto warns = warn_events(result.err);
            ASSERT_EQ(warns.size(), 1u) << result.err;
            const auto fields = warns.front().value("fields", nlohmann::json::object());
            EXPECT_EQ(fields.value("message", ""), warned);
            EXPECT_EQ(fields.value("path", ""), state);
            EXPECT_NE(fields.value("error", "").find(damage.error), std::string::npos) << fields.dump();
            const std::string primary = chosen.empty() ? "/var/lib/tamber/hf-cache" : chosen;
            EXPECT_TRUE(fields.value("using", "").starts_with(primary + " as the primary cache folder")) << fields.dump();
            EXPECT_FALSE(fields.value("fix", "").empty());
            const auto said = find_event(result.err, "primary cache folder");
            ASSERT_TRUE(said) << result.err;
            EXPECT_EQ(said->value("path", ""), primary);
            // Left as it was: never replaced by a state without the remembered folder.
            EXPECT_EQ(host().read_file(state), damaged);
            EXPECT_EQ(fs::is_directory(host().path(state)), damage.name == "a folder");
        }
    }
    // Repaired, the remembered folder is back.
    fs::remove_all(host().path(state));
    host().write_file(state, *remembered, fs::perms(0600));
    const Finished repaired = start_in_private_folder({});
    const auto said = find_event(repaired.err, "primary cache folder");
    ASSERT_TRUE(said) << repaired.err;
    EXPECT_EQ(said->value("path", ""), "/var/lib/tamber/cacheA");
    EXPECT_TRUE(warn_events(repaired.err).empty()) << repaired.err;
}

}  // namespace
}  // namespace tamber_worker::e2e
