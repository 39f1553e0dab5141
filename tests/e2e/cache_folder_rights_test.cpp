// Who may change the folders the real worker writes models into, seen from
// outside with another local user (uid 65534, and uid 65533's group): the
// shared origin's hub follows the primary cache's rule, a squashing origin's
// owners prove nothing, and a cache disk left out is never stood in for.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <thread>
#include <set>
#include <string>
#include <vector>

#include "e2e/staging_road.hpp"
#include "support/hub_tree.hpp"

namespace tamber_worker::e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kOrigin = "/var/lib/tamber/origin";
constexpr uid_t kAttacker = 65534;
constexpr gid_t kSharedGroup = 65533;

class CacheFolderRights : public StagingRoadTest {
protected:
    // Runs a shell command inside the private host, as root or as the
    // attacker (with the shared group when asked); its exit code.
    int run_in_host(const std::string& command, bool as_attacker = false, bool with_group = false) {
        std::vector<std::string> argv{"/bin/sh", "-c", command};
        if (as_attacker) {
            argv.insert(argv.begin(), {"/usr/bin/setpriv", fmt::format("--reuid={}", kAttacker),
                                       fmt::format("--regid={}", kAttacker),
                                       with_group ? fmt::format("--groups={}", kSharedGroup) : "--clear-groups"});
        }
        auto process = host().start(argv, {});
        const auto exit = process->wait_exit();
        return exit ? exit->code : -1;
    }

    // A complete repository of one small file in the hub folder `hub`.
    void put_repository(const std::string& hub, const std::string& repo_id, const std::string& content) {
        const std::string repo = fmt::format("{}/{}", hub, repo_dir_name(repo_id));
        host().write_file(repo + "/refs/main", std::string(kRoadRevision));
        host().write_file(fmt::format("{}/snapshots/{}/config.json", repo, kRoadRevision), content);
    }

    // Every path below `folder` (inside the host), for "nothing changed".
    std::set<std::string> tree(const std::string& folder) {
        std::set<std::string> paths;
        const fs::path top = host().path(folder);
        std::error_code error;
        for (fs::recursive_directory_iterator it(top, error), end; !error && it != end; it.increment(error)) {
            paths.insert(below(it->path(), top));
        }
        return paths;
    }

    static std::string reply_text(const std::optional<nlohmann::ordered_json>& response) {
        return response ? (*response)["payload"].dump() : std::string("(no answer)");
    }
    static bool succeeded(const std::optional<nlohmann::ordered_json>& response) {
        return response && (*response)["payload"].value("success", false);
    }
};

