/*
 * Checks how a node manifest becomes a docker create command line, and how an apply swaps the
 * application container for a new one. The first three tests need no docker and at most a
 * temporary directory. The RealApply tests run docker against a private daemon shared by the
 * suite, and are skipped when that daemon or its images cannot be had. They build a manifest,
 * apply it, and then ask docker what is left. The container name is the same in all of them and
 * the daemon outlives each test, so a test that starts containers removes the last one at its end.
 */
#include <sys/stat.h>

#include "containers/app_container.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "containers/docker_cli.hpp"
#include "support/config_fixtures.hpp"
#include "support/private_dockerd.hpp"

namespace tamber_worker::containers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets only these three values and leaves the rest at the defaults of node::Manifest.
// HealthPortAndInspection depends on that: the untouched mode gives port 8001, while "controller"
// gives 8080.
node::Manifest base_manifest() {
    node::Manifest manifest;
    manifest.image = "tamber-app:1";
    manifest.container_name = "tamber-app-test";
    manifest.data_root = "/srv/tamber";
    return manifest;
}

TEST(AppContainerArguments, FollowTheManifestAndKeepSecretsOffTheCommandLine) {
    auto manifest = base_manifest();
    manifest.restart_policy = "always";
    manifest.network_mode = "bridge";
    manifest.gpus.selection = std::vector<std::uint32_t>{2, 3};
    // A blank container path falls back to the host path, so this disk is expected as
    // /mnt/a:/mnt/a:ro. The second disk leaves read_only unset and gets no suffix.
    manifest.cache_disks = {{.host_path = "/mnt/a", .container_path = "  ", .read_only = true},
                            {.host_path = "/mnt/b", .container_path = "/models"}};
    // Written as B, A and expected as A, B: the variables come out ordered by name, whatever the
    // order in the manifest.
    manifest.env = {{"B", "2"}, {"A", "1"}};
    // The key is the container's port and the value the host's, the reverse of docker's own order:
    // this entry is expected as 18080:8080.
    manifest.ports = {{"8080", 18080}};
    // A secret appears as "-e HF_TOKEN" with no value. Docker then takes the value from the
    // environment of its own process, so it does not show in a process listing of the command
    // line.
    const auto arguments = app_container_create_arguments(manifest, "/run/tamber", {{"HF_TOKEN", "s3cret"}});
    EXPECT_EQ(arguments, (std::vector<std::string>{
                             "create", "--name", "tamber-app-test", "--restart", "always", "--network", "bridge",
                             "--gpus", "device=2,3", "-v", "/var/run/docker.sock:/var/run/docker.sock", "-v",
                             "/run/tamber:/run/tamber", "-v", "/srv/tamber:/srv/tamber", "-v", "/mnt/a:/mnt/a:ro", "-v",
                             "/mnt/b:/models", "-e", "A=1", "-e", "B=2", "-e", "HF_TOKEN", "-p", "18080:8080",
                             "tamber-app:1"}));
    // Looks inside each argument, so a value joined to its name, as in HF_TOKEN=s3cret, is caught
    // too.
    for (const auto& argument : arguments) EXPECT_EQ(argument.find("s3cret"), std::string::npos);

    // Each row lists the options that must come straight after the container name. A restart
    // policy of "no" or "" shows as --network coming first, with no --restart before it.
    const struct {
        std::string restart;
        node::Gpus gpus;
        std::string network;
        std::vector<std::string> expected_options;
    } cases[] = {
        {"no", {std::string("all")}, "host", {"--network", "host", "--gpus", "all"}},
        {"", {std::string("none")}, "host", {"--network", "host"}},
        {"unless-stopped", {std::vector<std::uint32_t>{}}, "host", {"--restart", "unless-stopped", "--network", "host"}},
    };
    for (const auto& c : cases) {
        auto variant = base_manifest();
        variant.restart_policy = c.restart;
        variant.gpus = c.gpus;
        variant.network_mode = c.network;
        // Declared in each row, although all rows use the host network, so that the check for -p
        // below has a port that could have been published.
        variant.ports = {{"8080", 18080}};
        const auto got = app_container_create_arguments(variant, "/run/tamber", {});
        // Skips "create", "--name" and the name itself, then takes as many arguments as the row
        // lists: four for the first row, at positions 3 to 6.
        const std::vector<std::string> options(got.begin() + 3, got.begin() + 3 + static_cast<long>(c.expected_options.size()));
        EXPECT_EQ(options, c.expected_options) << c.restart;
        EXPECT_EQ(std::ranges::find(got, "-p"), got.end()) << "no published ports on the host network";
    }
}

