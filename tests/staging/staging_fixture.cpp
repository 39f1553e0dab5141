/*
 * Drives the staging module in tests through a real session, with a backend that writes tiny
 * repositories to disk instead of downloading. A command sent by StagingSession reaches the
 * module, which calls StandInBackend; the reply comes back as a frame that the drain collects and
 * the session searches by request id. Tests steer the timing by holding a repository before they
 * send its command and releasing it later. The held set, the staging list and the recorded calls
 * are shared between the test thread and the coroutines under one mutex, and changed_ wakes the
 * waiting coroutines.
 */
#include "staging/staging_fixture.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "protocol/white_space.hpp"
#include "staging/helpers.hpp"

namespace tamber_worker::staging_test {

namespace asio = boost::asio;

namespace {

// Written to refs/main and used as the snapshot folder name; the two must agree for
// purge_repo_staging to see the repository as resolved.
constexpr std::string_view kRevision = "0123456789abcdef0123456789abcdef01234567";

void write_file(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary that closes at the end of the statement, so the text is written
    // out before the function returns.
    std::ofstream(path) << text;
}

}  // namespace

// Named, not anonymous, and not local to the coroutine that keeps one in its frame.
namespace staging_fixture_detail {

// Lists a repository as being staged for as long as it lives.
class StagingPresence {
public:
    StagingPresence(std::mutex& mutex, std::set<std::string>& staging_now, std::string repo)
        : mutex_(mutex), staging_now_(staging_now), repo_(std::move(repo)) {
        const std::lock_guard lock(mutex_);
        staging_now_.insert(repo_);
    }
    // Runs when the coroutine frame goes away, so the entry is dropped both on a normal return and
    // when the frame is destroyed while suspended.
    ~StagingPresence() {
        const std::lock_guard lock(mutex_);
        staging_now_.erase(repo_);
    }
    // A copy would erase the entry when it died, while the original was still staging.
    StagingPresence(const StagingPresence&) = delete;
    StagingPresence& operator=(const StagingPresence&) = delete;

private:
    // References into the backend, which therefore has to outlive every coroutine that keeps a
    // presence.
    std::mutex& mutex_;
    std::set<std::string>& staging_now_;
    std::string repo_;
};

}  // namespace staging_fixture_detail

using staging_fixture_detail::StagingPresence;

TempDir::TempDir() {
    std::random_device random;
    // The process id and a random hexadecimal number, as in tamber-staging-4711-9f3c, keep
    // parallel test runs apart.
    path_ = fs::temp_directory_path() / fmt::format("tamber-staging-{}-{:x}", ::getpid(), random());
    fs::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ignored);
}

void write_hub_repo(const fs::path& root, const std::string& repo_id) {
    const fs::path repo = staging::hub_repo_dir(root, repo_id);
    write_file(repo / "refs" / "main", kRevision);
    write_file(repo / "snapshots" / kRevision / "config.json", "{}");
}

// Leaves a blob but no refs/main, so no revision resolves and a purge removes the whole
// repository.
void write_incomplete_repo(const fs::path& root, const std::string& repo_id) {
    write_file(staging::hub_repo_dir(root, repo_id) / "blobs" / "part.incomplete", "half");
}

// ---------------------------------------------------------------------------
// Stand-in backend

void StandInBackend::hold(const std::string& repo_id) {
    const std::lock_guard lock(mutex_);
    held_.insert(repo_id);
}

void StandInBackend::release(const std::string& repo_id) {
    {
        const std::lock_guard lock(mutex_);
        held_.erase(repo_id);
    }
    // Notified after the lock is gone, because the woken predicates take the same mutex.
    changed_.notify_all();
}

// A one-way switch: once open it stays open, and background parts started later end at once.
void StandInBackend::end_background_work() {
    {
        const std::lock_guard lock(mutex_);
        background_open_ = true;
    }
    changed_.notify_all();
}

// Returns a copy taken under the lock, so callers can iterate while stagings come and go.
std::set<std::string> StandInBackend::staging_now() const {
    const std::lock_guard lock(mutex_);
    return staging_now_;
}

std::vector<std::uint64_t> StandInBackend::resumed_limits() const {
    const std::lock_guard lock(mutex_);
    return resumed_limits_;
}

std::vector<std::string> StandInBackend::staged_images() const {
    const std::lock_guard lock(mutex_);
    return images_;
}

