// The backend's life with the library: loading, initialisation, the state
// without a usable library, counting, and entry points a library lacks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <vector>

#include "gpu/backend.hpp"
#include "gpu/nvml_backend.hpp"
#include "gpu/fake_nvml.hpp"
#include "support/child_process.hpp"
#include "support/config_fixtures.hpp"

namespace tamber_worker::gpu {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::error_of;
using testing::FakeNvml;
using testing::full_device;

// The cards differ in bus id and UUID alone; the remaining values are those of full_device().
json::Value two_gpus() {
    return FakeNvml::with_devices({full_device("00000000:41:00.0", "GPU-a"), full_device("00000000:81:00.0", "GPU-b")});
}

json::Value two_gpus_with_driver() {
    json::Value table = two_gpus();
    table["driver_version"] = "550.54.15";
    return table;
}

// Every operation that needs the library answers with the stored reason;
// the two that never fail answer none.
void expect_unavailable(const NvmlBackend& backend, const std::string& reason) {
    const std::vector<std::uint32_t> none;
    const std::vector<std::uint32_t> first{0};
    EXPECT_EQ(backend.name(), "nvidia");
    EXPECT_EQ(error_of(backend.device_count()), reason);
    EXPECT_EQ(error_of(backend.sample_gpus()), reason);
    EXPECT_EQ(error_of(backend.inventory()), reason);
    EXPECT_EQ(error_of(backend.details()), reason);
    // Even an empty list of indices gets the stored reason, so the missing library is reported
    // before the indices matter.
    EXPECT_EQ(error_of(backend.throttle_state(none)), reason);
    EXPECT_EQ(error_of(backend.throttle_state(first)), reason);
    EXPECT_EQ(error_of(backend.health(first)), reason);
    // These two return an optional instead of a result, so they have no place to carry the reason.
    EXPECT_EQ(backend.driver_version(), std::nullopt);
    EXPECT_EQ(backend.pcie_link(0), std::nullopt);
}

TEST(NvmlBackendUnavailable, KeepsWhyInitialisationFailedAndAnswersEveryCallWithIt) {
    struct Case {
        std::string label;
        std::string library;
        json::Value table;
        std::string reason_start;
        std::string reason_part;
    };
    // The rows follow the stages of start-up: the file cannot be opened, the entry point is
    // absent, or the call itself returns a code. Code 9 has a text of its own, while an unknown
    // code such as 4242 is reported by its number.
    const std::vector<Case> cases{
        {"no library file", "/nonexistent/libnvidia-ml.so.1", two_gpus(),
         "NVML init failed: cannot load the NVIDIA management library: ", "/nonexistent/libnvidia-ml.so.1"},
        {"library without its init entry point", TMBR_FAKE_NVML_NO_INIT, two_gpus(),
         "NVML init failed: function symbol failed to load: ", "nvmlInit_v2"},
        {"driver not loaded", TMBR_FAKE_NVML, json::Value{{"fail", {{"nvmlInit_v2", 9}}}},
         "NVML init failed: NVIDIA driver is not loaded", ""},
        {"unknown return code", TMBR_FAKE_NVML, json::Value{{"fail", {{"nvmlInit_v2", 4242}}}},
         "NVML init failed: unexpected enum variant value: 4242", ""},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.label);
        // The table has to be in place before the backend is built, because the fake reads it at
        // initialisation.
        FakeNvml fake(test.table);
        // Constructed directly, since FakeNvml::backend() expects initialisation to succeed and
        // would record a failure.
        const NvmlBackend backend(test.library);
        ASSERT_TRUE(backend.init_error().has_value());
        // Taken from the backend once and then required word for word from each operation, so the
        // reason cannot differ between calls.
        const std::string reason = *backend.init_error();
        EXPECT_THAT(reason, StartsWith(test.reason_start));
        EXPECT_THAT(reason, HasSubstr(test.reason_part));
        expect_unavailable(backend, reason);
    }
}

