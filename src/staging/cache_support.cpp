/*
 * Opens the primary cache for a command, tests whether a model is in use or a private one lacks a
 * valid identity, and renews the published cache status after a change. `hold_primary` and
 * `private_identity_invalid` work on the caller's thread, while the coroutines send the loading of
 * the roots to the blocking pool. `report_cache_change` ends in `republish_cache_status` and drops
 * the rows it returns.
 */
#include "staging/cache_support.hpp"

#include <variant>

#include <fmt/format.h>

#include "cache/cache_status.hpp"
#include "cache/hub_layout.hpp"
#include "cache/private_metadata.hpp"
#include "docker/engine_api.hpp"
#include "engine/docker/runtime.hpp"
#include "engine/model_refs.hpp"
#include "engine/process/supervision.hpp"
#include "node/engine_runtime.hpp"
#include "router/events.hpp"
#include "staging/helpers.hpp"
#include "util/blocking.hpp"

// GCC 12 misreads the coroutine frame's own operator new/delete pair as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::staging {

namespace asio = boost::asio;
namespace fs = std::filesystem;

std::expected<HeldPrimary, router::CommandError> hold_primary(const fs::path& manifest_path, cache::PrimaryArea area,
                                                             std::string_view code) {
    auto primary = cache::open_primary_cache(load_cache_roots(manifest_path), cache::PrimaryMissing::Empty, area);
    if (!primary) {
        // With code "evict_failed" and error "not a folder" the text is "evict_failed: not a
        // folder"; with an empty code the error is moved through unchanged.
        std::string text = code.empty() ? std::move(primary.error()) : fmt::format("{}: {}", code, primary.error());
        return std::unexpected(router::CommandError::message(std::move(text)));
    }
    return std::make_shared<const cache::PrimaryCache>(std::move(*primary));
}

asio::awaitable<std::expected<std::vector<std::string>, router::CommandError>> in_use_model_references() {
    co_return co_await engine::running_engine_model_refs();
}

bool model_dir_in_use(std::string_view dir_name, const std::vector<std::string>& references) {
    return cache::model_list_contains(dir_name, references);
}

// Metadata is read for the revision the ref resolves to, so an unresolved ref already counts as
// invalid. An id such as "org/a" answers false before `repo` is used.
bool private_identity_invalid(int repo, std::string_view repo_id) {
    if (!repo_id.starts_with("tmbr/")) return false;
    const auto revision = cache::resolve_ref_revision_at(repo);
    if (!revision) return true;
    return !cache::read_private_metadata_at(repo, repo_id, *revision).has_value();
}

asio::awaitable<void> report_cache_change(const router::ModuleContext& context, std::string reason) {
    co_await router::emit_models_event(context, std::move(reason));
    co_await republish_cache_status(context);
}

asio::awaitable<std::vector<cache::CacheDiskStatus>> republish_cache_status(const router::ModuleContext& context) {
    auto load = [manifest = context.manifest_path] { return load_cache_roots(manifest); };
    const node::CacheRoots roots = co_await util::run_blocking(context.blocking.get(), std::move(load));
    cache::CacheStatusPass pass = co_await cache::cache_status_pass(roots, context.blocking.get());
    // Passes the rows as a copy, because the same rows are moved out as the result on the next
    // line.
    cache::publish_cache_status_snapshot(pass.rows, pass.readiness);
    co_return std::move(pass.rows);
}

}  // namespace tamber_worker::staging
