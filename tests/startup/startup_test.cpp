// Start-up of `run`: the prelude (node lock, the replacement's claim of the
// handover record, the crash-loop guard), the configuration checks of
// `run_worker` with their exact texts, the blocking start-up job, and the
// final wait between the connection supervisor and a termination signal.
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <optional>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/build_info.hpp"
#include "core/forked.hpp"
#include "node/handover_record.hpp"
#include "node/health.hpp"
#include "node/node_lock.hpp"
#include "startup/prelude.hpp"
#include "startup/run_worker.hpp"
#include "startup/shutdown_signal.hpp"
#include "support/config_fixtures.hpp"
#include "support/enrollment_env.hpp"
#include "support/notify_listener.hpp"
#include "support/session_harness.hpp"
#include "support/test_controller.hpp"
#include "node/worker_state.hpp"

namespace tamber_worker::startup {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;
using testing::read_file;
using Outcome = std::expected<void, core::WorkerError>;

// Makes the missing parent folders and replaces a file that is already there. The temporary stream
// closes at the end of the statement, so the text can be read as soon as this returns.
void write_text(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A GPU backend with a scripted count and inventory.
class FakeGpu final : public gpu::GpuBackend {
public:
    // The defaults describe a host whose probe works and finds no card. A test assigns an
    // unexpected value to either field to script a failing library.
    gpu::GpuResult<std::uint32_t> count = 0u;
    gpu::GpuResult<std::vector<gpu::GpuInfo>> cards = std::vector<gpu::GpuInfo>{};

    std::string name() const override { return "nvidia"; }
    gpu::GpuResult<std::uint32_t> device_count() const override { return count; }
    std::optional<std::string> driver_version() const override { return std::nullopt; }
    // The queries that start-up tests do not script answer with an error, so code that came to
    // depend on one of them would see a failure and not invented data.
    gpu::GpuResult<std::vector<gpu::GpuStat>> sample_gpus() const override { return std::unexpected("none"); }
    gpu::GpuResult<std::vector<gpu::GpuInfo>> inventory() const override { return cards; }
    gpu::GpuResult<std::vector<gpu::GpuThrottleState>> throttle_state(std::span<const std::uint32_t>) const override {
        return std::unexpected("none");
    }
    gpu::GpuResult<std::vector<gpu::GpuHealth>> health(std::span<const std::uint32_t>) const override {
        return std::unexpected("none");
    }
    gpu::GpuResult<std::vector<gpu::GpuDetails>> details() const override { return std::unexpected("none"); }
    std::optional<gpu::PcieLink> pcie_link(std::uint32_t) const override { return std::nullopt; }
};

// Runs a start-up coroutine on a private io_context with its own pool.
template <class T>
T run_on_runtime(const std::function<asio::awaitable<T>(asio::thread_pool&)>& body) {
    // The pool takes the jobs that the coroutine hands off as blocking work, while run_to_end
    // drives the coroutine itself to its result.
    asio::thread_pool blocking(2);
    T result = testing::run_to_end(body(blocking));
    // Joining waits for jobs still in the pool, so none of them is left running when the caller's
    // fixture and options go away.
    blocking.join();
    return result;
}

// Every path start-up reaches, inside one temporary folder, and a clean
// configuration environment.
class StartupEnv : public ::testing::Test {
public:
    // Declared first, so it is destroyed last, after the environment whose variables point into
    // it. Fixtures derived from this one also build their own paths from it in member
    // initializers.
    TempDir root_;
    ScopedEnv env_;
    std::shared_ptr<FakeGpu> gpu_ = std::make_shared<FakeGpu>();
    // Set by the stub that options() installs, and so the evidence that start-up got as far as the
    // health endpoint.
    bool health_started_ = false;

    void SetUp() override {
        // Values inherited from the shell that runs the tests would change the outcome. The
        // handover ones matter most: with them set, the prelude takes the start for that of a
        // replacement.
        for (const char* name : {"TMBR_CONTROLLER_URLS", "DISCOVERY_ENABLED", "TMBR_SELF_ENROLL_FILE", "TMBR_CLUSTER",
                                 "NODE_LABELS", "NODE_DISPLAY_NAME", "HF_HOME", "TMBR_HANDOVER_GENERATION",
                                 "TMBR_HANDOVER_TOKEN", "TMBR_HANDOVER_GATEWAY_PORT", "TMBR_HANDOVER_OLD_PID"}) {
            env_.unset(name);
        }
        env_.set("NODE_ID", "node-under-test");
        env_.set("HOME", root_.path().string());
        env_.set("TMBR_IDENTITY_DIR", (root_ / "identity").string());
        env_.set("TMBR_MACHINE_ID_FILE", (root_ / "machine-id").string());
        env_.set("TMBR_MANIFEST_PATH", (root_ / "etc" / "manifest.json").string());
        // The manifest's folder, as an installed host has it: the worker never makes it.
        std::filesystem::create_directories(root_ / "etc");
        env_.set("TMBR_CACHE_HOST_PATH", (root_ / "models").string());
        env_.set("TMBR_RUNTIME_DIR", (root_ / "run").string());
        // The health mode belongs to the process and not to the fixture, so it is reset before and
        // after each test; otherwise a start that ended while awaiting enrollment would colour the
        // next one.
        node::set_health_enrollment_mode(false);
    }
    void TearDown() override { node::set_health_enrollment_mode(false); }

    RunWorkerOptions options() {
        RunWorkerOptions options;
        // The factory hands out the same object that gpu_ points to, so a count or inventory that
        // a test scripts before the run is what start-up sees. Copying the shared pointer keeps
        // the backend alive for as long as the options are.
        options.make_gpu_backend = [gpu = gpu_] { return gpu; };
        options.start_health_endpoint = [this](const core::WorkerConfig&) { health_started_ = true; };
        return options;
    }

    // Runs run_worker to its end and returns its outcome. The options are moved into the
    // coroutine, which works because run_on_runtime calls the body exactly once.
    Outcome run(RunWorkerOptions worker_options) {
        return run_on_runtime<Outcome>([&](asio::thread_pool& blocking) {
            return run_worker(blocking, std::move(worker_options));
        });
    }

    // An identity signed by a test controller, as enrollment would leave it.
    void enroll_host() {
        // The controller object ends with this method, and only its keys and address stay behind
        // in the files. The FinalWait tests script the supervisor, so none of them needs to reach
        // that address.
        testing::TestController controller;
        const auto issued = controller.issue_worker_cert("wk-1");
        node::IdentityFiles files{.key_pem = issued.key_pem,
                            .cert_pem = issued.cert_pem,
                            .ca_pem = controller.ca_pem(),
                            .meta = {.worker_id = "wk-1",
                                     .org_id = "org",
                                     .role = "worker",
                                     .not_after = "2099-01-01T00:00:00Z",
                                     .spki_pin = controller.spki_pin(),
                                     .controller_url = controller.ws_url()}};
        // ASSERT is possible here because the method returns void. A failure leaves this method
        // only and is recorded against the running test.
        ASSERT_TRUE(node::write_identity_files(root_ / "identity", files));
    }
};

// ---------------------------------------------------------------------------
// run_worker up to the final wait

TEST_F(StartupEnv, ConfigurationErrorsStopStartUp) {
    // One failing start. The variables are laid over the fixture's environment, arrange prepares
    // files just before the run, and an empty display means that the kind of the error is checked
    // in place of its text.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> variables;
        std::function<void(StartupEnv&)> arrange;
        std::string display;
        // A bad setting ends the start before "worker starting", which waits
        // for the executable's digest.
        bool started = true;
    };
    // Only the two malformed addresses are refused before "worker starting"; the other cases get
    // past that line and fail later. The arrange functions capture nothing and take the fixture as
    // an argument.
    const std::vector<Case> cases{
        {"controller address with a path",
         {{"TMBR_CONTROLLER_URLS", "wss://ctl.lab:8443/other"}},
         nullptr,
         "config: controller URL wss://ctl.lab:8443/other carries a path (/other) \u2014 expected authority only "
         "(scheme://host:port; the worker adds /ws/worker itself)",
         false},
        {"second controller address with a query",
         {{"TMBR_CONTROLLER_URLS", "wss://a:1, wss://b:2?x=1"}},
         nullptr,
         "config: controller URL wss://b:2?x=1 carries a query/fragment \u2014 expected authority only "
         "(scheme://host:port; the worker adds /ws/worker itself)",
         false},
        {"token file without a controller address",
         {{"TMBR_SELF_ENROLL_FILE", "/nonexistent/token"}},
         nullptr,
         "config: TMBR_SELF_ENROLL_FILE requires a controller URL in TMBR_CONTROLLER_URLS"},
        // The text names the ways out.
        {"not enrolled and discovery off",
         {{"DISCOVERY_ENABLED", "false"}},
         nullptr,
         "config: worker is not enrolled and LAN discovery is disabled: enroll it with `tamber-worker enroll "
         "--controller wss://HOST:PORT --token-stdin`, set TMBR_CONTROLLER_URLS (with TMBR_SELF_ENROLL_FILE for a "
         "token file the controller publishes), or turn LAN discovery on (DISCOVERY_ENABLED unset)"},
        // It could never be made by a later try either: the start ends, naming the folder.
        {"machine id file that cannot be made",
         {{"TMBR_MACHINE_ID_FILE", (root_ / "plain-file" / "machine-id").string()}, {"DISCOVERY_ENABLED", "false"}},
         [](StartupEnv& test) { write_text(test.root_ / "plain-file", "not a folder"); },
         "io: " + (root_ / "plain-file").string() + ": Not a directory: the installation id is kept in " +
             (root_ / "plain-file" / "machine-id").string() + "; make " + (root_ / "plain-file").string() +
             " a folder the worker's user may write (on the disk meant to keep the id), or set "
             "TMBR_MACHINE_ID_FILE to a file path in one"},
        {"identity present but damaged",
         {},
         [](StartupEnv& test) { write_text(test.root_ / "identity" / "identity.json", "{not json"); },
         ""},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Lives for one pass of the loop, so the variables of one case do not reach the next.
        ScopedEnv scoped;
        for (const auto& [name, value] : test.variables) scoped.set(name, value);
        // Must come before arrange, since the last case writes its damaged file into this very
        // folder. For the others, the missing folder is what makes the host count as not enrolled.
        std::filesystem::remove_all(root_ / "identity");
        if (test.arrange) test.arrange(*this);
        // A start without an identity leaves the mode at AwaitingEnrollment. Without this reset
        // the damaged-identity case, which expects Worker below, would see what an earlier case
        // left.
        node::set_health_enrollment_mode(false);

        test_support::LogCapture capture;
        const Outcome outcome = run(options());
        const auto lines = capture.finish();
        ASSERT_FALSE(outcome.has_value());
        if (test.display.empty()) {
            EXPECT_EQ(outcome.error().kind, core::WorkerError::Kind::IdentityStore) << outcome.error().display();
            // A damaged identity is an error of its own and must not be taken for a host that
            // still waits to be enrolled.
            EXPECT_EQ(node::health_state().mode(), node::HealthMode::Worker);
        } else {
            EXPECT_EQ(outcome.error().display(), test.display);
        }
        EXPECT_EQ(test_support::lines_with_message(lines, "worker starting").size(), test.started ? 1u : 0u);
    }
}

TEST_F(StartupEnv, StartLogsBuildAndGpuProbe) {
    // With no identity, no controller address and discovery off, the start ends by itself with an
    // error once the probe is logged, so no supervisor or signal has to be scripted here.
    env_.set("DISCOVERY_ENABLED", "false");
    // A GPU library that does not load must not end the start: the probe line further down reports
    // a count of 0 and carries this text as gpu_error.
    gpu_->count = std::unexpected(std::string("NVML init failed: libnvidia-ml.so.1: cannot open shared object file"));
    test_support::LogCapture capture;
    const Outcome outcome = run(options());
    const auto lines = capture.finish();
    ASSERT_FALSE(outcome.has_value());

    // The expected values come from the build information of the running test binary, so the test
    // holds for any build without literals to keep up to date.
    const auto build = core::BuildInfo::current();
    ASSERT_TRUE(build);
    const auto starting = test_support::lines_with_message(lines, "worker starting");
    ASSERT_EQ(starting.size(), 1u);
    const json::Value& fields = starting[0]["fields"];
    EXPECT_EQ(fields["version"], build->build_id);
    EXPECT_EQ(fields["build_profile"], core::build_profile_log(build->build_profile));
    EXPECT_EQ(fields["built_at"], build->built_at);
    EXPECT_EQ(fields["commit"], build->commit);
    EXPECT_EQ(fields["dirty"], build->dirty);
    EXPECT_EQ(fields["protocol_revision"], build->protocol_revision);
    // The first line does not wait for the executable to be read whole: its
    // digest has a line of its own, once the health endpoint serves.
    EXPECT_FALSE(fields.contains("artifact_sha256"));
    const auto digest = test_support::lines_with_message(lines, "executable digest");
    ASSERT_EQ(digest.size(), 1u);
    // The digest is compared here and is required to be absent from the "worker starting" line
    // above, which pins both its value and its place.
    EXPECT_EQ(digest[0]["fields"]["artifact_sha256"], build->artifact_sha256);
    EXPECT_TRUE(health_started_);

    const auto probe = test_support::lines_with_message(lines, "gpu probe");
    ASSERT_EQ(probe.size(), 1u);
    EXPECT_EQ(probe[0]["fields"]["node_id"], "node-under-test");
    EXPECT_EQ(probe[0]["fields"]["gpu_count"], 0);
    EXPECT_EQ(probe[0]["fields"]["gpu_error"], "NVML init failed: libnvidia-ml.so.1: cannot open shared object file");

    // The local state was prepared and the health endpoint started before the identity check.
    EXPECT_TRUE(health_started_);
    // The loader returns an optional inside an expected. value_or folds a read error into "no
    // value", which equals no path, so an unreadable file fails the comparison just as a missing
    // entry does.
    EXPECT_EQ(node::load_local_models_path(root_ / "etc" / "manifest.json").value_or(std::nullopt),
              (root_ / "models").string());
    // The start failed, but it had already found that the host has no identity, and the health
    // mode must say so.
    EXPECT_EQ(node::health_state().mode(), node::HealthMode::AwaitingEnrollment);
    // No effects were stored, so this also shows that the replay logs its line when it had nothing
    // to do.
    EXPECT_EQ(test_support::lines_with_message(lines, "durable LED effects replayed").size(), 1u);
}

TEST_F(StartupEnv, PrepareStartupStateRecordsThePrimaryFolder) {
    const auto manifest = root_ / "etc" / "manifest.json";
    // The doubled braces are fmt's escape for single ones. The manifest names disk0 as a cache
    // disk before that folder exists, which is how an unmounted disk looks to the start.
    write_text(manifest, fmt::format(R"({{"image":"","dataRoot":"/data","cacheDisks":[{{"hostPath":"{}"}}]}})",
                                     (root_ / "disk0").string()));
    gpu_->cards = std::vector<gpu::GpuInfo>{{.index = 0, .name = "A100"}};
    // The disk not mounted: left out and never made; the variable's folder is the primary.
    const StartupState unmounted = prepare_startup_state(manifest, *gpu_);
    EXPECT_FALSE(unmounted.local_models_error);
    EXPECT_FALSE(std::filesystem::exists(root_ / "disk0"));
    EXPECT_EQ(unmounted.primary_folder, (root_ / "models").string());
    // The fixture sets TMBR_CACHE_HOST_PATH to the models folder, so that is the next choice once
    // the disk is passed over.
    EXPECT_EQ(unmounted.primary_source, node::PrimarySource::CacheHostPath);

    // Creating the folder is all it takes for the disk to count as present. With the same manifest
    // and variable the primary now moves from models to disk0: a cache disk goes before the
    // variable.
    std::filesystem::create_directories(root_ / "disk0");
    const StartupState state = prepare_startup_state(manifest, *gpu_);
    EXPECT_FALSE(state.local_models_error);
    // Has to be an ASSERT, because the next line dereferences the inventory.
    ASSERT_TRUE(state.inventory);
    EXPECT_EQ(state.inventory->size(), 1u);
    EXPECT_EQ(state.primary_source, node::PrimarySource::CacheDisk);
    EXPECT_EQ(node::load_local_models_path(manifest).value_or(std::nullopt), (root_ / "disk0").string());

    // The variable removed: the remembered folder serves, and is not written again.
    env_.unset("TMBR_CACHE_HOST_PATH");
    std::filesystem::remove(manifest);
    // The earlier calls have written this file too. It is removed and written afresh so that the
    // remembered folder is known to come from the value saved here.
    std::filesystem::remove(root_ / "etc" / "worker-state.json");
    node::WorkerLocalState remembered;
    remembered.local_models_path = (root_ / "disk0").string();
    ASSERT_TRUE(node::save_worker_state(root_ / "etc" / "worker-state.json", remembered).has_value());
    // Taken after the save and before the call, so an equal time afterwards means that start-up
    // left the file alone.
    const auto written_before = std::filesystem::last_write_time(root_ / "etc" / "worker-state.json");
    const StartupState again = prepare_startup_state(manifest, *gpu_);
    EXPECT_EQ(again.primary_source, node::PrimarySource::Remembered);
    EXPECT_EQ(again.primary_folder, (root_ / "disk0").string());
    EXPECT_EQ(std::filesystem::last_write_time(root_ / "etc" / "worker-state.json"), written_before);
    // Puts back what SetUp had set, since the next step needs the variable as the source of the
    // primary folder.
    env_.set("TMBR_CACHE_HOST_PATH", (root_ / "models").string());

    // No manifest: the primary folder comes from the environment and is created.
    std::filesystem::remove(manifest);
    // A failing inventory travels inside the returned state next to the folder result; neither
    // failure hides the other.
    gpu_->cards = std::unexpected(std::string("NVML init failed: no library"));
    const StartupState without = prepare_startup_state(manifest, *gpu_);
    EXPECT_FALSE(without.local_models_error);
    EXPECT_TRUE(std::filesystem::is_directory(root_ / "models"));
    // The file remembered disk0 until now, so this shows that a folder taken from the variable
    // replaces the remembered one.
    EXPECT_EQ(node::load_local_models_path(manifest).value_or(std::nullopt), (root_ / "models").string());
    ASSERT_FALSE(without.inventory);
    EXPECT_EQ(without.inventory.error(), "NVML init failed: no library");

    // A state file that cannot be written is reported, not fatal.
    write_text(root_ / "blocked", "a file, not a folder");
    const StartupState blocked = prepare_startup_state(root_ / "blocked" / "manifest.json", *gpu_);
    EXPECT_TRUE(blocked.local_models_error);
}

// A folder named by a variable whose path others can change is passed over
// for the remembered one, never made and never remembered in its place.
TEST_F(StartupEnv, PrepareStartupStateNeverRemembersAFolderOthersCanChange) {
    const auto manifest = root_ / "etc" / "manifest.json";
    std::filesystem::create_directories(root_ / "disk0");
    node::WorkerLocalState remembered;
    // Gives start-up a sound folder to fall back on, and a value that would visibly change if the
    // refused folder were recorded.
    remembered.local_models_path = (root_ / "disk0").string();
    ASSERT_TRUE(node::save_worker_state(root_ / "etc" / "worker-state.json", remembered).has_value());
    std::filesystem::create_directories(root_ / "open");
    // The mode is set by chmod because the one given at creation is cut down by the umask. 0777
    // without the sticky bit lets any user rename or replace what lies in the folder.
    ASSERT_EQ(::chmod((root_ / "open").c_str(), 0777), 0);
    // Names a folder that does not exist yet below the open one, so that its absence at the end
    // proves that it was not made.
    env_.set("TMBR_CACHE_HOST_PATH", (root_ / "open" / "models").string());

    const StartupState state = prepare_startup_state(manifest, *gpu_);
    EXPECT_FALSE(state.local_models_error);
    EXPECT_EQ(state.primary_source, node::PrimarySource::Remembered);
    EXPECT_EQ(state.primary_folder, (root_ / "disk0").string());
    EXPECT_EQ(node::load_local_models_path(manifest).value_or(std::nullopt), (root_ / "disk0").string());
    EXPECT_FALSE(std::filesystem::exists(root_ / "open" / "models"));
}

// Whether others may change the path to the primary cache is said by the
// path check alone: a 0777 hub, which it refuses, gets the check's one WARN
// and no other (the remembered folder serves); a sticky 1777 one, which it
// accepts, gets none.
TEST_F(StartupEnv, PrepareStartupStateWarnsOfTheHubAsThePathCheckJudgesIt) {
    const auto manifest = root_ / "etc" / "manifest.json";
    std::filesystem::create_directories(root_ / "disk0");
    node::WorkerLocalState remembered;
    remembered.local_models_path = (root_ / "disk0").string();
    ASSERT_TRUE(node::save_worker_state(root_ / "etc" / "worker-state.json", remembered).has_value());
    const std::filesystem::path hub = root_ / "models" / "hub";
    std::filesystem::create_directories(hub);
    // Counts the WARN lines that mention the hub's path in any of their fields. Searching the
    // whole dumped line catches a second warning even when it is worded differently or uses
    // another field.
    const auto warnings_naming_hub = [&hub](const std::vector<json::Value>& lines) {
        std::size_t found = 0;
        for (const json::Value& line : lines) {
            if (line["level"] == "WARN" && json::dump(line).find(hub.string()) != std::string::npos) ++found;
        }
        return found;
    };
    // Each tuple is the mode, the warnings expected and the primary expected. The refused mode has
    // to come first: the accepted one makes models the primary, and once that is remembered there
    // would be no disk0 left to fall back on.
    for (const auto& [mode, warnings, primary] :
         {std::tuple{0777, std::size_t{1}, root_ / "disk0"}, std::tuple{01777, std::size_t{0}, root_ / "models"}}) {
        // Printed as octal digits, so a failure is labelled 0777 or 1777.
        SCOPED_TRACE(fmt::format("{:04o}", mode));
        ASSERT_EQ(::chmod(hub.c_str(), static_cast<mode_t>(mode)), 0);
        test_support::LogCapture capture;
        const StartupState state = prepare_startup_state(manifest, *gpu_);
        EXPECT_EQ(warnings_naming_hub(capture.finish()), warnings);
        EXPECT_EQ(state.primary_folder, primary.string());
    }
}

// ---------------------------------------------------------------------------
// The final wait

class FinalWait : public StartupEnv {
public:
    // Enrolls the host so that run_worker gets past its identity check and on to the supervisor,
    // which every test of this fixture replaces with a scripted one.
    void SetUp() override {
        StartupEnv::SetUp();
        enroll_host();
        // Only looked at when the host is not enrolled.
        env_.set("TMBR_SELF_ENROLL_FILE", (root_ / "token").string());
    }

