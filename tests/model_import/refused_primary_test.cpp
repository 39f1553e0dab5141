// A primary cache no folder could serve as, because others may write it or
// its hub, is answered with its refusal by every command of the import: the
// probe of a folder, the import and the removal of a folder's units. Nothing
// is looked for, made, moved aside or removed there: it stays as it was.
// Run in a mount and network namespace of its own, with an empty /var/lib
// holding the default primary folder.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model_import/cleanup.hpp"
#include "model_import/engine.hpp"
#include "model_import/probe.hpp"
#include "node/storage_roots.hpp"
#include "router/outbound_queue.hpp"
#include "support/file_helpers.hpp"
#include "support/private_mounts.hpp"
#include "support/session_harness.hpp"

namespace tamber_worker::model_import {
namespace {

namespace fs = std::filesystem;
using test_support::write_text_file;

// Every entry below `top` as one line each: its kind, mode, owner, size,
// modification time and content's hash (a link's target), links never
// followed.
std::string tree_state(const fs::path& top) {
    std::map<std::string, std::string> lines;
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
        struct stat status {};
        if (::lstat(entry.path().c_str(), &status) != 0) continue;
        std::ostringstream line;
        line << std::oct << status.st_mode << std::dec << ' ' << status.st_uid << ':' << status.st_gid << ' '
             << status.st_size << ' ' << status.st_mtim.tv_sec << '.' << status.st_mtim.tv_nsec;
        if (S_ISREG(status.st_mode)) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::ostringstream content;
            content << in.rdbuf();
            line << " content " << std::hash<std::string>{}(content.str());
        } else if (S_ISLNK(status.st_mode)) {
            line << " -> " << fs::read_symlink(entry.path()).string();
        }
        lines[entry.path().string()] = line.str();
    }
    std::string text;
    for (const auto& [path, line] : lines) text += path + ' ' + line + '\n';
    return text;
}

int failures = 0;

void check(bool holds, const std::string& what) {
    if (holds) return;
    std::fprintf(stderr, "failed: %s\n", what.c_str());
    failures = 1;
}