TEST(AppContainerArguments, HealthPortAndInspection) {
    auto worker = base_manifest();
    EXPECT_EQ(app_health_port(worker), 8001);
    worker.env = {{"TMBR_WORKER_HEALTH_PORT", "9000"}};
    EXPECT_EQ(app_health_port(worker), 9000);
    // A value that is not a number counts as unset and gives the default, not an error.
    worker.env = {{"TMBR_WORKER_HEALTH_PORT", "ninety"}};
    EXPECT_EQ(app_health_port(worker), 8001);
    auto app = base_manifest();
    // In controller mode the port is read from PORT instead of TMBR_WORKER_HEALTH_PORT, and has
    // its own default.
    app.mode = "controller";
    app.env = {{"PORT", "7000"}};
    EXPECT_EQ(app_health_port(app), 7000);
    app.env = {};
    EXPECT_EQ(app_health_port(app), 8080);

    // The top-level address is empty, as it is for a container on a user-defined network, and so
    // is that of network "a". The search has to go on to "b" to find 10.1.0.5.
    const auto inspection = read_app_container_inspection(R"([{"State":{"Status":"running","Running":true,
        "Health":{"Status":"starting"}},"Config":{"Image":"tamber-app:1"},
        "NetworkSettings":{"IPAddress":"","Networks":{"a":{"IPAddress":""},"b":{"IPAddress":"10.1.0.5"}}}}])");
    EXPECT_TRUE(inspection.exists && inspection.running);
    EXPECT_EQ(inspection.health, "starting");
    EXPECT_EQ(inspection.address, "10.1.0.5");
    // An empty list and text that is not JSON both mean that there is no such container; neither
    // is reported as a failure.
    EXPECT_FALSE(read_app_container_inspection("[]").exists);
    EXPECT_FALSE(read_app_container_inspection("Error: No such object").exists);
}

TEST(ResolveBindSource, RefusesBlankMissingAndSystemPaths) {
    testing::TempDir dir;
    fs::create_directory_symlink("/etc", dir / "to-etc");
    EXPECT_EQ(resolve_bind_source("   ").error().display(), "refusing an empty bind-mount source");
    // The spaces around the path are trimmed before it is resolved: the message must name the path
    // without them.
    const auto missing = resolve_bind_source(" " + (dir / "missing").string() + " ");
    EXPECT_TRUE(missing.error().display().starts_with("refusing to bind-mount " + (dir / "missing").string() + ": cannot resolve path ("));
    // The link is called to-etc, which does not itself contain "/etc", so finding that text means
    // the refusal names the resolved target and not just the path it was given.
    EXPECT_NE(resolve_bind_source((dir / "to-etc").string()).error().display().find("/etc"), std::string::npos);
    EXPECT_EQ(*resolve_bind_source(dir.path().string()), fs::canonical(dir.path()));
}