    // The log of a start whose supervisor ends at once.
    std::vector<json::Value> start_log();
};

// Waits on the executor of the calling coroutine. Sleeps of an hour stand for something that does
// not happen within the test; a cancelled sleep ends with the exception that use_awaitable throws.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

TEST_F(FinalWait, SignalStopsTheSupervisorCleanly) {
    std::atomic<bool> saw_stop = false;
    RunWorkerOptions worker = options();
    // The short delay lets the supervisor start and settle in stop.wait() before the signal comes.
    worker.wait_for_signal = []() -> asio::awaitable<void> { co_await sleep_for(20ms); };
    worker.run_supervisor = [&](core::WorkerConfig config, std::shared_ptr<gpu::GpuBackend> backend,
                                connection::SupervisorStop& stop) -> asio::awaitable<Outcome> {
        // The supervisor must receive the configuration read from the environment and the very
        // backend the factory returned, not a second one.
        EXPECT_EQ(config.node_id, "node-under-test");
        EXPECT_EQ(backend.get(), gpu_.get());
        // Returns only when the stop is requested. The flag set after it tells a supervisor that
        // ended in order from one that was left behind, since both give a successful outcome.
        co_await stop.wait();
        saw_stop = true;
        co_return Outcome{};
    };
    test_support::LogCapture capture;
    const Outcome outcome = run(std::move(worker));
    const auto lines = capture.finish();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
    EXPECT_TRUE(saw_stop);
    const auto shutting = test_support::lines_with_message(lines, "shutting down");
    ASSERT_EQ(shutting.size(), 1u);
    EXPECT_EQ(shutting[0]["level"], "INFO");
    EXPECT_TRUE(test_support::lines_with_message(lines, "gpu probe").size() == 1);
}

TEST_F(FinalWait, SupervisorThatDoesNotStopIsLeftAfterTheLimit) {
    RunWorkerOptions worker = options();
    // Far shorter than the hour the supervisor sleeps, so the run can end quickly only by giving
    // up on it.
    worker.supervisor_stop_limit = 50ms;
    // Stands for a signal that arrives at once.
    worker.wait_for_signal = []() -> asio::awaitable<void> { co_return; };
    worker.run_supervisor = [](core::WorkerConfig, std::shared_ptr<gpu::GpuBackend>,
                               connection::SupervisorStop&) -> asio::awaitable<Outcome> {
        co_await sleep_for(std::chrono::hours(1));
        co_return Outcome{};
    };
    test_support::LogCapture capture;
    const Outcome outcome = run(std::move(worker));
    const auto lines = capture.finish();
    // Leaving the supervisor behind still counts as an orderly end, because the stop was asked
    // for.
    EXPECT_TRUE(outcome.has_value());
    EXPECT_EQ(test_support::lines_with_message(lines, "shutting down").size(), 1u);
}

TEST_F(FinalWait, SupervisorErrorIsTheResult) {
    RunWorkerOptions worker = options();
    // The signal is out of reach, so the supervisor's error is the only thing that can end the
    // wait.
    worker.wait_for_signal = []() -> asio::awaitable<void> { co_await sleep_for(std::chrono::hours(1)); };
    worker.run_supervisor = [](core::WorkerConfig, std::shared_ptr<gpu::GpuBackend>,
                               connection::SupervisorStop&) -> asio::awaitable<Outcome> {
        co_return std::unexpected(core::WorkerError::identity_store("identity.json vanished"));
    };
    test_support::LogCapture capture;
    const Outcome outcome = run(std::move(worker));
    const auto lines = capture.finish();
    ASSERT_FALSE(outcome.has_value());
    // The error comes through unchanged; the prefix "identity store: " belongs to its kind and the
    // rest is the text given above.
    EXPECT_EQ(outcome.error().display(), "identity store: identity.json vanished");
    // That line belongs to a stop by signal, and there was none.
    EXPECT_TRUE(test_support::lines_with_message(lines, "shutting down").empty());
}

// The configuration the supervisor is handed.
struct HandedOver {
    // Stays empty when the supervisor was not called, which sets that apart from a configuration
    // handed over with no addresses.
    std::optional<core::WorkerConfig> config;
};

// Controller addresses from which no host and port can be taken could never be
// connected to: they are dropped and said once, with what the worker uses
// instead, so that an enrolled worker reaches its controller.
TEST_F(FinalWait, UnusableControllerAddressesAreDroppedWithOneWarning) {
    const std::string enrolled_or_discovery =
        "no controller address: the enrolled controller's address, or LAN discovery when not enrolled";
    // One value of TMBR_CONTROLLER_URLS and what becomes of it. An absent discovery means that
    // DISCOVERY_ENABLED is unset, not that it is false.
    struct Case {
        std::string urls;
        std::optional<std::string> discovery;
        std::vector<std::string> kept;
        bool discovery_enabled;
        std::optional<std::string> warned_using;  // nothing: no warning
    };
    const std::vector<Case> cases{
        {"wss://a b:x", std::nullopt, {}, true, enrolled_or_discovery},
        {"wss://ctl.lab:70000", "true", {}, true, enrolled_or_discovery},
        {"wss://:9443, wss://ctl.lab:8443", std::nullopt, {"wss://ctl.lab:8443"}, false, "wss://ctl.lab:8443"},
        {" , ", "false", {}, false,
         "no controller address: the enrolled controller's address (LAN discovery is off)"},
        {"ctl.lab, wss://ctl.lab:9443/ws/worker", std::nullopt, {"ctl.lab", "wss://ctl.lab:9443/ws/worker"}, false,
         std::nullopt},
        // A lone word is no address; with a scheme, a port or a domain it names a host.
        {"notaurl", std::nullopt, {}, true, enrolled_or_discovery},
        {"wss://ctl, ctl:8443, localhost, 10.0.0.7", std::nullopt, {"wss://ctl", "ctl:8443", "localhost", "10.0.0.7"},
         false, std::nullopt},
        // Hosts no name or address can be: a control character, a blank, an empty label.
        {"wss://ctl\x01.lab:8443, wss://a b, wss://ctl..lab, wss://ctl.lab:8443", std::nullopt, {"wss://ctl.lab:8443"},
         false, "wss://ctl.lab:8443"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.urls);
        ScopedEnv scoped("TMBR_CONTROLLER_URLS", item.urls);
        item.discovery ? scoped.set("DISCOVERY_ENABLED", *item.discovery) : scoped.unset("DISCOVERY_ENABLED");
        // Shared with the supervisor's lambda, because the options that hold the lambda are moved
        // into the run, and the result has to be read after it.
        auto handed = std::make_shared<HandedOver>();
        RunWorkerOptions worker = options();
        // The signal is kept away so that the supervisor, which returns at once, is what ends the
        // run.
        worker.wait_for_signal = []() -> asio::awaitable<void> { co_await sleep_for(std::chrono::hours(1)); };
        worker.run_supervisor = [handed](core::WorkerConfig config, std::shared_ptr<gpu::GpuBackend>,
                                         connection::SupervisorStop&) -> asio::awaitable<Outcome> {
            handed->config = std::move(config);
            co_return Outcome{};
        };
        test_support::LogCapture capture;
        const Outcome outcome = run(std::move(worker));
        const auto lines = capture.finish();
        ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
        // Checked before the configuration is read, since dereferencing an empty optional is
        // undefined.
        ASSERT_TRUE(handed->config);
        EXPECT_EQ(handed->config->controller_urls, item.kept);
        EXPECT_EQ(handed->config->discovery_enabled, item.discovery_enabled);
        const auto warnings = test_support::lines_with_message(lines, "a setting is ignored: its value does not read");
        // At most one warning for the whole setting: the last case drops three addresses and is
        // still warned about once.
        ASSERT_EQ(warnings.size(), item.warned_using ? 1u : 0u);
        if (item.warned_using) {
            EXPECT_EQ(warnings[0]["fields"]["setting"], "TMBR_CONTROLLER_URLS");
            // The warning quotes the setting as it was given, not just the address that was
            // dropped.
            EXPECT_EQ(warnings[0]["fields"]["value"], item.urls);
            EXPECT_EQ(warnings[0]["fields"]["using"], *item.warned_using);
        }
    }
}

// Runs a start that ends in success at once and returns its log lines. It uses EXPECT because
// ASSERT needs a function that returns void.
std::vector<json::Value> FinalWait::start_log() {
    RunWorkerOptions worker = options();
    worker.wait_for_signal = []() -> asio::awaitable<void> { co_await sleep_for(std::chrono::hours(1)); };
    worker.run_supervisor = [](core::WorkerConfig, std::shared_ptr<gpu::GpuBackend>,
                               connection::SupervisorStop&) -> asio::awaitable<Outcome> { co_return Outcome{}; };
    test_support::LogCapture capture;
    EXPECT_TRUE(run(std::move(worker)).has_value());
    return capture.finish();
}

// Settings read only where they are used (by the engine launch, the gateway, a
// benchmark) are read at start too, so that a value that does not read is
// said at once rather than when it is first needed.
TEST_F(FinalWait, SettingsReadOnUseAreWarnedAboutAtStart) {
    // A port of 0 would be one of the kernel's choosing, which no peer could be told.
    const std::map<std::string, std::string> settings{
        {"TMBR_ENGINE_RUNTIME", "procs"}, {"TMBR_DATA_GATEWAY", "disabled"}, {"TMBR_BENCH_PCIE_PROBE", "no"},
        {"TMBR_DATA_PORT", "+0"},         {"TMBR_MODEL_TRANSFER_PORT", "x1"}, {"TMBR_HANDOVER_DATA_PORT", "abc"}};
    ScopedEnv scoped;
    // All six are set together, so one start must report each of them and not stop at the first.
    for (const auto& [name, value] : settings) scoped.set(name, value);
    const auto lines = start_log();
    // Port 0 reads, and cannot serve; the others do not read.
    std::map<std::string, std::string> warned;
    // The two messages tell apart a value that cannot be read and one that reads but is of no use.
    // Both are gathered into one map of setting to value.
    for (const std::string_view message :
         {"a setting is ignored: its value does not read", "a setting cannot serve as set"}) {
        for (const auto& line : test_support::lines_with_message(lines, message)) {
            warned[line["fields"]["setting"].get<std::string>()] = line["fields"]["value"].get<std::string>();
            // An equivalence: TMBR_DATA_PORT must come under the second message, and no other
            // setting may.
            EXPECT_EQ(line["fields"]["setting"] == "TMBR_DATA_PORT", message == "a setting cannot serve as set");
        }
    }
    // Comparing whole maps fails on a missing warning, on one for a setting not in the list, and
    // on a value quoted differently from what was set.
    EXPECT_EQ(warned, settings);
}

// A handover port equal to the data port would only be refused when the
// controller asks for a self-update; with the gateway off no handover is made.
TEST_F(FinalWait, HandoverPortEqualToTheDataPortIsWarnedAboutAtStart) {
    // Both passes use the same pair of equal ports, so the gateway switch alone decides whether
    // the warning appears.
    for (const bool gateway_on : {true, false}) {
        SCOPED_TRACE(gateway_on);
        ScopedEnv scoped("TMBR_DATA_PORT", "8411");
        scoped.set("TMBR_HANDOVER_DATA_PORT", "8411");
        scoped.set("TMBR_DATA_GATEWAY", gateway_on ? "on" : "off");
        const auto warned = test_support::lines_with_message(start_log(), "a setting cannot serve as set");
        ASSERT_EQ(warned.size(), gateway_on ? 1u : 0u);
        // With the gateway off the list is empty and warned[0] must not be touched.
        if (!gateway_on) continue;
        // In the words of every setting, naming both.
        EXPECT_EQ(warned[0]["fields"]["setting"], "TMBR_HANDOVER_DATA_PORT");
        EXPECT_EQ(warned[0]["fields"]["value"], "8411");
        EXPECT_EQ(warned[0]["fields"]["problem"], "the same port as TMBR_DATA_PORT (8411)");
        EXPECT_EQ(warned[0]["fields"]["using"], "a self-update is refused until the ports differ");
    }
}

// A real SIGTERM or SIGINT ends the wait; the process is not killed by it.
TEST(ShutdownSignal, TermAndIntEndTheWait) {
    // Each signal gets a child process of its own, since one that was not caught would otherwise
    // kill the whole test run.
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        const testing::ForkedResult result = testing::run_forked([signal] {
            asio::io_context io;
            bool ended = false;
            // The flag is set whichever way the wait completes. What it rules out is a run that
            // returns while the coroutine is still pending.
            asio::co_spawn(io, wait_for_shutdown_signal(), [&](std::exception_ptr) { ended = true; });
            // Runs after the wait has registered its signals (handlers run in order).
            asio::post(io, [signal] { ::kill(::getpid(), signal); });
            // Returns once no work is left, which is after the signal has ended the wait.
            io.run();
            // _Exit leaves the child without running destructors or exit handlers copied from the
            // parent test process. Status 3 means that the wait did not end.
            std::_Exit(ended ? 0 : 3);
        });
        // The exit status means something only after a normal exit. A child killed by the signal
        // fails here, with the signal's number in the message.
        ASSERT_TRUE(WIFEXITED(result.status)) << "ended by signal " << WTERMSIG(result.status);
        EXPECT_EQ(WEXITSTATUS(result.status), 0);
    }
}