// A shared origin whose hub others may write without the sticky bit (0777,
// or 2775 with the attacker in its group): the attacker renames root's
// repository of another model to a staging name of the model purged; the
// purge of the shared target, a shared staging, a seed and a deletion there
// are each refused naming the hub and the fix, and nothing in the hub is
// removed or added, while root's other model there is still copied into the
// primary. In a sticky hub (1777) the rename is refused to them and the
// purge, the staging and the seed serve.
TEST_F(CacheFolderRights, AnOriginHubOthersMayRenameInIsNeitherPurgedNorWritten) {
    make_model({{"weights.bin", 4096}});
    const std::string hub = fmt::format("{}/hub", kOrigin);
    auto running = start_registered_worker({{"TMBR_MODELS_SHARED_PATH", std::string(kOrigin)}});
    ASSERT_TRUE(running.session);
    // The local copy the seeds publish.
    const auto local = running.session->command("cmd:stage_resources", stage_payload("org/model", "op-local"), kWait);
    ASSERT_TRUE(succeeded(local)) << reply_text(local) << "\n" << running.worker->err();
    struct Case {
        const char* name;
        std::string mode;
        std::string group;
        bool attacker_in_group;
        bool refused;
    };
    const std::vector<Case> cases{
        {"a hub all may write", "0777", "root", false, true},
        {"a hub the attacker's group may write", "2775", std::to_string(kSharedGroup), true, true},
        {"a sticky hub all may write", "1777", "root", false, false},
    };
    const std::string kept = repo_dir_name("a/b");
    const std::string renamed = repo_dir_name("c/d") + ".staging-tmp";
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        ASSERT_EQ(run_in_host(fmt::format("rm -rf {0} && mkdir -p {1}", kOrigin, hub)), 0);
        put_repository(hub, "a/b", "root's model");
        put_repository(hub, "e/f", "root's other model");
        ASSERT_EQ(run_in_host(fmt::format("rm -rf {}/hub/{}*", kRoadCache, repo_dir_name("e/f"))), 0);
        ASSERT_EQ(run_in_host(fmt::format("chown root:{} {} && chmod {} {}", item.group, hub, item.mode, hub)), 0);
        const bool moved = run_in_host(fmt::format("mv {0}/{1} {0}/{2}", hub, kept, renamed), true,
                                       item.attacker_in_group) == 0;
        EXPECT_EQ(moved, item.refused) << "the attacker's rename";
        const std::string repo_now = moved ? renamed : kept;
        const std::set<std::string> before = tree(hub);

        const auto purged = running.session->command(
            "cmd:cancel_stage_resources",
            Json{{"operationId", "nobody"}, {"targetStorage", "shared"}, {"purge", true}, {"repoId", "c/d"}}, kWait);
        Json staging = stage_payload("c/d", fmt::format("op-{}", item.mode));
        staging["targetStorage"] = "shared";
        const auto staged = running.session->command("cmd:stage_resources", staging, kWait);
        const auto seeded = running.session->command("cmd:seed_model_to_origin", Json{{"hfRepo", "org/model"}}, kWait);
        if (item.refused) {
            for (const auto& [what, response] :
                 {std::pair{"purge", &purged}, std::pair{"staging", &staged}, std::pair{"seed", &seeded}}) {
                SCOPED_TRACE(what);
                const std::string text = reply_text(*response);
                EXPECT_FALSE(succeeded(*response)) << text;
                EXPECT_NE(text.find(hub + " (owner uid 0"), std::string::npos) << text;
                EXPECT_NE(text.find(fmt::format("fix: chmod {}-w {}", item.mode == "0777" ? 'o' : 'g', hub)),
                          std::string::npos)
                    << text;
                EXPECT_NE(text.find("chmod +t " + hub), std::string::npos) << text;
            }
            const auto deleted =
                running.session->command("cmd:delete_origin_model", Json{{"repoId", "c/d"}}, kWait);
            EXPECT_FALSE(succeeded(deleted)) << reply_text(deleted);
            EXPECT_EQ(tree(hub), before) << "the hub changed";
            // Read where reading is safe: root's other model is copied from it.
            const Json model{{"hfRepo", "e/f"}, {"source", "huggingface"}, {"downloadable", false},
                             {"revision", kRoadRevision}};
            const auto copied = running.session->command(
                "cmd:stage_resources",
                Json{{"model", model}, {"targetStorage", "primary"}, {"operationId", "op-read-" + item.mode}}, kWait);
            EXPECT_TRUE(succeeded(copied)) << reply_text(copied) << "\n" << running.worker->err();
            EXPECT_EQ(host().read_file(fmt::format("{}/snapshots/{}/config.json", repo_path("e/f"), kRoadRevision)),
                      "root's other model");
        } else {
            EXPECT_TRUE(succeeded(purged)) << reply_text(purged) << "\n" << running.worker->err();
            EXPECT_TRUE(succeeded(staged)) << reply_text(staged) << "\n" << running.worker->err();
            EXPECT_TRUE(succeeded(seeded)) << reply_text(seeded) << "\n" << running.worker->err();
            EXPECT_TRUE(fs::exists(host().path(fmt::format("{}/{}/refs/main", hub, repo_dir_name("org/model")))));
            EXPECT_TRUE(fs::exists(host().path(fmt::format("{}/{}/refs/main", hub, repo_dir_name("c/d")))));
        }
        EXPECT_EQ(host().read_file(fmt::format("{}/{}/snapshots/{}/config.json", hub, repo_now, kRoadRevision)),
                  "root's model");
    }
    running.worker->send_signal(SIGTERM);
    EXPECT_TRUE(running.worker->wait_exit());
}