// GoogleTest makes a new object for each test, so the directory and the environment are fresh each
// time. What has to outlive a test, the daemon, the port and the reason to skip, is static.
class RealApply : public ::testing::Test {
protected:
    // A failure here does not fail the suite. The reason is kept, by the daemon object or in
    // skip_reason_, and SetUp turns it into a skip for each test.
    static void SetUpTestSuite() {
        dockerd_ = std::make_unique<testing::PrivateDockerd>();
        if (!dockerd_->skip_reason().empty()) return;
        // On the host network the server takes a port of the machine itself, so the process id
        // picks one between 18000 and 18999: process 12345 gets 18345. Test programs running side
        // by side then seldom meet on the same port.
        port_ = 18000 + static_cast<std::uint16_t>(::getpid() % 1000);
        // The server stops on SIGTERM like a real app: as PID 1 busybox httpd
        // would ignore it, and every "docker stop" would wait out its grace period.
        const std::string serve = fmt::format(
            R"(CMD ["/bin/busybox","sh","-c","trap 'exit 0' TERM; /bin/busybox httpd -f -p 127.0.0.1:{} -h /www & wait"])",
            port_);
        // The first image answers /health with "ok". The second exits with status 3 at once and
        // stands for a release that never becomes healthy.
        if (!dockerd_->import_busybox_image("tamber-app:1", {{"www/health", "ok\n"}}, serve) ||
            !dockerd_->import_busybox_image("tamber-app:broken", {}, R"(CMD ["/bin/busybox","sh","-c","exit 3"])")) {
            skip_reason_ = "cannot import the test images";
        }
    }
    static void TearDownTestSuite() { dockerd_.reset(); }

    void SetUp() override {
        // GTEST_SKIP returns from SetUp and the test body does not run, so no docker command is
        // issued before DOCKER_HOST is set.
        if (!dockerd_->skip_reason().empty()) GTEST_SKIP() << dockerd_->skip_reason();
        if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
        // The docker client picks its daemon from this variable. Without it the tests would rename
        // and remove containers on the machine's own daemon.
        env_.set("DOCKER_HOST", dockerd_->docker_host());
    }

    node::Manifest manifest(const std::string& image) const {
        auto m = base_manifest();
        m.image = image;
        m.data_root = (dir_ / "data").string();
        // With any restarting policy docker would keep reviving the broken image, and its state
        // would not settle at "exited".
        m.restart_policy = "no";
        m.gpus.selection = std::string("none");
        // Has to be the port the image's server listens on, as this is where the health check
        // looks.
        m.env = {{"TMBR_WORKER_HEALTH_PORT", std::to_string(port_)}};
        // Each test writes the first file itself. The second never exists, and applies still
        // succeed, so a missing TMBR_CLAIM_CODE is tolerated while a missing APP_SECRET is
        // refused, as NothingIsTouchedWhenTheInputsAreWrong shows.
        m.secrets_ref = {{"APP_SECRET", (dir_ / "secret").string()}, {"TMBR_CLAIM_CODE", (dir_ / "absent").string()}};
        return m;
    }

    // Docker inspect fails for an unknown name. The result is then a default inspection, and the
    // checks for absence rely on its exists being false.
    static AppContainerInspection state_of(const std::string& name) {
        const auto output = run_docker({"inspect", name});
        return output && output->success ? read_app_container_inspection(output->stdout_text) : AppContainerInspection{};
    }

    static inline std::unique_ptr<testing::PrivateDockerd> dockerd_;
    static inline std::string skip_reason_;
    static inline std::uint16_t port_ = 0;
    testing::TempDir dir_;
    testing::ScopedEnv env_;
    const AppApplyTiming timing_{.health_limit = 20s, .health_pause = 200ms};
};