// A signal that arrives before anyone waits for one (while start-up is still
// busy) is kept for the first wait instead of killing the process.
TEST(ShutdownSignal, ASignalBeforeTheWaitIsKept) {
    const testing::ForkedResult result = testing::run_forked([] {
        asio::io_context io;
        // Held in an optional so that it can be destroyed at a chosen moment below, before the
        // child leaves through _Exit, which would skip its destructor.
        std::optional<ShutdownSignals> signals;
        // Registering comes before the signal is sent; otherwise the default action of SIGTERM
        // would end the child on the spot.
        signals.emplace(io.get_executor());
        ::kill(::getpid(), SIGTERM);
        bool ended = false;
        // The wait is started only now, after the signal, so it can end only if the signal was
        // held for it.
        asio::co_spawn(io, wait_for_shutdown_signal(), [&](std::exception_ptr) { ended = true; });
        io.run();
        // Both must hold: the wait ended, and the object that caught the signal knows of it. It is
        // read before the reset below destroys that object.
        const bool kept = ended && signals->received();
        signals.reset();
        std::_Exit(kept ? 0 : 3);
    });
    ASSERT_TRUE(WIFEXITED(result.status)) << "ended by signal " << WTERMSIG(result.status);
    EXPECT_EQ(WEXITSTATUS(result.status), 0);
}