// An origin whose file system gives root's new files uid 65534 (an export
// that squashes root, as bindfs --create-for-user makes it): uid 65534's own
// repository there, with a modeling file of theirs, shows the owner the
// worker's own copies show, so it is staged into the primary only when the
// weights manifest verifies every file of it; otherwise the staging is
// refused saying why, and nothing of it lands in the primary.
TEST_F(CacheFolderRights, OnASquashingOriginAnotherUsersRepositoryIsStagedOnlyWhenTheManifestVerifiesIt) {
    if (::access("/usr/bin/bindfs", X_OK) != 0) GTEST_SKIP() << "bindfs is not installed";
    const std::string real = "/var/lib/tamber/origin-real";
    const std::string repo = fmt::format("{}/hub/{}", real, repo_dir_name("o/m"));
    const std::string snapshot = fmt::format("{}/snapshots/{}", repo, kRoadRevision);
    const std::vector<std::pair<std::string, std::string>> files{
        {"config.json", R"({"model_type": "theirs"})"},
        {"modeling_evil.py", "import os\n"},
        {"weights.bin", std::string(70000, 'w')},
    };
    host().write_file(repo + "/refs/main", std::string(kRoadRevision));
    for (const auto& [name, content] : files) host().write_file(snapshot + "/" + name, content);
    ASSERT_EQ(run_in_host(fmt::format("chown -R {0}:{0} {1}/hub && mkdir -p {2}", kAttacker, real, kOrigin)), 0);
    auto squashing = host().start({"/usr/bin/bindfs", "-f", fmt::format("--create-for-user={}", kAttacker),
                                   fmt::format("--create-for-group={}", kAttacker), real, std::string(kOrigin)},
                                  {});
    bool mounted = false;
    for (int i = 0; i < 200 && !mounted; ++i) {
        mounted = run_in_host(fmt::format("mountpoint -q {}", kOrigin)) == 0;
        if (!mounted) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(mounted) << squashing->err();
    // The worker's own new files there show the attacker's uid.
    ASSERT_EQ(run_in_host(fmt::format("touch {0}/probe && test $(stat -c %u {0}/probe) = {1} && rm {0}/probe", kOrigin,
                                      kAttacker)),
              0);

    const auto manifest_of = [&files](bool with_modeling_file) {
        std::vector<protocol::ManifestFile> listed;
        Json named = Json::array();
        std::uint64_t total = 0;
        for (const auto& [name, content] : files) {
            if (name.ends_with(".py") && !with_modeling_file) continue;
            const std::string digest = test_support::sha256_hex(content);
            listed.push_back({name, digest, content.size()});
            named.push_back({{"path", name}, {"sha256", digest}, {"size", content.size()}});
            total += content.size();
        }
        return Json{{"version", 1},
                    {"files", named},
                    {"total_size", total},
                    {"root_sha256", protocol::manifest_root_sha256(listed)}};
    };
    struct Case {
        const char* name;
        std::optional<Json> manifest;
        std::string refusal;  // empty: staged
    };
    const std::vector<Case> cases{
        {"no weights manifest", std::nullopt, "no weights manifest verifies its files"},
        {"a manifest without the modeling file", manifest_of(false),
         "the weights manifest does not verify its file modeling_evil.py"},
        {"a manifest of every file", manifest_of(true), ""},
    };
    auto running = start_registered_worker({{"TMBR_MODELS_SHARED_PATH", std::string(kOrigin)}});
    ASSERT_TRUE(running.session);
    const std::string staged_repo = repo_path("o/m");
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        Json model{{"hfRepo", "o/m"}, {"source", "huggingface"}, {"downloadable", false}, {"revision", kRoadRevision}};
        if (item.manifest) model["manifest"] = *item.manifest;
        const auto response = running.session->command(
            "cmd:stage_resources",
            Json{{"model", model}, {"targetStorage", "primary"}, {"operationId", std::string("op-") + item.name}},
            kWait);
        const std::string text = reply_text(response);
        if (!item.refusal.empty()) {
            EXPECT_FALSE(succeeded(response)) << text;
            EXPECT_NE(text.find("uid 65534"), std::string::npos) << text;
            EXPECT_NE(text.find("squashes root"), std::string::npos) << text;
            EXPECT_NE(text.find(item.refusal), std::string::npos) << text << "\n" << running.worker->err();
            EXPECT_FALSE(fs::exists(host().path(staged_repo))) << text;
        } else {
            ASSERT_TRUE(succeeded(response)) << text << "\n" << running.worker->err();
            for (const auto& [name, content] : files) {
                EXPECT_EQ(host().read_file(fmt::format("{}/snapshots/{}/{}", staged_repo, kRoadRevision, name)),
                          content);
            }
        }
    }
    running.worker->send_signal(SIGTERM);
    EXPECT_TRUE(running.worker->wait_exit());
    squashing->send_signal(SIGTERM);
    EXPECT_TRUE(squashing->wait_exit());
}