TEST(NvmlBackendUnavailable, TheProcessBackendOnAHostWithoutTheLibraryStillAnswers) {
    // With a real library present the outcome would depend on the host's driver and cards, so the
    // test steps aside.
    if (nvml::Library::open(std::string(kNvmlLibraryName))) GTEST_SKIP() << "this host has the NVIDIA library";
    // Without the driver the factory still gives a backend.
    const std::shared_ptr<GpuBackend> backend = make_gpu_backend();
    ASSERT_NE(backend, nullptr);
    EXPECT_EQ(backend->name(), "nvidia");
    EXPECT_THAT(error_of(backend->device_count()), StartsWith("NVML init failed: "));
    EXPECT_EQ(backend->pcie_link(0), std::nullopt);
}

TEST(NvmlBackendCount, CountsWhatTheLibraryReportsAndNamesACountFailure) {
    // `count` holds either the number or the full error text, and which of the two it is selects
    // the checks in the loop.
    struct Case {
        std::string label;
        json::Value table;
        GpuResult<std::uint32_t> count;
        // What the list operations say when the count fails: the bare text.
        std::string list_error;
    };
    const std::vector<Case> cases{
        {"no GPU", FakeNvml::with_devices(json::Value::array()), 0u, ""},
        {"one GPU", FakeNvml::with_devices(json::Value::array({full_device("00000000:41:00.0", "GPU-a")})), 1u, ""},
        {"two GPUs", two_gpus(), 2u, ""},
        {"driver gone", json::Value{{"fail", {{"nvmlDeviceGetCount_v2", 9}}}},
         std::unexpected("NVML device_count failed: NVIDIA driver is not loaded"), "NVIDIA driver is not loaded"},
        {"unknown code", json::Value{{"fail", {{"nvmlDeviceGetCount_v2", 77}}}},
         std::unexpected("NVML device_count failed: unexpected enum variant value: 77"),
         "unexpected enum variant value: 77"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.label);
        FakeNvml fake(test.table);
        const auto backend = fake.backend();
        EXPECT_EQ(backend->device_count(), test.count);
        if (test.count) {
            // A list that fails becomes an empty one here and shows up as a wrong size in the rows
            // with GPUs.
            EXPECT_EQ(backend->sample_gpus().value_or(std::vector<GpuStat>{}).size(), *test.count);
            EXPECT_EQ(backend->inventory().value_or(std::vector<GpuInfo>{}).size(), *test.count);
            EXPECT_EQ(backend->details().value_or(std::vector<GpuDetails>{}).size(), *test.count);
        } else {
            // The same failure has two wordings: device_count() prefixes it with "NVML
            // device_count failed: ", the list operations pass on the bare text.
            EXPECT_EQ(error_of(backend->sample_gpus()), test.list_error);
            EXPECT_EQ(error_of(backend->inventory()), test.list_error);
            EXPECT_EQ(error_of(backend->details()), test.list_error);
        }
    }
}

TEST(NvmlBackendCount, AGpuThatCannotBeOpenedFailsTheWholeList) {
    // The driver counts a card it then cannot open (fallen off the bus).
    json::Value table = two_gpus();
    // The failure is set on the second card alone, so the first still opens and the test can tell
    // a partial list from an error.
    table["devices"][1]["fail"] = {{"nvmlDeviceGetHandleByIndex_v2", 15}};
    FakeNvml fake(table);
    const auto backend = fake.backend();
    const std::string lost = "device fell off the bus or has otherwise become inacessible";
    // Counting does not open the cards, so it still says 2 while the lists fail.
    EXPECT_EQ(backend->device_count(), 2u);
    EXPECT_EQ(error_of(backend->sample_gpus()), lost);
    EXPECT_EQ(error_of(backend->inventory()), lost);
    EXPECT_EQ(error_of(backend->details()), lost);
    const std::array<std::uint32_t, 2> both{0, 1};
    EXPECT_EQ(error_of(backend->throttle_state(both)), lost);
    EXPECT_EQ(error_of(backend->health(both)), lost);
    // A single-card query touches just the card asked for: index 1 gives none, and index 0 still
    // reports generation 4 and width 16 from full_device().
    EXPECT_EQ(backend->pcie_link(1), std::nullopt);
    EXPECT_EQ(backend->pcie_link(0), (PcieLink{4, 16}));
}