asio::awaitable<std::expected<staging::StagedModel, router::CommandError>> StandInBackend::stage_model(
    const router::ModuleContext& context, const protocol::ModelRef& model, std::optional<std::string> /*hf_token*/,
    std::optional<std::string> /*operation_id*/, std::optional<protocol::ModelSourcePlan> /*source_plan*/,
    std::shared_ptr<staging::StageOperation> operation, bool /*direct_download*/, cache::ModelTarget target) {
    // Copied into the coroutine frame, where the predicate below can refer to it across the
    // suspension.
    const std::string repo = model.hf_repo;
    const StagingPresence presence(mutex_, staging_now_, repo);

    // Like a download part that keeps writing after its pipeline was dropped:
    // counted in the operation, ends only when the test says so.
    if (keep_background_work_ && operation) {
        // An empty result means the operation takes no more work, and then no background part is
        // started.
        if (auto work = operation->begin_work()) {
            ++background_running_;
            asio::co_spawn(
                context.executor,
                [](StandInBackend* self, staging::StageWork /*counted until the part ends*/) -> asio::awaitable<void> {
                    co_await self->changed_.wait_until([self] {
                        const std::lock_guard lock(self->mutex_);
                        return self->background_open_;
                    });
                    --self->background_running_;
                }(this, std::move(*work)),
                asio::detached);
        }
    }

    std::function<bool()> released = [this, &repo] {
        const std::lock_guard lock(mutex_);
        return !held_.contains(repo);
    };
    // Suspends while the repository is held, and its presence stays listed throughout.
    co_await changed_.wait_until(std::move(released));
    if (operation) {
        const std::lock_guard lock(mutex_);
        // Read after the wait, so it records the limit in force on resuming, including a change
        // made while the stage was held.
        resumed_limits_.push_back(operation->limiter().limit());
    }

    const node::CacheRoots roots = staging::load_cache_roots(context.manifest_path);
    fs::path root = roots.primary.host_path;
    if (target == cache::ModelTarget::Shared) {
        // Needs a shared origin of the path kind; std::get throws for another kind. The manifest
        // written by StagingSession provides one.
        root = std::get<node::SharedOrigin::Path>(roots.shared_origin->origin).host_path;
    }
    write_hub_repo(root, repo);
    co_return staging::StagedModel{.host_path = root.string(), .container_path = "/models"};
}

asio::awaitable<std::expected<std::string, router::CommandError>> StandInBackend::stage_engine_image(
    const router::ModuleContext& /*context*/, std::string image, std::optional<protocol::LanRegistrySource> /*source*/,
    std::optional<std::string> /*operation_id*/) {
    // The lock is safe to hold to the end of this coroutine only because nothing here suspends
    // with co_await.
    const std::lock_guard lock(mutex_);
    images_.push_back(image);
    co_return image;
}

std::optional<router::CommandError> StandInBackend::check_models_destination(const fs::path& /*manifest_path*/) {
    // Ignores the manifest and returns what the test has set; an empty optional lets the
    // destination through.
    return destination_refusal;
}

// The purge's contract on a real hub: staging folders of the repository go,
// the repository itself only when no revision of it resolves.
std::expected<staging::PurgeResult, std::string> StandInBackend::purge_repo_staging(const staging::PurgeRoot& given_root,
                                                                                    const std::string& given_id) {
    const fs::path& root = given_root.path;
    // Like the cache's purge, which trims the id it is given.
    const std::string repo_id(protocol::trim_white_space(given_id));
    // Checked after trimming, so an id of blanks is refused before anything is removed, while "
    // org/model " purges the same repository as "org/model".
    if (repo_id.empty()) return std::unexpected("purge_repo_required: a repo id is required");
    const fs::path hub = root / "hub";
    const fs::path repo = staging::hub_repo_dir(root, repo_id);
    const std::string name = repo.filename().string();
    staging::PurgeResult result;
    // remove_all returns the number of entries removed, and 0 for a path that does not exist, so
    // the flag tells whether there was something to remove.
    result.staging_removed = fs::remove_all(hub / ".staging-tmp" / name) > 0;
    std::error_code error;
    // With the error_code overload a missing hub folder yields an empty range instead of an
    // exception.
    for (const auto& entry : fs::directory_iterator(hub, error)) {
        // The suffix is part of the match, so purging a repository leaves alone another whose
        // folder name merely begins with the same text.
        if (entry.path().filename().string().starts_with(name + ".staging-tmp")) {
            result.staging_removed |= fs::remove_all(entry.path()) > 0;
        }
    }
    std::ifstream ref(repo / "refs" / "main");
    std::string revision;
    // A missing file leaves the revision empty, and extraction with >> drops a trailing newline
    // that would spoil the folder name.
    ref >> revision;
    // The empty check is needed because joining an empty revision would name the snapshots folder
    // itself, which may well exist.
    const bool resolves = !revision.empty() && fs::is_directory(repo / "snapshots" / revision);
    if (!resolves) result.repository_removed = fs::remove_all(repo) > 0;
    return result;
}