// The node manifest names a cache disk whose hub others may write: it is
// left out, and the folder next in line (TMBR_CACHE_HOST_PATH) only stands
// in for it. A staging and an import into the primary are refused naming the
// disk and the fix, and nothing lands in the folder standing in; a staging
// into the shared origin, which the controller named, serves. With no disk
// in the manifest the same folder serves both.
TEST_F(CacheFolderRights, NothingIsStagedOrImportedInPlaceOfALeftOutDisk) {
    make_model({{"weights.bin", 4096}});
    const std::string disk = "/var/lib/tamber/disk0";
    ASSERT_EQ(run_in_host(fmt::format("mkdir -p {0}/hub {1} && chmod 0777 {0}/hub", disk, kOrigin)), 0);
    const auto write_manifest = [&](bool with_disk) {
        Json manifest{{"image", ""}, {"dataRoot", "/var/lib/tamber/data"}};
        if (with_disk) manifest["cacheDisks"] = Json::array({{{"hostPath", disk}, {"label", "disk0"}}});
        host().write_file("/etc/tamber/manifest.json", manifest.dump());
    };
    const std::string raw = "/var/lib/tamber/import/Raw Model";
    host().write_file(raw + "/config.json", R"({"num_attention_heads":16,"num_hidden_layers":"4"})");
    testing::write_test_content(host().path(raw + "/model.safetensors"), (1u << 20) + 1, 41);
    write_manifest(true);
    auto running = start_registered_worker(
        {{"TMBR_MODELS_SHARED_PATH", std::string(kOrigin)}, {"TMBR_ENGINE_RUNTIME", "docker"}});
    ASSERT_TRUE(running.session);
    testing::WsSession& session = *running.session;

    const auto import = [&](const std::string& operation_id) {
        const auto probed = session.command("cmd:probe_model_folder", Json{{"path", raw}}, kWait);
        EXPECT_TRUE(succeeded(probed)) << reply_text(probed);
        if (!succeeded(probed)) return probed;
        const Json& found = (*probed)["payload"]["data"];
        Json payload{{"operationId", operation_id}, {"path", found["canonicalPath"]}, {"mode", "copy"},
                     {"slug", found["suggestedSlug"]}, {"expected", found}};
        Json ids = Json::array();
        for (const auto& unit : found["units"]) ids.push_back(unit["id"]);
        payload["selectedUnitIds"] = ids;
        return session.command("cmd:import_model_folder", payload, 90s);
    };
    const auto imported = [](const std::optional<nlohmann::ordered_json>& response) {
        return succeeded(response) && (*response)["payload"]["data"].value("status", "") == "completed";
    };
    const std::string stand_in_hub = fmt::format("{}/hub", kRoadCache);
    {
        SCOPED_TRACE("the disk left out");
        const auto staged = session.command("cmd:stage_resources", stage_payload("org/model", "op-primary"), kWait);
        const auto import_reply = import("import-left-out");
        for (const auto& [what, response] : {std::pair{"staging", &staged}, std::pair{"import", &import_reply}}) {
            SCOPED_TRACE(what);
            const std::string text = reply_text(*response);
            EXPECT_FALSE(what == std::string("staging") ? succeeded(*response) : imported(*response)) << text;
            EXPECT_NE(text.find("the cache disk " + disk + " of the node manifest is left out"), std::string::npos)
                << text;
            EXPECT_NE(text.find(fmt::format("chmod o-w {}/hub", disk)), std::string::npos) << text;
        }
        EXPECT_FALSE(fs::exists(host().path(stand_in_hub + "/" + repo_dir_name("org/model"))));
        EXPECT_FALSE(fs::exists(host().path(stand_in_hub + "/" + repo_dir_name("tmbr/raw-model"))));
    }
    {
        SCOPED_TRACE("the controller names the shared origin");
        Json shared = stage_payload("org/model", "op-shared");
        shared["targetStorage"] = "shared";
        const auto staged = session.command("cmd:stage_resources", shared, kWait);
        EXPECT_TRUE(succeeded(staged)) << reply_text(staged) << "\n" << running.worker->err();
        EXPECT_TRUE(fs::exists(host().path(fmt::format("{}/hub/{}/refs/main", kOrigin, repo_dir_name("org/model")))));
    }
    {
        SCOPED_TRACE("no disk configured");
        write_manifest(false);
        const auto staged = session.command("cmd:stage_resources", stage_payload("org/model", "op-no-disk"), kWait);
        EXPECT_TRUE(succeeded(staged)) << reply_text(staged) << "\n" << running.worker->err();
        expect_cache_exact("org/model");
        const auto import_reply = import("import-no-disk");
        EXPECT_TRUE(imported(import_reply)) << reply_text(import_reply) << "\n" << running.worker->err();
        EXPECT_TRUE(fs::exists(host().path(stand_in_hub + "/" + repo_dir_name("tmbr/raw-model"))));
    }
    running.worker->send_signal(SIGTERM);
    EXPECT_TRUE(running.worker->wait_exit());
}

}  // namespace
}  // namespace tamber_worker::e2e
