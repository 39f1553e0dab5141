// The announcement of every controller session: "worker:register" byte for
// byte, the data gateway key and signing request across sessions, the values
// taken from the environment, the GPU inventory, the handover fields read from
// a record in a private runtime directory, and the failures that keep anything
// from being queued.
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include "core/build_info.hpp"
#include "connection/announce.hpp"
#include "enrollment/controller_url.hpp"
#include "gateway/ports.hpp"
#include "gpu/backend.hpp"
#include "node/handover.hpp"
#include "node/handover_record.hpp"
#include "node/host_facts.hpp"
#include "support/config_fixtures.hpp"
#include "support/enrollment_env.hpp"
#include "support/session_harness.hpp"
#include "support/test_pki.hpp"

namespace tamber_worker::connection {
namespace {

using test_support::LogCapture;
using test_support::lines_with_message;
using test_support::RunningRuntime;

constexpr std::string_view kMachineId = "3f2b8c1e-4d5a-4b6c-8d7e-9f0a1b2c3d4e";
constexpr std::string_view kControllerUrl = "wss://ctl.example.test:9443/ws/worker";

// Every variable the announcement reads, unset for each test unless it sets it.
constexpr std::string_view kAnnounceVariables[] = {
    "TMBR_DATA_GATEWAY",          "TMBR_DATA_PORT",           "TMBR_MODEL_TRANSFER_PORT",
    "TMBR_DATA_HOST",             "TMBR_FAT_IMAGE_DIGEST",    "TMBR_ENGINE_IMAGE_DIGEST",
    "TMBR_ENGINE_RUNTIME",        "TMBR_PROCESS_ENGINE_COMMAND", "TMBR_HANDOVER_GENERATION",
    "TMBR_HANDOVER_TOKEN",        "TMBR_HANDOVER_GATEWAY_PORT", "TMBR_HANDOVER_OLD_PID",
    "TMBR_RUNTIME_DIR",
};

void write_file(const std::filesystem::path& path, std::string_view text, std::filesystem::perms mode) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    std::filesystem::permissions(path, mode);
}

// A GPU backend whose answers the test sets; the operations the announcement
// never calls fail.
class FakeGpuBackend final : public gpu::GpuBackend {
public:
    gpu::GpuResult<std::uint32_t> count = 0u;
    std::optional<std::string> driver;
    gpu::GpuResult<std::vector<gpu::GpuInfo>> gpus = std::vector<gpu::GpuInfo>{};

    std::string name() const override { return "nvidia"; }
    gpu::GpuResult<std::uint32_t> device_count() const override { return count; }
    std::optional<std::string> driver_version() const override { return driver; }
    gpu::GpuResult<std::vector<gpu::GpuStat>> sample_gpus() const override { return unused<gpu::GpuStat>(); }
    gpu::GpuResult<std::vector<gpu::GpuInfo>> inventory() const override { return gpus; }
    gpu::GpuResult<std::vector<gpu::GpuThrottleState>> throttle_state(std::span<const std::uint32_t>) const override {
        return unused<gpu::GpuThrottleState>();
    }
    gpu::GpuResult<std::vector<gpu::GpuHealth>> health(std::span<const std::uint32_t>) const override {
        return unused<gpu::GpuHealth>();
    }
    gpu::GpuResult<std::vector<gpu::GpuDetails>> details() const override { return unused<gpu::GpuDetails>(); }
    std::optional<gpu::PcieLink> pcie_link(std::uint32_t) const override { return std::nullopt; }

private:
    template <class T>
    static gpu::GpuResult<std::vector<T>> unused() {
        return std::unexpected(std::string("not asked by the announcement"));
    }
};

// One physical card with everything known, and one MIG instance on it that
// lacks a PCI id, NVLink peers, a compute capability and clock and power limits.
std::vector<gpu::GpuInfo> two_gpus() {
    return {
        gpu::GpuInfo{.index = 0,
                     .name = "NVIDIA H100 80GB HBM3",
                     .pci_bus_id = "00000000:17:00.0",
                     .gpu_uuid = "GPU-aaaa",
                     .gpu_uuid_kind = "physical",
                     .parent_gpu_uuid = std::nullopt,
                     .vram_gb = 79.6,
                     .nvlink_peers = std::vector<std::uint32_t>{1},
                     .vendor = "nvidia",
                     .compute_capability = "9.0",
                     .clock_max_mhz = 1980,
                     .power_max_limit_w = 700.0},
        gpu::GpuInfo{.index = 1,
                     .name = "NVIDIA H100 MIG 1g.10gb",
                     .pci_bus_id = std::nullopt,
                     .gpu_uuid = "MIG-bbbb",
                     .gpu_uuid_kind = "mig",
                     .parent_gpu_uuid = "GPU-aaaa",
                     .vram_gb = 9.8,
                     .nvlink_peers = std::nullopt,
                     .vendor = "nvidia",
                     .compute_capability = std::nullopt,
                     .clock_max_mhz = std::nullopt,
                     .power_max_limit_w = std::nullopt},
    };
}

class AnnounceTest : public ::testing::Test {
protected:
    AnnounceTest() {
        for (std::string_view name : kAnnounceVariables) env_.unset(std::string(name));
        env_.set("HOST_HOSTNAME", "gpu-host-1");
        gateway::publish_gateway_bound_port(0);
        write_file(paths_.machine_id_file(), kMachineId, std::filesystem::perms::owner_read);
        write_file(proc_ / "cpuinfo",
                   "model name\t: Test CPU 9000\nphysical id\t: 0\ncore id\t: 0\n\n"
                   "model name\t: Test CPU 9000\nphysical id\t: 0\ncore id\t: 1\n",
                   std::filesystem::perms::owner_read);
        write_file(proc_ / "meminfo", "MemTotal: 16777216 kB\nMemFree: 1048576 kB\nMemAvailable: 4194304 kB\n",
                   std::filesystem::perms::owner_read);
        write_file(proc_ / "sys/kernel/osrelease", "6.1.0-test\n", std::filesystem::perms::owner_read);
    }