TEST(NvmlBackendDriverVersion, GivesTheTextOrNone) {
    struct Case {
        std::string label;
        json::Value table;
        std::optional<std::string> version;
    };
    // The last two rows mark the edge of an 80-byte buffer: 79 characters plus the terminating
    // zero fit exactly, 80 do not, and the text is then dropped, not cut short. The byte ff cannot
    // occur in UTF-8, so that row gives none as well.
    const std::vector<Case> cases{
        {"reported", json::Value{{"driver_version", "550.54.15"}}, "550.54.15"},
        {"not reported", json::Value::object(), std::nullopt},
        {"not UTF-8", json::Value{{"driver_version", {{"hex", "3535302eff"}}}}, std::nullopt},
        {"longer than the buffer", json::Value{{"driver_version", std::string(80, '5')}}, std::nullopt},
        {"one byte short of the buffer", json::Value{{"driver_version", std::string(79, '5')}}, std::string(79, '5')},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.label);
        FakeNvml fake(test.table);
        EXPECT_EQ(fake.backend()->driver_version(), test.version);
    }
}

TEST(NvmlBackendLifecycle, ShutsTheLibraryDownOnceWhenReleased) {
    FakeNvml fake(two_gpus());
    // A second backend holds the library in memory. If the released one were the last user, the
    // library could be unloaded, and fake_nvml_calls() would then return 0.
    auto keep_loaded = fake.backend();
    // The counter runs on for as long as the library stays loaded, so the test compares against a
    // starting value and not against zero.
    const unsigned before = testing::fake_nvml_calls("nvmlShutdown");
    { auto released = fake.backend(); }
    // Exactly one more call: `keep_loaded` is still alive, so its own shutdown is not in this
    // number.
    EXPECT_EQ(testing::fake_nvml_calls("nvmlShutdown"), before + 1);
}

TEST(NvmlBackendLifecycle, AFailedInitialisationIsNeverShutDown) {
    FakeNvml working(two_gpus());
    auto keep_loaded = working.backend();
    // Read after the working backend is up and before the failing one exists, so a shutdown by the
    // latter would show as a difference.
    const unsigned before = testing::fake_nvml_calls("nvmlShutdown");
    {
        // Points the environment at a failing table for the inner block. The backend is destroyed
        // at the end of that block, before the final count is read.
        FakeNvml failing(json::Value{{"fail", {{"nvmlInit_v2", 9}}}});
        NvmlBackend backend(TMBR_FAKE_NVML);
        ASSERT_TRUE(backend.init_error().has_value());
    }
    EXPECT_EQ(testing::fake_nvml_calls("nvmlShutdown"), before);
}

TEST(NvmlBackendMissingEntryPoints, OnlyTheCallsThatNeedOneFail) {
    // A driver without the memory, PCIe replay and NVLink state queries.
    FakeNvml fake(two_gpus());
    // backend() also checks that initialisation raised no error, so missing entry points do not
    // prevent a start; they show up when an operation needs them.
    const auto backend = fake.backend(TMBR_FAKE_NVML_SPARSE);
    EXPECT_EQ(backend->device_count(), 2u);
    // All three lists need the memory query, so each fails as a whole and names the symbol it
    // lacks.
    for (const std::string& error :
         {error_of(backend->sample_gpus()), error_of(backend->inventory()), error_of(backend->details())}) {
        EXPECT_THAT(error, StartsWith("function symbol failed to load: "));
        EXPECT_THAT(error, HasSubstr("nvmlDeviceGetMemoryInfo_v2"));
    }
    const std::array<std::uint32_t, 1> first{0};
    const auto health = backend->health(first);
    ASSERT_TRUE(health.has_value()) << health.error();
    // The missing replay query costs just its own field; the ECC count of 5 from full_device()
    // still arrives in the same answer.
    EXPECT_EQ(health->at(0).pcie_replay_counter, std::nullopt);
    EXPECT_EQ(health->at(0).ecc_corrected_aggregate, 5u);
    EXPECT_EQ(backend->pcie_link(0), (PcieLink{4, 16}));
}