TEST_F(RealApply, ANewContainerReplacesTheOldOnlyWhenHealthy) {
    // The leading spaces must be gone when the value reaches the container: the check below looks
    // for APP_SECRET=s3cret with nothing in between.
    std::ofstream(dir_ / "secret") << "  s3cret\n";
    const auto first = apply_app_container(manifest("tamber-app:1"), dir_ / "run", timing_);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ((*first)["ok"], true);
    EXPECT_EQ((*first)["note"], fmt::format("HTTP 200 on 127.0.0.1:{}/health", port_));
    EXPECT_EQ((*first)["container"]["running"], true);
    // Asks docker for the container's stored environment, which shows that the value arrived
    // although the create command carries only the name.
    const auto inspected = run_docker({"inspect", "--format", "{{json .Config.Env}}", "tamber-app-test"});
    ASSERT_TRUE(inspected && inspected->success);
    EXPECT_NE(inspected->stdout_text.find("APP_SECRET=s3cret"), std::string::npos) << inspected->stdout_text;

    // A broken image: the new container is removed and the previous one is back, running.
    const auto broken = apply_app_container(manifest("tamber-app:broken"), dir_ / "run", timing_);
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("new container failed health check: container exited (status: exited)"))
        << broken.error();
    EXPECT_TRUE(state_of("tamber-app-test").running);
    // Being up does not tell the two containers apart, since both use this name; the image shows
    // which one is back.
    EXPECT_EQ(state_of("tamber-app-test").image, "tamber-app:1");
    EXPECT_FALSE(state_of("tamber-app-test-old").exists);

    // An apply interrupted after moving the container aside: the next one puts it back first.
    ASSERT_TRUE(run_docker({"rename", "tamber-app-test", "tamber-app-test-old"})->success);
    // The leftover is still running on the host port the new container needs, and it occupies the
    // "-old" name. Afterwards the normal name must be in use again and "-old" free.
    const auto again = apply_app_container(manifest("tamber-app:1"), dir_ / "run", timing_);
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(state_of("tamber-app-test").running);
    EXPECT_FALSE(state_of("tamber-app-test-old").exists);
    (void)run_docker({"rm", "-f", "tamber-app-test"});
}

// Each interruption is built by hand with docker commands instead of by killing an apply midway,
// so every stage is reached exactly and on each run.
TEST_F(RealApply, AnInterruptedApplyNeverLosesThePreviousContainer) {
    const std::string name = "tamber-app-test";
    const std::string old = name + "-old";
    // Gives an empty string on failure. Two failures would compare equal, which is why previous_id
    // is checked for being empty before it is used.
    const auto id_of = [](const std::string& container) {
        const auto output = run_docker({"inspect", "--format", "{{.Id}}", container});
        return output && output->success ? output->stdout_text : std::string();
    };
    // A failed ASSERT leaves only this lambda, not the test, so the caller checks HasFatalFailure
    // after the last docker step.
    const auto docker = [](std::vector<std::string> arguments) {
        const auto output = run_docker(arguments);
        ASSERT_TRUE(output && output->success) << fmt::format("docker {}: {}", fmt::join(arguments, " "),
                                                              output ? output->stderr_text : output.error());
    };
    // Where an apply (host network) can stop once the previous container is
    // aside: the previous one still running, or stopped to free the host
    // ports; the new one not made yet, made but never started, or started.
    const struct {
        std::string stage;
        bool previous_stopped;
        std::string new_container;  // "", "created" or "started"
    } interruptions[] = {
        {"after the rename", false, ""},
        {"after the create", false, "created"},
        {"after stopping the previous one", true, "created"},
        {"during the health wait", true, "started"},
    };
    std::ofstream(dir_ / "secret") << "s3cret";
    for (const auto& interrupted : interruptions) {
        SCOPED_TRACE(interrupted.stage);
        // From the second round on this replaces the container the round before left running, so
        // each stage starts from a healthy one with a new id.
        const auto good = apply_app_container(manifest("tamber-app:1"), dir_ / "run", timing_);
        ASSERT_TRUE(good) << good.error();
        const std::string previous_id = id_of(name);
        ASSERT_FALSE(previous_id.empty());

        // A rename keeps the id and leaves the container running, so the id can follow it through
        // the whole apply.
        docker({"rename", name, old});
        if (interrupted.previous_stopped) docker({"stop", old});
        // Made from the same image as the previous container, so neither name, image nor state
        // could tell them apart afterwards; only the id can.
        if (!interrupted.new_container.empty()) docker({"create", "--name", name, "--network", "host", "tamber-app:1"});
        if (interrupted.new_container == "started") docker({"start", name});
        ASSERT_FALSE(HasFatalFailure());

        // The next apply fails: what it puts back is the previous container, running.
        const auto broken = apply_app_container(manifest("tamber-app:broken"), dir_ / "run", timing_);
        ASSERT_FALSE(broken);
        EXPECT_TRUE(broken.error().starts_with("new container failed health check: ")) << broken.error();
        EXPECT_EQ(id_of(name), previous_id);
        EXPECT_TRUE(state_of(name).running);
        EXPECT_FALSE(state_of(old).exists);
        // With -a stopped containers are listed too, and -q prints one id per line, so one newline
        // means one container on the whole daemon.
        const auto all = run_docker({"ps", "-aq"});
        ASSERT_TRUE(all && all->success);
        EXPECT_EQ(std::ranges::count(all->stdout_text, '\n'), 1) << "nothing else is left behind";
    }
    (void)run_docker({"rm", "-f", name});
}