// Waiting to be enrolled is no reason to die by the signal: the wait ends,
// "shutting down" is logged and start-up ends with success, without ever
// starting the supervisor.
TEST_F(StartupEnv, ASignalEndsTheWaitForEnrollment) {
    // The token file setting is refused without a controller address, so one is given. The token
    // itself is never written, which keeps the start waiting for enrollment.
    env_.set("TMBR_CONTROLLER_URLS", "wss://127.0.0.1:9");
    env_.set("TMBR_SELF_ENROLL_FILE", (root_ / "never-published").string());
    testing::NotifyListener notify(false);
    // Puts the listener in the place of the service manager, so that the status message start-up
    // sends can be read back at the end.
    env_.set("NOTIFY_SOCKET", notify.address());
    RunWorkerOptions worker = options();
    worker.wait_for_signal = []() -> asio::awaitable<void> {
        // Leaves start-up time to reach the wait for enrollment and to report it before the signal
        // comes.
        asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
        co_await timer.async_wait(asio::use_awaitable);
    };
    // A supervisor that returned success would make the outcome look the same, so this flag is
    // what shows that it was not started.
    bool supervised = false;
    worker.run_supervisor = [&](core::WorkerConfig, std::shared_ptr<gpu::GpuBackend>,
                                connection::SupervisorStop&) -> asio::awaitable<Outcome> {
        supervised = true;
        co_return Outcome{};
    };
    test_support::LogCapture capture;
    const Outcome outcome = run(std::move(worker));
    const auto lines = capture.finish();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
    EXPECT_FALSE(supervised);
    EXPECT_FALSE(test_support::lines_with_message(lines, "waiting for the controller to publish local enrollment").empty());
    EXPECT_EQ(test_support::lines_with_message(lines, "shutting down").size(), 1u);
    // The service manager is told too.
    EXPECT_EQ(notify.poll(), "STATUS=Waiting for enrollment: a token in " + (root_ / "never-published").string());
}