    std::expected<Announcement, core::WorkerError> announce(AnnounceProbes probes = {}, gpu::GpuBackend* gpu = nullptr) {
        return build_announcement(AnnounceSources{
            .node_id = "node-7",
            .controller_url = std::string(kControllerUrl),
            .config = config,
            .gpu = gpu,
            .probes = probes,
            .runtime_dir = runtime_dir(),
            .host_facts = host_sources(),
        });
    }

    json::Value register_payload(AnnounceProbes probes = {}, gpu::GpuBackend* gpu = nullptr) {
        auto announcement = announce(probes, gpu);
        if (!announcement) {
            ADD_FAILURE() << announcement.error().display();
            return json::Value::object();
        }
        return announcement->register_payload;
    }

    node::HostFactsSources host_sources() const { return {.proc = proc_, .cgroup = scratch_ / "cgroup"}; }
    std::filesystem::path runtime_dir() const { return scratch_ / "run"; }
    std::filesystem::path key_file() const { return paths_.identity_file(kDataGatewayKeyFile); }

    testing::ScopedEnv env_;
    testing::EnrollmentEnv paths_;
    testing::TempPkiDir scratch_;
    std::filesystem::path proc_ = scratch_ / "proc";
    core::WorkerConfig config;
};

// The signing request must be one for the key in the file (RSA-2048), and signed by it.
void expect_request_for_key(const std::string& csr_pem, const std::string& key_pem) {
    BIO* csr_bio = BIO_new_mem_buf(csr_pem.data(), static_cast<int>(csr_pem.size()));
    X509_REQ* request = PEM_read_bio_X509_REQ(csr_bio, nullptr, nullptr, nullptr);
    BIO* key_bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    ASSERT_NE(request, nullptr);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(X509_REQ_verify(request, key), 1);
    EXPECT_EQ(EVP_PKEY_eq(X509_REQ_get0_pubkey(request), key), 1);
    EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
    EVP_PKEY_free(key);
    X509_REQ_free(request);
    BIO_free(key_bio);
    BIO_free(csr_bio);
}

TEST_F(AnnounceTest, TypicalHostRegistersWithEveryKeyInOrder) {
    config.display_name = "rack 3 / slot 1";
    config.labels = {{"zone", "b"}, {"rack", "r1"}};
    env_.set("TMBR_DATA_PORT", "8310");
    env_.set("TMBR_DATA_HOST", "data.example.test");
    env_.set("TMBR_FAT_IMAGE_DIGEST", "sha256:" + std::string(64, 'f'));
    env_.set("TMBR_ENGINE_IMAGE_DIGEST", "registry.lan:5000/tamber/engine@sha256:" + std::string(64, 'e'));
    FakeGpuBackend gpus;
    gpus.count = 2u;
    gpus.driver = "550.54.14";
    gpus.gpus = two_gpus();

    auto announcement = announce({.docker_reachable = true, .lan_registry_ready = true}, &gpus);
    ASSERT_TRUE(announcement.has_value()) << announcement.error().display();
    json::Value payload = announcement->register_payload;
    ASSERT_TRUE(payload["dataGatewayCsr"].is_string());
    const std::string csr = payload["dataGatewayCsr"];
    EXPECT_TRUE(csr.starts_with("-----BEGIN CERTIFICATE REQUEST-----\n"));
    expect_request_for_key(csr, testing::read_file(key_file()));
    payload["dataGatewayCsr"] = "<csr>";

    const auto build = core::BuildInfo::current();
    ASSERT_TRUE(build.has_value());
    const std::string expected_register = fmt::format(
        R"({{"nodeId":"node-7","installationId":"{}","hostname":"gpu-host-1","displayName":"rack 3 / slot 1",)"
        R"("version":"{}","buildInfo":{},)"
        R"("capabilities":{{"docker":true,"engineRuntime":"docker",)"
        R"("fatImageDigest":"sha256:ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",)"
        R"("engineImageDigest":"registry.lan:5000/tamber/engine@sha256:)"
        R"(eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee",)"
        R"("gpuCount":2,"dataGateway":true,"dataGatewayPort":8310,)"
        R"("modelTransferPort":8301,"containerdImageStore":true}},)"
        R"("serverInfo":{{"hostname":"gpu-host-1","os":"Linux 6.1.0-test","arch":"{}","cpu_model":"Test CPU 9000",)"
        R"("cpu_cores_physical":2,"cpu_cores_logical":{},"ram_total_gb":16.0,"ram_used_gb":12.0,"ram_free_gb":4.0,)"
        R"("gpu_vendor":"nvidia","gpu_driver":"550.54.14"}},)"
        R"("labels":{{"rack":"r1","zone":"b"}},"controllerHost":"ctl.example.test","controllerPort":9443,)"
        R"("dataHost":"data.example.test","dataGatewayCsr":"<csr>"}})",
        kMachineId, build->build_id, json::dump(build->to_value()), node::build_architecture(),
        node::available_parallelism(host_sources()));
    EXPECT_EQ(json::dump(payload), expected_register);

    EXPECT_EQ(json::dump(announcement->gpu_inventory_payload),
              R"({"nodeId":"node-7","gpus":[)"
              R"({"index":0,"name":"NVIDIA H100 80GB HBM3","pci_bus_id":"00000000:17:00.0","gpu_uuid":"GPU-aaaa",)"
              R"("gpu_uuid_kind":"physical","parent_gpu_uuid":null,"vram_gb":79.6,"nvlink_peers":[1],)"
              R"("vendor":"nvidia","compute_capability":"9.0","clock_max_mhz":1980,"power_max_limit_w":700.0},)"
              R"({"index":1,"name":"NVIDIA H100 MIG 1g.10gb","gpu_uuid":"MIG-bbbb","gpu_uuid_kind":"mig",)"
              R"("parent_gpu_uuid":"GPU-aaaa","vram_gb":9.8,"nvlink_peers":null,"vendor":"nvidia",)"
              R"("compute_capability":null}]})");
}