TEST_F(RealApply, NothingIsTouchedWhenTheInputsAreWrong) {
    // An image name made of spaces counts as no image.
    auto blank = manifest("   ");
    EXPECT_EQ(apply_app_container(blank, dir_ / "run", timing_).error(), "manifest has no app container image");
    fs::create_directory(dir_ / "secret-folder");
    ASSERT_EQ(::mkfifo((dir_ / "secret-fifo").c_str(), 0600), 0);
    const struct {
        fs::path file;
        std::string error;
    } unreadable_secrets[] = {
        {dir_ / "absent", "cannot read secret files: "},
        {dir_ / "secret-folder", fmt::format("cannot read secret files: {}: Is a directory", (dir_ / "secret-folder").string())},
        // A FIFO with no writer would hold the apply for ever.
        {dir_ / "secret-fifo", fmt::format("cannot read secret files: {}: not a regular file", (dir_ / "secret-fifo").string())},
    };
    for (const auto& secret : unreadable_secrets) {
        auto unreadable_secret = manifest("tamber-app:1");
        // Replaces both references of the fixture's manifest, so the refusal can only come from
        // this file.
        unreadable_secret.secrets_ref = {{"APP_SECRET", secret.file.string()}};
        const auto refused = apply_app_container(unreadable_secret, dir_ / "run", timing_);
        ASSERT_FALSE(refused) << secret.file;
        EXPECT_TRUE(refused.error().starts_with(secret.error)) << refused.error();
    }
    auto system_root = manifest("tamber-app:1");
    fs::create_directory_symlink("/etc", dir_ / "link");
    // The last part does not exist yet, so the link before it has to be resolved all the same to
    // see that the path leads into /etc.
    system_root.data_root = (dir_ / "link" / "tamber-app-data").string();
    EXPECT_NE(apply_app_container(system_root, dir_ / "run", timing_).error().find("/etc"), std::string::npos);
    EXPECT_FALSE(fs::exists("/etc/tamber-app-data"));
    auto unmounted = manifest("tamber-app:1");
    // Docker's -v creates a missing host directory by itself, so an unmounted disk has to be
    // noticed before docker is asked.
    unmounted.cache_disks = {{.host_path = (dir_ / "not-mounted").string()}};
    EXPECT_EQ(apply_app_container(unmounted, dir_ / "run", timing_).error(),
              fmt::format("cache disk path does not exist: {} (is the disk mounted?)", (dir_ / "not-mounted").string()));
    // Covers all the refusals above at once, as each of those manifests uses this container name.
    EXPECT_FALSE(state_of("tamber-app-test").exists);
}

}  // namespace
}  // namespace tamber_worker::containers
