// The import engine against real trees: hub repositories copied, linked and
// moved into the primary cache, raw folders imported as private models, copies
// resumed, and the changes and cancellations that stop an import.
#include <filesystem>
#include <string>
#include <vector>

#include <csignal>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>

#include <fcntl.h>

#include "cache/disk_reservation.hpp"
#include "cache/ownership_marker.hpp"
#include "cache/private_metadata.hpp"
#include "cache/source_tree.hpp"
#include "model_import/publish.hpp"
#include "cache/staging_area.hpp"
#include "model_import/staging_files.hpp"
#include "cache/target_locks.hpp"
#include "support/file_helpers.hpp"
#include "model_import/import_fixture.hpp"
#include "cache/weights_manifest.hpp"

namespace tamber_worker::model_import {
namespace {

namespace fs = std::filesystem;
using import_fixture::ImportFixture;
using import_fixture::sha256sum_of;
using protocol::ImportMode;
using test_support::write_text_file;

ino_t inode_of(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

class EngineTest : public ImportFixture {
protected:
    // Two repositories in a hub cache folder: a plain one and a GGUF one.
    fs::path make_hub_source(const std::string& name) {
        const fs::path hub = sources() / name / "hub";
        test_support::HubRepo plain(hub, "models--org--plain");
        plain.add_linked_file("config.json", R"({"model_type":"llama"})");
        plain.add_linked_file("model.safetensors", std::string(300000, 'w'));
        test_support::HubRepo gguf(hub, "models--org--quant");
        gguf.add_linked_file("model-Q4_K_M.gguf", std::string(2000, '4'));
        gguf.add_linked_file("model-Q8_0.gguf", std::string(4000, '8'));
        gguf.add_linked_file("tokenizer.json", "{}");
        return sources() / name;
    }

    fs::path make_raw_source(const std::string& name) {
        const fs::path raw = sources() / name;
        write_text_file(raw / "config.json", R"({"text_config":{"n_head":32,"hidden_size":"4096"},"hidden_size":0})");
        write_text_file(raw / "model.safetensors", std::string(2 * 1024 * 1024 + 17, 'w'));
        write_text_file(raw / "sub" / "tokenizer.json", std::string(999, 't'));
        return raw;
    }

    void expect_same_files(const fs::path& source_snapshot, const fs::path& published_snapshot) {
        for (const auto& entry : fs::recursive_directory_iterator(source_snapshot)) {
            if (entry.is_directory()) continue;
            const fs::path relative = entry.path().lexically_relative(source_snapshot);
            EXPECT_EQ(sha256sum_of(published_snapshot / relative), sha256sum_of(entry.path())) << relative;
        }
    }
};

TEST_F(EngineTest, ACopiedHubCacheIsPublishedOwnedAndReadableByTheHubLibrary) {
    const fs::path source = make_hub_source("copy");
    auto outcome = run(request_for(source, ImportMode::Copy));
    ASSERT_TRUE(outcome) << error_of(outcome);
    EXPECT_EQ((*outcome)["status"], "completed");
    ASSERT_EQ((*outcome)["published"].size(), 2u);
    EXPECT_EQ((*outcome)["published"][0]["outcome"], "published");
    EXPECT_EQ((*outcome)["failed"], json::Value::array());
    EXPECT_EQ(std::string((*outcome)["summary"]).find("org/plain@" + std::string(test_support::kRevisionA) + " \u2014 published"), 0u);

    for (const std::string name : {"models--org--plain", "models--org--quant"}) {
        const fs::path published = hub() / name;
        ASSERT_TRUE(cache::has_ownership_marker(published)) << name;
        EXPECT_NE(testing::read_text(cache::ownership_marker_path(published)).find("\"selected-folder-import\""),
                  std::string::npos);
        EXPECT_EQ(cache::resolve_ref_revision(published), std::string(test_support::kRevisionA));
        expect_same_files(source / "hub" / name / "snapshots" / test_support::kRevisionA,
                          published / "snapshots" / test_support::kRevisionA);
        // No staging folder or identity file is left, in the staging area or beside the repository.
        for (const fs::path& folder : {hub(), hub() / cache::kStagingAreaName}) {
            for (const auto& entry : fs::directory_iterator(folder)) {
                EXPECT_EQ(entry.path().filename().string().find("import"), std::string::npos) << entry.path();
            }
        }
    }
    test_support::wait_until([&] { return cleared_activities("op-1") == 1; });

    // The model hub's own library reads what was imported.
    const fs::path install = fs::read_symlink("/proc/self/exe").parent_path() / "npm-hub-cache-reader";
    const auto [status, report] = import_fixture::run_command(std::string(TMBR_SOURCE_DIR) +
                                                              "/tests/support/hub-cache-reader '" + install.string() +
                                                              "' '" + hub().string() + "'");
    if (status == 77 || status == 78) GTEST_SKIP() << "the hub library is not available here";
    ASSERT_EQ(status, 0) << report;
    auto scanned = json::parse(report);
    ASSERT_TRUE(scanned);
    ASSERT_EQ((*scanned)["repos"].size(), 2u);
    EXPECT_EQ((*scanned)["repos"][0]["id"], "org/plain");
    EXPECT_EQ((*scanned)["repos"][0]["revisions"][0]["files"].size(), 2u);
    EXPECT_EQ((*scanned)["repos"][1]["revisions"][0]["files"].size(), 3u);

    // The same import again finds everything in place.
    auto again = run(request_for(source, ImportMode::Link, "op-2"));
    ASSERT_TRUE(again) << error_of(again);
    EXPECT_EQ((*again)["published"][0]["outcome"], "already_present");
    EXPECT_EQ((*again)["published"][1]["outcome"], "already_present");
}

TEST_F(EngineTest, LinkSharesTheSourceFilesAndRefusesAnUnownedDestination) {
    const fs::path source = make_hub_source("link");
    fs::create_directories(hub() / "models--org--quant" / "snapshots");  // someone else's folder
    auto outcome = run(request_for(source, ImportMode::Link));
    ASSERT_TRUE(outcome) << error_of(outcome);
    EXPECT_EQ((*outcome)["status"], "partial");
    ASSERT_EQ((*outcome)["failed"].size(), 1u);
    EXPECT_EQ((*outcome)["failed"][0]["reason"], "refusing to write into a model cache not owned by Tamber");
    const fs::path linked = hub() / "models--org--plain" / "snapshots" / test_support::kRevisionA / "model.safetensors";
    EXPECT_EQ(inode_of(linked), inode_of(source / "hub" / "models--org--plain" / "snapshots" / test_support::kRevisionA /
                                         "model.safetensors"));
    EXPECT_FALSE(cache::has_ownership_marker(hub() / "models--org--quant"));
}

TEST_F(EngineTest, AMoveConsumesTheSourceAndARepeatVerifiesTheDestination) {
    const fs::path source = make_hub_source("move");
    const auto request = request_for(source, ImportMode::Move);
    auto outcome = run(request);
    ASSERT_TRUE(outcome) << error_of(outcome);
    EXPECT_EQ((*outcome)["status"], "completed");
    EXPECT_FALSE(fs::exists(source / "hub" / "models--org--plain"));
    EXPECT_TRUE(cache::has_resolved_snapshot(hub() / "models--org--plain"));
    EXPECT_NE(testing::read_text(cache::ownership_marker_path(hub() / "models--org--quant")).find("selected-folder-import"),
              std::string::npos);

    // The source folder is gone (only its empty "hub" is left): a repeat
    // reconciles and finds both repositories already moved.
    auto repeat = run(request);
    ASSERT_TRUE(repeat) << error_of(repeat);
    EXPECT_EQ((*repeat)["published"][0]["outcome"], "already_present");
    EXPECT_EQ((*repeat)["published"][1]["outcome"], "already_present");
    fs::remove_all(source);
    auto consumed = run(request);
    ASSERT_TRUE(consumed) << error_of(consumed);
    EXPECT_EQ((*consumed)["status"], "completed");
    EXPECT_EQ((*consumed)["published"][1]["outcome"], "already_present");
}

TEST_F(EngineTest, ARawFolderBecomesAPrivateModelWithItsProof) {
    const fs::path source = make_raw_source("Raw Model");
    auto outcome = run(request_for(source, ImportMode::Copy));
    ASSERT_TRUE(outcome) << error_of(outcome);
    ASSERT_EQ((*outcome)["published"].size(), 1u);
    EXPECT_EQ((*outcome)["published"][0]["hfRepo"], "tmbr/raw-model");
    const std::string root = (*outcome)["published"][0]["revision"];
    const fs::path repo = hub() / "models--tmbr--raw-model";
    EXPECT_EQ(testing::read_text(repo / "refs" / "main"), root);
    const auto metadata = cache::read_private_metadata(repo, "tmbr/raw-model", root);
    ASSERT_TRUE(metadata);
    EXPECT_EQ(metadata->architecture.num_attention_heads, 32u);
    EXPECT_EQ(metadata->architecture.num_key_value_heads, 32u);
    EXPECT_EQ(metadata->architecture.hidden_size, 4096u);
    EXPECT_FALSE(metadata->architecture.num_hidden_layers);
    EXPECT_TRUE(cache::verification_marker_is_current(repo, repo / "snapshots" / root, metadata->manifest));
    EXPECT_TRUE(cache::has_ownership_marker(repo));
    expect_same_files(source, repo / "snapshots" / root);

    // The controller's persisted proof must match.
    auto request = request_for(source, ImportMode::Copy, "op-2");
    request.expected_root_sha256 = std::string(64, 'a');
    EXPECT_EQ(error_of(run(request)),
              "private model content root is " + root + ", expected persisted proof " + std::string(64, 'a'));
    // A link into the same, already present revision.
    auto linked = run(request_for(source, ImportMode::Link, "op-3"));
    ASSERT_TRUE(linked) << error_of(linked);
    EXPECT_EQ((*linked)["published"][0]["outcome"], "already_present");
}

// The one entry bound of the cache's readers: the repository a raw folder's
// import publishes holds the folder's entries and the layout's own, no more,
// so a folder the probe admits (at most the bound less that layout) is read
// whole by the inventory's walk.
TEST_F(EngineTest, ARawImportPublishesTheFolderAndItsLayoutEntriesOnly) {
    for (const ImportMode mode : {ImportMode::Copy, ImportMode::Link}) {
        SCOPED_TRACE(protocol::import_mode_name(mode));
        fs::remove_all(hub());
        const fs::path source = make_raw_source("counted");
        std::uint64_t entries = 0;
        for (auto at = fs::recursive_directory_iterator(source); at != fs::recursive_directory_iterator(); ++at) {
            ++entries;
        }
        auto outcome = run(request_for(source, mode));
        ASSERT_TRUE(outcome) << error_of(outcome);
        auto published = cache::SourceFolder::open_repository(hub() / "models--tmbr--counted");
        ASSERT_TRUE(published);
        const std::uint64_t bound = entries + kRawImportLayoutEntries;
        EXPECT_TRUE(cache::read_tree_shape(*published, nullptr, {.entry_limit = bound}).has_value());
        EXPECT_FALSE(cache::read_tree_shape(*published, nullptr, {.entry_limit = bound - 1}).has_value());
    }
}

TEST_F(EngineTest, AnInterruptedCopyResumesAndChecksWhatItKept) {
    const fs::path source = make_raw_source("resume");
    const auto request = request_for(source, ImportMode::Copy);
    // What an interrupted first attempt left: the staging with its identity,
    // one file complete and one cut short.
    auto hashed = run(request_for(source, ImportMode::Copy, "probe-root"));
    ASSERT_TRUE(hashed) << error_of(hashed);
    const std::string root = (*hashed)["published"][0]["revision"];
    const fs::path published = hub() / "models--tmbr--resume";
    // The import stages in the cache's private staging area, never beside
    // the repository in the hub, under a name its source folder gives.
    struct stat folder {};
    ASSERT_EQ(::stat(source.c_str(), &folder), 0);
    const fs::path staging =
        hub() / cache::kStagingAreaName / ("models--tmbr--resume.import-" + source_staging_key(folder, 0, root));
    fs::rename(published, staging);
    cache::remove_ownership_marker(published);
    cache::remove_verification_marker(published);
    write_text_file(fs::path(staging.string() + ".identity"), root);
    const fs::path cut = staging / "snapshots" / root / "sub" / "tokenizer.json";
    ASSERT_EQ(::truncate(cut.c_str(), 100), 0);

    auto resumed = run(request);
    ASSERT_TRUE(resumed) << error_of(resumed);
    EXPECT_EQ((*resumed)["published"][0]["outcome"], "published");
    for (const std::string file : {"model.safetensors", "sub/tokenizer.json", "config.json"}) {
        EXPECT_EQ(sha256sum_of(published / "snapshots" / root / file), sha256sum_of(source / file)) << file;
    }
    EXPECT_FALSE(fs::exists(staging.string() + ".identity"));
    EXPECT_FALSE(fs::exists(staging.string() + ".sources"));

    // A kept copy that differs from the source is copied again.
    fs::rename(published, staging);
    cache::remove_ownership_marker(published);
    write_text_file(fs::path(staging.string() + ".identity"), root);
    write_text_file(cut, "x");
    auto again = run(request_for(source, ImportMode::Copy, "op-3"));
    ASSERT_TRUE(again) << error_of(again);
    EXPECT_EQ((*again)["status"], "completed") << json::dump(*again);
    EXPECT_EQ(sha256sum_of(published / "snapshots" / root / "sub" / "tokenizer.json"),
              sha256sum_of(source / "sub" / "tokenizer.json"));
}

TEST_F(EngineTest, ASourceThatChangedOrVanishedIsRefused) {
    const fs::path source = make_raw_source("changing");
    const auto request = request_for(source, ImportMode::Copy);
    write_text_file(source / "extra.bin", "new");
    EXPECT_EQ(error_of(run(request)), "model import source changed since the preflight; probe the folder again");

    auto fresh = request_for(source, ImportMode::Copy, "op-2");
    fresh.selected_unit_ids.push_back(std::string(64, 'f'));
    EXPECT_EQ(error_of(run(fresh)), "selected unit " + std::string(64, 'f') + " is not offered by this source");

    auto vanished = request_for(make_raw_source("vanish"), ImportMode::Copy, "op-4");
    fs::remove_all(sources() / "vanish");
    EXPECT_EQ(error_of(run(vanished)), "model import source no longer exists");
    test_support::wait_until([&] { return cleared_activities("op-4") == 1; });
}

TEST_F(EngineTest, CancellingWhileTheTargetIsLockedEndsAtOnce) {
    const fs::path source = make_hub_source("locked");
    auto lock = cache::model_target_lock("org/plain", cache::ModelTarget::Primary);
    ASSERT_TRUE(lock);
    auto permit = (*lock)->try_acquire();
    ASSERT_TRUE(permit);
    auto operation = operation_for(request_for(source, ImportMode::Copy));
    auto registry = std::make_shared<ImportOperations>();
    registry->entries.emplace("op-1", operation);
    boost::asio::co_spawn(runtime_.executor(), run_import_operation(operation, registry), boost::asio::detached);
    test_support::wait_until([&] { return (*lock)->waiting() == 1; });
    operation->cancel();
    test_support::wait_until([&] { return operation->outcome().has_value(); });
    EXPECT_EQ(error_of(*operation->outcome()), "Model folder import cancelled by the operator");
    test_support::wait_until([&] { return cleared_activities("op-1") == 1; });
    EXPECT_FALSE(fs::exists(hub() / "models--org--plain"));
}

// An ended operation leaves the registry before its outcome is stored, so
// that whoever is handed the outcome (the command's reply) finds the id free.
// With the registry held, the task that cleared its activity can store no
// outcome; once the registry is free, the outcome comes with the entry gone.
TEST_F(EngineTest, TheOutcomeIsStoredOnlyOnceTheOperationLeftTheRegistry) {
    const fs::path source = make_hub_source("ended");
    auto operation = operation_for(request_for(source, ImportMode::Copy));
    auto registry = std::make_shared<ImportOperations>();
    registry->entries.emplace("op-1", operation);
    {
        const std::lock_guard held(registry->mutex);
        boost::asio::co_spawn(runtime_.executor(), run_import_operation(operation, registry), boost::asio::detached);
        test_support::wait_until([&] { return cleared_activities("op-1") == 1; });
        // Only the registry stands between the task and its end now: an
        // outcome stored meanwhile would be one handed out while the
        // operation is still registered.
        EXPECT_FALSE(test_support::comes_within(std::chrono::milliseconds(500),
                                                [&] { return operation->outcome().has_value(); }))
            << "the outcome was stored while the operation was still registered";
    }
    test_support::wait_until([&] { return operation->outcome().has_value(); });
    ASSERT_TRUE(*operation->outcome()) << error_of(*operation->outcome());
    const std::lock_guard lock(registry->mutex);
    EXPECT_TRUE(registry->entries.empty());
}

// The import judges the primary's hub once, at its start, and holds it: a
// folder put under the hub's name afterwards (root's, so a walk from `/`
// would pass it) receives nothing, neither a staging nor the published
// repository, in any mode.
TEST_F(EngineTest, AHubExchangedAfterTheStartReceivesNothing) {
    struct Case {
        std::string name;
        bool raw;
        ImportMode mode;
    };
    const std::vector<Case> cases = {
        {"hub-copy", false, ImportMode::Copy}, {"hub-link", false, ImportMode::Link},
        {"hub-move", false, ImportMode::Move}, {"raw-copy", true, ImportMode::Copy},
        {"raw-link", true, ImportMode::Link},  {"raw-move", true, ImportMode::Move},
    };
    const fs::path judged = primary() / "hub-judged";
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        fs::remove_all(hub());
        fs::remove_all(judged);
        const fs::path source = test.raw ? make_raw_source(test.name) : make_hub_source(test.name);
        auto request = request_for(source, test.mode, "op-" + test.name);
        if (test.raw) request.slug = test.name;
        const std::string repo_id = test.raw ? "tmbr/" + test.name : "org/plain";
        // The import waits for the repository's target once its start has
        // judged the hub.
        auto lock = cache::model_target_lock(repo_id, cache::ModelTarget::Primary);
        ASSERT_TRUE(lock);
        auto permit = (*lock)->try_acquire();
        ASSERT_TRUE(permit);
        auto operation = operation_for(std::move(request));
        auto registry = std::make_shared<ImportOperations>();
        registry->entries.emplace(operation->request().operation_id, operation);
        boost::asio::co_spawn(runtime_.executor(), run_import_operation(operation, registry), boost::asio::detached);
        test_support::wait_until([&] { return (*lock)->waiting() == 1 || operation->outcome().has_value(); });
        ASSERT_FALSE(operation->outcome().has_value()) << error_of(*operation->outcome());
        fs::rename(hub(), judged);
        fs::create_directory(hub());
        permit.reset();
        test_support::wait_until([&] { return operation->outcome().has_value(); });
        const auto outcome = *operation->outcome();
        ASSERT_TRUE(outcome) << error_of(outcome);
        EXPECT_EQ((*outcome)["status"], "completed") << json::dump(*outcome);
        EXPECT_TRUE(fs::is_empty(hub())) << fs::directory_iterator(hub())->path();
        const fs::path published = judged / cache::repo_dir_name(repo_id);
        EXPECT_TRUE(cache::has_resolved_snapshot(published));
        EXPECT_TRUE(cache::has_ownership_marker(published));
    }
}

TEST_F(EngineTest, ACopyStopsWhenTheDiskReserveRunsOutAndResumesLater) {
    const fs::path source = sources() / "big.bin";
    write_text_file(source, std::string(3 * 1024 * 1024 + 5, 'b'));
    const fs::path destination = primary() / "staged" / "big.bin";
    fs::create_directories(destination.parent_path());
    std::atomic<std::uint64_t> free_bytes{1ull << 40};
    cache::DiskReservationRegistry registry([&](const fs::path&) {
        return std::optional(cache::FilesystemFigures{4096, 4096, free_bytes.load() / 4096});
    });
    auto reservation = registry.reserve(destination.parent_path(), fs::file_size(source));
    ASSERT_TRUE(reservation);
    ImportOperation operation(protocol::ImportModelFolderPayload{}, context_);
    ImportProgress progress(*context_, "op-1", "big");
    CopyRequest request{source, destination, fs::file_size(source), "copying", fs::file_size(source), &*reservation,
                        sha256sum_of(source)};
    request.record = primary() / "staged.sources" / "big.bin";

    // Less than the reservation and the floor left: no byte is written.
    free_bytes = cache::kReserveFloorBytes;
    EXPECT_EQ(copy_import_file(request, operation, progress).error().display(),
              "disk reserve exhausted on " + reservation->anchor().string() + ": Tamber must leave 100 MiB free");
    // A part written before, then the rest once there is room again.
    write_text_file(destination, std::string(1024 * 1024, 'b'));
    free_bytes = 1ull << 40;
    ASSERT_TRUE(copy_import_file(request, operation, progress));
    EXPECT_EQ(sha256sum_of(destination), sha256sum_of(source));
    EXPECT_EQ(reservation->bytes(), 1024u * 1024);  // only the copied bytes left the reservation

    // A larger file in the way is replaced; a link in the way is removed, its target untouched.
    write_text_file(destination, std::string(4 * 1024 * 1024, 'x'));
    ASSERT_TRUE(copy_import_file(request, operation, progress));
    EXPECT_EQ(sha256sum_of(destination), sha256sum_of(source));
    fs::remove(destination);
    write_text_file(sources() / "victim", "keep");
    fs::create_symlink(sources() / "victim", destination);
    ASSERT_TRUE(copy_import_file(request, operation, progress));
    EXPECT_EQ(testing::read_text(sources() / "victim"), "keep");
    EXPECT_FALSE(fs::is_symlink(destination));
}

// A copy killed mid-file continues from what it wrote only while its source
// file is the one it copied, unchanged: a source saved again in place (a
// checkpoint written anew, with or without its old modification time) is
// copied again from its start, never its old start followed by its new end.
TEST_F(EngineTest, ACopyKilledMidFileResumesFromWhatItWrote) {
    const struct {
        std::string what;
        // Saves the source again in place; none when it stays.
        std::function<void(const fs::path& source)> rewrite;
    } cases[] = {
        {"the source unchanged", nullptr},
        {"the source saved again",
         [](const fs::path& source) {
             test_support::write_text_file(source, std::string(48 * 1024 * 1024, 'N') + "tail");
         }},
        {"the source saved again with its old modification time",
         [](const fs::path& source) {
             struct stat before {};
             ASSERT_EQ(::stat(source.c_str(), &before), 0);
             test_support::write_text_file(source, std::string(48 * 1024 * 1024, 'N') + "tail");
             const timespec times[2] = {before.st_atim, before.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path source = sources() / "large.bin";
        write_text_file(source, std::string(48 * 1024 * 1024, 'L') + "tail");
        const ino_t source_inode = inode_of(source);
        const fs::path destination = primary() / "staged" / "large.bin";
        fs::remove_all(destination.parent_path());
        fs::create_directories(destination.parent_path());
        const fs::path record = primary() / "staged.sources" / "large.bin";
        const std::uint64_t size = fs::file_size(source);
        ImportOperation operation(protocol::ImportModelFolderPayload{}, context_);
        ImportProgress progress(*context_, "op-1", "large");

        const pid_t child = ::fork();
        if (child == 0) {
            // The copying process, held before its next chunk once 8 MiB are
            // written (the free space is read before every chunk), so it is
            // caught mid-file however slowly the test looks.
            cache::DiskReservationRegistry registry([&destination](const fs::path&) {
                std::error_code error;
                while (fs::file_size(destination, error) >= 8u * 1024 * 1024 && !error) ::pause();
                return std::optional(cache::FilesystemFigures{4096, 4096, (1ull << 40) / 4096});
            });
            auto reservation = registry.reserve(destination.parent_path(), size);
            CopyRequest request{source, destination, size, "copying", size, &*reservation, std::nullopt};
            request.record = record;
            ::_exit(copy_import_file(request, operation, progress) ? 0 : 1);
        }
        test_support::wait_until([&] {
            std::error_code error;
            return fs::file_size(destination, error) >= 8u * 1024 * 1024 && !error;
        });
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));
        ASSERT_LT(fs::file_size(destination), size);

        if (c.rewrite) c.rewrite(source);
        ASSERT_EQ(inode_of(source), source_inode);  // in place
        const std::string digest = sha256sum_of(source);
        auto reservation = cache::DiskReservation::reserve(destination.parent_path(), size);
        ASSERT_TRUE(reservation);
        CopyRequest request{source, destination, size, "copying", size, &*reservation, digest};
        request.record = record;
        ASSERT_TRUE(copy_import_file(request, operation, progress));
        EXPECT_EQ(sha256sum_of(destination), digest);
    }
}

TEST(PublishImportedRepository, NeverDestroysWhatItCannotProve) {
    testing::TempDir root;
    test_support::RunningRuntime runtime;
    auto channel = router::make_outbound_queue(runtime.executor());
    auto context = test_support::make_context(runtime, channel.sender);
    ImportOperation operation(protocol::ImportModelFolderPayload{}, context);
    const fs::path hub = root.path() / "hub";
    auto area = cache::StagingArea::of(root.path());
    ASSERT_TRUE(area) << area.error().display();
    operation.use_area(*area);
    const fs::path area_path = (*area)->path();
    // Made by the area's name, handed to the publish as the import names it.
    auto staged = [&](const std::string& content) {
        fs::remove_all(area_path / "staging");
        test_support::HubRepo repo(area_path, "staging");
        repo.add_plain_file("w.bin", content);
        return *held_staging_path(operation, "staging");
    };
    const fs::path destination = hub / "models--org--m";
    PublishRequest request{staged("abc"), destination, "org/m", std::string(test_support::kRevisionA), "n"};

    // An incomplete folder of someone else's is not replaced.
    fs::create_directories(destination);
    EXPECT_EQ(publish_imported_repository(request, operation).error().display(), "org/m is not owned by Tamber");
    EXPECT_FALSE(cache::has_ownership_marker(destination));
    // An incomplete folder of the worker's own is.
    ASSERT_TRUE(write_import_marker(destination, "org/m", test_support::kRevisionA, "n", "import"));
    ASSERT_TRUE(publish_imported_repository(request, operation));
    EXPECT_EQ(testing::read_text(destination / "snapshots" / test_support::kRevisionA / "w.bin"), "abc");

    // A moved source is dropped for the same revision only when the
    // destination is the same complete model.
    request.staging = staged("abcd");
    request.staging_holds_source = true;
    request.size_bytes = 4 + 40;
    EXPECT_EQ(publish_imported_repository(request, operation).error().display(),
              "org/m has an unexpected volume: 43 bytes, expected 44");
    EXPECT_TRUE(fs::exists(request.staging / "snapshots" / test_support::kRevisionA / "w.bin"));
    // A staged copy of the worker's own is simply discarded.
    request.staging_holds_source = false;
    ASSERT_TRUE(publish_imported_repository(request, operation));
    EXPECT_FALSE(fs::exists(request.staging));

    // Another revision is never overwritten; a failed rename leaves no marker.
    const fs::path other = hub / "models--org--other";
    PublishRequest missing{*held_staging_path(operation, "absent"), other, "org/other", std::string(test_support::kRevisionA), "n"};
    EXPECT_EQ(publish_imported_repository(missing, operation).error().display(),
              "cannot publish " + (area_path / "absent").string() + " as " + other.string() +
                  ": No such file or directory");
    EXPECT_FALSE(fs::exists(cache::ownership_marker_path(other)));
    // A staging anywhere but in the area is never published: a folder beside
    // the repository in the hub is whatever another user put there.
    const fs::path beside = hub / ".models--org--other.import";
    test_support::HubRepo(hub, ".models--org--other.import");
    PublishRequest outside{beside, other, "org/other", std::string(test_support::kRevisionA), "n"};
    EXPECT_EQ(publish_imported_repository(outside, operation).error().display(),
              "import staging " + beside.string() + " lies outside the staging area " + area_path.string());
    EXPECT_FALSE(fs::exists(other));
    request.staging = staged("x");
    request.revision = std::string(40, 'b');
    EXPECT_EQ(publish_imported_repository(request, operation).error().display(),
              "publish conflict: destination already holds revision " + std::string(test_support::kRevisionA));
}

}  // namespace
}  // namespace tamber_worker::model_import