asio::awaitable<std::expected<void, std::string>> StandInBackend::reap_orphaned_process_workloads(
    std::shared_ptr<const router::ModuleContext> /*context*/) {
    // Counted before the failure is returned, so failed attempts are included.
    ++reaps;
    if (reap_failure) co_return std::unexpected(*reap_failure);
    co_return std::expected<void, std::string>{};
}

asio::awaitable<void> StandInBackend::watch_primary_hub(std::shared_ptr<const router::ModuleContext> /*context*/) {
    // Reaping, when it runs, comes first.
    hub_watches += 1 + 100 * reaps.load();
    co_return;
}

asio::awaitable<void> StandInBackend::publish_cache_status(std::shared_ptr<const router::ModuleContext> /*context*/) {
    ++status_publications;
    co_return;
}

// ---------------------------------------------------------------------------
// Session

StagingSession::StagingSession(staging::StagingModuleOptions options)
    : primary_(temp.path() / "primary"), origin_(temp.path() / "origin"), channel_(router::make_outbound_queue(runtime.executor())) {
    fs::create_directories(primary_);
    fs::create_directories(origin_);
    const fs::path manifest = temp.path() / "manifest.json";
    json::Value document{
        {"image", "tamber/worker:test"},
        {"dataRoot", temp.path().string()},
        {"cacheDisks", json::Value::array({json::Value{{"hostPath", primary_.string()}}})},
        {"sharedOrigin", json::Value{{"kind", "path"}, {"hostPath", origin_.string()}}},
    };
    // Must be on disk before the first stage, since stage_model loads the cache roots from it.
    write_file(manifest, json::dump(document));

    router::ModuleContext base = *test_support::make_context(runtime, channel_.sender, inventory);
    base.manifest_path = manifest;
    context = std::make_shared<const router::ModuleContext>(std::move(base));

    auto staging_module = std::make_unique<staging::StagingModule>(backend, operations, locks, options);
    // Kept as a plain pointer for call_directly; ownership moves on to the registry, so it is
    // valid only as long as the session keeps that registry.
    module = staging_module.get();
    std::vector<std::unique_ptr<router::Module>> modules;
    modules.push_back(std::move(staging_module));
    session_ = std::make_unique<router::ModuleSession>(
        std::make_shared<const router::ModuleRegistry>(std::move(modules), router::HostStatusSources{}), context);
    writer_ = std::make_unique<test_support::FrameDrain>(runtime, std::move(channel_.receiver));
}

StagingSession::~StagingSession() {
    // Whatever a test left held goes on, so that no task outlives the runtime half way.
    for (const auto& repo : backend->staging_now()) backend->release(repo);
    backend->end_background_work();
    end_session();
}

// Returns without waiting for the reply, so a test can act while the command is still running.
void StagingSession::send(const std::string& type, const std::string& request_id, json::Value payload) {
    session_->dispatch_command(type, request_id, std::move(payload));
}

json::Value StagingSession::reply_for(const std::string& request_id) {
    const auto matches = [&](const protocol::WsMessage& message) {
        return message.type == "worker:command_response" && message.payload.value("requestId", "") == request_id;
    };
    const auto arrived =
        writer_->wait_until([&](const auto& messages) { return std::ranges::any_of(messages, matches); });
    const auto found = std::ranges::find_if(arrived, matches);
    return found == arrived.end() ? json::Value() : found->payload;
}

// Looks only at the frames that have arrived so far. False therefore means not yet, which suits a
// check that a held stage is still unanswered.
bool StagingSession::has_reply(const std::string& request_id) {
    return std::ranges::any_of(writer_->messages(), [&](const protocol::WsMessage& message) {
        return message.type == "worker:command_response" && message.payload.value("requestId", "") == request_id;
    });
}

std::vector<protocol::WsMessage> StagingSession::messages() { return writer_->messages(); }

// Give each call its own request id, or reply_for finds the earlier reply.
json::Value StagingSession::reply_to(const std::string& type, const std::string& request_id, json::Value payload) {
    send(type, request_id, std::move(payload));
    return reply_for(request_id);
}

// Skips the session, so the result is returned here and not awaited as a frame. It blocks until
// the handler is done: staging a held repository this way needs a release from another thread.
router::CommandResult StagingSession::call_directly(const std::string& type, json::Value payload) {
    return runtime.run(module->handle(type, std::move(payload), *context));
}

void StagingSession::end_session() {
    if (ended_) return;
    // Set before finishing, so a test may end the session early and the destructor's later call
    // does nothing.
    ended_ = true;
    runtime.run(session_->finish());
}

json::Value stage_payload(const std::string& id, const std::string& repo, const std::string& target) {
    return json::Value{
        {"model", json::Value{{"hfRepo", repo}, {"source", "hub"}, {"downloadable", true}}},
        {"targetStorage", target},
        {"operationId", id},
    };
}

}  // namespace tamber_worker::staging_test