// ---------------------------------------------------------------------------
// The prelude

class Prelude : public StartupEnv {
public:
    // Lies inside the temporary folder, so the tests neither disturb nor are disturbed by a worker
    // that runs on the same machine.
    std::filesystem::path lock_path_ = root_ / "lock" / "tamber-worker.lock";

    // Points the lock, the runtime folder, the crash-loop state and the executable into the
    // temporary folder, and gives the worker the stubs of options(). The lock's folder is made
    // here, before the prelude tries to take the lock.
    PreludeOptions prelude_options() {
        std::filesystem::create_directories(lock_path_.parent_path());
        PreludeOptions prelude;
        prelude.lock_path = lock_path_;
        prelude.runtime_dir = root_ / "run";
        prelude.crash_loop.state_dir = root_ / "state";
        // The crash-loop guard would otherwise act on the running executable, which here is the
        // test binary; this gives it a file that it may replace.
        prelude.crash_loop.executable = [this]() -> std::expected<std::filesystem::path, std::error_code> {
            return root_ / "bin" / "tamber-worker";
        };
        prelude.worker = options();
        return prelude;
    }

    // A value is the status the process should exit with; an error is a start that failed.
    std::expected<std::uint8_t, core::WorkerError> run_prelude_once(PreludeOptions prelude) {
        return run_on_runtime<std::expected<std::uint8_t, core::WorkerError>>(
            [&](asio::thread_pool& blocking) { return run_prelude(blocking, std::move(prelude)); });
    }

