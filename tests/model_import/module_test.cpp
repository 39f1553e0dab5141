// The model_import module through its command handler: the four commands,
// their refusals, joined and cancelled imports, and the clean-up of a probed
// folder.
#include <filesystem>
#include <future>
#include <thread>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "cache/ownership_marker.hpp"
#include "cache/source_tree.hpp"
#include "model_import/module.hpp"
#include "model_import/validation.hpp"
#include "cache/target_locks.hpp"
#include "model_import/import_fixture.hpp"

namespace tamber_worker::model_import {
namespace {

namespace fs = std::filesystem;
using import_fixture::ImportFixture;
using protocol::ImportMode;
using test_support::write_text_file;

// Drives the module's command handler and checks the JSON replies and the exact refusal texts.
// Most commands run to their reply on the test thread; those that must be caught midway are
// started as futures. To park one, a test first takes the primary target lock of the repository
// concerned, starts the command, waits until the lock counts one waiter, acts, and then releases
// the permit or cancels. Payloads are built from the request the fixture makes for a folder, so a
// test can change one field of a valid plan, or change the folder after the plan was taken.
class ModuleTest : public ImportFixture {
protected:
    // Blocks the test thread until the reply is there, so a command that waits for a lock this
    // test holds has to go through start() instead.
    router::CommandResult command(const std::string& type, const json::Value& payload) {
        return runtime_.run(module_.handle(type, payload, *context_));
    }
    // Spawned on the runtime's own io context and returned at once: the test thread stays free to
    // hold locks, send further commands and collect the outcome later with get().
    std::future<router::CommandResult> start(const std::string& type, const json::Value& payload) {
        return boost::asio::co_spawn(runtime_.io(), module_.handle(type, payload, *context_), boost::asio::use_future);
    }
    // Folds both outcomes into one string, so a single EXPECT_EQ checks a refusal word for word. A
    // success is wrapped as "<ok: {...}>", which keeps an unexpected success from passing as an
    // error text and shows its reply in the failure message.
    static std::string text_of(const router::CommandResult& result) {
        return result ? "<ok: " + json::dump(*result) + ">" : result.error().display();
    }
    // Writes a request in its wire form. An unset slug or root digest is left out instead of sent
    // as null, which is how the "no slug" case below produces a payload without that key.
    static json::Value import_payload(const protocol::ImportModelFolderPayload& request) {
        json::Value value = json::Value::object();
        value["operationId"] = request.operation_id;
        value["path"] = request.path;
        value["mode"] = std::string(protocol::import_mode_name(request.mode));
        if (request.slug) value["slug"] = *request.slug;
        if (request.expected_root_sha256) value["expectedRootSha256"] = *request.expected_root_sha256;
        value["expected"] = request.expected.to_value();
        value["selectedUnitIds"] = request.selected_unit_ids;
        return value;
    }
    // A cleanup carries no operation id, mode or slug: the path, the probed plan and the chosen
    // units are all it sends. The plan goes along so that the folder can be compared with what was
    // probed.
    static json::Value delete_payload(const protocol::ImportModelFolderPayload& request) {
        json::Value value = json::Value::object();
        value["path"] = request.path;
        value["expected"] = request.expected.to_value();
        value["selectedUnitIds"] = request.selected_unit_ids;
        return value;
    }
    fs::path make_repository(const fs::path& hub, const std::string& dir) {
        test_support::HubRepo repo(hub, dir);
        repo.add_linked_file("config.json", "{}");
        repo.add_linked_file("model.safetensors", std::string(5000, 'w'));
        return repo.dir();
    }