TEST(NvmlMemoryLibrary, TheFirstFileThatLoadsDecides) {
    // Initialisation succeeds under this table, so in the rows below the choice of file alone
    // decides the outcome.
    FakeNvml working(two_gpus());
    struct Case {
        std::string label;
        std::vector<std::string> candidates;
        bool kept;
    };
    // The search moves on when a file cannot be loaded, not when a loaded file turns out to be
    // unusable. With the sparse library first, the complete one behind it is not tried and the
    // result is null.
    const std::vector<Case> cases{
        {"nothing to load", {}, false},
        {"neither file exists", {"/nonexistent/a.so", "/nonexistent/b.so"}, false},
        {"the second file when the first does not exist", {"/nonexistent/a.so", TMBR_FAKE_NVML}, true},
        {"a first file without the memory query rules out the second", {TMBR_FAKE_NVML_SPARSE, TMBR_FAKE_NVML}, false},
        {"a first file without init rules out the second", {TMBR_FAKE_NVML_NO_INIT, TMBR_FAKE_NVML}, false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.label);
        EXPECT_EQ(open_memory_library(test.candidates) != nullptr, test.kept);
    }
    // Replaces the table for the last check: the file loads and has its entry points, but
    // nvmlInit_v2 returns an error, and that too gives null.
    FakeNvml failing(json::Value{{"fail", {{"nvmlInit_v2", 9}}}});
    const std::vector<std::string> fake{TMBR_FAKE_NVML};
    EXPECT_EQ(open_memory_library(fake), nullptr);
}

}  // namespace
}  // namespace tamber_worker::gpu

namespace tamber_worker::gpu {
namespace {

// Runs only as the child of the test below, with the fake on the loader's
// search path in place of the driver's library.
TEST(NvmlBackendDefaultLibrary, DISABLED_ChildWithTheFakeOnTheSearchPath) {
    // The default constructor is the point here: it finds the library by name through the loader,
    // where the other tests pass a path.
    const NvmlBackend backend;
    ASSERT_EQ(backend.init_error(), std::nullopt);
    EXPECT_EQ(backend.device_count(), 2u);
    EXPECT_EQ(backend.driver_version(), "550.54.15");
    const auto samples = backend.sample_gpus();
    ASSERT_TRUE(samples.has_value()) << samples.error();
    // Reported in MiB: 85,899,345,920 bytes / 1,048,576 = 81,920.
    EXPECT_EQ(samples->at(1).vram_total, 81920u);
    // The backend's own initialisation, then the memory library's, which
    // the loader found under the second of its names.
    void* loaded = dlopen("libnvidia-ml.so.1", RTLD_NOW | RTLD_NOLOAD);
    // RTLD_NOLOAD does not load anything itself, so a handle here proves that the backend had
    // already brought the library in under this name.
    ASSERT_NE(loaded, nullptr);
    const auto calls = reinterpret_cast<unsigned (*)(const char*)>(dlsym(loaded, "fake_nvml_calls"));
    ASSERT_NE(calls, nullptr);
    EXPECT_EQ(calls("nvmlInit_v2"), 2u);
    // Gives back the reference the dlopen above took; the backend keeps its own.
    dlclose(loaded);
}

// Runs this same test binary again as a child, because the loader takes LD_LIBRARY_PATH from the
// environment at process start and a change made in the running process would come too late.
TEST(NvmlBackendDefaultLibrary, LoadsTheDriversLibraryByNameAndKeepsItForMemory) {
    tamber_worker::testing::TempDir directory;
    const auto table = directory / "nvml.json";
    // The temporary stream closes at the end of this statement, so the table is fully on disk
    // before the child starts.
    std::ofstream(table) << json::dump(two_gpus_with_driver());
    // Resolved to the real path here, since in the child /proc/self/exe would refer to the child.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    // The child test is disabled to keep it out of normal runs, so both flags are needed: one
    // permits disabled tests, the other selects this single one.
    const auto child = tamber_worker::testing::run_child(
        {self.string(), "--gtest_also_run_disabled_tests",
         "--gtest_filter=NvmlBackendDefaultLibrary.DISABLED_ChildWithTheFakeOnTheSearchPath"},
        {.env = {{"LD_LIBRARY_PATH", std::filesystem::path(TMBR_FAKE_NVML).parent_path().string()},
                 {"TMBR_FAKE_NVML_CONFIG", table.string()}}});
    EXPECT_EQ(child.exit_code, 0) << child.out << child.err;
    // The exit code alone is not enough: a filter that matches nothing can also end with 0. The
    // summary line shows that one test really ran, so renaming the child test without its filter
    // fails here.
    EXPECT_THAT(child.out, HasSubstr("[  PASSED  ] 1 test"));
}

}  // namespace
}  // namespace tamber_worker::gpu