// ---------------------------------------------------------------------------
// The data gateway key and signing request

TEST_F(AnnounceTest, GatewayOffInAnyCaseCreatesNoKeyAndSendsNoGatewayFields) {
    env_.set("TMBR_DATA_GATEWAY", "OFF");
    const json::Value payload = register_payload();
    EXPECT_FALSE(payload.contains("dataGatewayCsr"));
    EXPECT_FALSE(payload["capabilities"].contains("dataGateway"));
    EXPECT_FALSE(payload["capabilities"].contains("dataGatewayPort"));
    EXPECT_FALSE(std::filesystem::exists(key_file()));
}

TEST_F(AnnounceTest, TheKeyIsCreatedPrivateOnceAndReusedByTheNextSession) {
    const json::Value first = register_payload();
    ASSERT_TRUE(std::filesystem::exists(key_file()));
    EXPECT_EQ(testing::file_mode(key_file()), 0600);
    const std::string key = testing::read_file(key_file());
    EXPECT_TRUE(key.starts_with("-----BEGIN PRIVATE KEY-----\n"));
    ASSERT_TRUE(first.contains("dataGatewayCsr"));
    expect_request_for_key(first["dataGatewayCsr"], key);
    EXPECT_EQ(first["capabilities"]["dataGateway"], true);
    EXPECT_EQ(first["capabilities"]["dataGatewayPort"], gateway::kDefaultDataPort);

    const json::Value second = register_payload();
    EXPECT_EQ(testing::read_file(key_file()), key);
    ASSERT_TRUE(second.contains("dataGatewayCsr"));
    expect_request_for_key(second["dataGatewayCsr"], key);
    // Nothing else was left in the directory by the two sessions.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(paths_.identity_dir())) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{std::string(kDataGatewayKeyFile)});
}