    // gtest builds a new fixture for each test, so a module that one test has shut down is not the
    // one the next test uses.
    ModelImportModule module_;
};

TEST_F(ModuleTest, ProbeRepliesWithEveryKeyAndRefusesUnknownOnes) {
    write_text_file(sources() / "raw" / "w.bin", "weights");
    auto reply = command("cmd:probe_model_folder", json::Value{{"path", (sources() / "raw").string()}});
    ASSERT_TRUE(reply) << text_of(reply);
    EXPECT_EQ((*reply)["kind"], "raw_weights");
    EXPECT_EQ((*reply)["suggestedSlug"], "raw");
    // Presence is checked apart from the null value: an available mode still has to carry its
    // reason key, and a reply that drops the key must fail here.
    EXPECT_TRUE((*reply)["modes"]["copy"].contains("reason"));
    EXPECT_TRUE((*reply)["modes"]["copy"]["reason"].is_null());
    auto refused = command("cmd:probe_model_folder", json::Value{{"path", "/x"}, {"extra", 1}});
    ASSERT_FALSE(refused);
    // rfind from position 0 equals 0 only when the text starts with this prefix; whatever follows
    // the field name is left open.
    EXPECT_EQ(refused.error().display().rfind("bad payload: unknown field `extra`", 0), 0u) << refused.error().display();
    EXPECT_EQ(text_of(command("cmd:probe_model_folder", json::Value{{"path", "relative"}})),
              "bad payload: path must be absolute");

    // Set only after the probes above, so that they run in the ordinary environment. The value is
    // spelled "Process" while the detail reports "process".
    testing::ScopedEnv runtime("TMBR_ENGINE_RUNTIME", "Process");
    const auto capability = module_.describe(*context_);
    EXPECT_FALSE(capability.available);
    EXPECT_EQ(capability.detail, "local model import unavailable in process runtime");
}

TEST_F(ModuleTest, IdenticalImportsJoinOneOperationAndOthersAreRefused) {
    make_repository(sources() / "hub", "models--org--a");
    auto request = request_for(sources(), ImportMode::Copy);
    // The test holds the lock the import of org/a needs. The import therefore stays running for as
    // long as the checks below take, with no dependence on timing.
    auto lock = cache::model_target_lock("org/a", cache::ModelTarget::Primary);
    auto permit = (*lock)->try_acquire();
    ASSERT_TRUE(permit);

    auto first = start("cmd:import_model_folder", import_payload(request));
    // One waiter means the first import has come as far as the lock, so it is under way when the
    // next commands arrive.
    test_support::wait_until([&] { return (*lock)->waiting() == 1; });
    // Same id and same plan as the running import: this one joins it instead of being refused.
    auto second = start("cmd:import_model_folder", import_payload(request));
    auto reordered = request;
    // The id of the running import with another mode: a known id does not join when its plan
    // differs.
    reordered.operation_id = "op-1";
    reordered.mode = ImportMode::Link;
    EXPECT_EQ(text_of(command("cmd:import_model_folder", import_payload(reordered))),
              "model import operation op-1 is already running with a different plan");
    // With an id of its own the plan is no longer compared. The refusal names op-1, the import
    // that is in the way, not the op-2 that was sent.
    reordered.operation_id = "op-2";
    EXPECT_EQ(text_of(command("cmd:import_model_folder", import_payload(reordered))),
              "model import operation op-1 is already active on this node");
    // Cancelling an unknown id is no error: it answers stopped false and leaves op-1 running,
    // which still completes below.
    EXPECT_EQ(text_of(command("cmd:cancel_model_import", json::Value{{"operationId", "op-9"}})),
              "<ok: {\"operationId\":\"op-9\",\"stopped\":false}>");

    // Has to come before the first get(), which would otherwise wait forever for an import parked
    // on this lock.
    permit->release();
    const auto one = first.get();
    const auto two = second.get();
    ASSERT_TRUE(one) << text_of(one);
    // Equal replies show that both callers got the outcome of one run. A second run of its own
    // would have found the repository published and reported already_present, as the repeat below
    // does.
    EXPECT_EQ(*one, *two);
    EXPECT_EQ((*one)["status"], "completed");
    // Once it ended, the same id starts afresh.
    auto again = command("cmd:import_model_folder", import_payload(request));
    ASSERT_TRUE(again) << text_of(again);
    // already_present shows a new run that looked at the published repository, not the stored
    // reply of the first one handed out again.
    EXPECT_EQ((*again)["published"][0]["outcome"], "already_present");
}

TEST_F(ModuleTest, ACancelAnswersOnceTheImportEndedAndShutdownStopsTheRest) {
    make_repository(sources() / "hub", "models--org--a");
    auto request = request_for(sources(), ImportMode::Copy);
    auto lock = cache::model_target_lock("org/a", cache::ModelTarget::Primary);
    // This permit is not released before the checks are done, so the imports below can end only by
    // being cancelled.
    auto permit = (*lock)->try_acquire();
    ASSERT_TRUE(permit);

    auto import = start("cmd:import_model_folder", import_payload(request));
    test_support::wait_until([&] { return (*lock)->waiting() == 1; });
    // The future is not read until this reply is there, so stopped true comes from the cancel
    // itself.
    const auto cancelled = command("cmd:cancel_model_import", json::Value{{"operationId", "op-1"}});
    EXPECT_EQ(text_of(cancelled), "<ok: {\"operationId\":\"op-1\",\"stopped\":true}>");
    EXPECT_EQ(text_of(import.get()), "Model folder import cancelled by the operator");

    // The operation left the registry before its outcome was handed out.
    {
        // The registry's mutex guards its entries. The inner block frees it before the next import
        // starts, since that import has to enter the registry.
        std::lock_guard held(module_.operations()->mutex);
        EXPECT_TRUE(module_.operations()->entries.empty());
    }
    request.operation_id = "op-2";
    auto second = start("cmd:import_model_folder", import_payload(request));
    // The count is one again, not two: the cancelled import has left the lock's queue.
    test_support::wait_until([&] { return (*lock)->waiting() == 1; });
    // Run to its end before the future is read. An import stopped by shutdown reports the same
    // text as one the operator cancelled.
    runtime_.run(module_.shutdown());
    EXPECT_EQ(text_of(second.get()), "Model folder import cancelled by the operator");
    std::lock_guard held(module_.operations()->mutex);
    EXPECT_TRUE(module_.operations()->entries.empty());
}

TEST_F(ModuleTest, RequestsAreCheckedAgainstTheirOwnPlan) {
    write_text_file(sources() / "raw" / "w.bin", "weights");
    const auto raw = request_for(sources() / "raw", ImportMode::Copy);
    // One fault each: `change` spoils a copy of a valid request, and `text` is the whole reply
    // expected.
    struct Case {
        std::string label;
        std::function<void(protocol::ImportModelFolderPayload&)> change;
        std::string text;
    };
    // Each value sits close to a valid one. The id of 129 characters is one over the limit;
    // "/../raw" leads back to the same folder and is still refused; 64 times 'e' has the form of a
    // unit id but names no unit of the plan; the total is one byte more than the unit's.
    const std::vector<Case> cases = {
        {"long id", [](auto& r) { r.operation_id = std::string(129, 'x'); },
         "bad payload: operationId must contain 1 to 128 characters"},
        {"trailing slash", [](auto& r) { r.path += "/"; },
         "bad payload: path must equal the canonical path returned by the preflight"},
        {"traversal", [](auto& r) { r.path += "/../raw"; }, "path traversal ('..') is not allowed"},
        {"no slug", [](auto& r) { r.slug.reset(); }, "bad payload: slug is required for raw weights"},
        {"slug not normal", [](auto& r) { r.slug = "Raw"; },
         "bad payload: slug must already be normalized by the private model rule"},
        {"root in upper case", [](auto& r) { r.expected_root_sha256 = std::string(64, 'A'); },
         "bad payload: expectedRootSha256 must be a lowercase sha256 digest"},
        {"unknown unit", [](auto& r) { r.selected_unit_ids = {std::string(64, 'e')}; },
         "bad payload: selectedUnitIds must be a non-empty unique subset of the preflight units"},
        {"mode without reason", [](auto& r) {
             // Marks link as unavailable in the plan the request itself carries, without a reason,
             // and then selects it. The refusal then ends after the mode's name.
             auto& unit = std::get<protocol::ProbeImportUnit::RawWeights>(r.expected.units[0].variant);
             unit.modes.link = {false, std::nullopt};
             r.mode = ImportMode::Link;
         },
         "bad payload: selected import mode link is unavailable"},
        {"size mismatch", [](auto& r) { r.expected.total_bytes += 1; },
         "bad payload: raw weights require one anonymous expected repository"},
    };
    // Each case starts from a fresh copy of the valid request, so faults do not add up and the
    // text belongs to the one change.
    for (const Case& c : cases) {
        auto request = raw;
        c.change(request);
        EXPECT_EQ(text_of(command("cmd:import_model_folder", import_payload(request))), c.text) << c.label;
    }
    // The lambda runs as the argument is evaluated, so the repository is on disk before
    // request_for sees the folder.
    auto hub_request = request_for([&] {
        make_repository(sources() / "hub-src" / "hub", "models--org--a");
        return sources() / "hub-src";
    }(), ImportMode::Copy);
    // A well-formed slug, refused all the same: a hub import takes its repositories from the
    // probed plan.
    hub_request.slug = "a";
    EXPECT_EQ(text_of(command("cmd:import_model_folder", import_payload(hub_request))),
              "bad payload: Hugging Face imports require their probed repository plan and no slug");
}

TEST_F(ModuleTest, CleanupRemovesOnlyWhatWasProbed) {
    // A raw folder goes whole, and once gone it is reported as already absent.
    write_text_file(sources() / "raw" / "w.bin", "weights");
    const auto raw = request_for(sources() / "raw", ImportMode::Copy);
    auto deleted = command("cmd:delete_model_folder_units", delete_payload(raw));
    ASSERT_TRUE(deleted) << text_of(deleted);
    EXPECT_EQ(*deleted, (json::Value{{"deletedUnitIds", {raw.selected_unit_ids[0]}}, {"alreadyAbsentUnitIds", json::Value::array()}}));
    EXPECT_FALSE(fs::exists(sources() / "raw"));
    // The same payload once more: a repeated cleanup succeeds, with the unit now listed as absent.
    auto again = command("cmd:delete_model_folder_units", delete_payload(raw));
    ASSERT_TRUE(again) << text_of(again);
    EXPECT_EQ((*again)["alreadyAbsentUnitIds"][0], raw.selected_unit_ids[0]);

    // Hub repositories: one more byte is refused; a new repository is refused.
    const fs::path hub = sources() / "cache" / "hub";
    const fs::path whole = make_repository(hub, "models--org--whole");
    write_text_file(fs::path(whole.string() + ".tmbr.lock"), "{}");  // a marker beside it stays
    // Two quantisations share one tokenizer.json. Each is a unit of its own, so with org/whole the
    // plan has three units.
    test_support::HubRepo quant(hub, "models--org--quant");
    quant.add_linked_file("m-Q4_0.gguf", std::string(100, '4'));
    quant.add_linked_file("m-Q8_0.gguf", std::string(200, '8'));
    quant.add_linked_file("tokenizer.json", "{}");
    // Taken before the changes below, which are therefore measured against this plan.
    const auto request = request_for(sources() / "cache", ImportMode::Copy);

    // No snapshot entry points at this blob, yet a single stray byte in the repository is enough
    // for a refusal.
    write_text_file(whole / "blobs" / "extra", "x");
    auto grown = delete_payload(request);
    EXPECT_EQ(text_of(command("cmd:delete_model_folder_units", grown)),
              "repository org/whole contains new content since the cleanup probe");
    // Undone so that the next refusal can have only the new repository as its cause.
    fs::remove(whole / "blobs" / "extra");
    // An empty folder with a repository's name already counts as a new repository.
    fs::create_directories(hub / "models--org--new");
    EXPECT_EQ(text_of(command("cmd:delete_model_folder_units", grown)),
              "cleanup source contains a new repository since the probe");
    fs::remove(hub / "models--org--new");

    // The whole repository, and one quantisation of the other.
    const auto& units = request.expected.units;
    // Units in repository order: org/quant (smaller quantisation first), then org/whole.
    const std::string q4 = units[0].id();
    const std::string whole_id = units[2].id();
    auto selection = delete_payload(request);
    selection["selectedUnitIds"] = json::Value::array({whole_id, q4});
    // While an import or a staging holds one of the repositories, nothing is removed.
    auto lock = cache::model_target_lock("org/quant", cache::ModelTarget::Primary);
    auto permit = (*lock)->try_acquire();
    ASSERT_TRUE(permit);
    auto pending = start("cmd:delete_model_folder_units", selection);
    // The cleanup now waits for org/quant. The test holds no lock on org/whole, yet that
    // repository still stands: nothing is removed until the locks of both are held.
    test_support::wait_until([&] { return (*lock)->waiting() == 1; });
    EXPECT_TRUE(fs::exists(whole));
    permit->release();
    auto removed = pending.get();
    ASSERT_TRUE(removed) << text_of(removed);
    auto expected_ids = std::vector<std::string>{whole_id, q4};
    // The reply lists the ids sorted, not in the order they were selected, so the expected list is
    // sorted as well.
    std::ranges::sort(expected_ids);
    EXPECT_EQ((*removed)["deletedUnitIds"], json::Value(expected_ids));
    EXPECT_FALSE(fs::exists(whole));
    EXPECT_TRUE(fs::exists(fs::path(whole.string() + ".tmbr.lock")));
    const fs::path snapshot = quant.snapshot();
    // symlink_status looks at the entry itself. A plain exists() follows the link and would also
    // report false for a dangling entry left behind after its blob was deleted.
    EXPECT_FALSE(fs::exists(fs::symlink_status(snapshot / "m-Q4_0.gguf")));
    EXPECT_TRUE(fs::exists(snapshot / "m-Q8_0.gguf"));
    EXPECT_TRUE(fs::exists(snapshot / "tokenizer.json"));  // still needed by Q8_0
    // Blobs are named by the sha256 of their content. Removing the quantisation has to take its
    // bytes too, not just the snapshot entry.
    EXPECT_FALSE(fs::exists(quant.dir() / "blobs" / test_support::sha256_hex(std::string(100, '4'))));

    // A source replaced by a link to another folder is not followed.
    fs::rename(sources() / "cache", sources() / "elsewhere");
    // The old path still leads to the same files, but it now resolves to "elsewhere", and that
    // alone refuses the cleanup.
    fs::create_symlink(sources() / "elsewhere", sources() / "cache");
    EXPECT_EQ(text_of(command("cmd:delete_model_folder_units", selection)),
              "cleanup source no longer resolves to its probed path");
}

// A shutdown cancels the task awaiting a probe: the probe's walk stops at its
// next entry instead of reading the whole folder first.
TEST_F(ModuleTest, AProbeStopsWhenItsTaskIsCancelled) {
    // 100 folders of 1000 files, 100,000 entries in all, so that the walk is still going when the
    // first cancellation comes.
    const fs::path raw = sources() / "many";
    for (int folder = 0; folder < 100; ++folder) {
        for (int file = 0; file < 1000; ++file) {
            write_text_file(raw / std::to_string(folder) / std::to_string(file), "x");
        }
    }
    json::Value payload = json::Value::object();
    payload["path"] = raw.string();
    boost::asio::cancellation_signal signal;
    // The task and the signal's emissions on one strand: never at once, and
    // every emission posted has run before the signal goes.
    const auto strand = boost::asio::make_strand(runtime_.io());
    // The slot ties the signal to the spawned task: emitting cancels the coroutine. The signal has
    // to outlive the task and each emission that refers to it.
    auto done = boost::asio::co_spawn(strand, module_.handle("cmd:probe_model_folder", payload, *context_),
                                      boost::asio::bind_cancellation_slot(signal.slot(), boost::asio::use_future));
    // Emitted on the task's own strand, once the probe is under way, until it answers.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The wait doubles as the pause between emissions, one about every 2 ms. Repeating them means
    // the test does not depend on a single emission arriving at the right moment.
    while (done.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
        boost::asio::post(strand, [&signal] { signal.emit(boost::asio::cancellation_type::terminal); });
    }
    std::promise<void> emitted;
    // A strand runs handlers in the order they were posted, so once this one has run no earlier
    // emission can still touch the local signal.
    boost::asio::post(strand, [&emitted] { emitted.set_value(); });
    emitted.get_future().wait();
    const auto result = done.get();
    ASSERT_FALSE(result) << text_of(result);
    EXPECT_NE(result.error().display().find("stopped by shutdown"), std::string::npos) << text_of(result);
}

// Once the worker shuts down (a termination signal), a probe and the removal
// of a probed folder's units end at their next entry: the answer says why and
// nothing more is removed; a later command removes what was kept.
TEST_F(ModuleTest, AShutdownEndsProbesAndCleanupsAtTheirNextEntry) {
    write_text_file(sources() / "raw" / "w.bin", "weights");
    write_text_file(sources() / "raw" / "nested" / "more.bin", "more weights");
    const fs::path hub = sources() / "cache" / "hub";
    const fs::path whole = make_repository(hub, "models--org--whole");
    // Both plans are made before the stop is first switched on, since it ends probes as well.
    const auto raw = request_for(sources() / "raw", ImportMode::Copy);
    const auto repository = request_for(sources() / "cache", ImportMode::Copy);
    json::Value probe = json::Value::object();
    probe["path"] = (sources() / "raw").string();
    // The order matters: each case finally repeats its command for real, so the probe of "raw" has
    // to come before the case that deletes it. `kept` is a file that must survive the stopped
    // attempt.
    const struct {
        const char* name;
        const char* type;
        json::Value payload;
        fs::path kept;
    } cases[] = {
        {"a probe", "cmd:probe_model_folder", probe, sources() / "raw" / "w.bin"},
        {"a raw folder's removal", "cmd:delete_model_folder_units", delete_payload(raw), sources() / "raw" / "w.bin"},
        {"a repository's removal", "cmd:delete_model_folder_units", delete_payload(repository),
         whole / "snapshots" / test_support::kRevisionA / "model.safetensors"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The switch applies beyond this module, so it is on for just one command. It is reset
        // before the first assertion, because a failing ASSERT returns at once and would leave it
        // on for later tests.
        cache::stop_walks_for_shutdown(true);
        const auto stopped = command(c.type, c.payload);
        cache::stop_walks_for_shutdown(false);
        ASSERT_FALSE(stopped) << text_of(stopped);
        EXPECT_NE(text_of(stopped).find(kShutdownStopText), std::string::npos) << text_of(stopped);
        EXPECT_TRUE(fs::exists(c.kept));
        // The same payload as before the stop, with no new probe: the interrupted attempt must
        // leave a folder its old plan still fits.
        const auto again = command(c.type, c.payload);
        EXPECT_TRUE(again) << text_of(again);
    }
    // Shows that the repeated removals really deleted and did not merely answer without an error.
    EXPECT_FALSE(fs::exists(sources() / "raw"));
    EXPECT_FALSE(fs::exists(whole));
}

}  // namespace
}  // namespace tamber_worker::model_import