TEST(RefusedPrimary, EveryCommandAnswersTheRefusalAndLeavesThePrimaryAsItWas) {
    const std::string primary(node::kDefaultPrimaryFolder);
    const std::string hub = primary + "/hub";
    const struct {
        const char* name;
        std::string refused;  // the folder others may write
    } refusals[] = {
        {"others may write the primary folder", primary},
        {"others may write its hub", hub},
    };
    enum class Command { Probe, Import, RemoveUnits };
    const struct {
        const char* name;
        Command command;
    } commands[] = {
        {"the probe", Command::Probe},
        {"the import", Command::Import},
        {"the removal of the folder's units", Command::RemoveUnits},
    };
    for (const auto& refusal : refusals) {
        for (const auto& command : commands) {
            SCOPED_TRACE(std::string(refusal.name) + ", " + command.name);
            const int status = testing::in_private_mounts([&] {
                failures = 0;
                if (::unshare(CLONE_NEWNET) != 0) return 77;
                if (::mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755,size=64m") != 0) return 77;
                for (const char* name : {"TMBR_CACHE_HOST_PATH", "HF_HOME", "TMBR_MODELS_SHARED_PATH"}) ::unsetenv(name);
                // A folder of weights the operator keeps in the primary folder,
                // and what an earlier import left in the hub's staging area.
                const fs::path source = fs::path(primary) / "raw-model";
                write_text_file(source / "config.json", R"({"hidden_size":64})");
                write_text_file(source / "model.safetensors", std::string(4096, 'w'));
                const fs::path leftover = fs::path(hub) / ".staging-tmp" / "models--tmbr--raw-model.import-0";
                write_text_file(leftover / "model.safetensors", std::string(100, 'w'));
                fs::permissions(fs::path(hub) / ".staging-tmp", fs::perms::owner_all);

                // The controller's request, from a probe while the primary served.
                auto probe = probe_model_folder(std::nullopt, source.string(), never_cancelled());
                if (!probe) {
                    std::fprintf(stderr, "probe while the primary served: %s\n", probe.error().display().c_str());
                    return 3;
                }
                std::vector<std::string> ids;
                for (const auto& unit : probe->response.units) ids.push_back(unit.id());
                protocol::ImportModelFolderPayload request;
                request.operation_id = "op-refused";
                request.path = probe->response.canonical_path;
                request.mode = protocol::ImportMode::Copy;
                request.expected = probe->response;
                request.selected_unit_ids = ids;
                request.slug = probe->response.suggested_slug;

                if (::chmod(refusal.refused.c_str(), 0777) != 0) return 3;
                const std::string before = tree_state("/var/lib");
                std::optional<std::string> answer;
                switch (command.command) {
                case Command::Probe: {
                    auto again = probe_model_folder(std::nullopt, source.string(), never_cancelled());
                    if (!again) answer = again.error().display();
                    break;
                }
                case Command::Import: {
                    test_support::RunningRuntime runtime;
                    auto channel = router::make_outbound_queue(runtime.executor());
                    const auto context = test_support::make_context(runtime, channel.sender);
                    const test_support::FrameDrain drain(runtime, std::move(channel.receiver));
                    auto operation = std::make_shared<ImportOperation>(request, context);
                    auto registry = std::make_shared<ImportOperations>();
                    registry->entries.emplace(request.operation_id, operation);
                    runtime.run(run_import_operation(operation, registry));
                    const auto outcome = operation->outcome();
                    if (outcome && !*outcome) answer = outcome->error()->display();
                    break;
                }
                case Command::RemoveUnits: {
                    auto removed = cleanup_model_folder_units(source.string(), probe->response, ids, std::nullopt);
                    if (!removed) answer = removed.error().display();
                    break;
                }
                }
                check(answer.has_value(), "the command went on against the refused primary");
                const std::string text = answer.value_or("");
                check(text.find("the primary cache folder " + primary + " cannot serve") != std::string::npos,
                      "the refusal names the primary: " + text);
                check(text.find("chmod o-w " + refusal.refused) != std::string::npos, "the refusal names the fix: " + text);
                check(tree_state("/var/lib") == before, "the primary changed:\n" + before + "---\n" + tree_state("/var/lib"));
                return failures;
            });
            EXPECT_EQ(status, 0);
        }
    }
}

// No folder can serve because the one configured is refused for who may
// write it, and the default is not made (nothing is made before an import):
// the probe answers that refusal and its fix, not that the default is missing.
TEST(RefusedPrimary, TheRefusalOfTheConfiguredFolderIsAnsweredWhileTheDefaultIsNotMade) {
    const int status = testing::in_private_mounts([&] {
        failures = 0;
        if (::unshare(CLONE_NEWNET) != 0) return 77;
        if (::mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755,size=16m") != 0) return 77;
        for (const char* name : {"HF_HOME", "TMBR_MODELS_SHARED_PATH"}) ::unsetenv(name);
        const fs::path configured = "/var/lib/configured";
        fs::create_directories(configured / "hub");
        if (::chmod(configured.c_str(), 0777) != 0) return 3;
        ::setenv("TMBR_CACHE_HOST_PATH", configured.c_str(), 1);
        const fs::path source = "/var/lib/raw-model";
        write_text_file(source / "config.json", R"({"hidden_size":64})");
        auto probe = probe_model_folder(std::nullopt, source.string(), never_cancelled());
        check(!probe, "the probe went on without a primary");
        const std::string text = probe ? std::string() : probe.error().display();
        check(text.find(configured.string()) != std::string::npos, "the refusal names the folder: " + text);
        check(text.find("chmod o-w " + configured.string()) != std::string::npos, "the refusal names the fix: " + text);
        check(text.find("does not exist") == std::string::npos, "the refusal says the default is missing: " + text);
        check(!fs::exists(node::kDefaultPrimaryFolder), "the default was made");
        return failures;
    });
    if (status == 77) GTEST_SKIP() << "namespaces are not available";
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace tamber_worker::model_import