TEST_F(AnnounceTest, TheBoundGatewayPortWinsOverTheConfiguredOne) {
    env_.set("TMBR_DATA_PORT", "8310");
    gateway::publish_gateway_bound_port(8399);
    const json::Value payload = register_payload();
    gateway::publish_gateway_bound_port(0);
    EXPECT_EQ(payload["capabilities"]["dataGatewayPort"], 8399);
}

TEST_F(AnnounceTest, ABlankKeyFileIsReplacedByANewKey) {
    write_file(key_file(), " \n\t\n", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const json::Value payload = register_payload();
    const std::string key = testing::read_file(key_file());
    EXPECT_TRUE(key.starts_with("-----BEGIN PRIVATE KEY-----\n"));
    EXPECT_EQ(testing::file_mode(key_file()), 0600);
    ASSERT_TRUE(payload.contains("dataGatewayCsr"));
    expect_request_for_key(payload["dataGatewayCsr"], key);
}

// A key that is there but cannot be used is reported and kept: the controller
// may hold a certificate for it, and an operator may want to look at it.
TEST_F(AnnounceTest, AKeyFileThatCannotBeUsedIsLoggedAndLeftAlone) {
    struct Case {
        std::string_view name;
        std::string content;
    };
    const Case cases[] = {
        {"unparsable text", "this is not a key\n"},
        {"a PEM block that is no key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"},
        {"bytes that are not UTF-8", std::string("\xff\xfe\x00key", 6)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(key_file(), c.content, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        LogCapture capture;
        const json::Value payload = register_payload();
        const auto errors = lines_with_message(capture.finish(), "data-gateway CSR build failed");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0]["level"], "ERROR");
        EXPECT_TRUE(errors[0]["fields"]["error"].is_string());
        EXPECT_EQ(testing::read_file(key_file()), c.content);
        EXPECT_FALSE(payload.contains("dataGatewayCsr"));
        EXPECT_FALSE(payload["capabilities"].contains("dataGateway"));
        EXPECT_FALSE(payload["capabilities"].contains("dataGatewayPort"));
    }
}

TEST_F(AnnounceTest, AKeyPathThatCannotBeReadIsNotReplaced) {
    std::filesystem::create_directories(key_file());
    LogCapture capture;
    const json::Value payload = register_payload();
    EXPECT_EQ(lines_with_message(capture.finish(), "data-gateway CSR build failed").size(), 1u);
    EXPECT_TRUE(std::filesystem::is_directory(key_file()));
    EXPECT_FALSE(payload.contains("dataGatewayCsr"));
}

TEST_F(AnnounceTest, AnIdentityDirectoryThatCannotBeCreatedOnlyDropsTheGatewayFields) {
    const std::filesystem::path blocker = scratch_ / "plain-file";
    write_file(blocker, "x", std::filesystem::perms::owner_read);
    env_.set("TMBR_IDENTITY_DIR", (blocker / "identity").string());
    LogCapture capture;
    const json::Value payload = register_payload();
    const auto errors = lines_with_message(capture.finish(), "data-gateway key persist failed");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0]["fields"]["error"].get<std::string>().starts_with("io: "));
    EXPECT_FALSE(payload.contains("dataGatewayCsr"));
    EXPECT_FALSE(payload["capabilities"].contains("dataGateway"));
    EXPECT_EQ(payload["installationId"], kMachineId);
}

// ---------------------------------------------------------------------------
// Values from the configuration, the environment and the probes