    // Well-formed parameters whose old pid is this live process. What a test can leave out is the
    // lock that such a process should be holding.
    void set_replacement_env() {
        env_.set("TMBR_HANDOVER_GENERATION", std::string(32, 'a'));
        env_.set("TMBR_HANDOVER_TOKEN", std::string(64, 'b'));
        env_.set("TMBR_HANDOVER_GATEWAY_PORT", "9555");
        env_.set("TMBR_HANDOVER_OLD_PID", std::to_string(::getpid()));
    }
};

TEST_F(Prelude, HeldLockEndsBeforeTheWorkerStarts) {
    std::filesystem::create_directories(lock_path_.parent_path());
    // The lock is held by this same process, so it must also refuse a second taker within one
    // process. The holder has to stay alive during the run, and it is why the message names our
    // own pid.
    auto holder = node::acquire_node_lock(lock_path_);
    ASSERT_TRUE(holder) << holder.error().display();
    test_support::LogCapture capture;
    const auto outcome = run_prelude_once(prelude_options());
    const auto lines = capture.finish();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, core::WorkerError::Kind::NodeLockHeld);
    EXPECT_EQ(outcome.error().display(),
              fmt::format("another tamber-worker process is already running (pid {}, node lock: {})", ::getpid(),
                          lock_path_.string()));
    // The lock is taken first, so a refused start leaves no sign of a worker that began.
    EXPECT_TRUE(test_support::lines_with_message(lines, "worker starting").empty());
}

