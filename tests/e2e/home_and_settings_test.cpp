// HOME, read in one place by one rule, and settings that were silent at start
// or said only at their first use: each is one WARN at start, or the start
// ends with a fix that applies.
#include <csignal>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "e2e/settings_at_start.hpp"
#include "enrollment/self_enroll.hpp"

namespace tamber_worker::e2e {
namespace {

// Root's home and /tmp are the private host's own, and `/` is read-only there:
// a node id kept in root's home lands in the private host, and one the start
// would write into `/` fails instead of reaching the host's root folder.
class HomeAtStart : public SettingsAtStart {
protected:
    void SetUp() override {
        SettingsAtStart::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        run_in_host("mount -t tmpfs -o mode=0700 tmpfs /root && mount -t tmpfs -o mode=1777 tmpfs /tmp && "
                    "mount -o remount,bind,ro /");
    }

    // A start with HOME as given (none: unset).
    Finished start_with_home(const std::optional<std::string>& home) {
        std::map<std::string, std::string> env{{"DISCOVERY_ENABLED", "false"}};
        if (home) env["HOME"] = *home;
        const std::string unset = home ? "" : "env -u HOME ";
        return run_worker(env, {"-c", fmt::format("cd /var/lib/tamber && exec {}{} run", unset, TMBR_WORKER_BINARY)},
                          "/bin/sh");
    }
};

// Empty is unset: the node id lives in the home folder of the worker's user
// in the password database. "/" is the root folder, no home: one WARN, and the
// same. A file gives the start's end with a fix that applies.
TEST_F(HomeAtStart, HomeIsReadOnceWithOneRule) {
    const std::string kept = "/root/.tamber-node-id";
    const std::string using_text = "the node id file " + kept;
    struct Case {
        std::string name;
        std::optional<std::string> home;
        bool warned;             // one WARN naming HOME
        std::string last_line;   // its start
    };
    const std::vector<Case> cases{
        {"unset", std::nullopt, false, std::string(kNotEnrolled)},
        {"empty", "", false, std::string(kNotEnrolled)},
        {"the root folder", "/", true, std::string(kNotEnrolled)},
        {"the root folder, spelled otherwise", "//.", true, std::string(kNotEnrolled)},
        {"a file", "/var/lib/tamber/a-file", false,
         "[worker] config: HOME \"/var/lib/tamber/a-file\" is a file, not a folder: set HOME to an existing folder the "
         "worker may write (the node id file is $HOME/.tamber-node-id), or unset it to keep the node id in "
         "/root/.tamber-node-id, or set NODE_ID"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        run_in_host("rm -f /root/.tamber-node-id");
        const Finished result = start_with_home(item.home);
        EXPECT_EQ(result.exit.code, 1) << result.err;
        EXPECT_TRUE(last_line(result.err).starts_with(item.last_line)) << last_line(result.err);
        const auto warnings = setting_warnings(result.err);
        ASSERT_EQ(warnings.size(), item.warned ? 1u : 0u) << result.err;
        if (item.warned) {
            const auto& [setting, fields] = *warnings.begin();
            EXPECT_EQ(setting, "HOME");
            EXPECT_EQ(fields.value("message", ""), kUnusable);
            EXPECT_EQ(fields.value("value", ""), *item.home);
            EXPECT_EQ(fields.value("using", ""), using_text);
            EXPECT_TRUE(fields.value("problem", "").starts_with("is the root folder")) << fields.dump();
        }
        const bool made = item.last_line == kNotEnrolled;
        EXPECT_EQ(fs::exists(host().path(kept)), made);
        if (made) {
            const auto probe = find_event(result.err, "gpu probe");
            ASSERT_TRUE(probe) << result.err;
            EXPECT_EQ(probe->value("node_id", ""), host().read_file(kept).value_or("(none)"));
        }
    }
}

class SettingsJudgedAtStart : public SettingsAtStart {};

// Settings said only when a benchmark ran, or not at all: each is one WARN at
// start, judged as at its use.
TEST_F(SettingsJudgedAtStart, EachIsJudgedAtStartAsAtItsUse) {
    run_in_host("mkdir -p /var/lib/tamber/open /var/lib/tamber/theirs && chmod 0777 /var/lib/tamber/open && "
                "chown 65534:65534 /var/lib/tamber/theirs && echo tb_enroll_theirs > /var/lib/tamber/their-token && "
                "chown 65534:65534 /var/lib/tamber/their-token");
    const std::string exec_used = "benchmarks fail until it names a folder";
    const std::string corpus_used = "benchmark prompt corpora cannot be kept until it names a folder";
    const std::string release_used = "the release base the controller names, else one made from the controller address";
    const std::vector<Case> cases{
        // Root makes and writes the benchmark's folders only beneath folders no other user can change.
        {"TMBR_BENCH_EXEC_DIR", "/var/lib/tamber/open", kUnusable, exec_used},
        {"TMBR_BENCH_EXEC_DIR", "/var/lib/tamber/theirs", kUnusable, exec_used},
        {"TMBR_BENCH_EXEC_DIR", "/var/lib/tamber/theirs/exec", kUnusable, exec_used},
        {"TMBR_BENCH_CORPUS_DIR", "/var/lib/tamber/open", kUnusable, corpus_used},
        {"TMBR_BENCH_CORPUS_DIR", "/var/lib/tamber/theirs/corpus", kUnusable, corpus_used},
        // No DNS name is longer than 253 bytes.
        {"TMBR_CONTROLLER_RELEASE_URL", "https://" + std::string(254, 'r') + ":8443/releases", kUnusable, release_used},
        // Another user's token file is never read as the token.
        {"TMBR_SELF_ENROLL_FILE", "/var/lib/tamber/their-token", kUnusable, enrollment::kUnreadableTokenFileUsed, {},
         "[worker] config: TMBR_SELF_ENROLL_FILE requires a controller URL in TMBR_CONTROLLER_URLS"},
    };
    expect_each_said_once(cases);

    // A host of 6,000 bytes: one WARN (its value shortened in the log), naming the host's length.
    const Finished long_host = start_in_private_folder(
        {{"TMBR_CONTROLLER_RELEASE_URL", "https://" + std::string(6000, 'r') + "/releases"}});
    EXPECT_TRUE(last_line(long_host.err).starts_with(kNotEnrolled)) << long_host.err;
    const auto warnings = setting_warnings(long_host.err);
    ASSERT_EQ(warnings.size(), 1u) << long_host.err;
    EXPECT_EQ(warnings.begin()->first, "TMBR_CONTROLLER_RELEASE_URL");
    EXPECT_EQ(warnings.begin()->second.value("message", ""), kUnusable);
    EXPECT_EQ(warnings.begin()->second.value("problem", ""), "its host is 6000 bytes long (a host name is at most 253)");
    EXPECT_EQ(warnings.begin()->second.value("using", ""), release_used);

    // At the bounds, and root's own folders: no word.
    const std::string longest_host = fmt::format("{0}.{0}.{0}.{1}", std::string(63, 'r'), std::string(61, 'r'));
    ASSERT_EQ(longest_host.size(), 253u);
    const Finished result = start_in_private_folder({{"TMBR_CONTROLLER_RELEASE_URL", "https://" + longest_host + "/r"},
                                                     {"TMBR_BENCH_EXEC_DIR", "/var/lib/tamber/exec"},
                                                     {"TMBR_BENCH_CORPUS_DIR", "/var/lib/tamber/a-folder/corpus"}});
    EXPECT_TRUE(last_line(result.err).starts_with(kNotEnrolled)) << result.err;
    EXPECT_TRUE(setting_warnings(result.err).empty()) << result.err;
}

class ManifestFolderAtStart : public SettingsAtStart {
protected:
    // The WARNs that name the folder.
    static std::size_t warns_naming(const std::string& err, const std::string& folder) {
        std::size_t count = 0;
        for (const auto& event : warn_events(err)) count += event.dump().find(folder) != std::string::npos ? 1 : 0;
        return count;
    }
};

// A manifest in a folder another user can change is said once, with what is
// not kept beside it: the worker state and the listeners' let-in memories are
// neither read nor written there, nor said again, not even once the worker
// is enrolled and its listeners run.
TEST_F(ManifestFolderAtStart, AManifestFolderRefusedIsSaidOnce) {
    const std::string theirs = "/var/lib/tamber/theirs";
    run_in_host(fmt::format("mkdir -p {0} && chown 65534:65534 {0}", theirs));
    const std::string manifest = theirs + "/manifest.json";
    const std::string refused =
        "no node manifest, and no worker state or let-in memory kept beside it, until only root or the worker's user "
        "can change its folder; no cache disks and no shared origin, peer serving off, the primary cache folder from "
        "TMBR_CACHE_HOST_PATH, HF_HOME or the default";
    expect_each_said_once({{"TMBR_MANIFEST_PATH", manifest, kUnusable, refused, {}, std::string(kNotEnrolled), true}});

    // Enrolled, its listeners running, then stopped: still the one WARN.
    auto controller = host().start({TMBR_TEST_CONTROLLER_BINARY, "--dir", "/run/test-controller"}, {});
    ASSERT_TRUE(controller->wait_for_out("enrollment files written")) << controller->out() << controller->err();
    std::map<std::string, std::string> env{{"TMBR_MANIFEST_PATH", manifest}};
    std::istringstream lines(host().read_file("/run/test-controller/worker.env").value_or(""));
    for (std::string line; std::getline(lines, line);) {
        const auto equals = line.find('=');
        if (equals != std::string::npos) env.emplace(line.substr(0, equals), line.substr(equals + 1));
    }
    auto worker = start_worker(env);
    EXPECT_TRUE(controller->wait_for_out("<- (session 0) worker:register")) << controller->out() << worker->err();
    worker->send_signal(SIGTERM);
    const auto exit = worker->wait_exit();
    ASSERT_TRUE(exit) << worker->err();
    EXPECT_EQ(exit->code, 0) << worker->err();
    controller->send_signal(SIGINT);
    (void)controller->wait_exit();
    EXPECT_EQ(warns_naming(worker->err(), theirs), 1u) << worker->err();
    EXPECT_TRUE(fs::is_empty(host().path(theirs)));
}

}  // namespace
}  // namespace tamber_worker::e2e