TEST_F(AnnounceTest, TheDisplayNameFallsBackToTheHostName) {
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "gpu-host-1"},
        {"", "gpu-host-1"},
        {"Lab box", "Lab box"},
    };
    for (const auto& [display_name, expected] : cases) {
        config.display_name = display_name;
        EXPECT_EQ(register_payload()["displayName"], expected) << display_name.value_or("<unset>");
    }
}

TEST_F(AnnounceTest, EngineRuntimeIsNamedOnlyWhenItCanRun) {
    struct Case {
        std::optional<std::string> runtime;
        std::optional<std::string> command;
        bool docker;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, true, "docker"},
        {std::nullopt, std::nullopt, false, std::nullopt},
        {"docker", "vllm serve", true, "docker"},
        {"PROCESS", "vllm serve", false, "process"},
        {"process", std::nullopt, true, std::nullopt},
        {"process", " \t ", true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} / {} / docker {}", c.runtime.value_or("<unset>"), c.command.value_or("<unset>"),
                                 c.docker));
        c.runtime ? env_.set("TMBR_ENGINE_RUNTIME", *c.runtime) : env_.unset("TMBR_ENGINE_RUNTIME");
        c.command ? env_.set("TMBR_PROCESS_ENGINE_COMMAND", *c.command) : env_.unset("TMBR_PROCESS_ENGINE_COMMAND");
        const json::Value capabilities = register_payload({.docker_reachable = c.docker})["capabilities"];
        EXPECT_EQ(capabilities["docker"], c.docker);
        if (c.expected) {
            EXPECT_EQ(capabilities["engineRuntime"], *c.expected);
        } else {
            EXPECT_FALSE(capabilities.contains("engineRuntime"));
        }
    }
}