TEST_F(Prelude, ReplacementWithoutALiveHolderDoesNotKeepTheLock) {
    // Nobody holds the lock, so the prelude can take it; for a replacement that is the very thing
    // that is wrong.
    set_replacement_env();
    const auto outcome = run_prelude_once(prelude_options());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().display(),
              fmt::format("cannot acquire the tamber-worker node lock at {}: handover replacement started without a "
                          "live lock holder: TMBR_HANDOVER_GENERATION, TMBR_HANDOVER_TOKEN, TMBR_HANDOVER_GATEWAY_PORT "
                          "and TMBR_HANDOVER_OLD_PID are set only by a worker for the replacement it starts; unset them",
                          lock_path_.string()));
    // Succeeds only if the refused start has let go of the lock it had found free.
    EXPECT_TRUE(node::acquire_node_lock(lock_path_).has_value());
}

TEST_F(Prelude, CrashLoopRollbackEndsWithSeventy) {
    // The two files differ only in their text, so reading the executable afterwards shows which of
    // them is in place.
    write_text(root_ / "bin" / "tamber-worker", "new");
    write_text(root_ / "bin" / "tamber-worker.bak", "old");
    const std::uint64_t now = static_cast<std::uint64_t>(protocol::unix_now_ms());
    // An update made 5 seconds ago with two starts already on record, 2 seconds and 1 second ago.
    // The start below comes on top of these and is the one that rolls back.
    ASSERT_TRUE(selfupdate::save_update_marker(selfupdate::update_marker_path(root_ / "state"),
                                   {.state = "fresh", .version = "9.9.9", .updated_at_ms = now - 5'000,
                                    .boots = {now - 2'000, now - 1'000}}));
    test_support::LogCapture capture;
    const auto outcome = run_prelude_once(prelude_options());
    const auto lines = capture.finish();
    // A rollback is an outcome with a status of its own, 70, and not an error.
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, 70);
    EXPECT_EQ(read_file(root_ / "bin" / "tamber-worker"), "old");
    EXPECT_TRUE(test_support::lines_with_message(lines, "worker starting").empty());
    // The lock was released on the way out.
    EXPECT_TRUE(node::acquire_node_lock(lock_path_).has_value());
}

TEST_F(Prelude, OrdinaryStartRunsTheWorkerUnderTheLock) {
    // Lets the worker end by itself with a configuration error after it has started the health
    // endpoint, so the run needs no signal.
    env_.set("DISCOVERY_ENABLED", "false");
    PreludeOptions prelude = prelude_options();
    bool lock_held_during_start = false;
    // Replaces the usual stub with a probe from inside the start: a second attempt on the lock
    // must fail as held. The error is read only when the attempt failed.
    prelude.worker.start_health_endpoint = [&](const core::WorkerConfig&) {
        const auto second = node::acquire_node_lock(lock_path_);
        lock_held_during_start = !second && second.error().kind == core::WorkerError::Kind::NodeLockHeld;
    };
    const auto outcome = run_prelude_once(std::move(prelude));
    ASSERT_FALSE(outcome);
    // The worker's own error passes through the prelude unchanged; only the start of the text is
    // compared, as the ways out are checked elsewhere.
    EXPECT_TRUE(outcome.error().display().starts_with("config: worker is not enrolled and LAN discovery is disabled: "))
        << outcome.error().display();
    EXPECT_TRUE(lock_held_during_start);
}

