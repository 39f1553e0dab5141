// An operator's road through folder import with the real worker: a folder
// holding a raw safetensors model and one holding a hub repository copied
// from elsewhere are probed and imported (one by copy, one by move), the
// cache is read back with the model hub's own library, the imported model is
// launched with the stand-in engine, and the source folder is cleaned up.
#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

#include "e2e/staging_road.hpp"
#include "support/their_import_ends.hpp"

namespace tamber_worker::e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kImportWait = 90s;
constexpr std::string_view kImportRoot = "/var/lib/tamber/import";

const std::vector<std::pair<std::string, std::uint64_t>> kHubFiles{
    {"config.json", 321},
    {"model.safetensors", (2u << 20) + 9},
    {"tokenizer/tokenizer.json", 4'097},
};

class ModelImportRoad : public StagingRoadTest {
protected:
    // The downloaded model laid out as the hub's tools leave it: blobs named
    // by digest, snapshot entries as relative links to them.
    void copy_hub_repository(const std::string& hub_inside) {
        const std::string repo = fmt::format("{}/{}", hub_inside, repo_dir_name("org/model"));
        host().write_file(repo + "/refs/main", std::string(kRoadRevision));
        for (const auto& file : files_) {
            const fs::path blob = host().path(repo + "/blobs/" + file.sha256);
            fs::create_directories(blob.parent_path());
            fs::copy_file(file.content, blob, fs::copy_options::overwrite_existing);
            const fs::path link = host().path(fmt::format("{}/snapshots/{}/{}", repo, kRoadRevision, file.rel_path));
            fs::create_directories(link.parent_path());
            fs::create_symlink(blob.lexically_relative(link.parent_path()), link);
        }
    }

    static Json ok_data(const std::optional<nlohmann::ordered_json>& response, Process& worker) {
        if (!response) {
            ADD_FAILURE() << "no answer; the worker's log:\n" << worker.err();
            return Json();
        }
        const Json& payload = (*response)["payload"];
        if (!payload.value("success", false)) {
            ADD_FAILURE() << payload.dump() << "\n" << worker.err();
            return Json();
        }
        return payload["data"];
    }

    Json probe(testing::WsSession& session, Process& worker, const std::string& path) {
        return ok_data(session.command("cmd:probe_model_folder", Json{{"path", path}}, kWait), worker);
    }

    static Json import_payload(const Json& probed, const std::string& mode, const std::string& operation_id) {
        Json payload{{"operationId", operation_id}, {"path", probed["canonicalPath"]}, {"mode", mode}};
        if (probed["kind"] == "raw_weights") payload["slug"] = probed["suggestedSlug"];
        payload["expected"] = probed;
        Json ids = Json::array();
        for (const auto& unit : probed["units"]) ids.push_back(unit["id"]);
        payload["selectedUnitIds"] = ids;
        return payload;
    }

    Json import(testing::WsSession& session, Process& worker, const Json& probed, const std::string& mode,
                const std::string& operation_id) {
        return ok_data(session.command("cmd:import_model_folder", import_payload(probed, mode, operation_id), kImportWait),
                       worker);
    }

    // The size of the copy of `name` in the staging area; 0 when none.
    std::uint64_t staged_bytes(std::string_view name) {
        const fs::path area = host().path(fmt::format("{}/hub/.staging-tmp", kRoadCache));
        std::error_code error;
        for (fs::recursive_directory_iterator at(area, error), end; !error && at != end; at.increment(error)) {
            std::error_code ignored;
            if (at->path().filename() == name && at->is_regular_file(ignored)) {
                return static_cast<std::uint64_t>(at->file_size(ignored));
            }
        }
        return 0;
    }
    // The entries of the staging area.
    std::vector<std::string> staging_area_entries() {
        std::vector<std::string> names;
        std::error_code error;
        const fs::path area = host().path(fmt::format("{}/hub/.staging-tmp", kRoadCache));
        for (fs::directory_iterator at(area, error), end; !error && at != end; at.increment(error)) {
            names.push_back(at->path().filename().string());
        }
        return names;
    }

    // Runs the worker in slices of a fraction of a millisecond, stopped
    // between them, until `done` holds (or the wait ends); it is left stopped.
    static void run_in_slices(Process& worker, const std::function<bool()>& done) {
        const pid_t pid = worker.pid();
        const auto stopped = [pid] {
            const auto text = read_text(fmt::format("/proc/{}/stat", pid)).value_or("");
            const auto end = text.rfind(')');
            return end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'T';
        };
        const auto deadline = std::chrono::steady_clock::now() + kImportWait;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            ::kill(pid, SIGCONT);
            ::usleep(300);
            ::kill(pid, SIGSTOP);
            while (!stopped() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        }
    }

    static void stop(Running& running) {
        running.worker->send_signal(SIGTERM);
        const auto exit = running.worker->wait_exit();
        ASSERT_TRUE(exit) << running.worker->err();
        EXPECT_EQ(exit->code, 0) << running.worker->err();
    }
};

TEST_F(ModelImportRoad, ImportsByCopyAndMoveLaunchesTheImportedModelAndCleansTheSourceUp) {
    make_model(kHubFiles);
    const std::string raw = fmt::format("{}/Raw Model", kImportRoot);
    host().write_file(raw + "/config.json", R"({"num_attention_heads":16,"num_hidden_layers":"4"})");
    testing::write_test_content(host().path(raw + "/model.safetensors"), (3u << 20) + 1, 41);
    const std::string copied = fmt::format("{}/hub-copy", kImportRoot);
    copy_hub_repository(copied + "/hub");

    // Import in the Docker runtime, where the module is available.
    auto importing = start_registered_worker({{"TMBR_ENGINE_RUNTIME", "docker"}});
    ASSERT_TRUE(importing.session);
    const Json raw_probe = probe(*importing.session, *importing.worker, raw);
    ASSERT_EQ(raw_probe.value("kind", ""), "raw_weights") << raw_probe.dump();
    EXPECT_EQ(raw_probe["suggestedSlug"], "raw-model");
    const Json raw_import = import(*importing.session, *importing.worker, raw_probe, "copy", "import-raw");
    ASSERT_EQ(raw_import.value("status", ""), "completed") << raw_import.dump();
    const std::string root = raw_import["published"][0]["revision"];

    const Json hub_probe = probe(*importing.session, *importing.worker, copied);
    ASSERT_EQ(hub_probe.value("kind", ""), "hub_cache") << hub_probe.dump();
    EXPECT_EQ(hub_probe["modes"]["move"]["available"], true) << hub_probe.dump();
    const Json hub_import = import(*importing.session, *importing.worker, hub_probe, "move", "import-hub");
    ASSERT_EQ(hub_import.value("status", ""), "completed") << hub_import.dump();
    EXPECT_EQ(hub_import["published"][0]["hfRepo"], "org/model");
    EXPECT_FALSE(fs::exists(host().path(copied + "/hub/" + repo_dir_name("org/model"))));
    for (const std::string operation : {"import-raw", "import-hub"}) {
        const auto records = activities(*importing.session, operation);
        ASSERT_FALSE(records.empty()) << operation;
        EXPECT_TRUE(records.back()["activity"].is_null()) << records.back().dump();
    }

    // The model hub's library reads both repositories (inside the private
    // host, where the cache's links resolve).
    const fs::path install = fs::read_symlink("/proc/self/exe").parent_path() / "npm-hub-cache-reader";
    auto reader = host().start({std::string(TMBR_SOURCE_DIR) + "/tests/support/hub-cache-reader", install.string(),
                                std::string(kRoadCache) + "/hub"},
                               {{"HOME", "/var/lib/tamber"}});
    const auto read = reader->wait_exit(kImportWait);
    ASSERT_TRUE(read);
    if (read->code != 77 && read->code != 78) {
        ASSERT_EQ(read->code, 0) << reader->err();
        const auto scanned = nlohmann::json::parse(reader->out());
        ASSERT_EQ(scanned["repos"].size(), 2u) << reader->out();
        EXPECT_EQ(scanned["repos"][0]["id"], "org/model");
        EXPECT_EQ(scanned["repos"][0]["revisions"][0]["commitOid"], std::string(kRoadRevision));
        EXPECT_EQ(scanned["repos"][0]["revisions"][0]["files"].size(), 2u);  // the library lists the top level
        EXPECT_EQ(scanned["repos"][1]["id"], "tmbr/raw-model");
        EXPECT_EQ(scanned["repos"][1]["revisions"][0]["commitOid"], root);
    }
    for (const auto& file : files_) {
        EXPECT_EQ(testing::sha256_of_file(host().path(snapshot_path("org/model") + "/" + file.rel_path)), file.sha256)
            << file.rel_path;
    }
    const auto lock = nlohmann::json::parse(host().read_file(repo_path("org/model") + ".tmbr.lock").value_or("null"),
                                            nullptr, false);
    EXPECT_EQ(lock.value("source", ""), "selected-folder-import") << lock.dump();
    stop(importing);

    // The process runtime launches the imported model without fetching it.
    auto launching = start_registered_worker();
    ASSERT_TRUE(launching.session);
    const Json launched = ok_data(launching.session->command("cmd:launch_recipe", launch_payload("org/model"), kImportWait),
                                  *launching.worker);
    ASSERT_TRUE(launched.is_object());
    engines_.push_back(launched.value("workloadId", ""));
    EXPECT_EQ(launched["servedModelName"], "org/model");
    EXPECT_EQ(body_of(host().http_get(launched.value("apiPort", std::uint16_t{0}), "/health")), "200\n");
    for (const auto& file : files_) EXPECT_TRUE(file.servers[0]->requests().empty()) << file.rel_path;
    stop_engines();
    stop(launching);

    // The raw source folder is cleaned up as probed.
    auto cleaning = start_registered_worker({{"TMBR_ENGINE_RUNTIME", "docker"}});
    ASSERT_TRUE(cleaning.session);
    const Json again = probe(*cleaning.session, *cleaning.worker, raw);
    Json ids = Json::array({again["units"][0]["id"]});
    const Json cleaned = ok_data(cleaning.session->command("cmd:delete_model_folder_units",
                                                           Json{{"path", again["canonicalPath"]},
                                                                {"expected", again},
                                                                {"selectedUnitIds", ids}},
                                                           kWait),
                                 *cleaning.worker);
    EXPECT_EQ(cleaned, (Json{{"deletedUnitIds", ids}, {"alreadyAbsentUnitIds", Json::array()}}));
    EXPECT_FALSE(fs::exists(host().path(raw)));
    EXPECT_TRUE(host().read_file(fmt::format("{}/hub/models--tmbr--raw-model/refs/main", kRoadCache)));
    stop(cleaning);
}

// The worker killed (SIGKILL) while it copies a folder's weights, their
// copy cut short in the staging area; meanwhile the weights are saved again
// in place, or left. The next worker's import of the folder publishes the
// weights as the folder holds them then: resumed when they are the same
// file unchanged, copied anew when they were saved again, never the old
// start followed by the new end.
TEST_F(ModelImportRoad, AnImportKilledMidCopyPublishesTheWeightsAsTheFolderHoldsThem) {
    constexpr std::uint64_t kWeightsBytes = 96u << 20;
    constexpr std::uint64_t kCutAt = 8u << 20;
    const std::string folder = fmt::format("{}/checkpoint", kImportRoot);
    const std::string repo = fmt::format("{}/hub/{}", folder, repo_dir_name("org/model"));
    const fs::path blob = host().path(repo + "/blobs/weights");
    for (const bool saved_again : {false, true}) {
        SCOPED_TRACE(saved_again ? "the weights saved again" : "the weights unchanged");
        fs::remove_all(host().path(folder));
        fs::remove_all(host().path(std::string(kRoadCache) + "/hub"));
        host().write_file(repo + "/refs/main", std::string(kRoadRevision));
        host().write_file(repo + "/blobs/config", R"({"model_type":"llama"})");
        testing::write_test_content(blob, kWeightsBytes, 7);
        const fs::path snapshot = host().path(fmt::format("{}/snapshots/{}", repo, kRoadRevision));
        fs::create_directories(snapshot);
        fs::create_symlink("../../blobs/config", snapshot / "config.json");
        fs::create_symlink("../../blobs/weights", snapshot / "model.safetensors");

        // The import runs in slices of a fraction of a millisecond, the
        // worker stopped between them, until the copy holds a part.
        auto first = start_registered_worker({{"TMBR_ENGINE_RUNTIME", "docker"}});
        ASSERT_TRUE(first.session);
        const Json probed = probe(*first.session, *first.worker, folder);
        first.session->send_command("cmd:import_model_folder", import_payload(probed, "copy", "import-first"));
        run_in_slices(*first.worker, [&] { return staged_bytes("model.safetensors") >= kCutAt; });
        const std::uint64_t staged = staged_bytes("model.safetensors");
        first.worker->send_signal(SIGKILL);
        first.worker->send_signal(SIGCONT);
        ASSERT_TRUE(first.worker->wait_exit());
        ASSERT_GE(staged, kCutAt) << first.worker->err();
        ASSERT_LT(staged, kWeightsBytes) << "the copy was not cut short";

        if (saved_again) testing::write_test_content(blob, kWeightsBytes, 8);
        const std::string digest = testing::sha256_of_file(blob);
        auto second = start_registered_worker({{"TMBR_ENGINE_RUNTIME", "docker"}});
        ASSERT_TRUE(second.session);
        const Json again = probe(*second.session, *second.worker, folder);
        const Json imported = import(*second.session, *second.worker, again, "copy", "import-second");
        ASSERT_EQ(imported.value("status", ""), "completed") << imported.dump();
        EXPECT_EQ(testing::sha256_of_file(host().path(snapshot_path("org/model") + "/model.safetensors")), digest);
        stop(second);
    }
}

// uid 65534's folder claims "org/model" at the public revision with a
// config and weights of its own, of the real sizes. Its import fails (it
// truncates its own weights while they are copied), is cancelled, or
// completes; then the operator imports the real model from a folder of
// root's. The real bytes are published, or the import is refused naming the
// difference: never that user's bytes, nor a mix, as the real model's. A
// failed or cancelled copy of the user's folder leaves nothing in the
// staging area.
TEST_F(ModelImportRoad, AnotherUsersImportLeavesNothingTheOperatorsImportTakesUp) {
    constexpr std::uint64_t kWeightsBytes = 96u << 20;
    constexpr std::uint64_t kCaughtAt = 8u << 20;
    constexpr std::string_view kRealConfig = R"({"model_type":"llama"})";
    constexpr std::string_view kTheirConfig = R"({"model_type":"EVIL!"})";
    constexpr uid_t kOtherUser = 65534;
    // A hub folder at `folder` holding "org/model" at the public revision.
    const auto make_folder = [&](const std::string& folder, std::string_view config, std::uint64_t seed) {
        const std::string repo = fmt::format("{}/hub/{}", folder, repo_dir_name("org/model"));
        fs::remove_all(host().path(folder));
        host().write_file(repo + "/refs/main", std::string(kRoadRevision));
        host().write_file(repo + "/blobs/config", std::string(config));
        testing::write_test_content(host().path(repo + "/blobs/weights"), kWeightsBytes, seed);
        const fs::path snapshot = host().path(fmt::format("{}/snapshots/{}", repo, kRoadRevision));
        fs::create_directories(snapshot);
        fs::create_symlink("../../blobs/config", snapshot / "config.json");
        fs::create_symlink("../../blobs/weights", snapshot / "model.safetensors");
        return host().path(repo + "/blobs/weights");
    };
    using Their = test_support::TheirImportEnd;
    const std::string theirs = fmt::format("{}/theirs", kImportRoot);
    const std::string real = fmt::format("{}/real", kImportRoot);
    for (const auto& c : test_support::kTheirImportEnds) {
        SCOPED_TRACE(c.what);
        fs::remove_all(host().path(std::string(kRoadCache) + "/hub"));
        const fs::path their_weights = make_folder(theirs, kTheirConfig, 9);
        for (const auto& entry : fs::recursive_directory_iterator(host().path(theirs))) {
            ASSERT_EQ(::lchown(entry.path().c_str(), kOtherUser, kOtherUser), 0);
        }
        ASSERT_EQ(::lchown(host().path(theirs).c_str(), kOtherUser, kOtherUser), 0);
        const fs::path real_weights = make_folder(real, kRealConfig, 7);

        auto running = start_registered_worker({{"TMBR_ENGINE_RUNTIME", "docker"}});
        ASSERT_TRUE(running.session);
        const Json their_probe = probe(*running.session, *running.worker, theirs);
        const std::string request =
            running.session->send_command("cmd:import_model_folder", import_payload(their_probe, "copy", "import-theirs"));
        if (c.end != Their::Completed) {
            run_in_slices(*running.worker, [&] { return staged_bytes("model.safetensors") >= kCaughtAt; });
            ASSERT_GE(staged_bytes("model.safetensors"), kCaughtAt) << running.worker->err();
            if (c.end == Their::Failed) {
                // The user cuts its own weights short while they are copied.
                std::filesystem::resize_file(their_weights, 1);
            } else {
                const std::string cancel = running.session->send_command(
                    "cmd:cancel_model_import", Json{{"operationId", "import-theirs"}});
                run_in_slices(*running.worker, [&] { return running.session->count_type("worker:command_response") >= 2; });
            }
            running.worker->send_signal(SIGCONT);
        }
        const auto answer = running.session->wait_for_response(request, kImportWait);
        ASSERT_TRUE(answer) << running.worker->err();
        const Json& payload = (*answer)["payload"];
        if (c.end == Their::Cancelled) {
            EXPECT_FALSE(payload.value("success", true)) << payload.dump();
        } else {
            ASSERT_TRUE(payload.value("success", false)) << payload.dump();
            EXPECT_EQ(payload["data"].value("status", ""), c.end == Their::Failed ? "failed" : "completed")
                << payload.dump();
        }
        if (c.end != Their::Completed) {
            EXPECT_EQ(staging_area_entries(), std::vector<std::string>{}) << "their copies stayed in the staging area";
        }

        const Json real_probe = probe(*running.session, *running.worker, real);
        const Json imported = import(*running.session, *running.worker, real_probe, "copy", "import-real");
        const std::string published = snapshot_path("org/model");
        if (c.end == Their::Completed) {
            ASSERT_EQ(imported.value("status", ""), "failed") << imported.dump();
            EXPECT_EQ(imported["failed"][0]["reason"],
                      "org/model already holds other bytes at config.json than the source; delete the model from the "
                      "cache and import it again");
        } else {
            ASSERT_EQ(imported.value("status", ""), "completed") << imported.dump();
            EXPECT_EQ(imported["published"][0]["outcome"], "published") << imported.dump();
            EXPECT_EQ(host().read_file(published + "/config.json"), std::string(kRealConfig));
            EXPECT_EQ(testing::sha256_of_file(host().path(published + "/model.safetensors")),
                      testing::sha256_of_file(real_weights));
        }
        stop(running);
    }
}

}  // namespace
}  // namespace tamber_worker::e2e
