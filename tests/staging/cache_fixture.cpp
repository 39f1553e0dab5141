/*
 * Plays cache commands through a real staging module over temporary folders and builds the trees
 * they act on. Commands run with the play's own copy of the session's context, which holds a
 * hub-listing inventory, while controller frames go through a separate module session that keeps
 * the session's original context. Both share one runtime and one message log, so a test can start
 * a command, wait for what it sends, answer it and read the resulting events. The inventory can be
 * read while a command rescans it, because a mutex guards its snapshot and counter.
 */
#include "staging/cache_fixture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "connection/inbound.hpp"

#include "cache/hub_layout.hpp"
#include "router/events.hpp"

namespace tamber_worker::cache_test {

router::InventorySnapshot HubListingInventory::latest_snapshot() const {
    const std::lock_guard lock(mutex_);
    return snapshot_;
}

// The folder is read before the lock is taken, so readers wait only for the swap. `symlink_status`
// does not follow links, so a link to a model folder is not listed.
void HubListingInventory::rescan(const fs::path& /*manifest_path*/) {
    router::InventorySnapshot found;
    for (const std::string& name : cache::list_repo_dir_names(hub_)) {
        std::error_code error;
        if (!fs::is_directory(fs::symlink_status(hub_ / name, error))) continue;
        if (auto id = cache::repo_id_from_dir_name(name)) found.entries.push_back(json::Value{{"hfRepo", *id}});
    }
    const std::lock_guard lock(mutex_);
    snapshot_ = std::move(found);
    ++rescans_;
}

// Leaves `rescans_` alone, so the counter still tells how often a rescan really ran. The next
// rescan replaces these entries.
void HubListingInventory::pretend(const std::vector<std::string>& repo_ids) {
    router::InventorySnapshot made;
    for (const auto& id : repo_ids) made.entries.push_back(json::Value{{"hfRepo", id}});
    const std::lock_guard lock(mutex_);
    snapshot_ = std::move(made);
}

int HubListingInventory::rescans() const {
    const std::lock_guard lock(mutex_);
    return rescans_;
}

CachePlay::CachePlay(staging::StagingModuleOptions options)
    : env("TMBR_ENGINE_RUNTIME", "process"),
      session(options),
      inventory(std::make_shared<HubListingInventory>(session.primary() / "hub")),
      context(*session.context) {
    // Set on the copy made above; the context behind `session.context`, which `frames_` receives,
    // does not change.
    context.inventory = inventory;
    context.runtime_dir = temp() / "run";
    fs::create_directories(hub());
    frames_.emplace(std::make_shared<const router::ModuleRegistry>(std::vector<std::unique_ptr<router::Module>>{},
                                                                   router::HostStatusSources{}),
                    session.context);
}

// `finish()` needs the runtime, so it runs here, before the members are destroyed.
CachePlay::~CachePlay() { session.runtime.run(frames_->finish()); }

// The calling thread stays free to wait for the command's messages and answer them; an exception
// in the command surfaces from the future's `get()`.
std::future<router::CommandResult> CachePlay::start(const std::string& type, json::Value payload) {
    return boost::asio::co_spawn(session.runtime.executor(), session.module->handle(type, std::move(payload), context),
                                 boost::asio::use_future);
}

// On timeout it returns what it has, possibly fewer than `count`, so callers must check the size.
// Each pass reads the whole log again, hence the `clear()`.
std::vector<json::Value> CachePlay::wait_for_sent(const std::string& type, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<json::Value> found;
    do {
        found.clear();
        for (const auto& message : session.messages()) {
            if (message.type == type) found.push_back(message.payload);
        }
        if (found.size() >= count) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return found;
}

void CachePlay::answer_advice(const std::string& request_id, json::Value allowed) {
    const json::Value frame = {{"type", "cmd:eviction_advice_response"},
                               {"payload", {{"requestId", request_id}, {"allowed", std::move(allowed)}}},
                               {"timestamp", 1}};
    (void)session.runtime.run(connection::handle_controller_frame(json::dump(frame), *frames_));
}

router::CommandResult CachePlay::run(const std::string& type, json::Value payload) {
    return session.runtime.run(session.module->handle(type, std::move(payload), context));
}

std::string CachePlay::failure(const std::string& type, json::Value payload) {
    auto result = run(type, std::move(payload));
    return result ? std::string() : result.error().display();
}

// Each call takes a new id from `syncs_`, so the reply to an earlier call cannot stand for this
// one.
std::vector<json::Value> CachePlay::models_events() {
    // The queue keeps its order: once a later reply is out, every earlier event is too.
    (void)session.reply_to("cmd:list_stage_operations", "sync-" + std::to_string(++syncs_));
    std::vector<json::Value> events;
    for (const auto& message : session.messages()) {
        if (message.type == router::kModelsEventType) events.push_back(message.payload);
    }
    return events;
}

void CachePlay::set_shared_origin(const json::Value& shared_origin) {
    json::Value document{
        {"image", "tamber/worker:test"},
        {"dataRoot", temp().string()},
        {"cacheDisks", json::Value::array({json::Value{{"hostPath", session.primary().string()}}})},
    };
    if (!shared_origin.is_null()) document["sharedOrigin"] = shared_origin;
    // The temporary stream closes at the end of the statement, so the next command reads a
    // complete file.
    std::ofstream(context.manifest_path, std::ios::trunc) << json::dump(document);
}

void write_sparse_file(const fs::path& path, std::uint64_t size) {
    fs::create_directories(path.parent_path());
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    // `ftruncate` extends the emptied file with a hole, which gives it its full length without
    // written data. A failure aborts, since a test on a wrong tree would prove nothing.
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) std::abort();
    ::close(fd);
}

void write_owner_marker(const fs::path& repo_dir) {
    std::ofstream(cache::ownership_marker_path(repo_dir)) << R"({"repo":"x","by":"tamber-worker"})";
}

void exchange_names(const fs::path& first, const fs::path& second) {
    // Both names must exist on one filesystem.
    if (::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) != 0) std::abort();
}

fs::path repo_dir_in(const fs::path& hub, const std::string& repo_id) { return hub / cache::repo_dir_name(repo_id); }

std::vector<std::string> paths_beneath(const fs::path& folder) {
    std::vector<std::string> names;
    // The iterator's order is unspecified, so only the sorted lists of two calls can be compared.
    // Links to directories are listed but not entered.
    for (const auto& entry : fs::recursive_directory_iterator(folder)) names.push_back(entry.path().string());
    std::ranges::sort(names);
    return names;
}

}  // namespace tamber_worker::cache_test