TEST_F(AnnounceTest, BlankEnvironmentValuesAreLeftOutAndOthersSentUntrimmed) {
    struct Case {
        std::string_view variable;
        std::string_view key;
        bool in_capabilities;
        std::string_view value;  // one that reads, with blanks around it
    };
    const Case cases[] = {
        {"TMBR_DATA_HOST", "dataHost", false, " value "},
        {"TMBR_FAT_IMAGE_DIGEST", "fatImageDigest", true, " tamber/fat:1 "},
        {"TMBR_ENGINE_IMAGE_DIGEST", "engineImageDigest", true, " tamber/engine:1 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variable);
        const auto object_of = [&](const json::Value& payload) {
            return c.in_capabilities ? payload["capabilities"] : payload;
        };
        env_.set(std::string(c.variable), "   ");
        EXPECT_FALSE(object_of(register_payload()).contains(c.key));
        env_.set(std::string(c.variable), std::string(c.value));
        EXPECT_EQ(object_of(register_payload())[c.key], c.value);
        env_.unset(std::string(c.variable));
    }
}

TEST_F(AnnounceTest, FailedProbesLeaveTheirKeysOutRatherThanSendingFalse) {
    const json::Value payload = register_payload({.docker_reachable = false, .lan_registry_ready = false});
    EXPECT_EQ(payload["capabilities"]["docker"], false);
    EXPECT_FALSE(payload["capabilities"].contains("containerdImageStore"));
    EXPECT_EQ(payload["labels"], json::Value::object());
}

TEST_F(AnnounceTest, AnAddressWithoutAPortNamesTheDefaultPort) {
    auto announcement = build_announcement(AnnounceSources{
        .node_id = "node-7",
        .controller_url = "ctl.example.test",
        .config = config,
        .runtime_dir = runtime_dir(),
        .host_facts = host_sources(),
    });
    ASSERT_TRUE(announcement.has_value());
    EXPECT_EQ(announcement->register_payload["controllerHost"], "ctl.example.test");
    EXPECT_EQ(announcement->register_payload["controllerPort"], enrollment::kDefaultControllerPort);
}

// ---------------------------------------------------------------------------
// GPUs

TEST_F(AnnounceTest, GpuBackendFailuresShrinkThePayload) {
    struct Case {
        std::string_view name;
        std::unique_ptr<FakeGpuBackend> backend;
        std::uint32_t gpu_count;
        std::optional<std::string> vendor;
        std::optional<std::string> driver;
        std::size_t gpus;
    };
    auto backend = [](gpu::GpuResult<std::uint32_t> count, std::optional<std::string> driver,
                      gpu::GpuResult<std::vector<gpu::GpuInfo>> gpus) {
        auto fake = std::make_unique<FakeGpuBackend>();
        fake->count = std::move(count);
        fake->driver = std::move(driver);
        fake->gpus = std::move(gpus);
        return fake;
    };
    const std::unexpected<std::string> failure("NVML init failed: not loaded");
    Case cases[] = {
        {"no backend", nullptr, 0, std::nullopt, std::nullopt, 0},
        {"no devices", backend(0u, "550.54.14", std::vector<gpu::GpuInfo>{}), 0, std::nullopt, "550.54.14", 0},
        {"count fails", backend(failure, std::nullopt, failure), 0, std::nullopt, std::nullopt, 0},
        {"no driver version", backend(2u, std::nullopt, two_gpus()), 2, std::nullopt, std::nullopt, 2},
        {"inventory fails", backend(2u, "550.54.14", failure), 2, "nvidia", "550.54.14", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto announcement = announce({}, c.backend.get());
        ASSERT_TRUE(announcement.has_value());
        const json::Value& payload = announcement->register_payload;
        EXPECT_EQ(payload["capabilities"]["gpuCount"], c.gpu_count);
        const json::Value& server = payload["serverInfo"];
        EXPECT_EQ(server.contains("gpu_vendor") ? std::optional<std::string>(server["gpu_vendor"]) : std::nullopt,
                  c.vendor);
        EXPECT_EQ(server.contains("gpu_driver") ? std::optional<std::string>(server["gpu_driver"]) : std::nullopt,
                  c.driver);
        EXPECT_EQ(announcement->gpu_inventory_payload["gpus"].size(), c.gpus);
        EXPECT_TRUE(announcement->gpu_inventory_payload["gpus"].is_array());
    }
}

// ---------------------------------------------------------------------------
// Handover fields

struct HandoverCase {
    std::string_view name;
    // The replacement's environment; none for a process that is no replacement.
    bool replacement;
    std::string record;
    json::Value expected;
};

TEST_F(AnnounceTest, HandoverFieldsComeFromAMatchingRecordOnly) {
    const auto own_pid = static_cast<std::uint32_t>(::getpid());
    const std::optional<std::uint64_t> own_ticks = node::read_process_start_ticks(own_pid);
    ASSERT_TRUE(own_ticks.has_value());
    const auto record = [&](std::string_view generation, std::string_view token, std::uint64_t ticks,
                            std::string_view state) {
        return fmt::format(
            R"({{"generation":"{}","token":"{}","expectedArtifactSha256":"ab","oldPid":{},"oldStartTicks":{},)"
            R"("replacementPid":null,"replacementStartTicks":null,"gatewayPort":8302,"oldGatewayPort":8300,)"
            R"("activeStreams":0,"systemdBarrierFailures":0,"createdAtMs":1700000000123,"expiresAtMs":1700000600123,)"
            R"("state":"{}"}})",
            generation, token, own_pid, ticks, state);
    };
    const json::Value none = json::Value::object();
    const HandoverCase cases[] = {
        {"resumed old process", false, record("g1", "t1", *own_ticks, "old_resumed"),
         {{"handoverStartedAtMs", 1700000000123}, {"handoverAbortGeneration", "g1"},
          {"handoverReplacementGatewayPort", 8302}}},
        {"old process still draining", false, record("g1", "t1", *own_ticks, "draining"), none},
        {"old process with another start time", false, record("g1", "t1", *own_ticks + 1, "old_resumed"), none},
        {"no record", false, "", none},
        {"damaged record", false, "{\"generation\":", none},
        {"replacement of this handover", true, record("g1", "t1", *own_ticks, "claimed"),
         {{"handoverGeneration", "g1"}, {"handoverPreviousGatewayPort", 8300}, {"handoverStartedAtMs", 1700000000123}}},
        {"replacement with another token", true, record("g1", "t2", *own_ticks, "claimed"),
         {{"handoverGeneration", "g1"}}},
        {"replacement of another generation", true, record("g0", "t1", *own_ticks, "claimed"),
         {{"handoverGeneration", "g1"}}},
        {"replacement without a record", true, "", {{"handoverGeneration", "g1"}}},
    };
    const std::filesystem::path record_path = runtime_dir() / node::kHandoverRecordFile;
    for (const HandoverCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(record_path);
        if (!c.record.empty()) {
            write_file(record_path, c.record,
                       std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        }
        if (c.replacement) {
            env_.set("TMBR_HANDOVER_GENERATION", "g1");
            env_.set("TMBR_HANDOVER_TOKEN", "t1");
            env_.set("TMBR_HANDOVER_GATEWAY_PORT", "8302");
            env_.set("TMBR_HANDOVER_OLD_PID", "4242");
        } else {
            for (const char* name : {"TMBR_HANDOVER_GENERATION", "TMBR_HANDOVER_TOKEN", "TMBR_HANDOVER_GATEWAY_PORT",
                                     "TMBR_HANDOVER_OLD_PID"}) {
                env_.unset(name);
            }
        }
        LogCapture capture;
        const json::Value payload = register_payload();
        EXPECT_TRUE(capture.finish().empty());
        json::Value handover = json::Value::object();
        for (const auto& [key, value] : payload.items()) {
            if (key.starts_with("handover")) handover[key] = value;
        }
        EXPECT_EQ(json::dump(handover), json::dump(c.expected));
        // A replacement's gateway takes the port the old process handed it.
        EXPECT_EQ(payload["capabilities"]["dataGatewayPort"], c.replacement ? 8302 : gateway::kDefaultDataPort);
    }
}

// ---------------------------------------------------------------------------
// Queueing, and the failures that queue nothing

struct QueueHarness {
    explicit QueueHarness(const std::filesystem::path& runtime_dir)
        : channel(router::make_outbound_queue(runtime.executor())),
          context(router::ModuleContext{
              .node_id = "node-7",
              .config = core::WorkerConfig{},
              .manifest_path = "/nonexistent/tamber/manifest.json",
              .runtime_dir = runtime_dir,
              .gpu = nullptr,
              .outbound = channel.sender,
              .executor = runtime.executor(),
              .blocking = runtime.blocking(),
              .inventory = nullptr,
          }) {
        identity.meta.worker_id = "node-7";
    }

    std::expected<void, core::WorkerError> announce(const std::shared_ptr<gpu::GpuBackend>& gpu) {
        const SessionStartupInputs inputs{context, identity, context.config, gpu, kControllerUrl};
        const AnnounceProbes probes{.docker_reachable = true};
        return runtime.run(announce_worker(inputs, probes));
    }

    RunningRuntime runtime;
    router::OutboundChannel channel;
    router::ModuleContext context;
    node::WorkerIdentity identity;
};

TEST_F(AnnounceTest, RegisterThenGpuInventoryAreQueuedAsEvents) {
    QueueHarness harness(runtime_dir());
    auto gpus = std::make_shared<FakeGpuBackend>();
    gpus->count = 2u;
    gpus->driver = "550.54.14";
    gpus->gpus = two_gpus();
    const auto before = protocol::unix_now_ms();
    ASSERT_TRUE(harness.announce(gpus).has_value());

    ASSERT_EQ(harness.channel.receiver.size(), 2u);
    const auto first = harness.channel.receiver.try_receive();
    const auto second = harness.channel.receiver.try_receive();
    EXPECT_EQ(first->type, kRegisterType);
    EXPECT_EQ(first->payload["nodeId"], "node-7");
    EXPECT_EQ(first->payload["installationId"], kMachineId);
    EXPECT_EQ(first->payload["capabilities"]["gpuCount"], 2);
    EXPECT_FALSE(first->request_id.has_value());
    EXPECT_GE(first->timestamp, before);
    EXPECT_EQ(second->type, kGpuInventoryType);
    EXPECT_EQ(second->payload["gpus"].size(), 2u);
    EXPECT_FALSE(second->request_id.has_value());
}

TEST_F(AnnounceTest, AMachineIdThatCannotBeReadFailsTheSessionWithNothingQueued) {
    std::filesystem::permissions(paths_.machine_id_file(), std::filesystem::perms::owner_write);
    write_file(paths_.machine_id_file(), "not-a-uuid\n", std::filesystem::perms::owner_read);
    QueueHarness harness(runtime_dir());
    const auto result = harness.announce(nullptr);
    ASSERT_FALSE(result.has_value());
    // Said as the file it is, with its fix.
    EXPECT_EQ(result.error().kind, core::WorkerError::Kind::Config);
    EXPECT_NE(result.error().display().find("does not hold a version 4 UUID"), std::string::npos)
        << result.error().display();
    EXPECT_EQ(harness.channel.receiver.size(), 0u);
    // The gateway key prepared before the machine id was read stays.
    EXPECT_TRUE(std::filesystem::exists(key_file()));
}

}  // namespace
}  // namespace tamber_worker::connection