// ---------------------------------------------------------------------------
// The replacement's claim of the handover record

class HandoverClaimTest : public StartupEnv {
public:
    std::filesystem::path runtime_ = root_ / "run";

    // What the replacement is told through its environment. The old pid is this process, because
    // the claim needs one that is alive and whose start time can be read.
    node::HandoverEnv environment() const {
        return {.generation = std::string(32, 'a'), .token = std::string(64, 'b'), .gateway_port = 9555,
                .old_pid = static_cast<std::uint32_t>(::getpid())};
    }

    // A record that agrees with environment() and claim() in each value they share, so a test that
    // changes one field knows what caused the refusal.
    node::HandoverRecord prepared_record() const {
        node::HandoverRecord record;
        record.generation = std::string(32, 'a');
        record.token = std::string(64, 'b');
        record.expected_artifact_sha256 = std::string(64, 'c');
        record.old_pid = static_cast<std::uint32_t>(::getpid());
        // The start time tells the old process from a later one that was given the same pid. If it
        // cannot be read the value is 0, which a claim refuses.
        record.old_start_ticks = node::read_process_start_ticks(record.old_pid).value_or(0);
        record.gateway_port = 9555;
        record.old_gateway_port = 9554;
        record.created_at_ms = protocol::unix_now_ms();
        // 600'000 ms is ten minutes, far longer than a test takes, so expiry matters only where a
        // case sets it.
        record.expires_at_ms = record.created_at_ms + 600'000;
        record.state = node::HandoverState::Prepared;
        return record;
    }

    // The digest repeats the one in prepared_record(), and the lock path is here for the texts of
    // the refusals. The time is read at each call, so it is not earlier than the record's
    // creation.
    HandoverClaim claim() const {
        return {.environment = environment(),
                .runtime_dir = runtime_,
                .lock_path = "/run/lock/tamber-worker.lock",
                .artifact_sha256 = std::string(64, 'c'),
                .now_ms = protocol::unix_now_ms()};
    }

    void store(const node::HandoverRecord& record) const {
        ASSERT_TRUE(node::write_handover_record(runtime_ / node::kHandoverRecordFile, record));
    }
};

TEST_F(HandoverClaimTest, ClaimMovesTheRecordAndCannotBeRepeated) {
    store(prepared_record());
    const auto claimed = claim_handover_authorization(claim());
    ASSERT_TRUE(claimed) << claimed.error().display();
    // The claim file holds the pid of the claiming process and a line end, and the mode checked
    // next keeps it private to its owner.
    EXPECT_EQ(read_file(runtime_ / node::kHandoverClaimFile), fmt::format("{}\n", ::getpid()));
    EXPECT_EQ(testing::file_mode(runtime_ / node::kHandoverClaimFile), 0600);
    const auto record = node::read_handover_record(runtime_ / node::kHandoverRecordFile);
    ASSERT_TRUE(record);
    // The record is rewritten as well: it now says Claimed and names the replacement, which is
    // this process.
    EXPECT_EQ(record->state, node::HandoverState::Claimed);
    EXPECT_EQ(record->replacement_pid, static_cast<std::uint32_t>(::getpid()));

    // The same replacement parameters a second time, even with the record prepared again.
    store(prepared_record());
    // With the record back in the Prepared state, what is left of the first claim is its claim
    // file, and that alone must be enough to refuse.
    const auto again = claim_handover_authorization(claim());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, core::WorkerError::Kind::NodeLockAcquire);
    EXPECT_TRUE(again.error().display().starts_with(
        "cannot acquire the tamber-worker node lock at /run/lock/tamber-worker.lock: handover authorization was "
        "already claimed"))
        << again.error().display();
}

TEST_F(HandoverClaimTest, RecordThatDoesNotMatchIsRefused) {
    struct Case {
        const char* name;
        std::function<void(node::HandoverRecord&)> change;
    };
    // Each case changes a single field of a record that would otherwise be accepted. The restarted
    // process keeps its pid and differs by one tick, and the expired record ended one second ago.
    const std::vector<Case> cases{
        {"state claimed", [](node::HandoverRecord& r) { r.state = node::HandoverState::Claimed; }},
        {"expired", [](node::HandoverRecord& r) { r.expires_at_ms = protocol::unix_now_ms() - 1'000; }},
        {"other generation", [](node::HandoverRecord& r) { r.generation = std::string(32, 'd'); }},
        {"other token", [](node::HandoverRecord& r) { r.token = std::string(64, 'e'); }},
        {"other old pid", [](node::HandoverRecord& r) { r.old_pid = static_cast<std::uint32_t>(::getppid()); }},
        {"old process restarted", [](node::HandoverRecord& r) { r.old_start_ticks += 1; }},
        {"no start time recorded", [](node::HandoverRecord& r) { r.old_start_ticks = 0; }},
        {"other gateway port", [](node::HandoverRecord& r) { r.gateway_port = 9556; }},
        {"other executable", [](node::HandoverRecord& r) { r.expected_artifact_sha256 = std::string(64, 'f'); }},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Built anew for each case, so the changes do not add up.
        node::HandoverRecord record = prepared_record();
        test.change(record);
        store(record);
        const auto refused = claim_handover_authorization(claim());
        ASSERT_FALSE(refused);
        // All nine cases give the same text, which does not tell the caller which field differed.
        EXPECT_EQ(refused.error().display(),
                  "cannot acquire the tamber-worker node lock at /run/lock/tamber-worker.lock: handover authorization "
                  "does not match the live lock holder and replacement");
        // A refusal must come before the claim file is made; a file left behind would block the
        // rightful replacement later.
        EXPECT_FALSE(std::filesystem::exists(runtime_ / node::kHandoverClaimFile));
        // Compared with the state that was stored and not with Prepared, because the first case
        // stores a Claimed record.
        EXPECT_EQ(node::read_handover_record(runtime_ / node::kHandoverRecordFile)->state, record.state);
    }
}

TEST_F(HandoverClaimTest, RecordThatIsNotPrivateIsRefused) {
    store(prepared_record());
    // The contents still match the claim, so being readable by others is the only reason left to
    // refuse the record.
    std::filesystem::permissions(runtime_ / node::kHandoverRecordFile, std::filesystem::perms(0644));
    const auto refused = claim_handover_authorization(claim());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "cannot acquire the tamber-worker node lock at /run/lock/tamber-worker.lock: handover record must be a "
              "private, singly-linked regular file owned by root or the effective user");
}

}  // namespace
}  // namespace tamber_worker::startup
